// A client that subscribes to many large results and never reads them must
// not hold up the others: while its socket buffers fill, a second client
// subscribed to the same commands keeps getting its answers within the
// send deadline, and the stalled client is dropped.
// Usage: node slow_reader_test.mjs SERVER SNAPSHOT_MAKER DIMENSION
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, openSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { importWs, stopAndScan, tally } from './harness.mjs';
import { waitForPort } from './server_port.mjs';

const WebSocket = await importWs();

const [serverPath, makeSnapshot] = process.argv.slice(2, 4).map((a) => path.resolve(a));
const dimension = Number(process.argv[4]);
const sendDeadlineMs = 2000;   // the servers' build-time default
const slackMs = 3000;          // running the commands, sanitizers, a loaded machine
// Large results: the interface of a fine octree, the squares of a fine
// quadtree (each a few MB).
const depth = dimension === 3 ? 7 : 10;
const big = dimension === 3 ? 'draw_vof("f")' : 'squares("f")';
const copies = dimension === 3 ? 12 : 24;

const dir = mkdtempSync(path.join(os.tmpdir(), 'oc-e2e-slow-'));
const stderrPath = path.join(dir, 'server.stderr');
let server;

const { check, finish } = tally({ servers: () => [{ proc: server, stderrPath }], cleanup: [dir], timeoutMs: 90000 });

function startServer() {
  const made = spawnSync(makeSnapshot, ['snap', String(depth)], { cwd: dir });
  if (!check(made.status === 0, `the snapshot is made: ${made.stderr}`)) finish();
  server = spawn(serverPath, ['snap'], { cwd: dir, stdio: ['ignore', 'ignore', openSync(stderrPath, 'w')] });
  return waitForPort(server, stderrPath);
}

// A masked client text frame (the key is zero, so the payload is as is).
function textFrame(text) {
  const payload = Buffer.from(text);
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x81, 0x80 | n])
    : Buffer.from([0x81, 0x80 | 126, n >> 8, n & 0xff]);
  return Buffer.concat([head, Buffer.alloc(4), payload]);
}

// A raw client that sends its request and subscriptions and then reads
// nothing: its socket buffers fill with the results.
function stalledClient(port, lines) {
  const s = net.connect(port, '127.0.0.1');
  s.pause();
  s.on('error', () => {});
  s.ended = new Promise((resolve) => s.on('close', resolve));
  s.on('connect', () => {
    s.write('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
    setTimeout(() => s.write(Buffer.concat(lines.map((l) => textFrame(`+${l}`)))), 200);
  });
  return s;
}

function reader(port) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}`, { maxPayload: 0 });
  ws.binaryType = 'nodebuffer';
  const waiting = new Map();
  ws.on('message', (data, isBinary) => {
    if (!isBinary) return;
    const n = data.readUInt32LE(0);
    const command = data.subarray(8, 8 + n).toString();
    const w = waiting.get(command);
    if (w) {
      waiting.delete(command);
      ws.send(`-${command}`);  // as a browser does once it has the result
      w({ data, e: data.readUInt32LE(4), n });
    }
  });
  ws.ask = (command) => new Promise((resolve) => {
    waiting.set(command, resolve);
    ws.send(`+${command}`);
  });
  ws.opened = new Promise((resolve, reject) => {
    ws.on('open', resolve);
    ws.on('error', reject);
  });
  return ws;
}

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  const port = await startServer();
  const good = reader(port);
  await good.opened;
  const lines = Array.from({ length: copies }, (_, k) => `${big}#${k}`);
  // The large result arrives whole at the reading client.
  const first = await good.ask(lines[0]);
  check(first.e === 0 && first.data.length > 500000, `a large result (${first.data.length} bytes)`);

  const stalled = stalledClient(port, lines);
  const stalledAt = Date.now();
  await wait(300);
  // The reading client asks for the same results and for the box, in turn.
  let worst = 0;
  let answered = 0;
  const until = Date.now() + sendDeadlineMs + 3000;
  let next = 1;
  for (let k = 1; Date.now() < until && k < 3000; k++) {
    const command = k % 2 || next >= copies ? `box();#${k}` : lines[next++];
    const t = Date.now();
    const r = await Promise.race([good.ask(command), wait(sendDeadlineMs + slackMs * 2)]);
    const took = Date.now() - t;
    worst = Math.max(worst, took);
    if (!check(r && r.e === 0, `an answer to ${command} (after ${took} ms)`)) break;
    answered++;
  }
  console.log(`${answered} answers, the slowest in ${worst} ms`);
  check(worst <= sendDeadlineMs + slackMs, `every answer within the send deadline (${worst} ms)`);
  check(server.exitCode === null, 'the server runs');

  // The stalled client was dropped: once it reads, its stream ends.
  await wait(stalledAt + sendDeadlineMs + 1500 - Date.now());
  stalled.resume();
  const closed = await Promise.race([stalled.ended.then(() => true), wait(10000).then(() => false)]);
  check(closed, 'the stalled client was dropped');
  good.close();

  await stopAndScan(server, stderrPath, check);
  finish();
}

main().catch((e) => {
  check(false, e.stack);
  finish();
});
