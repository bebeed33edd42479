// Recovered recordings: the audio of meetings that were still being recorded
// when the app ended (a crash, a forced quit). Each one can be kept, which
// finishes it as any recording and saves it as a meeting of its own, or
// thrown away. The section sits above the meeting list and shows only when
// there is something in it. Asking for the list when an account becomes
// active also lets the native side take such recordings into that account.
import { invoke } from '../bridge.js';
import { t } from '../i18n.js';
import { el, clear, statusFor, formatDate, formatDuration } from '../ui.js';
import { session } from './session.js';

let section = null;
let items = null;
let line = null;
let meetingList = null;
let count = 0;
let loading = 0;

function newId() {
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  return 'm' + Date.now().toString(36) + '-' + [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
}

function visible() {
  section.hidden = count === 0 || meetingList.hidden;
}

function describe(entry) {
  const parts = [];
  if (typeof entry.endedAt === 'number' && entry.endedAt > 0) parts.push(t('recordings.until', { date: formatDate(entry.endedAt) }));
  parts.push(formatDuration(entry.durationMs));
  if (typeof entry.frames === 'number' && entry.frames > 0) parts.push(t('recordings.withScreen'));
  return parts.join(' · ');
}

function gone(item) {
  item.remove();
  count = items.children.length;
  visible();
}

// Keeping is two steps: the meeting is saved, then the recording is
// finished under it. The save comes first, so a save that fails leaves the
// recording where it is, still offered here (finished first, it would be
// gone from this list with no meeting to reach it by). A finish that fails
// takes the new meeting away again. The meeting is saved once more when the
// finished recording turns out longer or shorter than listed.
function entryView(entry) {
  const id = newId();
  const keep = el('button', { type: 'button', dataset: { action: 'keep' } }, t('recordings.keep'));
  const discard = el('button', { type: 'button', class: 'danger', dataset: { action: 'discard' } }, t('recordings.discard'));
  const item = el('li', { dataset: { leftover: entry.id } },
    el('span', { class: 'title' }, t('recordings.entry')), el('span', { class: 'actions' }, keep, ' ', discard),
    el('span', { class: 'meta' }, describe(entry)));
  const endedAt = typeof entry.endedAt === 'number' && entry.endedAt > 0 ? entry.endedAt : Date.now();
  const listedMs = typeof entry.durationMs === 'number' ? entry.durationMs : 0;
  const record = (durationMs) => {
    const startedAt = Math.max(0, endedAt - durationMs);
    return {
      id,
      title: t('recordings.meetingTitle', { date: formatDate(startedAt) }),
      startedAt,
      durationMs,
      summary: '',
      data: { lines: [], notes: [], screen: [], participants: [], app: null, recording: true, recovered: true,
        report: { summary: '', points: [], decisions: [], open: [] } },
    };
  };

  keep.addEventListener('click', async () => {
    const status = statusFor(line);
    keep.disabled = true;
    discard.disabled = true;
    status.info(t('recordings.keeping'));
    try {
      await invoke('meeting_store_save', { record: record(listedMs) });
      let finished;
      try {
        finished = await invoke('meeting_leftover_recover', { leftover: entry.id, id });
      } catch (error) {
        await invoke('meeting_store_delete', { id }).catch(() => {});
        const shown = meetingList.querySelector(`li[data-id="${id}"]`);
        if (shown) shown.remove();
        throw error;
      }
      const durationMs = finished && typeof finished.durationMs === 'number' ? finished.durationMs : listedMs;
      if (durationMs !== listedMs) await invoke('meeting_store_save', { record: record(durationMs) }).catch(() => {});
      gone(item);
      status.ok(t('recordings.kept'));
    } catch (error) {
      status.fail(error);
      keep.disabled = false;
      discard.disabled = false;
    }
  });

  // Throwing away asks first, in the entry itself.
  discard.addEventListener('click', () => {
    if (item.querySelector('.confirm')) return;
    const yes = el('button', { type: 'button', class: 'danger', dataset: { action: 'confirm-discard' } }, t('recordings.discard'));
    const no = el('button', { type: 'button', dataset: { action: 'cancel-discard' } }, t('common.cancel'));
    const ask = el('span', { class: 'confirm', role: 'alert' }, el('span', {}, t('recordings.discardAsk')), yes, no);
    discard.hidden = true;
    item.append(ask);
    no.focus();
    no.addEventListener('click', () => { ask.remove(); discard.hidden = false; discard.focus(); });
    yes.addEventListener('click', async () => {
      yes.disabled = true;
      keep.disabled = true;
      try {
        await invoke('meeting_leftover_discard', { leftover: entry.id });
        gone(item);
        statusFor(line).ok(t('recordings.discarded'));
      } catch (error) {
        ask.remove();
        discard.hidden = false;
        keep.disabled = false;
        statusFor(line).fail(error);
      }
    });
  });
  return item;
}

export async function load() {
  if (!section) return;
  const mine = ++loading;
  if (!session.get().authenticated) {
    clear(items);
    count = 0;
    visible();
    return;
  }
  let entries = [];
  try {
    entries = await invoke('meeting_leftovers_list');
  } catch (_) {
    entries = [];  // nothing to offer; the meeting list says what is wrong
  }
  if (mine !== loading) return;
  clear(items);
  statusFor(line).clear();
  if (Array.isArray(entries)) {
    for (const entry of entries) {
      if (entry && typeof entry.id === 'string') items.append(entryView(entry));
    }
  }
  count = items.children.length;
  visible();
}

export function init() {
  meetingList = document.getElementById('meetings-list');
  items = el('ul', { class: 'cards', id: 'recordings-list' });
  line = el('p', { class: 'status', role: 'status', id: 'recordings-status' });
  section = el('section', { id: 'recordings', 'aria-labelledby': 'recordings-title', hidden: true },
    el('h2', { id: 'recordings-title' }, t('recordings.title')),
    el('p', {}, t('recordings.intro')), line, items);
  meetingList.before(section);
  // Out of the way while one meeting is open.
  new MutationObserver(visible).observe(meetingList, { attributes: true, attributeFilter: ['hidden'] });
  session.onChange(() => { load(); });
}

// The texts are the current language's once the page has it.
export function show() {
  if (!section) return;
  section.querySelector('#recordings-title').textContent = t('recordings.title');
  section.querySelector('p:not(.status)').textContent = t('recordings.intro');
  load();
}
