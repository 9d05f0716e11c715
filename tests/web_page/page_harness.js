// Runs the bridge script of a rendered installer page against fake browser
// APIs and checks how it talks to the installer.
// Usage: node page_harness.js <page.html> <token>
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const vm = require('node:vm');

const [pagePath, token] = process.argv.slice(2);
const page = fs.readFileSync(pagePath, 'utf8');

// The bridge script is the last script element, right before the body end.
const bodyEnd = page.indexOf('</body>');
const scriptStart = page.lastIndexOf('<script>', bodyEnd);
const scriptEnd = page.lastIndexOf('</script>', bodyEnd);
assert.ok(scriptStart >= 0 && scriptEnd > scriptStart, 'bridge script not found');
const bridgeSource = page.slice(scriptStart + '<script>'.length, scriptEnd);

const flush = () => new Promise((resolve) => setImmediate(resolve));
async function settle() {
  for (let i = 0; i < 10; i++) await flush();
}

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

function response(status, body) {
  return {
    status,
    ok: status >= 200 && status < 300,
    json: () => (body instanceof Error ? Promise.reject(body) : Promise.resolve(body)),
  };
}

// A fresh page: the bridge script run once in its own global object.
function loadPage() {
  const requests = [];
  const timers = [];
  const calls = [];
  const sandbox = {
    JSON, Object, Boolean, String, Number, Promise,
    fetch(path, init) {
      const d = deferred();
      requests.push({ path, init: init || {}, ...d });
      return d.promise;
    },
    setInterval(fn, ms) {
      timers.push({ fn, ms, cleared: false });
      return timers.length;
    },
    clearInterval(id) {
      if (timers[id - 1]) timers[id - 1].cleared = true;
    },
    close() { calls.push(['close']); },
    corvaneProgress(percent, text) { calls.push(['progress', percent, text]); },
    corvaneDone() { calls.push(['done']); },
    corvaneError(message) { calls.push(['error', message]); },
  };
  sandbox.window = sandbox;
  const before = new Set(Object.keys(sandbox));
  vm.createContext(sandbox);
  vm.runInContext(bridgeSource, sandbox);
  const globals = Object.keys(sandbox).filter((k) => !before.has(k)).sort();
  const live = (ms) => timers.filter((t) => t.ms === ms && !t.cleared);
  const take = () => requests.splice(0, requests.length);
  return { sandbox, requests, timers, calls, globals, live, take };
}

function headersOf(request) {
  return request.init.headers || {};
}

function expectPost(request, path, body) {
  assert.equal(request.path, path);
  assert.equal(request.init.method, 'POST');
  assert.equal(headersOf(request)['Content-Type'], 'application/json');
  assert.equal(headersOf(request)['X-Corvane-Installer-Token'], token);
  assert.deepEqual(JSON.parse(request.init.body), body);
}

function expectStatusGet(request) {
  assert.equal(request.path, '/api/status');
  assert.ok(!request.init.method || request.init.method === 'GET');
  assert.equal(headersOf(request)['X-Corvane-Installer-Token'], token);
}

const tests = {
  async onlyTheFourInstallerFunctionsBecomeGlobal() {
    const p = loadPage();
    assert.deepEqual(p.globals,
      ['installerClose', 'installerFinish', 'installerOpenURL', 'installerStart']);
    assert.equal(p.requests.length, 0, 'nothing is requested at load');
  },

  async heartbeatAsksForTheStatusEverySecondAndNeverStops() {
    const p = loadPage();
    assert.equal(p.live(1000).length, 1);
    const heartbeat = p.live(1000)[0];
    heartbeat.fn();
    heartbeat.fn();
    const sent = p.take();
    assert.equal(sent.length, 2);
    sent.forEach(expectStatusGet);
    sent[0].reject(new Error('offline'));
    sent[1].resolve(response(403, new Error('not json')));
    await settle();
    assert.deepEqual(p.calls, [], 'heartbeat answers are ignored');

    // Neither a finished install nor a closed request stops it.
    p.sandbox.installerStart();
    p.take()[0].resolve(response(202, null));
    await settle();
    p.live(150)[0].fn();
    p.take()[0].resolve(response(200, { done: true, percent: 100, detail: 'ok' }));
    await settle();
    p.sandbox.installerClose();
    p.take()[0].reject(new Error('gone'));
    await settle();
    assert.equal(p.live(1000).length, 1);
    assert.equal(p.live(1000)[0], heartbeat);
  },

  async startPollsEvery150msOnceAnswered() {
    const p = loadPage();
    p.sandbox.installerStart();
    const [start] = p.take();
    expectPost(start, '/api/start', {});
    await settle();
    assert.equal(p.live(150).length, 0, 'no polling before the answer');

    start.resolve(response(500, null));
    await settle();
    assert.equal(p.live(150).length, 1, 'any answer starts polling');

    p.sandbox.installerStart();
    p.take()[0].resolve(response(202, null));
    await settle();
    assert.equal(p.live(150).length, 1, 'a running poll timer is kept');
  },

  async startWithoutAnswerStartsNoPolling() {
    const p = loadPage();
    p.sandbox.installerStart();
    p.take()[0].reject(new TypeError('Failed to fetch'));
    await settle();
    assert.equal(p.live(150).length, 0);
  },

  async pollReportsProgressThenError() {
    const p = loadPage();
    p.sandbox.installerStart();
    p.take()[0].resolve(response(202, null));
    await settle();
    const poll = p.live(150)[0];

    const answers = [
      { installing: true, done: false, percent: 35, detail: 'Copiando arquivos' },
      { installing: true, done: false, percent: 40 },
      { installing: true, done: false, percent: 41, detail: '' },
      { installing: true, done: false, percent: '50', detail: 'ignored' },
      new Error('bad json'),
      { installing: false, done: false, percent: 55, detail: 'Atalhos', error: 'falha ao gravar' },
    ];
    for (const answer of answers) {
      poll.fn();
      const [request] = p.take();
      expectStatusGet(request);
      request.resolve(response(200, answer));
      await settle();
    }
    assert.deepEqual(p.calls, [
      ['progress', 35, 'Copiando arquivos'],
      ['progress', 40, ''],
      ['progress', 41, ''],
      ['progress', 55, 'Atalhos'],
      ['error', 'falha ao gravar'],
    ]);
    assert.equal(poll.cleared, true);
  },

  async pollReportsDoneAndStops() {
    const p = loadPage();
    p.sandbox.installerStart();
    p.take()[0].resolve(response(202, null));
    await settle();
    const poll = p.live(150)[0];

    // Two polls in flight when the install ends: the view changes once.
    poll.fn();
    poll.fn();
    const [first, second] = p.take();
    first.resolve(response(200, { installing: false, done: true, percent: 100, detail: 'Pronto', error: '' }));
    await settle();
    second.resolve(response(200, { installing: false, done: true, percent: 100, detail: 'Pronto' }));
    await settle();
    assert.deepEqual(p.calls, [['progress', 100, 'Pronto'], ['done']]);
    assert.equal(poll.cleared, true);
    assert.equal(p.live(150).length, 0);
  },

  async retryAfterAnErrorPollsAgain() {
    const p = loadPage();
    p.sandbox.installerStart();
    p.take()[0].resolve(response(202, null));
    await settle();
    p.live(150)[0].fn();
    p.take()[0].resolve(response(200, { done: false, percent: 8, detail: 'x', error: 'boom' }));
    await settle();
    assert.equal(p.live(150).length, 0);

    p.sandbox.installerStart();
    p.take()[0].resolve(response(202, null));
    await settle();
    assert.equal(p.live(150).length, 1);
    p.live(150)[0].fn();
    p.take()[0].resolve(response(200, { installing: true, done: false, percent: 0, detail: 'Preparando' }));
    await settle();
    assert.deepEqual(p.calls.at(-1), ['progress', 0, 'Preparando']);
  },

  async closeAndFinishCloseTheWindowOnceSettled() {
    for (const outcome of ['answered', 'failed']) {
      const p = loadPage();
      const settleRequest = (request) => (outcome === 'answered'
        ? request.resolve(response(200, null))
        : request.reject(new TypeError('Failed to fetch')));

      p.sandbox.installerClose();
      const [close] = p.take();
      expectPost(close, '/api/close', {});
      await settle();
      assert.deepEqual(p.calls, [], 'the window stays until the request settles');
      settleRequest(close);
      await settle();
      assert.deepEqual(p.calls, [['close']], outcome);

      p.calls.length = 0;
      p.sandbox.installerFinish(1);
      p.sandbox.installerFinish(0);
      p.sandbox.installerFinish();
      const finishes = p.take();
      expectPost(finishes[0], '/api/finish', { launch: true });
      expectPost(finishes[1], '/api/finish', { launch: false });
      expectPost(finishes[2], '/api/finish', { launch: false });
      await settle();
      assert.deepEqual(p.calls, []);
      finishes.forEach(settleRequest);
      await settle();
      assert.deepEqual(p.calls, [['close'], ['close'], ['close']], outcome);
    }
  },

  async openURLPostsTheAddressAsText() {
    const p = loadPage();
    p.sandbox.installerOpenURL('https://corvane.example/termos');
    p.sandbox.installerOpenURL();
    p.sandbox.installerOpenURL(null);
    p.sandbox.installerOpenURL(42);
    const sent = p.take();
    expectPost(sent[0], '/api/open-url', { url: 'https://corvane.example/termos' });
    expectPost(sent[1], '/api/open-url', { url: '' });
    expectPost(sent[2], '/api/open-url', { url: '' });
    expectPost(sent[3], '/api/open-url', { url: '42' });
    sent[0].resolve(response(200, null));
    sent[1].reject(new TypeError('Failed to fetch'));
    await settle();
    assert.deepEqual(p.calls, [], 'the answer is not looked at');
  },
};

(async () => {
  let failed = 0;
  for (const [name, test] of Object.entries(tests)) {
    try {
      await test();
      console.log(`ok   ${name}`);
    } catch (err) {
      failed++;
      console.log(`FAIL ${name}\n${err.stack}`);
    }
  }
  process.exit(failed === 0 ? 0 : 1);
})();
