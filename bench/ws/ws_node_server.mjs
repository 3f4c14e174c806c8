// The Node `ws` server the WebSocket benchmark compares against: it answers
// a text message "send N" with one binary message of N zero bytes, from a
// buffer made once per size. Ends when its standard input closes.
// Usage: node ws_node_server.mjs PORT
import { WebSocketServer } from 'ws';

const server = new WebSocketServer({ host: '127.0.0.1', port: Number(process.argv[2] || 0) });
const buffers = new Map();
server.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => {
    const m = !isBinary && /^send (\d+)$/.exec(data.toString());
    if (!m) return ws.send(data, { binary: isBinary });
    const n = Number(m[1]);
    if (!buffers.has(n)) buffers.set(n, Buffer.alloc(n));
    ws.send(buffers.get(n), { binary: true });
  });
});
server.on('listening', () => process.stderr.write(`listening ${server.address().port}\n`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
