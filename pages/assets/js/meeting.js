// The meeting window: the offer, start, pause, stop, live segments of both
// tracks (transcribed over the meeting session) with speaker names and levels,
// screen frames, questions (about the screen too), consent, and finish or
// discard. The window covers the screen and ignores the pointer except over
// the panel (its surfaces).
import { invoke, listen, runtimeEvent, debugLog, productName, environmentName, errorCode } from './bridge.js';
import { initLanguage, t, translate, has } from './i18n.js';
import { el, clear, setLevel, sentence, formatDuration, reduceMotion } from './ui.js';
import { SegmentBook, ReconnectPlan, MeetingClock, StatusLine, DRAIN_MS } from './meeting/session.js';

const panel = document.getElementById('panel');
const statusLine = document.getElementById('meeting-status');
const segments = document.getElementById('segments');
const frames = document.getElementById('frames');
const clock = document.getElementById('meeting-clock');
const retryButton = document.getElementById('meeting-retry');
const views = ['offer', 'idle', 'live', 'finish', 'saved'];
const questionList = document.getElementById('questions');
const questionField = document.getElementById('question');
const suggestionList = document.getElementById('suggestions');
// The prepared questions the number hot keys pick (Control+Option+1 …).
const SUGGESTED = ['meeting.suggest.1', 'meeting.suggest.2', 'meeting.suggest.3', 'meeting.suggest.4', 'meeting.suggest.5'];

const meeting = {
  offer: null, socket: null, startedAt: 0, lines: [], screen: [], participants: [], speaking: [],
  paused: false, record: true, screenOn: false, clockTimer: null, app: null,
  recordingNote: '',
  // Notes being taken over a session (false once stopped); `round` tells a
  // reconnect of an earlier meeting from the current one.
  live: false, round: 0, reconnectTimer: null, connecting: false, starting: false,
  // The segments not answered yet, the reconnect schedule, the meeting clock
  // (with its pauses) and what the status line says.
  book: new SegmentBook(), plan: new ReconnectPlan(), clock: new MeetingClock(), status: new StatusLine(),
  watchTimer: null,
  // After Stop, until the last segments have their text (or their time ran out).
  draining: false, drainTimer: null, drainStarted: 0, drainWaiters: [],
  questions: [], savedId: null, questionKeys: false, savedTimer: null,
  // The id the meeting is finished under and its finished recording: a save
  // that failed is tried again with both, never with a second finish.
  finishId: null, finished: null,
};

// Class names of the call pages' participant tiles, for the speaker watch.
const SPEAKER_SOURCES = {
  meet: { tile: 'participant-tile', name: 'participant-name', speaking: ['speaking', 'is-speaking'] },
  teams: { name: 'participant-name', speaking: 'speaking-indicator' },
};

function say(text, kind) {
  statusLine.textContent = text || '';
  if (kind) statusLine.dataset.kind = kind; else delete statusLine.dataset.kind;
  layout();
}

// The status line as the state of the notes has it now. With nothing to
// say, a message of the person's last action (a question asked, a closing
// refused) stays, unless `clear` says the action is over.
let saidByState = '';
function showStatus(clear = false) {
  const line = meeting.status.line();
  retryButton.hidden = !(line && line.retry);
  if (!line) {
    if (clear || statusLine.textContent === saidByState) say('');
    saidByState = '';
    return;
  }
  saidByState = statusText(line);
  say(saidByState, line.kind || undefined);
}

function statusText(line) {
  const params = { ...line.params };
  if (line.key === 'meeting.sessionLost') params.reason = sentence(params.reason);
  if (Array.isArray(params.gaps)) params.gaps = params.gaps.map((g) => `${stamp(g.fromMs)}–${stamp(g.toMs)}`).join(', ');
  return t(line.key, params);
}

// The sentence naming the parts of stopped notes without text, or ''.
function untranscribed() {
  const line = meeting.status.line();
  return line && line.key.startsWith('meeting.untranscribed.') ? statusText(line) : '';
}

// A time of the capture (a segment's start, a frame's time) as the meeting
// clock shows it: paused stretches left out.
function stamp(captureMs) { return formatDuration(meeting.clock.at(captureMs, Date.now())); }

function rectOf(node) {
  const r = node.getBoundingClientRect();
  return { x: r.left, y: r.top, width: r.width, height: r.height };
}

// A change of view resizes the panel: it grows or shrinks along an eased
// path, and the native side moves the pointer surface (and any glass behind
// the panel) along the same path, from the moment it names.
const MOTION = { durationMs: 180, curve: [0.2, 0, 0, 1] };
let motion = null;
async function animatePanel(from) {
  const to = rectOf(panel);
  if (!from || reduceMotion() || typeof panel.animate !== 'function') return;
  if (Math.abs(from.height - to.height) < 2 && Math.abs(from.width - to.width) < 2) return;
  if (motion) { motion.cancel(); motion = null; }
  let delay = 0;
  try {
    const answer = await invoke('meeting_glass_motion', { travels: [{ from, to, durationMs: MOTION.durationMs, curve: MOTION.curve }], tint: null });
    if (answer && typeof answer.startAt === 'number') delay = Math.max(0, Math.min(100, answer.startAt - Date.now()));
  } catch (_) { /* the panel still animates; the surface follows the layout */ }
  lastSurfaces = '';
  motion = panel.animate([{ height: from.height + 'px' }, { height: to.height + 'px' }],
    { duration: MOTION.durationMs, delay, easing: `cubic-bezier(${MOTION.curve.join(', ')})` });
  motion.onfinish = () => { motion = null; layout(); };
}

function show(view) {
  const from = panel.dataset.view && panel.dataset.view !== view && document.documentElement.dataset.ready === 'true' ? rectOf(panel) : null;
  panel.dataset.view = view;
  for (const v of views) document.getElementById('view-' + v).hidden = v !== view;
  // Try again belongs to notes being taken or waiting to be saved.
  if (view !== 'live' && view !== 'finish') retryButton.hidden = true;
  animatePanel(from);
  layout();
}

// The panel's rectangle is the only place the window takes the pointer.
let lastSurfaces = '';
function layout() {
  requestAnimationFrame(() => {
    // While the panel moves, the motion has set the surfaces already.
    if (motion) return;
    const r = panel.getBoundingClientRect();
    const surfaces = [{ x: r.left, y: r.top, width: r.width, height: r.height }];
    const key = JSON.stringify(surfaces);
    if (key === lastSurfaces) return;
    lastSurfaces = key;
    invoke('meeting_layout', { surfaces, tint: null }).catch(() => {});
  });
}
new ResizeObserver(layout).observe(panel);
panel.addEventListener('pointerdown', () => invoke('meeting_pointer_held', { held: true }).catch(() => {}));
window.addEventListener('pointerup', () => invoke('meeting_pointer_held', { held: false }).catch(() => {}));
// Typing into the panel needs the key window; give it back afterwards.
panel.addEventListener('focusin', (e) => { if (e.target.matches('input[type=text]')) invoke('meeting_keyboard', { held: true }).catch(() => {}); });
panel.addEventListener('focusout', (e) => { if (e.target.matches('input[type=text]')) invoke('meeting_keyboard', { held: false }).catch(() => {}); });

function showOffer(offer) {
  if (!offer || typeof offer !== 'object') return;
  // Notes being taken, or taken and not saved yet, keep their call: another
  // call's offer neither renames them nor hides them.
  if (meeting.starting || meeting.live || panel.dataset.view === 'live' || panel.dataset.view === 'finish') return;
  meeting.offer = offer;
  meeting.app = typeof offer.app === 'string' ? offer.app : null;
  const title = offer.browser ? t('meeting.offerBrowser', { app: offer.app, browser: offer.browser }) : t('meeting.offer', { app: offer.app });
  document.getElementById('offer-title').textContent = title;
  const icon = document.getElementById('offer-icon');
  icon.hidden = true;
  if (typeof offer.icon === 'string' && offer.size === 64) {
    try {
      const raw = atob(offer.icon);
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 64;
      const ctx = canvas.getContext('2d');
      const image = ctx.createImageData(64, 64);
      for (let i = 0; i < image.data.length && i < raw.length; i++) image.data[i] = raw.charCodeAt(i);
      ctx.putImageData(image, 0, 0);
      icon.src = canvas.toDataURL();
      icon.hidden = false;
    } catch (_) { /* no icon */ }
  }
  show('offer');
}

function trackName(track) {
  if (track === 0) return t('meeting.me');
  if (meeting.speaking.length === 1) return meeting.speaking[0];
  return t('meeting.them');
}

// One line per segment: an answer that comes again (a segment sent once more
// after the connection came back) replaces its line instead of adding one.
// The name is the one of the segment's moment, not of the answer's.
function addLine(track, startMs, text, spokenBy) {
  const name = track === 0 ? t('meeting.me') : spokenBy || trackName(track);
  const known = meeting.lines.find((l) => l.track === track && l.start_ms === startMs);
  if (known) {
    known.text = text;
    journalLine(known);
    const li = [...segments.children].find((c) => c.dataset.track === String(track) && Number(c.dataset.start) === startMs);
    if (li) li.querySelector('.text').textContent = text;
    return;
  }
  meeting.lines.push({ track, start_ms: startMs, name, text });
  journalLine(meeting.lines[meeting.lines.length - 1]);
  meeting.lines.sort((a, b) => a.start_ms - b.start_ms);
  const li = el('li', { dataset: { track: String(track), start: String(startMs) } },
    el('span', { class: 'who' }, `${name} · ${stamp(startMs)}`), el('span', { class: 'text' }, text));
  const after = [...segments.children].find((c) => Number(c.dataset.start) > startMs);
  if (after) segments.insertBefore(li, after); else segments.append(li);
  segments.scrollTop = segments.scrollHeight;
}

// What the notes hold is kept on disk as it arrives (beside the recording, or
// alone when there is none): a quit, a crash or a closed panel loses at most
// the last moments, and the notes come back with the recording. One lane on
// the native side keeps the entries in the order sent here.
function journal(entry) {
  invoke('meeting_journal_append', { entries: [entry] }).catch(() => {});
}

function journalMeeting() {
  journal({ kind: 'meeting', startedAt: meeting.startedAt, app: meeting.app });
}

function journalLine(l) {
  journal({ kind: 'line', track: l.track, start_ms: l.start_ms, name: l.name, text: l.text });
}

function journalNote(q) {
  journal({ kind: 'note', atMs: q.atMs, text: q.text, screenAtMs: q.frame ? q.frame.atMs : null });
}

// The meeting session: subprotocol "quillmorne-meeting"; the first message
// carries the ticket; then each segment {"type":"segment","track","startMs",
// "pcm"}; the service answers {"type":"transcript","track","startMs","text"}.
const READY_MS = 10000;
function openSession(session) {
  return new Promise((resolve, reject) => {
    let socket;
    try { socket = new WebSocket(session.url, session.protocol || 'quillmorne-meeting'); } catch (e) { reject(e); return; }
    // A service that takes the connection but never says it is ready.
    const silent = setTimeout(() => { reject('timeout'); socket.close(); }, READY_MS);
    socket.onopen = () => {
      socket.send(JSON.stringify({ type: 'start', ticket: session.ticket, sampleRate: 16000, encoding: 'pcm_s16le' }));
      debugLog({ kind: 'ws_message', direction: 'out', type: 'start' });
    };
    socket.onmessage = (event) => {
      let m = null;
      try { m = JSON.parse(event.data); } catch (_) { return; }
      if (!m) return;
      debugLog({ kind: 'ws_message', direction: 'in', type: String(m.type || 'unknown') });
      if (m.type === 'ready') { clearTimeout(silent); resolve(socket); }
      // An earlier meeting's socket, still open for its last answers, no
      // longer writes into these notes.
      else if (m.type === 'transcript' && meeting.socket === socket) transcribed(m);
      else if (m.type === 'error') { say(sentence(String(m.code || 'error')), 'error'); reject(m.code); }
    };
    socket.onerror = () => reject('offline');
    socket.onclose = () => {
      clearTimeout(silent);
      reject('closed');
      if (meeting.socket !== socket) return;
      dropped();
    };
  });
}

function transcribed(m) {
  const track = Number(m.track) || 0;
  const startMs = Number(m.startMs) || 0;
  const sent = meeting.book.answered(track, startMs);
  if (typeof m.text === 'string' && m.text.trim()) addLine(track, startMs, m.text.trim(), sent && sent.name);
  armWatch();
  if (meeting.draining) checkDrained();
}

function sendSegment(segment) {
  const socket = meeting.socket;
  if (!socket || socket.readyState !== WebSocket.OPEN) return;
  socket.send(JSON.stringify({ type: 'segment', track: segment.track, startMs: segment.startMs, pcm: segment.pcm }));
  meeting.book.sent(segment.key, Date.now());
  armWatch();
}

// Notes are being taken, or their last segments still wait for text.
function sessionWanted() { return meeting.live || meeting.draining; }

// A connection that answers nothing within a segment's answer time counts
// as dropped, also while the socket itself stays open.
function armWatch() {
  clearTimeout(meeting.watchTimer);
  meeting.watchTimer = null;
  const at = meeting.book.deadline();
  if (at === null || !meeting.socket) return;
  meeting.watchTimer = setTimeout(() => {
    meeting.watchTimer = null;
    if (!meeting.book.overdue(Date.now())) { armWatch(); return; }
    const socket = meeting.socket;
    dropped();
    // Its closing handshake may never be answered: it is let go at once.
    if (socket) try { socket.close(); } catch (_) { /* closed already */ }
  }, Math.max(0, at - Date.now()) + 50);
}

// The connection is gone: every segment not answered waits and goes out
// again over a new session.
function dropped() {
  meeting.socket = null;
  meeting.book.unsent();
  armWatch();
  if (sessionWanted()) reconnectSoon();
}

function reconnectSoon() {
  if (meeting.reconnectTimer || meeting.connecting) return;
  const step = meeting.plan.next(Date.now());
  if (step.giveUp) {
    meeting.status.connection = 'gaveUp';
    showStatus();
    if (meeting.draining) drainDone();
    return;
  }
  meeting.status.connection = 'dropped';
  showStatus();
  meeting.reconnectTimer = setTimeout(reconnect, step.waitMs);
}

async function reconnect() {
  clearTimeout(meeting.reconnectTimer);
  meeting.reconnectTimer = null;
  if (meeting.connecting) return;
  meeting.connecting = true;
  const round = meeting.round;
  // An attempt of notes that ended since (endSession cleared the flag).
  const stale = () => round !== meeting.round || !sessionWanted();
  let socket = null;
  try {
    const session = await invoke('meeting_create_session');
    if (stale()) return;
    socket = await openSession(session);
  } catch (error) {
    if (stale()) return;
    meeting.connecting = false;
    const code = errorCode(error);
    // The account can no longer take notes: trying again will not help.
    if (code && (code.area === 'sign_in_required' || code.code === 'not_enabled')) {
      meeting.status.connection = 'lost';
      meeting.status.lostReason = error;
      showStatus();
      if (meeting.draining) drainDone();
      return;
    }
    reconnectSoon();
    return;
  }
  if (stale()) { socket.close(1000); return; }
  meeting.connecting = false;
  meeting.socket = socket;
  meeting.plan.reset();
  for (const segment of meeting.book.all()) sendSegment(segment);
  meeting.status.connection = 'reconnected';
  showStatus();
  if (meeting.draining) checkDrained();
}

function endSession() {
  meeting.live = false;
  meeting.draining = false;
  meeting.round += 1;
  clearTimeout(meeting.reconnectTimer);
  meeting.reconnectTimer = null;
  meeting.connecting = false;
  clearTimeout(meeting.watchTimer);
  meeting.watchTimer = null;
  clearTimeout(meeting.drainTimer);
  meeting.drainTimer = null;
  meeting.plan.reset();
}

// After Stop the segments not answered yet still go out (over a new session
// when the connection is down) before the notes are final; what gets no text
// in time is named in the finish view.
const LAST_SEGMENTS_MS = 1500;
function drain() {
  meeting.draining = true;
  meeting.drainStarted = Date.now();
  clearTimeout(meeting.drainTimer);
  meeting.drainTimer = setTimeout(drainDone, DRAIN_MS);
  if (!meeting.socket) {
    meeting.plan.reset();
    if (!meeting.connecting) reconnect();
  }
  checkDrained();
}

function checkDrained() {
  if (!meeting.draining) return;
  meeting.status.draining = meeting.book.size;
  // The capture's last segments come just after Stop.
  const settled = Date.now() - meeting.drainStarted >= LAST_SEGMENTS_MS;
  if (meeting.book.size === 0 && settled) { drainDone(); return; }
  if (meeting.book.size === 0) setTimeout(checkDrained, LAST_SEGMENTS_MS);
  showStatus();
}

function drainDone() {
  if (!meeting.draining) return;
  const socket = meeting.socket;
  meeting.socket = null;
  endSession();
  if (socket) socket.close(1000);
  meeting.status.draining = 0;
  meeting.status.gaps = meeting.book.gaps();
  showStatus();
  const waiters = meeting.drainWaiters;
  meeting.drainWaiters = [];
  for (const done of waiters) done();
}

function drained() {
  if (!meeting.draining) return Promise.resolve();
  return new Promise((resolve) => meeting.drainWaiters.push(resolve));
}

// The clock counts the time taken down: paused stretches do not count.
function showClock() { clock.textContent = formatDuration(meeting.clock.elapsedMs(Date.now())); }
function startClock() {
  clearInterval(meeting.clockTimer);
  showClock();
  meeting.clockTimer = setInterval(showClock, 1000);
}

async function start() {
  // One start at a time (the window key can ask again while one runs).
  if (meeting.starting || meeting.live) return;
  meeting.starting = true;
  const button = document.getElementById('meeting-start');
  button.disabled = true;
  document.getElementById('offer-take').disabled = true;
  say(t('common.loading'));
  try {
    const access = await invoke('meeting_access');
    if (access !== true) { say(t('meeting.notEnabled'), 'error'); return; }
    const perms = await invoke('meeting_permissions').catch(() => null);
    // Ask for what is undecided; only a refused microphone stops the start
    // (without system audio the notes have one track).
    if (perms && typeof perms === 'object') {
      if (perms.microphone === 'not_determined') perms.microphone = await invoke('meeting_request_permission', { kind: 'microphone' }).catch(() => 'unknown');
      if (perms.systemAudio === 'not_determined') await invoke('meeting_request_permission', { kind: 'system_audio' }).catch(() => null);
      if (perms.microphone === 'denied') { say(t('meeting.permissionMissing', { what: t('settings.microphone') }), 'error'); return; }
      // The screen is asked for when it is wanted; without it the notes go on.
      if (document.getElementById('opt-screen').checked && perms.screen !== 'granted') {
        perms.screen = await invoke('meeting_request_permission', { kind: 'screen' }).catch(() => 'unknown');
      }
    }
    const session = await invoke('meeting_create_session');
    endSession();
    meeting.book.clear();
    meeting.status.reset();
    meeting.socket = await openSession(session);
    meeting.live = true;
    meeting.record = document.getElementById('opt-record').checked;
    meeting.screenOn = document.getElementById('opt-screen').checked;
    meeting.recordingNote = '';
    meeting.finishId = null;
    meeting.finished = null;
    await invoke('meeting_capture_start', { screen: meeting.screenOn, record: meeting.record });
    invoke('meeting_speakers_start', { sources: SPEAKER_SOURCES }).catch(() => {});
    meeting.startedAt = Date.now();
    meeting.clock.start(meeting.startedAt);
    meeting.status.phase = 'live';
    journalMeeting();
    meeting.paused = false;
    delete panel.dataset.paused;
    document.getElementById('meeting-pause').textContent = t('meeting.pause');
    meeting.lines = [];
    meeting.questions = [];
    meeting.screen = [];
    clear(segments);
    clear(frames);
    clear(questionList);
    questionField.value = '';
    startClock();
    showStatus(true);
    show('live');
    invoke('meeting_current_call').then((call) => {
      document.getElementById('meeting-consent').hidden = !call;
      if (call && typeof call === 'object' && typeof call.app === 'string') meeting.app = call.app;
    }, () => {});
    runtimeEvent('meeting', 'capture_started', { state: 'live' });
    questionKeys(true);
  } catch (error) {
    const code = errorCode(error);
    say(code && code.code === 'not_enabled' ? t('meeting.notEnabled') : code && code.code === 'offline' ? t('meeting.offline') : sentence(error), 'error');
    endSession();
    if (meeting.socket) { meeting.socket.close(); meeting.socket = null; }
  } finally {
    meeting.starting = false;
    button.disabled = false;
    document.getElementById('offer-take').disabled = false;
  }
}

async function stop() {
  clearInterval(meeting.clockTimer);
  questionKeys(false);
  meeting.clock.stop(Date.now());
  showClock();
  await invoke('meeting_capture_stop').catch(() => {});
  meeting.live = false;
  meeting.paused = false;
  meeting.status.phase = 'stopped';
  meeting.status.recorded = meeting.record && !meeting.recordingNote;
  // The last answers may still be on their way, and segments not answered
  // yet go out again (this meeting's socket only: the next meeting opens its
  // own).
  drain();
  const title = document.getElementById('meeting-title');
  title.value = meeting.offer && meeting.offer.app ? t('meeting.offer', { app: meeting.offer.app }) : t('meetings.untitled');
  show('finish');
}

function newId() {
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  return 'm' + Date.now().toString(36) + '-' + [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
}

// Finishing shows its two steps: the recording (the conversion of the
// whole meeting's audio can take a while) and then the notes.
async function finish() {
  const save = document.getElementById('meeting-save');
  const discardButton = document.getElementById('meeting-discard');
  const progress = document.getElementById('meeting-progress');
  save.disabled = true;
  discardButton.disabled = true;
  progress.value = 0;
  progress.hidden = false;
  // The last segments' text belongs to the notes.
  if (meeting.draining) { showStatus(); await drained(); }
  if (!meeting.finishId) meeting.finishId = newId();
  const id = meeting.finishId;
  let recording = meeting.finished;
  let unfinished = false;
  try {
    if (meeting.record && !recording) {
      say(t('meeting.finishing.recording'));
      // A recording that cannot be finished does not hold the notes back.
      recording = await invoke('meeting_recording_finish', { id }).catch(() => { unfinished = true; return null; });
      meeting.finished = recording;
    }
    progress.value = 1;
    say(t('meeting.finishing.notes'));
    // The meeting's time, as its clock showed it (paused stretches left out).
    const durationMs = meeting.clock.elapsedMs(Date.now());
    const text = meeting.lines.map((l) => `${l.name}: ${l.text}`).join('\n');
    const notes = meeting.questions.map((q) => ({ atMs: q.atMs, text: q.text, kind: 'question', screenAtMs: q.frame ? q.frame.atMs : null }));
    const data = { lines: meeting.lines, notes, screen: meeting.screen, participants: meeting.participants,
      app: meeting.app, recording: Boolean(recording), report: { summary: '', points: [], decisions: [], open: [] },
      // Times above are on the capture's timeline: these turn them into the meeting's time.
      pauses: meeting.clock.pauses, untranscribed: meeting.status.gaps };
    // The list names a meeting by its call's application, read from here.
    if (meeting.app) data.call = { app: meeting.app };
    const record = {
      id,
      title: document.getElementById('meeting-title').value.trim() || t('meetings.untitled'),
      startedAt: meeting.startedAt,
      durationMs: Math.max(0, Math.round(durationMs)),
      summary: text.slice(0, 600),
      data,
    };
    await invoke('meeting_store_save', { record });
    if (!meeting.record) keptNotesSaved();
    progress.value = 2;
    progress.hidden = true;
    meeting.savedId = id;
    if (unfinished) say(t('meeting.savedWithoutRecording'), 'error');
    else say(t('meeting.saved'), 'ok');
    // Parts of the meeting without text stay said, and the panel with them.
    const missing = untranscribed();
    if (missing) say(`${statusLine.textContent} ${missing}`, 'error');
    runtimeEvent('meeting', 'saved', { state: 'saved' });
    // The notes can be opened in the main window; the panel goes by itself,
    // unless it has to say where the recording went.
    show('saved');
    clearTimeout(meeting.savedTimer);
    if (!unfinished && !missing) meeting.savedTimer = setTimeout(close, 8000);
  } catch (error) {
    progress.hidden = true;
    say(sentence(error), 'error');
  } finally {
    save.disabled = false;
    discardButton.disabled = false;
  }
}

async function discard() {
  await invoke('meeting_recording_discard').catch(() => {});
  close();
}

// Saved without a recording: the notes kept on disk beside none are not
// needed any more (a recording's go with its finish).
function keptNotesSaved() {
  invoke('meeting_recording_discard').catch(() => {});
}

// Discarding the notes cannot be undone: it asks first, in the finish view.
function askDiscard() {
  const view = document.getElementById('view-finish');
  const button = document.getElementById('meeting-discard');
  if (view.querySelector('.confirm')) return;
  const yes = el('button', { type: 'button', class: 'danger', id: 'discard-confirm' }, t('meeting.discardYes'));
  const no = el('button', { type: 'button', id: 'discard-cancel' }, t('common.cancel'));
  const question = el('div', { class: 'confirm', role: 'alert' }, el('p', {}, t('meeting.discardAsk')), el('div', { class: 'buttons' }, yes, no));
  const save = document.getElementById('meeting-save');
  button.hidden = true;
  save.disabled = true;
  view.append(question);
  no.focus();
  layout();
  const back = () => { question.remove(); button.hidden = false; save.disabled = false; button.focus(); layout(); };
  no.addEventListener('click', back);
  yes.addEventListener('click', () => { question.remove(); button.hidden = false; save.disabled = false; discard(); });
}

function close() {
  clearInterval(meeting.clockTimer);
  clearTimeout(meeting.savedTimer);
  questionKeys(false);
  endSession();
  if (meeting.socket) { meeting.socket.close(1000); meeting.socket = null; }
  invoke('meeting_close_window').catch(() => {});
}

// The meeting choices the Settings page stores (the panel reads, never writes).
async function meetingMode() {
  try {
    const v = await invoke('store_get', { key: 'meetingMode' });
    return v && typeof v === 'object' ? v : {};
  } catch (_) {
    return {};
  }
}

// The number keys pick a suggested question only while notes are taken, and
// only when the person chose them in Settings: they stay free otherwise.
async function questionKeys(live) {
  const wanted = live && (await meetingMode()).questionKeys === true;
  if (!wanted && !meeting.questionKeys) return;
  meeting.questionKeys = wanted;
  suggestionList.hidden = !wanted;
  invoke('meeting_question_keys', { enabled: wanted }).catch(() => {});
}

function showSuggestions() {
  clear(suggestionList);
  SUGGESTED.forEach((key, i) => {
    const b = el('button', { type: 'button', class: 'link', dataset: { question: String(i + 1) } }, t(key));
    b.addEventListener('click', () => askSuggested(i + 1));
    suggestionList.append(el('li', {}, el('kbd', {}, String(i + 1)), b));
  });
}

// The elapsed time of the notes, on the clock the lines and frames use (the
// capture's, pauses included).
function elapsedMs() { return meeting.clock.audioMs(Date.now()); }

function questionView(q) {
  const who = el('span', { class: 'who' }, stamp(q.atMs));
  const parts = [who, el('span', { class: 'text' }, q.text)];
  if (q.frame) {
    parts.push(el('img', { src: 'data:image/jpeg;base64,' + q.frame.jpeg, alt: t('meeting.questionScreen') }));
  } else if (q.note) {
    parts.push(el('span', { class: 'note' }, q.note));
  }
  return el('li', { dataset: { screen: String(Boolean(q.frame)) } }, ...parts);
}

// A question becomes part of the notes at its moment, with the screen as it
// was then: a fresh frame when it is about the screen, else the newest kept
// frame of the last minute (when the screen is part of the notes).
async function ask(text, aboutScreen) {
  if (panel.dataset.view !== 'live') { say(t('meeting.askNotLive'), 'error'); return; }
  const question = (text || '').trim() || (aboutScreen ? t('meeting.askScreenDefault') : '');
  if (!question) { say(t('meeting.askEmpty'), 'error'); questionField.focus(); return; }
  const at = elapsedMs();
  let frame = null;
  let note = '';
  if (meeting.screenOn) {
    try {
      if (aboutScreen) {
        frame = await invoke('meeting_screen_now');
      } else {
        const recent = await invoke('meeting_screen_frames', { fromMs: Math.max(0, at - 60000), toMs: at + 5000, count: 1 });
        frame = Array.isArray(recent) && recent.length ? recent[recent.length - 1] : null;
      }
    } catch (_) {
      frame = null;
    }
    if (!frame || typeof frame.jpeg !== 'string') {
      frame = null;
      if (aboutScreen) note = t('meeting.askScreenNone');
    }
  } else if (aboutScreen) {
    note = t('meeting.askScreenOff');
  }
  const q = { atMs: frame && typeof frame.atMs === 'number' ? frame.atMs : at, text: question, frame, note };
  meeting.questions.push(q);
  journalNote(q);
  if (frame) meeting.screen.push({ atMs: frame.atMs, note: question });
  questionList.append(questionView(q));
  questionList.scrollTop = questionList.scrollHeight;
  questionField.value = '';
  say(frame ? t('meeting.askedScreen') : note || t('meeting.asked'), frame || !note ? 'ok' : 'error');
}

function askSuggested(n) {
  const key = SUGGESTED[n - 1];
  if (!key) { say(t('meeting.noSuggestion', { n }), 'error'); return; }
  ask(t(key), n === 3);
}

// The screen-recording permission, offered where the screen is wanted.
async function screenPermission() {
  const box = document.getElementById('screen-permission');
  if (!document.getElementById('opt-screen').checked) { box.hidden = true; layout(); return; }
  const perms = await invoke('meeting_permissions').catch(() => null);
  const granted = perms && perms.screen === 'granted';
  box.hidden = granted;
  if (!granted) document.getElementById('screen-permission-text').textContent = t('meeting.screenMissing');
  layout();
}

async function allowScreen() {
  const button = document.getElementById('screen-allow');
  button.disabled = true;
  try {
    const state = await invoke('meeting_request_permission', { kind: 'screen' });
    if (state === 'granted') {
      document.getElementById('screen-permission').hidden = true;
      say(t('meeting.screenAllowed'), 'ok');
    } else {
      document.getElementById('screen-permission-text').textContent = t('meeting.screenRefused');
    }
  } catch (error) {
    document.getElementById('screen-permission-text').textContent = sentence(error);
  } finally {
    button.disabled = false;
    layout();
  }
}

// The main window, at the notes saved here (or at the list).
async function showInApp() {
  try {
    await invoke('meeting_show_in_app', { meetingId: meeting.savedId });
  } catch (error) {
    say(sentence(error), 'error');
  }
}

// The meeting hot keys: the window key toggles, "ask" (the panel has the
// keyboard now) puts the cursor into the question, "assist" asks about the
// screen, a number picks a suggested question.
function onHotkey(action) {
  if (typeof action !== 'string') return;
  if (action === 'toggle') {
    if (panel.dataset.view === 'live') stop(); else if (panel.dataset.view !== 'finish') start();
    return;
  }
  if (panel.dataset.view !== 'live') { say(t('meeting.askNotLive'), 'error'); return; }
  if (action === 'ask') {
    questionField.focus();
    say(t('meeting.askTyping'));
    return;
  }
  if (action === 'assist') { ask(questionField.value, true); return; }
  const n = /^question:([1-9])$/.exec(action);
  if (n) askSuggested(Number(n[1]));
}

document.getElementById('ask-form').addEventListener('submit', (e) => { e.preventDefault(); ask(questionField.value, false); });
document.getElementById('ask-screen').addEventListener('click', () => ask(questionField.value, true));
document.getElementById('opt-screen').addEventListener('change', screenPermission);
document.getElementById('screen-allow').addEventListener('click', allowScreen);
document.getElementById('meeting-show').addEventListener('click', showInApp);
document.getElementById('saved-show').addEventListener('click', async () => { await showInApp(); close(); });
document.getElementById('saved-close').addEventListener('click', close);

document.getElementById('meeting-start').addEventListener('click', start);
document.getElementById('offer-take').addEventListener('click', start);
document.getElementById('offer-decline').addEventListener('click', async () => {
  if (meeting.offer && typeof meeting.offer.app === 'string') await invoke('meeting_decline_offer', { appName: meeting.offer.app }).catch(() => {});
  close();
});
document.getElementById('meeting-pause').addEventListener('click', async (e) => {
  const paused = !meeting.paused;
  try {
    await invoke('meeting_capture_pause', { paused });
    meeting.paused = paused;
    panel.dataset.paused = String(paused);
    e.target.textContent = paused ? t('meeting.resume') : t('meeting.pause');
    // Paused: it says so, and the clock stands until Resume.
    if (paused) {
      meeting.clock.pause(Date.now());
      clearInterval(meeting.clockTimer);
    } else {
      meeting.clock.resume(Date.now());
      startClock();
    }
    meeting.status.paused = paused;
    if (meeting.status.connection === 'reconnected') meeting.status.connection = 'ok';
    showStatus(true);
  } catch (error) { say(sentence(error), 'error'); }
});
document.getElementById('meeting-stop').addEventListener('click', stop);
// After giving up: the trying starts over (during the notes), or the
// segments without text go out once more (after Stop).
retryButton.addEventListener('click', () => {
  retryButton.hidden = true;
  meeting.plan.reset();
  if (meeting.live && !meeting.socket) {
    meeting.status.connection = 'dropped';
    showStatus();
    reconnect();
  } else if (!meeting.live && panel.dataset.view === 'finish' && meeting.book.size && !meeting.draining) {
    meeting.status.gaps = [];
    drain();
  }
});
document.getElementById('meeting-save').addEventListener('click', finish);
document.getElementById('meeting-discard').addEventListener('click', askDiscard);
// Closing takes the notes down first; notes taken down but not saved stay
// until the person saves or discards them (closing would lose them).
document.getElementById('meeting-close').addEventListener('click', () => {
  if (panel.dataset.view === 'live') { stop(); return; }
  if (panel.dataset.view === 'finish') {
    say(t('meeting.closeUnsaved'), 'error');
    document.getElementById('meeting-save').focus();
    return;
  }
  close();
});
document.getElementById('meeting-consent').addEventListener('click', async (e) => {
  e.target.disabled = true;
  try {
    await invoke('meeting_post_consent', { message: t('meeting.consentText') });
    say(t('meeting.consentDone'), 'ok');
  } catch (error) { say(sentence(error), 'error'); e.target.disabled = false; }
});

listen('meeting://detected', showOffer);
listen('meeting://hotkey', onHotkey);
listen('meeting://segment', (segment) => {
  // The last segments of stopped notes still go out while they are drained.
  if (!segment || typeof segment.pcm !== 'string' || !sessionWanted()) return;
  const track = Number(segment.track) === 1 ? 1 : 0;
  const kept = meeting.book.add({ track, startMs: segment.startMs, pcm: segment.pcm, name: track === 0 ? '' : trackName(1) });
  // Audio of a track that had a fault arrives again: the fault is over.
  if (meeting.status.devices[track]) { meeting.status.deviceWorks(track); showStatus(); }
  sendSegment(kept);
  if (meeting.draining) checkDrained();
});
listen('meeting://levels', (levels) => {
  if (!levels) return;
  setLevel(document.getElementById('level-me'), levels.me);
  setLevel(document.getElementById('level-them'), levels.them);
});
listen('meeting://device', (device) => {
  if (!device) return;
  const track = device.track === 1 ? 1 : 0;
  if (device.state === 'ready') { meeting.status.deviceWorks(track); showStatus(); return; }
  if (!has(`meeting.device.${track === 1 ? 'them' : 'me'}.${device.state}`)) { say(t('error.meeting.capture'), 'error'); return; }
  meeting.status.deviceFault(track, device.state);
  showStatus();
});
// Recorded audio that cannot be written: the meeting goes on, the person
// learns what is kept.
listen('meeting://recording', (fault) => {
  if (!fault || typeof fault !== 'object') return;
  const state = fault.state === 'unavailable' ? 'unavailable' : 'failed';
  const reason = fault.reason === 'disk_full' ? 'disk_full' : 'write_failed';
  meeting.recordingNote = t(`meeting.recording.${state}.${reason}`, { kept: formatDuration(Number(fault.keptMs) || 0) });
  meeting.status.recording = { key: `meeting.recording.${state}.${reason}`, params: { kept: formatDuration(Number(fault.keptMs) || 0) } };
  showStatus();
});
listen('meeting://speakers', (speakers) => {
  if (!speakers) return;
  meeting.participants = Array.isArray(speakers.participants) ? speakers.participants.slice(0, 50) : [];
  meeting.speaking = Array.isArray(speakers.speaking) ? speakers.speaking : [];
});
listen('meeting://screen', (state) => {
  if (state !== 'denied') return;
  say(t('meeting.permissionMissing', { what: t('meetings.frames') }), 'error');
  meeting.screenOn = false;
});
listen('meeting://frame', (frame) => {
  if (!frame || typeof frame.jpeg !== 'string') return;
  meeting.screen.push({ atMs: frame.atMs, note: '' });
  frames.append(el('img', { src: 'data:image/jpeg;base64,' + frame.jpeg, alt: stamp(frame.atMs) }));
  while (frames.children.length > 6) frames.firstChild.remove();
});

(async () => {
  document.querySelectorAll('[data-product]').forEach((n) => { n.textContent = productName(); });
  await initLanguage();
  translate(document);
  document.getElementById('meeting-close').setAttribute('aria-label', t('meeting.close'));
  document.addEventListener('quillmorne:language', () => {
    document.getElementById('meeting-close').setAttribute('aria-label', t('meeting.close'));
    // The page's texts were made again as written in it: paused notes keep
    // saying so, and their button still resumes.
    if (meeting.paused) document.getElementById('meeting-pause').textContent = t('meeting.resume');
    if (meeting.status.line()) showStatus();
    showSuggestions();
    layout();
  });
  showSuggestions();
  screenPermission();
  const glass = await invoke('meeting_glass_info').catch(() => null);
  document.documentElement.dataset.glass = String(Boolean(glass && glass.native));
  show('idle');
  await invoke('meeting_window_ready').catch(() => {});
  const pending = await invoke('meeting_take_pending').catch(() => null);
  // An offered call, and the window key pressed while the window was
  // closed: that asks to start the notes.
  if (pending && pending.offer) showOffer(pending.offer);
  if (pending && pending.start === true) start();
  runtimeEvent('meeting', 'page_ready', { state: 'loaded', mode: environmentName() });
  document.documentElement.dataset.ready = 'true';
})();
