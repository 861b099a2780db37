// Starts the stand-in host program (browser-stand-in-host) and waits for
// its "listening <url>" line. Its stderr (with the plugin's log lines) is
// kept for the checks that nothing secret was logged.
import { spawn } from 'node:child_process';

export function startStandIn(exe, args) {
  const child = spawn(exe, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => {
    log += d.toString();
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  const ready = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d.toString();
      const m = /^listening (\S+)$/m.exec(out);
      if (m) resolve(m[1]);
    });
    exited.then((code) => reject(new Error(`stand-in host exited (${code}) before listening:\n${log}`)));
  });
  return {
    ready,
    log: () => log,
    // Closing its stdin stops it, and the plugin the host's way; SIGTERM
    // does the same. SIGKILL is the last resort: it would leave the plugin
    // process behind.
    async stop() {
      child.stdin.end();
      const term = setTimeout(() => child.kill('SIGTERM'), 10000);
      const kill = setTimeout(() => child.kill('SIGKILL'), 20000);
      const code = await exited;
      clearTimeout(term);
      clearTimeout(kill);
      return code;
    },
  };
}
