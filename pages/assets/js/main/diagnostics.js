// Diagnostics, inside Settings: what the app knows about this Mac, its
// permissions, the application in front and its focused field, and the
// shortcut keys held now, as labelled rows in words; "Copy diagnostics"
// puts the same rows on the clipboard as a plain text report for support.
// Read-only: nothing here changes a setting (Accessibility not allowed
// offers its pane of System Settings, where the person decides).
import { invoke, listen } from '../bridge.js';
import { t } from '../i18n.js';
import { el, clear, formatDate, shortcutLabel } from '../ui.js';
import { readShortcuts } from './shortcuts.js';

let container = null;
let sections = [];
let lastSwitch = null; // { app, at } of the last "active-app-context"
let loading = null;

const yes = (v) => (v === true ? t('diag.yes') : v === false ? t('diag.no') : t('diag.unknown'));
const allowed = (v) => (v === true ? t('diag.allowed') : v === false ? t('diag.notAllowed') : t('diag.unknown'));
const text = (v) => (typeof v === 'string' && v.trim() ? v.trim() : null);
const pick = (table, v) => (typeof v === 'string' && Object.prototype.hasOwnProperty.call(table, v) ? t(table[v]) : t('diag.unknown'));

const MICROPHONE = { granted: 'diag.allowed', denied: 'diag.notAllowed', restricted: 'diag.mic.restricted',
  not_determined: 'diag.mic.notAsked' };
const FN_KEY = { none: 'diag.fn.none', input_source: 'diag.fn.inputSource', emoji: 'diag.fn.emoji',
  dictation: 'diag.fn.dictation', unknown: 'diag.unknown' };
const LOCATION = { applications: 'diag.location.applications', translocated: 'diag.location.translocated',
  elsewhere: 'diag.location.elsewhere' };
const KEYBOARD = { apple: 'diag.keyboard.apple', other: 'diag.keyboard.other', none: 'diag.keyboard.none' };
const VERDICT = { editable: 'diag.verdict.editable', not_editable: 'diag.verdict.notEditable',
  unknown: 'diag.verdict.unknown', self_process: 'diag.verdict.self' };
const ROLES = { AXTextField: 'diag.role.textField', AXTextArea: 'diag.role.textArea', AXComboBox: 'diag.role.comboBox',
  AXSearchField: 'diag.role.searchField', AXWebArea: 'diag.role.webArea', AXSecureTextField: 'diag.role.password' };
const NO_ACCESS = 'accessibility_permission_required';

// The focused element's kind in words; a role this list does not know is
// named by the system's own word for it, without its prefix.
function role(v) {
  const name = text(v);
  if (!name) return t('diag.none');
  if (Object.prototype.hasOwnProperty.call(ROLES, name)) return t(ROLES[name]);
  return name.replace(/^AX/, '').replace(/([a-z])([A-Z])/g, '$1 $2');
}

// "de_CH" as "Swiss German" in the page's language; the tag itself when the
// browser cannot name it.
function localeName(identifier) {
  const tag = identifier.trim().replace(/_/g, '-').replace(/@.*$/, '');
  try {
    const name = new Intl.DisplayNames([document.documentElement.lang || 'en'], { type: 'language' }).of(tag);
    if (typeof name === 'string' && name) return name;
  } catch (_) { /* below */ }
  return tag;
}

async function answer(name, args) {
  try {
    return { value: await invoke(name, args) };
  } catch (error) {
    return { error };
  }
}

const isObject = (v) => v && typeof v === 'object' && !Array.isArray(v);

function appRows(info) {
  if (!isObject(info)) return [[t('diag.app.info'), t('diag.notAvailable')]];
  const rows = [];
  rows.push([t('diag.app.version'), text(info.clientVersion) || t('diag.unknown')]);
  rows.push([t('diag.app.system'), text(info.osVersion) || t('diag.unknown')]);
  if (text(info.systemLocale)) rows.push([t('diag.app.locale'), localeName(info.systemLocale)]);
  if (Number.isFinite(info.cpuCores)) rows.push([t('diag.app.cores'), String(info.cpuCores)]);
  if (Number.isFinite(info.memoryMb) && info.memoryMb > 0) rows.push([t('diag.app.memory'), t('diag.mb', { mb: info.memoryMb })]);
  return rows;
}

function permissionRows(p) {
  if (!isObject(p)) return [[t('diag.permissions'), t('diag.notAvailable')]];
  return [
    [t('home.check.microphone'), pick(MICROPHONE, p.microphone)],
    [t('home.check.accessibility'), allowed(p.accessibility)],
    [t('home.check.inputMonitoring'), allowed(p.inputMonitoring)],
    [t('diag.hook'), p.hotkeys === true ? t('diag.hook.on') : p.hotkeys === false ? t('diag.hook.off') : t('diag.unknown')],
    [t('diag.fn'), pick(FN_KEY, p.fnKeyAction)],
    [t('diag.location'), pick(LOCATION, p.appLocation)],
    [t('diag.keyboard'), pick(KEYBOARD, p.fnKeyboard)],
  ];
}

function contextRows(c) {
  if (!isObject(c)) return [[t('diag.front.app'), t('diag.notAvailable')]];
  const noAccess = c.focusClass === NO_ACCESS;
  const rows = [
    [t('diag.front.app'), text(c.processName) || t('diag.none')],
  ];
  if (text(c.windowClass)) rows.push([t('diag.front.bundle'), c.windowClass]);
  if (noAccess) {
    rows.push([t('diag.front.field'), t('diag.front.noAccess')]);
    return rows;
  }
  rows.push([t('diag.front.field'), c.isKeyboardFocusable === true ? role(c.controlType) : t('diag.none')]);
  rows.push([t('diag.front.password'), yes(c.isPassword)]);
  rows.push([t('diag.front.caret'), yes(c.hasCaret)]);
  rows.push([t('diag.front.settable'), yes(c.isValuePatternAvailable)]);
  rows.push([t('diag.front.enabled'), yes(c.isEnabled)]);
  return rows;
}

function probeRows(probe) {
  if (!isObject(probe)) return [[t('diag.probe.verdict'), t('diag.notAvailable')]];
  const rows = [];
  rows.push([t('diag.probe.verdict'), probe.insertionBlockReason === NO_ACCESS
    ? t('diag.front.noAccess') : pick(VERDICT, probe.verdict)]);
  if (text(probe.process)) rows.push([t('diag.probe.app'), probe.process]);
  if (Number.isFinite(probe.startedAt) && Number.isFinite(probe.completedAt)) {
    rows.push([t('diag.probe.took'), t('diag.ms', { ms: Math.max(0, probe.completedAt - probe.startedAt) })]);
  }
  return rows;
}

async function keyRows() {
  const shortcuts = await readShortcuts();
  const names = [];
  for (const s of [shortcuts.flow, shortcuts.true]) {
    for (const name of typeof s === 'string' && s ? s.split('+') : []) if (!names.includes(name)) names.push(name);
  }
  if (names.length === 0) return [[t('diag.keys'), t('diag.none')]];
  const { value, error } = await answer('get_ptt_physical_key_states', { codes: names });
  if (error !== undefined || !Array.isArray(value)) return [[t('diag.keys'), t('diag.notAvailable')]];
  return names.map((name, i) => [shortcutLabel(name), value[i] === true ? t('diag.key.held') : t('diag.key.up')]);
}

function switchRows() {
  if (!lastSwitch) return [[t('diag.switch.last'), t('diag.switch.none')]];
  return [[t('diag.switch.last'), t('diag.switch.to', { app: lastSwitch.app || t('diag.none'), when: formatDate(lastSwitch.at) })]];
}

async function collect() {
  const [info, permissions, context, probe, keys] = await Promise.all([
    answer('get_client_runtime_info'), answer('get_macos_permissions'), answer('get_active_app_context'),
    answer('get_probe_result'), keyRows().catch(() => [[t('diag.keys'), t('diag.notAvailable')]])]);
  return [
    { id: 'app', title: t('diag.section.app'), rows: appRows(info.value) },
    { id: 'permissions', title: t('diag.section.permissions'), rows: permissionRows(permissions.value),
      action: isObject(permissions.value) && permissions.value.accessibility === false ? openAccessibility : null },
    { id: 'front', title: t('diag.section.front'), rows: [...contextRows(context.value), ...switchRows()] },
    { id: 'probe', title: t('diag.section.probe'), rows: probeRows(probe.value) },
    { id: 'keys', title: t('diag.section.keys'), rows: keys },
  ];
}

// The Accessibility pane itself, without the guide Home shows beside it.
function openAccessibility() {
  const line = el('span', { class: 'status', role: 'status' });
  const button = el('button', { type: 'button', id: 'diagnostics-open-accessibility' }, t('diag.openAccessibility'));
  button.addEventListener('click', async () => {
    button.disabled = true;
    line.textContent = '';
    delete line.dataset.kind;
    try {
      await invoke('open_macos_accessibility_settings');
    } catch (_) {
      line.textContent = t('diag.openFailed');
      line.dataset.kind = 'error';
    } finally {
      button.disabled = false;
    }
  });
  return el('div', { class: 'inline' }, button, line);
}

function drawSection(section) {
  return el('div', { class: 'diag-section', dataset: { section: section.id } },
    el('h3', {}, section.title),
    el('dl', {}, section.rows.flatMap(([label, value]) => [el('dt', {}, label), el('dd', {}, value)])),
    section.action ? section.action() : null);
}

function draw() {
  const box = container && container.querySelector('#diagnostics-rows');
  if (!box) return;
  clear(box).append(...sections.map(drawSection));
}

export function report() {
  const lines = [t('diag.report.title'), t('diag.report.taken', { when: formatDate(Date.now()) })];
  for (const section of sections) {
    lines.push('', section.title);
    for (const [label, value] of section.rows) lines.push(`  ${label}: ${value}`);
  }
  return lines.join('\n') + '\n';
}

export async function refresh() {
  if (loading) return loading;
  loading = (async () => {
    const status = container && container.querySelector('#diagnostics-status');
    if (status) { status.textContent = t('common.loading'); status.dataset.kind = 'busy'; }
    sections = await collect();
    draw();
    if (status) { status.textContent = ''; delete status.dataset.kind; }
  })();
  try { await loading; } finally { loading = null; }
}

let listening = false;
function follow() {
  if (listening) return;
  listening = true;
  // Each switch of the application in front, as it happens.
  listen('active-app-context', (c) => {
    const context = typeof c === 'string' ? (() => { try { return JSON.parse(c); } catch (_) { return null; } })() : c;
    if (!isObject(context)) return;
    lastSwitch = { app: text(context.processName), at: Number.isFinite(context.timestamp) ? context.timestamp : Date.now() };
    const front = sections.find((s) => s.id === 'front');
    if (!front) return;
    front.rows = [...front.rows.filter(([label]) => label !== t('diag.switch.last')), ...switchRows()];
    draw();
  });
}

// The diagnostics group, drawn into `target` (Settings calls this each time
// it is shown).
export function render(target) {
  if (!target) return;
  container = target;
  follow();
  const status = el('p', { class: 'status', id: 'diagnostics-status', role: 'status' });
  const copyLine = el('span', { class: 'status', id: 'diagnostics-copy-status', role: 'status' });
  const copy = el('button', { type: 'button', id: 'diagnostics-copy' }, t('diag.copy'));
  const again = el('button', { type: 'button', id: 'diagnostics-refresh' }, t('diag.refresh'));
  copy.addEventListener('click', async () => {
    copy.disabled = true;
    try {
      if (sections.length === 0) await refresh();
      await invoke('copy_text', { text: report() });
      copyLine.textContent = t('diag.copied');
      copyLine.dataset.kind = 'ok';
    } catch (_) {
      copyLine.textContent = t('diag.copyFailed');
      copyLine.dataset.kind = 'error';
    } finally {
      copy.disabled = false;
    }
  });
  again.addEventListener('click', () => { copyLine.textContent = ''; delete copyLine.dataset.kind; refresh(); });
  clear(target).append(el('div', { class: 'group', id: 'settings-diagnostics-group' },
    el('h2', {}, t('diag.title')),
    el('p', { class: 'hint' }, t('diag.hint')),
    el('div', { class: 'inline' }, again, copy, copyLine),
    status,
    el('div', { id: 'diagnostics-rows' })));
  sections = [];
  refresh();
}
