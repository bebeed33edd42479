// Meetings: search, the list (newest first), one meeting opened (transcript
// by speaker, screen frames, the recording), delete after asking.
import { invoke, listen, isUnavailable } from '../bridge.js';
import { t } from '../i18n.js';
import { el, clear, statusFor, formatDate, formatDuration, sentence } from '../ui.js';
import { session } from './session.js';
import { readMeetingMode } from './settings.js';

let list = null;
let detail = null;
let line = null;
let search = null;
let searchTimer = null;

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

function entryView(entry) {
  const meta = entry.meta && typeof entry.meta === 'object' ? entry.meta : {};
  const parts = [formatDate(entry.startedAt), formatDuration(entry.durationMs)];
  if (typeof meta.app === 'string' && meta.app) parts.push(meta.app);
  if (Array.isArray(meta.participants) && meta.participants.length) parts.push(meta.participants.slice(0, 5).join(', '));
  const del = el('button', { type: 'button', class: 'danger', dataset: { action: 'delete' } }, t('common.delete'));
  const openBtn = el('button', { type: 'button', class: 'link title', dataset: { open: entry.id } },
    entry.title || t('meetings.untitled'));
  openBtn.addEventListener('click', () => open(entry.id, entry));
  const item = el('li', { dataset: { id: entry.id } }, openBtn, del, el('span', { class: 'meta' }, parts.join(' · ')),
    entry.summary ? el('span', { class: 'snippet' }, entry.summary) : null);
  del.addEventListener('click', () => remove(entry, item, del));
  return item;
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
      for (const hit of hits) {
        const entry = byId.get(hit.id);
        const btn = el('button', { type: 'button', class: 'link title', dataset: { open: hit.id } },
          (entry && entry.title) || t('meetings.untitled'));
        btn.addEventListener('click', () => open(hit.id, entry));
        const where = [t('meetings.kind.' + hit.kind)];
        if (typeof hit.atMs === 'number') where.push(formatDuration(hit.atMs));
        if (entry) where.unshift(formatDate(entry.startedAt));
        list.append(el('li', { dataset: { hit: hit.kind } }, btn, el('span', { class: 'meta' }, where.join(' · ')),
          marked(String(hit.text || ''), query)));
      }
      return;
    }
    const entries = await invoke('meeting_store_list');
    clear(list);
    if (!Array.isArray(entries) || entries.length === 0) { s.info(t('meetings.empty')); return; }
    s.clear();
    list.append(...entries.map(entryView));
  } catch (error) {
    clear(list);
    s.fail(error);
    line.textContent = isUnavailable(error) ? t('common.unavailable') : sentence(error);
  }
}

// Delete asks first, in the entry itself.
function remove(entry, item, button) {
  if (item.querySelector('.confirm')) return;
  const yes = el('button', { type: 'button', class: 'danger', dataset: { action: 'confirm-delete' } }, t('common.delete'));
  const no = el('button', { type: 'button', dataset: { action: 'cancel-delete' } }, t('common.cancel'));
  const ask = el('span', { class: 'confirm', role: 'alert' },
    el('span', {}, t('meetings.delete.ask', { title: entry.title || t('meetings.untitled') })), yes, no);
  button.hidden = true;
  item.append(ask);
  no.focus();
  no.addEventListener('click', () => { ask.remove(); button.hidden = false; button.focus(); });
  yes.addEventListener('click', async () => {
    yes.disabled = true;
    try {
      await invoke('meeting_store_delete', { id: entry.id });
      load();
    } catch (error) {
      ask.remove();
      button.hidden = false;
      statusFor(line).fail(error);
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

export async function open(id, entry) {
  list.hidden = true;
  search.hidden = true;
  detail.hidden = false;
  const back = el('button', { type: 'button', class: 'link' }, '← ' + t('meetings.back'));
  back.addEventListener('click', () => { detail.hidden = true; list.hidden = false; search.hidden = false; load(); });
  const status = el('p', { class: 'status', role: 'status' });
  clear(detail).append(back, el('h2', {}, (entry && entry.title) || id), status);
  let data = null;
  try {
    data = await invoke('meeting_store_get', { id });
  } catch (error) {
    statusFor(status).fail(error);
    return;
  }
  const d = data && typeof data === 'object' ? data : {};
  if (typeof d.title === 'string') detail.querySelector('h2').textContent = d.title;
  const lines = Array.isArray(d.lines) ? d.lines : [];
  const transcript = el('div', { class: 'transcript' });
  for (const l of lines) {
    if (!l || typeof l.text !== 'string') continue;
    const who = typeof l.name === 'string' && l.name ? l.name : (l.track === 1 ? t('meeting.them') : t('meeting.me'));
    transcript.append(el('div', { class: 'line' }, el('span', { class: 'who' }, who + (typeof l.start_ms === 'number' ? ' · ' + formatDuration(l.start_ms) : '')), el('span', {}, l.text)));
  }
  detail.append(el('h2', {}, t('meetings.transcript')), transcript);
  // Screen frames on a time line, and the recording.
  invoke('meeting_recording_frames', { id }).then((frames) => {
    if (!Array.isArray(frames) || frames.length === 0) return;
    const strip = el('div', { class: 'frames' });
    for (const f of frames) {
      if (!f || typeof f.jpeg !== 'string') continue;
      strip.append(el('figure', {}, el('img', { src: 'data:image/jpeg;base64,' + f.jpeg, alt: '' }),
        el('figcaption', {}, formatDuration(f.atMs))));
    }
    detail.append(el('h2', {}, t('meetings.frames')), strip);
  }, () => {});
  invoke('meeting_recording_audio', { id }).then((answer) => {
    const bytes = bytesOf(answer);
    if (!bytes || bytes.length === 0) return;
    const url = URL.createObjectURL(new Blob([bytes], { type: 'audio/flac' }));
    detail.append(el('h2', {}, t('meetings.recording')), el('audio', { controls: true, src: url }));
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
  session.onChange(() => { if (!document.getElementById('meetings').hidden) load(); });
}

export function show() {
  detail.hidden = true;
  list.hidden = false;
  search.hidden = false;
  load();
}
