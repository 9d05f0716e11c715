// The device list, polled while any view listens to it, shared by the views
// so that one request serves them all.

import { get } from './api.js';
import { Poller } from './poller.js';

const POLL_MS = 3000;
const listeners = new Set();

export const devices = {
  data: null,       // the last answer of GET /api/devices
  error: null,      // text of the last failure, null after a success
  receivedAt: 0,
  byId: new Map(),
};

async function load() {
  const answer = await get('/api/devices');
  if (answer.ok && answer.data && Array.isArray(answer.data.devices)) {
    devices.data = answer.data;
    devices.error = null;
    devices.receivedAt = Date.now();
    devices.byId = new Map(answer.data.devices.map((d) => [d.id, d]));
  } else {
    devices.error = answer.error || 'Resposta inválida do agente.';
  }
  for (const fn of listeners) fn(devices);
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
