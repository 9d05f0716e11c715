'use strict';
// The dashboard in a real headless Chromium against the real agent: 20
// simulated miners of mixed makes on 127.0.50.x, `corvane-monitor
// --no-browser` in a temporary HOME whose state.json lists them (polled every
// second, offline after six seconds without an answer) and whose history
// file was seeded with six hours of readings. The overview's numbers match
// GET /api/devices and its chart spans 24 hours; a stopped miner turns its
// row offline and its alert reaches the alert log; a miner answering what
// cannot be read shows "Sem leitura", apart from the offline one; after a
// restart of the agent every open alert is open once and the log agrees
// with the badge; the detail view draws its charts from the SQLite
// history; a device is added, renamed, regrouped and removed through the page
// (state.json follows), and a pasted list is added whole or, with a bad line,
// not at all; the CSV buttons name files the agent serves; an invalid
// address shows the agent's message, and so
// does an invalid setting, while a valid one is saved to state.json; a scan
// of 127.0.50.32/27 shows its progress and finds the miners there; the
// page's CSP is never violated.
//
//   node dashboard_agent_test.js --monitor EXE --minersim EXE --seed EXE --output DIR [--only TEXT]
//
// Exits 0 when every scenario passed, 1 on a failure, 77 (skipped) when
// Chromium or playwright-core is missing, unless CI is "true". Port 8844 must
// be free; nothing here talks to an address outside 127.0.0.0/8.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { parseArgs } = require('node:util');

const { shapeDifferences, readingsShown } = require('./api_shape');
const { ChromiumApp, waitFor } = require('./chromium_app');
const { startMock } = require('./dashboard_mock');
const {
  WAIT_MS, loadChromium, parseHashrate, integerText, api, text, waitText, screenshot, visibleRows, openRoute,
  amberPixels, watchProblems, runScenarios, expectedStatus, chartAxes, assertTimeAxis,
} = require('./dashboard_page');

const AGENT = { url: 'http://127.0.0.1:8844' };
const FIXTURES = path.resolve(__dirname, '..', 'fixtures', 'miners');
const WATCHDOG_MS = 290000;  // below CTest's time-out, so that clean-up still runs
const SEEDED_HOURS = 6;

const PROFILES = [
  'antminer-s19-bmminer', 'whatsminer-m30s', 'antminer-s9-bmminer', 'avalon-1246', 'braiins-s9',
  'antminer-s17-hiveon', 'whatsminer-m20s', 'antminer-s19-vnish', 'antminer-luxos', 'generic-cgminer',
];
const LISTED = Array.from({ length: 20 }, (_, i) => ({
  host: `127.0.50.${i + 1}`,
  profile: PROFILES[i % PROFILES.length],
  name: i % 4 === 3 ? '' : `M-${String(i + 1).padStart(2, '0')}`,
  group: ['Galpão A', 'Galpão B', ''][i % 3],
}));
// Not listed: one for the page to add, and the scan's block 127.0.50.32/27,
// where a miner that never answers keeps the scan running for a while.
const UNLISTED = [
  { host: '127.0.50.21', profile: 'antminer-s19-bmminer' },
  { host: '127.0.50.35', profile: 'whatsminer-m30s' },
  { host: '127.0.50.40', profile: 'antminer-s9-bmminer' },
  { host: '127.0.50.45', profile: 'antminer-s19-bmminer', behaviour: 'silent' },
  { host: '127.0.50.50', profile: 'avalon-1246' },
];
const SCAN_RANGE = '127.0.50.32/27';
const SCAN_FINDS = ['127.0.50.35:4028', '127.0.50.40:4028', '127.0.50.50:4028'];

const idOf = (host) => `${host}:4028`;

function onLoopback(host) {
  assert.match(host, /^127\.\d+\.\d+\.\d+$/, `${host} is a loopback address`);
}

function portTaken(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// A child process of ours that is always ended by its pid before we exit.
class Child {
  constructor(exe, args, options) {
    this.process = spawn(exe, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
    this.output = '';
    const keep = (chunk) => { this.output = (this.output + chunk).slice(-8000); };
    this.process.stdout.on('data', keep);
    this.process.stderr.on('data', keep);
    this.exited = new Promise((resolve) => this.process.once('exit', (code, signal) => resolve({ code, signal })));
  }

  get running() { return this.process.exitCode === null && this.process.signalCode === null; }

  async stop(signal = 'SIGTERM', graceMs = 5000) {
    if (!this.running) return this.exited;
    this.process.kill(signal);
    const timer = setTimeout(() => this.process.kill('SIGKILL'), graceMs);
    const ending = await this.exited;
    clearTimeout(timer);
    return ending;
  }

  kill() {
    if (this.running) this.process.kill('SIGKILL');
  }
}

// The miner simulator, steered through its control socket.
class Simulator {
  constructor(exe, folder, miners) {
    this.controlPath = path.join(folder, 'control.sock');
    const config = path.join(folder, 'sim.json');
    fs.writeFileSync(config, JSON.stringify({
      control: this.controlPath,
      miners: miners.map((m) => ({
        address: m.host, port: 4028, profile: path.join(FIXTURES, `${m.profile}.json`), behaviour: m.behaviour || 'normal',
      })),
    }));
    for (const m of miners) onLoopback(m.host);
    this.child = new Child(exe, ['--config', config], {});
  }

  async ready() {
    await waitFor('the simulator to be ready', () => {
      if (!this.child.running) throw new Error(`the simulator ended: ${this.child.output}`);
      return /^ready$/m.test(this.child.output);
    }, { timeoutMs: 10000 });
  }

  // One control line; resolves with the answer after "ok", rejects on "error".
  command(line) {
    return new Promise((resolve, reject) => {
      const socket = net.createConnection(this.controlPath);
      let answer = '';
      socket.on('data', (chunk) => {
        answer += chunk;
        if (!answer.includes('\n')) return;
        socket.end();
        const first = answer.split('\n')[0];
        if (first.startsWith('ok')) resolve(first.slice(2).trim());
        else reject(new Error(`simulator: ${line}: ${first}`));
      });
      socket.on('error', reject);
      socket.write(`${line}\n`);
    });
  }
}

async function devices() {
  const { status, data } = await api(AGENT, 'GET', '/api/devices');
  assert.equal(status, 200);
  return data;
}

const deviceById = async (id) => (await devices()).devices.find((d) => d.id === id);

function readState(home) {
  return JSON.parse(fs.readFileSync(path.join(home, '.config', 'Corvane', 'state.json'), 'utf8'));
}

// The mock agent the other browser test runs against, put into the same
// states, answers every path the page reads in the real agent's shape, and a
// device that stopped answering keeps its last readings in both.
async function expectMockAnswersLikeTheAgent(realIds) {
  const mock = await startMock({ devices: 6 });
  try {
    const [onlineId, offlineId, unreadableId] = mock.farm.devices.slice(0, 3).map((d) => mock.farm.idOf(d));
    mock.farm.setOffline(offlineId, true, Date.now() - 10 * 60000);
    mock.farm.setUnreadable(unreadableId, 'resposta inválida');
    const mockIds = { online: onlineId, offline: offlineId, unreadable: unreadableId };
    const get = async (server, urlPath) => {
      const { status, data } = await api(server, 'GET', urlPath);
      assert.equal(status, 200, `${urlPath} from ${server.url}`);
      return data;
    };
    const differences = [];
    const real = await get(AGENT, '/api/devices');
    const mocked = await get(mock, '/api/devices');
    differences.push(...shapeDifferences({ ...real, devices: [] }, { ...mocked, devices: [] }, '/api/devices'));
    for (const state of ['online', 'offline', 'unreadable']) {
      const a = real.devices.find((d) => d.id === realIds[state]);
      const b = mocked.devices.find((d) => d.id === mockIds[state]);
      assert.equal(a.state, state);
      assert.equal(b.state, state);
      differences.push(...shapeDifferences(a, b, `/api/devices ${state} device`));
      assert.deepEqual(readingsShown(b), readingsShown(a), `readings a ${state} device shows`);
    }
    const paths = ['/api/status', '/api/settings', '/api/alert-kinds', '/api/alerts?limit=50', '/api/scan',
      '/api/scan/networks', '/api/history?hours=24', '/api/devices?since=1', '/api/energy'];
    for (const urlPath of paths) differences.push(...shapeDifferences(await get(AGENT, urlPath), await get(mock, urlPath), urlPath));
    const history = '/history?hours=24';
    differences.push(...shapeDifferences(await get(AGENT, `/api/devices/${realIds.online}${history}`),
      await get(mock, `/api/devices/${mockIds.online}${history}`), `/api/devices/<id>${history}`));
    assert.deepEqual(differences, [], 'the mock answers as the agent does');
  } finally {
    await mock.close();
  }
}

const scenarios = [
  {
    name: 'overview: totals, rows and the farm chart match the agent once every miner answers',
    async run({ page, shots }) {
      await waitFor('all 20 miners online', async () => (await devices()).totals.online === 20, { timeoutMs: WAIT_MS });
      await openRoute(page, AGENT, '#/');
      await page.waitForFunction(() => document.querySelectorAll('#device-rows tr.row').length === 20, null, { timeout: WAIT_MS });
      const data = await devices();
      await waitText(page, '#total-devices', integerText(data.totals.devices));
      await waitText(page, '#total-online', integerText(data.totals.online));
      await waitText(page, '#total-alerts', integerText(data.totals.alerts));
      assert.equal(await text(page, '#table-count'), integerText(20));
      const shown = parseHashrate(await text(page, '#total-hashrate'));
      assert.ok(data.totals.hashrate > 0);
      assert.ok(Math.abs(shown - data.totals.hashrate) / data.totals.hashrate < 0.01,
        `total hashrate ${shown} is the API's ${data.totals.hashrate}`);

      const byId = new Map(data.devices.map((d) => [d.id, d]));
      const rows = await visibleRows(page);
      assert.deepEqual(rows.map((r) => r.id).sort(), LISTED.map((m) => idOf(m.host)).sort());
      for (const row of rows) {
        const device = byId.get(row.id);
        assert.equal(row.status, expectedStatus(device), `status of ${row.id}`);
        assert.equal(row.cells[1].includes(device.name || device.id), true, `name of ${row.id}: ${row.cells[1]}`);
        if (device.model) assert.ok(row.cells[2].includes(device.model), `model of ${row.id}: ${row.cells[2]}`);
      }

      // The farm's 24 hours come from the seeded history file.
      await page.waitForSelector('#farm-chart .uplot canvas', { timeout: WAIT_MS });
      await page.waitForFunction(() => document.querySelector('#farm-chart .chart-empty')?.hidden !== false, null, { timeout: WAIT_MS });
      await waitFor('the farm chart to be drawn', async () => (await amberPixels(page, '#farm-chart canvas')) > 200);
      // The seeded six hours on a 24 h axis: the whole day, labelled by the clock.
      assertTimeAxis(await chartAxes(page, '#farm-chart'), 24, 'farm chart');
      await screenshot(page, shots('agent-overview'));
    },
  },
  {
    name: 'a stopped simulator miner turns its row offline, and its offline alert reaches the alert log by name',
    async run({ page, sim }) {
      await openRoute(page, AGENT, '#/');
      const miner = LISTED[2];
      const id = idOf(miner.host);
      const row = `#device-rows tr[data-id="${id}"]`;
      await page.waitForSelector(`${row}:not([data-status="offline"])`, { timeout: WAIT_MS });
      await sim.command(`stop ${id}`);
      try {
        await page.waitForSelector(`${row}[data-status="offline"]`, { timeout: WAIT_MS });
        assert.equal(await text(page, `${row} .status-text`), 'Offline');
        const device = await deviceById(id);
        assert.equal(device.online, false);
        assert.equal(device.error, 'conexão recusada');
        await waitText(page, '#total-online', integerText((await devices()).totals.online));
        assert.equal(await text(page, '#total-online'), integerText(19));

        // offlineMinutes is 0,1 here: the alert starts six seconds on.
        await waitFor('the offline alert', async () => (await deviceById(id)).alerts.some((a) => a.kind === 'offline'),
          { timeoutMs: WAIT_MS });
        await openRoute(page, AGENT, '#/alerts');
        const logged = `#alerts-rows tr.is-alert:has(a.device-link[href="#/device/${encodeURIComponent(id)}"])`;
        await page.waitForSelector(logged, { timeout: WAIT_MS });
        const cells = await page.$$eval(`${logged} td`, (tds) => tds.map((td) => td.textContent.trim()));
        assert.deepEqual([cells[0], cells[1], cells[3]], ['Offline', miner.name, 'em andamento']);
      } finally {
        await sim.command(`start ${id}`);
      }
    },
  },
  {
    name: 'states: a miner whose replies cannot be read is "Sem leitura" with the reason, not offline; a stopped one is offline',
    async run({ page, sim, shots }) {
      const garbled = idOf(LISTED[5].host);
      const stopped = idOf(LISTED[6].host);
      await waitFor('all 20 miners online', async () => (await devices()).totals.online === 20, { timeoutMs: WAIT_MS });
      await openRoute(page, AGENT, '#/');
      await sim.command(`behaviour ${garbled} http`);
      await sim.command(`stop ${stopped}`);
      try {
        await waitFor('one unreadable and one offline', async () => {
          const { totals } = await devices();
          return totals.unreadable === 1 && totals.offline === 1;
        }, { timeoutMs: WAIT_MS });
        const unreadable = await deviceById(garbled);
        assert.equal(unreadable.state, 'unreadable');
        assert.equal(unreadable.online, false);
        assert.ok(unreadable.error, 'the reason is given');
        assert.equal(unreadable.offlineSince, null, 'an answering miner is never offline');
        const offline = await deviceById(stopped);
        assert.equal(offline.state, 'offline');
        assert.ok(Date.parse(offline.offlineSince) >= Date.parse(offline.lastSeen), 'offline after it was last seen');

        const row = (id) => `#device-rows tr[data-id="${id}"]`;
        await page.waitForSelector(`${row(garbled)}[data-status="unreadable"]`, { timeout: WAIT_MS });
        await page.waitForSelector(`${row(stopped)}[data-status="offline"]`, { timeout: WAIT_MS });
        assert.equal(await text(page, `${row(garbled)} .status-text`), 'Sem leitura');
        await waitText(page, `${row(garbled)} .status-reason`, (await deviceById(garbled)).error);
        assert.equal(await text(page, `${row(stopped)} .status-text`), 'Offline');
        await waitText(page, '#total-offline', '1 offline');
        await waitText(page, '#total-unreadable', '1 sem leitura');
        await waitText(page, '#total-online', '18');
        // Both keep their last readings, dimmed.
        for (const id of [garbled, stopped]) {
          assert.ok(await page.locator(row(id)).evaluate((r) => r.classList.contains('is-stale')), `${id} dimmed`);
          assert.match(await text(page, `${row(id)} .stale-note`), /^último valor às \d\d:\d\d$/);
        }

        // Past offlineMinutes (six seconds here): the stopped one has its offline alert, the other none.
        await waitFor('the offline alert', async () => (await deviceById(stopped)).alerts.some((a) => a.kind === 'offline'),
          { timeoutMs: WAIT_MS });
        await new Promise((resolve) => setTimeout(resolve, 2000));
        assert.deepEqual((await deviceById(garbled)).alerts.filter((a) => a.kind === 'offline'), []);
        await waitText(page, `${row(stopped)} .status-text`, 'Offline');
        await screenshot(page, shots('agent-states'));
        await expectMockAnswersLikeTheAgent({ online: idOf(LISTED[0].host), offline: stopped, unreadable: garbled });
      } finally {
        await sim.command(`behaviour ${garbled} normal`);
        await sim.command(`start ${stopped}`);
      }
      await waitFor('all 20 miners online again', async () => (await devices()).totals.online === 20, { timeoutMs: WAIT_MS });
    },
  },
  {
    name: 'alert log after a restart: one open alert per device and kind, the log\'s count equals the badge',
    async run({ page, sim, restartAgent, shots }) {
      const down = [LISTED[8], LISTED[9]].map((m) => idOf(m.host));
      for (const id of down) await sim.command(`stop ${id}`);
      try {
        await waitFor('both offline alerts', async () => {
          const { devices: all } = await devices();
          return down.every((id) => all.find((d) => d.id === id).alerts.some((a) => a.kind === 'offline'));
        }, { timeoutMs: WAIT_MS });
        const openBefore = ((await api(AGENT, 'GET', '/api/alerts?limit=5000')).data.alerts).filter((a) => !a.ended);

        await restartAgent();
        // A few polls of the restarted agent: the devices are still down.
        await new Promise((resolve) => setTimeout(resolve, 4000));
        const { alerts } = (await api(AGENT, 'GET', '/api/alerts?limit=5000')).data;
        const open = alerts.filter((a) => !a.ended);
        const keys = open.map((a) => `${a.device} ${a.kind}`);
        assert.equal(new Set(keys).size, keys.length, `never two open alerts of one device and kind: ${keys}`);
        for (const id of down) assert.ok(keys.includes(`${id} offline`), `${id}'s offline alert is still open`);
        // Whatever else was open stays open once, not twice.
        for (const a of openBefore) {
          assert.equal(open.filter((b) => b.device === a.device && b.kind === a.kind).length, 1, `${a.device} ${a.kind}`);
        }
        const { totals } = await devices();
        assert.equal(open.length, totals.alerts, 'the log\'s open alerts are the badge\'s');

        await openRoute(page, AGENT, '#/alerts');
        await waitText(page, '#alerts-count', `${integerText(alerts.length)} · ${integerText(open.length)} ${open.length === 1 ? 'ativo' : 'ativos'}`);
        await waitText(page, '#nav-alerts', integerText(totals.alerts));
        assert.equal(await page.locator('#alerts-rows tr.is-alert').count(), open.length);
        const titles = await page.$$eval('#alerts-rows tr.is-alert td:first-child', (tds) => tds.map((td) => td.textContent.trim()));
        assert.deepEqual(titles, open.map((a) => a.title));
        await screenshot(page, shots('agent-alerts-after-restart'));
      } finally {
        for (const id of down) await sim.command(`start ${id}`);
      }
      await waitFor('the offline alerts end', async () => {
        const { alerts } = (await api(AGENT, 'GET', '/api/alerts?limit=5000')).data;
        return !alerts.some((a) => !a.ended && down.includes(a.device) && a.kind === 'offline');
      }, { timeoutMs: WAIT_MS });
    },
  },
  {
    name: 'detail view: readings, and charts drawn from the SQLite history',
    async run({ page, agentStarted, shots }) {
      await openRoute(page, AGENT, '#/');
      const id = idOf(LISTED[0].host);
      // The table sorts by state, and the miners the scenario before stopped
      // come back one by one: wait until its order holds across a refresh
      // (3 s), or the click may land on a row that has just moved there.
      const order = () => page.$$eval('#device-rows tr[data-id]', (rows) => rows.map((r) => r.dataset.id).join(' '));
      await waitFor('the device table to keep its order', async () => {
        const before = await order();
        await new Promise((resolve) => setTimeout(resolve, 3500));
        return before === await order();
      }, { timeoutMs: WAIT_MS });
      await page.click(`#device-rows tr[data-id="${id}"] a.device-link`);
      await page.waitForSelector('#view-device.active', { timeout: WAIT_MS });
      assert.equal(new URL(page.url()).hash, `#/device/${encodeURIComponent(id)}`);
      const device = await deviceById(id);
      await waitText(page, '#device-title', device.name || device.id);
      assert.equal(await page.locator('#device-boards tbody tr').count(), device.boards.length);
      assert.equal(await page.locator('#device-pools tbody tr').count(), device.pools.length);
      assert.equal(await page.locator('#device-fans .fan').count(), device.fans.length);

      // Points from before the agent started can only come from the file.
      const { points } = (await api(AGENT, 'GET', `/api/devices/${encodeURIComponent(id)}/history?hours=24`)).data;
      assert.ok(points.length >= SEEDED_HOURS * 60 - 2, `${points.length} points`);
      assert.ok(points[0].t < agentStarted / 1000 - 3600, 'the first point is older than the agent');
      for (const chart of ['#device-chart-hashrate', '#device-chart-temperature']) {
        await page.waitForSelector(`${chart} .uplot canvas`, { timeout: WAIT_MS });
        assert.equal(await page.locator(`${chart} .chart-empty`).isHidden(), true);
      }
      await waitFor('the hashrate line', async () => (await amberPixels(page, '#device-chart-hashrate canvas')) > 200);
      for (const chart of ['#device-chart-hashrate', '#device-chart-temperature']) assertTimeAxis(await chartAxes(page, chart), 24, chart);
      await screenshot(page, shots('agent-device'), true);
    },
  },
  {
    name: 'manage: an invalid address shows the agent\'s message; add, rename, regroup and remove',
    async run({ page, home }) {
      await openRoute(page, AGENT, '#/manage');
      await page.waitForSelector('#manage-list li', { timeout: WAIT_MS });
      const listedBefore = readState(home).devices.length;

      // The agent's own answer to the same request tells the text to expect.
      const invalid = '300.1.2.3';
      const refused = await api(AGENT, 'POST', '/api/devices', { host: invalid, port: 4028 });
      assert.equal(refused.status, 400);
      assert.ok(refused.data.error);
      await page.fill('#add-host', invalid);
      await page.click('#add-submit');
      await waitText(page, '#add-host-error', refused.data.error);
      assert.equal(await page.getAttribute('#add-host', 'aria-invalid'), 'true');
      assert.equal(readState(home).devices.length, listedBefore);

      const host = UNLISTED[0].host;
      const id = idOf(host);
      await page.fill('#add-host', host);
      await page.fill('#add-name', 'Bancada-01');
      await page.fill('#add-group', 'Bancada');
      await page.click('#add-submit');
      const row = `#manage-list li[data-id="${id}"]`;
      await page.waitForSelector(row, { timeout: WAIT_MS });
      assert.equal(await page.locator('#add-host-error').isHidden(), true);
      assert.deepEqual(readState(home).devices.at(-1), { host, port: 4028, name: 'Bancada-01', group: 'Bancada' });
      // The new device is polled: the simulator behind it answers.
      await waitFor(`${id} online`, async () => (await deviceById(id))?.online === true, { timeoutMs: WAIT_MS });

      await page.click(`${row} button:has-text("Editar")`);
      await page.fill(`${row} .edit-form input >> nth=0`, 'Bancada-02');
      await page.fill(`${row} .edit-form input >> nth=1`, 'Galpão B');
      await page.click(`${row} .edit-form button[type=submit]`);
      await waitText(page, `${row} .device-link`, 'Bancada-02');
      const renamed = await deviceById(id);
      assert.deepEqual([renamed.name, renamed.group], ['Bancada-02', 'Galpão B']);
      assert.deepEqual(readState(home).devices.at(-1), { host, port: 4028, name: 'Bancada-02', group: 'Galpão B' });

      await page.click(`${row} button:has-text("Remover")`);
      await page.waitForSelector('#confirm-dialog[open]', { timeout: WAIT_MS });
      assert.equal(await text(page, '#confirm-title'), 'Remover Bancada-02?');
      await page.click('#confirm-cancel');
      await page.waitForSelector('#confirm-dialog', { state: 'hidden', timeout: WAIT_MS });
      assert.ok(await deviceById(id), 'Cancelar keeps the device');
      await page.click(`${row} button:has-text("Remover")`);
      await page.click('#confirm-ok');
      await page.waitForSelector(row, { state: 'detached', timeout: WAIT_MS });
      assert.equal(await deviceById(id), undefined);
      assert.equal(readState(home).devices.some((d) => d.host === host), false);
      assert.equal(readState(home).devices.length, listedBefore);
    },
  },
  {
    name: 'data: a pasted list with a bad line adds nothing and names the line; the CSV buttons download the agent\'s files',
    async run({ page, home, shots }) {
      await openRoute(page, AGENT, '#/manage');
      await page.waitForSelector('#manage-list li', { timeout: WAIT_MS });
      const before = fs.readFileSync(path.join(home, '.config', 'Corvane', 'state.json'), 'utf8');
      const listedBefore = readState(home).devices.length;
      const host = UNLISTED[0].host;
      const id = idOf(host);

      await page.click('#add-mode .seg[data-mode="paste"]');
      assert.equal(await page.locator('#add-form').isHidden(), true);
      await page.fill('#paste-text', `# bancada\n${host};Colado-01;Bancada\n127.0.50.300;ruim\n`);
      await page.click('#paste-submit');
      await page.waitForSelector('#paste-error:not([hidden]) li', { timeout: WAIT_MS });
      assert.match(await text(page, '#paste-error'), /^Nada foi adicionado: corrija esta linha/);
      assert.match(await text(page, '#paste-error li'), /^Linha 3: /);
      assert.equal(await page.getAttribute('#paste-text', 'aria-invalid'), 'true');
      await screenshot(page, shots('agent-paste-error'));
      assert.equal(fs.readFileSync(path.join(home, '.config', 'Corvane', 'state.json'), 'utf8'), before);

      // Corrected: the new one added, a listed one and a repeated line left as they are.
      await page.fill('#paste-text', `${host};Colado-01;Bancada\n\n${LISTED[0].host};outro nome\n${host};Colado-01;Bancada\n`);
      await page.click('#paste-submit');
      await page.waitForSelector(`#manage-list li[data-id="${id}"]`, { timeout: WAIT_MS });
      assert.equal(await page.locator('#paste-error').isHidden(), true);
      assert.equal(await page.inputValue('#paste-text'), '');
      assert.match(await text(page, '#toasts'), /1 dispositivo adicionado; 1 já estava na lista; 1 linha repetida/);
      const state = readState(home);
      assert.equal(state.devices.length, listedBefore + 1);
      assert.deepEqual(state.devices.at(-1), { host, port: 4028, name: 'Colado-01', group: 'Bancada' });
      assert.equal(state.devices.find((d) => d.host === LISTED[0].host).name, LISTED[0].name);
      await page.click('#add-mode .seg[data-mode="one"]');
      assert.equal(await page.locator('#paste-form').isHidden(), true);

      // Each button names a file the agent serves as CSV for a spreadsheet.
      await openRoute(page, AGENT, '#/');
      await screenshot(page, shots('agent-overview-export'));
      const csvOf = async (selector) => {
        const href = await page.getAttribute(selector, 'href');
        const response = await fetch(AGENT.url + href);
        assert.equal(response.status, 200, href);
        assert.equal(response.headers.get('content-type'), 'text/csv; charset=utf-8');
        assert.match(response.headers.get('content-disposition'), /^attachment; filename="corvane-[a-z0-9.-]+\.csv"$/);
        const body = Buffer.from(await response.arrayBuffer());
        assert.deepEqual([...body.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
        return body.subarray(3).toString('utf8').split('\r\n').filter(Boolean).map((line) => line.split(';'));
      };
      const listed = await csvOf('#export-devices');
      assert.equal(listed[0][0], 'Equipamento');
      const ids = listed.slice(1).map((row) => row[0]);
      for (const d of readState(home).devices) assert.ok(ids.includes(idOf(d.host)), d.host);
      assert.equal((await csvOf('#export-alerts'))[0][0], 'Equipamento');
      await openRoute(page, AGENT, `#/device/${encodeURIComponent(idOf(LISTED[0].host))}`);
      await page.click('#device-range .seg[data-hours="1"]');
      assert.match(await page.getAttribute('#device-export', 'href'), /hours=1&device=127\.0\.50\.1%3A4028$/);
      const minutes = await csvOf('#device-export');
      assert.equal(minutes[0][0], 'Data e hora');
      assert.ok(minutes.length > 1, 'the last hour has rows');
      for (const row of minutes.slice(1)) assert.equal(row[1], idOf(LISTED[0].host));

      assert.equal((await api(AGENT, 'DELETE', `/api/devices/${encodeURIComponent(id)}`)).status, 204);
    },
  },
  {
    name: 'settings: the agent\'s message beside the field; a valid change reaches state.json',
    async run({ page, home }) {
      await openRoute(page, AGENT, '#/settings');
      await page.waitForFunction(() => document.querySelector('#set-offlineMinutes').value !== '', null, { timeout: WAIT_MS });
      assert.equal(await page.inputValue('#set-offlineMinutes'), '0,1');
      const refused = await api(AGENT, 'PUT', '/api/settings', { overheatChipCelsius: 200 });
      assert.equal(refused.status, 400);
      await page.fill('#set-overheatChipCelsius', '200');
      await page.click('#settings-save');
      await waitText(page, '#set-overheatChipCelsius-error', refused.data.error);
      assert.equal(readState(home).settings.overheatChipCelsius, undefined);

      await page.fill('#set-overheatChipCelsius', '92,5');
      await page.click('label[for="set-notifications"]');
      await page.click('#settings-save');
      await waitText(page, '#settings-message', 'Salvo.');
      const { settings } = readState(home);
      assert.equal(settings.overheatChipCelsius, 92.5);
      assert.equal(settings.notifications, false);
      assert.equal(settings.offlineMinutes, 0.1, 'the other settings are kept as they were');
      assert.equal(settings.pollSeconds, 1);
      const applied = (await api(AGENT, 'GET', '/api/settings')).data;
      assert.deepEqual([applied.overheatChipCelsius, applied.notifications], [92.5, false]);
    },
  },
  {
    name: `scan of ${SCAN_RANGE}: progress while it runs, then the miners it found`,
    async run({ page, home }) {
      await openRoute(page, AGENT, '#/manage');
      await page.waitForSelector('#manage-list li', { timeout: WAIT_MS });
      await page.fill('#scan-range', SCAN_RANGE);
      await page.click('#scan-start');
      // The miner at .45 accepts and never answers: the scan runs until its
      // identification times out.
      await page.waitForFunction((range) => document.querySelector('#scan-text').textContent
        .startsWith(`${range}: `) && / de 30 endereços verificados/.test(document.querySelector('#scan-text').textContent),
      SCAN_RANGE, { timeout: WAIT_MS });
      assert.equal(await page.locator('#scan-stop').isVisible(), true);
      assert.equal((await api(AGENT, 'GET', '/api/scan')).data.running, true);

      await page.waitForFunction(() => /concluída/.test(document.querySelector('#scan-text').textContent), null, { timeout: 30000 });
      const scan = (await api(AGENT, 'GET', '/api/scan')).data;
      assert.equal(scan.running, false);
      assert.deepEqual([...scan.found].sort(), SCAN_FINDS);
      assert.equal(await text(page, '#scan-text'), `Busca em ${SCAN_RANGE} concluída: 3 mineradores encontrados.`);
      assert.equal(await page.getAttribute('#scan-track', 'aria-valuenow'), '100');
      assert.equal(await page.locator('#scan-stop').isHidden(), true);
      await page.waitForFunction((n) => document.querySelectorAll('#scan-found li').length === n, SCAN_FINDS.length, { timeout: WAIT_MS });
      const listed = new Set(readState(home).devices.map((d) => idOf(d.host)));
      for (const id of SCAN_FINDS) {
        assert.ok(listed.has(id), `${id} is in state.json`);
        await page.waitForSelector(`#manage-list li[data-id="${id}"]`, { timeout: WAIT_MS });
      }
    },
  },
];

async function main() {
  const { values } = parseArgs({
    options: {
      monitor: { type: 'string' }, minersim: { type: 'string' }, seed: { type: 'string' },
      output: { type: 'string' }, only: { type: 'string' }, docs: { type: 'string' },
    },
  });
  for (const name of ['monitor', 'minersim', 'seed', 'output']) {
    if (!values[name]) throw new Error(`missing --${name}`);
  }
  if (await portTaken(8844)) throw new Error('port 8844 is already taken; this test needs it free');
  const { chromium, scratch } = loadChromium('corvane-dashboard-agent-test-');
  fs.mkdirSync(values.output, { recursive: true });
  const shots = (name) => path.join(values.output, `${name}.png`);

  const home = path.join(scratch, 'home');
  const configDir = path.join(home, '.config', 'Corvane');
  fs.mkdirSync(configDir, { recursive: true, mode: 0o700 });
  fs.mkdirSync(path.join(scratch, 'bin'));
  for (const m of LISTED) onLoopback(m.host);
  fs.writeFileSync(path.join(configDir, 'state.json'), JSON.stringify({
    devices: LISTED.map((m) => ({ host: m.host, port: 4028, name: m.name, group: m.group })),
    settings: { pollSeconds: 1, offlineMinutes: 0.1 },
  }), { mode: 0o600 });
  const seeded = spawnSync(values.seed, [path.join(configDir, 'history.sqlite3'), String(SEEDED_HOURS),
    ...LISTED.map((m) => idOf(m.host))], { encoding: 'utf8' });
  if (seeded.status !== 0) throw new Error(`seeding the history failed: ${seeded.stderr}`);

  const sim = new Simulator(values.minersim, scratch, [...LISTED, ...UNLISTED]);
  let agent = null;
  const app = new ChromiumApp({ profileDir: path.join(scratch, 'profile') });
  cleanup = () => { app.kill(); if (agent) agent.kill(); sim.child.kill(); };
  let outcome = { passed: 0, failed: 1 };
  try {
    await sim.ready();
    // Exactly this environment: no session bus, nothing of the user's; a
    // sanitizer build's options pass on, so that its reports are collected.
    const env = { HOME: home, TMPDIR: scratch, PATH: path.join(scratch, 'bin') };
    for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS']) {
      if (process.env[name] !== undefined) env[name] = process.env[name];
    }
    const startAgent = async () => {
      agent = new Child(values.monitor, ['--no-browser'], { env });
      await waitFor('the agent to serve', async () => {
        if (!agent.running) throw new Error(`the agent ended: ${agent.output}`);
        try {
          const { status, data } = await api(AGENT, 'GET', '/api/status');
          return status === 200 && data.app === 'corvane-monitor';
        } catch {
          return false;
        }
      }, { timeoutMs: 10000 });
    };
    // The same HOME, history file and state: what a user's restart is.
    const restartAgent = async () => {
      const ending = await agent.stop('SIGTERM');
      if (ending.code !== 0) throw new Error(`the agent ended with ${JSON.stringify(ending)}: ${agent.output}`);
      await startAgent();
    };
    const agentStarted = Date.now();
    await startAgent();

    const page = await app.open(chromium, 'about:blank');
    const problems = await watchProblems(page);
    const chosen = scenarios.filter((s) => !values.only || s.name.includes(values.only));
    outcome = await runScenarios(chosen, { page, sim, home, shots, agentStarted, restartAgent }, problems, () => {
      // Other test runs on this machine stop agents by name.
      if (!agent.running) {
        console.log(`  the agent is no longer running (exit ${agent.process.exitCode}, signal ${agent.process.signalCode}): ${agent.output}`);
      }
    });

    const ending = await agent.stop('SIGTERM');
    if (ending.code !== 0) {
      outcome.failed++;
      console.log(`FAIL the agent ended with ${JSON.stringify(ending)}: ${agent.output}`);
    }
  } finally {
    await app.close();
    if (agent) await agent.stop('SIGKILL');
    await sim.child.stop('SIGTERM');
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  if (values.docs) {
    for (const [shot, doc] of [['agent-states', 'dashboard-states-agent'], ['agent-alerts-after-restart', 'dashboard-alerts-after-restart']]) {
      if (fs.existsSync(shots(shot))) fs.copyFileSync(shots(shot), path.join(values.docs, `${doc}.png`));
    }
  }
  console.log(`screenshots in ${values.output}`);
  console.log(`${outcome.passed} passed, ${outcome.failed} failed`);
  return outcome.failed === 0 ? 0 : 1;
}

let cleanup = () => {};

const watchdog = setTimeout(() => {
  console.error(`FAIL: the test did not finish within ${WATCHDOG_MS} ms`);
  cleanup();
  process.exit(1);
}, WATCHDOG_MS);

main().then((status) => {
  clearTimeout(watchdog);
  process.exitCode = status;
}, (err) => {
  clearTimeout(watchdog);
  cleanup();
  console.error(`FAIL: ${err.stack}`);
  process.exitCode = 1;
});
