// The overview's device table: sortable by every column, and virtualised
// against the window's scroll. Only the rows in view (plus a margin) exist;
// they are reused from update to update, a row whose device did not change
// (the same object: the store replaces only the devices that changed) is
// not touched, and only changed cells are written, so 5.000 devices cost
// about as much as 30.

import * as fmt from './format.js';
import { el, setClass, setText } from './dom.js';
import { displayName, isStale, stateOf, statusOf, statusText } from './store.js';

const OVERSCAN = 8;
const STATUS_RANK = { offline: 0, unreadable: 1, alert: 2, online: 3 };

function activePool(device) {
  return (device.pools || []).find((p) => p.active) || null;
}

function meanFan(device) {
  const fans = device.fans || [];
  return fans.length ? fans.reduce((a, b) => a + b, 0) / fans.length : null;
}

// The hottest temperature known: the chip's, else the board's, and which.
export function hottest(device) {
  if (device.temperatureChip !== null && device.temperatureChip !== undefined) return { value: device.temperatureChip, where: 'chip' };
  if (device.temperatureBoard !== null && device.temperatureBoard !== undefined) return { value: device.temperatureBoard, where: 'placa' };
  return { value: null, where: '' };
}

const stoppedFans = (device) => (device.fans || []).filter((rpm) => rpm !== null && Number(rpm) <= 0).length;

// "4 × 5.660 rpm"; a stopped fan is said, not averaged in: "1 parada de 4".
function fansText(device) {
  const fans = device.fans || [];
  if (!fans.length) return fmt.DASH;
  const stopped = stoppedFans(device);
  if (stopped) return `${fmt.integer(stopped)} ${stopped === 1 ? 'parada' : 'paradas'} de ${fmt.integer(fans.length)}`;
  return `${fans.length} × ${fmt.rpm(meanFan(device))}`;
}

// A name as a plain string that sorts like the pt-BR collation with numeric
// parts ("S19-2" before "S19-10", "Galpão" beside "galpao"), so that sorting
// 2.000 rows compares strings with < instead of calling the collator.
const nameKeys = new Map();

function nameKey(name) {
  let key = nameKeys.get(name);
  if (key === undefined) {
    key = name.toLocaleLowerCase('pt-BR').normalize('NFD').replace(/[\u0300-\u036f]/g, '')
      .replace(/\d+/g, (digits) => digits.replace(/^0+(?=\d)/, '').padStart(16, '0'));
    if (nameKeys.size > 20000) nameKeys.clear();
    nameKeys.set(name, key);
  }
  return key;
}

// key -> sort value (null sorts last in either direction).
const SORT_VALUES = {
  status: (d) => STATUS_RANK[statusOf(d)],
  name: (d) => nameKey(displayName(d)),
  model: (d) => (d.model ? nameKey(d.model) : null),
  hashrate: (d) => d.hashrate ?? null,
  temperature: (d) => hottest(d).value,
  fans: (d) => ((d.fans || []).length ? (d.fans.length * 1e6 + meanFan(d)) : null),
  pool: (d) => {
    const pool = activePool(d);
    return pool ? nameKey(fmt.poolHost(pool.url)) : null;
  },
  power: (d) => d.power ?? null,
  efficiency: (d) => d.joulesPerTerahash ?? null,
  uptime: (d) => d.uptimeSeconds ?? null,
  // Online devices were all read within their last two polls: first.
  lastSeen: (d) => (stateOf(d) === 'online' ? Infinity : d.lastSeen ? Date.parse(d.lastSeen) : null),
};

// When the device was last read. An online device was read within its last
// two polls; the agent does not send a device again for a poll that read
// the same values, so its "lastSeen" is that of its last change and tells
// nothing more recent.
export const seenText = (device, now) => (stateOf(device) === 'online' ? 'em dia' : fmt.ago(device.lastSeen, now));

// The sorted copy of `devices`; ties fall back to the name, then the id.
export function sortDevices(devices, key, descending) {
  const valueOf = SORT_VALUES[key] || SORT_VALUES.status;
  const keyed = devices.map((d) => ({ d, v: valueOf(d), n: SORT_VALUES.name(d) }));
  keyed.sort((x, y) => {
    if (x.v !== y.v) {
      if (x.v === null) return 1;
      if (y.v === null) return -1;
      return (x.v < y.v ? -1 : 1) * (descending ? -1 : 1);
    }
    if (x.n !== y.n) return x.n < y.n ? -1 : 1;
    return x.d.id < y.d.id ? -1 : x.d.id > y.d.id ? 1 : 0;
  });
  return keyed.map((k) => k.d);
}

export const deviceHash = (id) => `#/device/${encodeURIComponent(id)}`;

class Row {
  constructor() {
    this.dot = el('span', { class: 'dot', 'aria-hidden': 'true' });
    this.statusText = el('span', { class: 'status-text' });
    this.reason = el('span', { class: 'sub status-reason' });
    this.link = el('a', { class: 'device-link' });
    this.sub = el('span', { class: 'sub' });
    this.model = el('span', { class: 'ellipsis' });
    this.make = el('span', { class: 'sub' });
    this.hashrate = el('span', { class: 'reading' });
    this.staleNote = el('span', { class: 'sub stale-note' });
    this.temperature = el('span', { class: 'reading' });
    this.where = el('span', { class: 'sub' });
    this.cells = {};
    const cell = (cls, ...children) => el('td', { class: cls }, ...children);
    this.seen = el('span', {});
    this.cells.hashrate = cell('col-num col-hashrate', el('span', {}, this.hashrate));
    this.cells.temperature = cell('col-num col-temp', el('div', { class: 'stack' }, this.temperature, this.where));
    this.cells.fans = cell('col-num col-fans');
    this.cells.power = cell('col-num col-power');
    this.cells.efficiency = cell('col-num col-efficiency');
    this.cells.pool = cell('col-pool ellipsis');
    this.cells.uptime = cell('col-num col-uptime');
    this.cells.lastSeen = cell('col-num col-seen', el('div', { class: 'stack' }, this.seen, this.staleNote));
    this.node = el('tr', { class: 'row' },
      cell('col-status', el('div', { class: 'stack' }, el('span', { class: 'status' }, this.dot, this.statusText), this.reason)),
      cell('col-name', el('div', { class: 'stack' }, this.link, this.sub)),
      cell('col-model', el('div', { class: 'stack' }, this.model, this.make)),
      this.cells.hashrate, this.cells.temperature, this.cells.fans, this.cells.power, this.cells.efficiency, this.cells.pool,
      this.cells.uptime, this.cells.lastSeen);
    this.id = null;
  }

  // `force`: draw an unchanged device again (its ages move with the time).
  show(device, now, force) {
    if (this.device === device && !force) return;
    this.device = device;
    const status = statusOf(device);
    const stale = isStale(device);
    if (this.id !== device.id) {
      this.id = device.id;
      this.node.dataset.id = device.id;
      this.link.href = deviceHash(device.id);
    }
    if (this.status !== status) {
      this.status = status;
      setClass(this.node, 'is-offline', status === 'offline');
      setClass(this.node, 'is-unreadable', status === 'unreadable');
      setClass(this.node, 'is-alert', status === 'alert');
      this.node.dataset.status = status;
    }
    setClass(this.node, 'is-stale', stale);
    setText(this.statusText, statusText(device));
    // Why a device is not read: the agent's reason, whole in the tooltip.
    const reason = status === 'offline' || status === 'unreadable' ? device.error || '' : '';
    setText(this.reason, reason);
    if (this.reason.title !== reason) this.reason.title = reason;
    setText(this.link, displayName(device));
    const where = device.name ? device.id : '';
    setText(this.sub, device.group ? (where ? `${where} · ${device.group}` : device.group) : where);
    setText(this.model, device.model || (device.make && device.make !== 'Other' ? device.make : fmt.DASH));
    setText(this.make, device.firmware || '');
    setText(this.hashrate, fmt.hashrate(device.hashrate));
    setText(this.staleNote, stale && device.hashrate !== null && device.hashrate !== undefined
      ? `último valor às ${fmt.clock(fmt.toDate(device.lastSeen))}` : '');
    const hot = hottest(device);
    setText(this.temperature, fmt.celsius(hot.value));
    setText(this.where, hot.where);
    setText(this.cells.fans, fansText(device));
    setClass(this.cells.fans, 'is-bad', stoppedFans(device) > 0);
    setText(this.cells.power, fmt.watts(device.power));
    const powerTitle = device.powerSource === 'nominal' ? 'Potência nominal informada no dispositivo' : '';
    if (this.cells.power.title !== powerTitle) this.cells.power.title = powerTitle;
    setClass(this.cells.power, 'is-nominal', device.powerSource === 'nominal');
    setText(this.cells.efficiency, device.joulesPerTerahash !== null && device.joulesPerTerahash !== undefined
      ? fmt.number(device.joulesPerTerahash, 1, 1) : fmt.DASH);
    const pool = activePool(device);
    setText(this.cells.pool, pool ? fmt.poolHost(pool.url) : fmt.DASH);
    const poolTitle = pool ? pool.url : '';
    if (this.cells.pool.title !== poolTitle) this.cells.pool.title = poolTitle;
    setText(this.cells.uptime, fmt.duration(device.uptimeSeconds));
    setText(this.seen, seenText(device, now));
  }
}

export class DeviceTable {
  constructor(tbody) {
    this.tbody = tbody;
    this.items = [];
    this.rows = [];
    this.rowHeight = 53;
    this.measured = false;
    this.first = 0;
    const spacer = () => {
      const cell = el('td', { colSpan: 11 });
      return el('tr', { class: 'spacer', 'aria-hidden': 'true' }, cell);
    };
    this.top = spacer();
    this.bottom = spacer();
    tbody.append(this.top, this.bottom);
    this.scheduled = false;
    this.onScroll = () => {
      if (this.scheduled) return;
      this.scheduled = true;
      requestAnimationFrame(() => {
        this.scheduled = false;
        this.render();
      });
    };
    window.addEventListener('scroll', this.onScroll, { passive: true });
    window.addEventListener('resize', this.onScroll);
    // A click anywhere on a row opens the device, as its link does.
    tbody.addEventListener('click', (event) => {
      const row = event.target.closest('tr.row');
      if (!row || event.target.closest('a') || window.getSelection().toString()) return;
      location.hash = deviceHash(row.dataset.id);
    });
  }

  setItems(items) {
    this.items = items;
    this.render();
  }

  // Draws the rows in view again, unchanged devices too ("há 3 min" moves on).
  refresh() {
    this.render(true);
  }

  render(force = false) {
    const count = this.items.length;
    const top = this.tbody.getBoundingClientRect().top;
    const height = this.rowHeight;
    const inView = Math.max(0, -top);
    const first = Math.min(count, Math.max(0, Math.floor(inView / height) - OVERSCAN));
    const last = Math.min(count, Math.ceil((inView + window.innerHeight) / height) + OVERSCAN);
    const wanted = Math.max(0, last - first);

    while (this.rows.length < wanted) this.rows.push(new Row());
    const now = Date.now();
    for (let i = 0; i < wanted; i++) {
      const row = this.rows[i];
      row.show(this.items[first + i], now, force);
      if (!row.node.isConnected) this.tbody.insertBefore(row.node, this.bottom);
    }
    for (let i = wanted; i < this.rows.length; i++) {
      if (this.rows[i].node.isConnected) this.rows[i].node.remove();
    }
    this.top.firstChild.style.height = `${first * height}px`;
    this.bottom.firstChild.style.height = `${(count - last) * height}px`;
    this.top.hidden = first === 0;
    this.bottom.hidden = last >= count;
    this.first = first;

    if (!this.measured && wanted > 0) {
      // The row height is the style sheet's; read it once rather than assume it.
      const measured = this.rows[0].node.getBoundingClientRect().height;
      if (measured > 0) {
        this.measured = true;
        if (Math.abs(measured - height) > 0.5) {
          this.rowHeight = measured;
          this.render();
        }
      }
    }
  }
}
