// Meetings: search, the list (newest first), one meeting opened (transcript
// by speaker, screen frames, the recording), copy, delete after asking.
// A search lists each meeting once with the places found under it; opening a
// place shows the meeting at that place.
import { invoke, listen, errorCode } from '../bridge.js';
import { t, allTexts, everyLanguage } from '../i18n.js';
import { el, clear, statusFor, formatDate, formatDuration } from '../ui.js';
import { session } from './session.js';
import * as recordings from './recordings.js';
import * as calendar from './calendar.js';
import { readMeetingMode } from './settings.js';
import { placeCounts } from './places.js';
import { meetingTime } from '../meeting/session.js';

let list = null;
let detail = null;
let line = null;
let search = null;
let searchTimer = null;

// The times stored with the notes are on the capture's timeline (the
// recording's); shown, they are meeting times: paused stretches left out,
// as the meeting's clock counted them.
function pausesIn(record) {
  const d = record && typeof record === 'object' ? record : {};
  const inner = d.data && typeof d.data === 'object' ? d.data : d;
  return Array.isArray(inner.pauses) ? inner.pauses : [];
}
function shownTime(ms, pauses) { return formatDuration(meetingTime(ms, pauses)); }

function marked(text, query) {
  const span = el('span', { class: 'snippet' });
  if (!query) { span.textContent = text; return span; }
  const lower = text.toLowerCase();
  const q = query.toLowerCase();
  let at = 0;
  for (;;) {
    const i = lower.indexOf(q, at);
    if (i < 0) break;
    span.append(text.slice(at, i), el('mark', {}, text.slice(i, i + q.length)));
    at = i + q.length;
  }
  span.append(text.slice(at));
  return span;
}

// Who a meeting was with, as the list says it: the call's application; else
// the names heard (the two track labels name nobody, in any language: the
// list is drawn once everyLanguage() has resolved).
function withWhom(meta) {
  if (typeof meta.app === 'string' && meta.app.trim()) return meta.app.trim();
  const generic = new Set([...allTexts('meeting.me'), ...allTexts('meeting.them')]);
  const names = Array.isArray(meta.participants)
    ? meta.participants.filter((n) => typeof n === 'string' && n.trim() && !generic.has(n.trim())) : [];
  return names.length ? names.slice(0, 5).join(', ') : '';
}

function entryView(entry) {
  const meta = entry.meta && typeof entry.meta === 'object' ? entry.meta : {};
  const parts = [formatDate(entry.startedAt), formatDuration(entry.durationMs)];
  const who = withWhom(meta);
  if (who) parts.push(who);
  const del = el('button', { type: 'button', class: 'danger', dataset: { action: 'delete' } }, t('common.delete'));
  const openBtn = el('button', { type: 'button', class: 'link title', dataset: { open: entry.id } },
    entry.title || t('meetings.untitled'));
  openBtn.addEventListener('click', () => open(entry.id, entry));
  const item = el('li', { dataset: { id: entry.id } }, openBtn, del, el('span', { class: 'meta' }, parts.join(' · ')),
    entry.summary ? el('span', { class: 'snippet' }, entry.summary) : null);
  del.addEventListener('click', () => ask(entry, item, del, async () => { await invoke('meeting_store_delete', { id: entry.id }); load(); }));
  return item;
}

// One meeting found by search: its title, then each place found.
function hitsView(id, entry, hits, query, total = hits.length, pauses = []) {
  const title = el('button', { type: 'button', class: 'link title', dataset: { open: id } },
    (entry && entry.title) || t('meetings.untitled'));
  title.addEventListener('click', () => open(id, entry, hits[0]));
  const meta = [];
  if (entry) meta.push(formatDate(entry.startedAt));
  if (total > 1) meta.push(t('meetings.hits', { count: total }));
  const places = el('ul', { class: 'hits' });
  for (const hit of hits) {
    const where = [t('meetings.kind.' + hit.kind)];
    if (typeof hit.atMs === 'number') where.push(shownTime(hit.atMs, pauses));
    const b = el('button', { type: 'button', dataset: { hit: hit.kind, at: typeof hit.atMs === 'number' ? String(hit.atMs) : null } },
      el('span', { class: 'meta' }, where.join(' · ') + ' '), marked(String(hit.text || ''), query));
    b.addEventListener('click', () => open(id, entry, hit));
    places.append(el('li', {}, b));
  }
  return el('li', { dataset: { found: id } }, title, el('span', { class: 'meta' }, meta.join(' · ')), places);
}

// A damaged meetings file that the store set aside is told once: the store
// leaves {code, carried, kept} under this key; the page shows the sentence
// of the code above the list until the person dismisses it, and clears the
// key at once, so the next start does not tell it again.
const RECOVERED_KEY = 'device:meetingsRecovered';

async function showRecovered() {
  let notice = null;
  try { notice = await invoke('store_get', { key: RECOVERED_KEY }); } catch (_) { return; }
  const code = notice && typeof notice === 'object' ? errorCode(notice.code) : null;
  if (!code) return;
  await invoke('store_set', { key: RECOVERED_KEY, value: null }).catch(() => {});
  const old = document.getElementById('meetings-recovered');
  if (old) old.remove();
  const dismiss = el('button', { type: 'button', id: 'meetings-recovered-dismiss' }, t('home.notice.dismiss'));
  const box = el('div', { class: 'card notice', id: 'meetings-recovered', role: 'status', dataset: { notice: code.code } },
    el('p', {}, t(`error.${code.area}.${code.code}`, {
      count: Number.isFinite(notice.carried) ? notice.carried : 0,
      file: typeof notice.kept === 'string' ? notice.kept : '',
    })),
    el('div', { class: 'detail-actions' }, dismiss));
  dismiss.addEventListener('click', () => box.remove());
  search.before(box);
}

async function load() {
  if (!list) return;
  const s = statusFor(line);
  if (!session.get().authenticated) { clear(list); s.info(t('common.signInFirst')); return; }
  const query = search.value.trim();
  try {
    if (query) {
      // Hits name their meeting by id: the list gives the titles.
      const [hits, entries] = await Promise.all([invoke('meeting_store_search', { query }),
        invoke('meeting_store_list').catch(() => [])]);
      if (search.value.trim() !== query) return;
      clear(list);
      if (!Array.isArray(hits) || hits.length === 0) { s.info(t('meetings.noResults')); return; }
      s.clear();
      const byId = new Map((Array.isArray(entries) ? entries : []).map((e) => [e.id, e]));
      const grouped = new Map();
      for (const hit of hits) {
        if (!hit || typeof hit.id !== 'string') continue;
        if (!grouped.has(hit.id)) grouped.set(hit.id, []);
        grouped.get(hit.id).push(hit);
      }
      const totals = await placeCounts(grouped, (id) => (byId.get(id) || {}).title, query);
      // Each meeting's pauses, for the times of its places.
      const pauses = new Map(await Promise.all([...grouped.keys()].map(async (id) =>
        [id, pausesIn(await invoke('meeting_store_get', { id }).catch(() => null))])));
      if (search.value.trim() !== query) return;
      for (const [id, found] of grouped) {
        list.append(hitsView(id, byId.get(id), found, query, totals.get(id), pauses.get(id)));
      }
      return;
    }
    const [entries] = await Promise.all([invoke('meeting_store_list'), everyLanguage()]);
    clear(list);
    if (!Array.isArray(entries) || entries.length === 0) { s.info(t('meetings.empty')); return; }
    s.clear();
    list.append(...entries.map(entryView));
  } catch (error) {
    clear(list);
    failRead(line, error);
  } finally {
    // The list, a search or a save elsewhere may have met the damage.
    await showRecovered();
  }
}

// The store answers one code for every failure: what was being done says
// which sentence fits (a list that failed was not being saved).
function storeFailed(error) {
  const code = errorCode(error);
  return Boolean(code && code.area === 'meeting' && code.code === 'storage');
}

function failRead(node, error) {
  if (!storeFailed(error)) { statusFor(node).failLoad(error); return; }
  node.textContent = t('meetings.readFailed');
  node.dataset.kind = 'error';
}

// Delete asks first, next to the button that asked.
function ask(entry, holder, button, remove) {
  if (holder.querySelector('.confirm')) return;
  const yes = el('button', { type: 'button', class: 'danger', dataset: { action: 'confirm-delete' } }, t('common.delete'));
  const no = el('button', { type: 'button', dataset: { action: 'cancel-delete' } }, t('common.cancel'));
  const question = el('span', { class: 'confirm', role: 'alert' },
    el('span', {}, t('meetings.delete.ask', { title: entry.title || t('meetings.untitled') })), yes, no);
  button.hidden = true;
  holder.append(question);
  no.focus();
  no.addEventListener('click', () => { question.remove(); button.hidden = false; button.focus(); });
  yes.addEventListener('click', async () => {
    yes.disabled = true;
    try {
      await remove();
    } catch (error) {
      question.remove();
      button.hidden = false;
      if (storeFailed(error)) {
        line.textContent = t('meetings.deleteFailed');
        line.dataset.kind = 'error';
      } else {
        statusFor(line).fail(error);
      }
    }
  });
}

// The recording arrives as bytes: a buffer, a list of byte values, Base64
// text, or a record holding the list under "bytes".
function bytesOf(answer) {
  if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
  if (ArrayBuffer.isView(answer)) return new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
  if (Array.isArray(answer)) return Uint8Array.from(answer);
  if (answer && typeof answer === 'object' && Array.isArray(answer.bytes)) return Uint8Array.from(answer.bytes);
  if (typeof answer === 'string') {
    try { const raw = atob(answer); return Uint8Array.from(raw, (c) => c.charCodeAt(0)); } catch (_) { return null; }
  }
  return null;
}

// A line's speaker: a name heard, or the label of its side, in the language
// the pages speak now (the label was stored in the one they spoke then; the
// meeting is drawn once everyLanguage() has resolved).
function speaker(l) {
  const name = typeof l.name === 'string' ? l.name.trim() : '';
  if (name && allTexts('meeting.me').includes(name)) return t('meeting.me');
  if (name && allTexts('meeting.them').includes(name)) return t('meeting.them');
  return name || (l.track === 1 ? t('meeting.them') : t('meeting.me'));
}

// The transcript's lines and the notes typed or picked during the meeting,
// in the order of their moments (a note after the lines said up to then;
// lines and notes without a time keep their place at the end).
function inOrder(lines, notes) {
  const at = (row) => (row.kind === 'line' ? row.item.start_ms : row.item.atMs);
  const rows = [...lines.map((item) => ({ kind: 'line', item })), ...notes.map((item) => ({ kind: 'note', item }))];
  return rows.map((row, i) => ({ row, i })).sort((a, b) => {
    const x = at(a.row);
    const y = at(b.row);
    const timed = (v) => typeof v === 'number';
    if (timed(x) && timed(y) && x !== y) return x - y;
    if (timed(x) !== timed(y)) return timed(x) ? -1 : 1;
    if (a.row.kind !== b.row.kind) return a.row.kind === 'line' ? -1 : 1;
    return a.i - b.i;
  }).map((e) => e.row);
}

function rowLabel(row) {
  if (row.kind === 'note') return t('meetings.kind.note');
  return speaker(row.item);
}

function rowTime(row) {
  const v = row.kind === 'line' ? row.item.start_ms : row.item.atMs;
  return typeof v === 'number' ? v : null;
}

// The meeting as text for the clipboard: title, date, then who said what,
// with the notes at their moments.
function notesText(title, entry, rows, pauses) {
  const head = [title];
  if (entry && typeof entry.startedAt === 'number') head.push(formatDate(entry.startedAt));
  const body = rows.map((row) => {
    const time = rowTime(row);
    return `${rowLabel(row)}${time !== null ? ' (' + shownTime(time, pauses) + ')' : ''}: ${row.item.text}`;
  });
  return [...head, '', ...body].join('\n');
}

// The transcript line a search place points at: the line that starts at its
// time, else the one running then, else the one holding its text.
function lineFor(transcript, hit) {
  const rows = [...transcript.querySelectorAll(hit.kind === 'note' ? '.line.note' : '.line:not(.note)')];
  if (typeof hit.atMs === 'number') {
    const exact = rows.find((r) => Number(r.dataset.start) === hit.atMs);
    if (exact) return exact;
    const before = rows.filter((r) => Number(r.dataset.start) <= hit.atMs).pop();
    if (before) return before;
  }
  const words = String(hit.text || '').replace(/…/g, '').trim().toLowerCase();
  return words ? rows.find((r) => r.textContent.toLowerCase().includes(words.slice(0, 40))) || null : null;
}

// The list (with the calendar and the search) or one meeting.
function listShown(on) {
  detail.hidden = on;
  list.hidden = !on;
  search.hidden = !on;
  const upcoming = document.getElementById('calendar');
  if (upcoming) upcoming.classList.toggle('away', !on);
}

// The meeting opened last: an earlier open still reading its meeting never
// draws into this one.
let opening = 0;

export async function open(id, entry, hit) {
  const mine = ++opening;
  listShown(false);
  const back = el('button', { type: 'button', class: 'link' }, '← ' + t('meetings.back'));
  back.addEventListener('click', () => { listShown(true); load(); });
  const status = el('p', { class: 'status', role: 'status', id: 'meeting-detail-status' });
  const heading = el('h2', {}, (entry && entry.title) || t('meetings.untitled'));
  clear(detail).append(back, heading, status);
  let data = null;
  try {
    // Opened by id alone (from the meeting panel): the list names it.
    if (!entry) {
      const entries = await invoke('meeting_store_list').catch(() => []);
      if (mine !== opening) return;
      entry = Array.isArray(entries) ? entries.find((e) => e && e.id === id) : undefined;
      if (entry && entry.title) heading.textContent = entry.title;
    }
    [data] = await Promise.all([invoke('meeting_store_get', { id }), everyLanguage()]);
  } catch (error) {
    if (mine === opening) failRead(status, error);
    return;
  }
  if (mine !== opening) return;
  const d = data && typeof data === 'object' ? data : {};
  const title = typeof d.title === 'string' && d.title ? d.title : (entry && entry.title) || t('meetings.untitled');
  heading.textContent = title;
  const inner = d.data && typeof d.data === 'object' ? d.data : d;
  const lines = (Array.isArray(inner.lines) ? inner.lines : []).filter((l) => l && typeof l.text === 'string');
  const pauses = pausesIn(d);
  const notes = (Array.isArray(inner.notes) ? inner.notes : []).filter((n) => n && typeof n.text === 'string');
  const rows = inOrder(lines, notes);

  // Copy and Delete, in the meeting's own view.
  const copy = el('button', { type: 'button', dataset: { action: 'copy' } }, t('meetings.copy'));
  const del = el('button', { type: 'button', class: 'danger', dataset: { action: 'delete' } }, t('common.delete'));
  const actions = el('div', { class: 'detail-actions' }, copy, del);
  copy.addEventListener('click', async () => {
    try {
      await invoke('copy_text', { text: notesText(title, entry || d, rows, pauses) });
      statusFor(status).ok(t('meetings.copied'));
    } catch (error) { statusFor(status).fail(error); }
  });
  del.addEventListener('click', () => ask({ title }, actions, del, async () => {
    await invoke('meeting_store_delete', { id });
    listShown(true);
    await load();
    statusFor(line).ok(t('meetings.deleted'));
  }));
  heading.after(actions);

  const transcript = el('div', { class: 'transcript' });
  for (const row of rows) {
    const time = rowTime(row);
    transcript.append(el('div', { class: row.kind === 'note' ? 'line note' : 'line', dataset: { start: time !== null ? String(time) : null } },
      el('span', { class: 'who' }, rowLabel(row) + (time !== null ? ' · ' + shownTime(time, pauses) : '')),
      el('span', {}, row.item.text)));
  }
  detail.append(el('h2', {}, t('meetings.transcript')), transcript);
  if (hit && (hit.kind === 'line' || hit.kind === 'note')) {
    const row = lineFor(transcript, hit);
    if (row) {
      row.classList.add('found');
      row.scrollIntoView({ block: 'center' });
    }
  }
  // Screen frames on a time line, and the recording.
  invoke('meeting_recording_frames', { id }).then((frames) => {
    if (mine !== opening || !Array.isArray(frames) || frames.length === 0) return;
    const strip = el('div', { class: 'frames' });
    for (const f of frames) {
      if (!f || typeof f.jpeg !== 'string') continue;
      strip.append(el('figure', {}, el('img', { src: 'data:image/jpeg;base64,' + f.jpeg, alt: '' }),
        el('figcaption', {}, shownTime(f.atMs, pauses))));
    }
    detail.append(el('h2', {}, t('meetings.frames')), strip);
  }, () => {});
  invoke('meeting_recording_audio', { id }).then((answer) => {
    const bytes = bytesOf(answer);
    if (mine !== opening || !bytes || bytes.length === 0) return;
    const url = URL.createObjectURL(new Blob([bytes], { type: 'audio/flac' }));
    const audio = el('audio', { controls: true, src: url });
    // A place found by search: the recording starts there.
    if (hit && typeof hit.atMs === 'number') audio.addEventListener('loadedmetadata', () => { audio.currentTime = hit.atMs / 1000; }, { once: true });
    detail.append(el('h2', {}, t('meetings.recording')), audio);
  }, () => {});
}

export function init() {
  list = document.getElementById('meetings-list');
  detail = document.getElementById('meeting-detail');
  line = document.getElementById('meetings-status');
  search = document.getElementById('meetings-search');
  search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(load, 250);
  });
  document.getElementById('meetings-new').addEventListener('click', async () => {
    try {
      // The stored choice to keep the panel out of screen capture holds.
      const mode = await readMeetingMode();
      await invoke('meeting_open_window', { protected: mode.protected === true });
    } catch (error) {
      statusFor(line).fail(error);
    }
  });
  listen('meeting://saved', () => { if (!detail.hidden) return; load(); });
  session.onChange(() => { if (!document.getElementById('meetings').hidden) { load(); calendar.load(); } });
  recordings.init();
  calendar.init();
}

export function show() {
  listShown(true);
  load();
  calendar.load();
  recordings.show();
}
