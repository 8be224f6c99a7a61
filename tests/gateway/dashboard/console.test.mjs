// The operator console in headless Chromium against qztd and qztsim: a store
// with a day of simulated passes on four lanes (the simulator's journal,
// filed over one day of the site's time zone) and the lanes live behind it.
// Checked against the simulator's journals: the records each lane shows on
// open, in display form; a search by card; the per-hour counts; the CSV of a
// search; the banner of a lane stopped in the simulator, and its clearing;
// the fee quote against `qztctl fee --json`; the lane page's paging.
//
// Run by ctest with QZTSIM, QZTD and QZTCTL set; CHROMIUM names the browser
// (default: chromium on PATH); QZT_SCREENSHOT, when set, is where the
// console's picture goes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, start, waitFor } from './harness.mjs';

const TOKEN = 'console-test-token-0123456';
const ZONE = 'Europe/Berlin';
const PASSES = 2300;  // per lane: about a day of the simulator's device time
const LANES = ['lane-1', 'lane-2', 'lane-3', 'lane-4'];
const EVENTS = { 1: 'entry', 2: 'exit', 3: 'refused card' };
const CARD_TYPES = { 1: 'temporary', 2: 'monthly', 3: 'stored value' };
const REFRESH_MS = 3000;  // the page's refresh interval (common.js)

async function freeUdpPorts(n) {
  const sockets = [];
  for (let i = 0; i < n; ++i) {
    const s = dgram.createSocket('udp4');
    await new Promise((r) => s.bind(0, '127.0.0.1', r));
    sockets.push(s);
  }
  const ports = sockets.map((s) => s.address().port);
  sockets.forEach((s) => s.close());
  return ports;
}

// A record as the console must show it, decoded here from its hex payload
// by the simulator's layout (docs/simulator.md).
function shown(payload) {
  const digits = (from, to) => payload.slice(from, to);
  const fee = String(Number(digits(24, 30)));
  return {
    card: digits(0, 8),  // as `qztctl read-record` prints it: hex, two digits per byte
    event: EVENTS[parseInt(digits(8, 10), 16)] || String(parseInt(digits(8, 10), 16)),
    passed_at: '20' + digits(10, 12) + '-' + digits(12, 14) + '-' + digits(14, 16) + ' ' +
      digits(16, 18) + ':' + digits(18, 20) + ':' + digits(20, 22),
    lane: String(parseInt(digits(22, 24), 16)),
    fee: (fee.length < 3 ? fee.padStart(3, '0') : fee).replace(/(\d\d)$/, '.$1'),
    card_type: CARD_TYPES[parseInt(digits(30, 32), 16)],
  };
}

// `port hex` lines of the journals, with each port's lane.
function journalRecords(files, lanesByPort) {
  const records = [];
  for (const file of files) {
    for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
      if (!line.trim()) continue;
      const [port, payload] = line.split(' ');
      records.push({ device: lanesByPort[port], payload });
    }
  }
  return records;
}

// The site's wall time of a UTC instant, "YYYY-MM-DDThh:mm:ss".
function siteWallTime(utcIso) {
  const parts = new Intl.DateTimeFormat('en-CA', { timeZone: ZONE, hourCycle: 'h23', year: 'numeric',
    month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit' })
    .formatToParts(new Date(utcIso));
  const get = (t) => parts.find((p) => p.type === t).value;
  return get('year') + '-' + get('month') + '-' + get('day') + 'T' + get('hour') + ':' + get('minute') + ':' + get('second');
}

test('the console answers an operator\'s questions from the store', { timeout: 150000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qztconsole.'));
  const children = [];
  let browser = null;
  try {
    // A day of passes on four lanes: the simulator's generated records.
    const dayJournal = path.join(dir, 'day.journal');
    const gen = start(dir, 'gen', process.env.QZTSIM, ['--controller', '0', '--controller', '0', '--controller', '0',
      '--controller', '0', '--passes', String(PASSES), '--journal', dayJournal, '--duration', '1']);
    await gen.exited;
    const genPorts = [...gen.out().matchAll(/^controller 127\.0\.0\.1:(\d+)$/gm)].map((m) => m[1]);
    assert.equal(genPorts.length, 4);

    const ports = await freeUdpPorts(4);
    const tariffs = path.join(dir, 'tariffs');
    fs.mkdirSync(tariffs);
    const tariffFile = path.join(tariffs, 'hourly.toml');
    fs.copyFileSync(new URL('../../tariffs/cases/mode1_hourly/tariff.toml', import.meta.url), tariffFile);
    fs.writeFileSync(path.join(tariffs, 'broken.toml'), 'mode = 1\nno_such_field = 3\n');
    const db = path.join(dir, 'records.db');
    const layout = fs.readFileSync(new URL('../../../tools/qztd/qztd.toml.example', import.meta.url), 'utf8');
    const config = path.join(dir, 'qztd.toml');
    fs.writeFileSync(config, [
      '[store]', `url = "sqlite://${db}"`,
      '[service]', `timezone = "${ZONE}"`,
      ...LANES.flatMap((name, i) => ['[[device]]', `name = "${name}"`, 'address = "127.0.0.1"', `port = ${ports[i]}`,
        'poll_ms = 200']),
      '[http]', 'listen = "127.0.0.1:0"', `token = "${TOKEN}"`, `tariffs = "${tariffs}"`,
      // The example configuration's layout, presentation and [stats].
      layout.slice(layout.indexOf('[[layout.field]]'), layout.indexOf('# The gateway')),
    ].join('\n'));
    const runQztd = async (name) => {
      const q = start(dir, name, process.env.QZTD, ['run', '--config', config]);
      children.push(q);
      const serving = await waitFor('qztd', () => q.err().match(/on (http:\/\/127\.0\.0\.1:\d+\/)/), 10000, 100);
      return { q, url: serving[1] };
    };

    // qztd makes its tables; the day is filed into them; then qztd runs on
    // them with the four lanes live.
    const first = await runQztd('qztd-first');
    await first.q.stop();
    const today = siteWallTime(new Date().toISOString()).slice(0, 10);
    const filed = execFileSync('python3', [new URL('day_store.py', import.meta.url).pathname, db, dayJournal,
      genPorts.map((p, i) => p + '=' + LANES[i]).join(','), ZONE, today], { encoding: 'utf8' });
    assert.equal(Number(filed), 4 * PASSES);

    const liveJournal = path.join(dir, 'live.journal');
    const lane4Journal = path.join(dir, 'lane4.journal');
    const lane4State = path.join(dir, 'lane4.state');
    const simArgs = ['--journal', liveJournal];
    for (const p of ports.slice(0, 3)) simArgs.push('--controller', String(p));
    const sim = start(dir, 'sim', process.env.QZTSIM, simArgs);
    const lane4Args = ['--controller', String(ports[3]), '--journal', lane4Journal, '--state', lane4State];
    let lane4 = start(dir, 'lane4', process.env.QZTSIM, lane4Args);
    children.push(sim, lane4);
    await waitFor('the simulators', () => /^ready$/m.test(sim.out()) && /^ready$/m.test(lane4.out()), 5000, 100);
    const { url } = await runQztd('qztd');
    const headers = { Authorization: 'Bearer ' + TOKEN };
    const get = async (route) => {
      const res = await fetch(new URL(route, url), { headers });
      const body = res.headers.get('content-type').startsWith('application/json') ? await res.json() : await res.text();
      return { status: res.status, body };
    };

    const lanesByPort = Object.fromEntries([...genPorts.map((p, i) => [p, LANES[i]]),
      ...ports.map((p, i) => [String(p), LANES[i]])]);
    const journal = () => journalRecords([dayJournal, liveJournal, lane4Journal], lanesByPort);
    const total = await waitFor('every journaled record in the store', async () => {
      const expected = journal().length;
      const devices = (await get('/api/v1/devices')).body;
      const stored = (await get('/api/v1/stats?bucket=day')).body.rows.reduce((n, row) => n + row.count, 0);
      return stored === expected && devices.every((d) => d.backlog === 0) && expected;
    }, 20000, 100);
    const records = journal();
    assert.equal(records.length, total);

    browser = await launchBrowser(dir);
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 900 });
    const failures = [];
    page.on('pageerror', (e) => failures.push(e.message));
    page.on('requestfailed', (r) => { if (!r.url().includes('/stream')) failures.push(r.url()); });

    // Before sign-in the header asks for it; it never says "unreachable".
    await page.goto(url, { waitUntil: 'load' });
    await page.waitForSelector('#login:not([hidden])', { timeout: 10000 });
    assert.equal(await page.$eval('#service', (e) => e.textContent), 'sign in');
    await page.type('#token', TOKEN);
    await page.click('#login button');

    // On open each lane shows its last records from the store, in display form.
    await page.waitForFunction((lanes) => lanes.every((n) =>
      document.querySelectorAll(`.lane[data-device="${n}"] .passes li`).length >= 3), { timeout: 10000 }, LANES);
    const cards = await page.$$eval('.lane', (lanes) => lanes.map((lane) => ({
      device: lane.dataset.device,
      items: [...lane.querySelectorAll('.passes li')].map((li) => ({
        id: Number(li.dataset.id),
        payload: li.title,
        time: li.querySelector('time').textContent,
        fields: Object.fromEntries([...li.querySelectorAll('b')].map((b) => [b.className.slice(2), b.textContent])),
      })),
    })));
    for (const card of cards) {
      const newest = (await get(`/api/v1/records?device=${card.device}&order=newest&limit=${card.items.length}`)).body.records;
      assert.deepEqual(card.items.map((i) => i.id), newest.map((r) => r.id), card.device);
      card.items.forEach((item, k) => {
        assert.ok(records.some((r) => r.device === card.device && r.payload === item.payload), item.payload);
        assert.deepEqual(item.fields, shown(item.payload), card.device + ' ' + item.payload);
        // The collection time in the site's zone, not UTC.
        assert.equal(item.time, siteWallTime(newest[k].collected_at).slice(11));
        assert.equal(newest[k].collected_at_text.slice(0, 19), siteWallTime(newest[k].collected_at));
      });
    }
    const someFee = records.find((r) => shown(r.payload).fee !== '0.00');
    const feeRecord = (await get('/api/v1/records?fee=' + shown(someFee.payload).fee + '&limit=1')).body.records[0];
    assert.equal(feeRecord.fee_text, shown(feeRecord.payload).fee);
    assert.equal(feeRecord.fee, Number(feeRecord.payload.slice(24, 30)));

    // A search by card (typed in lower case) finds exactly the journal's records with that card.
    const card = shown(records[records.length - 1].payload).card;
    const withCard = records.filter((r) => shown(r.payload).card === card);
    assert.ok(withCard.length >= 1);
    await page.select('#search-field', 'card');
    await page.type('#search-value', card.toLowerCase());
    await page.click('#search-form button[type="submit"]');
    await page.waitForSelector('#results:not([hidden]) tbody tr', { timeout: 10000 });
    const found = await page.$$eval('#results tbody tr', (rows) => rows.map((tr) => tr.title));
    assert.deepEqual(found.sort(), withCard.map((r) => r.payload).sort());
    const apiFound = (await get('/api/v1/records?card=' + card + '&limit=1000')).body.records;
    assert.deepEqual(apiFound.map((r) => r.device + r.payload).sort(), withCard.map((r) => r.device + r.payload).sort());
    assert.equal((await get('/api/v1/records?plate=X')).status, 400);
    assert.equal((await get('/api/v1/records?event=leave')).status, 400);

    // Per-hour counts on the device's time equal a count made from the journal.
    const expectedHours = new Map();
    for (const r of records) {
      const s = shown(r.payload);
      const key = r.device + ' ' + s.passed_at.slice(0, 13).replace(' ', 'T');
      const counts = expectedHours.get(key) || {};
      counts[s.event] = (counts[s.event] || 0) + 1;
      expectedHours.set(key, counts);
    }
    const hours = (await get('/api/v1/stats?bucket=hour&time_field=passed_at')).body;
    assert.equal(hours.timezone, ZONE);
    const gotHours = new Map(hours.rows.map((row) => [row.device + ' ' + row.start.slice(0, 13), row.counts]));
    assert.deepEqual(gotHours, expectedHours);
    // On the collection time every record falls in one of the site's hours.
    const collectedHours = (await get('/api/v1/stats?bucket=hour')).body.rows;
    assert.equal(collectedHours.reduce((n, row) => n + row.count, 0), total);
    assert.equal((await get('/api/v1/stats?bucket=week')).status, 400);

    // The CSV of a search parses as RFC 4180 with a header and one row per record.
    const csvFile = path.join(dir, 'lane-2.csv');
    const csv = await get('/api/v1/records.csv?device=lane-2');
    fs.writeFileSync(csvFile, csv.body);
    assert.ok(csv.body.includes('\r\n'));
    const parsed = JSON.parse(execFileSync('python3', ['-c',
      'import csv, json, sys; print(json.dumps(list(csv.reader(open(sys.argv[1], newline="")))))', csvFile],
    { encoding: 'utf8', maxBuffer: 64 << 20 }));
    assert.deepEqual(parsed[0], ['id', 'device', 'collected_at', 'card', 'event', 'passed_at', 'lane', 'fee',
      'card_type', 'payload']);
    const lane2 = records.filter((r) => r.device === 'lane-2');
    assert.equal(parsed.length - 1, lane2.length);
    const last = parsed[parsed.length - 1];
    assert.deepEqual(last.slice(3, 9), Object.values(shown(last[9])));
    await page.click('#search-csv');
    await page.waitForFunction(() => document.getElementById('message').textContent === 'CSV downloaded.', { timeout: 10000 });

    // The charts are drawn from the counts: today's passes per hour add up.
    const todayCount = collectedHours.filter((row) => row.start.startsWith(today)).reduce((n, row) => n + row.count, 0);
    await page.waitForFunction((n) => [...document.querySelectorAll('#chart-hours rect.bar[data-value]')]
      .reduce((sum, r) => sum + Number(r.dataset.value), 0) === n, { timeout: 10000 }, todayCount);
    assert.ok(await page.$('#chart-days rect.bar[data-value]'));

    // What a stay costs: the quote equals `qztctl fee --json` for the compiled block.
    const qztctl = (args) => JSON.parse(execFileSync(process.env.QZTCTL, ['--json', ...args], { encoding: 'utf8' }));
    const compiled = qztctl(['tariff', 'compile', tariffFile]);
    const entry = '2024-05-06T10:00:00';
    const exit = '2024-05-06T13:05:00';
    const expectedQuote = qztctl(['fee', '1', compiled.block, entry.replace('T', ' '), exit.replace('T', ' ')]);
    const quote = await get(`/api/v1/tariffs/hourly/quote?entry=${entry}&exit=${exit}`);
    assert.equal(quote.status, 200);
    for (const [key, value] of Object.entries(expectedQuote)) assert.deepEqual(quote.body[key], value, key);
    assert.equal((await get(`/api/v1/tariffs/hourly/quote?entry=${exit}&exit=${entry}`)).status, 400);
    assert.equal((await get(`/api/v1/tariffs/none/quote?entry=${entry}&exit=${exit}`)).status, 404);
    assert.equal((await get(`/api/v1/tariffs/broken/quote?entry=${entry}&exit=${exit}`)).status, 400);
    await page.waitForSelector('#tariffs-section:not([hidden]) option[value="hourly"]', { timeout: 10000 });
    await page.select('#tariff', 'hourly');
    await page.$eval('#tariff-entry', (e, v) => { e.value = v; }, entry);
    await page.click('#tariff-form button');
    await page.waitForFunction(() => {
      const img = document.getElementById('tariff-plot');
      return !img.hidden && img.complete && img.naturalWidth > 0;
    }, { timeout: 10000 });
    await page.$eval('#quote-entry', (e, v) => { e.value = v; }, entry);
    await page.$eval('#quote-exit', (e, v) => { e.value = v; }, exit);
    await page.click('#quote-form button');
    await page.waitForFunction((fee) => document.getElementById('quote-result').textContent.includes(fee),
      { timeout: 10000 }, quote.body.fee_text);

    // A lane stopped in the simulator: the banner within two refreshes of the
    // API reporting it, the tab's title counting it; cleared when it answers.
    await lane4.stop();
    const down = await waitFor('lane-4 offline in the API', async () =>
      (await get('/api/v1/devices')).body.find((d) => d.name === 'lane-4' && !d.online && d.offline_since), 20000, 100);
    const reportedAt = Date.now();
    await page.waitForSelector('#alerts:not([hidden]) p[data-device="lane-4"]', { timeout: 2 * REFRESH_MS + 1500 });
    assert.ok(Date.now() - reportedAt <= 2 * REFRESH_MS + 1500);
    assert.equal(await page.$eval('#alerts p', (p) => p.textContent),
      'lane-4 offline since ' + siteWallTime(down.offline_since).slice(11, 16));
    assert.match(await page.title(), /^\(1 down\) /);
    assert.match(await page.$eval('.lane[data-device="lane-4"] .since', (e) => e.textContent), /^offline since /);
    if (process.env.QZT_SCREENSHOT) {
      await page.screenshot({ path: process.env.QZT_SCREENSHOT, fullPage: true });
    }
    lane4 = start(dir, 'lane4-again', process.env.QZTSIM, lane4Args);
    children.push(lane4);
    await page.waitForSelector('#alerts[hidden]', { timeout: 20000 });
    assert.equal(await page.title(), 'qztd');

    // The lane's page pages back through its history, newest first.
    await page.goto(new URL('/lanes/lane-2', url).href, { waitUntil: 'load' });
    await page.waitForFunction(() => document.querySelectorAll('#history tbody tr').length === 50, { timeout: 10000 });
    await page.click('#older');
    await page.waitForFunction(() => document.querySelectorAll('#history tbody tr').length === 100, { timeout: 10000 });
    const ids = await page.$$eval('#history tbody tr', (rows) => rows.map((tr) => Number(tr.firstChild.textContent)));
    assert.deepEqual(ids, [...ids].sort((a, b) => b - a));
    assert.equal(new Set(ids).size, 100);
    assert.equal(ids[0], (await get('/api/v1/records?device=lane-2&order=newest&limit=1')).body.records[0].id);

    assert.deepEqual(failures, []);
  } finally {
    if (browser) await browser.close();
    for (const c of children.reverse()) await c.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
