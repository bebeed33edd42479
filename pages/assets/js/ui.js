// Small DOM helpers shared by the pages.
import { errorCode, isUnavailable } from './bridge.js';
import { t, has, madeHere } from './i18n.js';

// el('button', {class: 'x', onclick: fn}, 'text', child, ...)
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') {
      node.addEventListener(key.slice(2), value);
    } else if (key === 'class') {
      node.className = value;
    } else if (key === 'dataset') {
      Object.assign(node.dataset, value);
    } else if (key === 'text') {
      node.textContent = value;
    } else if (value === true) {
      node.setAttribute(key, '');
    } else {
      node.setAttribute(key, String(value));
    }
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export function clear(node) {
  while (node.firstChild) node.firstChild.remove();
  return node;
}

// Whether a session of this run ended without the person signing out; the
// native side answers "expired" also to someone who never signed in. Pages
// that know the session tell (the main window); others keep the code's word.
let sessionEnded = () => true;
export function setSessionEnded(fn) { sessionEnded = fn; }

// The person-facing sentence for an error value a command (or a page's own
// check) gave: a sentence with a next step, never a code or the raw text.
// Only the code decides (bridge.js hands the pages the code of a plain text
// the native side knows): error.{area}.{code}, else error.{area}.default
// (a code the service sent that has no sentence of its own), else
// error.{area}; anything else gets the general sentence.
// scripts/check-error-codes holds every code of the native side to this.
export function sentence(error) {
  if (madeHere(error)) return error;
  if (isUnavailable(error)) return t('common.unavailable');
  const code = errorCode(error);
  if (!code) return t('error.generic');
  const { area } = code;
  const detail = code.code;
  if (area === 'sign_in_required') {
    return detail === 'expired' && sessionEnded() ? t('account.expired') : t('common.signInFirst');
  }
  for (const key of [`error.${area}.${detail}`, `error.${area}.default`, `error.${area}`]) {
    if (has(key)) return t(key);
  }
  return t('error.generic');
}

// A status line next to a control: "Saved." only after the owning command
// answered, a refusal in the command's words otherwise.
export function statusFor(node) {
  return {
    busy() { node.textContent = t('common.saving'); node.dataset.kind = 'busy'; },
    ok(text) { node.textContent = text || t('common.saved'); node.dataset.kind = 'ok'; },
    fail(error) {
      node.textContent = isUnavailable(error) ? t('common.unavailable') : t('common.refused', { reason: sentence(error) });
      node.dataset.kind = 'error';
    },
    // A read that failed (nothing was being saved).
    failLoad(error) {
      node.textContent = isUnavailable(error) ? t('common.unavailable') : t('common.loadFailed', { reason: sentence(error) });
      node.dataset.kind = 'error';
    },
    info(text) { node.textContent = text; node.dataset.kind = 'info'; },
    clear() { node.textContent = ''; delete node.dataset.kind; },
  };
}

// Runs a command for a control: disables it meanwhile and reports on status.
// A control that had the focus gets it back (disabling it took it away; a
// section drawn again meanwhile has its new control of the same id), so a
// person on the keyboard goes on from there.
export async function save(control, status, run) {
  status.busy();
  const focused = Boolean(control) && document.activeElement === control;
  if (control) control.disabled = true;
  try {
    const value = await run();
    status.ok();
    return { ok: true, value };
  } catch (error) {
    status.fail(error);
    return { ok: false, error };
  } finally {
    if (control) control.disabled = false;
    if (focused) refocus(control);
  }
}

function refocus(control) {
  const active = document.activeElement;
  if (active && active !== document.body && active !== control) return;
  const target = control.isConnected ? control : (control.id && document.getElementById(control.id));
  if (target && !target.disabled) target.focus({ preventScroll: true });
}

export function formatDate(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return '';
  try {
    return new Date(ms).toLocaleString(document.documentElement.lang || 'en', {
      dateStyle: 'medium', timeStyle: 'short',
    });
  } catch (_) {
    return new Date(ms).toISOString();
  }
}

export function formatDuration(ms) {
  if (typeof ms !== 'number' || ms <= 0) return '0:00';
  const total = Math.round(ms / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

// Key caps for a shortcut text ("ControlLeft+MetaLeft").
const keySymbols = { Control: '⌃', Meta: '⌘', Alt: '⌥', Shift: '⇧' };
const keyLabels = { Fn: 'fn', CapsLock: '⇪', Escape: 'esc', Enter: '↩', Tab: '⇥', Backspace: '⌫' };
function keyLabel(name) {
  const side = /^(Control|Meta|Alt|Shift)(Left|Right)$/.exec(name);
  if (side) return `${keySymbols[side[1]]} ${t(side[2] === 'Left' ? 'keys.left' : 'keys.right')}`;
  if (name === 'Space') return t('keys.space');
  return keyLabels[name] || name.replace(/^Key/, '').replace(/^Digit/, '');
}
export function keyCaps(shortcut) {
  const parts = typeof shortcut === 'string' && shortcut ? shortcut.split('+') : [];
  return el('span', { class: 'keycaps' }, parts.map((name) => el('kbd', {}, keyLabel(name))));
}
export function shortcutLabel(shortcut) {
  const parts = typeof shortcut === 'string' && shortcut ? shortcut.split('+') : [];
  return parts.map(keyLabel).join(' + ');
}

// A level meter drawn in a small bar element: 0..1.
export function setLevel(bar, level) {
  const v = Math.max(0, Math.min(1, Number(level) || 0));
  bar.style.setProperty('--level', String(Math.sqrt(v)));
}

export function reduceMotion() {
  return window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}
