// The dashboard's entry point: hash routes to views, the header's state
// (connection, active alerts) and the banners about the agent's own troubles.

import * as fmt from './format.js';
import { get, onReachability } from './api.js';
import { $, el, fill, setText } from './dom.js';
import { alertLog } from './alerts.js';
import { device } from './device.js';
import { manage } from './manage.js';
import { overview } from './overview.js';
import { settings } from './settings.js';
import { watchDevices } from './store.js';

const ROUTES = [
  { pattern: /^#?\/?$/, view: overview, nav: 'overview' },
  { pattern: /^#\/device\/(.+)$/, view: device, nav: 'overview' },
  { pattern: /^#\/manage\/?$/, view: manage, nav: 'manage' },
  { pattern: /^#\/settings\/?$/, view: settings, nav: 'settings' },
  { pattern: /^#\/alerts\/?$/, view: alertLog, nav: 'alerts' },
];

let current = null;
let unreachable = null;  // the last failure's text while the agent does not answer

function route() {
  const hash = location.hash || '#/';
  // In-page anchors (the skip link) are not routes.
  if (current && !hash.startsWith('#/')) return;
  let match = null;
  let found = ROUTES.find((r) => (match = hash.match(r.pattern)));
  if (!found) {
    history.replaceState(null, '', '#/');
    found = ROUTES[0];
    match = ['#/'];
  }
  let argument;
  try {
    argument = match[1] === undefined ? undefined : decodeURIComponent(match[1]);
  } catch {
    argument = match[1];
  }
  const first = current === null;
  if (current) current.view.leave();
  current = found;
  for (const section of document.querySelectorAll('.view')) {
    section.classList.toggle('active', section.id === found.view.view);
  }
  for (const link of document.querySelectorAll('.nav-link')) {
    if (link.dataset.route === found.nav) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  document.title = `${found.view.title} · Corvane Monitor`;
  found.view.enter(argument);
  if (!first) {
    window.scrollTo(0, 0);
    const heading = document.querySelector(`#${found.view.view} h1`);
    if (heading) heading.focus({ preventScroll: true });
  }
}

function banner(tone, title, text, details) {
  return el('div', { class: `banner banner-${tone}`, role: tone === 'error' ? 'alert' : null },
    el('div', { class: 'banner-body' },
      el('strong', {}, title), ' ', text,
      details ? el('details', {}, el('summary', {}, 'Ver as entradas'), el('pre', {}, details)) : null));
}

let bannersKey = '';

function showBanners(store) {
  const data = store.data || {};
  const items = [];
  if (unreachable) items.push(['error', 'Sem contato com o agente.', `${unreachable} Tentando de novo…`]);
  if (data.stateError) items.push(['error', 'A lista de dispositivos não pôde ser lida.', data.stateError]);
  if (data.historyError) items.push(['warn', 'O histórico não está sendo gravado.', data.historyError]);
  const unreadable = Array.isArray(data.unreadable) ? data.unreadable : [];
  if (unreadable.length) {
    items.push(['warn', unreadable.length === 1 ? 'Uma entrada da lista não pôde ser lida.' : `${fmt.integer(unreadable.length)} entradas da lista não puderam ser lidas.`,
      'Elas ficam como estão no arquivo e não são monitoradas.',
      unreadable.map((entry) => JSON.stringify(entry)).join('\n')]);
  }
  const key = JSON.stringify(items);
  if (key === bannersKey) return;
  bannersKey = key;
  fill($('#banners'), items.map((item) => banner(...item)));
}

function showConnection(ok) {
  const box = $('#conn');
  box.classList.toggle('is-down', !ok);
  box.classList.toggle('is-up', ok);
  setText($('#conn-text'), ok ? 'Ao vivo' : 'Sem conexão');
}

function showAlertCount(store) {
  const badge = $('#nav-alerts');
  const count = store.data ? store.data.totals.alerts : 0;
  badge.hidden = !count;
  setText(badge, fmt.integer(count));
  badge.setAttribute('aria-label', `${count} ativos`);
}

async function showVersion() {
  const answer = await get('/api/status');
  if (answer.ok && answer.data && answer.data.version) setText($('#footer-version'), `Versão ${answer.data.version}`);
}

onReachability((ok, error) => {
  unreachable = ok ? null : error;
  showConnection(ok);
});

// The header reads the device list in every view.
watchDevices((store) => {
  showBanners(store);
  showAlertCount(store);
});

window.addEventListener('hashchange', route);
route();
showVersion();
