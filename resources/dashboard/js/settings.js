// Polling and alert thresholds, and desktop notifications on or off. The
// agent validates; its messages appear next to the field they are about.

import { get, put } from './api.js';
import { $, el, fill, setText } from './dom.js';
import { alertKinds } from './alert_kinds.js';
import { clearFieldErrors, fieldOfError, showFieldError, toast } from './forms.js';
import { phoneSettings } from './phone.js';

const NUMBERS = ['pollSeconds', 'offlineMinutes', 'overheatChipCelsius', 'overheatBoardCelsius', 'hashrateLowPercent'];
// The energy tariff is a member of its own object: {"energy": {"tariff"}}.
const SWITCHES = ['notifications', 'notifyRebooted'];
const FIELD_IDS = [...NUMBERS, 'tariff', ...SWITCHES].map((name) => `set-${name}`);
// Words by which an error text names a setting (its member name comes first).
const WORDS = [
  ['pollSeconds', ['pollSeconds', 'intervalo', 'consulta']],
  ['offlineMinutes', ['offlineMinutes', 'offline']],
  ['overheatChipCelsius', ['overheatChipCelsius', 'chip']],
  ['overheatBoardCelsius', ['overheatBoardCelsius', 'placa']],
  ['hashrateLowPercent', ['hashrateLowPercent', 'hashrate']],
  ['notifyRebooted', ['notifyRebooted', 'reinício']],
  ['notifications', ['notifications', 'notifica']],
  ['tariff', ['tariff', 'tarifa', 'energy']],
];

let saved = null;
let ready = false;

// "1.234,5" or "1234.5" -> 1234.5; null when not a number.
function parseNumber(text) {
  const t = text.trim().replace(/\s/g, '');
  if (!t) return null;
  const normal = t.includes(',') ? t.replace(/\./g, '').replace(',', '.') : t;
  return /^-?\d+(\.\d+)?$/.test(normal) ? Number(normal) : null;
}

const showNumber = (v) => (v === null || v === undefined ? '' : String(v).replace('.', ','));

// Each rule in the agent's own sentence, with the saved settings' figures.
async function showRules(fresh) {
  const kinds = await alertKinds(fresh);
  fill($('#rule-list'), kinds.map((k) => el('li', { dataset: { kind: k.id } }, el('strong', {}, k.title), ': ', k.rule)));
}

function fillForm(settings) {
  for (const name of NUMBERS) $(`#set-${name}`).value = showNumber(settings[name]);
  for (const name of SWITCHES) $(`#set-${name}`).checked = Boolean(settings[name]);
  $('#set-tariff').value = showNumber(settings.energy?.tariff);
}

async function load() {
  setText($('#settings-message'), 'Carregando…');
  const answer = await get('/api/settings');
  if (!answer.ok || !answer.data) {
    setText($('#settings-message'), answer.error);
    return;
  }
  setText($('#settings-message'), '');
  saved = answer.data;
  clearFieldErrors(FIELD_IDS);
  fillForm(saved);
  showRules(true);
}

async function save(event) {
  event.preventDefault();
  clearFieldErrors(FIELD_IDS);
  setText($('#settings-message'), '');
  const changes = {};
  let invalid = null;
  for (const name of NUMBERS) {
    const text = $(`#set-${name}`).value;
    const value = parseNumber(text);
    if (value === null) {
      showFieldError(`set-${name}`, 'Informe um número.');
      invalid = invalid || name;
      continue;
    }
    if (!saved || value !== saved[name]) changes[name] = value;
  }
  const tariff = parseNumber($('#set-tariff').value);
  if (tariff === null) {
    showFieldError('set-tariff', 'Informe um número.');
    invalid = invalid || 'tariff';
  } else if (!saved || tariff !== saved.energy?.tariff) {
    changes.energy = { tariff };
  }
  if (invalid) {
    $(`#set-${invalid}`).focus();
    return;
  }
  for (const name of SWITCHES) {
    const on = $(`#set-${name}`).checked;
    if (!saved || on !== saved[name]) changes[name] = on;
  }
  if (!Object.keys(changes).length) {
    setText($('#settings-message'), 'Nada mudou.');
    return;
  }

  $('#settings-save').disabled = true;
  const answer = await put('/api/settings', changes);
  $('#settings-save').disabled = false;
  if (answer.ok) {
    if (answer.data) {
      saved = answer.data;
      fillForm(saved);
    }
    showRules(true);
    toast('Configurações salvas.');
    setText($('#settings-message'), 'Salvo.');
    return;
  }
  const sent = Object.keys(changes).map((name) => (name === 'energy' ? 'tariff' : name));
  const named = fieldOfError(answer.error, WORDS.filter(([name]) => sent.includes(name)), null);
  const field = answer.status === 0 ? null : named || (sent.length === 1 ? sent[0] : null);
  if (field) {
    showFieldError(`set-${field}`, answer.error);
    $(`#set-${field}`).focus();
  } else {
    setText($('#settings-message'), answer.error);
  }
}

export const settings = {
  view: 'view-settings',
  title: 'Configurações',
  enter() {
    if (!ready) {
      ready = true;
      $('#settings-form').addEventListener('submit', save);
      $('#settings-reset').addEventListener('click', () => {
        clearFieldErrors(FIELD_IDS);
        setText($('#settings-message'), '');
        if (saved) fillForm(saved);
      });
    }
    load();
    phoneSettings.enter();
  },
  leave() {},
};
