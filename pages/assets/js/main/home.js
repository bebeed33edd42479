// Home: whether dictation is ready, as a checklist with a fix for each item
// that is not, and the two shortcuts as key caps.
import { invoke } from '../bridge.js';
import { t } from '../i18n.js';
import { el, clear, keyCaps, shortcutLabel, sentence } from '../ui.js';
import { session } from './session.js';
import { readShortcuts, onShortcutsChanged } from './shortcuts.js';

let nav = null;
let running = null;

function guide() {
  return { title: t('home.guide.title'), detail: t('home.guide.detail') };
}

function item(label, ok, fix, detail) {
  const state = ok === null ? 'unknown' : String(Boolean(ok));
  return el('li', { dataset: { ok: state, check: label } },
    el('span', { class: 'mark', 'aria-hidden': 'true' }, ok === null ? '…' : ok ? '✓' : '✕'),
    el('span', {}, t(label), detail ? el('span', { class: 'muted' }, ' — ', detail) : null),
    ok === false && fix ? el('button', { type: 'button', onclick: fix }, t('common.fix')) : el('span'));
}

async function refresh() {
  if (running) return running;
  running = (async () => {
    const list = document.getElementById('home-checks');
    const signed = session.get().authenticated;
    let permissions = null;
    let health = null;
    let healthError = null;
    await Promise.all([
      invoke('get_macos_permissions').then((p) => { permissions = p; }, () => {}),
      invoke('check_backend_connection').then((h) => { health = h; }, (e) => { healthError = e; }),
    ]);
    const p = permissions && typeof permissions === 'object' ? permissions : {};
    const known = permissions !== null;
    const items = [
      item('home.check.signedIn', signed, () => nav.go('account')),
      item('home.check.accessibility', known ? p.accessibility === true : null, async () => {
        await invoke('request_macos_permission', { kind: 'accessibility' }).catch(() => {});
        await invoke('open_system_settings', { pane: 'accessibility', guide: guide() }).catch(() => {});
      }),
      item('home.check.microphone', known ? p.microphone === 'granted' : null, async () => {
        if (p.microphone === 'not_determined' && navigator.mediaDevices) {
          try {
            const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
            stream.getTracks().forEach((tr) => tr.stop());
          } catch (_) { /* the settings pane follows */ }
        }
        await invoke('open_system_settings', { pane: 'microphone' }).catch(() => {});
      }),
      item('home.check.inputMonitoring', known ? p.inputMonitoring === true : null, async () => {
        await invoke('request_macos_permission', { kind: 'input_monitoring' }).catch(() => {});
        await invoke('open_system_settings', { pane: 'input_monitoring' }).catch(() => {});
      }),
      item('home.check.hotkeys', known ? p.hotkeys === true : null, () =>
        invoke('shortcuts_changed').catch(() => {}).then(() => refresh())),
      item('home.check.service', health ? health.ready === true : (healthError ? false : null),
        () => refresh(), healthError ? sentence(healthError) : null),
    ];
    clear(list).append(...items);
    const ready = items.every((li) => li.dataset.ok === 'true');
    document.getElementById('home-summary').textContent = ready ? t('home.ready') : t('home.notReady');
  })();
  try { await running; } finally { running = null; }
}

async function showShortcuts() {
  const shortcuts = await readShortcuts();
  const box = clear(document.getElementById('home-shortcuts'));
  box.append(
    el('div', {}, el('span', { class: 'muted' }, t('settings.shortcut.flow')), keyCaps(shortcuts.flow)),
    el('div', {}, el('span', { class: 'muted' }, t('settings.shortcut.true')), keyCaps(shortcuts.true)));
  document.getElementById('home-try').textContent = t('home.try', { shortcut: shortcutLabel(shortcuts.flow) });
}

export function init(navigation) {
  nav = navigation;
  document.getElementById('home-refresh').addEventListener('click', () => refresh());
  session.onChange(() => { refresh(); showShortcuts(); });
  onShortcutsChanged(showShortcuts);
  window.addEventListener('focus', () => {
    if (!document.getElementById('home').hidden) refresh();
  });
}

export function show() {
  refresh();
  showShortcuts();
}
