// One device: every reading of its last snapshot, its alerts, boards, fans
// and pools, and charts of its history over the chosen period.

import * as fmt from './format.js';
import { deviceURL, get, put } from './api.js';
import { TimeChart, COLORS, celsiusScale, hashScale } from './charts.js';
import { $, el, fill, setHidden, setText } from './dom.js';
import { clearFieldErrors, fieldOfError, parseDecimal, showFieldError, toast } from './forms.js';
import { Poller } from './poller.js';
import { alertTitle, displayName, isStale, statusOf, statusText } from './store.js';
import { hottest } from './device_table.js';

const HISTORY_MS = 60000;
const DEVICE_MS = 3000;

let deviceId = null;
let hours = 24;
let devicePoller = null;
let historyPoller = null;
let hashChart = null;
let tempChart = null;
const shown = new Map();  // section -> JSON it was last drawn from

// Redraws a section only when its data changed, so that live updates keep
// the reader's place and selection.
function section(name, data, draw) {
  const key = JSON.stringify(data);
  if (shown.get(name) === key) return;
  shown.set(name, key);
  draw();
}

function stat(label, value, note, tone) {
  return el('div', { class: `stat${tone ? ` ${tone}` : ''}` },
    el('span', { class: 'stat-label' }, label),
    el('span', { class: 'stat-value' }, value),
    el('span', { class: 'stat-note' }, note || '\u00a0'));
}

function rejectedShare(device) {
  const total = (device.accepted ?? 0) + (device.rejected ?? 0);
  return total > 0 && device.rejected !== null && device.rejected !== undefined ? (100 * device.rejected) / total : null;
}

// The firmware's figure, else the one set on the device.
const expectedOf = (device) => device.hashrateExpected || device.nominal?.expectedHashrate || null;

function drawStats(device) {
  const expected = expectedOf(device);
  const expectedNote = device.hashrateExpected ? `esperado ${fmt.hashrate(expected)}`
    : expected ? `esperado ${fmt.hashrate(expected)} (informado)` : 'esperado não informado';
  const ratio = expected && device.hashrate !== null ? (100 * device.hashrate) / expected : null;
  const efficiency = device.joulesPerTerahash ?? null;
  const powerNote = [device.powerSource === 'nominal' ? 'nominal' : null,
    efficiency !== null ? fmt.joulesPerTH(efficiency) : null].filter(Boolean).join(' · ');
  const hot = hottest(device);
  const other = hot.where === 'chip' ? `placa ${fmt.celsius(device.temperatureBoard)}` : hot.where === 'placa' ? 'chip não informado' : null;
  // A device that stopped answering shows its last readings, marked as such.
  const stale = isStale(device);
  $('#device-stats').classList.toggle('is-stale', stale);
  setText($('#device-stale'), stale ? `Sem leitura nova: último valor às ${fmt.clock(fmt.toDate(device.lastSeen))} (${fmt.ago(device.lastSeen)}).` : '');
  $('#device-stale').hidden = !stale;
  fill($('#device-stats'),
    stat('Hashrate', fmt.hashrate(device.hashrate), ratio !== null ? `${fmt.percent(ratio, 0)} do esperado` : null, 'stat-hashrate'),
    stat('Média desde o início', fmt.hashrate(device.hashrateAverage), expectedNote),
    stat(hot.where === 'placa' ? 'Placa mais quente' : 'Chip mais quente', fmt.celsius(hot.value), other),
    stat('Potência', fmt.watts(device.power), powerNote || null),
    stat('Shares aceitas', fmt.integer(device.accepted),
      `${fmt.integer(device.rejected)} rejeitadas${rejectedShare(device) !== null ? ` (${fmt.percent(rejectedShare(device), 2)})` : ''}`),
    stat('Erros de hardware', fmt.integer(device.hardwareErrors), null),
    stat('Tempo ligado', fmt.duration(device.uptimeSeconds), null),
    stat('Visto por último', fmt.ago(device.lastSeen), fmt.dateTime(device.lastSeen)));
}

function drawAlerts(device) {
  const alerts = device.alerts || [];
  fill($('#device-alerts'), alerts.map((alert) => el('div', { class: 'notice notice-warn' },
    el('strong', {}, alertTitle(alert)),
    // The alert opens when its rule fires (the offline one some minutes after
    // the last answer), so it says when it opened rather than "desde", which
    // would read as a second, different "Offline desde".
    ` · alerta aberto em ${fmt.dateTime(alert.since)} (${fmt.ago(alert.since)})`)));
}

function table(headers, rows, emptyText) {
  if (!rows.length) return el('p', { class: 'empty' }, emptyText);
  return el('table', { class: 'grid grid-compact' },
    el('thead', {}, el('tr', {}, headers.map(([label, cls]) => el('th', { scope: 'col', class: cls || null }, label)))),
    el('tbody', {}, rows.map((cells) => el('tr', {}, cells.map(([value, cls]) => el('td', { class: cls || null }, value))))));
}

function drawBoards(device) {
  const boards = device.boards || [];
  // Boards in the device's unit, so that they add up to its figure at a glance.
  const unit = fmt.hashUnit(device.hashrate ?? device.hashrateAverage ?? boards.reduce((a, b) => a + (b.hashrate || 0), 0));
  fill($('#device-boards'), table(
    [['Placa'], ['Hashrate', 'col-num'], ['Chip', 'col-num'], ['Placa', 'col-num'], ['Chips', 'col-num']],
    boards.map((b) => [[`#${b.index}`], [fmt.hashrate(b.hashrate, unit), 'col-num'], [fmt.celsius(b.temperatureChip), 'col-num'],
      [fmt.celsius(b.temperatureBoard), 'col-num'], [fmt.integer(b.chips), 'col-num']]),
    'O firmware não informou as placas.'));
}

// Every fan the agent read, a stopped one (0 rpm) included and marked.
function drawFans(device) {
  const fans = device.fans || [];
  fill($('#device-fans'), fans.length
    ? el('ul', { class: 'fan-list' }, fans.map((rpm, i) => {
      const stopped = rpm !== null && rpm !== undefined && Number(rpm) <= 0;
      return el('li', { class: `fan${stopped ? ' fan-stopped' : ''}` },
        el('span', { class: 'fan-label' }, `Ventoinha ${i + 1}`),
        el('span', { class: 'fan-value' }, fmt.rpm(rpm), stopped ? ' · parada' : ''));
    }))
    : el('p', { class: 'empty' }, 'Nenhuma ventoinha informada.'));
}

function drawPools(device) {
  const pools = device.pools || [];
  const state = (p) => (p.active ? 'Ativa' : p.alive ? 'Disponível' : 'Sem resposta');
  fill($('#device-pools'), table(
    [['Pool'], ['Usuário'], ['Estado'], ['Aceitas', 'col-num'], ['Rejeitadas', 'col-num']],
    pools.map((p) => [[p.url, 'break'], [p.user || fmt.DASH, 'break'],
      [el('span', { class: `pill pill-${p.active ? 'online' : p.alive ? 'idle' : 'offline'}` }, state(p))],
      [fmt.integer(p.accepted), 'col-num'], [fmt.integer(p.rejected), 'col-num']]),
    'Nenhuma pool informada.'));
}

function laterOf(a, b) {
  const x = fmt.toDate(a);
  const y = fmt.toDate(b);
  return x && y && y > x ? y : x;
}

function drawInfo(device) {
  const facts = [
    ['Endereço', device.host],
    ['Porta', String(device.port)],
    ['Fabricante', device.make === 'Other' ? 'Outro' : device.make],
    ['Modelo', device.model || fmt.DASH],
    ['Firmware', device.firmware || fmt.DASH],
    ['Grupo', device.group || fmt.DASH],
    // Offline begins after the last good reading, never before it.
    ['Offline desde', device.offlineSince ? fmt.dateTime(laterOf(device.offlineSince, device.lastSeen)) : fmt.DASH],
    ['Visto por último', fmt.dateTime(device.lastSeen)],
  ];
  fill($('#device-info'), facts.map(([label, value]) => el('div', { class: 'fact' }, el('dt', {}, label), el('dd', {}, value))));
}

// The nominal figures the user set, in the form unless the user is typing.
const ENERGY_FIELDS = ['device-power', 'device-expected'];

function fillEnergy(device) {
  const form = $('#device-energy-form');
  if (form.contains(document.activeElement) && form.dataset.id === device.id) return;
  form.dataset.id = device.id;
  const nominal = device.nominal || {};
  const show = (v) => (v === null || v === undefined ? '' : fmt.number(v, 3).replace(/\./g, ''));
  $('#device-power').value = show(nominal.powerWatts);
  $('#device-expected').value = nominal.expectedHashrate ? show(nominal.expectedHashrate / 1e12) : '';
}

// Empty clears a figure; TH/s are sent in H/s.
async function saveEnergy(event) {
  event.preventDefault();
  clearFieldErrors(ENERGY_FIELDS);
  const message = $('#device-energy-message');
  setText(message, '');
  const body = {};
  for (const [id, member, scale] of [['device-power', 'powerWatts', 1], ['device-expected', 'expectedHashrate', 1e12]]) {
    const text = $(`#${id}`).value.trim();
    if (!text) {
      body[member] = null;
      continue;
    }
    const value = parseDecimal(text);
    if (value === null || value <= 0) {
      showFieldError(id, 'Informe um número maior que zero, ou deixe em branco.');
      $(`#${id}`).focus();
      return;
    }
    body[member] = value * scale;
  }
  const id = deviceId;
  $('#device-energy-save').disabled = true;
  const answer = await put(deviceURL(id), body);
  $('#device-energy-save').disabled = false;
  if (id !== deviceId) return;
  if (!answer.ok) {
    const field = fieldOfError(answer.error, [['device-power', ['potência']], ['device-expected', ['hashrate']]], null);
    if (field) showFieldError(field, answer.error);
    else setText(message, answer.error);
    return;
  }
  toast('Valores de energia salvos.');
  if (answer.data) {
    $('#device-energy-form').dataset.id = '';
    show(answer.data);
  }
}

// The device as GET /api/devices/{id} answers it; null when it is not listed.
function show(device) {
  setHidden($('#device-missing'), Boolean(device));
  setHidden($('#device-body'), !device);
  if (!device) {
    setText($('#device-title'), deviceId);
    setText($('#device-lead'), '');
    $('#device-status').hidden = true;
    $('#device-error').hidden = true;
    return;
  }
  const status = statusOf(device);
  setText($('#device-title'), displayName(device));
  document.title = `${displayName(device)} · Corvane Monitor`;
  const pill = $('#device-status');
  pill.hidden = false;
  pill.className = `pill pill-${status}`;
  setText(pill, statusText(device));
  setText($('#device-lead'), [device.id, device.model || (device.make !== 'Other' ? device.make : null), device.firmware,
    device.group ? `grupo ${device.group}` : null].filter(Boolean).join(' · '));
  const error = $('#device-error');
  error.hidden = !device.error;
  setText(error, !device.error ? '' : status === 'unreadable' ? `Sem leitura: ${device.error}` : `Última falha: ${device.error}`);

  const now = Math.floor(Date.now() / 15000);  // "há ..." texts move on every 15 s at least
  section('stats', [device, now], () => drawStats(device));
  section('alerts', [device.alerts, now], () => drawAlerts(device));
  section('boards', device.boards, () => drawBoards(device));
  section('fans', device.fans, () => drawFans(device));
  section('pools', device.pools, () => drawPools(device));
  section('energy', [device.id, device.nominal], () => fillEnergy(device));
  section('info', [device.host, device.port, device.make, device.model, device.firmware, device.group, device.offlineSince, device.lastSeen],
    () => drawInfo(device));
}

// Only this device, not the whole list; a failure to reach the agent leaves
// the last answer in place (the header says the agent is unreachable).
async function loadDevice() {
  const id = deviceId;
  const answer = await get(deviceURL(id));
  if (id !== deviceId) return;
  if (answer.ok && answer.data) show(answer.data);
  else if (answer.status === 404) show(null);
}

async function loadHistory() {
  const id = deviceId;
  const answer = await get(`${deviceURL(id)}/history?hours=${hours}`);
  if (id !== deviceId || !answer.ok || !answer.data || !Array.isArray(answer.data.points)) return;
  const points = answer.data.points;
  const times = points.map((p) => p.t);
  hashChart.setData(times, [points.map((p) => p.hashrate ?? null)], hours);
  tempChart.setData(times, [points.map((p) => p.temperatureChip ?? null), points.map((p) => p.temperatureBoard ?? null)], hours);
}

function showRange() {
  for (const button of document.querySelectorAll('#device-range .seg')) {
    button.setAttribute('aria-pressed', String(Number(button.dataset.hours) === hours));
  }
  // The CSV of the period shown.
  $('#device-export').href = `/api/export/history.csv?hours=${hours}&device=${encodeURIComponent(deviceId)}`;
}

function setup() {
  hashChart = new TimeChart($('#device-chart-hashrate'), {
    series: [{ label: 'Hashrate', color: COLORS.hashrate, area: true }], scale: hashScale, height: 200,
    legend: $('#device-legend-hashrate'),
  });
  tempChart = new TimeChart($('#device-chart-temperature'), {
    series: [{ label: 'Chip', color: COLORS.chip }, { label: 'Placa', color: COLORS.board }], scale: celsiusScale, height: 200,
    legend: $('#device-legend-temperature'),
  });
  historyPoller = new Poller(loadHistory, HISTORY_MS);
  devicePoller = new Poller(loadDevice, DEVICE_MS);
  $('#device-energy-form').addEventListener('submit', saveEnergy);
  for (const button of document.querySelectorAll('#device-range .seg')) {
    button.addEventListener('click', () => {
      hours = Number(button.dataset.hours);
      showRange();
      historyPoller.now();
    });
  }
}

export const device = {
  view: 'view-device',
  title: 'Dispositivo',
  enter(id) {
    if (!hashChart) setup();
    if (id !== deviceId) {
      shown.clear();
      hashChart.setData([], [[]], hours);
      tempChart.setData([], [[], []], hours);
    }
    deviceId = id;
    showRange();
    setText($('#device-title'), id);
    historyPoller.start();
    devicePoller.start();
    devicePoller.now();
  },
  leave() {
    historyPoller.stop();
    devicePoller.stop();
  },
};
