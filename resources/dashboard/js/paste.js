// The add card's "Colar lista" mode: many miners at once, one a line. The
// agent reads every line first and adds nothing when any is wrong, so the
// list stays in the box to be corrected.

import * as fmt from './format.js';
import { post } from './api.js';
import { $, el, fill } from './dom.js';
import { toast } from './forms.js';
import { refreshDevices } from './store.js';

function setMode(mode) {
  for (const button of document.querySelectorAll('#add-mode .seg')) {
    button.setAttribute('aria-pressed', String(button.dataset.mode === mode));
  }
  $('#add-form').hidden = mode !== 'one';
  $('#paste-form').hidden = mode !== 'paste';
  $(mode === 'paste' ? '#paste-text' : '#add-host').focus();
}

function showError(text, lines = []) {
  const box = $('#paste-error');
  if (!text) {
    box.hidden = true;
    box.replaceChildren();
    $('#paste-text').removeAttribute('aria-invalid');
    return;
  }
  fill(box, text, lines.length > 0
    ? el('ul', { class: 'paste-lines' }, lines.map((l) => el('li', {}, `Linha ${l.line}: ${l.error}`)))
    : null);
  box.hidden = false;
  $('#paste-text').setAttribute('aria-invalid', 'true');
}

function plural(n, one, many) {
  return `${fmt.integer(n)} ${n === 1 ? one : many}`;
}

async function submit(event) {
  event.preventDefault();
  showError('');
  const text = $('#paste-text').value;
  if (!text.trim()) {
    showError('Cole a lista, um minerador por linha.');
    $('#paste-text').focus();
    return;
  }
  const button = $('#paste-submit');
  button.disabled = true;
  const answer = await post('/api/devices/paste', { text });
  button.disabled = false;
  if (!answer.ok) {
    const lines = answer.data && Array.isArray(answer.data.lines) ? answer.data.lines : [];
    const hidden = answer.data && answer.data.invalidLines > lines.length ? answer.data.invalidLines - lines.length : 0;
    // Each bad line is listed with its reason; the agent's sentence only when it names none.
    const heading = lines.length === 0 ? answer.error
      : `Nada foi adicionado: corrija ${lines.length === 1 ? 'esta linha' : 'estas linhas'} e tente de novo.`;
    showError(hidden > 0 ? `${heading} Mais ${plural(hidden, 'linha', 'linhas')} com erro além destas.` : heading, lines);
    $('#paste-text').focus();
    return;
  }
  const added = answer.data.added.length;
  const listed = answer.data.alreadyListed.length;
  const parts = [added === 1 ? '1 dispositivo adicionado' : `${fmt.integer(added)} dispositivos adicionados`];
  if (listed > 0) parts.push(`${plural(listed, 'já estava', 'já estavam')} na lista`);
  if (answer.data.repeated.length > 0) parts.push(`${plural(answer.data.repeated.length, 'linha repetida', 'linhas repetidas')}`);
  toast(`${parts.join('; ')}.`);
  $('#paste-text').value = '';
  refreshDevices();
}

export const paste = {
  setup() {
    for (const button of document.querySelectorAll('#add-mode .seg')) {
      button.addEventListener('click', () => setMode(button.dataset.mode));
    }
    $('#paste-form').addEventListener('submit', submit);
    $('#paste-text').addEventListener('input', () => showError(''));
  },
  leave() {
    showError('');
  },
};
