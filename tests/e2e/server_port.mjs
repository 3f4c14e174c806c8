// The port a server under test listens on, read from the client URL it
// prints on standard error (redirected to stderrPath); rejects when the
// server exits or has not printed it within 30 s.
import { readFileSync } from 'node:fs';

export function waitForPort(server, stderrPath) {
  return new Promise((resolve, reject) => {
    const deadline = Date.now() + 30000;
    const look = () => {
      const m = /\?ws:\/\/[^\n]*:(\d+)\n/.exec(readFileSync(stderrPath, 'latin1'));
      if (m) return resolve(Number(m[1]));
      if (server.exitCode !== null || Date.now() > deadline) return reject(new Error('the server did not start'));
      setTimeout(look, 20);
    };
    look();
  });
}
