// The qztd dashboard: the zones with a gauge of their free spaces and today's
// occupancy curve, lanes with their state and latest passes (live, from the
// record event stream), a barrier button, the LED boards' text and the plot of
// a tariff's fee against the length of stay.
// Every text that comes from a device or a record is set with textContent,
// never parsed as markup.
'use strict';

const TOKEN_KEY = 'qztd.token';
const PASSES_SHOWN = 8;
const RECORD_COLUMNS = ['id', 'device', 'payload', 'collected_at'];
const lanes = new Map();  // device name -> its card's elements
let stream = null;

function token() {
  return sessionStorage.getItem(TOKEN_KEY) || '';
}

function say(text, bad) {
  const m = document.getElementById('message');
  m.textContent = text;
  m.className = bad ? 'bad' : '';
}

async function api(method, path, body) {
  const headers = {};
  if (token()) headers['Authorization'] = 'Bearer ' + token();
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const res = await fetch(path, {method, headers, body: body === undefined ? undefined : JSON.stringify(body)});
  if (res.status === 401) {
    sessionStorage.removeItem(TOKEN_KEY);
    document.getElementById('login').hidden = false;
    throw new Error('sign in with the access token');
  }
  const data = await res.json().catch(() => ({}));
  if (!res.ok && res.status !== 503) throw new Error(data.reason || res.statusText);
  return data;
}

// good: true (green), false (red) or null (neutral grey).
function setBadge(el, good, text) {
  el.textContent = text;
  el.classList.add('badge');
  el.classList.toggle('good', good === true);
  el.classList.toggle('bad', good === false);
}

function laneFor(device) {
  let lane = lanes.get(device.name);
  if (!lane) {
    const node = document.getElementById('lane-template').content.firstElementChild.cloneNode(true);
    lane = {
      node,
      name: node.querySelector('.name'),
      state: node.querySelector('.state'),
      where: node.querySelector('.where'),
      backlog: node.querySelector('.backlog'),
      stored: node.querySelector('.stored'),
      seen: node.querySelector('.seen'),
      passes: node.querySelector('.passes'),
    };
    node.dataset.device = device.name;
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
  lane.backlog.textContent = device.backlog === null ? '?' : String(device.backlog);
  lane.stored.textContent = String(device.stored);
  lane.seen.textContent = device.last_seen || 'never';
}

function showRecord(record) {
  const lane = lanes.get(record.device);
  if (!lane) return;
  const item = document.createElement('li');
  item.className = 'new';
  item.dataset.id = String(record.id);
  // With a record layout configured the decoded fields say more than the hex.
  const fields = Object.keys(record).filter((k) => !RECORD_COLUMNS.includes(k));
  const detail = fields.length ? fields.map((k) => k + '=' + record[k]).join(' ') : record.payload;
  item.textContent = '#' + record.id + ' ' + record.collected_at + ' ' + detail;
  item.title = record.payload;
  lane.passes.prepend(item);
  while (lane.passes.children.length > PASSES_SHOWN) lane.passes.lastElementChild.remove();
}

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

async function refresh() {
  try {
    const health = await api('GET', '/api/v1/health');
    setBadge(document.getElementById('service'), true, 'qztd running');
    setBadge(document.getElementById('store'), health.store && health.store.ok,
             health.store && health.store.ok ? 'store ok' : 'store failing: ' + (health.store ? health.store.reason : ''));
    document.getElementById('totals').textContent =
      health.online + ' of ' + health.owned + ' lanes online here (' + health.devices + ' configured) · backlog ' +
      (health.backlog === null ? '?' : health.backlog);
    const devices = await api('GET', '/api/v1/devices');
    devices.forEach(showDevice);
    return devices;
  } catch (e) {
    setBadge(document.getElementById('service'), false, 'unreachable');
    say(e.message, true);
    return null;
  }
}

function listen() {
  if (stream) return;
  // New passes from now on; after a lost connection the browser resumes
  // from the last event id by itself, so none is missed meanwhile.
  const params = new URLSearchParams();
  if (token()) params.set('token', token());
  stream = new EventSource('/api/v1/records/stream?' + params.toString());
  stream.addEventListener('record', (event) => showRecord(JSON.parse(event.data)));
  stream.addEventListener('zone', (event) => showZone(JSON.parse(event.data)));
}

async function openBarrier(name) {
  if (!window.confirm('Open the barrier of ' + name + '?')) return;
  try {
    await api('POST', '/api/v1/devices/' + encodeURIComponent(name) + '/barrier', {action: 'open'});
    say('Barrier of ' + name + ' opened.');
  } catch (e) {
    say('Barrier of ' + name + ': ' + e.message, true);
  }
}

async function loadBoards() {
  try {
    const boards = await api('GET', '/api/v1/boards');
    const select = document.getElementById('board');
    select.replaceChildren();
    for (const b of boards) {
      const option = document.createElement('option');
      option.value = b.name;
      option.textContent = b.name;
      select.appendChild(option);
    }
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
    await api('PUT', '/api/v1/boards/' + encodeURIComponent(name) + '/text', {text});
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
      const option = document.createElement('option');
      option.value = t.name;
      option.textContent = t.mode === null ? t.name + ' (does not compile)' : t.name + ' (mode ' + t.mode + ')';
      select.appendChild(option);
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
  const params = new URLSearchParams({until: document.getElementById('tariff-hours').value});
  const entry = document.getElementById('tariff-entry').value;
  if (entry) params.set('entry', entry.length === 16 ? entry + ':00' : entry);
  const headers = {};
  if (token()) headers['Authorization'] = 'Bearer ' + token();
  const img = document.getElementById('tariff-plot');
  try {
    const res = await fetch('/api/v1/tariffs/' + encodeURIComponent(name) + '/plot.svg?' + params, {headers});
    if (!res.ok) {
      const data = await res.json().catch(() => ({}));
      throw new Error(data.reason || res.statusText);
    }
    const blob = await res.blob();
    if (plotUrl) URL.revokeObjectURL(plotUrl);
    plotUrl = URL.createObjectURL(new Blob([blob], {type: 'image/svg+xml'}));
    img.src = plotUrl;
    img.hidden = false;
    say('');
  } catch (e) {
    img.hidden = true;
    say('Tariff ' + name + ': ' + e.message, true);
  }
}

document.getElementById('tariff').addEventListener('change', showExplanation);
document.getElementById('tariff-form').addEventListener('submit', (event) => {
  event.preventDefault();
  plotTariff();
});

document.getElementById('login').addEventListener('submit', (event) => {
  event.preventDefault();
  sessionStorage.setItem(TOKEN_KEY, document.getElementById('token').value);
  document.getElementById('login').hidden = true;
  start();
});

async function start() {
  const devices = await refresh();
  if (!devices) return;
  say('');
  listen();
  loadZones();
  loadBoards();
  loadTariffs();
}

setInterval(() => { if (document.getElementById('login').hidden) refresh(); }, 3000);
// The curve restarts at midnight and takes the server's samples every 5 minutes.
setInterval(() => { if (document.getElementById('login').hidden) loadZones(); }, 300000);
start();
