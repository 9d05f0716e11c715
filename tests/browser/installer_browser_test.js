'use strict';
// Drives the browser-window installer in a real headless Chromium: the
// installer finds the wrapper in bin/ as its browser, and the test attaches
// to that browser over DevTools and clicks through the page like a user.
//
//   node installer_browser_test.js --installer PATH --website-host HOST --output DIR
//
// Exits 0 when every scenario passed, 1 on a failure, 77 (skipped) when
// Chromium or playwright-core is missing, unless CI is "true": CI must run it.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');

const { InstallerRun, killAllRuns, readIfExists, scratchFolder, waitFor } = require('./installer_run');

const SKIP = 77;
const CHROMIUM = '/usr/bin/chromium';
const BIN_DIR = path.join(__dirname, 'bin');
const VIEW_TIMEOUT_MS = 20000;
const WATCHDOG_MS = 165000;  // below CTest's time-out, so that clean-up still runs

function skipOrFail(reason) {
  if (process.env.CI === 'true') {
    console.error(`FAIL: ${reason} (CI is "true": this test must run there)`);
    process.exit(1);
  }
  console.log(`SKIP: ${reason}`);
  process.exit(SKIP);
}

function loadChromium() {
  try {
    return require('playwright-core').chromium;
  } catch (err) {
    skipOrFail(`playwright-core is not installed in ${__dirname} (run npm install there): ${err.message.split('\n')[0]}`);
  }
}

// Waits until exactly the view `id` is shown.
async function waitForView(run, page, id) {
  await run.whileRunning(`the view ${id}`, page.waitForFunction((viewId) => {
    const active = document.querySelectorAll('.view.active');
    const view = document.getElementById(viewId);
    return active.length === 1 && active[0] === view && getComputedStyle(view).display !== 'none';
  }, id, { timeout: VIEW_TIMEOUT_MS }));
}

async function waitForProgress(run, page, percent, detail) {
  await run.whileRunning(`progress ${percent}%`, page.waitForFunction(([pct, text]) =>
    document.getElementById('progress-pct').textContent === pct &&
    document.getElementById('progress-text').textContent === text &&
    document.getElementById('progress-fill').style.width === pct,
  [`${percent}%`, detail], { timeout: VIEW_TIMEOUT_MS }));
}

// Screenshots show the views at rest: fonts loaded and every animation that
// ends (view fade-in, progress fill, badges) finished; the pulse never ends.
async function screenshot(page, outputDir, name) {
  await page.evaluate(async () => {
    await document.fonts.ready;
    const finite = document.getAnimations().filter((a) => Number.isFinite(a.effect.getComputedTiming().endTime));
    await Promise.all(finite.map((a) => a.finished.catch(() => {})));
  });
  await page.screenshot({ path: path.join(outputDir, `${name}.png`) });
}

async function headingOf(page, viewId) {
  return (await page.locator(`#${viewId} h2`).textContent()).trim();
}

// The finish and close buttons make the page close its window, and the
// installer kills the browser soon after: the click may not hear back.
async function clickClosingButton(page, selector) {
  try {
    await page.click(selector, { timeout: VIEW_TIMEOUT_MS });
  } catch (err) {
    if (!/closed|disconnected/i.test(err.message)) throw err;
  }
}

function agentArgumentLines(run) {
  const log = readIfExists(run.agentLog) || '';
  return log.split('\n').filter((line) => line.startsWith('args:'));
}

async function expectAgentStartedWith(run, args) {
  // The agent is started detached and may write its log after the installer ended.
  await waitFor(`the agent's log in ${run.agentLog}`, () => agentArgumentLines(run).length > 0);
  assert.deepEqual(agentArgumentLines(run), [`args: ${args}`], 'the agent was started once, with these arguments');
}

function expectInstalledFiles(run) {
  for (const name of ['corvane-monitor', 'uninstall-corvane', 'corvane.png']) {
    const file = path.join(run.installDir, name);
    assert.ok(fs.existsSync(file), `${file} exists`);
  }
  for (const name of ['corvane-monitor', 'uninstall-corvane']) {
    const mode = fs.statSync(path.join(run.installDir, name)).mode;
    assert.ok(mode & 0o100, `${name} is executable (mode ${mode.toString(8)})`);
  }
}

async function expectCleanExit(run) {
  const exit = await run.waitExit();
  assert.deepEqual(exit, { code: 0, signal: null }, `installer exit: ${run.describeExit()}`);
  if (fs.existsSync(run.profileDir)) {
    const left = fs.readdirSync(run.profileDir, { recursive: true });
    assert.fail(`the browser profile ${run.profileDir} is still there, holding ${JSON.stringify(left)}`);
  }
  // The browser's helpers and the crash handler wind down by themselves
  // once the browser is gone; the fake agent exits at once.
  await waitFor('every process of the run to end', () => run.livingProcesses().length === 0, { timeoutMs: 10000 });
}

function expectBrowserArguments(run) {
  const args = run.browserArguments();
  assert.ok(args, 'the browser wrapper was started');
  assert.match(args[0], /^--app=http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32}$/);
  assert.deepEqual(args.slice(1), [
    '--window-size=700,660',
    `--user-data-dir=${run.profileDir}`,
    '--no-first-run',
    '--no-default-browser-check',
    // Chromium refuses to run as root with its sandbox on.
    ...(process.geteuid() === 0 ? ['--no-sandbox'] : []),
  ]);
}

const scenarios = [
  {
    name: 'install: welcome, progress, done; Concluir without opening the monitor',
    async run({ chromium, installer, outputDir, timings }) {
      const run = new InstallerRun({ installer, binDir: BIN_DIR, name: 'install' });
      try {
        run.start();
        const page = await run.connect(chromium);
        expectBrowserArguments(run);
        await waitForView(run, page, 'view-welcome');
        timings.firstRequestMs = await page.evaluate(() =>
          performance.timeOrigin + performance.getEntriesByType('navigation')[0].requestStart) - run.startedAt;
        timings.devToolsMs = run.devToolsAt - run.startedAt;
        assert.equal(await page.title(), 'Corvane Monitor');
        assert.equal(await headingOf(page, 'view-welcome'), 'Seu monitoramento começa aqui');
        // Portuguese on purpose: Chromium must not offer to translate it.
        assert.deepEqual(await page.evaluate(() => [document.documentElement.getAttribute('translate'),
          document.querySelector('meta[name="google"]')?.content]), ['no', 'notranslate']);
        assert.equal((await page.locator('#view-welcome .option-title').first().textContent()).trim(), 'Iniciar com o Linux');
        await screenshot(page, outputDir, 'welcome');

        // systemctl holds the install at 55 % until the gate opens.
        await page.click('#btn-install');
        await waitForView(run, page, 'view-progress');
        await waitForProgress(run, page, 55, 'Configurando o aplicativo…');
        assert.equal(await headingOf(page, 'view-progress'), 'Instalando o Corvane Monitor');
        await screenshot(page, outputDir, 'progress');
        run.openGate();

        await waitForView(run, page, 'view-done');
        assert.equal(await headingOf(page, 'view-done'), 'Instalação concluída');
        assert.equal(await page.isChecked('#opt-launch'), true, 'Abrir o Corvane Monitor is ticked');
        await screenshot(page, outputDir, 'done');

        await page.click('label[for="opt-launch"]');
        assert.equal(await page.isChecked('#opt-launch'), false, 'Abrir o Corvane Monitor is unticked');
        await clickClosingButton(page, '#btn-finish');

        await expectCleanExit(run);
        await expectAgentStartedWith(run, '--tray --no-browser');
        expectInstalledFiles(run);
      } finally {
        await run.dispose();
      }
    },
  },
  {
    name: 'failed install: error view, obstacle removed, Tentar novamente, done',
    async run({ chromium, installer, outputDir }) {
      // With XDG_CACHE_HOME set, the browser profile belongs there rather than in ~/.cache.
      const run = new InstallerRun({ installer, binDir: BIN_DIR, name: 'retry' });
      run.env.XDG_CACHE_HOME = path.join(run.root, 'cache');
      const blocker = path.join(run.home, '.local', 'share');
      fs.mkdirSync(path.dirname(blocker), { recursive: true });
      fs.writeFileSync(blocker, 'a plain file where the data folder belongs\n');
      try {
        run.start();
        const page = await run.connect(chromium);
        expectBrowserArguments(run);
        await waitForView(run, page, 'view-welcome');
        await page.click('#btn-install');

        await waitForView(run, page, 'view-error');
        assert.equal(await headingOf(page, 'view-error'), 'Não foi possível concluir');
        const message = (await page.locator('#error-detail').textContent()).trim();
        assert.ok(message.includes(`mkdir ${blocker}`), `the error names the blocked folder: ${JSON.stringify(message)}`);
        await screenshot(page, outputDir, 'error');
        assert.ok(!fs.existsSync(run.agentLog), 'no agent was started by the failed install');
        // An error without a message still says something.
        await page.evaluate(() => window.corvaneError(''));
        assert.equal((await page.locator('#error-detail').textContent()).trim(), 'Erro desconhecido.');

        fs.rmSync(blocker);
        await page.click('#btn-retry');
        await waitForView(run, page, 'view-progress');
        await waitForProgress(run, page, 55, 'Configurando o aplicativo…');
        run.openGate();
        await waitForView(run, page, 'view-done');
        assert.equal(await page.isChecked('#opt-launch'), true, 'Abrir o Corvane Monitor is ticked');
        await clickClosingButton(page, '#btn-finish');

        await expectCleanExit(run);
        await expectAgentStartedWith(run, '--tray');
        expectInstalledFiles(run);
      } finally {
        await run.dispose();
      }
    },
  },
  {
    name: 'legal link: Termos de Uso opens outside the window; Agora não installs nothing',
    async run({ chromium, installer, websiteHost }) {
      const run = new InstallerRun({ installer, binDir: BIN_DIR, name: 'link' });
      try {
        run.start();
        const page = await run.connect(chromium);
        await waitForView(run, page, 'view-welcome');
        const pageURL = page.url();
        const navigations = [];
        page.on('framenavigated', (frame) => navigations.push(frame.url()));
        const outsideRequests = [];
        page.context().on('request', (request) => {
          if (!request.url().startsWith('http://127.0.0.1:')) outsideRequests.push(request.url());
        });

        await page.getByRole('link', { name: 'Termos de Uso' }).click();
        const opened = await run.whileRunning('the opener', waitFor('xdg-open to be started', () => readIfExists(run.openerLog)));
        assert.equal(opened, `xdg-open [https://${websiteHost}/termos]\n`);
        assert.equal(page.url(), pageURL, 'the installer window stays on its page');
        assert.deepEqual(navigations, [], 'the installer window did not navigate');
        assert.deepEqual(outsideRequests, [], 'the browser requested nothing outside the installer');
        assert.equal(page.context().pages().length, 1, 'no other window or tab opened');
        await waitForView(run, page, 'view-welcome');
        // A right click opens no browser menu over the installer's window.
        assert.equal(await page.evaluate(() => {
          const click = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
          document.querySelector('#btn-install').dispatchEvent(click);
          return click.defaultPrevented;
        }), true, 'the context menu is suppressed');

        await clickClosingButton(page, '#btn-cancel');
        await expectCleanExit(run);
        assert.ok(!fs.existsSync(run.installDir), 'Agora não installs nothing');
        assert.ok(!fs.existsSync(run.agentLog), 'Agora não starts no agent');
        assert.equal(readIfExists(run.openerLog), opened, 'the opener was started once');
      } finally {
        await run.dispose();
      }
    },
  },
];

async function main() {
  const { values } = parseArgs({
    options: {
      installer: { type: 'string' },
      'website-host': { type: 'string' },
      output: { type: 'string' },
    },
  });
  for (const name of ['installer', 'website-host', 'output']) {
    if (!values[name]) throw new Error(`missing --${name}`);
  }
  if (!fs.existsSync(values.installer)) throw new Error(`no installer at ${values.installer}`);
  try {
    fs.accessSync(CHROMIUM, fs.constants.X_OK);
  } catch {
    skipOrFail(`${CHROMIUM} is not installed (apt-get install chromium)`);
  }
  scratchFolder();  // before playwright-core, which picks its temporary folder when loaded
  const chromium = loadChromium();

  const outputDir = values.output;
  fs.mkdirSync(outputDir, { recursive: true });
  for (const name of ['welcome', 'progress', 'done', 'error']) fs.rmSync(path.join(outputDir, `${name}.png`), { force: true });

  const context = { chromium, installer: values.installer, websiteHost: values['website-host'], outputDir, timings: {} };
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
    }
  }
  const { firstRequestMs, devToolsMs } = context.timings;
  if (firstRequestMs !== undefined) {
    console.log(`installer start to the page's first request: ${Math.round(firstRequestMs)} ms ` +
                `(DevTools port readable after ${devToolsMs} ms)`);
  }
  console.log(`screenshots in ${outputDir}`);
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0 ? 0 : 1;
}

const watchdog = setTimeout(() => {
  console.error(`FAIL: the test did not finish within ${WATCHDOG_MS} ms`);
  killAllRuns();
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
