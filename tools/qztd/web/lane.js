// The page of one lane (/lanes/<name>): its records from the newest back,
// page by page, in display form, with the lane's state and the banner.
'use strict';

const PAGE_SIZE = 50;
const laneName = decodeURIComponent(location.pathname.replace(/^\/lanes\//, ''));
let before = 0;
let fields = [];

function showLane(devices) {
  const lane = devices.find((d) => d.name === laneName);
  const state = document.getElementById('lane-state');
  const since = document.getElementById('lane-since');
  if (!lane) {
    say('No lane named ' + laneName + '.', true);
    return;
  }
  state.hidden = false;
  setBadge(state, lane.online, lane.online ? 'online' : 'offline');
  since.hidden = lane.online || !lane.offline_since;
  since.textContent = lane.offline_since ? 'offline since ' + siteTimeOf(lane.offline_since_text || lane.offline_since) : '';
}

async function loadPage() {
  const params = new URLSearchParams({ device: laneName, limit: String(PAGE_SIZE) });
  if (before > 0) params.set('before', String(before));
  else params.set('order', 'newest');
  try {
    const page = await api('GET', '/api/v1/records?' + params.toString());
    const records = page.records || [];
    const table = document.getElementById('history');
    if (fields.length === 0 && records.length) {
      fields = fieldsOf(records[0]).map((f) => f.name);
      tableHead(table, fields);
    }
    for (const r of records) table.querySelector('tbody').appendChild(recordRow(r, fields));
    before = page.next_before || before;
    document.getElementById('older').hidden = records.length < PAGE_SIZE;
    if (records.length === 0 && table.querySelector('tbody').children.length === 0) say('No records stored yet.');
  } catch (e) {
    say(e.message, true);
  }
}

async function start() {
  document.getElementById('lane-name').textContent = laneName;
  const devices = await refreshHeader();
  if (!devices) return;
  showLane(devices);
  loadPage();
}

document.getElementById('older').addEventListener('click', loadPage);
setUpLogin(start);
keepRefreshing(showLane);
start();
