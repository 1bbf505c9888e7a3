#!/usr/bin/env node
// Fake TessaraLoom backend: a real HTTP(S) server on 127.0.0.1, scripted per
// route, that records every request it receives.
//
//   node fake_backend.js --script routes.json --log requests.jsonl
//                        [--tls cert.pem key.pem] [--port N]
//                        [--engine [--ping-interval ms] [--ping-timeout ms]
//                                  [--max-buffer bytes]]
//
// Prints {"port": N} on stdout once it listens (port chosen by the system
// unless --port names one, to come back on the same port after a restart).
// With --engine a Socket.IO server (the fake Engine, see engine_peer.js) is
// attached under /socket.io/, scripted through stdin and reporting on stdout.
// routes.json: {"routes": [{"method": "GET", "path": "/agent",
//                          "responses": [Response, ...]}]}
// Responses are used in order; the last one repeats. A Response holds
//   status, headers {name: value}, body (text) or json (any value),
//   delayMs (wait before answering), hang (never answer),
//   destroy (close the connection without an answer),
//   truncate (announce the full length, send half the body, then close),
//   file (a path: its bytes are the body, read when answering),
//   noLength (send the body chunked, without Content-Length),
//   waitForFile (a path: answer only once that file exists).
// Every request is appended to the log as one JSON line before it is
// answered: {method, url, rawHeaders, body, open} (open: the requests in
// flight when it arrived, itself included).
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');

const args = process.argv.slice(2);
const opt = (name) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : undefined; };
const scriptPath = opt('--script');
const logPath = opt('--log');
const tlsAt = args.indexOf('--tls');
const portArg = opt('--port');
const loadScript = () => JSON.parse(fs.readFileSync(scriptPath, "utf8"));
let script = loadScript();
const used = new Map();

function pick(method, url) {
  script = loadScript();
  const path = url.split('?')[0];
  const idx = script.routes.findIndex((r) => r.method === method && r.path === path);
  if (idx < 0) return { status: 404, json: { message: 'Not Found', statusCode: 404 } };
  const route = script.routes[idx];
  const n = used.get(idx) || 0;
  used.set(idx, n + 1);
  return route.responses[Math.min(n, route.responses.length - 1)];
}

// Requests received and not yet answered or abandoned, and each request's
// count on arrival (itself included): the log's largest "open" is the peak
// number of requests a client had in flight at once.
let open = 0;

function handle(req, res) {
  open += 1;
  const openOnArrival = open;
  res.on('close', () => { open -= 1; });
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    fs.appendFileSync(logPath, JSON.stringify({
      method: req.method, url: req.url, rawHeaders: req.rawHeaders, body, open: openOnArrival,
    }) + '\n');
    const r = pick(req.method, req.url);
    const answer = () => {
      if (r.hang) return;
      if (r.destroy) { req.socket.destroy(); return; }
      let text = r.body !== undefined ? r.body : (r.json !== undefined ? JSON.stringify(r.json) : '');
      const headers = Object.assign({}, r.headers || {});
      if (r.json !== undefined && !Object.keys(headers).some((h) => h.toLowerCase() === 'content-type')) {
        headers['Content-Type'] = 'application/json';
      }
      const buf = r.file !== undefined ? fs.readFileSync(r.file) : Buffer.from(text, 'utf8');
      if (!r.noLength) headers['Content-Length'] = String(buf.length);
      res.writeHead(r.status || 200, headers);
      if (r.truncate) {
        res.write(buf.subarray(0, Math.floor(buf.length / 2)));
        setTimeout(() => req.socket.destroy(), 50);
        return;
      }
      res.end(buf);
    };
    const waitThenAnswer = () => {
      if (r.waitForFile && !fs.existsSync(r.waitForFile)) { setTimeout(waitThenAnswer, 10); return; }
      answer();
    };
    if (r.delayMs) setTimeout(waitThenAnswer, r.delayMs); else waitThenAnswer();
  });
}

const server = tlsAt >= 0
  ? https.createServer({ cert: fs.readFileSync(args[tlsAt + 1]), key: fs.readFileSync(args[tlsAt + 2]) }, handle)
  : http.createServer(handle);
server.keepAliveTimeout = 60000;
if (args.includes('--engine')) {
  const num = (name) => (opt(name) !== undefined ? Number(opt(name)) : undefined);
  require('./engine_peer').attach(server, {
    pingInterval: num('--ping-interval'),
    pingTimeout: num('--ping-timeout'),
    maxHttpBufferSize: num('--max-buffer'),
  });
} else {
  // The harness kills this process by PID; stdin closing means the harness died.
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}
server.listen(portArg ? Number(portArg) : 0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
