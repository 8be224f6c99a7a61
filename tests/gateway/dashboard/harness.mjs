// What the browser tests share: the children they start (qztsim, qztd),
// bounded waits, and headless Chromium.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

// The browser: CHROMIUM, or the first of the usual names on PATH.
export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('which', [name], { encoding: 'utf8' }).trim();
    } catch { /* try the next name */ }
  }
  throw new Error('no chromium on PATH; set CHROMIUM');
}

// The first truthy value of `check` (which may be async), tried every
// `everyMs`; throws once `ms` have gone by.
export async function waitFor(what, check, ms, everyMs = 50) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

// A child whose stdout and stderr go to files in `dir`; stopped by its pid.
// stop() sends SIGTERM and resolves once the child has exited (or after 5 s).
export function start(dir, name, program, args) {
  const out = path.join(dir, name + '.out');
  const err = path.join(dir, name + '.err');
  const child = spawn(program, args, { stdio: ['ignore', fs.openSync(out, 'w'), fs.openSync(err, 'w')] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    child,
    out: () => fs.readFileSync(out, 'utf8'),
    err: () => fs.readFileSync(err, 'utf8'),
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGTERM');
      let timer;
      await Promise.race([exited, new Promise((r) => { timer = setTimeout(r, 5000); })]);
      clearTimeout(timer);
    },
    exited,
  };
}

// Headless Chromium with its profile in `dir`.
export function launchBrowser(dir) {
  const args = ['--headless', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run',
    `--user-data-dir=${path.join(dir, 'profile')}`];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return puppeteer.launch({ executablePath: findChromium(), headless: true, args });
}
