// The device list, polled while any view listens to it, shared by the views
// so that one request serves them all. After the first answer it asks only
// for what changed since the version it holds (GET /api/devices?since=N,
// with the last answer's ETag): the agent answers the devices that changed
// and the ids removed, or 304 when nothing did, and then no listener runs.

import { request } from './api.js';
import { Poller } from './poller.js';

const POLL_MS = 3000;
const listeners = new Set();

export const devices = {
  // The list as the last answers left it: the agent's members ("totals",
  // "unreadable", "stateError", ..., "version") and "devices", every device.
  data: null,
  error: null,      // text of the last failure, null after a success
  receivedAt: 0,
  checkedAt: 0,     // when the agent last answered, a 304 included
  byId: new Map(),
};

let etag = null;

function notify() {
  for (const fn of listeners) fn(devices);
}

// Takes one answer: the whole list, or the changes since the version held.
function applyAnswer(data) {
  const { devices: list, removed = [], full, ...rest } = data;
  const whole = full !== false || !devices.data;
  if (whole) {
    devices.byId = new Map(list.map((d) => [d.id, d]));
  } else {
    // A device that did not change keeps its object: the table knows it by that.
    for (const id of removed) devices.byId.delete(id);
    for (const d of list) devices.byId.set(d.id, d);
  }
  devices.data = { ...rest, devices: whole ? list : [...devices.byId.values()] };
}

async function load() {
  // An agent without versions answers the whole list every time.
  const version = devices.data && Number.isSafeInteger(devices.data.version) ? devices.data.version : null;
  const url = version === null ? '/api/devices' : `/api/devices?since=${version}`;
  const answer = await request('GET', url, undefined, version !== null && etag ? { 'If-None-Match': etag } : {});
  if (answer.ok) devices.checkedAt = Date.now();
  if (answer.ok && answer.status === 304) {
    if (devices.error === null) return;
    devices.error = null;
  } else if (answer.ok && answer.data && Array.isArray(answer.data.devices)) {
    applyAnswer(answer.data);
    etag = answer.etag || null;
    devices.error = null;
    devices.receivedAt = Date.now();
  } else {
    devices.error = answer.error || 'Resposta inválida do agente.';
  }
  notify();
}

const poller = new Poller(load, POLL_MS);

// fn(devices) after every round; returns the function that unsubscribes.
export function watchDevices(fn) {
  listeners.add(fn);
  poller.start();
  if (devices.data) fn(devices);
  return () => {
    listeners.delete(fn);
    if (listeners.size === 0) poller.stop();
  };
}

// A change was made: show it without waiting for the next round.
export const refreshDevices = () => poller.now();

export function displayName(device) {
  return device.name ? device.name : device.id;
}

// The device's connection state as the agent reports it: online, offline
// (no answer) or unreadable (it answered; the reply could not be read).
export function stateOf(device) {
  if (device.state === 'offline' || device.state === 'unreadable' || device.state === 'online') return device.state;
  return device.online ? 'online' : 'offline';
}

// online, alert, unreadable or offline: what the row's colour and the status text say.
export function statusOf(device) {
  const state = stateOf(device);
  if (state !== 'online') return state;
  return device.alerts && device.alerts.length ? 'alert' : 'online';
}

export const STATUS_TEXT = { online: 'Online', alert: 'Alerta', unreadable: 'Sem leitura', offline: 'Offline' };

// The title the agent gives an alert's kind ("Superaquecimento"); the kind's
// id only from an agent too old to send titles.
export const alertTitle = (alert) => alert.title || alert.kind;

// What a status says in words: the alerts by their titles, not "Alerta".
export function statusText(device) {
  const status = statusOf(device);
  if (status !== 'alert') return STATUS_TEXT[status];
  return device.alerts.map(alertTitle).join(', ');
}

// A device not online shows the readings of its last good poll: they are
// history, not live figures.
export const isStale = (device) => stateOf(device) !== 'online' && Boolean(device.lastSeen);
