// Adding, renaming, regrouping and removing devices.

import * as fmt from './format.js';
import { deviceURL, del, post, put } from './api.js';
import { $, el, fill, setText } from './dom.js';
import { deviceHash } from './device_table.js';
import { clearFieldErrors, confirmDialog, fieldOfError, parseDecimal, showFieldError, toast } from './forms.js';
import { paste } from './paste.js';
import { scan } from './scan.js';
import { STATUS_TEXT, displayName, refreshDevices, statusOf, watchDevices } from './store.js';

const SHOWN_AT_MOST = 100;
const ADD_FIELDS = ['add-host', 'add-port', 'add-name', 'add-group'];
const ADD_WORDS = [
  ['add-host', ['endereço', 'host']],
  ['add-port', ['porta', 'port']],
  ['add-name', ['nome', 'name']],
  ['add-group', ['grupo', 'group']],
];

let unwatch = null;
let last = null;
let ready = false;
const rows = new Map();  // id -> {node, ...}; kept across updates so that an edit in progress survives

function portValue(input) {
  const text = input.value.trim();
  if (text === '') return undefined;
  return /^\d+$/.test(text) ? Number(text) : text;
}

async function addDevice(event) {
  event.preventDefault();
  clearFieldErrors(ADD_FIELDS);
  setText($('#add-message'), '');
  const host = $('#add-host').value.trim();
  if (!host) {
    showFieldError('add-host', 'Informe o endereço do minerador.');
    $('#add-host').focus();
    return;
  }
  const body = { host };
  const port = portValue($('#add-port'));
  if (port !== undefined) body.port = port;
  const name = $('#add-name').value.trim();
  const group = $('#add-group').value.trim();
  if (name) body.name = name;
  if (group) body.group = group;

  const button = $('#add-submit');
  button.disabled = true;
  const answer = await post('/api/devices', body);
  button.disabled = false;
  if (answer.ok) {
    const added = answer.data;
    for (const id of ['add-host', 'add-name']) $(`#${id}`).value = '';
    clearFieldErrors(ADD_FIELDS);
    setText($('#add-message'), '');
    toast(`${added && added.name ? added.name : (added && added.id) || host} foi adicionado.`);
    refreshDevices();
    $('#add-host').focus();
    return;
  }
  const field = answer.status === 0 ? null : fieldOfError(answer.error, ADD_WORDS, 'add-host');
  if (field) {
    showFieldError(field, answer.error);
    $(`#${field}`).focus();
  } else {
    setText($('#add-message'), answer.error);
  }
}

function editRow(row) {
  const device = row.device;
  row.editing = true;
  row.node.classList.add('editing');
  const nameId = `edit-name-${row.key}`;
  const groupId = `edit-group-${row.key}`;
  const nameInput = el('input', { class: 'input', id: nameId, value: device.name || '', autocomplete: 'off' });
  const groupInput = el('input', { class: 'input', id: groupId, value: device.group || '', autocomplete: 'off' });
  const error = el('p', { class: 'field-error', role: 'alert', hidden: true });
  const close = () => {
    row.editing = false;
    row.node.classList.remove('editing');
    row.editor.remove();
    row.editor = null;
    row.editButton.focus();
  };
  const save = async (event) => {
    event.preventDefault();
    error.hidden = true;
    const answer = await put(deviceURL(device.id), { name: nameInput.value.trim(), group: groupInput.value.trim() });
    if (!answer.ok) {
      error.textContent = answer.error;
      error.hidden = false;
      return;
    }
    close();
    toast('Alterações salvas.');
    refreshDevices();
  };
  row.editor = el('form', { class: 'edit-form', onsubmit: save, onkeydown: (e) => { if (e.key === 'Escape') close(); } },
    el('div', { class: 'field' }, el('label', { for: nameId }, 'Nome'), nameInput),
    el('div', { class: 'field' }, el('label', { for: groupId }, 'Grupo'), groupInput, groupChips(groupInput)),
    el('div', { class: 'edit-actions' },
      el('button', { type: 'button', class: 'btn btn-outline btn-small', onclick: close }, 'Cancelar'),
      el('button', { type: 'submit', class: 'btn btn-primary btn-small' }, 'Salvar')),
    error);
  row.node.append(row.editor);
  nameInput.focus();
  nameInput.select();
}

function removeRow(row) {
  const device = row.device;
  confirmDialog({
    title: `Remover ${displayName(device)}?`,
    text: `${device.id} deixa de ser monitorado. Você pode adicioná-lo de novo quando quiser.`,
    confirmLabel: 'Remover',
    action: async () => {
      const answer = await del(deviceURL(device.id));
      if (!answer.ok && answer.status !== 404) return answer.error;
      toast(`${displayName(device)} foi removido.`);
      refreshDevices();
      return null;
    },
  });
}

let nextKey = 0;
let knownGroups = [];
let shownOrder = [];           // ids of the rows shown, in their order
const selected = new Set();    // ids chosen for a change to several at once
let applying = false;

// The groups in use as buttons under a group field: they fill it, and
// unlike a browser's suggestion list they never cover the form's buttons.
function groupChips(input) {
  const box = el('div', { class: 'group-chips', 'data-group-chips': '' });
  box.refresh = () => {
    const key = knownGroups.join('\n');
    if (box.dataset.key === key) return;
    box.dataset.key = key;
    fill(box, knownGroups.map((g) => el('button', {
      type: 'button', class: 'chip chip-small', onclick: () => { input.value = g; input.focus(); },
    }, g)));
  };
  box.refresh();
  return box;
}

function pick(id, on) {
  if (on) selected.add(id);
  else selected.delete(id);
  showSelection();
}

function showSelection() {
  const count = selected.size;
  $('#bulk-form').hidden = count === 0 && !applying && !$('#bulk-progress').textContent;
  setText($('#bulk-count'), count === 1 ? '1 selecionado' : `${fmt.integer(count)} selecionados`);
  $('#bulk-apply').disabled = count === 0 || applying;
  const all = $('#manage-select-all');
  const chosen = shownOrder.filter((id) => selected.has(id)).length;
  all.checked = shownOrder.length > 0 && chosen === shownOrder.length;
  all.indeterminate = chosen > 0 && chosen < shownOrder.length;
}

// "S19" -> "S19-01", "S19-02"...; a prefix ending in "-", "_" or a space keeps it.
export function numberedName(prefix, index, count) {
  const digits = Math.max(2, String(count).length);
  const joiner = /[-_ ]$/.test(prefix) ? '' : '-';
  return `${prefix}${joiner}${String(index + 1).padStart(digits, '0')}`;
}

// A nominal figure of the bulk form: nothing when empty, the number in the
// API's unit, or false when it is not a number above zero.
function bulkFigure(id, scale) {
  const text = $(id).value.trim();
  if (!text) return null;
  const value = parseDecimal(text);
  return value !== null && value > 0 ? value * scale : false;
}

// Sets the group, numbered names and/or nominal power and expected hashrate
// of the selected devices, one request after another in the list's order;
// stops at the first refusal.
async function applyBulk(event) {
  event.preventDefault();
  if (applying || !selected.size) return;
  const group = $('#bulk-group').value.trim();
  const prefix = $('#bulk-prefix').value.trim();
  const progress = $('#bulk-progress');
  progress.classList.remove('bad');
  const power = bulkFigure('#bulk-power', 1);
  const expected = bulkFigure('#bulk-expected', 1e12);
  if (power === false || expected === false) {
    setText(progress, 'Potência e hashrate esperado: informe um número maior que zero, ou deixe em branco.');
    progress.classList.add('bad');
    return;
  }
  if (!group && !prefix && power === null && expected === null) {
    setText(progress, 'Informe um grupo, um prefixo de nome, a potência nominal ou o hashrate esperado.');
    progress.classList.add('bad');
    return;
  }
  const ids = [...shownOrder.filter((id) => selected.has(id)), ...[...selected].filter((id) => !shownOrder.includes(id))];
  applying = true;
  showSelection();
  let done = 0;
  for (const [index, id] of ids.entries()) {
    setText(progress, `Alterando ${fmt.integer(index + 1)} de ${fmt.integer(ids.length)}…`);
    const body = {};
    if (group) body.group = group;
    if (prefix) body.name = numberedName(prefix, index, ids.length);
    if (power !== null) body.powerWatts = power;
    if (expected !== null) body.expectedHashrate = expected;
    const answer = await put(deviceURL(id), body);
    if (!answer.ok) {
      applying = false;
      const reason = /[.!?]$/.test(answer.error) ? answer.error : `${answer.error}.`;
      setText(progress, `${id} não foi alterado: ${reason} ${fmt.integer(done)} de ${fmt.integer(ids.length)} alterados; os demais continuam selecionados.`);
      progress.classList.add('bad');
      refreshDevices();
      showSelection();
      return;
    }
    selected.delete(id);
    done++;
  }
  applying = false;
  setText(progress, `${fmt.integer(done)} ${done === 1 ? 'dispositivo alterado' : 'dispositivos alterados'}.`);
  $('#bulk-prefix').value = '';
  $('#bulk-power').value = '';
  $('#bulk-expected').value = '';
  toast('Alterações salvas.');
  refreshDevices();
  showSelection();
}

function makeRow(device) {
  const row = { key: nextKey++, device, editing: false, editor: null };
  row.dot = el('span', { class: 'dot', 'aria-hidden': 'true' });
  row.pick = el('input', { type: 'checkbox', class: 'manage-pick', onchange: () => pick(device.id, row.pick.checked) });
  row.link = el('a', { class: 'device-link', href: deviceHash(device.id) });
  row.sub = el('span', { class: 'sub' });
  row.group = el('span', { class: 'tag' });
  row.editButton = el('button', { type: 'button', class: 'btn btn-outline btn-small', onclick: () => editRow(row) }, 'Editar');
  row.removeButton = el('button', { type: 'button', class: 'btn btn-ghost-danger btn-small', onclick: () => removeRow(row) }, 'Remover');
  row.node = el('li', { class: 'manage-row' },
    el('div', { class: 'manage-main' },
      row.pick,
      el('span', { class: 'status' }, row.dot),
      el('div', { class: 'stack' }, row.link, row.sub),
      row.group,
      el('div', { class: 'manage-actions' }, row.editButton, row.removeButton)));
  return row;
}

function updateRow(row, device) {
  row.device = device;
  const status = statusOf(device);
  row.node.dataset.id = device.id;
  row.node.dataset.status = status;
  row.dot.title = STATUS_TEXT[status];
  setText(row.link, displayName(device));
  setText(row.sub, device.name ? device.id : (device.model || ''));
  setText(row.group, device.group || 'sem grupo');
  row.group.classList.toggle('tag-empty', !device.group);
  row.editButton.setAttribute('aria-label', `Editar ${displayName(device)}`);
  row.pick.setAttribute('aria-label', `Selecionar ${displayName(device)}`);
  row.pick.checked = selected.has(device.id);
  row.removeButton.setAttribute('aria-label', `Remover ${displayName(device)}`);
}

function showList() {
  if (!last) return;
  const text = $('#manage-filter').value.trim().toLocaleLowerCase('pt-BR');
  const all = [...last.devices].sort((a, b) => displayName(a).localeCompare(displayName(b), 'pt-BR', { numeric: true }));
  const matching = text
    ? all.filter((d) => [displayName(d), d.id, d.group || ''].join('\n').toLocaleLowerCase('pt-BR').includes(text))
    : all;
  const visible = matching.slice(0, SHOWN_AT_MOST);
  const ids = new Set(visible.map((d) => d.id));
  for (const [id, row] of rows) {
    if (!ids.has(id) && !row.editing) {
      row.node.remove();
      rows.delete(id);
    }
  }
  const list = $('#manage-list');
  const order = [];
  for (const device of visible) {
    let row = rows.get(device.id);
    if (!row) {
      row = makeRow(device);
      rows.set(device.id, row);
    }
    updateRow(row, device);
    order.push(row.node);
  }
  // Moving a node would take the focus from an edit in progress: only
  // reorder when the order changed.
  const current = [...list.children];
  if (current.length !== order.length || current.some((node, i) => node !== order[i])) {
    list.replaceChildren(...order);
  }
  setText($('#manage-count'), fmt.integer(all.length));
  const empty = $('#manage-empty');
  const more = matching.length - visible.length;
  empty.hidden = matching.length > 0 && more === 0;
  setText(empty, !all.length ? 'Nenhum dispositivo ainda.'
    : !matching.length ? 'Nenhum dispositivo corresponde ao filtro.'
      : `Mais ${fmt.integer(more)} não mostrados: refine o filtro.`);

  knownGroups = [...new Set(last.devices.map((d) => d.group).filter(Boolean))].sort((a, b) => a.localeCompare(b, 'pt-BR'));
  for (const box of document.querySelectorAll('[data-group-chips]')) box.refresh();
  shownOrder = visible.map((d) => d.id);
  for (const id of selected) if (!last.devices.some((d) => d.id === id)) selected.delete(id);
  showSelection();
}

function setup() {
  ready = true;
  $('#add-form').addEventListener('submit', addDevice);
  $('#add-host').addEventListener('input', () => showFieldError('add-host', ''));
  $('#add-group').after(groupChips($('#add-group')));
  $('#bulk-group').after(groupChips($('#bulk-group')));
  $('#bulk-form').addEventListener('submit', applyBulk);
  $('#bulk-clear').addEventListener('click', () => {
    selected.clear();
    showList();
  });
  $('#manage-select-all').addEventListener('change', (event) => {
    for (const id of shownOrder) {
      if (event.target.checked) selected.add(id);
      else selected.delete(id);
    }
    showList();
  });
  $('#manage-filter').addEventListener('input', showList);
  scan.setup();
  paste.setup();
}

export const manage = {
  view: 'view-manage',
  title: 'Dispositivos',
  enter() {
    if (!ready) setup();
    scan.enter();
    unwatch = watchDevices((store) => {
      if (!store.data) return;
      last = store.data;
      showList();
      scan.showFound(store);
    });
  },
  leave() {
    // A warning belongs to the attempt it answered, not to the next visit.
    clearFieldErrors(ADD_FIELDS);
    setText($('#add-message'), '');
    paste.leave();
    scan.leave();
    if (unwatch) unwatch();
    unwatch = null;
  },
};
