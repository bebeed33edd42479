// The update status line at the sidebar's foot ("update-status").
import { invoke, listen } from '../bridge.js';
import { t } from '../i18n.js';
import { el, clear, formatDate, sentence } from '../ui.js';

export function describe(status) {
  if (!status || typeof status !== 'object') return '';
  const version = status.version || '';
  if (status.paused) return t('updates.paused');
  if (status.error && status.phase !== 'ready') return t('updates.error');
  switch (status.phase) {
    case 'checking': return t('updates.checking');
    case 'downloading': return t('updates.downloading', { version, progress: typeof status.progress === 'number' ? status.progress + ' %' : '' });
    case 'ready': return t('updates.ready', { version });
    case 'installing': return t('updates.installing');
    case 'disabled': return t('updates.disabled', { version: status.currentVersion || '' });
    default: return t('updates.idle', { version: status.currentVersion || '' });
  }
}

// What the last Install from the sidebar was answered when it did not
// install (it waits for a dictation, nothing was left to install, it
// failed): said under the status until the update service tells news or
// the person acts again.
let refusal = null;

// The tray popup hands a refusal to the main window through this origin's
// storage (the pages share it), then brings the window forward.
const TRAY_REFUSAL_KEY = 'updateInstallRefusal';

function install(compact) {
  refusal = null;
  invoke('updates_install_now').catch((error) => {
    // The tray popup has gone by now; the main window says it.
    if (compact) {
      try {
        window.localStorage.setItem(TRAY_REFUSAL_KEY, JSON.stringify({ error: String(error), at: Date.now() }));
      } catch (_) { /* the window then opens without it */ }
      invoke('show_main_from_tray').catch(() => {});
      return;
    }
    refusal = sentence(error);
    refresh();
  });
}

export function renderStatus(box, status, compact) {
  clear(box);
  if (!status) return;
  if (compact) {
    // One row: the popup has room for the install button only.
    if (status.phase === 'ready') {
      const button = el('button', { type: 'button', class: 'primary', id: 'tray-install', dataset: { action: 'install' } },
        t('updates.install') + (status.version ? ` (${status.version})` : ''));
      button.addEventListener('click', () => install(true));
      box.append(button);
    }
    return;
  }
  box.append(el('span', { id: 'update-text' }, describe(status)));
  if (refusal) box.append(el('span', { id: 'update-refusal', class: 'status', role: 'status', dataset: { kind: 'error' } }, refusal));
  if (typeof status.lastCheckMs === 'number' && (status.phase === 'idle' || status.phase === 'ready')) {
    box.append(el('span', { id: 'update-checked' }, t('updates.lastChecked', { when: formatDate(status.lastCheckMs) })));
  }
  const actions = el('span', { class: 'actions' });
  if (status.updatedFrom) {
    box.append(el('span', {}, t('updates.updatedFrom', { version: status.updatedFrom })));
    const ok = el('button', { type: 'button', dataset: { action: 'dismiss' } }, t('updates.dismiss'));
    ok.addEventListener('click', () => invoke('updates_dismiss_notice').then(refresh, () => {}));
    actions.append(ok);
  }
  if (status.phase === 'ready' && typeof status.notes === 'string' && status.notes.trim()) {
    // What the release brings, with the offer (the service's text, shortened).
    const notes = status.notes.trim();
    box.append(el('span', { id: 'update-notes', class: 'notes' },
      t('updates.notes', { notes: notes.length > 200 ? notes.slice(0, 200) + '…' : notes })));
  }
  if (status.phase === 'ready') {
    const button = el('button', { type: 'button', class: 'primary', dataset: { action: 'install' } }, t('updates.install'));
    button.addEventListener('click', () => install(false));
    actions.append(button);
    if (!status.required) {
      const later = el('button', { type: 'button', dataset: { action: 'later' } }, t('updates.later'));
      later.addEventListener('click', () => { refusal = null; invoke('updates_postpone').then(refresh, () => {}); });
      actions.append(later);
    }
  } else if (status.phase === 'idle' && !compact) {
    const check = el('button', { type: 'button', class: 'link', dataset: { action: 'check' } }, t('updates.check'));
    check.addEventListener('click', () => {
      // The check can take a while (it downloads what it finds); its
      // progress arrives as "update-status".
      check.disabled = true;
      refusal = null;
      invoke('updates_check_now').then((s) => show(s), () => refresh());
    });
    actions.append(check);
  }
  if (actions.childNodes.length) box.append(actions);
}

let box = null;
function show(status) { if (box) renderStatus(box, status, false); }
export function refresh() { return invoke('updates_status').then(show, () => { if (box) clear(box); }); }

export function init() {
  box = document.getElementById('update-status');
  // News of the update service: the refusal is past.
  listen('update-status', (status) => { refusal = null; show(status); });
  // An Install from the tray popup that was refused.
  window.addEventListener('storage', (event) => {
    if (event.key !== TRAY_REFUSAL_KEY || !event.newValue) return;
    let told = null;
    try { told = JSON.parse(event.newValue); } catch (_) { return; }
    if (!told || typeof told.error !== 'string') return;
    refusal = sentence(told.error);
    refresh();
  });
  refresh();
}
