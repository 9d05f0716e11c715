'use strict';
// What both dashboard tests need around the page: loading playwright-core
// (or skipping), reading the page's numbers the way a user reads them, the
// agent's JSON API as the page calls it, watching for CSP violations and
// uncaught errors, and running named scenarios one after another.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const SKIP = 77;
const CHROMIUM = '/usr/bin/chromium';
const WAIT_MS = 15000;

function skipOrFail(reason) {
  if (process.env.CI === 'true') {
    console.error(`FAIL: ${reason} (CI is "true": this test must run there)`);
    process.exit(1);
  }
  console.log(`SKIP: ${reason}`);
  process.exit(SKIP);
}

// playwright-core's chromium and a fresh scratch folder (named by `prefix`,
// and TMPDIR from then on: playwright-core picks its temporary folder when it
// is loaded), or a skip (77) when Chromium or playwright-core is missing.
function loadChromium(prefix) {
  try {
    fs.accessSync(CHROMIUM, fs.constants.X_OK);
  } catch {
    skipOrFail(`${CHROMIUM} is not installed (apt-get install chromium)`);
  }
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  process.env.TMPDIR = scratch;
  try {
    return { chromium: require('playwright-core').chromium, scratch };
  } catch (err) {
    fs.rmSync(scratch, { recursive: true, force: true });
    return skipOrFail(`playwright-core is not installed in ${__dirname} (run npm install there): ${err.message.split('\n')[0]}`);
  }
}

// "2.145,4 TH/s" -> 2.1454e15
function parseHashrate(text) {
  const m = /^([\d.]+(?:,\d+)?) ([kMGTPE]?)H\/s$/.exec(text.trim());
  assert.ok(m, `a hashrate: ${JSON.stringify(text)}`);
  const scale = { '': 1, k: 1e3, M: 1e6, G: 1e9, T: 1e12, P: 1e15, E: 1e18 }[m[2]];
  return Number(m[1].replace(/\./g, '').replace(',', '.')) * scale;
}

const integerText = (n) => new Intl.NumberFormat('pt-BR').format(n);

// One request to `server.url` as the dashboard sends it: changes carry the
// page's Origin and a JSON body, as the agent requires.
async function api(server, method, urlPath, body) {
  const headers = {};
  if (method !== 'GET') headers.Origin = server.url;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const response = await fetch(server.url + urlPath, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, data: text ? JSON.parse(text) : null };
}

async function text(page, selector) {
  return (await page.locator(selector).first().textContent()).trim();
}

async function waitText(page, selector, expected, timeout = WAIT_MS) {
  await page.waitForFunction(([sel, want]) => {
    const node = document.querySelector(sel);
    return node && node.textContent.trim() === want;
  }, [selector, expected], { timeout });
}

// Screenshots show the page at rest: fonts loaded, finite animations ended.
async function screenshot(page, file, fullPage = false) {
  await page.evaluate(async () => {
    await document.fonts.ready;
    const finite = document.getAnimations().filter((a) => Number.isFinite(a.effect.getComputedTiming().endTime));
    await Promise.all(finite.map((a) => a.finished.catch(() => {})));
  });
  await page.mouse.move(0, 0);
  await page.screenshot({ path: file, fullPage });
}

async function visibleRows(page) {
  return page.$$eval('#device-rows tr.row', (rows) => rows.map((r) => ({
    id: r.dataset.id,
    status: r.dataset.status,
    cells: [...r.cells].map((c) => c.textContent.trim()),
  })));
}

// The row status the page should show for a device object of the API.
function expectedStatus(device) {
  if (device.state !== 'online') return device.state;
  return device.alerts.length ? 'alert' : 'online';
}

// The axes a chart drew, as it writes them on its element: time labels,
// the x range in seconds, and the value labels.
async function chartAxes(page, selector) {
  return page.$eval(selector, (node) => ({
    x: (node.dataset.xLabels || '').split(' ').filter(Boolean),
    range: (node.dataset.xRange || '').split(' ').filter(Boolean).map(Number),
    y: (node.dataset.yLabels || '').split(' ').filter(Boolean),
    empty: !node.querySelector('.chart-empty').hidden,
  }));
}

// Checks the time axis of a chart showing `hours`: the range is the span,
// the labels distinct, HH:mm within a day and dd/MM beyond.
function assertTimeAxis(axes, hours, what) {
  assert.equal(axes.range.length, 2, `${what}: the x range is known`);
  assert.equal(axes.range[1] - axes.range[0], hours * 3600, `${what}: the x range is the span chosen`);
  assert.ok(Math.abs(axes.range[1] - Date.now() / 1000) < 120, `${what}: the span ends now`);
  assert.ok(axes.x.length >= 3, `${what}: at least three time labels: ${axes.x}`);
  assert.equal(new Set(axes.x).size, axes.x.length, `${what}: distinct labels ${axes.x}`);
  const pattern = hours <= 24 ? /^\d\d:\d\d$/ : /^\d\d\/\d\d$/;
  for (const label of axes.x) assert.match(label, pattern, `${what}: ${axes.x}`);
}

async function openRoute(page, server, hash) {
  await page.goto(`${server.url}/${hash}`);
  await page.waitForSelector('.view.active', { timeout: WAIT_MS });
}

// Pixels of the hashrate series' amber in a chart's canvas: a chart with its
// line drawn holds hundreds, an empty one none.
async function amberPixels(page, canvasSelector) {
  return page.$eval(canvasSelector, (canvas) => {
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    let n = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i] > 200 && data[i + 1] > 150 && data[i + 2] < 90 && data[i + 3] > 200) n++;
    return n;
  });
}

// Collects Content-Security-Policy violations (reported by the page itself
// and by Chromium's console) and uncaught errors, from now on.
async function watchProblems(page) {
  const problems = [];
  page.on('console', (message) => {
    if (/Content[- ]Security[- ]Policy/i.test(message.text())) problems.push(`CSP: ${message.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`uncaught: ${err.message}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`Content-Security-Policy violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return problems;
}

// Runs each scenario with `context`, on through failures; `onFail` may add
// what helps to read one. The problems `watchProblems` collected count as
// one more check at the end.
async function runScenarios(scenarios, context, problems, onFail = () => {}) {
  let passed = 0;
  let failed = 0;
  for (const scenario of scenarios) {
    const started = Date.now();
    try {
      await scenario.run(context);
      passed++;
      console.log(`ok   ${scenario.name} (${Date.now() - started} ms)`);
    } catch (err) {
      failed++;
      console.log(`FAIL ${scenario.name} (${Date.now() - started} ms)\n${err.stack}`);
      await onFail(scenario);
    }
  }
  if (problems.length) {
    failed++;
    console.log(`FAIL the page ran without CSP violations or uncaught errors:\n  ${problems.join('\n  ')}`);
  } else {
    passed++;
    console.log('ok   no CSP violation and no uncaught error in any scenario');
  }
  return { passed, failed };
}

module.exports = {
  WAIT_MS, skipOrFail, loadChromium, parseHashrate, integerText, api, text, waitText, screenshot, visibleRows,
  openRoute, amberPixels, watchProblems, runScenarios, expectedStatus, chartAxes, assertTimeAxis,
};
