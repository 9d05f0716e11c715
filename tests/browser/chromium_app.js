'use strict';
// One headless Chromium showing one URL as an app window, driven over
// DevTools by playwright-core: the wrapper in bin/ adds the flags that keep
// it headless and off the network. Its whole process group is killed on close.

const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');

const WRAPPER = path.join(__dirname, 'bin', 'chromium');

async function waitFor(what, condition, { timeoutMs = 20000, intervalMs = 25 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

class ChromiumApp {
  // profileDir: an empty folder of the test's own; width, height: the window.
  constructor({ profileDir, width = 1280, height = 800 }) {
    this.profileDir = profileDir;
    this.width = width;
    this.height = height;
    this.child = null;
    this.browser = null;
  }

  async open(chromium, url) {
    // Attaching waits for the app page's first load: on a busy machine, with
    // a sanitizer build of the agent answering it, that can pass the 30 s
    // Playwright allows by default. Twice in full runs a Chromium started
    // while hundreds of test processes were starting never finished
    // attaching at all; a second, fresh Chromium then gets its own chance.
    const attempts = [45000, 90000];
    for (let i = 0; ; i++) {
      try {
        return await this.launch(chromium, url, attempts[i]);
      } catch (error) {
        if (i + 1 >= attempts.length) throw error;
        console.error(`Chromium did not attach (${error.message.split('\n')[0]}); starting a fresh one`);
        this.kill();
        await this.close();
        fs.rmSync(this.profileDir, { recursive: true, force: true });
      }
    }
  }

  async launch(chromium, url, attachTimeoutMs) {
    fs.mkdirSync(this.profileDir, { recursive: true });
    this.browser = null;
    this.child = spawn(WRAPPER, [
      `--app=${url}`, `--window-size=${this.width},${this.height}`, `--user-data-dir=${this.profileDir}`,
      '--no-default-browser-check', '--hide-scrollbars', '--force-device-scale-factor=1',
    ], { detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
    this.stderr = '';
    this.child.stderr.on('data', (chunk) => { this.stderr = (this.stderr + chunk).slice(-4000); });
    const portFile = path.join(this.profileDir, 'DevToolsActivePort');
    const port = await waitFor('the DevTools port', () => {
      if (this.child.exitCode !== null) throw new Error(`Chromium ended: ${this.stderr}`);
      const text = fs.existsSync(portFile) ? fs.readFileSync(portFile, 'utf8').split('\n')[0] : '';
      return /^\d+$/.test(text) ? text : null;
    });
    this.browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { timeout: attachTimeoutMs });
    const page = await waitFor('the app page', () => this.browser.contexts()[0]?.pages()[0]);
    await page.setViewportSize({ width: this.width, height: this.height });
    return page;
  }

  // At once, for a test that must end now.
  kill() {
    if (this.child && this.child.exitCode === null) {
      try {
        process.kill(-this.child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  }

  async close() {
    if (this.browser) await this.browser.close().catch(() => {});
    if (this.child && this.child.exitCode === null) {
      try {
        process.kill(-this.child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
      await new Promise((resolve) => (this.child.exitCode !== null ? resolve() : this.child.once('exit', resolve)));
    }
  }
}

module.exports = { ChromiumApp, waitFor };
