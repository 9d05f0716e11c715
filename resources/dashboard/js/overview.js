// The farm at a glance: totals, the farm's hashrate over 24 hours and the
// device table, filtered and sorted as the user asks.

import * as fmt from './format.js';
import { get } from './api.js';
import { TimeChart, COLORS, hashScale } from './charts.js';
import { $, el, fill, setText } from './dom.js';
import { DeviceTable, hottest, sortDevices } from './device_table.js';
import { Poller } from './poller.js';
import { devices as store, watchDevices, displayName, stateOf } from './store.js';

const HISTORY_MS = 60000;
const ENERGY_MS = 15000;
// Ages ("há 3 min") and the time of the last answer move on without new data.
const AGES_MS = 30000;

let table = null;
let chart = null;
let historyPoller = null;
let energyPoller = null;
let agesTimer = null;
let unwatch = null;
let last = null;
const sort = { key: 'status', descending: false };
let groupsShown = '';

function searchText(device) {
  const pool = (device.pools || []).find((p) => p.active);
  return [displayName(device), device.id, device.model, device.make, device.firmware, device.group,
    pool ? pool.url : ''].filter(Boolean).join('\n').toLocaleLowerCase('pt-BR');
}

// The counts by state: the agent's totals, or counted here from an agent
// that does not send them yet.
function stateCounts(data) {
  const { totals, devices } = data;
  const count = (state) => devices.filter((d) => stateOf(d) === state).length;
  return {
    devices: totals.devices,
    online: totals.online,
    offline: totals.offline ?? count('offline'),
    unreadable: totals.unreadable ?? count('unreadable'),
  };
}

// The hottest temperature read now, over devices that answer.
function farmHottest(devices) {
  let best = null;
  for (const device of devices) {
    if (stateOf(device) !== 'online') continue;
    const hot = hottest(device);
    if (hot.value !== null && (!best || hot.value > best.value)) best = { ...hot, device };
  }
  return best;
}

function showTotals(data) {
  const { totals } = data;
  const counts = stateCounts(data);
  const none = counts.devices === 0;
  setText($('#total-devices'), fmt.integer(counts.devices));
  const groups = new Set(data.devices.map((d) => d.group).filter(Boolean));
  setText($('#total-groups'), none ? 'nenhum na lista' : groups.size ? `em ${fmt.integer(groups.size)} ${groups.size === 1 ? 'grupo' : 'grupos'}` : 'sem grupos');

  setText($('#total-online'), fmt.integer(counts.online));
  const allGood = !none && counts.offline === 0 && counts.unreadable === 0;
  setText($('#total-offline'), none ? 'nenhum dispositivo' : counts.offline > 0 ? `${fmt.integer(counts.offline)} offline`
    : allGood ? 'todos respondendo' : '');
  setText($('#total-unreadable'), counts.unreadable > 0 ? `${fmt.integer(counts.unreadable)} sem leitura` : '');
  $('#total-online-note').classList.toggle('all-good', allGood || none);

  setText($('#total-hashrate'), fmt.hashrate(totals.hashrate));
  setText($('#total-average'), totals.online > 0 ? `${fmt.hashrate(totals.hashrate / totals.online)} por máquina` : '\u00a0');

  const hot = farmHottest(data.devices);
  setText($('#total-hottest'), hot ? fmt.celsius(hot.value) : fmt.DASH);
  setText($('#total-hottest-note'), hot ? `${hot.where} · ${displayName(hot.device)}` : 'nenhuma leitura');

  // The same count as the header's badge; "no problem" only when all answer.
  setText($('#total-alerts'), fmt.integer(totals.alerts));
  const problems = [counts.offline > 0 ? `${fmt.integer(counts.offline)} offline` : null,
    counts.unreadable > 0 ? `${fmt.integer(counts.unreadable)} sem leitura` : null].filter(Boolean);
  setText($('#total-alerts-note'), none ? 'nenhum dispositivo'
    : totals.alerts > 0 ? 'veja o registro de alertas'
      : problems.length ? `nenhum aberto ainda; ${problems.join(' e ')}` : 'nenhum problema agora');
  $('#total-alerts').closest('.stat').classList.toggle('has-alerts', totals.alerts > 0);
  showLead(data);
}

function showLead(data) {
  const counts = stateCounts(data);
  const at = fmt.clock(new Date(store.checkedAt || Date.now()));
  setText($('#overview-lead'), counts.devices === 0 ? `Atualizado às ${at} · nenhum dispositivo na lista`
    : `Atualizado às ${at} · ${fmt.integer(counts.online)} de ${fmt.integer(counts.devices)} dispositivos respondendo`);
}

function showAges() {
  if (!last) return;
  showLead(last);
  table.refresh();
}

function showGroups(devices) {
  const groups = [...new Set(devices.map((d) => d.group).filter(Boolean))].sort((a, b) => a.localeCompare(b, 'pt-BR'));
  const key = groups.join('\n');
  if (key === groupsShown) return;
  groupsShown = key;
  const select = $('#filter-group');
  const chosen = select.value;
  fill(select, el('option', { value: '' }, 'Todos os grupos'), groups.map((g) => el('option', { value: g }, g)));
  select.value = groups.includes(chosen) ? chosen : '';
}

// Filters, sorts and redraws the table; timed as "corvane-table-update".
function showTable() {
  if (!last) return;
  const started = performance.now();
  const text = $('#filter-text').value.trim().toLocaleLowerCase('pt-BR');
  const group = $('#filter-group').value;
  let devices = last.devices;
  if (group) devices = devices.filter((d) => d.group === group);
  if (text) devices = devices.filter((d) => searchText(d).includes(text));
  const sorted = sortDevices(devices, sort.key, sort.descending);
  table.setItems(sorted);
  const total = last.devices.length;
  setText($('#table-count'), devices.length === total ? fmt.integer(total) : `${fmt.integer(devices.length)} de ${fmt.integer(total)}`);
  const empty = $('#table-empty');
  empty.hidden = sorted.length > 0;
  if (!sorted.length) {
    setText(empty, total ? 'Nenhum dispositivo corresponde ao filtro.' : 'Nenhum dispositivo na lista ainda. Adicione um em Dispositivos ou procure na sua rede.');
  }
  performance.measure('corvane-table-update', { start: started, end: performance.now() });
}

function showSortState() {
  for (const th of document.querySelectorAll('#device-table th')) {
    const key = th.querySelector('.sort').dataset.sort;
    th.setAttribute('aria-sort', key === sort.key ? (sort.descending ? 'descending' : 'ascending') : 'none');
  }
}

async function loadHistory() {
  const answer = await get('/api/history?hours=24');
  if (!answer.ok || !answer.data || !Array.isArray(answer.data.points)) return;
  const points = answer.data.points;
  chart.setData(points.map((p) => p.t), [points.map((p) => p.hashrate ?? null)], 24);
}

// The farm's power now, its energy and cost today, and its efficiency, as
// GET /api/energy answers them.
function showEnergy(energy) {
  const known = energy.devicesWithPower;
  const online = energy.devicesOnline;
  setText($('#energy-power'), fmt.kilowatts(energy.powerWatts));
  setText($('#energy-power-note'), online === 0 ? 'nenhum dispositivo online'
    : known === online ? `de ${fmt.integer(online)} ${online === 1 ? 'dispositivo' : 'dispositivos'}`
      : `${fmt.integer(online - known)} sem potência informada`);
  $('#energy-power-note').title = known < online ? 'Informe a potência nominal dos dispositivos cujo firmware não a informa.' : '';
  $('#energy-power-note').classList.toggle('bad', online > 0 && known < online);
  setText($('#energy-today'), fmt.kwh(energy.kwhToday));
  setText($('#energy-today-note'), energy.historyError ? 'sem histórico: consumo de hoje desconhecido'
    : `${fmt.reais(energy.costToday)} desde 00:00`);
  setText($('#energy-cost-day'), fmt.reais(energy.costPerDay));
  setText($('#energy-cost-day-note'), `na potência atual · ${fmt.reais(energy.tariff)}/kWh`);
  setText($('#energy-efficiency'), fmt.joulesPerTH(energy.joulesPerTerahash));
  setText($('#energy-efficiency-note'), energy.joulesPerTerahash !== null ? 'da fazenda, agora' : 'potência ou hashrate desconhecidos');
}

async function loadEnergy() {
  const answer = await get('/api/energy');
  if (answer.ok && answer.data) showEnergy(answer.data);
}

function setup() {
  table = new DeviceTable($('#device-rows'));
  chart = new TimeChart($('#farm-chart'), {
    series: [{ label: 'Hashrate', color: COLORS.hashrate, area: true }],
    scale: hashScale,
    height: 170,
    legend: $('#farm-chart-legend'),
    emptyText: 'O histórico aparece aqui após os primeiros minutos de monitoramento.',
  });
  historyPoller = new Poller(loadHistory, HISTORY_MS);
  energyPoller = new Poller(loadEnergy, ENERGY_MS);
  $('#filter-text').addEventListener('input', showTable);
  $('#filter-group').addEventListener('change', showTable);
  for (const button of document.querySelectorAll('#device-table .sort')) {
    button.addEventListener('click', () => {
      const key = button.dataset.sort;
      if (sort.key === key) sort.descending = !sort.descending;
      else {
        sort.key = key;
        // Figures read best largest first; names and states from the top.
        sort.descending = ['hashrate', 'temperature', 'fans', 'power', 'uptime', 'lastSeen'].includes(key);
      }
      showSortState();
      showTable();
    });
  }
  showSortState();
  // The spreadsheet exports: the agent's routes, not files of the page.
  $('#export-devices').href = '/api/export/devices.csv';
  $('#export-alerts').href = '/api/export/alerts.csv';
}

export const overview = {
  view: 'view-overview',
  title: 'Visão geral',
  enter() {
    if (!table) setup();
    historyPoller.start();
    energyPoller.start();
    agesTimer = setInterval(showAges, AGES_MS);
    unwatch = watchDevices((changed) => {
      if (!changed.data) return;
      last = changed.data;
      showTotals(last);
      showGroups(last.devices);
      showTable();
    });
  },
  leave() {
    historyPoller.stop();
    energyPoller.stop();
    clearInterval(agesTimer);
    if (unwatch) unwatch();
    unwatch = null;
  },
};
