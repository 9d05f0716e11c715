'use strict';
// The overview's table in headless Chromium against the agent on
// 127.0.0.1:8844 (started by bench/cases/table.sh with its farm): each run
// asks the page's own device store for a new list (store.js refreshDevices,
// the same path as its 3-second polling) and reads the page's own
// "corvane-table-update" measure of the redraw that follows (filter, sort and
// the rows written). Baseline, in the same page after each run: every text of
// the rows the table holds in the page written again with the text it
// already shows, the least a redraw of those rows does.
// Prints "update <ms>...", "baseline <ms>..." (one figure a run) and "rows <n> devices <n>".
//
//   node table_bench.js --runs N --warmup N --profile DIR

const path = require('node:path');
const { parseArgs } = require('node:util');

const BROWSER_TESTS = path.resolve(__dirname, '..', '..', 'tests', 'browser');
const { ChromiumApp, waitFor } = require(path.join(BROWSER_TESTS, 'chromium_app'));
const { chromium } = require(path.join(BROWSER_TESTS, 'node_modules', 'playwright-core'));

const URL = 'http://127.0.0.1:8844/#/';

async function main() {
  const { values } = parseArgs({ options: { runs: { type: 'string' }, warmup: { type: 'string' }, profile: { type: 'string' } } });
  const runs = Number(values.runs), warmup = Number(values.warmup);
  const app = new ChromiumApp({ profileDir: values.profile, width: 1280, height: 900 });
  try {
    const page = await app.open(chromium, URL);
    await page.waitForSelector('#device-rows tr.row', { timeout: 60000 });
    const devices = await waitFor('the whole list', () => page.evaluate(async () => {
      const store = await import('/assets/js/store.js');
      const n = store.devices.data ? store.devices.data.devices.length : 0;
      return n > 0 ? n : null;
    }), { timeoutMs: 60000 });
    const update = [], baseline = [];
    let failedFetches = 0;
    for (let i = 0; i < warmup + runs; i++) {
      const run = await page.evaluate(async () => {
        const store = await import('/assets/js/store.js');
        performance.clearMeasures('corvane-table-update');
        const before = store.devices.receivedAt;
        // The store's next round, after the page's own listeners (the table's among them).
        const round = new Promise((resolve, reject) => {
          let calls = 0;
          let off = null;
          const timer = setTimeout(() => reject(new Error('no round of the device store within 30 s')), 30000);
          off = store.watchDevices(() => {
            if (calls++ === 0) return;  // called at once with the list it has
            clearTimeout(timer);
            setTimeout(() => off(), 0);
            resolve();
          });
        });
        store.refreshDevices();
        await round;
        // A round whose request failed redraws the old list: not new data.
        if (store.devices.receivedAt === before || performance.getEntriesByName('corvane-table-update').length === 0) {
          return null;
        }
        const measured = performance.getEntriesByName('corvane-table-update')[0].duration;
        const texts = [];
        const walker = document.createTreeWalker(document.querySelector('#device-rows'), NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) texts.push(node);
        const started = performance.now();
        for (const node of texts) {
          const text = node.data;
          node.data = text;
        }
        return { measured, trivial: performance.now() - started, rows: document.querySelectorAll('#device-rows tr.row').length };
      });
      if (run === null) {
        if (++failedFetches > 5) throw new Error('the page could not fetch the list five times');
        i--;
        continue;
      }
      if (i < warmup) continue;
      update.push(run.measured);
      baseline.push(run.trivial);
      if (i === warmup + runs - 1) console.log(`rows ${run.rows} devices ${devices}`);
    }
    console.log(`update ${update.map((v) => v.toFixed(2)).join(' ')}`);
    console.log(`baseline ${baseline.map((v) => v.toFixed(2)).join(' ')}`);
  } finally {
    await app.close();
  }
}

main().catch((err) => {
  console.error(`table_bench: ${err.stack || err}`);
  process.exit(1);
});
