// Home: whether dictation is ready, as a checklist with a fix for each item
// that is not, and the two shortcuts as key caps.
import { invoke } from '../bridge.js';
import { t } from '../i18n.js';
import { el, clear, keyCaps, shortcutLabel, sentence } from '../ui.js';
import { session } from './session.js';
import { readShortcuts, onShortcutsChanged } from './shortcuts.js';
import { listMicrophones } from '../audio.js';

let nav = null;
let running = null;
let lastHealth = { health: null, error: null };
// While Home shows and something still needs attention, the local checks
// are asked again now and then: a permission granted in System Settings or
// a microphone plugged in shows without "Check again". Once all is ready
// nothing polls (an idle window stays idle); a device change, the window's
// focus and "Check again" still look again.
const POLL_MS = 2000;
let pollTimer = null;

function schedulePoll(ready) {
  if (pollTimer !== null) { clearTimeout(pollTimer); pollTimer = null; }
  if (ready || document.hidden || document.getElementById('home').hidden) return;
  pollTimer = setTimeout(() => { pollTimer = null; quietRefresh(); }, POLL_MS);
}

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

// withService: the service is asked too (not on the quiet re-checks).
async function refresh(withService = true) {
  if (running) return running;
  running = (async () => {
    const list = document.getElementById('home-checks');
    const signed = session.get().authenticated;
    let permissions = null;
    let microphones = null;
    const asked = [
      invoke('get_macos_permissions').then((p) => { permissions = p; }, () => {}),
      listMicrophones().then((d) => { microphones = d; }, () => { microphones = []; }),
    ];
    if (withService) {
      asked.push(invoke('check_backend_connection').then(
        (h) => { lastHealth = { health: h, error: null }; },
        (e) => { lastHealth = { health: null, error: e }; }));
    }
    await Promise.all(asked);
    const { health, error: healthError } = lastHealth;
    const p = permissions && typeof permissions === 'object' ? permissions : {};
    const known = permissions !== null;
    // Allowed is not enough: dictation needs a microphone to record from.
    const micAllowed = known ? p.microphone === 'granted' : null;
    const noMicrophone = Array.isArray(microphones) && microphones.length === 0;
    const micOk = micAllowed === true && noMicrophone ? false : micAllowed;
    const items = [
      item('home.check.signedIn', signed, () => nav.go('account')),
      item('home.check.accessibility', known ? p.accessibility === true : null, async () => {
        await invoke('request_macos_permission', { kind: 'accessibility' }).catch(() => {});
        await invoke('open_system_settings', { pane: 'accessibility', guide: guide() }).catch(() => {});
      }),
      item('home.check.microphone', micOk, async () => {
        if (p.microphone === 'not_determined' && navigator.mediaDevices) {
          try {
            const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
            stream.getTracks().forEach((tr) => tr.stop());
          } catch (_) { /* the settings pane follows */ }
        }
        await invoke('open_system_settings', { pane: 'microphone' }).catch(() => {});
      }, micAllowed === true && noMicrophone ? t('home.check.noMicrophone') : null),
      item('home.check.inputMonitoring', known ? p.inputMonitoring === true : null, async () => {
        await invoke('request_macos_permission', { kind: 'input_monitoring' }).catch(() => {});
        await invoke('open_system_settings', { pane: 'input_monitoring' }).catch(() => {});
      }),
      item('home.check.hotkeys', known ? p.hotkeys === true : null, () =>
        invoke('shortcuts_changed').catch(() => {}).then(() => refresh())),
      item('home.check.service', health ? health.ready === true : (healthError ? false : null),
        () => refresh(), healthError ? sentence(healthError) : null),
    ];
    // The same checks again leave the list as it is (a button under the
    // pointer stays where it is).
    const drawn = items.map((li) => `${li.dataset.check}=${li.dataset.ok}:${li.textContent}`).join('|');
    if (drawn !== list.dataset.drawn) {
      clear(list).append(...items);
      list.dataset.drawn = drawn;
    }
    const ready = items.every((li) => li.dataset.ok === 'true');
    document.getElementById('home-summary').textContent = ready ? t('home.ready') : t('home.notReady');
    schedulePoll(ready);
  })();
  try { await running; } finally { running = null; }
}

function quietRefresh() {
  if (!document.getElementById('home').hidden) refresh(false);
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
  document.addEventListener('visibilitychange', () => { if (!document.hidden) quietRefresh(); });
  if (navigator.mediaDevices && typeof navigator.mediaDevices.addEventListener === 'function') {
    navigator.mediaDevices.addEventListener('devicechange', quietRefresh);
  }
}

export function show() {
  refresh();
  showShortcuts();
}
