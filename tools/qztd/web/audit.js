// The dashboard's Audit page: who did what, when and from where, newest
// first, with the filters of GET /api/v1/audit and its CSV export.  An admin
// sees every row; anyone else the rows they are the actor of.
'use strict';

const AUDIT_PAGE = 1000;  // rows per request
const AUDIT_MOST = 5000;  // rows shown at most

function showPage(audit) {
  document.getElementById('audit-section').hidden = !audit;
  document.getElementById('lanes-page').hidden = audit;
  document.getElementById('show-audit').classList.toggle('current', audit);
  document.getElementById('show-lanes').classList.toggle('current', !audit);
  if (audit) loadAudit();
}

function auditFilters() {
  const params = new URLSearchParams();
  for (const key of ['actor', 'action', 'target']) {
    const value = document.getElementById('audit-' + key).value.trim();
    if (value) params.set(key, value);
  }
  const from = document.getElementById('audit-from').value;
  params.set('from', from ? (from.length === 16 ? from + ':00' : from) + 'Z'
    : new Date(Date.now() - 24 * 3600 * 1000).toISOString());
  return params;
}

async function loadAudit() {
  const params = auditFilters();
  const rows = [];
  try {
    let after = 0;
    while (rows.length < AUDIT_MOST) {
      params.set('after', String(after));
      params.set('limit', String(AUDIT_PAGE));
      const page = await api('GET', '/api/v1/audit?' + params);
      rows.push(...page.entries);
      if (page.entries.length < AUDIT_PAGE) break;
      after = page.next_after;
    }
  } catch (e) {
    say('Audit: ' + e.message, true);
    return;
  }
  const body = document.querySelector('#audit tbody');
  body.replaceChildren();
  for (const r of rows.reverse()) {
    const tr = document.createElement('tr');
    tr.dataset.id = String(r.id);
    const actor = r.actor_checked ? r.actor : r.actor + ' (asserted)';
    const parameters = Object.keys(r.parameters).length ? JSON.stringify(r.parameters) : '';
    for (const text of [r.at, actor, r.via, r.action, r.target, parameters, r.result, r.client]) {
      const td = document.createElement('td');
      td.textContent = text;
      tr.appendChild(td);
    }
    body.appendChild(tr);
  }
  say(rows.length + ' audit rows');
}

document.getElementById('show-audit').addEventListener('click', () => showPage(true));
document.getElementById('show-lanes').addEventListener('click', () => showPage(false));
// Fetched with the page's credentials (a plain link sends no bearer token).
document.getElementById('audit-csv').addEventListener('click', (event) => {
  event.preventDefault();
  download('/api/v1/audit.csv?' + auditFilters(), 'audit.csv').catch((e) => say('Audit: ' + e.message, true));
});
document.getElementById('audit-form').addEventListener('submit', (event) => {
  event.preventDefault();
  loadAudit();
});
