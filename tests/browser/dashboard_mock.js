'use strict';
// A stand-in for the agent's dashboard server: the page's files at the paths
// the agent serves them (with the agent's Content-Security-Policy), and the
// JSON API over fixture devices whose readings move with the clock. It never
// opens a connection: scans and polls are simulated.
//
//   node dashboard_mock.js [--port 8845] [--devices 20|2000] [--delay-ms 0]
//
// The browser test starts it in-process (startMock) and steers it: a device
// going offline, a slow agent, a finished scan.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { parseArgs } = require('node:util');

const ROOT = path.resolve(__dirname, '..', '..');
const PAGE_DIR = path.join(ROOT, 'resources', 'dashboard');
const UPLOT_DIR = path.join(PAGE_DIR, 'vendor', 'node_modules', 'uplot', 'dist');
const LOGO = path.join(ROOT, 'resources', 'logo.png');

const CSP = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; " +
            "connect-src 'self'; frame-ancestors 'none'";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

const TH = 1e12;

// The same URL paths as the agent's embedded files (cmake/CorvaneTargets.cmake).
function staticFile(urlPath) {
  if (urlPath === '/' || urlPath === '/index.html') return path.join(PAGE_DIR, 'index.html');
  if (urlPath === '/favicon.ico' || urlPath === '/assets/logo.png') return LOGO;
  if (urlPath === '/assets/vendor/uPlot.iife.min.js') return path.join(UPLOT_DIR, 'uPlot.iife.min.js');
  if (urlPath === '/assets/vendor/uPlot.min.css') return path.join(UPLOT_DIR, 'uPlot.min.css');
  if (!urlPath.startsWith('/assets/')) return null;
  const rel = urlPath.slice('/assets/'.length);
  if (rel.startsWith('vendor/') || rel === 'index.html' || !TYPES[path.extname(rel)]) return null;
  const file = path.resolve(PAGE_DIR, rel);
  return file.startsWith(PAGE_DIR + path.sep) ? file : null;
}

// A small deterministic generator, so that every run shows the same farm.
function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const MODELS = [
  { short: 'S19P', make: 'Antminer', model: 'Antminer S19 Pro', firmware: 'bmminer 1.0.0', th: 110, boards: 3, chips: 114, fans: 4, watts: 3250 },
  { short: 'S19J', make: 'Antminer', model: 'Antminer S19j Pro', firmware: 'Braiins OS+ 23.03', th: 100, boards: 3, chips: 126, fans: 4, watts: 3050 },
  { short: 'S21', make: 'Antminer', model: 'Antminer S21', firmware: 'bmminer 2.0.0', th: 200, boards: 3, chips: 108, fans: 4, watts: 3550 },
  { short: 'M30S', make: 'Whatsminer', model: 'Whatsminer M30S+', firmware: 'btminer 20220113', th: 100, boards: 3, chips: 215, fans: 2, watts: 3400 },
  { short: 'M50', make: 'Whatsminer', model: 'Whatsminer M50', firmware: 'btminer 20230412', th: 118, boards: 3, chips: 156, fans: 2, watts: 3300 },
  { short: 'A1246', make: 'Avalon', model: 'Avalon 1246', firmware: 'cgminer 4.11.1', th: 90, boards: 3, chips: 120, fans: 4, watts: 3420 },
];
const GROUPS = ['Galpão A', 'Galpão B', 'Contêiner 3'];
const POOLS = ['stratum+tcp://pool.corvane.example:3333', 'stratum+tcp://backup.corvane.example:443'];

// The agent's one table of alert kinds, in its order; rules read the settings.
const br = (n) => n.toLocaleString('pt-BR');
const ALERT_KINDS = [
  { id: 'offline', title: 'Offline', rule: (s) => `Dispara quando o minerador não responde por ${br(s.offlineMinutes)} min.` },
  { id: 'overheat', title: 'Superaquecimento', rule: (s) => `Dispara quando um chip passa de ${br(s.overheatChipCelsius)} °C ou uma placa passa de ${br(s.overheatBoardCelsius)} °C.` },
  { id: 'hashrateLow', title: 'Hashrate baixo', rule: (s) => `Dispara quando o hashrate fica abaixo de ${br(s.hashrateLowPercent)} % do esperado (ou da mediana das últimas 24 h) por 10 min, passados 15 min da partida.` },
  { id: 'poolDead', title: 'Pool sem resposta', rule: () => 'Dispara quando nenhuma pool configurada responde.' },
  { id: 'fanStopped', title: 'Ventoinha parada', rule: () => 'Dispara quando giram menos ventoinhas do que as instaladas enquanto o minerador trabalha.' },
  { id: 'rebooted', title: 'Reinício', rule: () => 'Quando o tempo ligado da mineradora volta para trás entre duas leituras; termina sozinho 15 min depois.' },
];
const titleOf = (kind) => (ALERT_KINDS.find((k) => k.id === kind) || { title: kind }).title;

const iso = (ms) => new Date(Math.floor(ms / 1000) * 1000).toISOString().replace('.000Z', 'Z');

class Farm {
  constructor({ devices = 20, networks = ['127.0.8.0/24', '127.0.9.0/24'], scanMs = 4000, now = Date.now } = {}) {
    this.now = now;
    this.networks = networks;
    this.scanMs = scanMs;
    this.devices = [];
    this.alertLog = [];
    this.settings = {
      pollSeconds: 10, offlineMinutes: 3, overheatChipCelsius: 95, overheatBoardCelsius: 85,
      hashrateLowPercent: 80, notifications: true, notifyRebooted: false, energy: { tariff: 0.85 },
      // Phone notifications, secrets masked as the agent shows them.
      notify: {
        telegram: { enabled: true, botToken: '…x9z8', chatId: '-1001234567890' },
        webhooks: [{ url: 'https://ntfy.example.net/…q1w2', format: 'ntfy', plainHttpLeavesMachine: false, secretMissing: false }],
        dailySummary: '08:00',
        kinds: ['offline', 'overheat', 'fanStopped'],
      },
      secretsIn: 'secretService',
    };
    this.scan = { running: false, range: null, total: 0, probed: 0, found: [] };
    this.scanRun = null;
    this.stateError = null;
    this.historyError = null;
    this.unreadable = [];
    const rnd = random(4028);
    const start = this.now();
    for (let i = 0; i < devices; i++) {
      const host = devices <= 250 ? `127.0.5.${i + 1}` : `127.0.${8 + Math.floor(i / 250)}.${(i % 250) + 1}`;
      const kind = MODELS[i % MODELS.length];
      const letter = GROUPS[i % GROUPS.length].slice(-1);
      this.devices.push({
        seed: rnd(),
        host,
        port: 4028,
        name: i % 7 === 6 ? '' : `${kind.short}-${letter}${String(Math.floor(i / GROUPS.length) + 1).padStart(2, '0')}`,
        group: i % 11 === 10 ? '' : GROUPS[i % GROUPS.length],
        kind,
        online: true,
        state: 'online',
        stateSince: start - 3 * 86400000,
        bootedAt: start - (3600 + Math.floor(rnd() * 40 * 86400)) * 1000,
        lastSeen: start,
        offlineSince: null,
        error: null,
        alerts: [],
        fanDead: false,
        hot: false,
        addedAt: start - 60 * 86400000,
        // Half of the miners whose firmware tells no power have a nominal one.
        nominal: { powerWatts: kind.make !== 'Antminer' && kind.make !== 'Whatsminer' && i % 12 === 5 ? kind.watts : null, expectedHashrate: null },
      });
    }
    this.refuseUpdates = new Map();  // id -> error text: PUT refused as the agent would on a failed save
    // A farm with something to show: one machine down, one whose replies
    // cannot be read, one running hot, one with a dead fan.
    if (this.devices.length >= 20) {
      this.setOffline(this.devices[4].host + ':4028', true, start - 17 * 60000);
      this.setUnreadable(this.devices[17].host + ':4028', 'resposta inválida: a resposta de stats veio incompleta', start - 9 * 60000);
      this.devices[9].hot = true;
      this.startAlert(this.devices[9], 'overheat', start - 6 * 60000);
      this.devices[15].fanDead = true;
      this.startAlert(this.devices[15], 'fanStopped', start - 42 * 60000);
      this.alertLog.push({ device: this.idOf(this.devices[2]), name: this.devices[2].name, kind: 'poolDead', title: titleOf('poolDead'), since: iso(start - 5 * 3600000), ended: iso(start - 5 * 3600000 + 4 * 60000), deliveries: [
        { channel: 'telegram', event: 'started', state: 'sent', nextTry: null, at: iso(start - 5 * 3600000 + 5000), error: null },
        { channel: 'webhook:0', event: 'started', state: 'failed', nextTry: null, at: iso(start - 5 * 3600000 + 86400000), error: 'HTTP 503 de https://ntfy.example.net/…q1w2' },
      ] });
      this.alertLog.push({ device: this.idOf(this.devices[12]), name: this.devices[12].name, kind: 'hashrateLow', title: titleOf('hashrateLow'), since: iso(start - 26 * 3600000), ended: iso(start - 25 * 3600000), deliveries: [] });
      this.alertLog.push({ device: this.idOf(this.devices[7]), name: this.devices[7].name, kind: 'offline', title: titleOf('offline'), since: iso(start - 50 * 3600000), ended: iso(start - 49.5 * 3600000), deliveries: [] });
    }
  }

  idOf(d) {
    return `${d.host}:${d.port}`;
  }

  find(id) {
    return this.devices.find((d) => this.idOf(d) === id) || null;
  }

  startAlert(d, kind, since = this.now()) {
    if (d.alerts.some((a) => a.kind === kind)) return;
    d.alerts.push({ kind, title: titleOf(kind), text: titleOf(kind), since: iso(since) });
    this.alertLog.push({ device: this.idOf(d), name: d.name, kind, title: titleOf(kind), since: iso(since), ended: null, deliveries: [] });
  }

  endAlerts(d, kind) {
    d.alerts = d.alerts.filter((a) => a.kind !== kind);
    for (const entry of this.alertLog) {
      if (entry.device === this.idOf(d) && entry.kind === kind && !entry.ended) entry.ended = iso(this.now());
    }
  }

  // What a stopped or restarted miner looks like to the agent: offline from
  // the first poll that fails after `at` (its last good one); the offline
  // alert opens once that lasts the settings' minutes. It keeps its last readings.
  setOffline(id, offline, at = this.now()) {
    const d = this.find(id);
    if (!d) throw new Error(`no device ${id}`);
    if (offline && d.state !== 'offline') {
      if (d.state === 'online') d.lastSeen = at;
      d.online = false;
      d.state = 'offline';
      d.offlineSince = at + this.settings.pollSeconds * 1000;
      d.stateSince = d.offlineSince;
      d.error = 'conexão recusada';
      this.openDueAlerts(d);
    } else if (!offline && d.state !== 'online') {
      this.setOnline(d);
    }
  }

  // A miner that answers with replies the agent cannot read: not offline,
  // no offline alert; its last good readings stay.
  setUnreadable(id, reason, at = this.now()) {
    const d = this.find(id);
    if (!d) throw new Error(`no device ${id}`);
    if (d.state === 'online') d.lastSeen = at;
    d.online = false;
    d.state = 'unreadable';
    d.stateSince = at + this.settings.pollSeconds * 1000;
    d.offlineSince = null;
    d.error = reason;
    this.endAlerts(d, 'offline');
  }

  setOnline(d) {
    d.online = true;
    d.state = 'online';
    d.stateSince = this.now();
    d.offlineSince = null;
    d.error = null;
    d.bootedAt = this.now();
    this.endAlerts(d, 'offline');
  }

  openDueAlerts(d) {
    if (d.state === 'offline' && d.offlineSince !== null) {
      const due = d.offlineSince + this.settings.offlineMinutes * 60000;
      if (due <= this.now()) this.startAlert(d, 'offline', due);
    }
  }

  hashrateAt(d, tSeconds) {
    const wave = 1 + 0.025 * Math.sin(tSeconds / 1800 + d.seed * 20) + 0.012 * Math.sin(tSeconds / 170 + d.seed * 7);
    return d.kind.th * TH * (0.94 + d.seed * 0.08) * wave * (d.fanDead ? 0.66 : 1);
  }

  chipAt(d, tSeconds) {
    return 66 + d.seed * 8 + 2.5 * Math.sin(tSeconds / 2400 + d.seed * 9) + (d.hot ? 31 : 0);
  }

  toJson(d) {
    const id = this.idOf(d);
    const online = d.state === 'online';
    const base = {
      id, host: d.host, port: d.port, name: d.name, group: d.group, online,
      state: d.state, stateSince: d.stateSince ? iso(d.stateSince) : null,
      lastSeen: d.lastSeen ? iso(online ? this.now() - 1000 * Math.floor(d.seed * 8) : d.lastSeen) : null,
      offlineSince: d.state === 'offline' && d.offlineSince ? iso(d.offlineSince) : null,
      error: online ? null : d.error, make: d.kind.make, firmware: d.kind.firmware, model: d.kind.model,
      alerts: d.alerts.map((a) => ({ ...a })),
      nominal: { powerWatts: d.nominal?.powerWatts ?? null, expectedHashrate: d.nominal?.expectedHashrate ?? null },
    };
    if (!d.lastSeen) {
      return this.withEnergy({
        ...base, make: null, hashrate: null, hashrateAverage: null, hashrateExpected: null, temperatureChip: null,
        temperatureBoard: null, fans: [], boards: [], pools: [], accepted: null, rejected: null,
        hardwareErrors: null, uptimeSeconds: null, powerWatts: null,
      });
    }
    // As the agent does, a device that stopped answering keeps the snapshot
    // of its last good poll.
    const at = online ? this.now() : d.lastSeen;
    return this.withEnergy({ ...base, ...this.readings(d, at) });
  }

  // As the agent: the firmware's power, else the nominal one; J/TH of both.
  withEnergy(json) {
    const power = json.powerWatts > 0 ? json.powerWatts : json.nominal.powerWatts;
    json.power = power ?? null;
    json.powerSource = power ? (json.powerWatts > 0 ? 'firmware' : 'nominal') : null;
    json.joulesPerTerahash = power && json.hashrate > 0 ? power / (json.hashrate / TH) : null;
    return json;
  }

  // GET /api/energy: the power of the devices online now, as if drawn all day.
  energy() {
    const devices = this.devices.map((d) => this.toJson(d)).filter((d) => d.online);
    const withPower = devices.filter((d) => d.power);
    const watts = withPower.reduce((sum, d) => sum + d.power, 0);
    const hashing = withPower.filter((d) => d.joulesPerTerahash !== null);
    const hashrate = hashing.reduce((sum, d) => sum + d.hashrate, 0);
    const midnight = new Date(this.now());
    midnight.setHours(0, 0, 0, 0);
    const kwh = (watts / 1000) * ((this.now() - midnight.getTime()) / 3600000);
    const tariff = this.settings.energy.tariff;
    return {
      powerWatts: withPower.length ? watts : null, devicesOnline: devices.length, devicesWithPower: withPower.length,
      joulesPerTerahash: hashrate > 0 ? hashing.reduce((sum, d) => sum + d.power, 0) / (hashrate / TH) : null,
      tariff, dayStart: iso(midnight.getTime()), costPerDay: (watts / 1000) * 24 * tariff,
      kwhToday: this.historyError ? null : kwh, costToday: this.historyError ? null : kwh * tariff,
      historyError: this.historyError,
    };
  }

  readings(d, atMs) {
    const braiins = /Braiins/.test(d.kind.firmware);
    const t = atMs / 1000;
    const hashrate = this.hashrateAt(d, t);
    const chip = this.chipAt(d, t);
    const uptime = Math.floor((atMs - d.bootedAt) / 1000);
    const accepted = Math.floor(uptime * (0.05 + d.seed * 0.01));
    const fans = Array.from({ length: d.kind.fans }, (_, i) =>
      (d.fanDead && i === 1 ? 0 : Math.round(5400 + d.seed * 900 + i * 60 + (d.hot ? 900 : 0))));
    // Braiins OS reports board temperatures only.
    const chipOf = (value) => (braiins ? null : Math.round(value * 10) / 10);
    return {
      hashrate,
      hashrateAverage: d.kind.th * TH * (0.95 + d.seed * 0.06),
      hashrateExpected: d.kind.make === 'Avalon' ? null : d.kind.th * TH,
      temperatureChip: chipOf(chip),
      temperatureBoard: d.kind.make === 'Avalon' ? null : Math.round((chip - 12) * 10) / 10,
      fans,
      boards: Array.from({ length: d.kind.boards }, (_, i) => ({
        index: i, hashrate: hashrate / d.kind.boards * (1 + (i - 1) * 0.01),
        temperatureChip: chipOf(chip - i * 1.5),
        temperatureBoard: d.kind.make === 'Avalon' ? null : Math.round((chip - 12 - i) * 10) / 10,
        chips: d.kind.chips,
      })),
      pools: POOLS.map((url, i) => ({
        url, user: `corvane.${(d.name || d.host).toLowerCase()}`, alive: true, active: i === 0,
        accepted: i === 0 ? accepted : 0, rejected: i === 0 ? Math.floor(accepted * 0.004) : 0,
      })),
      accepted,
      rejected: Math.floor(accepted * 0.004),
      hardwareErrors: Math.floor(d.seed * 40),
      uptimeSeconds: uptime,
      powerWatts: d.kind.make === 'Whatsminer' || d.kind.make === 'Antminer' ? Math.round(d.kind.watts * (0.97 + d.seed * 0.06)) : null,
    };
  }

  list() {
    this.advanceScan();
    for (const d of this.devices) this.openDueAlerts(d);
    const devices = this.devices.map((d) => this.toJson(d));
    const count = (state) => devices.filter((d) => d.state === state).length;
    return {
      devices,
      totals: {
        devices: devices.length,
        online: count('online'),
        offline: count('offline'),
        unreadable: count('unreadable'),
        hashrate: devices.filter((d) => d.online).reduce((sum, d) => sum + (d.hashrate || 0), 0),
        alerts: devices.reduce((sum, d) => sum + d.alerts.length, 0),
      },
      unreadable: this.unreadable,
      stateError: this.stateError,
      invalidStateCopy: null,
      historyError: this.historyError,
      pollSeconds: this.settings.pollSeconds,
    };
  }

  alertKinds() {
    return { kinds: ALERT_KINDS.map((k) => ({ id: k.id, title: k.title, rule: k.rule(this.settings) })) };
  }

  // Minute points for the last 48 hours, 15-minute points beyond.
  historyTimes(hours) {
    const now = Math.floor(this.now() / 60000) * 60;
    const from = now - hours * 3600;
    const times = [];
    const minuteFrom = Math.max(from, now - 48 * 3600);
    for (let t = Math.ceil(from / 900) * 900; t < minuteFrom; t += 900) times.push(t);
    for (let t = minuteFrom; t <= now; t += 60) times.push(t);
    return times;
  }

  deviceHistory(d, hours) {
    const down = d.state === 'online' || !d.lastSeen ? null : d.lastSeen / 1000;
    // The history starts when the agent first polled the device.
    return this.historyTimes(hours).filter((t) => d.lastSeen && t >= d.addedAt / 1000).map((t) => {
      const up = down === null || t < down;
      return {
        t,
        hashrate: up ? this.hashrateAt(d, t) : null,
        temperatureChip: up && !/Braiins/.test(d.kind.firmware) ? Math.round(this.chipAt(d, t) * 10) / 10 : null,
        temperatureBoard: up && d.kind.make !== 'Avalon' ? Math.round((this.chipAt(d, t) - 12) * 10) / 10 : null,
        fanRpm: up ? 5600 + d.seed * 900 : null,
        online: up,
      };
    });
  }

  farmHistory(hours) {
    if (!this.devices.length) return [];
    const sample = this.devices.slice(0, 50);
    const scale = this.devices.length / Math.max(1, sample.length);
    return this.historyTimes(hours).map((t) => {
      let hashrate = 0;
      let online = 0;
      for (const d of sample) {
        const up = d.state === 'online' || t < d.lastSeen / 1000;
        if (!up) continue;
        online++;
        hashrate += this.hashrateAt(d, t);
      }
      return { t, hashrate: hashrate * scale, devices: this.devices.length, online: Math.round(online * scale) };
    });
  }

  // POST /api/devices/paste as the agent answers it: every line checked
  // first, nothing added when one is wrong, copies and listed ones left out.
  pasteDevices(body) {
    if (typeof body.text !== 'string') return [400, { error: 'informe a lista em "text", um equipamento por linha' }];
    const bad = [];
    const wanted = new Map();  // id -> {line, body}
    const repeated = [];
    body.text.replace(/^\uFEFF/, '').split('\n').forEach((raw, i) => {
      const line = raw.trim();
      if (!line || line.startsWith('#')) return;
      const fields = line.split(/[;\t]/).map((f) => f.trim());
      if (fields.length > 3) return bad.push({ line: i + 1, error: 'campos demais: use endereço[:porta];nome;grupo' });
      const m = /^(\[[^\]]*\]|[^:]*)(?::(\d*))?$/.exec(fields[0]);
      const device = { host: m ? m[1] : fields[0], name: fields[1] || '', group: fields[2] || '' };
      if (m && m[2] !== undefined) device.port = /^\d+$/.test(m[2]) ? Number(m[2]) : -1;
      const error = this.deviceError(device);
      if (error) return bad.push({ line: i + 1, error });
      const id = `${device.host}:${device.port ?? 4028}`;
      const first = wanted.get(id);
      if (!first) wanted.set(id, { line: i + 1, body: device });
      else if (first.body.name === device.name && first.body.group === device.group) repeated.push({ line: i + 1, firstLine: first.line });
      else bad.push({ line: i + 1, error: `o endereço ${id} já está na linha ${first.line} com outro nome ou grupo` });
    });
    if (bad.length > 0) {
      const error = bad.length === 1 ? `a linha ${bad[0].line} não é válida: ${bad[0].error}` : `${bad.length} linhas não são válidas`;
      return [400, { error: `${error}; nada foi adicionado`, lines: bad.slice(0, 100), invalidLines: bad.length }];
    }
    if (wanted.size === 0) return [400, { error: 'a lista não tem nenhum equipamento' }];
    const added = [];
    const alreadyListed = [];
    for (const [id, { line, body: device }] of wanted) {
      if (this.find(id)) alreadyListed.push({ line, id });
      else added.push(this.addDevice(device)[1].id);
    }
    return [added.length > 0 ? 201 : 200, { added, alreadyListed, repeated }];
  }

  // Why the agent would refuse to add `body`, or null.
  deviceError(body) {
    const host = typeof body.host === 'string' ? body.host.trim() : '';
    const ipv4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
    const hostname = /^(?=.{1,253}$)[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?(\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)*$/i;
    const ipv6 = /^\[[0-9a-f:.]+\]$/i;
    if (!host || !(ipv4.test(host) || ipv6.test(host) || (hostname.test(host) && !/^[\d.]+$/.test(host)))) {
      return 'Endereço inválido: informe um IPv4, um IPv6 entre colchetes ou um nome de máquina.';
    }
    const port = body.port === undefined ? 4028 : body.port;
    if (!Number.isInteger(port) || port < 1 || port > 65535) return 'Porta inválida: use um número inteiro de 1 a 65535.';
    for (const key of ['name', 'group']) {
      if (body[key] !== undefined && (typeof body[key] !== 'string' || body[key].length > 64)) {
        return `${key === 'name' ? 'Nome' : 'Grupo'} inválido: use até 64 caracteres.`;
      }
    }
    return null;
  }

  addDevice(body) {
    const error = this.deviceError(body);
    if (error) return [400, { error }];
    const host = body.host.trim();
    const port = body.port === undefined ? 4028 : body.port;
    const id = `${host}:${port}`;
    if (this.find(id)) return [409, { error: 'Este dispositivo já está na lista.' }];
    const d = {
      seed: 0.5, host, port, name: body.name || '', group: body.group || '', kind: MODELS[0],
      online: false, state: 'offline', stateSince: null, bootedAt: this.now(), lastSeen: null, offlineSince: null, error: null, alerts: [],
      fanDead: false, hot: false, addedAt: this.now(),
    };
    this.devices.push(d);
    return [201, this.toJson(d)];
  }

  updateDevice(id, body) {
    const d = this.find(id);
    if (!d) return [404, { error: 'equipamento não encontrado' }];
    if (this.refuseUpdates.has(id)) return [500, { error: this.refuseUpdates.get(id) }];
    for (const key of ['name', 'group']) {
      if (body[key] !== undefined && (typeof body[key] !== 'string' || body[key].length > 64)) {
        return [400, { error: `${key === 'name' ? 'Nome' : 'Grupo'} inválido: use até 64 caracteres.` }];
      }
    }
    const figures = { powerWatts: [100000, 'potência nominal inválida'], expectedHashrate: [1e21, 'hashrate esperado inválido'] };
    for (const [key, [max, error]] of Object.entries(figures)) {
      const value = body[key];
      if (value !== undefined && value !== null && (typeof value !== 'number' || value <= 0 || value > max)) {
        return [400, { error: `${error}: use um número maior que 0, ou null para apagar` }];
      }
    }
    if (body.name !== undefined) d.name = body.name;
    if (body.group !== undefined) d.group = body.group;
    // A new object: devices copied from another share theirs.
    d.nominal = { powerWatts: null, expectedHashrate: null, ...d.nominal };
    for (const key of Object.keys(figures)) if (body[key] !== undefined) d.nominal[key] = body[key];
    return [200, this.toJson(d)];
  }

  removeDevice(id) {
    const index = this.devices.findIndex((d) => this.idOf(d) === id);
    if (index < 0) return [404, { error: 'equipamento não encontrado' }];
    this.devices.splice(index, 1);
    return [204, null];
  }

  updateSettings(body) {
    const limits = {
      pollSeconds: [5, 3600, 'Intervalo entre consultas inválido: use de 5 a 3600 segundos.'],
      offlineMinutes: [1, 1440, 'Tempo para offline inválido: use de 1 a 1440 minutos.'],
      overheatChipCelsius: [40, 130, 'Limite do chip inválido: use de 40 a 130 °C.'],
      overheatBoardCelsius: [30, 120, 'Limite da placa inválido: use de 30 a 120 °C.'],
      hashrateLowPercent: [1, 99, 'Limite de hashrate baixo inválido: use de 1 a 99 %.'],
    };
    for (const [key, value] of Object.entries(body)) {
      if (key === 'notify') {
        if (typeof value !== 'object' || value === null) return [400, { error: 'Notificações no celular: envie um objeto JSON.' }];
        const telegram = value.telegram || {};
        if (telegram.enabled && (!telegram.botToken || !telegram.chatId)) {
          return [400, { error: 'Telegram: informe o token do bot e o chat para ativar.' }];
        }
        continue;
      }
      if (key === 'notifications' || key === 'notifyRebooted') {
        if (typeof value !== 'boolean') return [400, { error: `${key}: use verdadeiro ou falso.` }];
        continue;
      }
      if (key === 'energy') {
        const tariff = value && value.tariff;
        if (typeof tariff !== 'number' || tariff < 0 || tariff > 100) {
          return [400, { error: 'Tarifa de energia inválida: use um número de 0 a 100 reais por kWh.' }];
        }
        continue;
      }
      const limit = limits[key];
      if (!limit) return [400, { error: `Configuração desconhecida: ${key}.` }];
      if (typeof value !== 'number' || value < limit[0] || value > limit[1]) return [400, { error: limit[2] }];
    }
    const { notify, ...rest } = body;
    Object.assign(this.settings, rest, rest.energy ? { energy: { tariff: rest.energy.tariff } } : {});
    if (notify) {
      const mask = (secret) => (secret && !secret.startsWith('…') ? `…${secret.slice(-4)}` : secret || '');
      const maskURL = (url) => url.replace(/^(https?:\/\/[^/?#]+)([/?].+)$/, (all, origin, tail) => (tail.includes('…') ? all : `${origin}/${mask(tail)}`));
      const next = { ...this.settings.notify, ...notify };
      if (notify.telegram) next.telegram = { ...this.settings.notify.telegram, ...notify.telegram, botToken: mask(notify.telegram.botToken ?? this.settings.notify.telegram.botToken) };
      if (notify.webhooks) {
        next.webhooks = notify.webhooks.map((w) => ({ url: maskURL(w.url), format: w.format || 'json',
          plainHttpLeavesMachine: /^http:\/\/(?!127\.|localhost|\[::1\])/i.test(w.url), secretMissing: false }));
      }
      this.settings.notify = next;
    }
    return [200, this.settings];
  }

  // Parses a range as the agent does; never connects to any of it.
  static parseRange(text) {
    const toInt = (s) => {
      const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(s);
      if (!m || m.slice(1).some((o) => Number(o) > 255)) return null;
      return m.slice(1).reduce((acc, o) => acc * 256 + Number(o), 0);
    };
    let first;
    let last;
    const cidr = /^([\d.]+)\/(\d{1,2})$/.exec(text);
    const span = /^([\d.]+)\s*-\s*([\d.]+)$/.exec(text);
    if (cidr) {
      const base = toInt(cidr[1]);
      const bits = Number(cidr[2]);
      if (base === null || bits > 32) return null;
      const size = 2 ** (32 - bits);
      first = Math.floor(base / size) * size;
      last = first + size - 1;
      if (bits < 31) {
        first++;
        last--;
      }
    } else if (span) {
      first = toInt(span[1]);
      last = toInt(span[2]);
      if (first === null || last === null || last < first) return null;
    } else {
      return null;
    }
    if (last - first + 1 > 65536) return null;
    return { first, last };
  }

  startScan(body) {
    if (this.scan.running) return [409, { error: 'Já há uma busca em andamento.' }];
    const range = typeof body.range === 'string' ? body.range.trim() : '';
    const parsed = Farm.parseRange(range);
    if (!parsed) {
      return [400, { error: 'Faixa inválida: use um bloco CIDR (rede/prefixo) ou um intervalo primeiro-último de IPv4, com até 65.536 endereços.' }];
    }
    const port = body.port === undefined ? 4028 : body.port;
    if (!Number.isInteger(port) || port < 1 || port > 65535) {
      return [400, { error: 'Porta inválida: use um número inteiro de 1 a 65535.' }];
    }
    const total = parsed.last - parsed.first + 1;
    const miners = [];
    for (let a = parsed.first; a <= parsed.last && miners.length < 5; a++) if (a % 50 === 7) miners.push(a);
    this.scanRun = { startedAt: this.now(), parsed, port, miners };
    this.scan = { running: true, range, total, probed: 0, found: [] };
    return [202, this.scan];
  }

  advanceScan() {
    const run = this.scanRun;
    if (!run || !this.scan.running) return;
    const share = Math.min(1, (this.now() - run.startedAt) / this.scanMs);
    this.scan.probed = Math.floor(this.scan.total * share);
    const reached = run.parsed.first + this.scan.probed;
    for (const address of run.miners) {
      if (address >= reached && share < 1) continue;
      const host = [24, 16, 8, 0].map((shift) => Math.floor(address / 2 ** shift) % 256).join('.');
      const id = `${host}:${run.port}`;
      if (this.scan.found.includes(id)) continue;
      this.scan.found.push(id);
      if (!this.find(id)) {
        this.devices.push({
          seed: (address % 97) / 97, host, port: run.port, name: '', group: '', kind: MODELS[address % MODELS.length],
          online: true, state: 'online', stateSince: this.now(), bootedAt: this.now() - 7200000, lastSeen: this.now(), offlineSince: null, error: null,
          alerts: [], fanDead: false, hot: false, addedAt: this.now(),
        });
      }
    }
    if (share >= 1) this.scan.running = false;
  }

  stopScan() {
    this.advanceScan();
    this.scan.running = false;
    return [204, null];
  }
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

// The agent's change counter over the mock's list: a device's version moves
// when its JSON does, and GET /api/devices?since=N answers what changed
// after N, the ids removed, or the whole list ("full": true) for a version
// this mock did not give; the ETag names the version and the other members.
class Versions {
  constructor() {
    this.first = Date.now() * 1000;
    this.version = this.first;
    this.texts = new Map();     // id -> JSON last seen
    this.versions = new Map();  // id -> version of its last change
    this.removed = [];          // [version, id]
  }

  track(list) {
    const listed = new Set();
    for (const d of list.devices) {
      listed.add(d.id);
      const text = JSON.stringify(d);
      if (this.texts.get(d.id) === text) continue;
      this.texts.set(d.id, text);
      this.versions.set(d.id, ++this.version);
    }
    for (const id of [...this.texts.keys()]) {
      if (listed.has(id)) continue;
      this.texts.delete(id);
      this.versions.delete(id);
      this.removed.push([++this.version, id]);
    }
    list.version = this.version;
    const { devices, ...rest } = list;
    let hash = 5381;
    for (const c of JSON.stringify(rest)) hash = ((hash * 33) ^ c.charCodeAt(0)) >>> 0;
    return `"${this.version}-${hash.toString(16)}"`;
  }

  since(list, since) {
    const full = !(since >= this.first && since <= this.version);
    const devices = full ? list.devices : list.devices.filter((d) => this.versions.get(d.id) > since);
    const removed = full ? [] : [...new Set(this.removed.filter(([v, id]) => v > since && !this.texts.has(id)).map(([, id]) => id))];
    return { ...list, devices, removed, full };
  }
}

function startMock({ devices = 20, port = 0, host = '127.0.0.1', delayMs = 0, version, ...farmOptions } = {}) {
  const farm = new Farm({ devices, ...farmOptions });
  const projectVersion = version || (/project\(corvane VERSION ([\d.]+)/.exec(fs.readFileSync(path.join(ROOT, 'CMakeLists.txt'), 'utf8')) || [])[1];
  const mock = {
    farm,
    delayMs,
    startedAt: Date.now(),
    inFlight: new Map(),      // path -> requests being answered now
    maxInFlight: new Map(),   // path -> the most at once
    requests: [],             // [method, path] of every API request
    notModified: 0,           // 304 answers of GET /api/devices
    versions: new Versions(),
  };

  const send = (res, status, body, headers = {}) => {
    res.writeHead(status, { 'Content-Security-Policy': CSP, 'X-Content-Type-Options': 'nosniff', 'Cache-Control': 'no-store', ...headers });
    res.end(body);
  };
  const json = (res, [status, value]) => {
    if (value === null) send(res, status, '');
    else send(res, status, JSON.stringify(value), { 'Content-Type': 'application/json; charset=utf-8' });
  };

  async function api(req, res, urlPath, query) {
    const method = req.method;
    if (method !== 'GET' && !/^application\/json\b/i.test(req.headers['content-type'] || '')) {
      return json(res, [415, { error: 'Envie o pedido como application/json.' }]);
    }
    const text = await readBody(req);
    let body = {};
    if (text) {
      try {
        body = JSON.parse(text);
      } catch {
        return json(res, [400, { error: 'Corpo JSON inválido.' }]);
      }
    }
    const hours = () => {
      const n = Number(query.get('hours'));
      return Number.isInteger(n) && n >= 1 && n <= 2160 ? n : null;
    };
    const deviceMatch = /^\/api\/devices\/([^/]+)(\/history)?$/.exec(urlPath);
    if (urlPath === '/api/devices' && method === 'GET') {
      const list = farm.list();
      const etag = mock.versions.track(list);
      if (req.headers['if-none-match'] === etag) {
        mock.notModified += 1;
        return send(res, 304, '', { ETag: etag });
      }
      const since = query.has('since') ? Number(query.get('since')) : null;
      const body = since === null ? list : mock.versions.since(list, since);
      return send(res, 200, JSON.stringify(body), { 'Content-Type': 'application/json; charset=utf-8', ETag: etag });
    }
    if (urlPath === '/api/devices' && method === 'POST') return json(res, farm.addDevice(body));
    if (urlPath === '/api/devices/paste' && method === 'POST') return json(res, farm.pasteDevices(body));
    if (deviceMatch) {
      const id = decodeURIComponent(deviceMatch[1]);
      if (deviceMatch[2] && method === 'GET') {
        const d = farm.find(id);
        if (!d) return json(res, [404, { error: 'equipamento não encontrado' }]);
        const h = hours();
        if (!h) return json(res, [400, { error: 'Período inválido: use de 1 a 2160 horas.' }]);
        return json(res, [200, { points: farm.deviceHistory(d, h) }]);
      }
      if (!deviceMatch[2] && method === 'GET') {
        const d = farm.find(id);
        if (!d) return json(res, [404, { error: 'equipamento não encontrado' }]);
        farm.openDueAlerts(d);
        return json(res, [200, farm.toJson(d)]);
      }
      if (!deviceMatch[2] && method === 'PUT') return json(res, farm.updateDevice(id, body));
      if (!deviceMatch[2] && method === 'DELETE') return json(res, farm.removeDevice(id));
    }
    if (urlPath === '/api/history' && method === 'GET') {
      const h = hours();
      if (!h) return json(res, [400, { error: 'Período inválido: use de 1 a 2160 horas.' }]);
      return json(res, [200, { points: farm.farmHistory(h) }]);
    }
    if (urlPath === '/api/scan' && method === 'GET') {
      farm.advanceScan();
      return json(res, [200, farm.scan]);
    }
    if (urlPath === '/api/scan' && method === 'POST') return json(res, farm.startScan(body));
    if (urlPath === '/api/scan' && method === 'DELETE') return json(res, farm.stopScan());
    if (urlPath === '/api/scan/networks' && method === 'GET') return json(res, [200, { networks: farm.networks }]);
    if (urlPath === '/api/settings' && method === 'GET') return json(res, [200, farm.settings]);
    if (urlPath === '/api/energy' && method === 'GET') return json(res, [200, farm.energy()]);
    if (urlPath === '/api/alert-kinds' && method === 'GET') return json(res, [200, farm.alertKinds()]);
    if (urlPath === '/api/settings' && method === 'PUT') return json(res, farm.updateSettings(body));
    if (urlPath === '/api/notify/test' && method === 'POST') {
      return json(res, [200, { results: [{ channel: 'telegram', ok: true }, { channel: 'webhook:0', ok: false, error: 'HTTP 503 de https://ntfy.example.net/…q1w2' }] }]);
    }
    if (urlPath === '/api/alerts' && method === 'GET') {
      const limit = Math.max(1, Math.min(1000, Number(query.get('limit')) || 100));
      const alerts = [...farm.alertLog].sort((a, b) => b.since.localeCompare(a.since)).slice(0, limit);
      return json(res, [200, { alerts }]);
    }
    if (urlPath === '/api/status' && method === 'GET') {
      const list = farm.list();
      return json(res, [200, {
        app: 'corvane-monitor', version: projectVersion, uptimeSeconds: Math.floor((Date.now() - mock.startedAt) / 1000),
        startWithSystem: true, tray: false, startup: false, devices: list.totals.devices, online: list.totals.online,
        trayIcon: false,
      }]);
    }
    return json(res, [404, { error: 'Caminho desconhecido.' }]);
  }

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://mock');
    const urlPath = url.pathname;
    if (urlPath.startsWith('/api/')) {
      mock.requests.push([req.method, urlPath]);
      const now = (mock.inFlight.get(urlPath) || 0) + 1;
      mock.inFlight.set(urlPath, now);
      mock.maxInFlight.set(urlPath, Math.max(now, mock.maxInFlight.get(urlPath) || 0));
      res.on('close', () => mock.inFlight.set(urlPath, mock.inFlight.get(urlPath) - 1));
      if (mock.delayMs > 0) await new Promise((resolve) => setTimeout(resolve, mock.delayMs));
      try {
        await api(req, res, urlPath, url.searchParams);
      } catch (err) {
        json(res, [500, { error: `Erro interno do simulador: ${err.message}` }]);
      }
      return;
    }
    const file = req.method === 'GET' ? staticFile(urlPath) : null;
    if (!file || !fs.existsSync(file)) return send(res, 404, 'não encontrado\n', { 'Content-Type': 'text/plain; charset=utf-8' });
    const type = urlPath === '/favicon.ico' ? 'image/png' : TYPES[path.extname(file)];
    send(res, 200, fs.readFileSync(file), { 'Content-Type': type });
  });

  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      const address = server.address();
      mock.url = `http://${host}:${address.port}`;
      mock.close = () => new Promise((done) => {
        server.closeAllConnections();
        server.close(() => done());
      });
      resolve(mock);
    });
  });
}

module.exports = { startMock, Farm, staticFile, CSP };

if (require.main === module) {
  const { values } = parseArgs({
    options: {
      port: { type: 'string', default: '8845' },
      devices: { type: 'string', default: '20' },
      'delay-ms': { type: 'string', default: '0' },
    },
  });
  startMock({ port: Number(values.port), devices: Number(values.devices), delayMs: Number(values['delay-ms']) }).then((mock) => {
    console.log(`dashboard mock on ${mock.url} with ${mock.farm.devices.length} devices`);
    const stop = () => mock.close().then(() => process.exit(0));
    process.on('SIGINT', stop);
    process.on('SIGTERM', stop);
  });
}
