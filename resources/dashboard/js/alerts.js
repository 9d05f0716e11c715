// The alert log: when each alert started and ended, newest first.

import * as fmt from './format.js';
import { get } from './api.js';
import { $, el, fill, setText } from './dom.js';
import { deviceHash } from './device_table.js';
import { Poller } from './poller.js';
import { alertKinds } from './alert_kinds.js';
import { alertTitle } from './store.js';
import { deliveryCell } from './phone.js';

const POLL_MS = 5000;
const LIMIT = 500;

let poller = null;
let alerts = [];
let drawn = '';

function draw() {
  const activeOnly = $('#alerts-active-only').checked;
  const kind = $('#alerts-kind').value;
  const list = alerts.filter((a) => (!activeOnly || !a.ended) && (!kind || a.kind === kind));
  const minute = Math.floor(Date.now() / 60000);  // running durations grow
  const key = JSON.stringify([list, activeOnly, kind, minute]);
  if (key === drawn) return;
  drawn = key;
  const now = Date.now();
  fill($('#alerts-rows'), list.map((alert) => {
    const since = fmt.toDate(alert.since);
    const ended = fmt.toDate(alert.ended);
    const seconds = since ? ((ended ? ended.getTime() : now) - since.getTime()) / 1000 : null;
    return el('tr', { class: alert.ended ? 'row' : 'row is-alert' },
      el('td', {}, el('span', { class: `pill ${alert.ended ? 'pill-idle' : 'pill-alert'}` }, alertTitle(alert))),
      el('td', {}, el('a', { class: 'device-link', href: deviceHash(alert.device) }, alert.name || alert.device)),
      el('td', {}, fmt.dateTime(alert.since)),
      el('td', {}, alert.ended ? fmt.dateTime(alert.ended) : el('span', { class: 'active-mark' }, 'em andamento')),
      el('td', { class: 'col-num' }, fmt.duration(seconds)),
      el('td', {}, el('span', { class: 'deliveries' }, deliveryCell(alert.deliveries))));
  }));
  const active = alerts.filter((a) => !a.ended).length;
  setText($('#alerts-count'), `${fmt.integer(alerts.length)} · ${fmt.integer(active)} ${active === 1 ? 'ativo' : 'ativos'}`);
  const empty = $('#alerts-empty');
  empty.hidden = list.length > 0;
  setText(empty, activeOnly ? 'Nenhum alerta ativo.' : kind ? 'Nenhum alerta deste tipo.' : 'Nenhum alerta registrado.');
}

async function showKinds() {
  const select = $('#alerts-kind');
  if (select.options.length > 1) return;
  const kinds = await alertKinds();
  if (!kinds.length) return;
  fill(select, el('option', { value: '' }, 'Todos os tipos'), kinds.map((k) => el('option', { value: k.id }, k.title)));
}

async function load() {
  const answer = await get(`/api/alerts?limit=${LIMIT}`);
  if (!answer.ok || !answer.data || !Array.isArray(answer.data.alerts)) return;
  alerts = answer.data.alerts;
  draw();
}

export const alertLog = {
  view: 'view-alerts',
  title: 'Alertas',
  enter() {
    if (!poller) {
      poller = new Poller(load, POLL_MS);
      $('#alerts-active-only').addEventListener('change', draw);
      $('#alerts-kind').addEventListener('change', draw);
    }
    showKinds();
    poller.start();
  },
  leave() {
    poller.stop();
  },
};
