// The qztd console: the zones with a gauge of their free spaces and today's
// occupancy curve, lanes with their state, their last records from the store
// and the live ones after them (record event stream), a barrier button,
// charts of today's passes and the last 30 days' revenue, a record search
// with its CSV download, the LED boards' text, and the tariffs with their plot
// and the fee of a stay.  common.js has what the pages share.
'use strict';

const PASSES_SHOWN = 8;
const HISTORY_SHOWN = 5;
const CHART_REFRESH_MS = 30000;
const lanes = new Map();  // device name -> its card's elements and newest id shown
let stream = null;
let fieldNames = [];
let searchParams = null;  // the current search, for paging and the CSV
let searchBefore = 0;

function laneFor(device) {
  let lane = lanes.get(device.name);
  if (!lane) {
    const node = document.getElementById('lane-template').content.firstElementChild.cloneNode(true);
    lane = {
      node,
      name: node.querySelector('.name'),
      state: node.querySelector('.state'),
      where: node.querySelector('.where'),
      since: node.querySelector('.since'),
      backlog: node.querySelector('.backlog'),
      stored: node.querySelector('.stored'),
      seen: node.querySelector('.seen'),
      passes: node.querySelector('.passes'),
      newest: 0,
    };
    node.dataset.device = device.name;
    lane.name.href = '/lanes/' + encodeURIComponent(device.name);
    node.querySelector('.open').addEventListener('click', () => openBarrier(device.name));
    lanes.set(device.name, lane);
    document.getElementById('lanes').appendChild(node);
  }
  return lane;
}

function showDevice(device) {
  const lane = laneFor(device);
  lane.name.textContent = device.name;
  // A lane another collector holds is neither good nor bad here.
  const standby = device.state === 'standby';
  setBadge(lane.state, standby ? null : device.online,
    standby ? 'standby' + (device.owner ? ' (' + device.owner + ')' : '')
      : device.online ? 'online' : 'offline');
  lane.where.textContent = device.address + ':' + device.port;
  lane.since.hidden = device.online || !device.offline_since;
  lane.since.textContent = device.offline_since
    ? 'offline since ' + siteTimeOf(device.offline_since_text || device.offline_since) : '';
  lane.backlog.textContent = device.backlog === null ? '?' : String(device.backlog);
  lane.stored.textContent = String(device.stored);
  lane.seen.textContent = device.last_seen ? siteTimeOf(device.last_seen_text || device.last_seen) : 'never';
}

// A record on its lane's card, newest on top; older or repeated ones are skipped.
function showRecord(record, live) {
  const lane = lanes.get(record.device);
  if (!lane || record.id <= lane.newest) return;
  lane.newest = record.id;
  const item = recordLine(record);
  if (live) item.className = 'new';
  lane.passes.prepend(item);
  while (lane.passes.children.length > PASSES_SHOWN) lane.passes.lastElementChild.remove();
}

// The last records of each lane from the store, up to the newest record now;
// the event stream goes on after that one, so none falls between the two.
async function loadHistory(devices) {
  const top = await api('GET', '/api/v1/records?order=newest&limit=1');
  if (!top.records || top.records.length === 0) return 0;
  const newest = top.records[0].id;
  learnFields(top.records[0]);
  for (const d of devices) {
    const page = await api('GET', '/api/v1/records?limit=' + HISTORY_SHOWN + '&before=' + (newest + 1) +
      '&device=' + encodeURIComponent(d.name));
    for (const r of (page.records || []).slice().reverse()) showRecord(r, false);
  }
  return newest;
}

function listen(after) {
  if (stream) return;
  // Records after those shown; after a lost connection the browser resumes
  // from the last event id by itself, so none is missed meanwhile.
  const params = new URLSearchParams({ after: String(after) });
  if (token()) params.set('token', token());
  stream = new EventSource('/api/v1/records/stream?' + params.toString());
  stream.addEventListener('record', (event) => {
    const record = JSON.parse(event.data);
    if (fieldNames.length === 0) learnFields(record);
    showRecord(record, true);
  });
  stream.addEventListener('zone', (event) => showZone(JSON.parse(event.data)));
}

async function openBarrier(name) {
  if (!window.confirm('Open the barrier of ' + name + '?')) return;
  try {
    await api('POST', '/api/v1/devices/' + encodeURIComponent(name) + '/barrier', { action: 'open' });
    say('Barrier of ' + name + ' opened.');
  } catch (e) {
    say('Barrier of ' + name + ': ' + e.message, true);
  }
}

// --- zones ---------------------------------------------------------------------

const zones = new Map();  // zone name -> its card's elements and today's samples
const DAY_SECONDS = 86400;
let todaySince = null;  // midnight of the site, as the server said (ms since 1970)

function zoneFor(zone) {
  let card = zones.get(zone.name);
  if (!card) {
    const node = document.getElementById('zone-template').content.firstElementChild.cloneNode(true);
    card = {
      node,
      fill: node.querySelector('.fill'),
      free: node.querySelector('.free'),
      occupied: node.querySelector('.occupied'),
      capacity: node.querySelector('.capacity'),
      today: node.querySelector('.today'),
      samples: [],
      zone,
    };
    node.dataset.zone = zone.name;
    node.querySelector('.name').textContent = zone.name;
    zones.set(zone.name, card);
    document.getElementById('zones').appendChild(node);
    const option = document.createElement('option');
    option.value = zone.name;
    option.textContent = zone.name;
    document.getElementById('zone').appendChild(option);
  }
  return card;
}

function drawCurve(card) {
  if (todaySince === null) return;
  const top = Math.max(card.zone.capacity, card.zone.occupied, ...card.samples.map((s) => s.occupied), 1);
  // The curve runs on to now at the current count.
  const samples = card.samples.concat([{at: new Date().toISOString(), occupied: card.zone.occupied}]);
  const points = samples.map((s) => {
    const x = Math.min(1, Math.max(0, (Date.parse(s.at) - todaySince) / (DAY_SECONDS * 1000))) * 240;
    const y = 60 - Math.max(0, s.occupied) / top * 58;
    return x.toFixed(1) + ',' + y.toFixed(1);
  });
  card.today.setAttribute('points', points.join(' '));
}

function showZone(zone) {
  const card = zoneFor(zone);
  card.zone = zone;
  const used = zone.capacity > 0 ? Math.min(1, Math.max(0, zone.occupied) / zone.capacity) : 1;
  card.fill.setAttribute('stroke-dasharray', (used * 100).toFixed(1) + ' 100');
  card.free.textContent = String(zone.free);
  card.occupied.textContent = String(zone.occupied);
  card.capacity.textContent = String(zone.capacity);
  card.node.classList.toggle('full', zone.free === 0);
  card.node.querySelector('.gauge').setAttribute('aria-label', zone.free + ' free of ' + zone.capacity);
  if (zone.updated_at) {
    card.samples.push({at: zone.updated_at, occupied: zone.occupied});
    drawCurve(card);
  }
  document.getElementById('zones-section').hidden = false;
}

async function loadZones() {
  try {
    const list = (await api('GET', '/api/v1/zones')).zones || [];
    const today = await api('GET', '/api/v1/zones/today');
    todaySince = today.since ? Date.parse(today.since) : null;
    for (const zone of list) {
      const card = zoneFor(zone);
      const day = (today.zones || {})[zone.name];
      card.samples = day ? day.samples.slice() : [];
      showZone(zone);
    }
  } catch (e) {
    say(e.message, true);
  }
}

document.getElementById('zone-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const name = document.getElementById('zone').value;
  const occupied = Number(document.getElementById('zone-occupied').value);
  const reason = document.getElementById('zone-reason').value;
  try {
    showZone(await api('PUT', '/api/v1/zones/' + encodeURIComponent(name) + '/occupancy', {occupied, reason}));
    say('Zone ' + name + ' set to ' + occupied + '.');
  } catch (e) {
    say('Zone ' + name + ': ' + e.message, true);
  }
});

// --- search --------------------------------------------------------------------

function option(select, value, text) {
  const o = document.createElement('option');
  o.value = value;
  o.textContent = text;
  select.appendChild(o);
}

// The layout's fields, from a record: the search form's choices.
function learnFields(record) {
  if (fieldNames.length) return;
  fieldNames = fieldsOf(record).map((f) => f.name);
  const field = document.getElementById('search-field');
  const time = document.getElementById('search-time');
  for (const name of fieldNames) {
    option(field, name, name);
    if (typeof record[name] === 'string' && /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$/.test(record[name])) {
      option(time, name, name + ' (device time)');
    }
  }
}

function localInput(id) {
  const v = document.getElementById(id).value;
  return v && v.length === 16 ? v + ':00' : v;
}

function currentSearch() {
  const params = new URLSearchParams();
  const from = localInput('search-from');
  const to = localInput('search-to');
  if (from) params.set('from', from);
  if (to) params.set('to', to);
  const time = document.getElementById('search-time').value;
  if (time) params.set('time_field', time);
  const device = document.getElementById('search-device').value;
  if (device) params.set('device', device);
  const field = document.getElementById('search-field').value;
  const value = document.getElementById('search-value').value.trim();
  if (field && value) params.set(field, value);
  return params;
}

async function search(more) {
  if (!more) {
    searchParams = currentSearch();
    searchBefore = 0;
  }
  const params = new URLSearchParams(searchParams);
  params.set('limit', '50');
  if (searchBefore > 0) params.set('before', String(searchBefore));
  else params.set('order', 'newest');
  try {
    const page = await api('GET', '/api/v1/records?' + params.toString());
    const records = page.records || [];
    if (records.length && fieldNames.length === 0) learnFields(records[0]);
    const table = document.getElementById('results');
    if (!more) {
      tableHead(table, fieldNames);
      table.querySelector('tbody').replaceChildren();
    }
    for (const r of records) table.querySelector('tbody').appendChild(recordRow(r, fieldNames));
    table.hidden = false;
    searchBefore = page.next_before || 0;
    document.getElementById('results-older').hidden = records.length < 50;
    say(more ? '' : (records.length ? '' : 'No record matches.'));
  } catch (e) {
    say('Search: ' + e.message, true);
  }
}

document.getElementById('search-form').addEventListener('submit', (event) => {
  event.preventDefault();
  search(false);
});
document.getElementById('results-older').addEventListener('click', () => search(true));
document.getElementById('search-csv').addEventListener('click', async () => {
  try {
    await download('/api/v1/records.csv?' + currentSearch().toString(), 'records.csv');
    say('CSV downloaded.');
  } catch (e) {
    say('CSV: ' + e.message, true);
  }
});

// --- charts --------------------------------------------------------------------

// "YYYY-MM-DD" of now in the IANA zone `tz`.
function todayIn(tz) {
  const parts = new Intl.DateTimeFormat('en-CA', { timeZone: tz, year: 'numeric', month: '2-digit', day: '2-digit' })
    .formatToParts(new Date());
  const get = (type) => parts.find((p) => p.type === type).value;
  return get('year') + '-' + get('month') + '-' + get('day');
}

function addDays(date, days) {
  const [y, m, d] = date.split('-').map(Number);
  return new Date(Date.UTC(y, m - 1, d + days)).toISOString().slice(0, 10);
}

async function loadCharts() {
  try {
    // The first answer names the site's zone, in which "today" is meant.
    const probe = await api('GET', '/api/v1/stats?bucket=day&from=' + addDays(new Date().toISOString().slice(0, 10), -1));
    const today = todayIn(probe.timezone);
    const [hours, days] = await Promise.all([
      api('GET', '/api/v1/stats?bucket=hour&from=' + today),
      api('GET', '/api/v1/stats?bucket=day&from=' + addDays(today, -29)),
    ]);
    const keys = [];
    const byHour = new Map();
    for (let h = 0; h < 24; ++h) byHour.set(String(h).padStart(2, '0'), {});
    for (const row of hours.rows || []) {
      const values = byHour.get(row.start.slice(11, 13));
      if (!values) continue;
      const counts = Object.keys(row.counts || {}).length ? row.counts : { passes: row.count };
      for (const [k, n] of Object.entries(counts)) {
        if (!keys.includes(k)) keys.push(k);
        values[k] = (values[k] || 0) + n;
      }
    }
    drawBarChart(document.getElementById('chart-hours'),
      [...byHour].map(([label, values]) => ({ label, values })), keys, (v) => String(Math.round(v)));

    const byDay = new Map();
    for (let i = 0; i < 30; ++i) byDay.set(addDays(today, i - 29), { revenue: 0 });
    let summed = false;
    for (const row of days.rows || []) {
      const values = byDay.get(row.start.slice(0, 10));
      if (!values || row.sum_text === undefined) continue;
      summed = true;
      values.revenue += parseFloat(row.sum_text);
    }
    document.getElementById('chart-days').closest('figure').hidden = !summed && (days.rows || []).length > 0;
    drawBarChart(document.getElementById('chart-days'),
      [...byDay].map(([date, values]) => ({ label: date.slice(5), values })), ['revenue'],
      (v) => (v >= 10000 ? (v / 1000).toFixed(0) + 'k' : v.toFixed(v >= 100 ? 0 : 2)));
    document.getElementById('charts-section').hidden = false;
  } catch (e) {
    say('Charts: ' + e.message, true);
  }
}

// --- boards and tariffs --------------------------------------------------------

async function loadBoards() {
  try {
    const boards = await api('GET', '/api/v1/boards');
    const select = document.getElementById('board');
    select.replaceChildren();
    for (const b of boards) option(select, b.name, b.name);
    document.getElementById('boards-section').hidden = boards.length === 0;
  } catch (e) {
    say(e.message, true);
  }
}

document.getElementById('board-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const name = document.getElementById('board').value;
  const text = document.getElementById('board-text').value;
  try {
    await api('PUT', '/api/v1/boards/' + encodeURIComponent(name) + '/text', { text });
    say('Board ' + name + ' shows the text.');
  } catch (e) {
    say('Board ' + name + ': ' + e.message, true);
  }
});

const tariffs = new Map();  // tariff name -> its entry of the list
let plotUrl = '';

async function loadTariffs() {
  try {
    const list = (await api('GET', '/api/v1/tariffs')).tariffs || [];
    const select = document.getElementById('tariff');
    select.replaceChildren();
    tariffs.clear();
    for (const t of list) {
      tariffs.set(t.name, t);
      option(select, t.name, t.mode === null ? t.name + ' (does not compile)' : t.name + ' (mode ' + t.mode + ')');
    }
    document.getElementById('tariffs-section').hidden = list.length === 0;
    showExplanation();
  } catch (e) {
    say(e.message, true);
  }
}

function showExplanation() {
  const t = tariffs.get(document.getElementById('tariff').value);
  document.getElementById('tariff-explanation').textContent = t ? (t.error || t.explanation) : '';
}

// The plot is fetched with the token and shown from a blob URL, since an
// <img> cannot send the Authorization header.
async function plotTariff() {
  const name = document.getElementById('tariff').value;
  const params = new URLSearchParams({ until: document.getElementById('tariff-hours').value });
  const entry = localInput('tariff-entry');
  if (entry) params.set('entry', entry);
  const img = document.getElementById('tariff-plot');
  try {
    const res = await fetch('/api/v1/tariffs/' + encodeURIComponent(name) + '/plot.svg?' + params, { headers: authHeaders() });
    if (!res.ok) {
      const data = await res.json().catch(() => ({}));
      throw new Error(data.reason || res.statusText);
    }
    const blob = await res.blob();
    if (plotUrl) URL.revokeObjectURL(plotUrl);
    plotUrl = URL.createObjectURL(new Blob([blob], { type: 'image/svg+xml' }));
    img.src = plotUrl;
    img.hidden = false;
    say('');
  } catch (e) {
    img.hidden = true;
    say('Tariff ' + name + ': ' + e.message, true);
  }
}

async function quoteStay() {
  const name = document.getElementById('tariff').value;
  const params = new URLSearchParams({ entry: localInput('quote-entry'), exit: localInput('quote-exit') });
  const result = document.getElementById('quote-result');
  try {
    const quote = await api('GET', '/api/v1/tariffs/' + encodeURIComponent(name) + '/quote?' + params);
    result.textContent = quote.payable ? 'This stay costs ' + quote.fee_text + ' with ' + name + '.'
      : 'Not payable: the fee does not fit in six digits.';
    result.className = '';
  } catch (e) {
    result.textContent = e.message;
    result.className = 'bad';
  }
}

document.getElementById('tariff').addEventListener('change', showExplanation);
document.getElementById('tariff-form').addEventListener('submit', (event) => {
  event.preventDefault();
  plotTariff();
});
document.getElementById('quote-form').addEventListener('submit', (event) => {
  event.preventDefault();
  quoteStay();
});

// --- start ---------------------------------------------------------------------

async function start() {
  const devices = await refreshHeader();
  if (!devices) return;
  say('');
  devices.forEach(showDevice);
  const select = document.getElementById('search-device');
  select.replaceChildren();
  option(select, '', 'all lanes');
  for (const d of devices) option(select, d.name, d.name);
  let newest = 0;
  try {
    newest = await loadHistory(devices);
  } catch (e) {
    say('History: ' + e.message, true);
  }
  listen(newest);
  loadZones();
  loadCharts();
  loadBoards();
  loadTariffs();
}

setUpLogin(start);
keepRefreshing((devices) => devices.forEach(showDevice));
setInterval(() => { if (document.getElementById('login').hidden && stream) loadCharts(); }, CHART_REFRESH_MS);
// The curve restarts at midnight and takes the server's samples every 5 minutes.
setInterval(() => { if (document.getElementById('login').hidden) loadZones(); }, 300000);
start();
