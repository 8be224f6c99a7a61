// What every page of the qztd console shares: the sign-in, calls to the API,
// the header's badges, the banner of lanes that are down (and
// their count in the tab's title), and records shown in display form.
// Every text that comes from a device or a record is set with textContent,
// never parsed as markup.
// Sign-in: with a user name and password the page holds the server's session
// cookie (HttpOnly, so no script sees it) and sends the session's CSRF token
// with every request that changes anything; with an access token it sends the
// token as a bearer header and keeps it in this tab's sessionStorage only.
'use strict';

const TOKEN_KEY = 'qztd.token';
const REFRESH_MS = 3000;
const RECORD_COLUMNS = ['id', 'device', 'payload', 'collected_at', 'collected_at_text'];
const PAGE_TITLE = document.title;

function token() {
  return sessionStorage.getItem(TOKEN_KEY) || '';
}

let csrf = '';  // the session's CSRF token, in memory only

function authHeaders() {
  return token() ? { Authorization: 'Bearer ' + token() } : {};
}

function showWho(session) {
  const who = document.getElementById('who');
  if (who) {
    who.textContent = session.user + ' (' + session.role + ')';
    who.hidden = false;
  }
  const out = document.getElementById('signout');
  if (out) out.hidden = false;
  document.getElementById('login').hidden = true;
}

// A session from before this page was loaded: its CSRF token comes from the
// server.  Every request that changes anything waits for this first.
const sessionRestored = (async () => {
  if (token()) return;
  try {
    const res = await fetch('/api/v1/session');
    if (!res.ok) return;
    const session = await res.json();
    if (session.via !== 'dashboard') return;
    csrf = session.csrf || '';
    showWho(session);
  } catch { /* unreachable: the first call of the page says so */ }
})();

function say(text, bad) {
  const m = document.getElementById('message');
  if (!m) return;
  m.textContent = text;
  m.className = bad ? 'bad' : '';
}

// good: true (green), false (red) or null (neutral grey).
function setBadge(el, good, text) {
  el.textContent = text;
  el.classList.add('badge');
  el.classList.toggle('good', good === true);
  el.classList.toggle('bad', good === false);
}

// A refusal for want of a token: the page asks for it and the header says so.
class SignInNeeded extends Error {}

function askForToken() {
  sessionStorage.removeItem(TOKEN_KEY);
  csrf = '';
  document.getElementById('login').hidden = false;
  for (const id of ['who', 'signout']) {
    const el = document.getElementById(id);
    if (el) el.hidden = true;
  }
  setBadge(document.getElementById('service'), null, 'sign in');
}

async function api(method, path, body) {
  const headers = authHeaders();
  if (method !== 'GET') {
    await sessionRestored;
    if (!token() && csrf) headers['X-CSRF-Token'] = csrf;
  }
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const res = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  if (res.status === 401) {
    askForToken();
    throw new SignInNeeded('sign in');
  }
  const data = await res.json().catch(() => ({}));
  if (!res.ok && res.status !== 503) throw new Error(data.reason || res.statusText);
  return data;
}

// "2027-01-02T14:05:09+01:00" -> "14:05" (the site's wall time as the API gives it).
function clockOf(isoText) {
  return isoText && isoText.length >= 16 ? isoText.slice(11, 16) : '';
}

// "2027-01-02T14:05:09+01:00" -> "2027-01-02 14:05:09".
function siteTimeOf(isoText) {
  return isoText && isoText.length >= 19 ? isoText.slice(0, 10) + ' ' + isoText.slice(11, 19) : isoText || '';
}

// The layout's field names in their order, once a records page told them.
let fieldOrder = [];

function learnFieldOrder(page) {
  if (page && Array.isArray(page.fields) && page.fields.length) fieldOrder = page.fields;
}

// The layout fields of a record, each with its display text, in the layout's order.
function fieldsOf(record) {
  const rank = (k) => (fieldOrder.includes(k) ? fieldOrder.indexOf(k) : fieldOrder.length);
  return Object.keys(record)
    .filter((k) => !RECORD_COLUMNS.includes(k) && !k.endsWith('_text'))
    .sort((a, b) => rank(a) - rank(b))
    .map((k) => ({ name: k, text: record[k + '_text'] !== undefined && record[k + '_text'] !== null
      ? String(record[k + '_text']) : (record[k] === null ? '' : String(record[k])) }));
}

// One record as a line of name/value pairs, for a lane card.
function recordLine(record) {
  const item = document.createElement('li');
  item.dataset.id = String(record.id);
  item.title = record.payload;
  const time = document.createElement('time');
  time.textContent = siteTimeOf(record.collected_at_text || record.collected_at).slice(11);
  item.appendChild(time);
  const fields = fieldsOf(record);
  if (fields.length === 0) {
    item.appendChild(document.createTextNode(' ' + record.payload));
  }
  for (const f of fields) {
    const name = document.createElement('span');
    name.className = 'k';
    name.textContent = ' ' + f.name + ' ';
    const value = document.createElement('b');
    value.className = 'f-' + f.name;
    value.textContent = f.text;
    item.append(name, value);
  }
  return item;
}

// One record as a table row: id, lane, collection time, then the fields.
function recordRow(record, fieldNames) {
  const tr = document.createElement('tr');
  const texts = fieldsOf(record);
  const byName = new Map(texts.map((f) => [f.name, f.text]));
  const cells = [String(record.id), record.device, siteTimeOf(record.collected_at_text || record.collected_at)]
    .concat(fieldNames.map((n) => byName.get(n) || ''));
  for (const text of cells) {
    const td = document.createElement('td');
    td.textContent = text;
    tr.appendChild(td);
  }
  tr.title = record.payload;
  return tr;
}

function tableHead(table, fieldNames) {
  const head = document.createElement('tr');
  for (const name of ['id', 'device', 'collected'].concat(fieldNames)) {
    const th = document.createElement('th');
    th.textContent = name;
    head.appendChild(th);
  }
  table.querySelector('thead').replaceChildren(head);
}

// The banner of lanes that do not answer, on every page, and their count in
// the tab's title.
function showAlerts(devices) {
  const down = devices.filter((d) => !d.online && d.offline_since);
  const banner = document.getElementById('alerts');
  banner.replaceChildren();
  for (const d of down) {
    const p = document.createElement('p');
    p.dataset.device = d.name;
    p.textContent = d.name + ' offline since ' + clockOf(d.offline_since_text || d.offline_since);
    banner.appendChild(p);
  }
  banner.hidden = down.length === 0;
  document.title = down.length ? '(' + down.length + ' down) ' + PAGE_TITLE : PAGE_TITLE;
}

// Health and devices, for the header, the banner and the page's own use;
// null when the service cannot be asked (or a token is needed).
async function refreshHeader() {
  try {
    const health = await api('GET', '/api/v1/health');
    setBadge(document.getElementById('service'), true, 'qztd running');
    const store = document.getElementById('store');
    if (store) {
      setBadge(store, health.store && health.store.ok,
        health.store && health.store.ok ? 'store ok' : 'store failing: ' + (health.store ? health.store.reason : ''));
    }
    const totals = document.getElementById('totals');
    if (totals) {
      totals.textContent = health.online + ' of ' + health.owned + ' lanes online here (' + health.devices +
        ' configured) · backlog ' + (health.backlog === null ? '?' : health.backlog);
    }
    const devices = await api('GET', '/api/v1/devices');
    if (fieldOrder.length === 0) learnFieldOrder(await api('GET', '/api/v1/records?order=newest&limit=1'));
    showAlerts(devices);
    return devices;
  } catch (e) {
    if (!(e instanceof SignInNeeded)) {
      setBadge(document.getElementById('service'), false, 'unreachable');
      say(e.message, true);
    }
    return null;
  }
}

// The sign-in form, then `onSignedIn` runs: a user name and password open a
// session; without a user name the access token is kept for this tab only.
// The sign-out button ends the session on the server.
function setUpLogin(onSignedIn) {
  document.getElementById('login').addEventListener('submit', async (event) => {
    event.preventDefault();
    const user = document.getElementById('user');
    const password = document.getElementById('password');
    if (!user || !user.value) {
      sessionStorage.setItem(TOKEN_KEY, document.getElementById('token').value);
      document.getElementById('login').hidden = true;
      onSignedIn();
      return;
    }
    const res = await fetch('/api/v1/session', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ user: user.value, password: password.value }),
    });
    const data = await res.json().catch(() => ({}));
    password.value = '';
    if (!res.ok) {
      const wait = res.headers.get('Retry-After');
      say('Sign-in refused: ' + (data.reason || res.statusText) + (wait ? ' (wait ' + wait + ' s)' : ''), true);
      return;
    }
    sessionStorage.removeItem(TOKEN_KEY);
    csrf = data.csrf;
    showWho(data);
    say('');
    onSignedIn();
  });
  const out = document.getElementById('signout');
  if (out) {
    out.addEventListener('click', async () => {
      if (!token()) await api('DELETE', '/api/v1/session').catch(() => {});
      askForToken();
      say('Signed out.');
    });
  }
}

// Keeps the header and banner fresh while signed in; `each` gets the devices.
function keepRefreshing(each) {
  setInterval(async () => {
    if (!document.getElementById('login').hidden) return;
    const devices = await refreshHeader();
    if (devices && each) each(devices);
  }, REFRESH_MS);
}

// Saves a response body as a file, fetched with the token (a plain link
// cannot send the Authorization header).
async function download(path, fileName) {
  const res = await fetch(path, { headers: authHeaders() });
  if (!res.ok) {
    const data = await res.json().catch(() => ({}));
    throw new Error(data.reason || res.statusText);
  }
  const url = URL.createObjectURL(await res.blob());
  const a = document.createElement('a');
  a.href = url;
  a.download = fileName;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}
