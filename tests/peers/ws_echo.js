// A WebSocket peer for the transport's tests, on 127.0.0.1 and a free port.
// Prints {"event":"listening","port":N} once ready; exits when stdin closes.
//   /echo      echoes every message with its type (text or binary)
//   /headers   sends the upgrade request's headers as one JSON text message
//   /big       sends one 64 KiB binary message
//   /bye       closes the connection at once (code 1000)
//   /refuse    answers the upgrade with 401 and the body "bad token"
//   /mute      never answers the upgrade
'use strict';
const http = require('http');
const { WebSocketServer } = require('ws');

const server = http.createServer((req, res) => {
  res.writeHead(404);
  res.end();
});
const wss = new WebSocketServer({ noServer: true });
const held = [];

server.on('upgrade', (req, socket, head) => {
  const path = req.url.split('?')[0];
  if (path === '/refuse') {
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n' +
               'Connection: close\r\n\r\nbad token');
    return;
  }
  if (path === '/mute') {
    held.push(socket);
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    if (path === '/headers') ws.send(JSON.stringify(req.headers));
    if (path === '/big') ws.send(Buffer.alloc(64 * 1024, 7));
    if (path === '/bye') ws.close(1000, 'bye');
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ event: 'listening', port: server.address().port }) + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
