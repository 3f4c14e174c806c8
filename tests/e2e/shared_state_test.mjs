// What one client does to the state the clients share (the view, the frame,
// the expression cache, the files of the working directory) never reaches
// another client's geometry, and a bad file name or a FIFO fails the
// command at once. Client A sends the commands that fail or that used to
// leave state behind; after each, client B's box and isosurface (isoline in
// 2D) must be exactly what they were at the start. A raw socket checks
// that the server still greets newcomers.
// Usage: node shared_state_test.mjs SERVER SNAPSHOT_MAKER DIMENSION
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { waitForPort } from './server_port.mjs';

let WebSocket;
try {
  ({ default: WebSocket } = await import('ws'));
} catch {
  console.log("the npm package 'ws' is not installed (run 'npm ci' at the top level): test skipped");
  process.exit(77);
}

const [serverPath, makeSnapshot] = process.argv.slice(2, 4).map((a) => path.resolve(a));
const dimension = Number(process.argv[4]);
const answerMs = 10000;  // a command that blocks never answers

const root = mkdtempSync(path.join(os.tmpdir(), 'oc-e2e-shared-'));
const srv = path.join(root, 'srv');
mkdirSync(srv);
const stderrPath = path.join(root, 'server.stderr');
let server;
let passed = 0;
let failed = 0;

function check(ok, what) {
  if (ok) passed++;
  else {
    failed++;
    console.log(`FAILED: ${what}`);
  }
  return ok;
}

function finish() {
  if (server && server.exitCode === null) server.kill('SIGKILL');
  if (failed) {
    try {
      console.log(`server stderr (tail):\n${readFileSync(stderrPath, 'latin1').slice(-3000)}`);
    } catch {}
  }
  rmSync(root, { recursive: true, force: true });
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}
setTimeout(() => {
  check(false, 'the test timed out');
  finish();
}, 150000).unref();

function startServer() {
  const made = spawnSync(makeSnapshot, ['snap'], { cwd: srv });
  if (!check(made.status === 0, `the snapshot is made: ${made.stderr}`)) finish();
  writeFileSync(path.join(srv, 'script'), 'nosuch()\nload("missing")\nbox()\n');
  symlinkSync(root, path.join(srv, 'out'));
  symlinkSync(path.join(root, 'nowhere'), path.join(srv, 'dangling'));
  for (const fifo of ['fifo', 'fifo.qom']) {
    const made = spawnSync('mkfifo', [path.join(srv, fifo)]);
    if (!check(made.status === 0, `mkfifo ${fifo}: ${made.stderr}`)) finish();
  }
  server = spawn(serverPath, ['snap'], { cwd: srv, stdio: ['ignore', 'ignore', openSync(stderrPath, 'w')] });
  return waitForPort(server, stderrPath);
}

// A result frame: the command, then its error text or its geometry.
function decode(b) {
  const n = b.readUInt32LE(0);
  const e = b.readUInt32LE(4);
  const t = Math.ceil(n / 4) * 4;
  const r = { command: b.subarray(8, 8 + n).toString('latin1') };
  if (e > 0 || b.length === 8 + t) {
    r.failed = true;
    r.error = b.subarray(8 + t).toString('latin1');
    return r;
  }
  r.dim = b.readInt32LE(8 + t);
  r.type = b.readInt32LE(12 + t);
  r.sizes = [0, 1, 2, 3].map((i) => b.readUInt32LE(16 + t + 4 * i));
  r.positions = b.subarray(32 + t, 32 + t + r.sizes[0]);
  return r;
}

// A `ws` client that waits for the answers to its subscriptions.
async function connect(port) {
  const c = { pending: new Map(), ws: new WebSocket(`ws://127.0.0.1:${port}`, { maxPayload: 0 }) };
  c.ws.binaryType = 'nodebuffer';
  c.ws.on('message', (data, isBinary) => {
    if (!isBinary) return;
    const r = decode(data);
    const waiter = c.pending.get(r.command);
    if (!waiter) return;  // a replay of a command it still holds
    c.pending.delete(r.command);
    waiter(r);
  });
  c.ws.on('error', () => {});
  await new Promise((resolve, reject) => {
    c.ws.on('open', resolve);
    c.ws.on('close', () => reject(new Error('a client could not connect')));
  });
  return c;
}

let tag = 0;
// The answer to one command (null when none comes in time), subscribed
// under a text of its own and unsubscribed once answered.
function ask(c, line) {
  const command = `${line}#${tag++}`;
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      c.pending.delete(command);
      resolve(null);
    }, answerMs);
    c.pending.set(command, (r) => {
      clearTimeout(timer);
      if (!r.failed) c.ws.send(`-${command}`);
      resolve(r);
    });
    c.ws.send(`+${command}`);
  });
}

// A raw socket that does the opening handshake: true once the server has
// sent it its first frame.
function greeted(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    let bytes = Buffer.alloc(0);
    const done = (ok) => {
      clearTimeout(timer);
      s.destroy();
      resolve(ok);
    };
    const timer = setTimeout(() => done(false), answerMs);
    s.on('error', () => done(false));
    s.on('connect', () => s.write('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n'));
    s.on('data', (d) => {
      bytes = Buffer.concat([bytes, d]);
      const end = bytes.indexOf('\r\n\r\n');
      if (end >= 0 && bytes.length > end + 4) done(bytes.subarray(0, 12).toString() === 'HTTP/1.1 101');
    });
  });
}

const box = 'box(notics=true);';
const surface = dimension === 3 ? 'isosurface(f="x+0", v=0.5, color="y");' : 'isoline("x+0", val=0.5, color="y");';

// B's geometry, which nothing A does may change.
async function geometry(b) {
  return { box: await ask(b, box), surface: await ask(b, surface) };
}
// The same primitives at the same places (a camera that turns leaves its
// rounding in the last bits).
function same(r, base) {
  if (!r || r.failed || r.sizes.join() !== base.sizes.join()) return false;
  for (let i = 0; i < r.positions.length; i += 4)
    if (!(Math.abs(r.positions.readFloatLE(i) - base.positions.readFloatLE(i)) <= 1e-5)) return false;
  return true;
}
async function unchanged(b, baseline, after) {
  const g = await geometry(b);
  check(same(g.box, baseline.box), `B's box is unchanged after ${after}`);
  check(same(g.surface, baseline.surface), `B's ${surface} is unchanged after ${after}: ${JSON.stringify(g.surface?.sizes)}`);
}

// A's command fails with a message that contains `text`.
async function fails(a, line, text) {
  const r = await ask(a, line);
  check(r !== null, `${line} is answered`);
  if (r) check(r.failed && r.error.includes(text), `${line} fails with "${text}": ${JSON.stringify(r.error)}`);
}

async function main() {
  const port = await startServer();
  const a = await connect(port);
  const b = await connect(port);
  const baseline = await geometry(b);
  check(baseline.box && !baseline.box.failed && baseline.box.sizes[0] > 0, 'the box draws');
  check(baseline.surface && !baseline.surface.failed && baseline.surface.sizes[3] > 0, `${surface} draws`);
  if (dimension === 3) {
    // The plane x = 0.5 of the unit domain, drawn as triangles.
    const xs = [];
    for (let i = 0; i < baseline.surface.positions.length; i += 12) xs.push(baseline.surface.positions.readFloatLE(i));
    check(baseline.surface.type === 1 && xs.every((x) => Math.abs(x - xs[0]) < 1e-6), 'the isosurface is one plane');
  }

  // A view that fails stores nothing; values that are not finite are
  // refused.
  const refused = [
    ['view(tx=0.7, camera="nonsuch");', "unknown camera 'nonsuch'"],
    ['view(tx=0.7, width=-1);', 'cannot make a'],
    ['view(quat={0,0,1,1}, width=100000, height=100000);', 'cannot make a'],
    ['view(tx=0.7, cache=1000000);', 'expression cache'],
    ['view(tx=0.7, camera="missing.qom");', 'missing.qom: No such file or directory'],
    ['view(tx=nan);', 'tx is not a finite number'],
    ['view(quat={nan,0,0,1});', 'quat is not a finite number'],
    ['view(sx=inf);', 'sx is not a finite number'],
    ['begin_translate(x=nan);', 'x is not a finite number'],
    ['begin_mirror(n={inf,0,0});', 'n is not a finite number'],
    ['travelling(0, 1, tx=nan);', 'tx is not a finite number'],
  ];
  for (const [line, text] of refused) {
    await fails(a, line, text);
    await unchanged(b, baseline, line);
    await ask(a, 'view();');  // so that a fault shows at the command that caused it
  }

  // What a command begins ends with it.
  for (const line of ['begin_translate(x=0.5);', 'begin_mirror(n={1,0,0}, alpha=0.2);', 'view(camera="left");']) {
    const r = await ask(a, line);
    check(r && !r.failed, `${line} succeeds`);
    await unchanged(b, baseline, line);
  }
  await fails(a, 'end_translate();', 'no begin_translate() to end');
  await fails(a, 'end_mirror();', 'no begin_mirror() to end');
  await unchanged(b, baseline, 'end_translate(); and end_mirror();');

  // A cache of one expression keeps the fields that a command still uses.
  const cache = await ask(a, 'view(cache=1);');
  check(cache && !cache.failed, 'view(cache=1); succeeds');
  await unchanged(b, baseline, 'view(cache=1);');
  await unchanged(b, baseline, 'view(cache=1); and a second run');

  // Refused names and FIFOs fail at once, and the server greets newcomers
  // meanwhile.
  const outside = path.join(root, 'x');
  for (const command of ['dump', 'restore', 'load']) {
    for (const name of [outside, '../x', 'out/x', 'dangling']) await fails(a, `${command}("${name}");`, `${name}: not a file of the working directory`);
  }
  for (const line of ['restore("fifo");', 'load("fifo");', 'input_zov("fifo");', 'dump("fifo");', 'view(camera="fifo.qom");']) {
    const [, greet] = await Promise.all([fails(a, line, 'not a regular file'), greeted(port)]);
    check(greet, `a newcomer is greeted while ${line} runs`);
  }
  check(readdirSync(root).sort().join() === 'server.stderr,srv', `nothing written outside the working directory: ${readdirSync(root)}`);
  check(!existsSync(path.join(root, 'nowhere')), 'nothing written through the dangling link');

  // An unknown name and a load that cannot read its file fail; inside a
  // script, lines go on as before.
  await fails(a, 'nosuch();', "load(): syntax error: 'nosuch'");
  await fails(a, 'load("missing");', 'missing: No such file or directory');
  const script = await ask(a, 'load("script");');
  check(script && !script.failed && script.type === 0 && script.sizes[0] > 0, `load("script"); runs on and draws the box: ${JSON.stringify(script)}`);
  await unchanged(b, baseline, 'the file commands');

  check(server.exitCode === null, 'the server is still running');
  a.ws.close();
  b.ws.close();
  server.kill('SIGTERM');
  await new Promise((resolve) => (server.exitCode !== null ? resolve() : server.on('exit', resolve)));
  const err = readFileSync(stderrPath, 'latin1');
  for (const bad of ['ERROR: AddressSanitizer', 'runtime error:', 'Assertion', 'ERROR: LeakSanitizer']) {
    const at = err.indexOf(bad);
    check(at < 0, `no "${bad}" on the server's stderr: ${err.slice(Math.max(0, at - 200), at + 1500)}`);
  }
  finish();
}

main().catch((e) => {
  check(false, e.stack);
  finish();
});
