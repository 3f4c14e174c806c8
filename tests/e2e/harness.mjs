// What the end-to-end tests share: the Node `ws` peer (or the skip when it
// is missing), the tally of checks with its closing line, and the stop of a
// server with the scan of its standard error for sanitizer reports.
import { readFileSync, rmSync } from 'node:fs';

export async function importWs() {
  try {
    return (await import('ws')).default;
  } catch {
    console.log("the npm package 'ws' is not installed (run 'npm ci' at the top level): test skipped");
    process.exit(77);
  }
}

// check(ok, what) counts a check and prints a failed one (the first
// maxShown of them); finish() kills the servers still running, shows the
// tail of their standard error when a check failed, removes the paths in
// cleanup, prints "N passed, N failed" and exits. The run fails by itself
// after timeoutMs. servers() gives the [{ proc, stderrPath }] of the moment.
export function tally({ servers, cleanup, timeoutMs, maxShown = Infinity, tail = 3000 }) {
  let passed = 0;
  let failed = 0;
  const check = (ok, what) => {
    if (ok) passed++;
    else {
      failed++;
      if (failed <= maxShown) console.log(`FAILED: ${what}`);
    }
    return ok;
  };
  const finish = () => {
    for (const { proc, stderrPath } of servers()) {
      if (proc && proc.exitCode === null) proc.kill('SIGKILL');
      if (failed) {
        try {
          console.log(`server stderr (tail):\n${readFileSync(stderrPath, 'latin1').slice(-tail)}`);
        } catch {}
      }
    }
    for (const p of cleanup) rmSync(p, { recursive: true, force: true });
    console.log(`${passed} passed, ${failed} failed`);
    process.exit(failed ? 1 : 0);
  };
  setTimeout(() => {
    check(false, 'the test timed out');
    finish();
  }, timeoutMs).unref();
  return { check, finish };
}

// Ends the server and checks that its standard error holds no sanitizer
// report or failed internal check.
export async function stopAndScan(proc, stderrPath, check) {
  proc.kill('SIGTERM');
  await new Promise((resolve) => (proc.exitCode !== null ? resolve() : proc.on('exit', resolve)));
  const err = readFileSync(stderrPath, 'latin1');
  for (const bad of ['ERROR: AddressSanitizer', 'runtime error:', 'Assertion', 'ERROR: LeakSanitizer']) {
    const at = err.indexOf(bad);
    check(at < 0, `no "${bad}" on the server's stderr: ${err.slice(Math.max(0, at - 200), at + 1500)}`);
  }
}
