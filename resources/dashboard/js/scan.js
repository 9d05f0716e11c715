// The network scan: suggested ranges from the machine's interfaces (only
// filled into the field: a scan starts when the user clicks), its progress
// while it runs, and the miners it found.

import * as fmt from './format.js';
import { del, get, post } from './api.js';
import { $, el, fill, setHidden, setText } from './dom.js';
import { deviceHash } from './device_table.js';
import { clearFieldErrors, fieldOfError, showFieldError, toast } from './forms.js';
import { Poller } from './poller.js';
import { displayName, refreshDevices } from './store.js';

const RUNNING_MS = 1000;
const IDLE_MS = 10000;  // another tab or window may start one meanwhile

let state = null;      // last GET /api/scan
let wasRunning = false;
let poller = null;
let devicesById = new Map();
let foundShown = '';

function showState() {
  if (!state) return;
  const running = Boolean(state.running);
  setHidden($('#scan-stop'), !running);
  $('#scan-start').disabled = running;
  const started = running || state.total > 0 || state.range;
  setHidden($('#scan-progress'), !started);
  if (!started) return;

  const total = Number(state.total) || 0;
  const probed = Math.min(Number(state.probed) || 0, total);
  const found = Array.isArray(state.found) ? state.found : [];
  const pct = total > 0 ? Math.floor((100 * probed) / total) : running ? 0 : 100;
  $('#scan-fill').style.width = `${pct}%`;
  $('#scan-track').setAttribute('aria-valuenow', String(pct));
  setText($('#scan-pct'), `${pct}%`);
  $('#scan-pulse').hidden = !running;
  const foundText = `${fmt.integer(found.length)} ${found.length === 1 ? 'minerador encontrado' : 'mineradores encontrados'}`;
  setText($('#scan-text'), running
    ? `${state.range}: ${fmt.integer(probed)} de ${fmt.integer(total)} endereços verificados · ${foundText}`
    : `Busca em ${state.range} ${probed < total ? 'interrompida' : 'concluída'}: ${foundText}.`);
  $('#scan-progress').classList.toggle('done', !running);
  showFoundList(found);
}

function showFoundList(found) {
  const key = JSON.stringify([found, found.map((id) => devicesById.has(id) && displayName(devicesById.get(id)))]);
  if (key === foundShown) return;
  foundShown = key;
  fill($('#scan-found'), found.map((id) => {
    const device = devicesById.get(id);
    return el('li', {}, el('a', { href: deviceHash(id) }, device ? displayName(device) : id),
      device && device.model ? el('span', { class: 'sub' }, ` ${device.model}`) : null);
  }));
}

async function load() {
  const answer = await get('/api/scan');
  if (!answer.ok || !answer.data) return;
  state = answer.data;
  const running = Boolean(state.running);
  if (wasRunning && !running) {
    toast(`Busca concluída: ${fmt.integer((state.found || []).length)} encontrado(s).`);
  }
  if (running || wasRunning) refreshDevices();  // found miners join the list as they are identified
  wasRunning = running;
  poller.intervalMs = running ? RUNNING_MS : IDLE_MS;
  showState();
}

async function loadNetworks() {
  const answer = await get('/api/scan/networks');
  const networks = answer.ok && answer.data && Array.isArray(answer.data.networks) ? answer.data.networks : [];
  const box = $('#scan-networks');
  fill(box, el('span', { class: 'suggestions-label' }, 'Redes deste computador:'),
    networks.map((range) => el('button', {
      type: 'button',
      class: 'chip',
      'aria-label': `Usar a faixa ${range}`,
      onclick: () => {
        $('#scan-range').value = range;
        showFieldError('scan-range', '');
        $('#scan-range').focus();
      },
    }, range)));
  box.hidden = networks.length === 0;
}

async function start(event) {
  event.preventDefault();
  clearFieldErrors(['scan-range', 'scan-port']);
  const range = $('#scan-range').value.trim();
  if (!range) {
    showFieldError('scan-range', 'Informe a faixa de endereços a procurar.');
    $('#scan-range').focus();
    return;
  }
  const body = { range };
  const portText = $('#scan-port').value.trim();
  if (portText) body.port = /^\d+$/.test(portText) ? Number(portText) : portText;
  $('#scan-start').disabled = true;
  const answer = await post('/api/scan', body);
  if (!answer.ok) {
    $('#scan-start').disabled = false;
    const field = fieldOfError(answer.error, [['scan-range', ['faixa', 'range']], ['scan-port', ['porta', 'port']]], 'scan-range');
    showFieldError(field, answer.error);
    if (answer.status === 409) poller.now();
    return;
  }
  if (answer.data && typeof answer.data === 'object') {
    state = answer.data;
    wasRunning = Boolean(state.running);
    showState();
  }
  poller.intervalMs = RUNNING_MS;
  poller.now();
}

async function stop() {
  $('#scan-stop').disabled = true;
  const answer = await del('/api/scan');
  $('#scan-stop').disabled = false;
  if (!answer.ok) toast(answer.error, 'error');
  poller.now();
}

export const scan = {
  setup() {
    poller = new Poller(load, IDLE_MS);
    $('#scan-form').addEventListener('submit', start);
    $('#scan-stop').addEventListener('click', stop);
  },
  enter() {
    loadNetworks();
    poller.start();
  },
  leave() {
    poller.stop();
  },
  showFound(store) {
    devicesById = store.byId;
    if (state) showFoundList(Array.isArray(state.found) ? state.found : []);
  },
};
