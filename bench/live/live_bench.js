'use strict';
// The overview's cost to the browser with 5,000 devices, in headless
// Chromium against the agent on 127.0.0.1:8844 (bench/cases/live.sh starts
// it with its farm). Chromium's CPU is the utime + stime of its own
// processes (the browser and every descendant: renderers, GPU, network
// service), read from /proc before and after each window:
//   blank    about:blank for the window: the browser's own idle, the baseline
//   quiet    the overview with its live updates, the farm's replies constant
//   changing the same, 1 % of the farm's devices changing per poll (the
//            case creates --vary-file, which farm_sim watches)
// Then the overview's first contentful paint after navigation, median of
// --paints loads, against the same page with every /api/ request refused
// (the page alone, without its data); and when its first rows were drawn.
// Prints "cpu <name> <seconds> <window-seconds> <requests> <304s>" lines
// and "paint <fcp-ms> <rows-ms>", "paint-bare <fcp-ms>" lines.
//
//   node live_bench.js --seconds 60 --paints 10 --vary-file FILE --profile DIR

const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');

const BROWSER_TESTS = path.resolve(__dirname, '..', '..', 'tests', 'browser');
const { ChromiumApp, waitFor } = require(path.join(BROWSER_TESTS, 'chromium_app'));
const { chromium } = require(path.join(BROWSER_TESTS, 'node_modules', 'playwright-core'));

const URL = 'http://127.0.0.1:8844/#/';
const TICKS = 100;  // USER_HZ on Linux

// pid -> parent pid, of every process now.
function parents() {
  const out = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      out.set(Number(name), { ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

// CPU seconds of `root` and its descendants so far; those that ended are
// counted by their parent's cutime only once reaped, so the windows are
// compared between processes that live through them (Chromium's do).
function cpuSeconds(root) {
  const all = parents();
  const tree = new Set([root]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [pid, p] of all) {
      if (!tree.has(pid) && tree.has(p.ppid)) {
        tree.add(pid);
        grew = true;
      }
    }
  }
  let ticks = 0;
  for (const pid of tree) ticks += all.get(pid)?.ticks ?? 0;
  return ticks / TICKS;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function overview(page) {
  await page.goto('about:blank');
  await page.goto(URL);
  await page.waitForSelector('#device-rows tr.row', { timeout: 60000 });
  await waitFor('the whole list', () => page.evaluate(async () => {
    const store = await import('/assets/js/store.js');
    return store.devices.data && store.devices.data.devices.length > 0;
  }), { timeoutMs: 60000 });
}

async function main() {
  const { values } = parseArgs({
    options: {
      seconds: { type: 'string' }, paints: { type: 'string' }, 'vary-file': { type: 'string' }, profile: { type: 'string' },
    },
  });
  const seconds = Number(values.seconds), paints = Number(values.paints);
  const app = new ChromiumApp({ profileDir: values.profile, width: 1280, height: 900 });
  try {
    const page = await app.open(chromium, 'about:blank');
    const root = app.child.pid;
    let requests = 0, notModified = 0;
    page.on('response', (response) => {
      if (!response.url().includes('/api/devices')) return;
      requests += 1;
      if (response.status() === 304) notModified += 1;
    });
    const windowOf = async (name) => {
      await sleep(5000);  // what the navigation started settles first
      requests = 0;
      notModified = 0;
      const before = cpuSeconds(root);
      const started = Date.now();
      await sleep(seconds * 1000);
      const used = cpuSeconds(root) - before;
      console.log(`cpu ${name} ${used.toFixed(2)} ${((Date.now() - started) / 1000).toFixed(2)} ${requests} ${notModified}`);
    };

    await page.goto('about:blank');
    await windowOf('blank');
    await overview(page);
    await windowOf('quiet');
    fs.writeFileSync(values['vary-file'], '');
    await sleep(11000);  // a whole poll interval of the agent with the farm changing
    await windowOf('changing');
    fs.rmSync(values['vary-file'], { force: true });

    for (let i = 0; i < paints; i++) {
      await overview(page);
      const paint = await page.evaluate(() => {
        const fcp = performance.getEntriesByName('first-contentful-paint')[0];
        const rows = performance.getEntriesByName('corvane-table-update')[0];
        return { fcp: fcp ? fcp.startTime : -1, rows: rows ? rows.startTime + rows.duration : -1 };
      });
      console.log(`paint ${paint.fcp.toFixed(1)} ${paint.rows.toFixed(1)}`);
    }
    await page.route('**/api/**', (route) => route.abort());
    for (let i = 0; i < paints; i++) {
      await page.goto('about:blank');
      await page.goto(URL);
      const fcp = await waitFor('the first paint', () => page.evaluate(() => {
        const entry = performance.getEntriesByName('first-contentful-paint')[0];
        return entry ? entry.startTime : null;
      }), { timeoutMs: 30000 });
      console.log(`paint-bare ${fcp.toFixed(1)}`);
    }
    await page.unroute('**/api/**');
  } finally {
    await app.close();
  }
}

main().catch((err) => {
  console.error(`live_bench: ${err.stack || err}`);
  process.exit(1);
});
