// The two dictation shortcuts: read, recorded with shortcut capture, checked
// by the same rules the keyboard hook parses them with, stored and applied
// (store_set, then shortcuts_changed).
import { invoke, listen } from '../bridge.js';
import { t } from '../i18n.js';

export const FLOW_KEY = 'studio.shortcut.flow';
export const TRUE_KEY = 'studio.shortcut.true';
export const DEFAULTS = { flow: 'Fn', true: 'ControlLeft+MetaLeft' };

const SINGLE = new Set(['AltLeft', 'AltRight', 'BrowserBack', 'BrowserForward', 'CapsLock', 'ContextMenu',
  'ControlLeft', 'ControlRight', 'F1', 'F2', 'F3', 'F4', 'F5', 'F6', 'F7', 'F8', 'F9', 'F10', 'F11', 'F12',
  'Insert', 'MButton', 'Pause', 'ScrollLock', 'ShiftLeft', 'ShiftRight', 'Space', 'XButton1', 'XButton2', 'Fn']);
const CHORD = new Set(['ArrowDown', 'ArrowLeft', 'ArrowRight', 'ArrowUp', 'Backspace', 'Delete', 'End', 'Enter',
  'Escape', 'Home', 'MetaLeft', 'MetaRight', 'NumpadAdd', 'NumpadDecimal', 'NumpadDivide', 'NumpadMultiply',
  'NumpadSubtract', 'PageDown', 'PageUp', 'Tab']);
for (let i = 0; i < 10; i++) { CHORD.add('Digit' + i); CHORD.add('Numpad' + i); }
for (let c = 65; c <= 90; c++) CHORD.add('Key' + String.fromCharCode(c));

function family(name) {
  if (name === 'Fn') return 'fn';
  for (const f of ['Alt', 'Control', 'Shift', 'Meta']) if (name.startsWith(f) && (name === f + 'Left' || name === f + 'Right')) return f;
  return null;
}

// True when the hook would take this text as it stands (no fallback).
export function isValidShortcut(text) {
  if (typeof text !== 'string' || text === '') return false;
  const parts = text.split('+');
  if (parts.length > 63 || parts.some((p) => p === '')) return false;
  const seen = new Set();
  const families = new Set();
  let plain = 0;
  for (const name of parts) {
    if (!SINGLE.has(name) && !CHORD.has(name)) return false;
    if (seen.has(name)) return false;
    seen.add(name);
    const f = family(name);
    if (f) {
      if (families.has(f)) return false;
      families.add(f);
    } else {
      plain += 1;
    }
  }
  if (parts.length === 1) return SINGLE.has(parts[0]);
  if (parts.some((p) => p === 'MButton' || p === 'XButton1' || p === 'XButton2')) return false;
  return plain <= 1;
}

const changeListeners = new Set();
export function onShortcutsChanged(fn) { changeListeners.add(fn); }

async function read(key, fallback) {
  try {
    const value = await invoke('store_get', { key });
    return typeof value === 'string' && value ? value : fallback;
  } catch (_) {
    return fallback;
  }
}

export async function readShortcuts() {
  const [flow, second] = await Promise.all([read(FLOW_KEY, DEFAULTS.flow), read(TRUE_KEY, DEFAULTS.true)]);
  return { flow, true: second };
}

// Stores one shortcut and restarts the hook with it; rejects with the
// refusal of whichever command refused (a shortcut that cannot be used:
// the sentence that says so).
export async function storeShortcut(mode, text) {
  if (!isValidShortcut(text)) throw t('settings.shortcut.invalid');
  await invoke('store_set', { key: mode === 'true' ? TRUE_KEY : FLOW_KEY, value: text });
  await invoke('shortcuts_changed');
  for (const fn of changeListeners) fn();
}

// Records one shortcut: keys held together, taken when all are released.
// Escape alone cancels. Resolves the shortcut text or null.
export function captureShortcut(onProgress) {
  return new Promise((resolve) => {
    const order = [];
    const held = new Set();
    let done = false;
    const offFn = listen('mouse-shortcut-captured', (payload) => {
      if (payload && payload.setting === 'Fn' && !order.includes('Fn')) order.unshift('Fn');
      if (held.size === 0) finish(order.join('+'));
      else onProgress(order.join('+'));
    });
    function finish(result) {
      if (done) return;
      done = true;
      document.removeEventListener('keydown', down, true);
      document.removeEventListener('keyup', up, true);
      window.removeEventListener('blur', cancel);
      offFn();
      invoke('end_shortcut_capture').catch(() => {});
      resolve(result || null);
    }
    function cancel() { finish(null); }
    function down(event) {
      event.preventDefault();
      event.stopPropagation();
      const code = event.code;
      if (!code) return;
      if (code === 'Escape' && order.length === 0) { finish(null); return; }
      held.add(code);
      if (!order.includes(code)) order.push(code);
      onProgress(order.join('+'));
    }
    function up(event) {
      event.preventDefault();
      event.stopPropagation();
      held.delete(event.code);
      if (held.size === 0 && order.length > 0) finish(order.join('+'));
    }
    document.addEventListener('keydown', down, true);
    document.addEventListener('keyup', up, true);
    window.addEventListener('blur', cancel);
    invoke('begin_shortcut_capture').catch(() => {});
  });
}
