'use strict';
// One run of the installer under test: its own temporary HOME and TMPDIR, the
// test's bin folder as the only PATH, and every process it starts tracked so
// that none outlives the test, whichever way the test ends.

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

// Every process of a run inherits this variable with the run's id. The
// process group alone would miss Chromium's crash handler and the agent,
// which start sessions of their own.
const MARKER = 'CORVANE_BROWSER_TEST_RUN';
const DEFAULT_TIMEOUT_MS = 20000;

const liveRuns = new Set();
let scratch = null;

// One folder for everything the test writes, its runs and playwright-core's
// artifacts alike (both go to os.tmpdir()), removed on every way out.
function scratchFolder() {
  if (!scratch) {
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-browser-test-'));
    process.env.TMPDIR = scratch;
  }
  return scratch;
}

function sleepSync(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

async function waitFor(what, condition, { timeoutMs = DEFAULT_TIMEOUT_MS, intervalMs = 25 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

// Live processes carrying the run's marker (a zombie's environment reads empty).
function markedProcesses(runId) {
  const wanted = `${MARKER}=${runId}`;
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let environ;
    try {
      environ = fs.readFileSync(`/proc/${entry}/environ`, 'latin1');
    } catch {
      continue;  // ended meanwhile, or not ours to read
    }
    if (environ.split('\0').includes(wanted)) found.push(Number(entry));
  }
  return found;
}

function readIfExists(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw err;
  }
}

class InstallerRun {
  // name: a short label for the temporary folder; env: variables added to
  // (or, with the value undefined, left out of) the installer's environment.
  constructor({ installer, binDir, name, env = {} }) {
    this.installer = installer;
    this.id = crypto.randomBytes(8).toString('hex');
    this.root = fs.mkdtempSync(path.join(scratchFolder(), `${name}-`));
    this.home = path.join(this.root, 'home');
    fs.mkdirSync(this.home);
    fs.mkdirSync(path.join(this.root, 'tmp'));
    this.agentLog = path.join(this.root, 'agent.log');
    this.openerLog = path.join(this.root, 'opener.log');
    this.browserArgsFile = path.join(this.root, 'browser-args');
    this.gate = path.join(this.root, 'systemctl-gate');
    this.env = {
      HOME: this.home,
      TMPDIR: path.join(this.root, 'tmp'),
      PATH: binDir,
      DISPLAY: ':corvane-browser-test',  // only has to be non-blank: nothing draws
      CORVANE_FAKE_AGENT_LOG: this.agentLog,
      CORVANE_TEST_OPENER_LOG: this.openerLog,
      CORVANE_TEST_BROWSER_ARGS: this.browserArgsFile,
      CORVANE_TEST_SYSTEMCTL_GATE: this.gate,
      [MARKER]: this.id,
      ...env,
    };
    for (const [key, value] of Object.entries(this.env)) if (value === undefined) delete this.env[key];
    this.output = '';
    this.exit = null;
    this.browser = null;
    liveRuns.add(this);
  }

  get cacheBase() {
    return this.env.XDG_CACHE_HOME || path.join(this.home, '.cache');
  }

  get profileDir() {
    return path.join(this.cacheBase, `Corvane-Installer-UI-${this.pid}`);
  }

  get installDir() {
    return path.join(this.home, '.local', 'share', 'corvane-monitor');
  }

  start() {
    this.startedAt = Date.now();
    // detached: a session and process group of its own, which the browser joins.
    this.child = spawn(this.installer, [], {
      env: this.env,
      cwd: this.root,
      detached: true,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.pid = this.child.pid;
    this.child.stdout.on('data', (chunk) => { this.output += chunk; });
    this.child.stderr.on('data', (chunk) => { this.output += chunk; });
    this.exited = new Promise((resolve) => {
      this.child.on('error', (err) => {
        this.exit = { error: err };
        resolve(this.exit);
      });
      this.child.on('exit', (code, signal) => {
        this.exit = { code, signal };
        resolve(this.exit);
      });
    });
  }

  describeExit() {
    if (!this.exit) return 'still running';
    if (this.exit.error) return `could not start: ${this.exit.error.message}`;
    const how = this.exit.signal ? `signal ${this.exit.signal}` : `status ${this.exit.code}`;
    return `ended with ${how}; its output: ${JSON.stringify(this.output)}`;
  }

  // Waits for `promise`, failing at once when the installer ends meanwhile.
  async whileRunning(what, promise) {
    const ended = this.exited.then(() => {
      throw new Error(`the installer ended while waiting for ${what}: ${this.describeExit()}`);
    });
    return Promise.race([promise, ended]);
  }

  async waitExit(timeoutMs = DEFAULT_TIMEOUT_MS) {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`the installer did not end within ${timeoutMs} ms`)), timeoutMs);
    });
    try {
      return await Promise.race([this.exited, timeout]);
    } finally {
      clearTimeout(timer);
    }
  }

  // Connects to the browser that the installer started and returns its app page.
  async connect(chromium) {
    const portFile = path.join(this.profileDir, 'DevToolsActivePort');
    const port = await this.whileRunning('the DevTools port', waitFor(`${portFile}`, () => {
      const match = /^(\d+)\n/.exec(readIfExists(portFile) || '');
      return match && Number(match[1]);
    }));
    this.devToolsAt = Date.now();
    this.browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { timeout: DEFAULT_TIMEOUT_MS });
    const appURL = /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32}$/;
    return this.whileRunning('the installer page', waitFor('the installer page in the browser', () => {
      for (const context of this.browser.contexts()) {
        const page = context.pages().find((p) => appURL.test(p.url()));
        if (page) return page;
      }
      return null;
    }));
  }

  // The lines that the browser wrapper recorded: the installer's arguments.
  browserArguments() {
    const text = readIfExists(this.browserArgsFile);
    return text === null ? null : text.split('\n').slice(0, -1);
  }

  // Process ids of the run's processes that are still alive.
  livingProcesses() {
    return markedProcesses(this.id);
  }

  openGate() {
    fs.writeFileSync(this.gate, '');
  }

  // Kills every process of the run and waits until none is left.
  killAll() {
    if (this.child && !this.exit) {
      try {
        process.kill(-this.pid, 'SIGKILL');  // the installer's process group, browser included
      } catch {
        // already gone
      }
    }
    const deadline = Date.now() + 10000;
    for (;;) {
      const pids = markedProcesses(this.id);
      if (pids.length === 0) return;
      for (const pid of pids) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
      if (Date.now() > deadline) {
        throw new Error(`processes of the run are still alive: ${markedProcesses(this.id).join(', ')}`);
      }
      sleepSync(20);
    }
  }

  async dispose() {
    liveRuns.delete(this);
    try {
      this.killAll();
    } finally {
      if (this.browser) {
        // Only drops the DevTools connection; its browser is gone already.
        let timer;
        await Promise.race([
          this.browser.close().catch(() => {}),
          new Promise((resolve) => { timer = setTimeout(resolve, 5000); }),
        ]);
        clearTimeout(timer);
      }
      fs.rmSync(this.root, { recursive: true, force: true, maxRetries: 5 });
    }
  }
}

// Last resort on an abrupt end: nothing of any run may live on.
function killAllRuns() {
  for (const run of liveRuns) {
    try {
      run.killAll();
      fs.rmSync(run.root, { recursive: true, force: true, maxRetries: 5 });
    } catch {
      // keep going with the others
    }
  }
  liveRuns.clear();
}
process.on('exit', () => {
  killAllRuns();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true, maxRetries: 5 });
});
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    killAllRuns();
    process.exit(1);
  });
}

module.exports = { InstallerRun, killAllRuns, readIfExists, scratchFolder, waitFor };
