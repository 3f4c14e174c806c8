// One client never holds up, locks out or bloats the server for the others,
// end to end with real peers: a 4 MB/s reader gets a 16 MiB result whole
// while a fast client is served, a client that never reads is dropped,
// eight connections stuck before their handshake do not keep a ninth out,
// the caps on subscriptions and results refuse with their message, the
// memory of a client that leaves is given back, and a refused Origin is
// named on the server's standard error.
// Usage: node sending_test.mjs SERVER SNAPSHOT_MAKER DIMENSION [sanitized]
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { importWs, stopAndScan, tally } from './harness.mjs';
import { waitForPort } from './server_port.mjs';

const WebSocket = await importWs();

const [serverPath, makeSnapshot] = process.argv.slice(2, 4).map((a) => path.resolve(a));
const dimension = Number(process.argv[4]);
// Sanitizers keep freed memory in quarantine: RSS says nothing there.
const sanitized = process.argv[5] === 'sanitized';
const sendDeadlineMs = 2000;  // the build-time default
const drawing = dimension === 3 ? 'draw_vof("f")' : 'squares("f")';  // about 150 kB at the default depth

const dir = mkdtempSync(path.join(os.tmpdir(), 'oc-e2e-sending-'));
const servers = [];

const { check, finish } = tally({ servers: () => servers, cleanup: [dir], timeoutMs: 150000 });

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, Math.max(0, ms)));

const made = spawnSync(makeSnapshot, ['snap'], { cwd: dir });
if (!check(made.status === 0, `the snapshot is made: ${made.stderr}`)) finish();

async function startServer(name, env) {
  const stderrPath = path.join(dir, `${name}.stderr`);
  const proc = spawn(serverPath, ['snap'], {
    cwd: dir, env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', openSync(stderrPath, 'w')],
  });
  const s = { proc, stderrPath, stderr: () => readFileSync(stderrPath, 'latin1') };
  servers.push(s);
  s.port = await waitForPort(proc, stderrPath);
  return s;
}

function rss(server) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${server.proc.pid}/status`, 'latin1'));
  return Number(m[1]) * 1024;
}

// The result frame's command text and error text.
function decode(data) {
  const n = data.readUInt32LE(0);
  const e = data.readUInt32LE(4);
  const t = Math.ceil(n / 4) * 4;
  return { command: data.subarray(8, 8 + n).toString('latin1'), e, error: data.subarray(8 + t, 8 + t + e).toString() };
}

// A `ws` client that asks for results and waits for them by command.
function client(port, options = {}) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}`, { maxPayload: 0, ...options });
  ws.binaryType = 'nodebuffer';
  const waiting = new Map();
  ws.on('message', (data, isBinary) => {
    if (!isBinary) return;
    const r = decode(data);
    const w = waiting.get(r.command);
    if (w) {
      waiting.delete(r.command);
      w({ ...r, data });
    }
  });
  ws.ask = (command, unsubscribe = true) => new Promise((resolve) => {
    waiting.set(command, (r) => {
      if (unsubscribe) ws.send(`-${command}`);
      resolve(r);
    });
    ws.send(`+${command}`);
  });
  ws.opened = new Promise((resolve, reject) => {
    ws.on('open', resolve);
    ws.on('error', reject);
  });
  ws.closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)));
  return ws;
}

// A masked client text frame (the key is zero, so the payload is as is).
function textFrame(text) {
  const payload = Buffer.from(text, 'latin1');
  const n = payload.length;
  let head;
  if (n < 126) head = Buffer.from([0x81, 0x80 | n]);
  else if (n < 65536) head = Buffer.from([0x81, 0x80 | 126, n >> 8, n & 0xff]);
  else {
    head = Buffer.alloc(10);
    head[0] = 0x81;
    head[1] = 0x80 | 127;
    head.writeBigUInt64BE(BigInt(n), 2);
  }
  return Buffer.concat([head, Buffer.alloc(4), payload]);
}

const request = 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
  'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n';

// A raw client that subscribes to `lines` and reads its stream at
// `bytesPerSecond` (0: never), keeping all it reads.
function rawReader(port, lines, bytesPerSecond) {
  const s = net.connect({ port, host: '127.0.0.1' });
  s.on('error', () => {});
  const chunks = [];
  let received = 0;
  s.ended = new Promise((resolve) => s.on('close', resolve));
  if (!bytesPerSecond) s.pause();
  s.on('connect', () => {
    s.write(request);
    s.write(Buffer.concat(lines.map((l) => textFrame(`+${l}`))));
  });
  const start = Date.now();
  // Paused whenever it is ahead of its rate: the socket is then not read,
  // and the sender sees its buffers full.
  s.on('data', (b) => {
    chunks.push(b);
    received += b.length;
    const ahead = received / bytesPerSecond * 1000 - (Date.now() - start);
    if (ahead > 0) {
      s.pause();
      setTimeout(() => s.resume(), ahead);
    }
  });
  s.bytes = () => Buffer.concat(chunks);
  s.received = () => received;
  return s;
}

// The payload of the last binary frame in a raw stream that holds the
// handshake reply and whole frames.
function lastBinaryFrame(stream) {
  let at = stream.indexOf('\r\n\r\n') + 4;
  let last = null;
  while (at + 2 <= stream.length) {
    const b0 = stream[at];
    let n = stream[at + 1] & 0x7f;
    let head = 2;
    if (n === 126) [n, head] = [stream.readUInt16BE(at + 2), 4];
    else if (n === 127) [n, head] = [Number(stream.readBigUInt64BE(at + 2)), 10];
    if (at + head + n > stream.length) break;
    if (b0 === 0x82) last = stream.subarray(at + head, at + head + n);
    at += head + n;
  }
  return last;
}

async function sending(server) {
  const fast = client(server.port);
  await fast.opened;
  // A result frame of a little over 16 MiB: a long command text (the
  // server takes it as a comment after the box).
  const big = `box();#${'x'.repeat((16 << 20) - 8)}`;
  const whole = await fast.ask(big);
  check(whole.e === 0 && whole.data.length > 16 << 20, `the large result (${whole.data.length} bytes)`);

  const slow = rawReader(server.port, [big], 4e6);
  const deaf = rawReader(server.port, [big, `${big.slice(0, -2)}#2`], 0);
  const started = Date.now();
  await wait(300);
  // The fast client is answered at once while the slow one reads.
  let worst = 0;
  let answers = 0;
  while (slow.received() < whole.data.length && Date.now() - started < 15000) {
    const t = Date.now();
    const r = await Promise.race([fast.ask(`box();#${answers}`), wait(5000)]);
    worst = Math.max(worst, Date.now() - t);
    if (!check(r && r.e === 0, `an answer to the fast client (${answers})`)) break;
    answers++;
    await wait(20);
  }
  const took = Date.now() - started;
  console.log(`slow reader: ${slow.received()} bytes in ${took} ms; fast client: ${answers} answers, the slowest in ${worst} ms`);
  check(took > 2 * sendDeadlineMs, `the slow read outlasts the send deadline (${took} ms)`);
  check(worst < 1000, `the fast client is answered within a second (${worst} ms)`);
  await wait(200);
  const got = lastBinaryFrame(slow.bytes());
  check(got !== null && got.equals(whole.data), 'the slow reader got the frame whole, the same bytes as the fast client');
  check(!slow.destroyed, 'the slow reader is still connected');
  slow.destroy();

  // The client that never reads was dropped after the deadline.
  check(/client \d+ dropped: its output queue made no progress/.test(server.stderr()), 'the stalled client is reported dropped');
  deaf.resume();
  const closed = await Promise.race([deaf.ended.then(() => true), wait(5000).then(() => false)]);
  check(closed, 'the stalled client was dropped');
  fast.close();
}

async function halfOpen(server) {
  // Eight connections that never send a byte, the ninth a real client.
  const silent = [];
  for (let i = 0; i < 8; i++) {
    const s = net.connect({ port: server.port, host: '127.0.0.1' });
    s.on('error', () => {});
    s.ended = new Promise((resolve) => s.on('close', resolve));
    silent.push(s);
    await wait(10);
  }
  await wait(200);
  const t = Date.now();
  const ninth = client(server.port, { handshakeTimeout: 5000 });
  let ok = true;
  await ninth.opened.catch(() => (ok = false));
  const r = ok && await Promise.race([ninth.ask('box();'), wait(5000)]);
  check(r && r.e === 0, `a ninth client is served beside eight half-open connections (${Date.now() - t} ms)`);
  const gone = await Promise.race([silent[0].ended.then(() => true), wait(2000).then(() => false)]);
  check(gone, 'the oldest half-open connection gave way');
  for (const s of silent) s.destroy();
  ninth.close();
}

async function subscriptionCaps(server) {
  const c = client(server.port);
  await c.opened;
  const held = [];
  for (let k = 0; k < 8; k++) held.push(c.ask(`box();#${k}`, false));
  await Promise.all(held);
  const over = await c.ask('box();#8', false);
  check(over.e > 0 && /subscription refused: the client holds 8 commands, the most OCULEN_MAX_SUBSCRIPTIONS allows/.test(over.error),
    `the ninth subscription is refused: ${over.error}`);
  c.send('-box();#0');
  const texts = await c.ask(`box();#${'y'.repeat(70000)}`, false);
  check(texts.e > 0 && /more than OCULEN_MAX_SUBSCRIPTION_BYTES \(65536\)/.test(texts.error),
    `a subscription past the text cap is refused: ${texts.error}`);
  const room = await c.ask('box();#again', false);
  check(room.e === 0, 'an unsubscribe makes room');
  const other = client(server.port);
  await other.opened;
  const theirs = await other.ask(`box();#${'y'.repeat(60000)}`);
  check(theirs.e === 0, "another client's caps are its own");
  check((server.stderr().match(/subscription refused/g) || []).length === 2, 'each refusal is one line on stderr');
  c.close();
  other.close();
}

async function memoryGivenBack(server) {
  // Warm up: the drawing, a subscriber and its leaving, as below but small.
  const warm = client(server.port);
  await warm.opened;
  await warm.ask(drawing);
  warm.close();
  await warm.closed;
  await wait(300);
  const before = rss(server);
  // Many distinct big commands, whose results it never reads.
  const pad = '#'.padEnd(256 << 10, 'z');
  const lines = Array.from({ length: 60 }, (_, k) => `${drawing}${pad}${k}`);
  const hog = rawReader(server.port, lines, 0);
  let peak = before;
  for (let i = 0; i < 40; i++) {
    await wait(50);
    peak = Math.max(peak, rss(server));
  }
  hog.destroy();
  await wait(1000);
  const after = rss(server);
  const mb = (b) => (b / 1e6).toFixed(1);
  console.log(`server RSS: ${mb(before)} MB before, ${mb(peak)} MB with the subscriber, ${mb(after)} MB after it left`);
  // The resting size is the lower of the two: memory left over from the
  // warm-up may be handed back only when the next client leaves.
  check(peak > Math.min(before, after) + 20e6, 'the subscriber made the server grow');
  if (!sanitized) check(after <= before * 1.1, 'the memory is given back when the subscriber leaves');
  // The server still serves.
  const c = client(server.port);
  await c.opened;
  check((await c.ask('box();')).e === 0, 'the server still serves after the subscriber left');
  c.close();
}

async function origin(server) {
  const page = client(server.port, { origin: 'http://localhost:8000' });
  const refused = await page.opened.then(() => false, () => true);
  check(refused, 'a page of another Origin is refused');
  await wait(200);
  const lines = server.stderr().split('\n').filter((l) => l.includes('http://localhost:8000'));
  check(lines.length === 1 && lines[0].includes("expected 'http://127.0.0.1:8000'"),
    `one line names the Origin refused and the one expected: ${JSON.stringify(lines)}`);
}

async function resultCap(server) {
  const c = client(server.port);
  await c.opened;
  const small = await c.ask('box();');
  check(small.e === 0, 'a result below the cap is sent');
  const r = await c.ask(drawing);
  check(r.e > 0 && r.error.includes('the result is larger than OCULEN_MAX_RESULT_BYTES (100000 bytes)'),
    `a result past the cap fails with its message: ${r.error}`);
  check(server.stderr().includes('display: a command failed: the result is larger than OCULEN_MAX_RESULT_BYTES'),
    'the failure is one line on the server stderr');
  c.close();
}

async function main() {
  // Room for one 16 MiB command text per client.
  const a = await startServer('sending', { OCULEN_MAX_SUBSCRIPTION_BYTES: String(40 << 20) });
  await sending(a);
  await halfOpen(a);
  await memoryGivenBack(a);
  await origin(a);
  const b = await startServer('caps', {
    OCULEN_MAX_SUBSCRIPTIONS: '8', OCULEN_MAX_SUBSCRIPTION_BYTES: '65536', OCULEN_MAX_RESULT_BYTES: '100000',
  });
  await subscriptionCaps(b);
  await resultCap(b);

  for (const s of servers) {
    check(s.proc.exitCode === null, 'the server runs');
    await stopAndScan(s.proc, s.stderrPath, check);
  }
  finish();
}

main().catch((e) => {
  check(false, e.stack);
  finish();
});
