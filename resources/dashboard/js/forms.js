// Field errors next to their fields, and the choice of field for an error
// text the agent returns for a whole request.

import { $ } from './dom.js';

export function showFieldError(id, text) {
  const box = $(`#${id}-error`);
  const input = $(`#${id}`);
  box.textContent = text || '';
  box.hidden = !text;
  if (input) {
    if (text) input.setAttribute('aria-invalid', 'true');
    else input.removeAttribute('aria-invalid');
  }
}

export function clearFieldErrors(ids) {
  for (const id of ids) showFieldError(id, '');
}

// The field an error text is about: the one whose words (its member's name,
// the Portuguese words of its label) it mentions first, as in "Porta
// inválida: ..."; `fallback` when it names none.
export function fieldOfError(text, fields, fallback) {
  const lower = String(text).toLocaleLowerCase('pt-BR');
  let best = fallback;
  let bestAt = Infinity;
  for (const [field, words] of fields) {
    for (const word of words) {
      const at = lower.indexOf(word.toLocaleLowerCase('pt-BR'));
      if (at >= 0 && at < bestAt) {
        best = field;
        bestAt = at;
      }
    }
  }
  return best;
}

// "1.234,5", "1234.5" or "3250" -> the number; null for anything else.
export function parseDecimal(text) {
  const t = String(text).trim().replace(/\s/g, '');
  if (!t) return null;
  const normal = t.includes(',') ? t.replace(/\./g, '').replace(',', '.') : t;
  return /^-?\d+(\.\d+)?$/.test(normal) ? Number(normal) : null;
}

let toastTimer = null;

export function toast(text, tone = 'ok') {
  const box = $('#toasts');
  const item = document.createElement('div');
  item.className = `toast toast-${tone}`;
  item.textContent = text;
  box.replaceChildren(item);
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => item.classList.add('toast-out'), 3500);
  setTimeout(() => item.remove(), 4000);
}

// Asks in the modal dialog; resolves true when the user confirms. `action`
// runs on confirming and returns an error text to keep the dialog open with
// it, or null to close.
export function confirmDialog({ title, text, confirmLabel, action }) {
  const dialog = $('#confirm-dialog');
  $('#confirm-title').textContent = title;
  $('#confirm-text').textContent = text;
  $('#confirm-ok').textContent = confirmLabel;
  const error = $('#confirm-error');
  error.hidden = true;
  return new Promise((resolve) => {
    const onSubmit = async (event) => {
      const confirmed = event.submitter && event.submitter.value === 'confirm';
      if (!confirmed) return;  // the form closes the dialog
      event.preventDefault();
      $('#confirm-ok').disabled = true;
      const failure = await action();
      $('#confirm-ok').disabled = false;
      if (failure) {
        error.textContent = failure;
        error.hidden = false;
        return;
      }
      dialog.close('confirm');
    };
    const onClose = () => {
      dialog.removeEventListener('submit', onSubmit);
      dialog.removeEventListener('close', onClose);
      resolve(dialog.returnValue === 'confirm');
    };
    dialog.addEventListener('submit', onSubmit);
    dialog.addEventListener('close', onClose);
    dialog.returnValue = '';
    dialog.showModal();
    $('#confirm-cancel').focus();
  });
}
