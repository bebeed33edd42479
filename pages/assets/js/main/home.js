// Home: whether dictation is ready, as a checklist with a fix for each item
// that is not, notices for what the checklist cannot fix by itself (the app
// outside Applications, an Fn key with a job of its own, another app holding
// Secure Input, permissions that need a restart), the two shortcuts as key
// caps, and the well-known apps on this Mac that dictation writes into.
import { invoke, listen, errorCode } from '../bridge.js';
import { t } from '../i18n.js';
import { el, clear, keyCaps, shortcutLabel, sentence } from '../ui.js';
import { session } from './session.js';
import { readShortcuts, onShortcutsChanged } from './shortcuts.js';
import { listMicrophones } from '../audio.js';
import { dictationState } from '../dictation.js';

let nav = null;
let running = null;
// A check asked while one ran: { withService }, run when that one ends.
let again = null;
let lastHealth = { health: null, error: null };
let lastPermissions = null;
let lastPermissionsSeen = null;
// The last shortcut that Secure Input kept from us: { app } (app may be null).
let blocked = null;
let bubbleTimer = null;
const BUBBLE_MS = 4000;
// While Home shows and a permission is still missing, the permissions are
// asked again now and then: one granted in System Settings shows without
// "Check again" (macOS tells no one). Nothing else polls: sign-in follows the
// session, a microphone plugged in or out the device change, and the service
// is asked again by the window's focus and "Check again"; so an idle window
// stays idle.
const POLL_MS = 2000;
let pollTimer = null;
// A damaged settings file set aside at start: { code, carried, kept } as the
// store left it under SETTINGS_RECOVERED_KEY. Home tells it until the person
// dismisses it; the key is cleared when it is read, so it is told once.
const SETTINGS_RECOVERED_KEY = 'device:settingsRecovered';
let recovered = null;

async function readRecovered() {
  let notice = null;
  try { notice = await invoke('store_get', { key: SETTINGS_RECOVERED_KEY }); } catch (_) { return; }
  const code = notice && typeof notice === 'object' ? errorCode(notice.code) : null;
  if (!code) return;
  await invoke('store_set', { key: SETTINGS_RECOVERED_KEY, value: null }).catch(() => {});
  recovered = {
    key: `error.${code.area}.${code.code}`,
    code: code.code,
    count: Number.isFinite(notice.carried) ? notice.carried : 0,
    file: typeof notice.kept === 'string' ? notice.kept : '',
  };
  drawNotices();
}

function schedulePoll(allowed) {
  if (pollTimer !== null) { clearTimeout(pollTimer); pollTimer = null; }
  if (allowed || document.hidden || document.getElementById('home').hidden) return;
  pollTimer = setTimeout(() => { pollTimer = null; quietRefresh(); }, POLL_MS);
}

function guide() {
  return { title: t('home.guide.title'), detail: t('home.guide.detail') };
}

// Another pane of System Settings: the Accessibility guide, if one still
// floats beside its window, would point at the wrong list.
async function openPane(pane) {
  await invoke('close_settings_guide').catch(() => {});
  return invoke('open_system_settings', { pane });
}

function item(label, ok, fix, detail) {
  const state = ok === null ? 'unknown' : String(Boolean(ok));
  return el('li', { dataset: { ok: state, check: label } },
    el('span', { class: 'mark', 'aria-hidden': 'true' }, ok === null ? '…' : ok ? '✓' : '✕'),
    el('span', {}, t(label), detail ? el('span', { class: 'muted' }, ' — ', detail) : null),
    ok === false && fix ? el('button', { type: 'button', onclick: fix }, t('common.fix')) : el('span'));
}

// withService: the service is asked too (not on the quiet re-checks). A
// check asked while another runs is not answered by that one, which read the
// Mac before it was asked: one more check follows it (asking the service if
// any of the asks did).
async function refresh(withService = true) {
  if (running) {
    again = { withService: Boolean(again && again.withService) || withService };
    return running;
  }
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
        await openPane('microphone').catch(() => {});
      }, micAllowed === true && noMicrophone ? t('home.check.noMicrophone') : null),
      item('home.check.inputMonitoring', known ? p.inputMonitoring === true : null, async () => {
        await invoke('request_macos_permission', { kind: 'input_monitoring' }).catch(() => {});
        await openPane('input_monitoring').catch(() => {});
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
    // A quiet look that finds the same permissions leaves the notices be.
    const seen = known ? JSON.stringify(p) : null;
    if (withService || seen !== lastPermissionsSeen) {
      lastPermissions = known ? p : null;
      lastPermissionsSeen = seen;
      await drawNotices();
    }
    const ready = items.every((li) => li.dataset.ok === 'true');
    const summary = document.getElementById('home-summary');
    const said = ready ? t('home.ready') : t('home.notReady');
    if (summary.textContent !== said) summary.textContent = said;
    schedulePoll(known && p.accessibility === true && p.microphone === 'granted' &&
      p.inputMonitoring === true && p.hotkeys === true);
  })();
  try { await running; } finally { running = null; }
  if (again) {
    const next = again;
    again = null;
    await refresh(next.withService);
  }
}

// One notice: a sentence, and the buttons that act on it.
function notice(kind, text, ...buttons) {
  const line = el('p', { class: 'status', role: 'status' });
  return el('div', { class: 'card notice', dataset: { notice: kind } },
    el('p', {}, text), el('div', { class: 'detail-actions' }, ...buttons.map((b) => b(line))), line);
}

function button(id, label, run, primary) {
  return (line) => {
    const node = el('button', { type: 'button', id, class: primary ? 'primary' : null }, label);
    node.addEventListener('click', async () => {
      node.disabled = true;
      try { await run(line); } finally { node.disabled = false; }
    });
    return node;
  };
}

function sayFailed(line, text) {
  line.textContent = text;
  line.dataset.kind = 'error';
}

const FN_ACTIONS = { emoji: 'home.fn.emoji', dictation: 'home.fn.dictation', input_source: 'home.fn.inputSource' };

async function noticeList() {
  const out = [];
  if (recovered) {
    out.push(notice('settings-' + recovered.code, t(recovered.key, { count: recovered.count, file: recovered.file }),
      button('home-recovered-dismiss', t('home.notice.dismiss'), () => { recovered = null; drawNotices(); })));
  }
  if (blocked) {
    out.push(notice('secure-input',
      blocked.app ? t('home.secureInput.app', { app: blocked.app }) : t('home.secureInput.unknown'),
      button('home-secure-dismiss', t('home.notice.dismiss'), () => { blocked = null; drawNotices(); })));
  }
  const p = lastPermissions;
  if (!p) return out;
  if (p.appLocation === 'translocated' || p.appLocation === 'elsewhere') {
    out.push(notice('location',
      t(p.appLocation === 'translocated' ? 'home.location.translocated' : 'home.location.elsewhere'),
      button('home-move', t('home.location.move'), async (line) => {
        line.textContent = t('home.location.moving');
        line.dataset.kind = 'busy';
        try {
          // On success the app quits and starts again from Applications.
          await invoke('move_to_applications');
        } catch (_) {
          sayFailed(line, t('home.location.failed'));
        }
      }, true)));
  }
  const shortcuts = await readShortcuts();
  const usesFn = [shortcuts.flow, shortcuts.true].some((s) => typeof s === 'string' && s.split('+').includes('Fn'));
  if (usesFn && FN_ACTIONS[p.fnKeyAction]) {
    out.push(notice('fn-key', t('home.fn.conflict', { action: t(FN_ACTIONS[p.fnKeyAction]) }),
      button('home-fn-settings', t('home.fn.openSettings'), async (line) => {
        try {
          await openPane('keyboard');
        } catch (_) {
          sayFailed(line, t('home.fn.openFailed'));
        }
      }, true),
      button('home-fn-shortcut', t('home.fn.otherShortcut'), () => nav.go('settings'))));
  } else if (usesFn && p.fnKeyboard === 'other') {
    out.push(notice('fn-keyboard', t('home.fn.otherKeyboard'),
      button('home-fn-shortcut', t('home.fn.otherShortcut'), () => nav.go('settings'))));
  }
  // Both permissions granted and still no keyboard hook: macOS hands a new
  // permission to a running app only after it starts again.
  if (p.accessibility === true && p.inputMonitoring === true && p.hotkeys === false) {
    out.push(notice('restart', t('home.restart.needed'),
      button('home-restart', t('home.restart.now'), async (line) => {
        try {
          await invoke('restart_app');
        } catch (_) {
          sayFailed(line, t('home.restart.failed'));
        }
      }, true)));
  }
  return out;
}

let noticesDrawing = Promise.resolve();
function drawNotices() {
  noticesDrawing = noticesDrawing.then(async () => {
    const box = document.getElementById('home-notices');
    const list = await noticeList();
    // The same notices again leave them as they are (a status line under a
    // button keeps what it says).
    const drawn = list.map((n) => `${n.dataset.notice}:${n.firstChild.textContent}`).join('|');
    if (drawn !== box.dataset.drawn) {
      clear(box).append(...list);
      box.dataset.drawn = drawn;
    }
  }).catch(() => {});
  return noticesDrawing;
}

// A shortcut kept from us by another app's Secure Input: Home names the app
// and what to do; the bubble says so at once, as Home may not be in view.
async function onShortcutBlocked(payload) {
  const app = payload && typeof payload === 'object' && typeof payload.app === 'string' && payload.app.trim()
    ? payload.app.trim() : null;
  blocked = { app };
  drawNotices();
  if (dictationState() !== 'idle') return;
  let position = 'bottom';
  try {
    const stored = await invoke('store_get', { key: 'overlayBubblePosition' });
    if (typeof stored === 'string') position = stored;
  } catch (_) { /* the default place */ }
  await invoke('present_overlay', { data: { state: 'error', message: 'dictation.error.secureInput',
    bubblePosition: position } }).catch(() => {});
  if (bubbleTimer !== null) clearTimeout(bubbleTimer);
  bubbleTimer = setTimeout(() => {
    bubbleTimer = null;
    if (dictationState() === 'idle') invoke('hide_overlay').catch(() => {});
  }, BUBBLE_MS);
}

// A shortcut that reached us: whatever blocked it before has let go, and a
// dictation now owns the bubble.
function onShortcutReached(event) {
  if (bubbleTimer !== null && event && event.phase === 'down') { clearTimeout(bubbleTimer); bubbleTimer = null; }
  if (blocked && event && event.phase === 'down') { blocked = null; drawNotices(); }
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

// The well-known apps found on this Mac, with their icons. Asked when Home
// is shown or checked again, not on the quiet re-checks: the scan walks the
// application folders. A failed scan is a sentence, never its error.
let appsAsking = null;
async function showApps() {
  if (appsAsking) return appsAsking;
  appsAsking = (async () => {
    const hint = document.getElementById('home-apps-hint');
    const list = document.getElementById('home-apps-list');
    let apps = null;
    try {
      const answer = await invoke('installed_apps_list');
      if (Array.isArray(answer)) apps = answer;
    } catch (_) { /* said below */ }
    const installed = (apps || []).filter((a) => a && typeof a === 'object' && a.installed === true &&
      typeof a.name === 'string' && a.name.trim());
    hint.textContent = t(apps === null ? 'home.apps.failed' : installed.length ? 'home.apps.hint' : 'home.apps.none');
    const drawn = installed.map((a) => `${a.id}:${appIcon(a) ? 'icon' : ''}`).join('|');
    if (drawn !== list.dataset.drawn) {
      clear(list).append(...installed.map(appItem));
      list.dataset.drawn = drawn;
    }
  })();
  try { await appsAsking; } finally { appsAsking = null; }
}

// Only a PNG the native side rendered is shown as an icon.
const appIcon = (app) => (typeof app.icon === 'string' && app.icon.startsWith('data:image/png;base64,') ? app.icon : null);

function appItem(app) {
  const name = app.name.trim();
  const icon = appIcon(app)
    ? el('img', { src: appIcon(app), alt: '', width: 24, height: 24 })
    : el('span', { class: 'app-letter', 'aria-hidden': 'true' }, name.charAt(0).toUpperCase());
  return el('li', { dataset: { app: typeof app.id === 'string' ? app.id : '' }, translate: 'no' },
    icon, el('span', { class: 'app-name' }, name));
}

export function init(navigation) {
  nav = navigation;
  document.getElementById('home-refresh').addEventListener('click', () => { refresh(); showApps(); });
  session.onChange(() => { refresh(); showShortcuts(); });
  onShortcutsChanged(() => { showShortcuts(); drawNotices(); });
  listen('shortcut-blocked', onShortcutBlocked);
  listen('studio-mode-ptt', onShortcutReached);
  window.addEventListener('focus', () => {
    if (!document.getElementById('home').hidden) refresh();
  });
  document.addEventListener('visibilitychange', () => { if (!document.hidden) quietRefresh(); });
  if (navigator.mediaDevices && typeof navigator.mediaDevices.addEventListener === 'function') {
    navigator.mediaDevices.addEventListener('devicechange', quietRefresh);
  }
  readRecovered();
}

export function show() {
  refresh();
  showShortcuts();
  showApps();
}
