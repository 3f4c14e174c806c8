// The Node `ws` client, which checks every server frame strictly, against
// the ws_echo harness: text and binary messages of 0 bytes to 16 MiB, a
// "send N" request, the Origin check and a clean close.
// Usage: node ws_node_test.mjs PATH_TO_WS_ECHO PORT (0: any free port)
import { spawn } from 'node:child_process';

let WebSocket;
try {
  ({ default: WebSocket } = await import('ws'));
} catch {
  console.log("the npm package 'ws' is not installed (run 'npm ci' at the top level): test skipped");
  process.exit(77);
}

const [harness, port = '0'] = process.argv.slice(2);
const page = 'http://127.0.0.1:8000';
const server = spawn(harness, [port], {
  stdio: ['ignore', 'inherit', 'pipe'],
  env: { ...process.env, OCULEN_CLIENT_PAGE: page },
});
let passed = 0;
let failed = 0;

function finish(code) {
  server.kill();
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(code);
}
setTimeout(() => {
  console.log('timed out');
  failed++;
  finish(1);
}, 90000).unref();

function check(ok, what) {
  if (ok) passed++;
  else {
    failed++;
    console.log(`FAILED: ${what}`);
  }
}

const boundPort = await new Promise((resolve, reject) => {
  let text = '';
  server.stderr.on('data', (d) => {
    text += d;
    const m = text.match(/listening (\d+)/);
    if (m) resolve(Number(m[1]));
  });
  server.on('exit', (code) => reject(new Error(`ws_echo exited with ${code}: ${text}`)));
}).catch((e) => {
  console.log(e.message);
  process.exit(1);
});
const url = `ws://127.0.0.1:${boundPort}/`;

function connect(options = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { maxPayload: 64 << 20, ...options });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

function roundTrip(ws, data, binary) {
  return new Promise((resolve, reject) => {
    const onError = (e) => reject(e);
    ws.once('message', (message, isBinary) => {
      ws.off('error', onError);
      resolve({ message, isBinary });
    });
    ws.once('error', onError);
    ws.send(data, { binary });
  });
}

try {
  const ws = await connect();
  const sizes = [0, 1, 125, 126, 65535, 65536, 1 << 20, 16 << 20];
  for (const size of sizes) {
    const text = 'ab€'.repeat(Math.ceil(size / 5)).slice(0, Math.floor(size / 2));
    const t = await roundTrip(ws, text, false);
    check(!t.isBinary && t.message.toString() === text, `text message of ${text.length} characters`);

    const data = Buffer.alloc(size);
    for (let i = 0; i < size; i += 4093) data[i] = i & 0xff;
    const b = await roundTrip(ws, data, true);
    check(b.isBinary && Buffer.compare(b.message, data) === 0, `binary message of ${size} bytes`);
  }
  const z = await roundTrip(ws, 'send 1000000', false);
  check(z.isBinary && z.message.length === 1000000 && z.message.every((x) => x === 0), 'send 1000000');

  const closed = await new Promise((resolve) => {
    ws.once('close', (code) => resolve(code));
    ws.close(1000, 'done');
  });
  check(closed === 1000, `clean close (code ${closed})`);

  const same = await connect({ origin: page });
  check(same.readyState === WebSocket.OPEN, 'the client page origin is accepted');
  same.terminate();

  const foreign = await connect({ origin: 'http://evil.example' }).then(
    (w) => (w.terminate(), false),
    () => true,
  );
  check(foreign, 'a foreign origin is refused');
} catch (e) {
  failed++;
  console.log(`FAILED: ${e.stack || e}`);
}
finish(failed === 0 ? 0 : 1);
