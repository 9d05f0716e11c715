'use strict';
// The agent's dashboard in a real headless Chromium against the mock agent
// (dashboard_mock.js), served with the agent's Content-Security-Policy: the
// numbers match the API, devices are added, renamed and removed through the
// page, a scan shows its progress, a device going offline turns its row
// offline, the detail view draws its charts, and with 2.000 devices the
// table stays virtualised. Prints the first-paint and update times.
//
//   node dashboard_browser_test.js --output DIR [--docs DIR]
//
// --docs also writes the three screenshots the README shows; --only TEXT
// runs the scenarios whose names hold TEXT. Exits 0 when
// every scenario passed, 1 on a failure, 77 (skipped) when Chromium or
// playwright-core is missing, unless CI is "true".

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');

const { ChromiumApp, waitFor } = require('./chromium_app');
const { startMock } = require('./dashboard_mock');
const {
  WAIT_MS, loadChromium, parseHashrate, integerText, api, text, waitText, screenshot, visibleRows, openRoute,
  amberPixels, watchProblems, runScenarios,
} = require('./dashboard_page');

const WATCHDOG_MS = 230000;

const scenarios = [
  {
    name: 'overview: totals and rows match GET /api/devices; sort and filter',
    async run({ page, mock, shots }) {
      await openRoute(page, mock, '#/');
      await page.waitForSelector('#device-rows tr.row', { timeout: WAIT_MS });
      const { data } = await api(mock, 'GET', '/api/devices');
      await waitText(page, '#total-devices', integerText(data.totals.devices));
      await waitText(page, '#total-online', integerText(data.totals.online));
      await waitText(page, '#total-alerts', integerText(data.totals.alerts));
      assert.equal(await text(page, '#nav-alerts'), integerText(data.totals.alerts));
      const shown = parseHashrate(await text(page, '#total-hashrate'));
      assert.ok(Math.abs(shown - data.totals.hashrate) / data.totals.hashrate < 0.02,
        `total hashrate ${shown} is the API's ${data.totals.hashrate} within the readings' drift`);
      assert.equal(await text(page, '#table-count'), integerText(data.devices.length));

      // Default order: problems first, and each row says what the API says.
      const rows = await visibleRows(page);
      assert.equal(rows.length, data.devices.length, 'all 20 rows fit the window');
      const byId = new Map(data.devices.map((d) => [d.id, d]));
      for (const row of rows) {
        const device = byId.get(row.id);
        const expected = !device.online ? 'offline' : device.alerts.length ? 'alert' : 'online';
        assert.equal(row.status, expected, `status of ${row.id}`);
      }
      assert.equal(rows[0].status, 'offline');
      assert.ok(rows.findIndex((r) => r.status === 'online') > rows.findLastIndex((r) => r.status === 'alert'));
      const offline = rows.find((r) => r.status === 'offline');
      assert.deepEqual(offline.cells.slice(3, 5), ['—', '—'], 'an offline row shows no readings, not zeros');
      assert.ok(await page.locator(`#device-rows tr[data-id="${offline.id}"]`).evaluate((r) => r.classList.contains('is-offline')));

      // Sorting by hashrate with the keyboard: the header button, Enter.
      await page.focus('#device-table .sort[data-sort="hashrate"]');
      await page.keyboard.press('Enter');
      assert.equal(await page.getAttribute('#device-table th.col-hashrate', 'aria-sort'), 'descending');
      const rates = (await visibleRows(page)).map((r) => r.cells[3]).filter((t) => t !== '—').map(parseHashrate);
      assert.deepEqual(rates, [...rates].sort((a, b) => b - a), 'rows by hashrate, largest first');
      await page.keyboard.press('Enter');
      assert.equal(await page.getAttribute('#device-table th.col-hashrate', 'aria-sort'), 'ascending');

      // Filtering by group and by text.
      const group = 'Galpão B';
      await page.selectOption('#filter-group', group);
      const inGroup = data.devices.filter((d) => d.group === group);
      await waitText(page, '#table-count', `${inGroup.length} de ${data.devices.length}`);
      assert.deepEqual((await visibleRows(page)).map((r) => r.id).sort(), inGroup.map((d) => d.id).sort());
      await page.selectOption('#filter-group', '');
      await page.fill('#filter-text', 'm50');
      const m50 = data.devices.filter((d) => /M50/.test(d.model || '') || /M50/.test(d.name));
      await waitText(page, '#table-count', `${m50.length} de ${data.devices.length}`);
      await page.fill('#filter-text', '');
      await page.click('#device-table .sort[data-sort="status"]');
      await waitText(page, '#table-count', integerText(data.devices.length));
      await page.evaluate(() => document.activeElement.blur());
      await screenshot(page, shots('dashboard-overview'));
    },
  },
  {
    name: 'a device going offline turns its row offline',
    async run({ page, mock }) {
      await openRoute(page, mock, '#/');
      const id = '127.0.5.1:4028';
      const row = `#device-rows tr[data-id="${id}"]`;
      await page.waitForSelector(`${row}[data-status="online"]`, { timeout: WAIT_MS });
      mock.farm.setOffline(id, true);
      await page.waitForSelector(`${row}[data-status="offline"]`, { timeout: WAIT_MS });
      assert.equal(await text(page, `${row} .status-text`), 'Offline');
      const { data } = await api(mock, 'GET', '/api/devices');
      await waitText(page, '#total-online', integerText(data.totals.online));
      mock.farm.setOffline(id, false);
      await page.waitForSelector(`${row}[data-status="online"]`, { timeout: WAIT_MS });
    },
  },
  {
    name: 'detail view: readings, boards, pools, and charts drawn from the history API',
    async run({ page, mock, shots }) {
      await openRoute(page, mock, '#/');
      const id = '127.0.5.10:4028';
      await page.click(`#device-rows tr[data-id="${id}"] a.device-link`);
      await page.waitForSelector('#view-device.active', { timeout: WAIT_MS });
      assert.equal(new URL(page.url()).hash, `#/device/${encodeURIComponent(id)}`);
      const device = (await api(mock, 'GET', '/api/devices')).data.devices.find((d) => d.id === id);
      await waitText(page, '#device-title', device.name);
      assert.equal(await text(page, '#device-status'), 'Alerta');
      assert.match(await text(page, '#device-alerts'), /^Superaquecimento desde \d\d\/\d\d\/\d{4} \d\d:\d\d/);
      assert.equal(await page.locator('#device-boards tbody tr').count(), device.boards.length);
      assert.equal(await page.locator('#device-pools tbody tr').count(), device.pools.length);
      assert.equal(await page.locator('#device-fans .fan').count(), device.fans.length);
      assert.equal(await text(page, '#device-pools tbody tr td'), device.pools[0].url);

      // Both charts hold the 24 hours of minute points the API gave.
      const points = (await api(mock, 'GET', `/api/devices/${encodeURIComponent(id)}/history?hours=24`)).data.points.length;
      for (const chart of ['#device-chart-hashrate', '#device-chart-temperature']) {
        await page.waitForSelector(`${chart} .uplot canvas`, { timeout: WAIT_MS });
        assert.equal(await page.locator(`${chart} .chart-empty`).isHidden(), true);
      }
      const size = await page.$eval('#device-chart-hashrate canvas', (c) => [c.width, c.height]);
      assert.ok(size[0] > 300 && size[1] > 100, `the chart has a size: ${size}`);
      // A canvas with something drawn holds pixels of the series' colour.
      const amber = await amberPixels(page, '#device-chart-hashrate canvas');
      assert.ok(amber > 200, `the hashrate line is drawn (${amber} amber pixels)`);
      assert.ok(points > 1000);

      const before = mock.requests.length;
      await page.click('#device-range .seg[data-hours="168"]');
      assert.equal(await page.getAttribute('#device-range .seg[data-hours="168"]', 'aria-pressed'), 'true');
      await waitFor('the 7-day history request', () => mock.requests.slice(before)
        .some(([m, p]) => m === 'GET' && p === `/api/devices/${encodeURIComponent(id)}/history`));
      await page.click('#device-range .seg[data-hours="24"]');
      await page.waitForTimeout(400);
      await screenshot(page, shots('dashboard-device'), true);
    },
  },
  {
    name: 'narrow window (390 px): no sideways scrolling, the key columns shown',
    async run({ page, mock, shots }) {
      await page.setViewportSize({ width: 390, height: 844 });
      try {
        await openRoute(page, mock, '#/');
        await page.waitForSelector('#device-rows tr.row', { timeout: WAIT_MS });
        await page.waitForTimeout(300);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `the page is ${overflow} px wider than the window`);
        const shown = await page.$$eval('#device-table thead th', (ths) => ths.filter((th) => getComputedStyle(th).display !== 'none')
          .map((th) => th.querySelector('.sort').dataset.sort));
        assert.deepEqual(shown, ['status', 'name', 'hashrate', 'temperature']);
        await screenshot(page, shots('dashboard-narrow'), true);
      } finally {
        await page.setViewportSize({ width: 1280, height: 800 });
      }
    },
  },
  {
    name: 'manage: an invalid address shows the API\'s message; add, rename, regroup and remove',
    async run({ page, mock }) {
      await openRoute(page, mock, '#/manage');
      await page.waitForSelector('#manage-list li', { timeout: WAIT_MS });

      // The same request, sent by the test, tells the message to expect.
      const invalid = { host: '300.1.2.3', port: 4028 };
      const refused = await api(mock, 'POST', '/api/devices', invalid);
      assert.equal(refused.status, 400);
      await page.fill('#add-host', invalid.host);
      await page.click('#add-submit');
      await waitText(page, '#add-host-error', refused.data.error);
      assert.equal(await page.getAttribute('#add-host', 'aria-invalid'), 'true');

      const host = '127.0.5.77';
      const id = `${host}:4028`;
      await page.fill('#add-host', host);
      await page.fill('#add-name', 'Bancada-01');
      await page.fill('#add-group', 'Bancada');
      await page.click('#add-submit');
      const row = `#manage-list li[data-id="${id}"]`;
      await page.waitForSelector(row, { timeout: WAIT_MS });
      assert.equal(await page.locator('#add-host-error').isHidden(), true);
      let listed = (await api(mock, 'GET', '/api/devices')).data.devices.find((d) => d.id === id);
      assert.deepEqual([listed.name, listed.group], ['Bancada-01', 'Bancada']);

      await page.click(`${row} button:has-text("Editar")`);
      await page.fill(`${row} .edit-form input >> nth=0`, 'Bancada-02');
      await page.fill(`${row} .edit-form input >> nth=1`, 'Galpão B');
      await page.click(`${row} .edit-form button[type=submit]`);
      await waitText(page, `${row} .device-link`, 'Bancada-02');
      listed = (await api(mock, 'GET', '/api/devices')).data.devices.find((d) => d.id === id);
      assert.deepEqual([listed.name, listed.group], ['Bancada-02', 'Galpão B']);

      // Remove asks first; Cancelar keeps the device.
      await page.click(`${row} button:has-text("Remover")`);
      await page.waitForSelector('#confirm-dialog[open]', { timeout: WAIT_MS });
      assert.equal(await text(page, '#confirm-title'), 'Remover Bancada-02?');
      await page.click('#confirm-cancel');
      await page.waitForSelector('#confirm-dialog', { state: 'hidden', timeout: WAIT_MS });
      assert.ok((await api(mock, 'GET', '/api/devices')).data.devices.some((d) => d.id === id));
      await page.click(`${row} button:has-text("Remover")`);
      await page.click('#confirm-ok');
      await page.waitForSelector(row, { state: 'detached', timeout: WAIT_MS });
      assert.ok(!(await api(mock, 'GET', '/api/devices')).data.devices.some((d) => d.id === id));
    },
  },
  {
    name: 'scan: suggestions fill the field only; a bad range shows the API\'s text; progress and results',
    async run({ page, mock }) {
      await openRoute(page, mock, '#/manage');
      const networks = (await api(mock, 'GET', '/api/scan/networks')).data.networks;
      await page.waitForSelector('#scan-networks .chip', { timeout: WAIT_MS });
      assert.deepEqual(await page.$$eval('#scan-networks .chip', (c) => c.map((b) => b.textContent)), networks);
      const scansBefore = mock.requests.filter(([m, p]) => m === 'POST' && p === '/api/scan').length;
      await page.click('#scan-networks .chip >> nth=0');
      assert.equal(await page.inputValue('#scan-range'), networks[0]);
      await page.waitForTimeout(300);
      assert.equal(mock.requests.filter(([m, p]) => m === 'POST' && p === '/api/scan').length, scansBefore,
        'choosing a suggestion starts nothing');

      const tooLarge = '127.0.0.0/15';
      const refused = await api(mock, 'POST', '/api/scan', { range: tooLarge });
      assert.equal(refused.status, 400);
      await page.fill('#scan-range', tooLarge);
      await page.click('#scan-start');
      await waitText(page, '#scan-range-error', refused.data.error);

      mock.farm.scanMs = 5000;
      await page.fill('#scan-range', '127.0.8.0/24');
      await page.click('#scan-start');
      await page.waitForFunction(() => /^127\.0\.8\.0\/24: [\d.]+ de 254 endereços verificados/.test(
        document.querySelector('#scan-text').textContent), null, { timeout: WAIT_MS });
      assert.equal(await page.locator('#scan-stop').isVisible(), true);
      const pct = await page.getAttribute('#scan-track', 'aria-valuenow');
      await page.waitForFunction((first) => Number(document.querySelector('#scan-track').getAttribute('aria-valuenow')) > Number(first),
        pct, { timeout: WAIT_MS });
      await page.waitForFunction(() => /concluída/.test(document.querySelector('#scan-text').textContent), null, { timeout: WAIT_MS });
      const scan = (await api(mock, 'GET', '/api/scan')).data;
      assert.equal(scan.running, false);
      assert.ok(scan.found.length > 0);
      assert.equal(await text(page, '#scan-text'),
        `Busca em 127.0.8.0/24 concluída: ${scan.found.length} mineradores encontrados.`);
      assert.equal(await page.getAttribute('#scan-track', 'aria-valuenow'), '100');
      assert.equal(await page.locator('#scan-found li').count(), scan.found.length);
      assert.equal(await page.locator('#scan-stop').isHidden(), true);
      const ids = new Set((await api(mock, 'GET', '/api/devices')).data.devices.map((d) => d.id));
      for (const id of scan.found) assert.ok(ids.has(id), `${id} joined the list`);
      await page.waitForSelector(`#manage-list li[data-id="${scan.found[0]}"]`, { timeout: WAIT_MS });
    },
  },
  {
    name: 'settings: the API\'s message beside the field; a valid change is saved',
    async run({ page, mock }) {
      await openRoute(page, mock, '#/settings');
      await page.waitForFunction(() => document.querySelector('#set-pollSeconds').value !== '', null, { timeout: WAIT_MS });
      const refused = await api(mock, 'PUT', '/api/settings', { overheatChipCelsius: 200 });
      assert.equal(refused.status, 400);
      await page.fill('#set-overheatChipCelsius', '200');
      await page.click('#settings-save');
      await waitText(page, '#set-overheatChipCelsius-error', refused.data.error);
      await page.fill('#set-overheatChipCelsius', '92,5');
      await page.click('label[for="set-notifications"]');
      await page.click('#settings-save');
      await waitText(page, '#settings-message', 'Salvo.');
      const saved = (await api(mock, 'GET', '/api/settings')).data;
      assert.equal(saved.overheatChipCelsius, 92.5);
      assert.equal(saved.notifications, false);
      assert.equal(await page.locator('#set-overheatChipCelsius-error').isHidden(), true);
    },
  },
  {
    name: 'alert log: every alert with its start and end',
    async run({ page, mock }) {
      await openRoute(page, mock, '#/alerts');
      const { alerts } = (await api(mock, 'GET', '/api/alerts?limit=500')).data;
      await page.waitForFunction((n) => document.querySelectorAll('#alerts-rows tr').length === n, alerts.length, { timeout: WAIT_MS });
      const active = alerts.filter((a) => !a.ended).length;
      assert.equal(await page.locator('#alerts-rows tr.is-alert').count(), active);
      const first = await page.$$eval('#alerts-rows tr:first-child td', (tds) => tds.map((td) => td.textContent.trim()));
      assert.match(first[2], /^\d\d\/\d\d\/\d{4} \d\d:\d\d$/);
      await page.check('#alerts-active-only');
      await page.waitForFunction((n) => document.querySelectorAll('#alerts-rows tr').length === n, active, { timeout: WAIT_MS });
    },
  },
  {
    name: 'a slow agent: never more than one device-list request at a time',
    async run({ page, mock }) {
      await openRoute(page, mock, '#/');
      await page.waitForSelector('#device-rows tr.row', { timeout: WAIT_MS });
      mock.maxInFlight.clear();
      mock.delayMs = 3500;
      const before = mock.requests.length;
      const listRequests = () => mock.requests.slice(before).filter(([m, p]) => m === 'GET' && p === '/api/devices').length;
      // Polling goes on through slow answers (a loaded machine may take a
      // while to send the next one), and never two at a time.
      const deadline = Date.now() + 30000;
      while (listRequests() < 3 && Date.now() < deadline) await page.waitForTimeout(250);
      mock.delayMs = 0;
      assert.ok(listRequests() >= 3, `polling went on (${listRequests()} requests)`);
      assert.equal(mock.maxInFlight.get('/api/devices'), 1);
    },
  },
];

// 2.000 devices: the table keeps few rows in the page, reuses them on every
// update, and still reaches the last device when scrolled to the end.
async function largeFarm({ page, timings }) {
  const mock = await startMock({ devices: 2000 });
  try {
    await page.goto(`${mock.url}/#/`);
    await page.waitForSelector('#device-rows tr.row', { timeout: WAIT_MS });
    await waitText(page, '#total-devices', integerText(2000));
    const firstRow = await page.$('#device-rows tr.row');
    const firstId = await firstRow.getAttribute('data-id');
    const rowsInPage = await page.locator('#device-rows tr.row').count();
    assert.ok(rowsInPage < 80, `${rowsInPage} rows in the page for 2.000 devices`);

    await page.evaluate(() => performance.clearMeasures('corvane-table-update'));
    await page.waitForFunction(() => performance.getEntriesByName('corvane-table-update').length >= 4, null, { timeout: 30000 });
    assert.ok(await firstRow.evaluate((r) => r.isConnected), 'the first row element survived the updates');
    assert.equal(await firstRow.getAttribute('data-id'), firstId);

    const paint = await page.evaluate(() => {
      const fcp = performance.getEntriesByName('first-contentful-paint')[0];
      const updates = performance.getEntriesByName('corvane-table-update').map((m) => m.duration);
      return { fcp: fcp ? fcp.startTime : null, updates };
    });
    const sorted = [...paint.updates].sort((a, b) => a - b);
    timings.firstPaintMs = paint.fcp;
    timings.updateMedianMs = sorted[Math.floor(sorted.length / 2)];
    timings.updateMaxMs = sorted[sorted.length - 1];

    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    const lastId = await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
      const rows = document.querySelectorAll('#device-rows tr.row');
      resolve(rows[rows.length - 1].dataset.id);
    }))));
    const { data } = await api(mock, 'GET', '/api/devices');
    const online = data.devices.filter((d) => d.online && !d.alerts.length);
    const collator = new Intl.Collator('pt-BR', { numeric: true, sensitivity: 'base' });
    online.sort((a, b) => collator.compare(a.name || a.id, b.name || b.id) || (a.id < b.id ? -1 : 1));
    assert.equal(lastId, online[online.length - 1].id, 'scrolled to the end, the last device is drawn');
  } finally {
    await mock.close();
  }
}

async function main() {
  const { values } = parseArgs({
    options: { output: { type: 'string' }, docs: { type: 'string' }, only: { type: 'string' } },
  });
  if (!values.output) throw new Error('missing --output');
  const { chromium, scratch } = loadChromium('corvane-dashboard-test-');
  fs.mkdirSync(values.output, { recursive: true });
  const shots = (name) => path.join(values.output, `${name}.png`);

  const mock = await startMock({ devices: 20 });
  const app = new ChromiumApp({ profileDir: path.join(scratch, 'profile') });
  openApp = app;
  const timings = {};
  let outcome = { passed: 0, failed: 1 };
  try {
    const page = await app.open(chromium, 'about:blank');
    const problems = await watchProblems(page);
    const all = [...scenarios, { name: '2.000 devices: virtualised table, first paint and update times', run: largeFarm }]
      .filter((s) => !values.only || s.name.includes(values.only));
    outcome = await runScenarios(all, { page, mock, shots, timings }, problems, () => {
      console.log(`  the mock's last requests: ${JSON.stringify(mock.requests.slice(-8))}`);
    });
  } finally {
    await app.close();
    await mock.close();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  if (timings.firstPaintMs !== undefined) {
    const ms = (v) => `${v === null ? '?' : v.toFixed(1)} ms`;
    console.log(`2.000 devices: first contentful paint ${ms(timings.firstPaintMs)}; table update median ` +
                `${ms(timings.updateMedianMs)}, slowest ${ms(timings.updateMaxMs)}`);
  }
  if (values.docs) {
    for (const name of ['dashboard-overview', 'dashboard-device', 'dashboard-narrow']) {
      if (fs.existsSync(shots(name))) fs.copyFileSync(shots(name), path.join(values.docs, `${name}.png`));
    }
  }
  console.log(`screenshots in ${values.output}`);
  console.log(`${outcome.passed} passed, ${outcome.failed} failed`);
  return outcome.failed === 0 ? 0 : 1;
}

let openApp = null;

const watchdog = setTimeout(() => {
  console.error(`FAIL: the test did not finish within ${WATCHDOG_MS} ms`);
  if (openApp) openApp.kill();
  process.exit(1);
}, WATCHDOG_MS);

main().then((status) => {
  clearTimeout(watchdog);
  process.exitCode = status;
}, (err) => {
  clearTimeout(watchdog);
  console.error(`FAIL: ${err.stack}`);
  process.exitCode = 1;
});
