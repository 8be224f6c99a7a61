// The qztd dashboard in headless Chromium against a running qztd and qztsim:
// the page asks for the token, shows the lane, a pass made by the simulator
// appears without a reload, the zone's gauge and curve follow the count, the
// open button reaches the controller, and the tariff section plots a tariff
// file of the configured folder.
//
// Run by ctest with QZTSIM and QZTD set; CHROMIUM names the browser (default:
// chromium on PATH); QZT_SCREENSHOT, when set, is where the page's picture goes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, start, waitFor } from './harness.mjs';

const TOKEN = 'dashboard-test-token-0123';

test('dashboard shows live passes and opens the barrier', { timeout: 120000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qztdash.'));
  const journal = path.join(dir, 'journal');
  const sim = start(dir, 'sim', process.env.QZTSIM, [
    '--controller', '0', '--led', '0', '--trace', '--duration', '120',
    '--pass-rate', '1', '--journal', journal,
  ]);
  let qztd = null;
  let standby = null;
  let browser = null;
  try {
    const ready = await waitFor('qztsim', () => /^ready$/m.test(sim.out()) && sim.out(), 5000);
    const controller = ready.match(/^controller 127\.0\.0\.1:(\d+)$/m)[1];
    const led = ready.match(/^led 127\.0\.0\.1:(\d+)/m)[1];
    const tariffs = path.join(dir, 'tariffs');
    fs.mkdirSync(tariffs);
    fs.copyFileSync(new URL('../../tariffs/cases/mode1_hourly/tariff.toml', import.meta.url),
      path.join(tariffs, 'hourly.toml'));
    const config = path.join(dir, 'qztd.toml');
    fs.writeFileSync(config, [
      '[store]', `url = "sqlite://${dir}/records.db"`, '[service]', 'id = "gate-a"',
      '[[device]]', 'name = "lane-1"', 'address = "127.0.0.1"', `port = ${controller}`, 'poll_ms = 100',
      'zone = "north"', 'direction = "field"', 'direction_field = "event"',
      '[[layout.field]]', 'name = "event"', 'offset = 4', 'type = "byte"',
      'labels = { 1 = "entry", 2 = "exit" }',
      '[[zone]]', 'name = "north"', 'capacity = 500',
      '[[board]]', 'name = "entry"', 'address = "127.0.0.1"', `port = ${led}`,
      '[http]', 'listen = "127.0.0.1:0"', `token = "${TOKEN}"`, `tariffs = "${tariffs}"`, '',
    ].join('\n'));
    qztd = start(dir, 'qztd', process.env.QZTD, ['run', '--config', config]);
    const serving = await waitFor('qztd', () => qztd.err().match(/on (http:\/\/127\.0\.0\.1:\d+\/)/), 10000);
    const url = serving[1];

    browser = await launchBrowser(dir);
    const page = await browser.newPage();
    await page.setViewport({ width: 1000, height: 640 });
    const failures = [];
    page.on('pageerror', (e) => failures.push(e.message));
    page.on('requestfailed', (r) => { if (!r.url().includes('/stream')) failures.push(r.url()); });

    // The page asks for the token once and keeps it for this tab only.
    await page.goto(url, { waitUntil: 'load' });
    await page.waitForSelector('#login:not([hidden])', { timeout: 10000 });
    await page.type('#token', TOKEN);
    await page.click('#login button');
    await page.waitForSelector('.lane[data-device="lane-1"] .state.good', { timeout: 10000 })
      .catch(async (e) => { throw new Error(e.message + ': ' + await page.$eval('body', (b) => b.innerText)); });
    const storage = await page.evaluate(() => ({
      session: sessionStorage.getItem('qztd.token'), local: localStorage.length }));
    assert.equal(storage.session, TOKEN);
    assert.equal(storage.local, 0);

    // The lane shows its stored records on open; a pass the simulator makes
    // after them shows up on top without a reload.
    await page.waitForSelector('.passes li', { timeout: 10000 });
    const newestBefore = await page.$$eval('.passes li', (items) => Math.max(...items.map((li) => Number(li.dataset.id))));
    const journalBefore = fs.readFileSync(journal, 'utf8').split('\n').length;
    await page.waitForFunction((n) => Number(document.querySelector('.passes li').dataset.id) > n,
      { timeout: 15000 }, newestBefore);
    const payload = await page.$eval('.passes li', (li) => li.title);
    assert.match(payload, /^[0-9A-F]{32}$/);
    assert.ok(fs.readFileSync(journal, 'utf8').includes(payload), 'the pass is one the simulator made');
    assert.ok(fs.readFileSync(journal, 'utf8').split('\n').length >= journalBefore);

    // The zone's gauge shows the free spaces of the count the API gives, and
    // today's curve has its points.
    const zoneCount = async () => (await (await fetch(url + 'api/v1/zones',
      { headers: { Authorization: 'Bearer ' + TOKEN } })).json()).zones[0];
    await page.waitForFunction(() => document.querySelector('.zone[data-zone="north"] .free')
      && document.querySelector('.zone[data-zone="north"] .today').getAttribute('points') !== '',
      { timeout: 15000 });
    const zone = await zoneCount();
    assert.equal(zone.free, 500 - Math.max(0, zone.occupied));
    await page.waitForFunction(async (want) => {
      const r = await fetch('/api/v1/zones', { headers: { Authorization: 'Bearer ' + sessionStorage.getItem('qztd.token') } });
      const z = (await r.json()).zones[0];
      return document.querySelector('.zone[data-zone="north"] .free').textContent === String(z.free);
    }, { timeout: 10000 }, 0);

    // The open button asks first, then the command reaches the controller.
    let asked = '';
    page.once('dialog', async (dialog) => { asked = dialog.message(); await dialog.accept(); });
    await page.click('.lane[data-device="lane-1"] .open');
    await page.waitForFunction(() => document.getElementById('message').textContent.includes('opened'),
      { timeout: 10000 });
    assert.match(asked, /Open the barrier of lane-1/);
    await waitFor('the barrier in the trace', () => sim.err().includes('open the barrier'), 5000);

    // Declining the question sends nothing.
    const opens = sim.err().split('open the barrier').length;
    page.once('dialog', (dialog) => dialog.dismiss());
    await page.click('.lane[data-device="lane-1"] .open');
    await new Promise((r) => setTimeout(r, 700));
    assert.equal(sim.err().split('open the barrier').length, opens);

    // The LED board's text.
    await page.type('#board-text', 'Full <today>');
    await page.click('#board-form button');
    await page.waitForFunction(() => document.getElementById('message').textContent.includes('shows'),
      { timeout: 10000 });
    await waitFor('the board text in the trace', () => sim.err().includes('shows "Full <today>"'), 5000);

    // The tariff's plot, fetched with the token, shows as an image that loaded.
    await page.waitForSelector('#tariffs-section:not([hidden]) option[value="hourly"]', { timeout: 10000 });
    const explained = await page.$eval('#tariff-explanation', (e) => e.textContent);
    assert.match(explained, /15 minutes free/);
    await page.$eval('#tariff-entry', (e) => { e.value = '2024-05-06T08:00:00'; });
    await page.$eval('#tariff-hours', (e) => { e.value = '48'; });
    await page.click('#tariff-form button');
    await page.waitForFunction(() => {
      const img = document.getElementById('tariff-plot');
      return !img.hidden && img.complete && img.naturalWidth > 0 && img.src.startsWith('blob:');
    }, { timeout: 10000 }).catch(async (e) => {
      throw new Error(e.message + ': ' + await page.$eval('#message', (m) => m.textContent));
    });

    if (process.env.QZT_SCREENSHOT) {
      await page.screenshot({ path: process.env.QZT_SCREENSHOT, fullPage: true });
    }
    assert.deepEqual(failures, []);

    // A second collector on the same store holds no lane: its page shows the
    // lane as standby with the owner, in neither the good nor the bad colour.
    const standbyConfig = path.join(dir, 'standby.toml');
    fs.writeFileSync(standbyConfig, fs.readFileSync(config, 'utf8')
      .replace('id = "gate-a"', 'id = "gate-b"').replace(/^token = .*$/m, ''));
    standby = start(dir, 'standby', process.env.QZTD, ['run', '--config', standbyConfig]);
    const standbyUrl = (await waitFor('the standby qztd',
      () => standby.err().match(/on (http:\/\/127\.0\.0\.1:\d+\/)/), 10000))[1];
    await page.goto(standbyUrl, { waitUntil: 'load' });
    await page.waitForFunction(() => {
      const badge = document.querySelector('.lane[data-device="lane-1"] .state');
      return badge && badge.textContent === 'standby (gate-a)';
    }, { timeout: 10000 }).catch(async (e) => {
      throw new Error(e.message + ': ' + await page.$eval('body', (b) => b.innerText));
    });
    const badge = await page.$eval('.lane[data-device="lane-1"] .state', (b) => ({
      classes: [...b.classList], colour: getComputedStyle(b).backgroundColor }));
    assert.ok(!badge.classes.includes('good') && !badge.classes.includes('bad'), badge.classes.join(' '));
    assert.equal(badge.colour, 'rgb(136, 136, 153)');
  } finally {
    if (browser) await browser.close();
    if (standby) standby.stop();
    if (qztd) qztd.stop();
    sim.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
