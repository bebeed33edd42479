// The calendar subscription on the Meetings page: the person gives the
// address of a calendar feed (https or webcal), the native side fetches it,
// and the meetings of the next days are listed here, with a button to take
// notes for one that is about to start.
import { invoke } from '../bridge.js';
import { t } from '../i18n.js';
import { el, clear, statusFor, formatDate, sentence } from '../ui.js';
import { session } from './session.js';
import { readMeetingMode } from './settings.js';

export const CALENDAR_KEY = 'meetingCalendarUrl';
const DAYS_AHEAD = 14;
const MAX_SHOWN = 8;
const MAX_OCCURRENCES = 400;
const DAY_MS = 86400000;

// ---- the iCalendar text ----

// Content lines: folded lines (CRLF followed by a space or tab) joined.
function contentLines(text) {
  return text.replace(/\r\n|\r/g, '\n').replace(/\n[ \t]/g, '').split('\n').filter((l) => l.trim());
}

// NAME;PARAM=VALUE;...:VALUE, with quoted parameter values.
function parseLine(line) {
  let i = 0;
  let quoted = false;
  for (; i < line.length; i++) {
    const c = line[i];
    if (c === '"') quoted = !quoted;
    else if (c === ':' && !quoted) break;
  }
  if (i >= line.length) return null;
  const head = line.slice(0, i).split(';');
  const params = {};
  for (const p of head.slice(1)) {
    const eq = p.indexOf('=');
    if (eq > 0) params[p.slice(0, eq).toUpperCase()] = p.slice(eq + 1).replace(/^"|"$/g, '');
  }
  return { name: head[0].toUpperCase(), params, value: line.slice(i + 1) };
}

function unescapeText(value) {
  return value.replace(/\\([\\;,nN])/g, (all, c) => (c === 'n' || c === 'N' ? '\n' : c));
}

// Milliseconds a zone is ahead of UTC at an instant; null for a zone this
// system does not know.
function zoneOffset(ms, zone) {
  try {
    const parts = new Intl.DateTimeFormat('en-US', { timeZone: zone, hourCycle: 'h23', year: 'numeric',
      month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric' }).formatToParts(new Date(ms));
    const v = {};
    for (const p of parts) v[p.type] = Number(p.value);
    return Date.UTC(v.year, v.month - 1, v.day, v.hour, v.minute, v.second) - Math.floor(ms / 1000) * 1000;
  } catch (_) {
    return null;
  }
}

// A DATE or DATE-TIME value as { ms, allDay }; null when it is not one.
export function parseDate(value, params) {
  const m = /^(\d{4})(\d{2})(\d{2})(?:T(\d{2})(\d{2})(\d{2})(Z)?)?$/.exec(String(value).trim());
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]) - 1, Number(m[3])];
  if (m[4] === undefined) return { ms: new Date(y, mo, d).getTime(), allDay: true };
  const [h, mi, s] = [Number(m[4]), Number(m[5]), Number(m[6])];
  if (m[7]) return { ms: Date.UTC(y, mo, d, h, mi, s), allDay: false };
  const zone = params && params.TZID;
  const wall = Date.UTC(y, mo, d, h, mi, s);
  if (zone) {
    const first = zoneOffset(wall, zone);
    if (first !== null) {
      const second = zoneOffset(wall - first, zone);
      return { ms: wall - (second === null ? first : second), allDay: false };
    }
  }
  return { ms: new Date(y, mo, d, h, mi, s).getTime(), allDay: false };
}

function parseRule(value) {
  const rule = {};
  for (const part of value.split(';')) {
    const eq = part.indexOf('=');
    if (eq > 0) rule[part.slice(0, eq).toUpperCase()] = part.slice(eq + 1);
  }
  return rule;
}

const WEEKDAYS = ['SU', 'MO', 'TU', 'WE', 'TH', 'FR', 'SA'];

// The starts of a repeating event between `from` and `until`: daily, weekly
// (on its days), monthly and yearly rules with an interval, a count or an
// end. Other rules give the first start alone. Bounded however old the
// event is.
function occurrences(start, rule, from, until) {
  const freq = (rule.FREQ || '').toUpperCase();
  const interval = Math.max(1, Number.parseInt(rule.INTERVAL, 10) || 1);
  const count = Number.parseInt(rule.COUNT, 10);
  const end = rule.UNTIL ? parseDate(rule.UNTIL, {}) : null;
  const last = Math.min(until, end ? end.ms : Infinity);
  const first = new Date(start);
  const out = [];
  let seen = 0;
  let steps = 0;
  const push = (ms) => {
    if (ms > last || out.length >= MAX_OCCURRENCES || ++steps > 200000) return false;
    if (ms < start) return true;
    if (Number.isInteger(count) && seen >= count) return false;
    seen++;
    if (ms >= from) out.push(ms);
    return true;
  };
  const at = (days, months) => {
    const d = new Date(first);
    if (months) d.setMonth(first.getMonth() + months);
    if (days) d.setDate(first.getDate() + days);
    return d.getTime();
  };
  if (freq === 'DAILY') {
    for (let n = 0; push(at(n * interval, 0)); n++);
  } else if (freq === 'WEEKLY') {
    const days = (rule.BYDAY || '').split(',').map((d) => WEEKDAYS.indexOf(d.trim().slice(-2).toUpperCase())).filter((d) => d >= 0);
    const wanted = days.length ? days.sort() : [first.getDay()];
    // Week by week from the week of the first start.
    for (let week = 0; ; week += interval) {
      let going = true;
      for (const day of wanted) {
        const offset = week * 7 + day - first.getDay();
        if (offset < 0) continue;
        if (!push(at(offset, 0))) { going = false; break; }
      }
      if (!going) break;
    }
  } else if (freq === 'MONTHLY') {
    for (let n = 0; push(at(0, n * interval)); n++);
  } else if (freq === 'YEARLY') {
    for (let n = 0; push(at(0, n * 12 * interval)); n++);
  } else {
    push(start);
  }
  return out;
}

// The events of a feed that end after `from` and start before `to`, sorted
// by their start: { title, start, end, allDay, location }.
export function upcomingEvents(text, from, to) {
  const events = [];
  let current = null;
  for (const raw of contentLines(text)) {
    const line = parseLine(raw);
    if (!line) continue;
    if (line.name === 'BEGIN' && line.value.toUpperCase() === 'VEVENT') { current = { exdates: new Set() }; continue; }
    if (line.name === 'END' && line.value.toUpperCase() === 'VEVENT') { if (current) events.push(current); current = null; continue; }
    if (!current) continue;
    if (line.name === 'SUMMARY') current.title = unescapeText(line.value).trim();
    else if (line.name === 'LOCATION') current.location = unescapeText(line.value).trim();
    else if (line.name === 'DTSTART') current.start = parseDate(line.value, line.params);
    else if (line.name === 'DTEND') current.end = parseDate(line.value, line.params);
    else if (line.name === 'DURATION') current.duration = line.value;
    else if (line.name === 'STATUS') current.status = line.value.toUpperCase();
    else if (line.name === 'RRULE') current.rule = parseRule(line.value);
    else if (line.name === 'RECURRENCE-ID') current.recurrence = true;
    else if (line.name === 'EXDATE') {
      for (const v of line.value.split(',')) { const d = parseDate(v, line.params); if (d) current.exdates.add(d.ms); }
    }
  }
  const out = [];
  for (const e of events) {
    if (!e.start || e.status === 'CANCELLED') continue;
    let length = e.end ? Math.max(0, e.end.ms - e.start.ms) : (e.start.allDay ? DAY_MS : 0);
    const dur = e.duration && /^P(?:(\d+)W)?(?:(\d+)D)?(?:T(?:(\d+)H)?(?:(\d+)M)?(?:(\d+)S)?)?$/.exec(e.duration);
    if (!e.end && dur) length = ((((Number(dur[1] || 0) * 7 + Number(dur[2] || 0)) * 24 + Number(dur[3] || 0)) * 60 + Number(dur[4] || 0)) * 60 + Number(dur[5] || 0)) * 1000;
    const starts = e.rule && !e.recurrence ? occurrences(e.start.ms, e.rule, from - Math.max(length, DAY_MS), to) : [e.start.ms];
    for (const start of starts) {
      if (e.exdates.has(start)) continue;
      if (start >= to || start + Math.max(length, 1) <= from) continue;
      out.push({ title: e.title || '', start, end: start + length, allDay: e.start.allDay, location: e.location || '' });
    }
  }
  out.sort((a, b) => a.start - b.start || a.title.localeCompare(b.title));
  return out;
}

// ---- the page ----

let box = null;

function nodes() {
  return {
    list: document.getElementById('calendar-upcoming'),
    line: document.getElementById('calendar-status'),
    form: document.getElementById('calendar-form'),
    field: document.getElementById('calendar-url'),
    actions: document.getElementById('calendar-actions'),
    source: document.getElementById('calendar-source'),
  };
}

async function storedAddress() {
  try {
    const v = await invoke('store_get', { key: CALENDAR_KEY });
    return typeof v === 'string' ? v : '';
  } catch (_) {
    return '';
  }
}

function hostOf(address) {
  const m = /^\s*[a-z][a-z0-9+.-]*:\/\/([^/?#\s]+)/i.exec(address);
  return m ? m[1].replace(/^.*@/, '') : address.trim();
}

function when(e, now) {
  if (e.start <= now && now < e.end) return t('calendar.now');
  if (e.allDay) {
    try {
      return new Date(e.start).toLocaleDateString(document.documentElement.lang || 'en', { dateStyle: 'medium' }) + ' · ' + t('calendar.allDay');
    } catch (_) { return formatDate(e.start); }
  }
  return formatDate(e.start);
}

async function takeNotes(button, line) {
  button.disabled = true;
  try {
    const mode = await readMeetingMode();
    await invoke('meeting_open_window', { protected: mode.protected === true });
  } catch (error) {
    statusFor(line).fail(error);
  } finally {
    button.disabled = false;
  }
}

function render(events, now) {
  const { list, line } = nodes();
  clear(list);
  if (events.length === 0) { statusFor(line).info(t('calendar.none', { days: DAYS_AHEAD })); return; }
  statusFor(line).clear();
  for (const e of events.slice(0, MAX_SHOWN)) {
    const meta = [when(e, now)];
    if (e.location) meta.push(e.location);
    const item = el('li', { dataset: { start: String(e.start) } },
      el('span', { class: 'title' }, e.title || t('calendar.untitled')),
      el('span', { class: 'meta' }, meta.join(' · ')));
    // A meeting that is running or starts within the next quarter hour.
    if (!e.allDay && e.start - now <= 15 * 60000 && now < e.end) {
      const take = el('button', { type: 'button', dataset: { action: 'take-notes' } }, t('calendar.takeNotes'));
      take.addEventListener('click', () => takeNotes(take, line));
      item.append(take);
    }
    list.append(item);
  }
}

function editing(on, address) {
  const { form, field, actions, source } = nodes();
  form.hidden = !on;
  actions.hidden = on || !address;
  clear(source);
  if (address) source.append(t('calendar.from') + ' ', el('code', {}, hostOf(address)));
  if (on) { field.value = address || ''; }
}

// Loads may overlap (a removed or changed address, another account): only
// the latest one draws, so a late answer never brings back a calendar that
// is gone.
let generation = 0;

export async function load() {
  if (!box) return;
  const mine = ++generation;
  const current = () => mine === generation;
  const { list, line } = nodes();
  if (!session.get().authenticated) {
    clear(list);
    editing(false, '');
    nodes().actions.hidden = true;
    box.hidden = true;
    return;
  }
  box.hidden = false;
  const address = await storedAddress();
  if (!current()) return;
  if (!address) {
    clear(list);
    editing(true, '');
    statusFor(line).info(t('calendar.intro'));
    return;
  }
  editing(false, address);
  statusFor(line).info(t('common.loading'));
  try {
    const text = await invoke('meeting_calendar_fetch', { url: address });
    if (!current()) return;
    const now = Date.now();
    render(upcomingEvents(typeof text === 'string' ? text : '', now, now + DAYS_AHEAD * DAY_MS), now);
  } catch (error) {
    if (!current()) return;
    clear(list);
    statusFor(line).info(sentence(error));
    line.dataset.kind = 'error';
  }
}

async function subscribe(event) {
  event.preventDefault();
  const { field, line } = nodes();
  const address = field.value.trim();
  const button = document.getElementById('calendar-save');
  if (!address) { statusFor(line).fail(t('calendar.empty')); return; }
  button.disabled = true;
  statusFor(line).info(t('common.loading'));
  try {
    // Checked before it is kept: an address that gives no calendar is not stored.
    await invoke('meeting_calendar_fetch', { url: address });
    await invoke('store_set', { key: CALENDAR_KEY, value: address });
  } catch (error) {
    statusFor(line).fail(error);
    return;
  } finally {
    button.disabled = false;
  }
  load();
}

export function init() {
  box = document.getElementById('calendar');
  if (!box) return;
  document.getElementById('calendar-form').addEventListener('submit', subscribe);
  document.getElementById('calendar-change').addEventListener('click', async () => {
    editing(true, await storedAddress());
    nodes().field.focus();
  });
  document.getElementById('calendar-remove').addEventListener('click', async () => {
    try {
      await invoke('store_set', { key: CALENDAR_KEY, value: null });
    } catch (error) {
      statusFor(nodes().line).fail(error);
      return;
    }
    load();
  });
}
