'use strict';
// The agent's dashboard in a real headless Chromium against the mock agent
// (dashboard_mock.js), served with the agent's Content-Security-Policy: the
// numbers match the API, online, offline and unreadable devices are told
// apart and counted apart, charts span the period chosen with distinct pt-BR
// labels, devices are added, renamed, removed and named and grouped in bulk
// through the page, a scan shows its progress, the detail view draws its
// charts and fans, alert titles and rules come from the API, and with 2.000
// devices the table stays virtualised. Prints the first-paint and update times.
//
//   node dashboard_browser_test.js --output DIR [--docs DIR]
//
// --docs also writes the screenshots docs/ holds; --only TEXT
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
  amberPixels, watchProblems, runScenarios, expectedStatus, chartAxes, assertTimeAxis,
} = require('./dashboard_page');

const CLOCK = /^\d\d:\d\d$/;
const row = (id) => `#device-rows tr[data-id="${id}"]`;

const WATCHDOG_MS = 350000;  // below CTest's time-out, so that clean-up still runs

const scenarios = [
  {
    name: 'overview: totals and rows match GET /api/devices; sort and filter',
    async run({ page, mock, shots }) {
      await openRoute(page, mock, '#/');
      await page.waitForSelector('#device-rows tr.row', { timeout: WAIT_MS });
      // Portuguese on purpose: Chromium must not offer to translate it.
      assert.deepEqual(await page.evaluate(() => [document.documentElement.getAttribute('translate'),
        document.querySelector('meta[name="google"]')?.content]), ['no', 'notranslate']);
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
      for (const r of rows) assert.equal(r.status, expectedStatus(byId.get(r.id)), `status of ${r.id}`);
      assert.deepEqual([...new Set(rows.map((r) => r.status))], ['offline', 'unreadable', 'alert', 'online'], 'offline, unreadable, alerts, then the rest');

      // The three states apart: a machine that answers unreadably is not offline.
      const offline = data.devices.find((d) => d.state === 'offline');
      const unreadable = data.devices.find((d) => d.state === 'unreadable');
      assert.equal(await text(page, `${row(unreadable.id)} .status-text`), 'Sem leitura');
      assert.equal(await text(page, `${row(unreadable.id)} .status-reason`), unreadable.error);
      assert.equal(await text(page, `${row(offline.id)} .status-text`), 'Offline');
      await waitText(page, '#total-offline', `${data.totals.offline} offline`);
      await waitText(page, '#total-unreadable', `${data.totals.unreadable} sem leitura`);

      // Last readings of a device that stopped answering: shown, dimmed, dated.
      for (const device of [offline, unreadable]) {
        const at = new Date(device.lastSeen);
        const clock = `${String(at.getHours()).padStart(2, '0')}:${String(at.getMinutes()).padStart(2, '0')}`;
        assert.equal(await text(page, `${row(device.id)} .col-hashrate .reading`), (await page.evaluate(
          (hs) => import('/assets/js/format.js').then((f) => f.hashrate(hs)), device.hashrate)));
        assert.equal(await text(page, `${row(device.id)} .stale-note`), `último valor às ${clock}`);
        assert.ok(await page.locator(row(device.id)).evaluate((r) => r.classList.contains('is-stale')), `${device.id} is dimmed`);
      }
      assert.equal(await page.locator('#device-rows tr.row.is-stale').count(), 2, 'only those two are dimmed');

      // An alert's status names its kind by the agent's title.
      for (const device of data.devices.filter((d) => d.state === 'online' && d.alerts.length)) {
        assert.equal(await text(page, `${row(device.id)} .status-text`), device.alerts.map((a) => a.title).join(', '));
      }

      // A stopped fan is a reading: said in the table, not averaged away.
      const fanDead = data.devices.find((d) => d.fans.includes(0));
      assert.equal(await text(page, `${row(fanDead.id)} .col-fans`), `1 parada de ${fanDead.fans.length}`);

      // The hottest temperature known: the board's where the firmware gives no chip reading.
      const braiins = data.devices.find((d) => d.state === 'online' && d.temperatureChip === null && d.temperatureBoard !== null);
      assert.ok(braiins, 'the farm has a device with a board temperature only');
      assert.match(await text(page, `${row(braiins.id)} .col-temp`), /^\d+,\d °Cplaca$/);
      const hottest = data.devices.filter((d) => d.state === 'online')
        .map((d) => ({ d, v: d.temperatureChip ?? d.temperatureBoard })).sort((a, b) => b.v - a.v)[0];
      await waitText(page, '#total-hottest', `${hottest.v.toFixed(1).replace('.', ',')} °C`);
      assert.match(await text(page, '#total-hottest-note'), /^(chip|placa) · /);

      // Sorting by hashrate with the keyboard: the header button, Enter.
      await page.focus('#device-table .sort[data-sort="hashrate"]');
      await page.keyboard.press('Enter');
      assert.equal(await page.getAttribute('#device-table th.col-hashrate', 'aria-sort'), 'descending');
      const rates = await page.$$eval('#device-rows tr.row .col-hashrate .reading', (cells) => cells.map((c) => c.textContent.trim()));
      const ratesShown = rates.filter((t) => t !== '—').map(parseHashrate);
      assert.deepEqual(ratesShown, [...ratesShown].sort((a, b) => b - a), 'rows by hashrate, largest first');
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
    name: 'states: offline and unreadable apart, with their reasons; the cards count each',
    async run({ page, mock }) {
      await openRoute(page, mock, '#/');
      const id = '127.0.5.1:4028';
      await page.waitForSelector(`${row(id)}[data-status="online"]`, { timeout: WAIT_MS });
      const before = (await api(mock, 'GET', '/api/devices')).data.totals;

      mock.farm.setUnreadable(id, 'resposta inválida: as respostas vieram de dois firmwares diferentes');
      await page.waitForSelector(`${row(id)}[data-status="unreadable"]`, { timeout: WAIT_MS });
      assert.equal(await text(page, `${row(id)} .status-text`), 'Sem leitura');
      assert.equal(await text(page, `${row(id)} .status-reason`), 'resposta inválida: as respostas vieram de dois firmwares diferentes');
      await waitText(page, '#total-unreadable', `${before.unreadable + 1} sem leitura`);
      await waitText(page, '#total-offline', `${before.offline} offline`);
      await waitText(page, '#total-online', integerText(before.online - 1));

      mock.farm.setOffline(id, true);
      await page.waitForSelector(`${row(id)}[data-status="offline"]`, { timeout: WAIT_MS });
      assert.equal(await text(page, `${row(id)} .status-text`), 'Offline');
      assert.equal(await text(page, `${row(id)} .status-reason`), 'conexão recusada');
      await waitText(page, '#total-offline', `${before.offline + 1} offline`);
      await waitText(page, '#total-unreadable', `${before.unreadable} sem leitura`);
      // Not yet long enough for the offline alert: the alert card does not claim all is well.
      assert.equal(await text(page, '#total-alerts'), integerText(before.alerts));
      assert.equal(await text(page, '#total-alerts-note'), 'veja o registro de alertas');

      mock.farm.setOffline(id, false);
      await page.waitForSelector(`${row(id)}[data-status="online"]`, { timeout: WAIT_MS });
      assert.equal(await text(page, `${row(id)} .status-reason`), '');
      assert.equal(await page.locator(`${row(id)}.is-stale`).count(), 0, 'live again, not dimmed');
    },
  },
  {
    name: 'cards: no devices, and devices offline before any alert opened',
    async run({ page }) {
      const empty = await startMock({ devices: 0 });
      try {
        await openRoute(page, empty, '#/');
        await waitText(page, '#total-devices', '0');
        assert.equal(await text(page, '#total-offline'), 'nenhum dispositivo');
        assert.equal(await text(page, '#total-alerts-note'), 'nenhum dispositivo');
        assert.doesNotMatch(await page.locator('.stats-overview').innerText(), /todos respondendo|nenhum problema/);
        // No history: no invented scale, a message instead, and still the 24 h span.
        await page.waitForFunction(() => document.querySelector('#farm-chart').dataset.xRange, null, { timeout: WAIT_MS });
        const axes = await chartAxes(page, '#farm-chart');
        assert.deepEqual(axes.y, [], 'no value ticks without data');
        assert.equal(axes.empty, true, 'the empty chart says so');
        assertTimeAxis(axes, 24, 'empty farm chart');
      } finally {
        await empty.close();
      }

      const quiet = await startMock({ devices: 6 });
      try {
        // Four machines just stopped: offline, but the offline alert is minutes away.
        for (const i of [1, 2, 3, 4]) quiet.farm.setOffline(`127.0.5.${i}:4028`, true);
        await openRoute(page, quiet, '#/');
        await waitText(page, '#total-offline', '4 offline');
        await waitText(page, '#total-alerts', '0');
        assert.equal(await text(page, '#total-alerts-note'), 'nenhum aberto ainda; 4 offline');
        assert.equal(await page.locator('#nav-alerts').isHidden(), true, 'no badge without alerts');
        // Once the alerts open, card and badge count the same alerts.
        for (const d of quiet.farm.devices) if (d.state === 'offline') d.offlineSince -= 10 * 60000;
        await waitText(page, '#total-alerts', '4');
        assert.equal(await text(page, '#nav-alerts'), '4');
        assert.equal(await text(page, '#total-alerts-note'), 'veja o registro de alertas');
      } finally {
        await quiet.close();
      }
    },
  },
  {
    name: 'charts: the farm\'s 24 h and a device\'s 7 d and 30 d span their whole period, labelled by it',
    async run({ page, mock }) {
      await openRoute(page, mock, '#/');
      await page.waitForFunction(() => document.querySelector('#farm-chart').dataset.xLabels, null, { timeout: WAIT_MS });
      const farm = await chartAxes(page, '#farm-chart');
      assertTimeAxis(farm, 24, 'farm chart');
      assert.ok(farm.y.length >= 2 && farm.y[0] === '0', `round value ticks from 0: ${farm.y}`);
      const unit = await page.$eval('#farm-chart', (n) => n.dataset.yUnit);
      assert.equal(unit, 'PH/s', 'a 2 PH/s farm reads in PH/s');

      // A device polled for 5 minutes only: "30 d" still spans 30 days.
      const id = '127.0.5.3:4028';
      mock.farm.find(id).addedAt = Date.now() - 5 * 60000;
      await openRoute(page, mock, `#/device/${encodeURIComponent(id)}`);
      for (const [hours, button] of [[24, '24'], [168, '168'], [720, '720'], [1, '1']]) {
        await page.click(`#device-range .seg[data-hours="${button}"]`);
        for (const chart of ['#device-chart-hashrate', '#device-chart-temperature']) {
          await page.waitForFunction(([sel, span]) => {
            const r = (document.querySelector(sel).dataset.xRange || '').split(' ').map(Number);
            return r.length === 2 && r[1] - r[0] === span;
          }, [chart, hours * 3600], { timeout: WAIT_MS });
          assertTimeAxis(await chartAxes(page, chart), hours, `${chart} over ${hours} h`);
        }
      }
      const temps = await chartAxes(page, '#device-chart-temperature');
      for (const label of temps.y) assert.match(label, /^\d+$/, `whole degrees on a round scale: ${temps.y}`);

      // A device never read: nothing to plot, and no fractional scale.
      const added = await api(mock, 'POST', '/api/devices', { host: '127.0.5.99' });
      await openRoute(page, mock, `#/device/${encodeURIComponent(added.data.id)}`);
      await page.waitForFunction(() => document.querySelector('#device-chart-hashrate').dataset.xRange, null, { timeout: WAIT_MS });
      const none = await chartAxes(page, '#device-chart-hashrate');
      assert.deepEqual(none.y, []);
      assert.equal(none.empty, true);
      assert.equal(mock.farm.removeDevice(added.data.id)[0], 204);
      mock.farm.find(id).addedAt = Date.now() - 60 * 86400000;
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
      assert.equal(await text(page, '#device-status'), 'Superaquecimento');
      assert.match(await text(page, '#device-alerts'), /^Superaquecimento · alerta aberto em \d\d\/\d\d\/\d{4} \d\d:\d\d/);
      assert.equal(await page.locator('#device-boards tbody tr').count(), device.boards.length);
      assert.equal(await page.locator('#device-pools tbody tr').count(), device.pools.length);
      assert.equal(await page.locator('#device-fans .fan').count(), device.fans.length);
      assert.equal(await text(page, '#device-pools tbody tr td'), device.pools[0].url);
      // Boards in the device's own unit, every temperature with one decimal.
      const unit = (await text(page, '#device-stats .stat-hashrate .stat-value')).split(' ')[1];
      const boardCells = await page.$$eval('#device-boards tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent.trim())));
      for (const cells of boardCells) {
        assert.ok(cells[1].endsWith(` ${unit}`), `board ${cells[1]} in ${unit}`);
        assert.match(cells[2], /^\d+,\d °C$/);
      }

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
    name: 'detail view: stopped fans read 0 rpm; a silent device shows its last readings, offline after last seen',
    async run({ page, mock, shots }) {
      const { devices } = (await api(mock, 'GET', '/api/devices')).data;
      const fanDead = devices.find((d) => d.alerts.some((a) => a.kind === 'fanStopped'));
      await openRoute(page, mock, `#/device/${encodeURIComponent(fanDead.id)}`);
      await waitText(page, '#device-status', 'Ventoinha parada');
      await page.waitForSelector('#device-fans .fan', { timeout: WAIT_MS });
      assert.equal(await page.locator('#device-fans .fan').count(), fanDead.fans.length);
      const stopped = fanDead.fans.filter((rpm) => rpm === 0).length;
      assert.ok(stopped > 0);
      assert.equal(await page.locator('#device-fans .fan-stopped').count(), stopped);
      assert.match(await text(page, '#device-fans .fan-stopped .fan-value'), /^0 rpm/);
      assert.doesNotMatch(await page.locator('#device-fans').innerText(), /Nenhuma ventoinha/);

      const offline = devices.find((d) => d.state === 'offline');
      await openRoute(page, mock, `#/device/${encodeURIComponent(offline.id)}`);
      await waitText(page, '#device-status', 'Offline');
      await page.waitForSelector('#device-stale:not([hidden])', { timeout: WAIT_MS });
      assert.match(await text(page, '#device-stale'), /último valor às \d\d:\d\d/);
      assert.notEqual(await text(page, '#device-stats .stat-hashrate .stat-value'), '—', 'the last hashrate is shown');
      assert.ok(await page.locator('#device-stats').evaluate((n) => n.classList.contains('is-stale')));
      const facts = Object.fromEntries(await page.$$eval('#device-info .fact', (fs) => fs.map((f) => [f.querySelector('dt').textContent, f.querySelector('dd').textContent])));
      const asDate = (t) => {
        const m = /^(\d\d)\/(\d\d)\/(\d{4}) (\d\d):(\d\d)$/.exec(t);
        assert.ok(m, t);
        return new Date(Number(m[3]), Number(m[2]) - 1, Number(m[1]), Number(m[4]), Number(m[5]));
      };
      assert.ok(asDate(facts['Offline desde']) >= asDate(facts['Visto por último']),
        `offline since ${facts['Offline desde']}, last seen ${facts['Visto por último']}`);
      await screenshot(page, shots('dashboard-device-offline'), true);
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
      // Each rule in the agent's sentence, with the figures just saved.
      const { kinds } = (await api(mock, 'GET', '/api/alert-kinds')).data;
      await page.waitForFunction((rule) => [...document.querySelectorAll('#rule-list li')].some((li) => li.textContent.includes(rule)),
        kinds.find((k) => k.id === 'overheat').rule, { timeout: WAIT_MS });
      assert.deepEqual(await page.$$eval('#rule-list li', (lis) => lis.map((li) => li.textContent)),
        kinds.map((k) => `${k.title}: ${k.rule}`));
      assert.match(kinds.find((k) => k.id === 'overheat').rule, /92,5 °C/);
      assert.equal(saved.notifications, false);
      assert.equal(await page.locator('#set-overheatChipCelsius-error').isHidden(), true);
    },
  },
  {
    name: 'phone notifications: plain http warns, the test answers per channel, a save keeps the masked token',
    async run({ page, mock, shots }) {
      await openRoute(page, mock, '#/settings');
      await page.waitForSelector('#phone-kinds input', { timeout: WAIT_MS });
      assert.equal(await page.inputValue('#phone-botToken'), '…x9z8');
      await page.click('#phone-webhook-add');
      const row = page.locator('#phone-webhooks li').last();
      await row.locator('input').fill('http://192.168.0.20/hook');
      assert.equal(await row.locator('.field-error').isVisible(), true, 'plain http to another machine warns');

      await page.click('#phone-test');
      await page.waitForFunction(() => document.querySelectorAll('#phone-test-results li').length === 2, null, { timeout: WAIT_MS });
      assert.deepEqual(await page.$$eval('#phone-test-results li', (lis) => lis.map((li) => li.textContent)),
        ['Telegram: enviado', 'Webhook 1: falhou — HTTP 503 de https://ntfy.example.net/…q1w2']);
      // The card alone, from a page scrolled to the top (the sticky bar would cover it).
      await page.evaluate(async () => {
        await document.fonts.ready;
        window.scrollTo(0, 0);
      });
      await page.mouse.move(0, 0);
      const card = await page.locator('#phone-form').boundingBox();
      await page.screenshot({ path: shots('dashboard-notify-settings'), fullPage: true,
        clip: { x: card.x - 16, y: card.y - 16, width: card.width + 32, height: card.height + 32 } });

      await row.locator('input').fill('http://127.0.0.1:9000/hook');
      assert.equal(await row.locator('.field-error').isHidden(), true, 'plain http on this machine does not');

      await page.click('#phone-kinds input[value="overheat"]');
      await page.click('#phone-save');
      await waitText(page, '#phone-message', 'Salvo.');
      const notify = (await api(mock, 'GET', '/api/settings')).data.notify;
      assert.equal(notify.telegram.botToken, '…x9z8');
      assert.deepEqual(notify.kinds, ['offline', 'fanStopped']);
      assert.deepEqual(notify.webhooks.map((w) => w.url), ['https://ntfy.example.net/…q1w2', 'http://127.0.0.1:9000/…hook']);

      await page.fill('#phone-botToken', '');
      await page.click('#phone-save');
      await waitText(page, '#phone-botToken-error', 'Telegram: informe o token do bot e o chat para ativar.');
    },
  },
  {
    name: 'alert log: every alert with its start and end',
    async run({ page, mock, shots }) {
      await openRoute(page, mock, '#/alerts');
      const { alerts } = (await api(mock, 'GET', '/api/alerts?limit=500')).data;
      await page.waitForFunction((n) => document.querySelectorAll('#alerts-rows tr').length === n, alerts.length, { timeout: WAIT_MS });
      const active = alerts.filter((a) => !a.ended).length;
      assert.equal(await page.locator('#alerts-rows tr.is-alert').count(), active);
      const first = await page.$$eval('#alerts-rows tr:first-child td', (tds) => tds.map((td) => td.textContent.trim()));
      assert.match(first[2], /^\d\d\/\d\d\/\d{4} \d\d:\d\d$/);
      // Each alert by the title the agent gives its kind; the kinds to filter by from the agent too.
      const titles = await page.$$eval('#alerts-rows tr td:first-child', (tds) => tds.map((td) => td.textContent.trim()));
      assert.deepEqual(titles, alerts.map((a) => a.title));
      const { kinds } = (await api(mock, 'GET', '/api/alert-kinds')).data;
      await page.waitForFunction((n) => document.querySelectorAll('#alerts-kind option').length === n, kinds.length + 1, { timeout: WAIT_MS });
      assert.deepEqual(await page.$$eval('#alerts-kind option', (os) => os.slice(1).map((o) => [o.value, o.textContent])),
        kinds.map((k) => [k.id, k.title]));
      await page.selectOption('#alerts-kind', 'overheat');
      const overheat = alerts.filter((a) => a.kind === 'overheat').length;
      await page.waitForFunction((n) => document.querySelectorAll('#alerts-rows tr').length === n, overheat, { timeout: WAIT_MS });
      await page.selectOption('#alerts-kind', '');
      await page.waitForSelector('#toasts .toast', { state: 'detached', timeout: WAIT_MS });
      await screenshot(page, shots('dashboard-alerts'));
      await page.check('#alerts-active-only');
      await page.waitForFunction((n) => document.querySelectorAll('#alerts-rows tr').length === n, active, { timeout: WAIT_MS });
    },
  },
  {
    name: 'forms: group suggestions never cover Adicionar; the address warning goes after an add and on leaving',
    async run({ page, mock }) {
      await openRoute(page, mock, '#/manage');
      await page.waitForSelector('#manage-list li', { timeout: WAIT_MS });
      assert.equal(await page.locator('#add-form [list]').count(), 0, 'no browser suggestion list over the form');
      await page.click('#add-submit');
      await waitText(page, '#add-host-error', 'Informe o endereço do minerador.');

      // Typing in the group field, then clicking Adicionar, adds the device with that group.
      await page.fill('#add-host', '127.0.5.81');
      await page.click('#add-group');
      await page.keyboard.type('Galp');
      await page.click('#add-form .group-chips .chip:has-text("Galpão A")');
      assert.equal(await page.inputValue('#add-group'), 'Galpão A');
      const chips = await page.locator('#add-form .group-chips').boundingBox();
      const button = await page.locator('#add-submit').boundingBox();
      const overlap = !(chips.x + chips.width <= button.x || button.x + button.width <= chips.x
        || chips.y + chips.height <= button.y || button.y + button.height <= chips.y);
      assert.equal(overlap, false, 'the suggestions lie clear of the button');
      await page.click('#add-submit');
      await page.waitForSelector('#manage-list li[data-id="127.0.5.81:4028"]', { timeout: WAIT_MS });
      assert.equal(await page.locator('#add-host-error').isHidden(), true, 'the warning went with the add');
      const added = (await api(mock, 'GET', '/api/devices')).data.devices.find((d) => d.id === '127.0.5.81:4028');
      assert.equal(added.group, 'Galpão A');
      assert.equal(mock.farm.removeDevice('127.0.5.81:4028')[0], 204);

      // A warning left behind does not greet the next visit.
      await page.click('#add-submit');
      await waitText(page, '#add-host-error', 'Informe o endereço do minerador.');
      await page.click('.nav-link[data-route="overview"]');
      await page.waitForSelector('#view-overview.active', { timeout: WAIT_MS });
      await page.click('.nav-link[data-route="manage"]');
      await page.waitForSelector('#view-manage.active', { timeout: WAIT_MS });
      assert.equal(await page.locator('#add-host-error').isHidden(), true, 'no warning after leaving the page');
    },
  },
  {
    name: 'bulk: devices found by a scan get a group and numbered names at once; a refusal stops with its reason',
    async run({ page, mock, shots }) {
      const found = ['127.0.7.7', '127.0.7.57', '127.0.7.107'];
      for (const host of found) {
        mock.farm.devices.push({ ...mock.farm.devices[0], host, name: '', group: '', alerts: [], addedAt: Date.now() });
      }
      const ids = found.map((h) => `${h}:4028`);
      try {
        await openRoute(page, mock, '#/manage');
        await page.waitForSelector(`#manage-list li[data-id="${ids[2]}"]`, { timeout: WAIT_MS });
        await page.fill('#manage-filter', '127.0.7.');
        await page.waitForFunction(() => document.querySelectorAll('#manage-list li').length === 3, null, { timeout: WAIT_MS });
        await page.check('#manage-select-all');
        await waitText(page, '#bulk-count', '3 selecionados');
        await page.fill('#bulk-group', 'Contêiner 9');
        await page.fill('#bulk-prefix', 'S19');
        const puts = mock.requests.length;
        await page.click('#bulk-apply');
        await waitText(page, '#bulk-progress', '3 dispositivos alterados.');
        const sent = mock.requests.slice(puts).filter(([m]) => m === 'PUT').map(([, p]) => decodeURIComponent(p));
        assert.deepEqual(sent, ids.map((id) => `/api/devices/${id}`), 'one request per device, in the list\'s order');
        let devices = (await api(mock, 'GET', '/api/devices')).data.devices;
        assert.deepEqual(ids.map((id) => devices.find((d) => d.id === id)).map((d) => [d.name, d.group]),
          [['S19-01', 'Contêiner 9'], ['S19-02', 'Contêiner 9'], ['S19-03', 'Contêiner 9']]);

        // The second refused: the first changed, the rest untouched, the reason shown.
        mock.farm.refuseUpdates.set(ids[1], 'não foi possível gravar a lista de dispositivos');
        await page.fill('#manage-filter', 'S19-0');
        await page.waitForFunction(() => document.querySelectorAll('#manage-list li').length === 3, null, { timeout: WAIT_MS });
        await page.check('#manage-select-all');
        await page.fill('#bulk-group', 'Galpão B');
        await page.fill('#bulk-prefix', '');
        await page.click('#bulk-apply');
        await page.waitForFunction(() => document.querySelector('#bulk-progress').classList.contains('bad'), null, { timeout: WAIT_MS });
        assert.equal(await text(page, '#bulk-progress'),
          `${ids[1]} não foi alterado: não foi possível gravar a lista de dispositivos. 1 de 3 alterados; os demais continuam selecionados.`);
        devices = (await api(mock, 'GET', '/api/devices')).data.devices;
        assert.deepEqual(ids.map((id) => devices.find((d) => d.id === id).group), ['Galpão B', 'Contêiner 9', 'Contêiner 9']);
        await waitText(page, '#bulk-count', '2 selecionados');
        await page.waitForSelector('#toasts .toast', { state: 'detached', timeout: WAIT_MS });
        await page.locator('#bulk-form').scrollIntoViewIfNeeded();
        await screenshot(page, shots('dashboard-manage-bulk'));
      } finally {
        mock.farm.refuseUpdates.clear();
        mock.farm.devices = mock.farm.devices.filter((d) => !found.includes(d.host));
        await page.fill('#manage-filter', '');
      }
    },
  },
  {
    name: 'energy: the farm\'s power, kWh and R$ today, cost a day and J/TH as GET /api/energy says; Potência and J/TH sort; nominal figures set on a device and in bulk',
    async run({ page, mock, shots }) {
      await openRoute(page, mock, '#/');
      await page.waitForSelector('#device-rows tr.row', { timeout: WAIT_MS });
      const format = (name, value) => page.evaluate(([f, v]) => import('/assets/js/format.js').then((m) => m[f](v)), [name, value]);
      const { data: energy } = await api(mock, 'GET', '/api/energy');
      assert.ok(energy.devicesWithPower > 0 && energy.devicesWithPower < energy.devicesOnline, 'some devices online tell no power');
      // The figures move with the clock: compare those that do not.
      await waitText(page, '#energy-power', await format('kilowatts', energy.powerWatts));
      await waitText(page, '#energy-cost-day', await format('reais', energy.costPerDay));
      await waitText(page, '#energy-efficiency', await format('joulesPerTH', energy.joulesPerTerahash));
      assert.match(await text(page, '#energy-today'), /^\d+(\.\d{3})*(,\d+)? kWh$/);
      assert.match(await text(page, '#energy-today-note'), /^R\$ \d+(\.\d{3})*,\d\d desde 00:00$/);
      assert.equal(await text(page, '#energy-power-note'), `${energy.devicesOnline - energy.devicesWithPower} sem potência informada`);

      // Per device: the power read or nominal, and J/TH, sortable.
      const { data } = await api(mock, 'GET', '/api/devices');
      const nominal = data.devices.find((d) => d.powerSource === 'nominal' && d.online);
      assert.ok(nominal, 'the farm has a device drawing its nominal power');
      assert.equal(await text(page, `${row(nominal.id)} .col-power`), await format('watts', nominal.power));
      assert.equal(await page.getAttribute(`${row(nominal.id)} .col-power`, 'title'), 'Potência nominal informada no dispositivo');
      assert.equal(await text(page, `${row(nominal.id)} .col-efficiency`),
        nominal.joulesPerTerahash.toFixed(1).replace('.', ','));
      await page.click('#device-table .sort[data-sort="power"]');
      assert.equal(await page.getAttribute('#device-table th.col-power', 'aria-sort'), 'descending');
      const watts = (await page.$$eval('#device-rows tr.row .col-power', (c) => c.map((x) => x.textContent.trim())))
        .filter((t) => t !== '—').map((t) => Number(t.replace(/\D/g, '')));
      assert.deepEqual(watts, [...watts].sort((a, b) => b - a), 'rows by power, largest first');
      await page.click('#device-table .sort[data-sort="efficiency"]');
      assert.equal(await page.getAttribute('#device-table th.col-efficiency', 'aria-sort'), 'ascending');
      const joules = (await page.$$eval('#device-rows tr.row .col-efficiency', (c) => c.map((x) => x.textContent.trim())))
        .filter((t) => t !== '—').map((t) => Number(t.replace(',', '.')));
      assert.deepEqual(joules, [...joules].sort((a, b) => a - b), 'rows by J/TH, most efficient first');
      await page.click('#device-table .sort[data-sort="status"]');
      await page.evaluate(() => window.scrollTo(0, 0));
      await screenshot(page, shots('dashboard-energy'), true);

      // A device without a power figure gets one on its page, with its expected hashrate.
      const silent = data.devices.find((d) => d.online && d.power === null);
      assert.ok(silent, 'the farm has a device that tells no power');
      await openRoute(page, mock, `#/device/${encodeURIComponent(silent.id)}`);
      await page.waitForSelector('#device-energy-form', { timeout: WAIT_MS });
      await page.fill('#device-power', '3420');
      await page.fill('#device-expected', '90,5');
      await page.click('#device-energy-save');
      await page.waitForFunction((id) => document.querySelector('#device-energy-form').dataset.id === id, silent.id, { timeout: WAIT_MS });
      await waitFor('the nominal figures saved', () => {
        const d = mock.farm.find(silent.id);
        return d.nominal && d.nominal.powerWatts === 3420 && d.nominal.expectedHashrate === 90.5e12;
      });
      await page.waitForFunction(() => /3\.420 W/.test(document.querySelector('#device-stats').textContent), null, { timeout: WAIT_MS });
      // Empty clears it again.
      await page.fill('#device-power', '');
      await page.click('#device-energy-save');
      await waitFor('the nominal power cleared', () => mock.farm.find(silent.id).nominal.powerWatts === null);
      assert.equal(mock.farm.find(silent.id).nominal.expectedHashrate, 90.5e12);

      // In bulk for a selection, with the group untouched.
      await openRoute(page, mock, '#/manage');
      await page.fill('#manage-filter', 'A1246');
      await page.waitForFunction(() => document.querySelectorAll('#manage-list li').length > 1, null, { timeout: WAIT_MS });
      const picked = await page.$$eval('#manage-list li', (rows) => rows.map((r) => r.dataset.id));
      const groups = picked.map((id) => mock.farm.find(id).group);
      await page.check('#manage-select-all');
      await page.fill('#bulk-group', '');
      await page.fill('#bulk-prefix', '');
      await page.fill('#bulk-power', '3300');
      await page.fill('#bulk-expected', '0');
      await page.click('#bulk-apply');
      await waitText(page, '#bulk-progress', 'Potência e hashrate esperado: informe um número maior que zero, ou deixe em branco.');
      await page.fill('#bulk-expected', '');
      await page.click('#bulk-apply');
      await waitText(page, '#bulk-progress', `${picked.length} dispositivos alterados.`);
      assert.deepEqual(picked.map((id) => mock.farm.find(id).nominal.powerWatts), picked.map(() => 3300));
      assert.deepEqual(picked.map((id) => mock.farm.find(id).group), groups, 'groups as they were');
      await page.fill('#manage-filter', '');

      // The tariff on the settings page, in its own object of the settings.
      await openRoute(page, mock, '#/settings');
      await page.waitForFunction(() => document.querySelector('#set-tariff').value === '0,85', null, { timeout: WAIT_MS });
      await page.fill('#set-tariff', '1,05');
      await page.click('#settings-save');
      await waitText(page, '#settings-message', 'Salvo.');
      assert.deepEqual(mock.farm.settings.energy, { tariff: 1.05 });
      await page.fill('#set-tariff', '200');
      await page.click('#settings-save');
      await waitText(page, '#set-tariff-error', 'Tarifa de energia inválida: use um número de 0 a 100 reais por kWh.');
      assert.deepEqual((await api(mock, 'PUT', '/api/settings', { energy: { tariff: 0.85 } })).data.energy, { tariff: 0.85 });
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

// Live updates of a farm whose readings stand still: the list answers 304
// and the page does no DOM work at all; one device's new readings touch its
// row alone; a device taken off the list leaves the table. The device view
// asks for its one device, not for the list.
async function liveChanges({ page }) {
  const clock = Date.now();
  const mock = await startMock({ devices: 300, now: () => clock });
  try {
    await page.goto(`${mock.url}/#/`);
    await page.waitForSelector('#device-rows tr.row', { timeout: WAIT_MS });
    await waitText(page, '#total-devices', integerText(300));
    await page.evaluate(() => {
      window.corvaneMutations = [];
      const rowOf = (node) => (node.nodeType === 1 ? node : node.parentElement)?.closest('tr.row')?.dataset.id || null;
      new MutationObserver((records) => {
        for (const r of records) window.corvaneMutations.push(rowOf(r.target) || `${r.target.nodeName}#${r.target.id || ''}`);
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    const mutations = () => page.evaluate(() => window.corvaneMutations.splice(0));

    const redraws = () => page.evaluate(() => performance.getEntriesByName('corvane-table-update').length);
    const drawn = await redraws();
    const quiet = mock.notModified;
    await waitFor('two unchanged rounds', () => mock.notModified >= quiet + 2, { timeoutMs: 15000 });
    assert.deepEqual(await mutations(), [], 'nothing changed: not one node of the page written');
    assert.equal(await redraws(), drawn, 'nothing changed: the table was not even sorted again');

    // New readings of one device that keep the order: its row alone changes.
    const rows = await visibleRows(page);
    const target = rows.find((r) => r.status === 'online').id;
    const hotter = await text(page, `${row(target)} .col-temp .reading`);
    mock.farm.find(target).hot = true;
    await waitFor('the new temperature', async () => (await text(page, `${row(target)} .col-temp .reading`)) !== hotter);
    const touched = new Set((await mutations()).filter((m) => !m.includes('#')));
    assert.deepEqual([...touched], [target], 'only the changed device\'s row was written');
    const { data } = await api(mock, 'GET', '/api/devices');
    const sinceOne = (await api(mock, 'GET', `/api/devices?since=${data.version}`)).data;
    assert.deepEqual([sinceOne.full, sinceOne.devices.length, sinceOne.removed.length], [false, 0, 0]);

    // Taken off the list.
    const gone = rows.find((r) => r.status === 'online' && r.id !== target).id;
    mock.farm.removeDevice(gone);
    await waitText(page, '#total-devices', integerText(299));
    await waitFor('the row to leave', async () => (await page.locator(row(gone)).count()) === 0);

    // The device view reads its one device.
    const before = mock.requests.length;
    await page.goto(`${mock.url}/#/device/${encodeURIComponent(target)}`);
    await waitText(page, '#device-title', (await api(mock, 'GET', `/api/devices/${encodeURIComponent(target)}`)).data.name || target);
    await new Promise((resolve) => setTimeout(resolve, 3500));
    const asked = mock.requests.slice(before).map(([, p]) => p);
    assert.ok(asked.includes(`/api/devices/${encodeURIComponent(target)}`), `the device view asked for its device: ${asked}`);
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
    const all = [...scenarios, { name: 'live updates: no DOM work while nothing changes, one row for one change', run: liveChanges },
      { name: '2.000 devices: virtualised table, first paint and update times', run: largeFarm }]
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
    for (const name of ['dashboard-overview', 'dashboard-device', 'dashboard-device-offline', 'dashboard-narrow',
      'dashboard-manage-bulk', 'dashboard-alerts', 'dashboard-energy', 'dashboard-notify-settings']) {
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
