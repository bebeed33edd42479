// The meeting window: the offer, start, pause, stop, live segments of both
// tracks (transcribed over the meeting session) with speaker names and levels,
// screen frames, consent, and finish or discard. The window covers the screen
// and ignores the pointer except over the panel (its surfaces).
import { invoke, listen, runtimeEvent, debugLog, productName, environmentName, errorCode } from './bridge.js';
import { initLanguage, t, translate, has } from './i18n.js';
import { el, clear, setLevel, sentence, formatDuration } from './ui.js';

const panel = document.getElementById('panel');
const statusLine = document.getElementById('meeting-status');
const segments = document.getElementById('segments');
const frames = document.getElementById('frames');
const clock = document.getElementById('meeting-clock');
const views = ['offer', 'idle', 'live', 'finish'];

const meeting = {
  offer: null, socket: null, startedAt: 0, lines: [], screen: [], participants: [], speaking: [],
  paused: false, record: true, screenOn: false, clockTimer: null, pending: new Map(), app: null,
  recordingNote: '',
  pausedAt: 0, pausedMs: 0,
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

function show(view) {
  panel.dataset.view = view;
  for (const v of views) document.getElementById('view-' + v).hidden = v !== view;
  layout();
}

// The panel's rectangle is the only place the window takes the pointer.
let lastSurfaces = '';
function layout() {
  requestAnimationFrame(() => {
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
  if (panel.dataset.view !== 'live') show('offer');
}

function trackName(track) {
  if (track === 0) return t('meeting.me');
  if (meeting.speaking.length === 1) return meeting.speaking[0];
  return t('meeting.them');
}

function addLine(track, startMs, text) {
  const name = trackName(track);
  meeting.lines.push({ track, start_ms: startMs, name, text });
  meeting.lines.sort((a, b) => a.start_ms - b.start_ms);
  const li = el('li', { dataset: { track: String(track), start: String(startMs) } },
    el('span', { class: 'who' }, `${name} · ${formatDuration(startMs)}`), el('span', { class: 'text' }, text));
  const after = [...segments.children].find((c) => Number(c.dataset.start) > startMs);
  if (after) segments.insertBefore(li, after); else segments.append(li);
  segments.scrollTop = segments.scrollHeight;
}

// The meeting session: subprotocol "quillmorne-meeting"; the first message
// carries the ticket; then each segment {"type":"segment","track","startMs",
// "pcm"}; the service answers {"type":"transcript","track","startMs","text"}.
function openSession(session) {
  return new Promise((resolve, reject) => {
    let socket;
    try { socket = new WebSocket(session.url, session.protocol || 'quillmorne-meeting'); } catch (e) { reject(e); return; }
    socket.onopen = () => {
      socket.send(JSON.stringify({ type: 'start', ticket: session.ticket, sampleRate: 16000, encoding: 'pcm_s16le' }));
      debugLog({ kind: 'ws_message', direction: 'out', type: 'start' });
    };
    socket.onmessage = (event) => {
      let m = null;
      try { m = JSON.parse(event.data); } catch (_) { return; }
      if (!m) return;
      debugLog({ kind: 'ws_message', direction: 'in', type: String(m.type || 'unknown') });
      if (m.type === 'ready') resolve(socket);
      else if (m.type === 'transcript' && typeof m.text === 'string' && m.text.trim()) addLine(Number(m.track) || 0, Number(m.startMs) || 0, m.text.trim());
      else if (m.type === 'error') { say(sentence(String(m.code || 'error')), 'error'); reject(m.code); }
    };
    socket.onerror = () => reject('offline');
    socket.onclose = () => { if (meeting.socket === socket) meeting.socket = null; reject('closed'); };
  });
}

// The clock counts the time taken down: paused stretches do not count.
function startClock() {
  clearInterval(meeting.clockTimer);
  meeting.clockTimer = setInterval(() => { clock.textContent = formatDuration(Date.now() - meeting.startedAt - meeting.pausedMs); }, 1000);
}

async function start() {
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
    }
    const session = await invoke('meeting_create_session');
    meeting.socket = await openSession(session);
    meeting.record = document.getElementById('opt-record').checked;
    meeting.screenOn = document.getElementById('opt-screen').checked;
    meeting.recordingNote = '';
    await invoke('meeting_capture_start', { screen: meeting.screenOn, record: meeting.record });
    invoke('meeting_speakers_start', { sources: SPEAKER_SOURCES }).catch(() => {});
    meeting.startedAt = Date.now();
    meeting.pausedMs = 0;
    meeting.paused = false;
    delete panel.dataset.paused;
    document.getElementById('meeting-pause').textContent = t('meeting.pause');
    meeting.lines = [];
    clear(segments);
    clear(frames);
    startClock();
    say(meeting.recordingNote, meeting.recordingNote ? 'error' : undefined);
    show('live');
    invoke('meeting_current_call').then((call) => {
      document.getElementById('meeting-consent').hidden = !call;
      if (call && typeof call === 'object' && typeof call.app === 'string') meeting.app = call.app;
    }, () => {});
    runtimeEvent('meeting', 'capture_started', { state: 'live' });
  } catch (error) {
    const code = errorCode(error);
    say(code && code.code === 'not_enabled' ? t('meeting.notEnabled') : code && code.code === 'offline' ? t('meeting.offline') : sentence(error), 'error');
    if (meeting.socket) { meeting.socket.close(); meeting.socket = null; }
  } finally {
    button.disabled = false;
    document.getElementById('offer-take').disabled = false;
  }
}

async function stop() {
  clearInterval(meeting.clockTimer);
  if (meeting.paused) meeting.pausedMs += Date.now() - meeting.pausedAt;
  await invoke('meeting_capture_stop').catch(() => {});
  // The last answers may still be on their way.
  setTimeout(() => { if (meeting.socket) { meeting.socket.close(1000); meeting.socket = null; } }, 3000);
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
  const id = newId();
  let recording = null;
  try {
    if (meeting.record) {
      say(t('meeting.finishing.recording'));
      recording = await invoke('meeting_recording_finish', { id }).catch(() => null);
    }
    progress.value = 1;
    say(t('meeting.finishing.notes'));
    // A recording that stopped early is shorter than the meeting.
    const durationMs = recording && typeof recording.durationMs === 'number' && !meeting.recordingNote ? recording.durationMs : Date.now() - meeting.startedAt - meeting.pausedMs;
    const text = meeting.lines.map((l) => `${l.name}: ${l.text}`).join('\n');
    const data = { lines: meeting.lines, notes: [], screen: meeting.screen, participants: meeting.participants,
      app: meeting.app, recording: Boolean(recording), report: { summary: '', points: [], decisions: [], open: [] } };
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
    progress.value = 2;
    progress.hidden = true;
    say(t('meeting.saved'), 'ok');
    runtimeEvent('meeting', 'saved', { state: 'saved' });
    setTimeout(close, 800);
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

function close() {
  clearInterval(meeting.clockTimer);
  if (meeting.socket) { meeting.socket.close(1000); meeting.socket = null; }
  invoke('meeting_close_window').catch(() => {});
}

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
      meeting.pausedAt = Date.now();
      clearInterval(meeting.clockTimer);
      say(t('meeting.paused'));
    } else {
      meeting.pausedMs += Date.now() - meeting.pausedAt;
      startClock();
      say('');
    }
  } catch (error) { say(sentence(error), 'error'); }
});
document.getElementById('meeting-stop').addEventListener('click', stop);
document.getElementById('meeting-save').addEventListener('click', finish);
document.getElementById('meeting-discard').addEventListener('click', discard);
document.getElementById('meeting-close').addEventListener('click', () => {
  if (panel.dataset.view === 'live') stop(); else close();
});
document.getElementById('meeting-consent').addEventListener('click', async (e) => {
  e.target.disabled = true;
  try {
    await invoke('meeting_post_consent', { message: t('meeting.consentText') });
    say(t('meeting.consentDone'), 'ok');
  } catch (error) { say(sentence(error), 'error'); e.target.disabled = false; }
});

listen('meeting://detected', showOffer);
listen('meeting://hotkey', (action) => {
  if (action !== 'toggle') return;
  if (panel.dataset.view === 'live') stop(); else start();
});
listen('meeting://segment', (segment) => {
  if (!segment || typeof segment.pcm !== 'string') return;
  if (meeting.socket && meeting.socket.readyState === WebSocket.OPEN) {
    meeting.socket.send(JSON.stringify({ type: 'segment', track: segment.track, startMs: segment.startMs, pcm: segment.pcm }));
  }
});
listen('meeting://levels', (levels) => {
  if (!levels) return;
  setLevel(document.getElementById('level-me'), levels.me);
  setLevel(document.getElementById('level-them'), levels.them);
});
listen('meeting://device', (device) => {
  if (!device || device.state === 'ready') return;
  const key = `meeting.device.${device.track === 1 ? 'them' : 'me'}.${device.state}`;
  say(has(key) ? t(key) : t('error.meeting.capture'), 'error');
});
// Recorded audio that cannot be written: the meeting goes on, the person
// learns what is kept.
listen('meeting://recording', (fault) => {
  if (!fault || typeof fault !== 'object') return;
  const state = fault.state === 'unavailable' ? 'unavailable' : 'failed';
  const reason = fault.reason === 'disk_full' ? 'disk_full' : 'write_failed';
  meeting.recordingNote = t(`meeting.recording.${state}.${reason}`, { kept: formatDuration(Number(fault.keptMs) || 0) });
  say(meeting.recordingNote, 'error');
});
listen('meeting://speakers', (speakers) => {
  if (!speakers) return;
  meeting.participants = Array.isArray(speakers.participants) ? speakers.participants.slice(0, 50) : [];
  meeting.speaking = Array.isArray(speakers.speaking) ? speakers.speaking : [];
});
listen('meeting://screen', (state) => { if (state === 'denied') say(t('meeting.permissionMissing', { what: t('meetings.frames') }), 'error'); });
listen('meeting://frame', (frame) => {
  if (!frame || typeof frame.jpeg !== 'string') return;
  meeting.screen.push({ atMs: frame.atMs, note: '' });
  frames.append(el('img', { src: 'data:image/jpeg;base64,' + frame.jpeg, alt: formatDuration(frame.atMs) }));
  while (frames.children.length > 6) frames.firstChild.remove();
});

(async () => {
  document.querySelectorAll('[data-product]').forEach((n) => { n.textContent = productName(); });
  await initLanguage();
  translate(document);
  document.getElementById('meeting-close').setAttribute('aria-label', t('meeting.close'));
  document.addEventListener('quillmorne:language', () => {
    document.getElementById('meeting-close').setAttribute('aria-label', t('meeting.close'));
    layout();
  });
  const glass = await invoke('meeting_glass_info').catch(() => null);
  document.documentElement.dataset.glass = String(Boolean(glass && glass.native));
  show('idle');
  await invoke('meeting_window_ready').catch(() => {});
  const pending = await invoke('meeting_take_pending').catch(() => null);
  if (pending && pending.offer) {
    showOffer(pending.offer);
    if (pending.start) start();
  }
  runtimeEvent('meeting', 'page_ready', { state: 'loaded', mode: environmentName() });
  document.documentElement.dataset.ready = 'true';
})();
