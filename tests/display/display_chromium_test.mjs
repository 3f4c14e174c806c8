// Headless Chromium against a real server: the test page, served over
// HTTP from its file at the client page's address, connects back to the
// server, subscribes to box() and view() and writes what it received into
// the page, which Chromium prints (--dump-dom).
// Usage: node display_chromium_test.mjs SERVER MAKE_SNAPSHOT PAGE_FILE
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const [serverPath, makeSnapshot, pageFile] = process.argv.slice(2).map((a) => path.resolve(a));
const browser = ['chromium', 'chromium-browser'].find(
  (b) => spawnSync('sh', ['-c', 'command -v "$0"', b]).status === 0);
if (!browser) {
  console.log("chromium is not installed (Debian package 'chromium'): test skipped");
  process.exit(77);
}

const dir = mkdtempSync(path.join(os.tmpdir(), 'oc-display-chromium-'));
let server;
let chrome;
let failures = 0;

function finish(code) {
  if (server) server.kill();
  if (chrome) chrome.kill();
  rmSync(dir, { recursive: true, force: true });
  process.exit(failures ? 1 : code);
}
setTimeout(() => {
  console.log('timed out');
  failures++;
  finish(1);
}, 90000).unref();

function check(ok, what) {
  if (!ok) {
    failures++;
    console.log(`FAILED: ${what}`);
  }
}

// The page, and an image that answers only once the page is done (or
// after 20 s), so that the page's load event waits for its results.
let release;
const released = new Promise((resolve) => { release = resolve; });
const pages = http.createServer((req, res) => {
  if (req.url.startsWith('/display_test.html')) {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(readFileSync(pageFile));
  } else if (req.url === '/done') {
    release();
    res.end();
  } else if (req.url === '/wait') {
    const answer = () => { res.writeHead(204); res.end(); };
    released.then(answer);
    setTimeout(answer, 20000).unref();
  } else {
    res.writeHead(404);
    res.end();
  }
});
await new Promise((resolve) => pages.listen(0, '127.0.0.1', resolve));
const pageOrigin = `http://127.0.0.1:${pages.address().port}`;

check(spawnSync(makeSnapshot, ['snap'], { cwd: dir }).status === 0, 'the snapshot is made');
server = spawn(serverPath, ['snap'], {
  cwd: dir, stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, OCULEN_CLIENT_PAGE: pageOrigin },
});
const port = await new Promise((resolve, reject) => {
  let err = '';
  server.stderr.on('data', (d) => {
    err += d;
    const m = /\?ws:\/\/[^\n]*:(\d+)\n/.exec(err);
    if (m) resolve(Number(m[1]));
  });
  server.on('exit', (code) => reject(new Error(`server exited with ${code}: ${err}`)));
});

const profile = mkdtempSync(path.join(dir, 'profile-'));
const flags = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`];
if (process.getuid && process.getuid() === 0) flags.push('--no-sandbox');
flags.push('--dump-dom', `${pageOrigin}/display_test.html?ws://127.0.0.1:${port}`);
chrome = spawn(browser, flags, { stdio: ['ignore', 'pipe', 'ignore'] });
let dom = '';
chrome.stdout.on('data', (d) => { dom += d; });
await new Promise((resolve) => chrome.on('exit', resolve));
chrome = null;

const result = /<pre id="result">([\s\S]*?)<\/pre>/.exec(dom);
check(result, `a result in the page: ${dom.slice(0, 400)}`);
const text = result ? result[1] : '';
console.log(text);
check(/^text 1: \{\} \d+$/m.test(text), 'the interface message');
check(/^text 2: #} 3$/m.test(text), 'the controls message');
check(/^text 3: @; 7$/m.test(text), 'the defaults message');
check(/^binary: n=6 e=0 command=box\(\); dim=[23] type=0 complete=true$/m.test(text),
      'the box() result: its lines');
check(/^binary: n=7 e=0 command=view\(\); dim=-1 type=0 complete=true$/m.test(text), 'the view() result');
check(server.exitCode === null, 'the server is still running');
pages.close();
finish(0);
