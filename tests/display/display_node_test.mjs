// The Node `ws` client against a real server: the three greeting frames,
// a replayed command decoded from its binary result frame, the error path,
// and malformed messages that must not stop the server or its other
// clients.
// Usage: node display_node_test.mjs SERVER MAKE_SNAPSHOT DIMENSION
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

let WebSocket;
try {
  ({ default: WebSocket } = await import('ws'));
} catch {
  console.log("the npm package 'ws' is not installed (run 'npm ci' at the top level): test skipped");
  process.exit(77);
}

const [serverPath, makeSnapshot, dimension] = process.argv.slice(2).map((a, i) => (i < 2 ? path.resolve(a) : a));
const dir = mkdtempSync(path.join(os.tmpdir(), 'oc-display-node-'));
let server;
let passed = 0;
let failed = 0;

function finish(code) {
  if (server) server.kill();
  rmSync(dir, { recursive: true, force: true });
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : code);
}
setTimeout(() => {
  console.log('timed out');
  failed++;
  finish(1);
}, 60000).unref();

function check(ok, what) {
  if (ok) passed++;
  else {
    failed++;
    console.log(`FAILED: ${what}`);
  }
}

// Resolves with the port once the server has printed the client URL.
function startServer() {
  const made = spawnSync(makeSnapshot, ['snap'], { cwd: dir });
  check(made.status === 0, 'the snapshot is made');
  server = spawn(serverPath, ['snap'], { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  return new Promise((resolve, reject) => {
    server.stderr.on('data', (d) => {
      err += d;
      const m = /\?ws:\/\/[^\n]*:(\d+)\n/.exec(err);
      if (m) resolve(Number(m[1]));
    });
    server.on('exit', (code) => reject(new Error(`server exited with ${code}: ${err}`)));
  });
}

// A client with a queue of received messages.
function connect(port) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}`);
  ws.binaryType = 'nodebuffer';
  const queue = [];
  const waiters = [];
  ws.on('message', (data, isBinary) => {
    const m = { data, isBinary };
    if (waiters.length) waiters.shift()(m);
    else queue.push(m);
  });
  ws.next = () =>
    new Promise((resolve, reject) => {
      if (queue.length) return resolve(queue.shift());
      waiters.push(resolve);
      setTimeout(() => reject(new Error('no message within 10 s')), 10000).unref();
    });
  ws.opened = new Promise((resolve, reject) => {
    ws.on('open', resolve);
    ws.on('error', reject);
  });
  return ws;
}

// Decodes a result frame; throws when its lengths do not add up.
function decode(b) {
  const n = b.readUInt32LE(0);
  const e = b.readUInt32LE(4);
  const t = Math.ceil(n / 4) * 4;
  const r = { n, e, command: b.subarray(8, 8 + n).toString(), padding: [...b.subarray(8 + n, 8 + t)] };
  if (e > 0 || b.length === 8 + t) {
    if (b.length !== 8 + t + e) throw new Error(`error frame of ${b.length} bytes`);
    r.error = b.subarray(8 + t).toString();
    return r;
  }
  r.dim = b.readInt32LE(8 + t);
  r.type = b.readInt32LE(12 + t);
  r.sizes = [0, 1, 2, 3].map((i) => b.readUInt32LE(16 + t + 4 * i));
  if (b.length !== 8 + t + 24 + r.sizes.reduce((a, s) => a + s, 0)) throw new Error(`frame of ${b.length} bytes`);
  let at = 32 + t;
  r.positions = new Float32Array(b.buffer.slice(b.byteOffset + at, b.byteOffset + at + r.sizes[0]));
  at += r.sizes[0] + r.sizes[1] + r.sizes[2];
  r.indices = new Int32Array(b.buffer.slice(b.byteOffset + at, b.byteOffset + at + r.sizes[3]));
  return r;
}

async function greeting(ws) {
  await ws.opened;
  const frames = [await ws.next(), await ws.next(), await ws.next()];
  check(frames.every((f) => !f.isBinary), 'the greeting is three text frames');
  return frames.map((f) => f.data.toString());
}

async function main() {
  const port = await startServer();
  check(port >= 7100 && port <= 7200, `port ${port} in 7100..7200`);

  const a = connect(port);
  const [iface, controls, defaults] = await greeting(a);
  let members = null;
  try {
    members = Object.keys(JSON.parse(iface));
  } catch (e) {
    check(false, `the interface message is JSON: ${e.message}`);
  }
  const expected = dimension === '3'
    ? ['draw_vof', 'squares', 'cells', 'box', 'isosurface']
    : ['draw_vof', 'squares', 'cells', 'box', 'isoline', 'labels', 'vectors'];
  const viewer = members !== null && members.length > 0;
  if (viewer) check(JSON.stringify(members) === JSON.stringify(expected), `interface members ${members}`);
  else console.log('the interface table is empty (no viewer in this build): its rows are not checked');
  check(controls === '#{}', `controls message ${controls}`);
  check(defaults === '@box();', `defaults message ${defaults}`);

  // The default command and its binary result: the box's lines.
  a.send('+box();');
  const m = await a.next();
  check(m.isBinary, 'the result is a binary frame');
  const r = decode(m.data);
  check(r.n === 6 && r.command === 'box();', `box() result header ${JSON.stringify(r)}`);
  check(r.padding.length === 2 && r.padding.every((x) => x === 0), 'two zero bytes of padding');
  check(r.e === 0 && r.type === 0 && r.dim === Number(dimension), `box() draws lines: ${JSON.stringify(r)}`);
  check(r.sizes[0] > 0 && r.sizes[0] % 12 === 0 && r.sizes[3] % 8 === 0, 'whole vertices and line pairs');
  check([...r.indices].every((i) => i >= 0 && i < r.sizes[0] / 12), 'indices name captured vertices');

  // A command that succeeds without drawing.
  a.send('+view();');
  const s = decode((await a.next()).data);
  check(s.command === 'view();' && s.e === 0 && s.dim === -1 && s.type === 0 && s.sizes.every((x) => x === 0),
    `view(); succeeds with nothing drawn: ${JSON.stringify(s)}`);
  // A name that is no command fails with the language's message.
  a.send('+nosuch();');
  const u = decode((await a.next()).data);
  if (viewer) check(u.command === 'nosuch();' && u.error === "load(): syntax error: 'nosuch'", `unknown name: ${JSON.stringify(u)}`);

  // A command that fails sends its error text once, and is dropped.
  a.send('+view(foo=1);');
  const v = decode((await a.next()).data);
  if (viewer) check(v.e > 0 && v.error === "unknown key 'foo'", `error text ${JSON.stringify(v.error)}`);
  else check(v.command === 'view(foo=1);', 'the view command is answered');

  // Malformed messages from one client, garbage from raw connections.
  const b = connect(port);
  await greeting(b);
  b.send(Buffer.from('+box();'), { binary: true });
  b.send('');
  b.send('?what');
  b.send('#nocolon');
  b.send('-never();');
  const raw = net.connect(port, '127.0.0.1', () => raw.end('not a request\r\n\r\n'));
  raw.on('error', () => {});
  const rsv = net.connect(port, '127.0.0.1', () => {
    rsv.write('GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n');
    rsv.write(Buffer.from([0xc1, 0x80, 0, 0, 0, 0]));
  });
  rsv.on('error', () => {});
  await new Promise((resolve) => setTimeout(resolve, 200));

  a.send('+clear();');
  const c = decode((await a.next()).data);
  check(c.command === 'clear();' && c.padding.length === 0, 'another client is served after the garbage');
  b.send('+clear();');
  check(decode((await b.next()).data).command === 'clear();', 'the client that sent bad messages is still served');
  check(server.exitCode === null, 'the server is still running');
  a.close();
  b.close();
  finish(0);
}

main().catch((e) => {
  check(false, e.stack);
  finish(1);
});
