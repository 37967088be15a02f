// What the browser flow and the editor benchmark share: the server in a fresh folder of its own on
// a free loopback port, Debian's Chromium headless with a fresh profile, and the sign-in.
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, openSync, symlinkSync, readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

export const INITIAL_PASSWORD = 'Vireon@24';

const freePort = () => new Promise((ok) => { const s = createServer(); s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => ok(p)); }); });
// Whether the process itself listens on the port: a port found free a moment ago may be taken by
// another socket first (another test's server, a connection's local end).
function listensOn(pid, port) {
  const local = `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  const inodes = new Set(['/proc/net/tcp', '/proc/net/tcp6'].flatMap((t) => { try { return readFileSync(t, 'utf8').split('\n').slice(1); } catch { return []; } })
    .map((row) => row.trim().split(/\s+/)).filter((f) => f[3] === '0A' && f[1]?.endsWith(local)).map((f) => f[9]));
  if (!inodes.size) return false;
  try {
    return readdirSync(`/proc/${pid}/fd`).some((fd) => { try { return inodes.has(readlinkSync(`/proc/${pid}/fd/${fd}`).slice(8, -1)); } catch { return false; } });
  } catch { return false; }
}

// extraConf: settings lines added to the file (outside services' addresses, say).
// The server ends when its port was taken first: it is started again on another.
export async function startServer(binary, extraConf = '') {
  const dir = mkdtempSync(join(tmpdir(), 'vireon-editor-'));
  mkdirSync(join(dir, 'conf'));
  // Started through a link in its folder: what lives beside the executable (the snippets) is this run's.
  const exe = join(dir, 'vireon');
  symlinkSync(resolve(binary), exe);
  let port, proc;
  for (let tries = 0; tries < 3; tries++) {
    port = await freePort();
    const closed = await freePort(); // outside services: a closed loopback port
    writeFileSync(join(dir, 'conf', 'app.conf'),
      `httpport = ${port}\nPublicHost = http://127.0.0.1:${port}\nTelegramApiEndpoint = http://127.0.0.1:${closed}\nConsumerStartDelayMs = 0\nStatisticFlushMs = 500\n${extraConf}`);
    const out = openSync(join(dir, 'out.log'), 'w');
    proc = spawn(exe, [], { cwd: dir, stdio: ['ignore', out, out] });
    const ended = new Promise((ok) => proc.once('exit', () => ok(true)));
    let gone = false;
    ended.then(() => { gone = true; });
    for (const until = Date.now() + 30000; !gone && Date.now() < until && !listensOn(proc.pid, port);) await new Promise((r) => setTimeout(r, 50));
    if (!gone) break;
  }
  const base = `http://127.0.0.1:${port}`;
  return {
    dir, port, proc, base,
    async stop(keep) {
      const ended = new Promise((ok) => proc.once('exit', ok));
      proc.kill('SIGTERM');
      await Promise.race([ended, new Promise((ok) => setTimeout(ok, 15000))]);
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
      if (!keep) rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
    },
  };
}

export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // Chromium's sandbox refuses to run as root.
    args: [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--disable-background-networking', '--disable-component-update', '--disable-dev-shm-usage',
      '--no-first-run', '--disable-default-apps', '--disable-sync', '--metrics-recording-only'],
  });
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  return { browser, context };
}

// A signed-in API client of the server, for setting up data.
export async function apiClient(base, name, password) {
  const login = await fetch(`${base}/v1/user/login`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name, password }) });
  const cookie = (login.headers.get('set-cookie') ?? '').split(';')[0];
  return async (path, body) => {
    const r = await fetch(`${base}/v1${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json', Cookie: cookie }, body: JSON.stringify(body) });
    return (await r.json()).response;
  };
}
