// The servers against hostile and careless clients, end to end: batches of
// valid, borderline, malformed and randomly mutated command lines from
// several `ws` clients, with unsubscribes, controls, garbage connections
// and abrupt closes. After every batch a well-formed client must still get
// the box's lines; at the end the server must be running, have answered
// every subscription with geometry or an error, written no file outside
// its working directory, and left no sanitizer report on its stderr.
// Usage: node robustness_test.mjs SERVER SNAPSHOT_MAKER DIMENSION
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync, openSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { importWs, stopAndScan, tally } from './harness.mjs';
import { waitForPort } from './server_port.mjs';

const WebSocket = await importWs();

const [serverPath, makeSnapshot] = process.argv.slice(2, 4).map((a) => path.resolve(a));
const dimension = Number(process.argv[4]);
const budgetMs = 10000;         // time for the batches; the checks follow
const maxBatches = 60;
const answerMs = 20000;         // the longest wait for one batch's answers

const root = mkdtempSync(path.join(os.tmpdir(), 'oc-e2e-'));
const srv = path.join(root, 'srv');
mkdirSync(srv);
const stderrPath = path.join(root, 'server.stderr');
const farName = `oc-e2e-escape-${process.pid}`;   // two levels above srv
const farPath = path.join(path.dirname(root), farName);
let server;

const { check, finish } = tally({ servers: () => [{ proc: server, stderrPath }], cleanup: [root, farPath], timeoutMs: 100000, maxShown: 40, tail: 4000 });

// A deterministic random stream, so that a failure can be replayed.
let seed = Number(process.env.OC_E2E_SEED || 12345) >>> 0;
console.log(`seed ${seed}`);
function rand() {
  seed = (seed + 0x6d2b79f5) >>> 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (a) => a[Math.floor(rand() * a.length)];

function startServer() {
  const made = spawnSync(makeSnapshot, ['snap'], { cwd: srv });
  if (!check(made.status === 0, `the snapshot is made: ${made.stderr}`)) finish();
  // Files a client may name: a truncated snapshot, garbage, a script, and
  // a symbolic link that leads out of the working directory.
  const snap = readFileSync(path.join(srv, 'snap'));
  writeFileSync(path.join(srv, 'half'), snap.subarray(0, snap.length >> 1));
  writeFileSync(path.join(srv, 'junk'), Buffer.from(Array.from({ length: 4000 }, () => Math.floor(rand() * 256))));
  writeFileSync(path.join(srv, 'script'), 'view(tx=0.1)\nbox()\nnosuch(\nsquares("f")\nload("script")\n');
  mkdirSync(path.join(srv, 'sub'));
  symlinkSync(root, path.join(srv, 'out'));
  const err = openSync(stderrPath, 'w');
  server = spawn(serverPath, ['snap'], { cwd: srv, stdio: ['ignore', 'ignore', err] });
  server.on('exit', (code, signal) => console.log(`server exited: ${code} ${signal}`));
  return waitForPort(server, stderrPath);
}

// Decodes a result frame; null when its lengths do not add up.
function decode(b) {
  if (b.length < 8) return null;
  const n = b.readUInt32LE(0);
  const e = b.readUInt32LE(4);
  const t = Math.ceil(n / 4) * 4;
  if (b.length < 8 + t) return null;
  const r = { command: b.subarray(8, 8 + n).toString('latin1'), e };
  if (e > 0 || b.length === 8 + t) {
    if (b.length !== 8 + t + e) return null;
    r.failed = true;
    r.error = b.subarray(8 + t).toString('latin1');
    return r;
  }
  if (b.length < 8 + t + 24) return null;
  r.dim = b.readInt32LE(8 + t);
  r.type = b.readInt32LE(12 + t);
  r.sizes = [0, 1, 2, 3].map((i) => b.readUInt32LE(16 + t + 4 * i));
  if (b.length !== 8 + t + 24 + r.sizes.reduce((a, s) => a + s, 0)) return null;
  const at = 32 + t;
  r.positions = b.subarray(at, at + r.sizes[0]);
  r.colors = b.subarray(at + r.sizes[0] + r.sizes[1], at + r.sizes[0] + r.sizes[1] + r.sizes[2]);
  r.indices = b.subarray(at + r.sizes[0] + r.sizes[1] + r.sizes[2]);
  const nvertex = r.sizes[0] / 12;
  const per = r.type === 0 ? 2 : 3;
  r.sane = r.sizes.slice(0, 3).every((s) => s % 12 === 0) && r.sizes[3] % (4 * per) === 0 &&
    (r.dim === -1) === (r.sizes[0] === 0);
  for (let i = 0; r.sane && i < r.indices.length; i += 4) {
    const k = r.indices.readInt32LE(i);
    if (k < 0 || k >= nvertex) r.sane = false;
  }
  return r;
}

// A client: what it is waiting for, and the answers it got.
let clientCount = 0;
const answers = { geometry: 0, error: 0, silent: 0 };
const silentFailures = new Set();
function connect(port) {
  const c = { id: clientCount++, pending: new Map(), open: false, closed: false, frames: [] };
  c.ws = new WebSocket(`ws://127.0.0.1:${port}`, { handshakeTimeout: 5000, maxPayload: 0 });
  c.ws.binaryType = 'nodebuffer';
  c.ws.on('message', (data, isBinary) => {
    if (!isBinary) return;  // greeting frames
    const r = decode(data);
    if (!check(r !== null, `client ${c.id}: a well-formed result frame (${data.length} bytes)`)) return;
    const waiter = c.pending.get(r.command);
    if (!check(waiter !== undefined, `client ${c.id}: an answer it waits for: ${JSON.stringify(r.command.slice(0, 200))}`)) return;
    c.pending.delete(r.command);
    if (r.failed) {
      if (r.e > 0) answers.error++;
      else if (!/^[^(#"]*\(\n/.test(waiter.source.replace(/[ \t]/g, ''))) {
        // (An argument list that starts with a line end fails quietly, as
        // the command language has it.)
        answers.silent++;
        silentFailures.add(JSON.stringify(waiter.source.slice(0, 60)));
      }
    } else {
      answers.geometry++;
      check(r.sane, `client ${c.id}: consistent geometry for ${JSON.stringify(r.command.slice(0, 100))}`);
    }
    waiter.resolve(r);
  });
  c.ws.on('error', (e) => { c.error = e.message; });
  c.ws.on('close', () => {
    c.closed = true;
    for (const w of c.pending.values()) w.resolve(null);
    c.pending.clear();
  });
  c.opened = new Promise((resolve) => {
    c.ws.on('open', () => {
      c.open = true;
      resolve(true);
    });
    c.ws.on('close', () => resolve(false));
  });
  return c;
}

// The key under which the server answers a subscription: the text after
// the sign, up to a NUL (the server reads messages as C strings).
function keyOf(bytes) {
  const z = bytes.indexOf(0);
  return (z < 0 ? bytes : bytes.subarray(0, z)).toString('latin1');
}

let tag = 0;
// Subscribes with a unique comment appended, so that every subscription is
// a command of its own; resolves with the answer (null when closed first).
function subscribe(c, line) {
  const body = Buffer.concat([Buffer.isBuffer(line) ? line : Buffer.from(line, 'latin1'), Buffer.from(`#${c.id}.${tag++}`)]);
  const key = keyOf(body);
  if (c.pending.has(key)) return Promise.resolve(null);
  return new Promise((resolve) => {
    c.pending.set(key, { resolve, source: body.toString('latin1') });
    c.ws.send(Buffer.concat([Buffer.from('+'), body]), { binary: false });
  });
}

const F = dimension === 3 ? 'u.z' : 'u.y';
const valid = [
  'draw_vof("f")', 'draw_vof("f", edges=true)', 'draw_vof("f", color="p", linear=true)', 'draw_vof("f", filled=1)',
  'squares("u.x", linear=true)', 'squares("p")', 'squares("f", min=0, max=1)', 'squares("u.x*2+f", min=-1)',
  `squares("sqrt(u.x*u.x+${F}*${F})")`, 'squares(color="p", n={1,0,0}, alpha=0.1)', 'squares("p", z="f")',
  'cells()', 'cells(n={1,0,0})', 'cells(n={0,1,0}, alpha=0.2)', 'cells(lc={1,0,0}, lw=2)',
  'isosurface("f", 0.5)', 'isosurface("p", 1, color="u.x")', 'isoline("f", n=3)', 'isoline("p", val=0.5)',
  'vectors("u")', 'vectors("u", scale=0.1)', 'labels("f")', 'box()', 'box(notics=true)', 'box(lc={1,1,1}, lw=3)',
  'view()', 'view(tx=0.1, ty=-0.1)', 'view(quat={0,0,0,1})', 'view(theta=0.5, phi=0.3, relative=true)',
  'view(width=64, height=48, samples=1)', 'view(bg={1,1,1})', 'view(camera="iso")', 'view(camera="top")',
  'view(fov=10)', 'clear()', 'begin_translate(x=0.1)', 'end_translate()', 'begin_mirror(n={1,0,0})', 'end_mirror()',
  'travelling(0, 1, tx=0.2)', 'draw_string("hello", 1)', 'save("image.ppm")', 'save("image.png")', 'save("sub/a.ppm")',
  'dump("copy")', 'restore("snap")', 'load("script")', 'input_zov("missing.zov")',
];
const borderline = [
  'squares("u.x", min=1e300, max=-1e300)', 'squares("f", min=nan, max=inf)', 'squares("f", spread=-1)',
  'squares("f", spread=nan)', 'draw_vof("f", larger=1e308)', 'draw_vof("f", larger=-1)', 'draw_vof("f", lw=1e30)',
  'cells(n={0,0,0})', 'cells(n={nan,0,1})', 'cells(n={1e308,1e308,1e308}, alpha=1e308)', 'cells(n={1,0})',
  'isosurface("f", nan)', 'isosurface("f", 1e300)', 'isosurface("u.x", -inf)', 'isoline("f", n=0)', 'isoline("f", n=-5)',
  'isoline("f", n=2147483647)', 'isoline("f", n=99999999999999999999)', 'vectors("u", scale=inf)', 'vectors("u", scale=-1e300)',
  'view(width=0, height=0)', 'view(width=4294967295, height=2)', 'view(width=100000, height=100000)',
  'view(samples=0)', 'view(samples=4000000000)', 'view(fov=inf)', 'view(fov=nan)', 'view(tx=1e38, ty=-1e38)',
  'view(near=1, far=1)', 'view(sx=0, sy=0, sz=0)', 'view(res=0)', 'view(res=-1)', 'view(quat={0,0,0,0})',
  'view(quat={nan,nan,nan,nan})', 'view(cache=-1)', 'view(cache=2147483647)', 'view(p1x=1e30, p2y=-1e30)',
  'begin_mirror(n={0,0,0}, alpha=nan)', 'end_mirror()', 'end_mirror()', 'end_translate()', 'end_translate()',
  'travelling(1, 0)', 'travelling(nan, inf, fov=nan)', 'draw_string("", -1)', 'draw_string("x", 2147483647, size=1e30)',
  'draw_string("%s%s%n%n", 3)', 'squares("%s%n")', 'squares("")', 'squares(" ")', 'squares("f", color="f")',
  'box(lw=0)', 'box(lw=-1)', 'box(lw=nan)', 'box(lc={nan,inf,-inf})', 'squares("f/0")', 'squares("log(-1)")',
  'squares("f", n={0,0,1}, alpha=1e9)', 'labels("p")', 'labels("u.x*1e300")', 'squares("f?f:f")', 'squares("1e400")',
];
const malformed = [
  'nosuch()', 'isosurface()', 'draw_vof()', 'squares()', 'labels()', 'isoline()', 'vectors()', 'squares("nosuch")', 'draw_vof("nosuch")', 'isosurface("nosuch", 0.5)', 'vectors("nosuch")',
  'labels("nosuch")', 'squares("u.x*")', 'squares("((((f")', 'squares("f))))")', 'squares("u.x+"', 'squares(f)',
  'squares("f"', 'squares("f))', 'squares(""f"")', 'squares("\\"")', 'view(foo=1)', 'view(tx=0.1, 0.2)',
  'view(quat={1,2,3,4,5})', 'view(quat=1)', 'view(quat={1,2', 'view(bg={)', 'view(bg={,,,})', 'view(tx="a")',
  'view(camera="nosuch")', 'view(camera=iso)', 'view(camera="../../../etc/passwd")', 'view(camera="/etc/passwd")',
  'cells(n={1,0,0,0})', 'cells(n={{{{1}}}})', 'cells(n=})', 'box(=)', 'box(,,,,)', 'box(notics)', 'box(a=b=c)',
  '(', ')', '"', '""', '"("', '(((', 'box', 'box(', 'box)', '=', ',', '{', '}', ';', ';;;', '()()', '#',
  '\n', '\r\n', '\tbox()', 'box();view(foo=1)', 'view(foo=1);box()', 'squares("f"x)', 'squares(x"f")',
  'save("../x.ppm")', 'save("/etc/x.ppm")', `save("${root}/abs.ppm")`, `save("../../${farName}")`, 'save("out/x.ppm")',
  'save("sub/../../x.ppm")', 'save("")', 'save(" ")', 'save("sub/")', 'save("nodir/x.ppm")', 'save(".")', 'save("..")',
  'save("x.gif")', 'save("x.mp4")', 'save("|x.ppm")', 'save("$(touch e2e-pwned).ppm")', 'save("; touch e2e-pwned")',
  'restore(file="/etc/passwd")', 'restore("../snap")', 'restore("half")', 'restore("junk")', 'restore("script")',
  'restore("missing")', 'restore("sub")', 'restore("out/server.stderr")', 'restore(".")',
  'load("missing")', 'load("/etc/passwd")', 'load("../x")', 'load("snap")', 'load("junk")', 'load("sub")',
  'load("out/server.stderr")', 'dump("sub/../../x")', 'dump("../x")', 'dump("/tmp/x")', 'dump("out/x")', 'dump("sub")',
  `dump("../../${farName}")`, 'dump(".")', 'dump("sub/")', 'input_zov("/etc/passwd")', 'input_zov("../x")',
  'input_zov("snap")', 'input_zov("junk")',
];
const numbers = ['1e309', '-1e309', 'nan', 'inf', '-inf', '0x1p1024', '99999999999999999999999', '-0', '1e-400', '', '.', 'e', '--1'];

// A long line: a huge expression, many parameters, a long string.
function longLine() {
  switch (Math.floor(rand() * 5)) {
    case 0: return `squares("${Array.from({ length: 2000 }, () => pick(['f', 'p', 'u.x'])).join('+')}")`;
    case 1: return `squares("${'('.repeat(3000)}f${')'.repeat(3000)}")`;
    case 2: return `view(${Array.from({ length: 3000 }, (_, i) => `tx=${i}`).join(',')})`;
    case 3: return `draw_string("${'x'.repeat(100000)}")`;
    default: return `squares("${'-'.repeat(20000)}f")`;
  }
}

// A line with a random number in a numeric parameter.
function numberLine() {
  const n = pick(numbers);
  return pick([
    `squares("f", min=${n}, max=${pick(numbers)})`, `cells(n={${n},${pick(numbers)},1}, alpha=${n})`,
    `isosurface("f", ${n})`, `isoline("f", n=${n})`, `view(tx=${n}, fov=${pick(numbers)})`, `vectors("u", scale=${n})`,
    `box(lw=${n})`, `draw_vof("f", larger=${n}, lw=${n})`, `view(width=${n}, height=${n})`, `squares("f*${n}")`,
  ]);
}

// Random byte mutations of a line: replaced, inserted, deleted, repeated.
function mutate(line) {
  let b = [...Buffer.from(line, 'latin1')];
  const special = [0x22, 0x28, 0x29, 0x2c, 0x3d, 0x7b, 0x7d, 0x3b, 0x23, 0x0a, 0x20, 0x5c, 0x25, 0xff, 0x80];
  const edits = 1 + Math.floor(rand() * 4);
  for (let k = 0; k < edits; k++) {
    const at = Math.floor(rand() * (b.length + 1));
    const byte = rand() < 0.5 ? pick(special) : 1 + Math.floor(rand() * 255);
    switch (Math.floor(rand() * 4)) {
      case 0: b[at] = byte; break;
      case 1: b.splice(at, 0, byte); break;
      case 2: b.splice(at, 1 + Math.floor(rand() * 4)); break;
      default: b.splice(at, 0, ...b.slice(at, at + 1 + Math.floor(rand() * 8))); break;
    }
  }
  return Buffer.from(b);
}

function randomLine() {
  const r = rand();
  if (r < 0.25) return pick(valid);
  if (r < 0.45) return pick(borderline);
  if (r < 0.65) return pick(malformed);
  if (r < 0.72) return numberLine();
  if (r < 0.74) return longLine();
  return mutate(pick(rand() < 0.5 ? valid : rand() < 0.5 ? borderline : malformed));
}

// Messages that subscribe to nothing: controls, unknown kinds, binary.
function noise(c) {
  const r = rand();
  const control = pick(['#', '#:', '#x', '#x:', '#x:1', '#nosuch:nan', '#a:b:c', '#:1e999', `#${'n'.repeat(5000)}:1`, '#display_play:-1', '#\0:1']);
  if (r < 0.4) c.ws.send(control);
  else if (r < 0.55) c.ws.send(pick(['', '?what', '*', 'x', '\0', '-', '+'.slice(1)]));
  else if (r < 0.7) c.ws.send(Buffer.from('+box();'), { binary: true });
  else if (r < 0.85) c.ws.send(`-${pick(valid)}`);
  else c.ws.send(Buffer.concat([Buffer.from('-'), mutate(pick(valid))]), { binary: false });
}

// Raw connections that break the protocol.
function garbage(port) {
  const s = net.connect(port, '127.0.0.1');
  s.on('error', () => {});
  const closed = new Promise((resolve) => s.on('close', resolve));
  const key = 'dGhlIHNhbXBsZSBub25jZQ==';
  const hello = `GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`;
  s.on('connect', () => {
    switch (Math.floor(rand() * 6)) {
      case 0: s.end('not a request\r\n\r\n'); break;
      case 1: s.write(hello); s.write(Buffer.from([0xc1, 0x80, 0, 0, 0, 0])); break;
      case 2: s.write(hello); s.write(Buffer.from([0x81, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff])); break;
      case 3: s.write(hello); s.write(Buffer.from([0x81, 0x85, 1, 2, 3])); break;  // a frame cut short
      case 4: s.write(hello.slice(0, 30)); break;
      default: s.write(Buffer.from(Array.from({ length: 3000 }, () => Math.floor(rand() * 256)))); break;
    }
    setTimeout(() => s.destroy(), 50 + rand() * 200).unref();
  });
  return closed;
}

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits for the answers of one client, within the batch's limit.
function settle(promises) {
  let timer;
  const limit = new Promise((resolve) => { timer = setTimeout(() => resolve('timeout'), answerMs); });
  return Promise.race([Promise.all(promises), limit]).finally(() => clearTimeout(timer));
}

// A fresh client's answer to one command; null when it got none.
async function ask(port, line) {
  // The server holds eight clients: a connection beyond them is closed at
  // once, so a client that comes while the others are still going tries
  // again.
  let v;
  for (let attempt = 0; attempt < 5; attempt++) {
    v = connect(port);
    if (await v.opened) break;
    await wait(200);
  }
  if (!check(v.open, `a checking client connects: ${v.error}`)) return null;
  const r = await settle([subscribe(v, line)]);
  v.ws.close();
  return r === 'timeout' ? null : r[0];
}

// The box after a batch: its lines, as many as at the start. (The view
// that other clients set moves the tick labels, so the coordinates may
// differ.)
async function verify(port, baseline) {
  const box = await ask(port, 'box();');
  if (!check(box !== null, 'the checking client gets an answer to box()')) return null;
  if (baseline) {
    check(!box.failed && box.type === 0 && box.dim === dimension && box.sane && box.sizes[0] === baseline.sizes[0] &&
      box.sizes[3] === baseline.sizes[3], `box() draws its lines: ${JSON.stringify({ ...box, positions: box.positions?.length, indices: box.indices?.length })}`);
  }
  return box;
}

async function main() {
  const port = await startServer();
  const baseline = await verify(port, null);
  if (!check(baseline && !baseline.failed && baseline.sizes[0] > 0, 'box() draws lines at the start')) finish();
  const fieldLine = 'squares("f");';
  const field = await ask(port, fieldLine);
  check(field && !field.failed && field.sizes[0] > 0, 'squares("f") draws at the start');
  const start = Date.now();
  let messages = 0;
  let batches = 0;
  let clients = [];
  while (Date.now() - start < budgetMs && batches < maxBatches) {
    batches++;
    while (clients.length < 4) clients.push(connect(port));
    await Promise.all(clients.map((c) => c.opened));
    clients = clients.filter((c) => c.open && !c.closed);
    const waits = [];
    const raw = [];
    for (let k = 0; k < 60; k++) {
      const c = pick(clients);
      if (c.closed) continue;
      const r = rand();
      if (r < 0.8) waits.push(subscribe(c, randomLine()));
      else noise(c);
      messages++;
      if (rand() < 0.05) raw.push(garbage(port));
    }
    // A client that goes while its answers are on their way.
    if (rand() < 0.4) {
      const c = pick(clients);
      if (rand() < 0.5) c.ws.terminate();
      else c.ws.close();
    }
    const r = await settle(waits);
    if (!check(r !== 'timeout', `batch ${batches}: every subscription is answered`)) {
      for (const c of clients) for (const [k] of c.pending) console.log(`  client ${c.id} waits for ${JSON.stringify(k.slice(0, 120))}`);
      break;
    }
    await Promise.all(raw);
    clients = clients.filter((c) => !c.closed);
    if (!check(server.exitCode === null, `batch ${batches}: the server runs`)) break;
    await verify(port, baseline);
  }
  for (const c of clients) c.ws.close();
  console.log(`${batches} batches, ${messages} messages in ${Date.now() - start} ms; answers: ${JSON.stringify(answers)}`);
  check(silentFailures.size === 0, `every failure says why: these did not: ${[...silentFailures].join(' | ')}`);

  // The data survived: squares("f") draws as many vertices in the same
  // colours, joined the same way, as at the start. (Positions depend on
  // the view and transformations that clients leave behind.)
  const again = await ask(port, fieldLine);
  const colours = (r) => r && !r.failed && r.sizes.join() === field.sizes.join() &&
    Buffer.compare(r.colors, field.colors) === 0 && Buffer.compare(r.indices, field.indices) === 0;
  check(colours(again), `squares("f") draws what it drew at the start: ${JSON.stringify(again && again.sizes)}`);

  // Nothing written outside the working directory.
  await wait(100);
  check(server.exitCode === null, 'the server is still running');
  const outside = readdirSync(root).filter((n) => n !== 'srv' && n !== 'server.stderr');
  check(outside.length === 0, `no file outside the working directory: ${outside}`);
  check(!existsSync(farPath), `no file at ${farPath}`);
  check(!existsSync(path.join(srv, 'e2e-pwned')), 'no shell ran a file name');
  await stopAndScan(server, stderrPath, check);
  finish();
}

main().catch((e) => {
  check(false, e.stack);
  finish();
});
