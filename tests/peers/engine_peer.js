// Fake Engine: a socket.io 4 server attached to the fake backend's HTTP(S)
// server, so that the Engine URL (API base URL + "/socket.io/") reaches it.
// WebSocket transport only, like the agent's client.
//
// Reports on stdout, one JSON object per line, each with "t" (Unix ms):
//   {"ev":"engine","sid","url","headers"}          an Engine.IO connection opened
//   {"ev":"packet","dir":"in"|"out","type","data"} every Engine.IO packet
//   {"ev":"handshake","auth","query","headers","url"}  a CONNECT reached the auth rule
//   {"ev":"connect","sid"}                        the namespace connection was accepted
//   {"ev":"emit","event","args"}                  the client emitted an event
//   {"ev":"disconnect","reason"}                  a namespace connection ended
// Binary values are written as {"$binary": base64}.
//
// Takes commands on stdin, one JSON object per line:
//   {"cmd":"emit","event":name,"args":[...],"ack":bool,"times":n}   to every connected
//       client, n times (default 1); an argument {"$binary": base64} is sent as a
//       binary attachment
//   {"cmd":"raw","frames":[text | {"$binary": base64}, ...]}  raw WebSocket frames
//   {"cmd":"disconnect"}    namespace DISCONNECT (41) to every client
//   {"cmd":"drop"}          tear every TCP connection down without a word
//   {"cmd":"auth","rule":"accept"}                       (the default)
//   {"cmd":"auth","rule":"require","token":"Bearer x"}   auth.token must equal it
//   {"cmd":"auth","rule":"reject","message":m,"data":d}  refuse every CONNECT
//   {"cmd":"auth","rule":"hold"}                         never answer a CONNECT
// Closing stdin ends the process.
'use strict';
const readline = require('readline');
const { Server } = require('socket.io');

const report = (obj) => process.stdout.write(JSON.stringify(Object.assign({ t: Date.now() }, obj)) + '\n');

const toWire = (v) => {
  if (Buffer.isBuffer(v) || v instanceof ArrayBuffer || ArrayBuffer.isView(v)) {
    return { $binary: Buffer.from(v).toString('base64') };
  }
  if (Array.isArray(v)) return v.map(toWire);
  if (v && typeof v === 'object') {
    const out = {};
    for (const k of Object.keys(v)) out[k] = toWire(v[k]);
    return out;
  }
  return v;
};

const fromWire = (v) => {
  if (Array.isArray(v)) return v.map(fromWire);
  if (v && typeof v === 'object') {
    if (typeof v.$binary === 'string' && Object.keys(v).length === 1) return Buffer.from(v.$binary, 'base64');
    const out = {};
    for (const k of Object.keys(v)) out[k] = fromWire(v[k]);
    return out;
  }
  return v;
};

function attach(httpServer, options) {
  const opts = { path: '/socket.io/', transports: ['websocket'], serveClient: false };
  for (const k of ['pingInterval', 'pingTimeout', 'maxHttpBufferSize']) {
    if (options[k] !== undefined && !Number.isNaN(options[k])) opts[k] = options[k];
  }
  const io = new Server(httpServer, opts);
  const conns = new Set();
  let rule = { rule: 'accept' };

  io.engine.on('connection', (conn) => {
    conns.add(conn);
    report({ ev: 'engine', sid: conn.id, url: conn.request.url, headers: conn.request.headers });
    conn.on('packet', (p) => report({ ev: 'packet', dir: 'in', type: p.type, data: toWire(p.data) }));
    conn.on('packetCreate', (p) => report({ ev: 'packet', dir: 'out', type: p.type, data: toWire(p.data) }));
    conn.on('close', (reason) => { conns.delete(conn); report({ ev: 'engine_close', sid: conn.id, reason }); });
  });

  io.use((socket, next) => {
    const hs = socket.handshake;
    report({ ev: 'handshake', auth: hs.auth, query: hs.query, headers: hs.headers, url: hs.url });
    if (rule.rule === 'hold') return;
    if (rule.rule === 'reject' || (rule.rule === 'require' && (!hs.auth || hs.auth.token !== rule.token))) {
      const err = new Error(rule.message || 'Unauthorized');
      if (rule.data !== undefined) err.data = rule.data;
      return next(err);
    }
    next();
  });

  io.on('connection', (socket) => {
    report({ ev: 'connect', sid: socket.id });
    socket.onAny((event, ...args) => report({ ev: 'emit', event, args: toWire(args) }));
    socket.on('disconnect', (reason) => report({ ev: 'disconnect', sid: socket.id, reason }));
  });

  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    if (!line.trim()) return;
    let c;
    try { c = JSON.parse(line); } catch (e) { report({ ev: 'bad_command', line }); return; }
    switch (c.cmd) {
      case 'emit': {
        const args = fromWire(c.args || []);
        for (let i = 0; i < (c.times || 1); i += 1) {
          for (const s of io.of('/').sockets.values()) {
            if (c.ack) s.emit(c.event, ...args, () => report({ ev: 'ack', event: c.event }));
            else s.emit(c.event, ...args);
          }
        }
        break;
      }
      case 'raw':
        for (const conn of conns) {
          for (const f of c.frames || []) {
            if (typeof f === 'string') conn.transport.socket.send(f);
            else conn.transport.socket.send(fromWire(f), { binary: true });
          }
        }
        break;
      case 'disconnect':
        for (const s of io.of('/').sockets.values()) s.disconnect();
        break;
      case 'drop':
        for (const conn of conns) conn.transport.socket.terminate();
        break;
      case 'auth':
        rule = c;
        break;
      default:
        report({ ev: 'bad_command', line });
        return;
    }
    report({ ev: 'done', cmd: c.cmd });
  });
  rl.on('close', () => process.exit(0));
}

module.exports = { attach };
