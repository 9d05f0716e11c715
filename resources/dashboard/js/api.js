// The agent's JSON API. Every call resolves, never throws: {ok, status, data,
// error}, with `error` the agent's Portuguese text or one of ours.

const TIMEOUT_MS = 8000;
const listeners = new Set();

// fn(ok): told after every request whether the agent answered at all.
export function onReachability(fn) {
  listeners.add(fn);
}

function report(ok, error) {
  for (const fn of listeners) fn(ok, error);
}

// Ids hold ':' and IPv6 brackets: always one encoded path segment.
export const deviceURL = (id) => `/api/devices/${encodeURIComponent(id)}`;

// `headers` are added to the request's own. A 304 answer is {ok: true,
// status: 304, data: null}; `etag` is the answer's ETag, if any.
export async function request(method, url, body, headers = {}) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), TIMEOUT_MS);
  const init = { method, signal: controller.signal, cache: 'no-store', headers: { Accept: 'application/json', ...headers } };
  // The agent refuses a change sent as anything but JSON, a body-less DELETE included.
  if (method !== 'GET') init.headers['Content-Type'] = 'application/json';
  if (body !== undefined) init.body = JSON.stringify(body);
  try {
    const response = await fetch(url, init);
    const text = await response.text();
    let data = null;
    if (text) {
      try {
        data = JSON.parse(text);
      } catch {
        data = null;
      }
    }
    report(true);
    const etag = response.headers.get('ETag');
    if (response.ok || response.status === 304) return { ok: true, status: response.status, data, etag };
    const error = data && typeof data.error === 'string' && data.error
      ? data.error
      : `O agente respondeu com o código ${response.status}.`;
    return { ok: false, status: response.status, data, error };
  } catch (err) {
    const error = err.name === 'AbortError'
      ? 'O agente não respondeu: tempo esgotado.'
      : 'Não foi possível falar com o agente: conexão recusada.';
    report(false, error);
    return { ok: false, status: 0, data: null, error };
  } finally {
    clearTimeout(timer);
  }
}

export const get = (url) => request('GET', url);
export const post = (url, body) => request('POST', url, body ?? {});
export const put = (url, body) => request('PUT', url, body ?? {});
export const del = (url) => request('DELETE', url);
