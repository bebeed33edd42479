// Settings: each one through the command that owns it. "Saved." appears only
// after that command answered; a refusal is shown next to the control.
import { invoke, listen } from '../bridge.js';
import { t, languageNames, languageChoice, chooseLanguage } from '../i18n.js';
import { el, clear, statusFor, save, keyCaps, setLevel, sentence } from '../ui.js';
import { readShortcuts, storeShortcut, captureShortcut, isValidShortcut } from './shortcuts.js';
import { session } from './session.js';
import { listMicrophones, startCapture, recordFor } from '../audio.js';
import { render as renderDiagnostics } from './diagnostics.js';

export const MEETING_MODE_KEY = 'meetingMode';
export const ESCAPE_KEY = 'escapeActionEnabled';
export const BUBBLE_KEY = 'overlayBubblePosition';

async function storeGet(key, fallback) {
  try {
    const v = await invoke('store_get', { key });
    return v === null || v === undefined ? fallback : v;
  } catch (_) {
    return fallback;
  }
}

function status() {
  return el('span', { class: 'status', role: 'status' });
}

// A checkbox whose value belongs to the settings store (pages-owned keys and
// the device-wide keys the native side reads).
function storedCheck(key, label, fallback) {
  const box = el('input', { type: 'checkbox', dataset: { key } });
  const line = status();
  const s = statusFor(line);
  storeGet(key, fallback).then((v) => { box.checked = v === true; });
  box.addEventListener('change', () => save(box, s, () => invoke('store_set', { key, value: box.checked })));
  return el('label', { class: 'check' }, box, el('span', {}, t(label)), line);
}

function shortcutsGroup() {
  const group = el('div', { class: 'group', id: 'settings-shortcuts' }, el('h2', {}, t('settings.shortcuts')));
  const rows = {};
  for (const mode of ['flow', 'true']) {
    const caps = el('span', { class: 'caps', dataset: { caps: mode } });
    const line = status();
    line.dataset.line = mode;
    const button = el('button', { type: 'button', dataset: { shortcut: mode } }, t('settings.shortcut.record'));
    rows[mode] = { caps, line };
    button.addEventListener('click', async () => {
      const s = statusFor(line);
      s.info(t('settings.shortcut.recording'));
      button.disabled = true;
      const text = await captureShortcut((partial) => { clear(caps).append(keyCaps(partial)); });
      button.disabled = false;
      if (text === null) { s.clear(); load(); return; }
      if (!isValidShortcut(text)) { s.fail(t('settings.shortcut.invalid')); load(); return; }
      try {
        await storeShortcut(mode, text);
        s.ok();
      } catch (error) {
        s.fail(error);
      }
      load();
    });
    group.append(el('div', { class: 'field' }, el('span', {}, t('settings.shortcut.' + mode)),
      el('span', { class: 'inline' }, caps, button), line));
  }
  async function load() {
    const shortcuts = await readShortcuts();
    for (const mode of ['flow', 'true']) clear(rows[mode].caps).append(keyCaps(shortcuts[mode]));
  }
  load();
  session.onChange(load);
  group.append(el('h2', {}, t('settings.escape')), storedCheck(ESCAPE_KEY, 'settings.escape.on', true));
  return group;
}

// The microphones with their names: the names show only once the page has
// been allowed to record, so ask once when none has one.
async function labelledMicrophones() {
  let devices = await listMicrophones().catch(() => []);
  if (devices.length && !devices.some((d) => d.label)) {
    const probe = await startCapture({}).catch(() => null);
    if (probe) probe.stop();
    devices = await listMicrophones().catch(() => []);
  }
  return devices.filter((d) => d.label);
}

// The device list follows the system's: the group that is shown listens.
let deviceListener = null;
function followDevices(fill) {
  const media = navigator.mediaDevices;
  if (!media || typeof media.addEventListener !== 'function') return;
  if (deviceListener) media.removeEventListener('devicechange', deviceListener);
  deviceListener = () => { fill(); };
  media.addEventListener('devicechange', deviceListener);
}

function microphoneGroup() {
  const select = el('select', { id: 'mic-select', 'aria-label': t('settings.mic.device') });
  const line = status();
  const meter = el('div', { class: 'meter', id: 'mic-meter', role: 'meter', 'aria-label': t('settings.microphone') });
  const notes = el('p', { class: 'status', id: 'mic-notes' });
  const testButton = el('button', { type: 'button', id: 'mic-test' }, t('settings.mic.test'));
  const compareButton = el('button', { type: 'button', id: 'mic-compare' }, t('settings.mic.compare'));
  const compareLine = status();
  compareLine.id = 'mic-compare-status';
  const scoreList = el('ul', { class: 'scores', id: 'mic-scores' });
  const useBest = el('button', { type: 'button', id: 'mic-use-best', hidden: true }, t('settings.mic.use'));
  let best = null;
  let test = null;

  async function fill() {
    const [selected, devices] = await Promise.all([storeGet('selectedMic', ''), listMicrophones().catch(() => [])]);
    clear(select).append(el('option', { value: '' }, t('settings.mic.default')));
    for (const d of devices) {
      if (!d.label) continue;
      select.append(el('option', { value: d.label, selected: d.label === selected }, d.label));
    }
    if (selected && ![...select.options].some((o) => o.value === selected)) {
      select.append(el('option', { value: selected, selected: true }, selected));
    }
    explain();
  }
  async function explain() {
    const parts = [];
    const label = select.value || null;
    const [mute, holders, lid] = await Promise.all([
      invoke('get_mic_mute_state', { deviceLabel: label }).catch(() => null),
      invoke('get_microphone_holders').catch(() => []),
      invoke('is_built_in_microphone_off').catch(() => false),
    ]);
    if (mute && (mute.muted || mute.volumeZero)) parts.push(t('settings.mic.muted'));
    if (Array.isArray(holders) && holders.length) parts.push(t('settings.mic.holders', { apps: holders.join(', ') }));
    if (lid === true) parts.push(t('settings.mic.lidClosed'));
    notes.textContent = parts.join(' ');
  }
  select.addEventListener('change', () =>
    save(select, statusFor(line), () => invoke('store_set', { key: 'selectedMic', value: select.value })).then(explain));
  // The comparison's winner, taken as the microphone to use.
  useBest.addEventListener('click', async () => {
    if (!best) return;
    if (![...select.options].some((o) => o.value === best)) select.append(el('option', { value: best }, best));
    select.value = best;
    const result = await save(useBest, statusFor(compareLine),
      () => invoke('store_set', { key: 'selectedMic', value: best }));
    if (result.ok) {
      statusFor(compareLine).ok(t('settings.mic.using', { name: best }));
      useBest.hidden = true;
    }
    explain();
  });
  // Test starts listening; the same button ends it ("Stop test").
  const endTest = () => {
    if (test) test.stop();
    test = null;
    setLevel(meter, 0);
    testButton.textContent = t('settings.mic.test');
  };
  testButton.addEventListener('click', async () => {
    if (test) { endTest(); return; }
    const devices = await listMicrophones().catch(() => []);
    const device = devices.find((d) => d.label === select.value);
    try {
      test = await startCapture({ deviceId: device ? device.deviceId : undefined, onLevel: (v) => setLevel(meter, v) });
      testButton.textContent = t('settings.mic.stop');
      const running = test;
      setTimeout(() => { if (test === running) endTest(); }, 15000);
      // Names show once the page may record: the list gets them now.
      fill();
    } catch (error) {
      statusFor(line).fail(t('settings.mic.denied'));
    }
  });
  compareButton.addEventListener('click', async () => {
    const s = statusFor(compareLine);
    clear(scoreList);
    best = null;
    useBest.hidden = true;
    compareButton.disabled = true;
    try {
      const devices = await labelledMicrophones();
      if (devices.length === 0) { s.fail(t('dictation.error.mic')); return; }
      s.info(t('settings.mic.comparing'));
      // Each microphone in turn for four seconds (the scoring takes at most
      // 64,000 samples of 16 kHz each).
      const tried = devices.slice(0, 4);
      const candidates = [];
      for (const d of tried) {
        const samples = await recordFor(4000, d.deviceId, (v) => setLevel(meter, v));
        candidates.push(Array.from(samples.subarray(0, 64000)));
      }
      const scores = await invoke('score_microphones', { candidates });
      const voiced = (sc) => (sc && typeof sc.voicedFrames === 'number' ? sc.voicedFrames : 0);
      // A voiced frame is 256 samples at 16 kHz: 16 ms of speech.
      const speechSeconds = (frames) => new Intl.NumberFormat(document.documentElement.lang || 'en',
        { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(frames * 256 / 16000);
      const loud = (sc) => (sc && typeof sc.speechRms === 'number' ? sc.speechRms : 0);
      let top = 0;
      scores.forEach((sc, i) => {
        if (voiced(sc) > voiced(scores[top]) || (voiced(sc) === voiced(scores[top]) && loud(sc) > loud(scores[top]))) top = i;
      });
      tried.forEach((d, i) => {
        scoreList.append(el('li', { dataset: { voiced: String(voiced(scores[i])), best: String(i === top) } },
          t('settings.mic.score', { name: d.label, seconds: speechSeconds(voiced(scores[i])) })));
      });
      s.ok(t('settings.mic.best', { name: tried[top].label }));
      best = tried[top].label;
      useBest.hidden = select.value === best;
      fill();
    } catch (error) {
      s.fail(error);
    } finally {
      compareButton.disabled = false;
      setLevel(meter, 0);
    }
  });
  fill();
  followDevices(fill);
  return el('div', { class: 'group', id: 'settings-microphone' }, el('h2', {}, t('settings.microphone')),
    storedCheck('automaticMicSelection', 'settings.mic.automatic', false),
    el('div', { class: 'field' }, el('span', {}, t('settings.mic.device')), el('span', { class: 'inline' }, select, testButton), line),
    el('div', { class: 'field' }, el('span', {}, ''), meter),
    el('div', { class: 'inline' }, compareButton, useBest, compareLine),
    scoreList,
    notes);
}

function behaviourGroup() {
  return el('div', { class: 'group', id: 'settings-behaviour' }, el('h2', {}, t('settings.behaviour')),
    storedCheck('muteSystemAudioWhileRecording', 'settings.mute', false),
    storedCheck('protectClipboard', 'settings.clipboard', true),
    storedCheck('readySoundEnabled', 'settings.sound', false),
    bubbleField());
}

function bubbleField() {
  const select = el('select', { id: 'bubble-position' },
    ['bottom', 'top', 'left', 'right'].map((p) => el('option', { value: p }, t('settings.bubble.' + p))));
  const line = status();
  bubbleSelect = select;
  storeGet(BUBBLE_KEY, 'bottom').then((v) => { select.value = typeof v === 'string' ? v : 'bottom'; });
  select.addEventListener('change', () => save(select, statusFor(line), () => invoke('store_set', { key: BUBBLE_KEY, value: select.value })));
  const place = el('button', { type: 'button', id: 'bubble-place', onclick: () => openPlacement() }, t('settings.bubble.place'));
  return el('div', { class: 'field' }, el('span', {}, t('settings.bubble')), el('span', { class: 'inline' }, select, place), line);
}

// The placement screen: a window of its own, made by the pages.
export async function openPlacement() {
  const options = { label: 'placement', url: 'placement.html', title: 'quillmorne', width: 640, height: 420,
    center: true, resizable: false, alwaysOnTop: true, focus: true, visible: true };
  await invoke('window:create', { options }).catch(() => {});
  await invoke('window:show', { label: 'placement' }).catch(() => {});
  await invoke('window:set-focus', { label: 'placement' }).catch(() => {});
}

// The interface language: the system's, or one of the five, each named in
// its own language. The choice applies at once; the section is then drawn
// again in the new language, so "Saved." is carried over to the new line.
let languageSaved = false;
function languageField() {
  const select = el('select', { id: 'ui-language', 'aria-label': t('settings.language') },
    el('option', { value: '' }, t('settings.language.system')),
    Object.entries(languageNames).map(([code, name]) =>
      el('option', { value: code, lang: code, selected: languageChoice() === code }, name)));
  const line = status();
  if (languageSaved) statusFor(line).ok();
  languageSaved = false;
  select.addEventListener('change', async () => {
    languageSaved = true;
    const result = await save(select, statusFor(line), () => chooseLanguage(select.value || null));
    languageSaved = false;
    if (!result.ok) select.value = languageChoice() || '';
  });
  return el('div', { class: 'field' }, el('span', {}, t('settings.language')), el('span', { class: 'inline' }, select), line);
}

function generalGroup() {
  const box = el('input', { type: 'checkbox', id: 'auto-launch' });
  const line = status();
  const s = statusFor(line);
  invoke('get_auto_launch').then((v) => { box.checked = v === true; }, (e) => s.fail(e));
  box.addEventListener('change', async () => {
    const wanted = box.checked;
    const result = await save(box, s, () => invoke('set_auto_launch', { enable: wanted }));
    // Show what the system holds now, whatever was answered.
    invoke('get_auto_launch').then((v) => { box.checked = v === true; }, () => { if (!result.ok) box.checked = !wanted; });
  });

  const days = el('input', { type: 'number', min: '1', max: '365', step: '1', id: 'log-days' });
  const daysLine = status();
  storeGet('logRetentionDays', 30).then((v) => { days.value = String(typeof v === 'number' ? v : 30); });
  days.addEventListener('change', () => {
    const n = Number.parseInt(days.value, 10);
    if (!Number.isInteger(n) || n < 1 || n > 365) { statusFor(daysLine).fail(t('settings.logs.range')); return; }
    save(days, statusFor(daysLine), () => invoke('store_set', { key: 'logRetentionDays', value: n }));
  });
  return el('div', { class: 'group', id: 'settings-general' }, el('h2', {}, t('settings.general')),
    languageField(),
    el('label', { class: 'check' }, box, el('span', {}, t('settings.autoLaunch')), line),
    el('div', { class: 'field' }, el('span', {}, t('settings.logs')),
      el('span', { class: 'inline' }, days, el('span', {}, t('settings.days'))), daysLine));
}

// The letters the meeting window's hot key may use: A, Q (the panel's own
// keys), E and K are kept back, as the native side does.
export const MEETING_LETTERS = 'BCDFGHIJLMNOPRSTUVWXYZ'.split('');

function meetingLetter(value) {
  const letter = typeof value === 'string' ? value.trim() : '';
  return MEETING_LETTERS.includes(letter) ? letter : 'M';
}

export async function readMeetingMode() {
  const v = await storeGet(MEETING_MODE_KEY, null);
  const base = { enabled: false, detect: true, hotkey: true, protected: false, openKey: 'M', questionKeys: false };
  const mode = v && typeof v === 'object' ? { ...base, ...v } : base;
  mode.openKey = meetingLetter(mode.openKey);
  return mode;
}

function configureMeetings(mode) {
  return invoke('meeting_configure', { enabled: mode.enabled, detect: mode.detect, hotkey: mode.hotkey,
    openKey: meetingLetter(mode.openKey), protected: mode.protected });
}

// Meeting mode lives in memory on the native side: the pages apply the stored
// choice at every start.
export async function applyMeetingMode() {
  return configureMeetings(await readMeetingMode());
}

// Hot keys held by another application, as a sentence (empty when none).
async function takenKeys(letter) {
  // The keys are registered on the main thread after the configuration
  // answered: ask a moment later.
  await new Promise((resolve) => setTimeout(resolve, 400));
  const taken = await invoke('meeting_hotkeys_taken').catch(() => []);
  if (!Array.isArray(taken) || taken.length === 0) return '';
  const keys = { toggle: letter, assist: 'A', ask: 'Q' };
  const names = taken.filter((a) => keys[a]).map((a) => t('settings.meetingKeyName', { key: keys[a] }));
  return names.length ? t('settings.meetingKeysTaken', { keys: names.join(', ') }) : '';
}

function meetingGroup() {
  const group = el('div', { class: 'group', id: 'settings-meetings' }, el('h2', {}, t('settings.meetings')));
  const names = [['enabled', 'settings.meetingMode'], ['detect', 'settings.meetingDetect'],
    ['hotkey', 'settings.meetingHotkey'], ['questionKeys', 'settings.meetingQuestionKeys'],
    ['protected', 'settings.meetingProtect']];
  const boxes = {};
  const line = status();
  const taken = el('p', { class: 'status', id: 'meeting-keys-taken', role: 'status' });
  const letter = el('select', { id: 'meeting-letter', 'aria-label': t('settings.meetingLetter') },
    MEETING_LETTERS.map((l) => el('option', { value: l }, l)));
  const keysHint = el('p', { class: 'hint', id: 'meeting-keys-hint' });
  for (const [name, label] of names) {
    boxes[name] = el('input', { type: 'checkbox', dataset: { meeting: name } });
    group.append(el('label', { class: 'check' }, boxes[name], el('span', {}, t(label))));
    if (name === 'hotkey') {
      group.append(el('div', { class: 'field' }, el('span', {}, t('settings.meetingLetter')),
        el('span', { class: 'inline' }, letter)), keysHint);
    }
  }
  group.append(line, taken);
  const hint = () => {
    keysHint.textContent = t('settings.meetingKeysHint', { key: letter.value });
    letter.disabled = !boxes.hotkey.checked;
  };
  let protectedNow = null;
  readMeetingMode().then((mode) => {
    for (const [name] of names) boxes[name].checked = mode[name] === true;
    letter.value = mode.openKey;
    protectedNow = mode.protected === true;
    hint();
    if (mode.enabled && mode.hotkey) takenKeys(mode.openKey).then((text) => { taken.textContent = text; });
  });
  const onChange = (event) => {
    const mode = { openKey: meetingLetter(letter.value) };
    for (const [name] of names) mode[name] = boxes[name].checked;
    hint();
    save(event.target, statusFor(line), async () => {
      await configureMeetings(mode);
      // An open meeting window follows the protection switch at once.
      if (mode.protected !== protectedNow) {
        await invoke('meeting_set_protected', { protected: mode.protected });
        protectedNow = mode.protected;
      }
      // Number keys switched off here are given back at once, also mid-meeting.
      if (!mode.questionKeys) await invoke('meeting_question_keys', { enabled: false });
      await invoke('store_set', { key: MEETING_MODE_KEY, value: mode });
    }).then(async (result) => {
      if (!result.ok) return;
      taken.textContent = mode.enabled && mode.hotkey ? await takenKeys(mode.openKey) : '';
    });
  };
  for (const [name] of names) boxes[name].addEventListener('change', onChange);
  letter.addEventListener('change', onChange);
  return group;
}

let built = false;
let bubbleSelect = null;
export function init() {
  // Meeting mode is applied by the main window once the account is known
  // (the settings are the account's).
  session.onChange(() => { if (built) build(); });
  // The placement screen stores the bubble's place: the drop-down follows.
  listen('bubble-position-changed', (position) => {
    if (bubbleSelect && typeof position === 'string') bubbleSelect.value = position;
  });
  window.addEventListener('focus', () => {
    if (bubbleSelect) storeGet(BUBBLE_KEY, 'bottom').then((v) => { if (typeof v === 'string') bubbleSelect.value = v; });
  });
}

function build() {
  built = true;
  clear(document.getElementById('settings-body')).append(
    shortcutsGroup(), microphoneGroup(), behaviourGroup(), generalGroup(), meetingGroup());
}

export function show() {
  build();
  renderDiagnostics(document.getElementById('settings-diagnostics'));
}

export { sentence };
