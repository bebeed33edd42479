// Dictation history: what was dictated, when and into which application,
// newest first. It lives in this origin's local storage (the main window,
// which dictates, and the bubble share it) under the key the native side
// scopes to the signed-in account, so one account never sees another's.
// Each entry can be copied or deleted, the whole list cleared, and keeping
// it switched off.
import { invoke } from '../bridge.js';
import { t, lang } from '../i18n.js';
import { el, clear, formatDate, statusFor, save, sentence } from '../ui.js';
import { session } from './session.js';

export const HISTORY_ENABLED_KEY = 'dictationHistoryEnabled';
// The newest entries kept; older ones fall off the end.
export const HISTORY_LIMIT = 500;

const changed = new Set();
function notify() {
  for (const fn of changed) {
    try { fn(); } catch (e) { console.error(e); }
  }
}

// The account's key; null when the native side cannot say (nothing is
// read or written then: a guess could mix two accounts' dictations).
async function storageKey() {
  try {
    const key = await invoke('get_history_storage_key');
    return typeof key === 'string' && key ? key : null;
  } catch (_) {
    return null;
  }
}

export async function historyEnabled() {
  try {
    return (await invoke('store_get', { key: HISTORY_ENABLED_KEY })) !== false;
  } catch (_) {
    return true;
  }
}

function entryOf(value, index) {
  if (!value || typeof value !== 'object' || typeof value.text !== 'string' || !value.text.trim()) return null;
  const at = Number.isFinite(value.at) ? value.at : null;
  const id = typeof value.id === 'string' && value.id ? value.id : `entry-${index}-${at === null ? 0 : at}`;
  return { id, text: value.text, at, app: typeof value.app === 'string' ? value.app : '' };
}

// The stored list, each entry checked; `unreadable` holds stored text that
// is not a list (kept aside before anything overwrites it).
function readRaw(key) {
  let raw = null;
  try { raw = window.localStorage.getItem(key); } catch (_) { return { list: [], unreadable: null }; }
  if (raw === null || raw === '') return { list: [], unreadable: null };
  try {
    const parsed = JSON.parse(raw);
    if (Array.isArray(parsed)) return { list: parsed.map(entryOf).filter(Boolean), unreadable: null };
  } catch (_) { /* below */ }
  return { list: [], unreadable: raw };
}

function write(key, list, unreadable) {
  const storage = window.localStorage;
  if (unreadable !== null) {
    try { storage.setItem(key + '.unreadable', unreadable); } catch (_) { return false; }
  }
  // A full storage drops the oldest half until the list fits.
  let kept = list.slice(0, HISTORY_LIMIT);
  for (;;) {
    try {
      if (kept.length === 0) storage.removeItem(key);
      else storage.setItem(key, JSON.stringify(kept));
      return true;
    } catch (_) {
      if (kept.length <= 1) return false;
      kept = kept.slice(0, Math.ceil(kept.length / 2));
    }
  }
}

function newId(at) {
  const random = window.crypto && typeof window.crypto.randomUUID === 'function'
    ? window.crypto.randomUUID() : Math.random().toString(36).slice(2);
  return `${at}-${random}`;
}

// One finished dictation; nothing is kept while the history is switched off.
export async function recordDictation({ text, app }) {
  if (typeof text !== 'string' || !text.trim()) return false;
  if (!(await historyEnabled())) return false;
  const key = await storageKey();
  if (!key) return false;
  const at = Date.now();
  const { list, unreadable } = readRaw(key);
  list.unshift({ id: newId(at), text: text.trim(), at, app: typeof app === 'string' ? app : '' });
  const ok = write(key, list, unreadable);
  notify();
  return ok;
}

export async function readHistory() {
  const key = await storageKey();
  if (!key) return null;
  return readRaw(key).list;
}

async function removeEntry(id) {
  const key = await storageKey();
  if (!key) return false;
  const { list, unreadable } = readRaw(key);
  const ok = write(key, list.filter((e) => e.id !== id), unreadable);
  notify();
  return ok;
}

// Clears the entries the person was asked about (by id): a dictation that
// arrived while the question was open stays.
async function clearHistory(ids) {
  const key = await storageKey();
  if (!key) return false;
  const asked = new Set(ids);
  const { list, unreadable } = readRaw(key);
  const ok = write(key, list.filter((e) => !asked.has(e.id)), unreadable);
  notify();
  return ok;
}

// ---- the History section ----

let built = false;
// The language the section's own texts were made in.
let builtIn = null;
let drawing = null;
let filter = '';

function body() { return document.getElementById('history-body'); }

// A line under a control: what happened, in a sentence.
function say(node, text, kind) {
  node.textContent = text;
  node.dataset.kind = kind;
}

function entryItem(entry, line) {
  const copy = el('button', { type: 'button', dataset: { action: 'copy' } }, t('common.copy'));
  const remove = el('button', { type: 'button', class: 'danger', dataset: { action: 'delete' } }, t('common.delete'));
  const when = entry.at === null ? '' : formatDate(entry.at);
  const meta = entry.app
    ? (when ? t('history.meta', { when, app: entry.app }) : t('history.metaApp', { app: entry.app }))
    : when;
  copy.addEventListener('click', async () => {
    try {
      await invoke('copy_text', { text: entry.text });
      say(line, t('common.copied'), 'ok');
    } catch (error) {
      say(line, t('history.copyFailed', { reason: sentence(error) }), 'error');
    }
  });
  remove.addEventListener('click', async () => {
    remove.disabled = true;
    if (!(await removeEntry(entry.id))) { remove.disabled = false; say(line, t('history.storageFailed'), 'error'); }
  });
  return el('li', { dataset: { id: entry.id } },
    el('span', { class: 'meta' }, meta),
    el('span', { class: 'inline' }, copy, remove),
    el('p', { class: 'snippet history-text' }, entry.text));
}

async function draw() {
  if (!built) return;
  const run = (drawing || Promise.resolve()).then(async () => {
    const [entries, enabled] = await Promise.all([readHistory(), historyEnabled()]);
    const box = document.getElementById('history-enabled');
    if (box) box.checked = enabled;
    const list = clear(document.getElementById('history-list'));
    const note = document.getElementById('history-note');
    const clearButton = document.getElementById('history-clear');
    if (entries === null) {
      note.textContent = t('history.unavailable');
      clearButton.hidden = true;
      return;
    }
    const needle = filter.trim().toLocaleLowerCase();
    const shown = needle
      ? entries.filter((e) => e.text.toLocaleLowerCase().includes(needle) || e.app.toLocaleLowerCase().includes(needle))
      : entries;
    clearButton.hidden = entries.length === 0;
    document.getElementById('history-search').hidden = entries.length === 0;
    if (entries.length === 0) note.textContent = enabled ? t('history.empty') : t('history.emptyOff');
    else if (shown.length === 0) note.textContent = t('history.noMatch');
    else note.textContent = enabled ? t('history.count', { count: entries.length }) : t('history.off');
    if (entries.length > 0) {
      const line = document.getElementById('history-status');
      if (line.dataset.kind === 'ok') { line.textContent = ''; delete line.dataset.kind; }
    }
    for (const entry of shown) {
      const entryLine = el('p', { class: 'status', role: 'status' });
      const item = entryItem(entry, entryLine);
      item.append(entryLine);
      list.append(item);
    }
  });
  drawing = run.catch(() => {});
  return run;
}

function build() {
  const box = el('input', { type: 'checkbox', id: 'history-enabled' });
  const keepLine = el('span', { class: 'status', role: 'status', id: 'history-keep-status' });
  box.addEventListener('change', async () => {
    const result = await save(box, statusFor(keepLine),
      () => invoke('store_set', { key: HISTORY_ENABLED_KEY, value: box.checked }));
    if (!result.ok) box.checked = !box.checked;
    draw();
  });
  const search = el('input', { type: 'search', id: 'history-search', 'aria-label': t('history.search'),
    placeholder: t('history.search') });
  search.value = filter;
  search.addEventListener('input', () => { filter = search.value; draw(); });
  const clearButton = el('button', { type: 'button', id: 'history-clear', class: 'danger' }, t('history.clear'));
  const confirm = el('div', { class: 'confirm', id: 'history-confirm', hidden: true },
    el('span', { id: 'history-confirm-text' }),
    el('button', { type: 'button', class: 'danger', id: 'history-clear-yes' }, t('history.clearYes')),
    el('button', { type: 'button', id: 'history-clear-no' }, t('common.cancel')));
  let asked = [];
  clearButton.addEventListener('click', async () => {
    const entries = (await readHistory()) || [];
    asked = entries.map((e) => e.id);
    document.getElementById('history-confirm-text').textContent = entries.length === 1
      ? t('history.clearAskOne') : t('history.clearAsk', { count: entries.length });
    confirm.hidden = false;
    document.getElementById('history-clear-no').focus();
  });
  confirm.querySelector('#history-clear-no').addEventListener('click', () => { confirm.hidden = true; });
  confirm.querySelector('#history-clear-yes').addEventListener('click', async () => {
    confirm.hidden = true;
    const line = document.getElementById('history-status');
    if (await clearHistory(asked)) say(line, t('history.cleared'), 'ok');
    else say(line, t('history.storageFailed'), 'error');
  });
  clear(body()).append(
    el('div', { class: 'row-between' },
      el('label', { class: 'check' }, box, el('span', {}, t('history.keep')), keepLine),
      clearButton),
    confirm,
    el('p', { class: 'hint', id: 'history-note' }),
    search,
    el('p', { class: 'status', id: 'history-status', role: 'status' }),
    el('ul', { class: 'cards history', id: 'history-list' }));
  built = true;
  builtIn = lang();
}

export function init() {
  changed.add(() => { if (!document.getElementById('history').hidden) draw(); });
  // Another page of this origin wrote the list.
  window.addEventListener('storage', (event) => {
    if (event.key === null || (typeof event.key === 'string' && event.key.endsWith('localHistoryRecords'))) {
      if (!document.getElementById('history').hidden) draw();
    }
  });
  // Each account has its own list.
  session.onChange(() => { if (built && !document.getElementById('history').hidden) draw(); });
}

export function show() {
  // Another language chosen since: the section's texts are made again.
  if (!built || builtIn !== lang()) build();
  draw();
}
