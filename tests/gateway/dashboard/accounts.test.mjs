// Sign-in on the qztd dashboard in headless Chromium against a running qztd
// and qztsim: the page asks for a user name and password, holds a session
// cookie no script can read, opens a barrier that the Audit page then shows
// with its actor; signing out and disabling the user end the session at
// once, server-side.
//
// Run by ctest with QZTSIM and QZTD set; CHROMIUM names the browser (default:
// chromium on PATH).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, start, waitFor } from './harness.mjs';

const PASSWORD = 'a long enough password';

// `qztd user` with its password on stdin; throws unless it exits 0.
function user(config, args, input = '') {
  const r = spawnSync(process.env.QZTD, ['user', '--config', config, ...args],
    { input, encoding: 'utf8', timeout: 20000 });
  assert.equal(r.status, 0, args.join(' ') + ': ' + r.stdout + r.stderr);
}

test('sign-in, the audit page, sign-out and a disabled user', { timeout: 120000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qztsign.'));
  const sim = start(dir, 'sim', process.env.QZTSIM,
    ['--controller', '0', '--led', '0', '--trace', '--duration', '120']);
  let qztd = null;
  let browser = null;
  try {
    const ready = await waitFor('qztsim', () => /^ready$/m.test(sim.out()) && sim.out(), 5000);
    const controller = ready.match(/^controller 127\.0\.0\.1:(\d+)$/m)[1];
    const config = path.join(dir, 'qztd.toml');
    fs.writeFileSync(config, [
      '[store]', `url = "sqlite://${dir}/records.db"`,
      '[[device]]', 'name = "lane-1"', 'address = "127.0.0.1"', `port = ${controller}`, 'poll_ms = 100',
      '[http]', 'listen = "127.0.0.1:0"',
      '[accounts]', 'hash_passes = 1', 'hash_memory_kib = 64', '',
    ].join('\n'));
    user(config, ['add', 'otto', '--role', 'operator', '--password-stdin'], PASSWORD + '\n');
    qztd = start(dir, 'qztd', process.env.QZTD, ['run', '--config', config]);
    const url = (await waitFor('qztd', () => qztd.err().match(/on (http:\/\/127\.0\.0\.1:\d+\/)/), 10000))[1];

    browser = await launchBrowser(dir);
    const page = await browser.newPage();
    const failures = [];
    page.on('pageerror', (e) => failures.push(e.message));
    const message = () => page.$eval('#message', (m) => m.textContent);

    // A wrong password is refused with the one message for every cause.
    await page.goto(url, { waitUntil: 'load' });
    await page.waitForSelector('#login:not([hidden])', { timeout: 10000 });
    await page.type('#user', 'otto');
    await page.type('#password', 'not the password');
    await page.click('#login button');
    await page.waitForFunction(() => document.getElementById('message').textContent.includes('refused'),
      { timeout: 10000 });
    assert.match(await message(), /wrong user name or password/);

    // The right one: signed in, the lane shows, and no script sees the cookie.
    await page.$eval('#password', (e) => { e.value = ''; });
    await page.type('#password', PASSWORD);
    await page.click('#login button');
    await page.waitForSelector('.lane[data-device="lane-1"] .state.good', { timeout: 10000 });
    assert.equal(await page.$eval('#who', (e) => e.textContent), 'otto (operator)');
    assert.equal(await page.evaluate(() => document.cookie), '');
    const cookies = await page.cookies();
    const session = cookies.find((c) => c.name === 'qztd_session');
    assert.ok(session && session.httpOnly && session.sameSite === 'Strict', JSON.stringify(cookies));
    assert.equal(await page.evaluate(() => sessionStorage.length + localStorage.length), 0);

    // A barrier opened from the page, with the session's CSRF token.
    page.once('dialog', (dialog) => dialog.accept());
    await page.click('.lane[data-device="lane-1"] .open');
    await page.waitForFunction(() => document.getElementById('message').textContent.includes('opened'),
      { timeout: 10000 });
    await waitFor('the barrier in the trace', () => sim.err().includes('open the barrier'), 5000);

    // The Audit page lists it, with its actor and how it came.
    await page.click('#show-audit');
    await page.waitForFunction(() => [...document.querySelectorAll('#audit tbody tr')]
      .some((tr) => tr.textContent.includes('device.barrier')), { timeout: 10000 });
    const row = await page.$$eval('#audit tbody tr', (rows) => rows
      .map((tr) => [...tr.children].map((td) => td.textContent))
      .find((cells) => cells[3] === 'device.barrier'));
    assert.deepEqual(row.slice(1, 5), ['otto', 'dashboard', 'device.barrier', 'lane-1']);
    assert.equal(row[6], 'ok');
    assert.equal(await page.$eval('#lanes-page', (e) => e.hidden), true);
    await page.click('#show-lanes');

    // Sign-out ends the session on the server: the old cookie is refused.
    await page.click('#signout');
    await page.waitForSelector('#login:not([hidden])', { timeout: 5000 });
    const after = await fetch(url + 'api/v1/devices', { headers: { Cookie: 'qztd_session=' + session.value } });
    assert.equal(after.status, 401);

    // Disabling the user ends the new session at once: the page asks again
    // and nothing it sends reaches the lane.
    assert.equal(await page.$eval('#user', (e) => e.value), 'otto');  // kept for the next try
    await page.type('#password', PASSWORD);
    await page.click('#login button');
    await page.waitForSelector('#who:not([hidden])', { timeout: 10000 });
    user(config, ['disable', 'otto']);
    await page.waitForSelector('#login:not([hidden])', { timeout: 8000 });
    const opens = sim.err().split('open the barrier').length;
    const status = await page.evaluate(async () => (await fetch('/api/v1/devices/lane-1/barrier', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"action":"open"}',
    })).status);
    assert.equal(status, 401);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(sim.err().split('open the barrier').length, opens);
    assert.deepEqual(failures, []);
  } finally {
    if (browser) await browser.close();
    if (qztd) qztd.stop();
    sim.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
