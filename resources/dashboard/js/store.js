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

// online, alert or offline: what the row's colour and the status text say.
export function statusOf(device) {
  if (!device.online) return 'offline';
  return device.alerts && device.alerts.length ? 'alert' : 'online';
}

export const STATUS_TEXT = { online: 'Online', alert: 'Alerta', offline: 'Offline' };
