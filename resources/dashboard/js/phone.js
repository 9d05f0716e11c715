// The settings' "Notificações no celular" card: Telegram, web hooks, the
// kinds that go to the phone, the daily summary and the test button. The
// agent keeps the secrets and shows them masked ("…a1b2"); sending a masked
// value back keeps what it stands for.

import { get, post, put } from './api.js';
import { $, el, fill, setText } from './dom.js';
import { alertKinds } from './alert_kinds.js';
import { clearFieldErrors, fieldOfError, showFieldError, toast } from './forms.js';

const FIELD_IDS = ['phone-botToken', 'phone-chatId', 'phone-webhooks', 'phone-kinds', 'phone-dailySummary'];
const WORDS = [
  ['phone-botToken', ['token']],
  ['phone-chatId', ['chat']],
  ['phone-webhooks', ['webhook']],
  ['phone-kinds', ['tipo de alerta', 'tipos de alerta']],
  ['phone-dailySummary', ['resumo']],
];
const FORMATS = [['json', 'JSON'], ['ntfy', 'ntfy'], ['discord', 'Discord']];
const WHERE = {
  secretService: 'O token e os endereços secretos ficam no chaveiro da sessão (Secret Service), fora do state.json.',
  file: 'O token e os endereços secretos ficam num arquivo só seu (permissão 0600) na pasta de configuração, fora do state.json.',
};

let saved = null;
let ready = false;

// True for a plain http:// address whose host is not this machine: what it
// carries crosses the network unencrypted.
function leavesInPlainText(url) {
  const m = /^http:\/\/(\[[^\]]*\]|[^/?#:]*)/i.exec(url.trim());
  if (!m) return false;
  const host = m[1].toLowerCase();
  return !(host === 'localhost' || host === '[::1]' || /^127\.[0-9.]+$/.test(host));
}

function webhookRow(hook = { url: '', format: 'json' }) {
  const url = el('input', { class: 'input', type: 'text', value: hook.url, placeholder: 'https://ntfy.sh/minha-fila',
    autocomplete: 'off', spellcheck: 'false', 'aria-label': 'Endereço do webhook' });
  const format = el('select', { class: 'input select', 'aria-label': 'Formato' },
    FORMATS.map(([id, label]) => el('option', { value: id, selected: id === hook.format }, label)));
  const warning = el('p', { class: 'field-error' }, 'Este endereço usa http sem criptografia e sai deste computador: '
    + 'as mensagens e o endereço podem ser lidos no caminho. Prefira https.');
  const check = () => { warning.hidden = !leavesInPlainText(url.value); };
  url.addEventListener('input', check);
  check();
  const row = el('li', { class: 'manage-row' }, url, format,
    el('button', { type: 'button', class: 'btn btn-ghost-danger btn-small', onclick: () => row.remove() }, 'Remover'),
    warning);
  row.read = () => ({ url: url.value.trim(), format: format.value });
  return row;
}

async function showKinds(chosen) {
  const kinds = await alertKinds();
  fill($('#phone-kinds'), kinds.map((k) => el('label', { class: 'check' },
    el('input', { type: 'checkbox', value: k.id, checked: chosen.includes(k.id) }), ` ${k.title}`)));
}

function fillForm(settings) {
  const notify = settings.notify || {};
  const telegram = notify.telegram || {};
  $('#phone-telegram-enabled').checked = Boolean(telegram.enabled);
  $('#phone-botToken').value = telegram.botToken || '';
  $('#phone-chatId').value = telegram.chatId || '';
  fill($('#phone-webhooks'), (notify.webhooks || []).map((hook) => webhookRow(hook)));
  $('#phone-daily-on').checked = Boolean(notify.dailySummary);
  $('#phone-dailySummary').value = notify.dailySummary || '08:00';
  showKinds(notify.kinds || []);
  const where = WHERE[settings.secretsIn];
  setText($('#phone-secrets'), where
    || 'Nenhum lugar seguro para guardar segredos foi encontrado: o Telegram e webhooks com endereço secreto não podem ser salvos.');
}

function readForm() {
  return {
    telegram: {
      enabled: $('#phone-telegram-enabled').checked,
      botToken: $('#phone-botToken').value.trim(),
      chatId: $('#phone-chatId').value.trim(),
    },
    webhooks: [...$('#phone-webhooks').children].map((row) => row.read()).filter((hook) => hook.url),
    dailySummary: $('#phone-daily-on').checked ? $('#phone-dailySummary').value : null,
    kinds: [...$('#phone-kinds').querySelectorAll('input:checked')].map((box) => box.value),
  };
}

async function load() {
  const answer = await get('/api/settings');
  if (!answer.ok || !answer.data) {
    setText($('#phone-message'), answer.error);
    return;
  }
  saved = answer.data;
  clearFieldErrors(FIELD_IDS);
  fillForm(saved);
}

async function save(event) {
  event.preventDefault();
  clearFieldErrors(FIELD_IDS);
  setText($('#phone-message'), '');
  $('#phone-save').disabled = true;
  const answer = await put('/api/settings', { notify: readForm() });
  $('#phone-save').disabled = false;
  if (answer.ok) {
    if (answer.data) {
      saved = answer.data;
      fillForm(saved);
    }
    toast('Notificações no celular salvas.');
    setText($('#phone-message'), 'Salvo.');
    return;
  }
  const field = answer.status === 0 ? null : fieldOfError(answer.error, WORDS, null);
  if (field) showFieldError(field, answer.error);
  else setText($('#phone-message'), answer.error);
}

const channelName = (id) => (id === 'telegram' ? 'Telegram' : `Webhook ${Number(id.split(':')[1]) + 1}`);

async function test() {
  setText($('#phone-message'), 'Enviando…');
  $('#phone-test').disabled = true;
  const answer = await post('/api/notify/test');
  $('#phone-test').disabled = false;
  const list = $('#phone-test-results');
  if (!answer.ok || !answer.data) {
    setText($('#phone-message'), answer.error);
    list.hidden = true;
    return;
  }
  const results = answer.data.results || [];
  setText($('#phone-message'), results.length ? '' : 'Nenhum canal ativo: salve o Telegram ou um webhook antes do teste.');
  list.hidden = !results.length;
  fill(list, results.map((r) => el('li', {}, el('strong', {}, channelName(r.channel)), ': ',
    r.ok ? 'enviado' : `falhou — ${r.error}`)));
}

export const phoneSettings = {
  enter() {
    if (!ready) {
      ready = true;
      $('#phone-form').addEventListener('submit', save);
      $('#phone-test').addEventListener('click', test);
      $('#phone-webhook-add').addEventListener('click', () => $('#phone-webhooks').append(webhookRow()));
    }
    load();
  },
};

// The alert log's cell: what became of the alert's messages on each channel.
export function deliveryCell(deliveries) {
  if (!Array.isArray(deliveries) || !deliveries.length) return '—';
  const states = { sent: 'enviado', waiting: 'aguardando', failed: 'desistiu' };
  return deliveries.map((d) => {
    let text = `${channelName(d.channel)}: ${states[d.state] || d.state}`;
    if (d.event === 'ended') text = `${text} (fim)`;
    const title = d.state === 'waiting'
      ? `próxima tentativa ${new Date(d.nextTry).toLocaleString('pt-BR')}${d.error ? ` — ${d.error}` : ''}`
      : d.error || '';
    const tone = d.state === 'sent' ? 'pill-online' : d.state === 'failed' ? 'pill-offline' : 'pill-alert';
    return el('span', { class: `pill ${tone}`, title: title || undefined }, text);
  });
}
