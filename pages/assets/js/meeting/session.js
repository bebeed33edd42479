// The bookkeeping of a meeting's notes, without the page: which segments the
// service has not answered yet and how long they may wait, when a dropped
// connection is tried again and when the trying stops, what the status line
// says, and the meeting's clock with its pauses. Times are plain numbers of
// milliseconds handed in by the caller (Date.now() on the page), so the rules
// can be walked through with any clock.

// A segment the service has not answered within this long after it went out
// counts as lost on that connection: the connection is treated as dropped.
export const ANSWER_MS = 15000;
// Segments not answered yet are kept (at most this many, the oldest go first
// and are reported as without text).
export const PENDING_MAX = 600;
export const RECONNECT_MS = [1000, 2000, 4000, 8000, 15000];
// After this long of failed attempts the panel says it gave up and offers
// Try again; the unanswered segments stay kept for that.
export const GIVE_UP_MS = 60000;
// After Stop, the unanswered segments get this long to be answered (over a
// new session where needed) before the notes show what has no text.
export const DRAIN_MS = 30000;
// Parts without text closer than this are named as one.
const GAP_JOIN_MS = 2000;

export function segmentKey(track, startMs) { return `${track}:${startMs}`; }

// The length of a segment's audio: Base64 of 16 kHz signed 16-bit samples.
export function pcmMs(pcm) {
  if (typeof pcm !== 'string' || !pcm) return 0;
  const padding = pcm.endsWith('==') ? 2 : pcm.endsWith('=') ? 1 : 0;
  const bytes = Math.floor((pcm.length * 3) / 4) - padding;
  return Math.floor(Math.max(0, bytes) / 2 / 16);
}

// Stretches [fromMs, toMs) joined where they touch or nearly do, in order.
export function joinStretches(stretches, joinMs = GAP_JOIN_MS) {
  const sorted = stretches.filter((s) => s && s.toMs >= s.fromMs).map((s) => ({ fromMs: s.fromMs, toMs: s.toMs }))
    .sort((a, b) => a.fromMs - b.fromMs);
  const out = [];
  for (const s of sorted) {
    const last = out[out.length - 1];
    if (last && s.fromMs <= last.toMs + joinMs) last.toMs = Math.max(last.toMs, s.toMs);
    else out.push(s);
  }
  return out;
}

// The segments sent to the service and not answered yet.
export class SegmentBook {
  constructor({ max = PENDING_MAX, answerMs = ANSWER_MS } = {}) {
    this.max = max;
    this.answerMs = answerMs;
    this.pending = new Map();
    this.dropped = [];  // stretches pushed out by the limit: they get no text
  }

  get size() { return this.pending.size; }

  clear() { this.pending.clear(); this.dropped = []; }

  // Keeps a segment until its answer comes; a segment given again (the same
  // track and start) replaces the kept one.
  add(segment) {
    const track = Number(segment.track) || 0;
    const startMs = Number(segment.startMs) || 0;
    const key = segmentKey(track, startMs);
    const kept = { ...segment, track, startMs, endMs: startMs + pcmMs(segment.pcm), key, sentAt: null };
    this.pending.delete(key);
    this.pending.set(key, kept);
    while (this.pending.size > this.max) {
      const [oldest, segment] = this.pending.entries().next().value;
      this.pending.delete(oldest);
      this.dropped.push({ fromMs: segment.startMs, toMs: segment.endMs });
    }
    return kept;
  }

  // The segment went out now: its answer time starts.
  sent(key, now) {
    const kept = this.pending.get(key);
    if (kept) kept.sentAt = now;
  }

  // The service answered a segment: it is no longer kept (answered again:
  // nothing kept, undefined).
  answered(track, startMs) {
    const key = segmentKey(Number(track) || 0, Number(startMs) || 0);
    const kept = this.pending.get(key);
    this.pending.delete(key);
    return kept;
  }

  // The connection they went out on is gone: none of them waits for an answer.
  unsent() { for (const s of this.pending.values()) s.sentAt = null; }

  // Segments in the order they were spoken.
  all() { return [...this.pending.values()].sort((a, b) => a.startMs - b.startMs || a.track - b.track); }

  // When the first segment sent and not answered runs out of time (null: none waits).
  deadline() {
    let first = null;
    for (const s of this.pending.values()) {
      if (s.sentAt === null) continue;
      const at = s.sentAt + this.answerMs;
      if (first === null || at < first) first = at;
    }
    return first;
  }

  overdue(now) {
    const at = this.deadline();
    return at !== null && now >= at;
  }

  // The parts of the meeting (audio times) that have no text: the kept
  // segments and those pushed out by the limit.
  gaps() {
    return joinStretches([...this.dropped, ...[...this.pending.values()].map((s) => ({ fromMs: s.startMs, toMs: s.endMs }))]);
  }
}

// When a dropped connection is tried again, and when the trying stops.
export class ReconnectPlan {
  constructor({ delays = RECONNECT_MS, giveUpMs = GIVE_UP_MS } = {}) {
    this.delays = delays;
    this.giveUpMs = giveUpMs;
    this.attempts = 0;
    this.failingSince = null;
  }

  // The wait before the next attempt ({ waitMs }), or { giveUp: true } once
  // the attempts have failed for long enough.
  next(now) {
    if (this.failingSince === null) this.failingSince = now;
    if (this.attempts > 0 && now - this.failingSince >= this.giveUpMs) return { giveUp: true };
    const waitMs = this.delays[Math.min(this.attempts, this.delays.length - 1)];
    this.attempts += 1;
    return { waitMs };
  }

  // Connected again, or the trying starts over (Try again, Stop).
  reset() {
    this.attempts = 0;
    this.failingSince = null;
  }
}

// The meeting time of a moment of the capture: paused stretches before it
// are left out. `pauses` are {atMs, forMs} on the capture's own timeline (the
// one segment starts, frames and the recording use), as stored with the notes.
export function meetingTime(audioMs, pauses) {
  if (typeof audioMs !== 'number' || !Number.isFinite(audioMs)) return 0;
  let t = audioMs;
  for (const p of Array.isArray(pauses) ? pauses : []) {
    if (!p || typeof p.atMs !== 'number' || typeof p.forMs !== 'number' || p.forMs <= 0) continue;
    if (p.atMs < audioMs) t -= Math.min(p.forMs, audioMs - p.atMs);
  }
  return Math.max(0, t);
}

// The meeting's clock: it runs from the capture start, stands while paused
// and stops at Stop. Its pauses turn the capture's times into meeting times.
export class MeetingClock {
  constructor() { this.start(0); }

  start(now) {
    this.startedAt = now;
    this.pauses = [];
    this.pausedAt = null;
    this.stoppedAt = null;
  }

  get paused() { return this.pausedAt !== null; }

  // Now on the capture's timeline (pauses included).
  audioMs(now) {
    if (!this.startedAt) return 0;
    return Math.max(0, (this.stoppedAt ?? now) - this.startedAt);
  }

  pause(now) {
    if (!this.startedAt || this.paused || this.stoppedAt !== null) return;
    this.pausedAt = now;
  }

  resume(now) {
    if (!this.paused) return;
    const forMs = Math.max(0, now - this.pausedAt);
    if (forMs > 0) this.pauses.push({ atMs: Math.max(0, this.pausedAt - this.startedAt), forMs });
    this.pausedAt = null;
  }

  stop(now) {
    if (this.stoppedAt !== null) return;
    this.resume(now);
    this.stoppedAt = now;
  }

  // The pauses so far, a running one up to now.
  pausesAt(now) {
    if (!this.paused) return this.pauses.slice();
    return [...this.pauses, { atMs: Math.max(0, this.pausedAt - this.startedAt), forMs: Math.max(0, now - this.pausedAt) }];
  }

  // The time taken down: what the clock shows, the meeting's duration.
  elapsedMs(now) { return meetingTime(this.audioMs(now), this.pausesAt(now)); }

  // A capture time (a segment's start, a frame's time) as meeting time.
  at(audioMs, now) { return meetingTime(audioMs, this.pausesAt(now)); }
}

// What the status line says, from what is true now. Each field is set by the
// page as things happen; `line()` names the one sentence (a key of the
// string table, its values and its kind) that fits, or null for none.
export class StatusLine {
  constructor() { this.reset(); }

  reset() {
    this.phase = 'idle';          // 'live' while notes are taken, 'stopped' after Stop
    this.connection = 'ok';       // 'ok', 'reconnected', 'dropped', 'gaveUp', 'lost'
    this.lostReason = null;       // the error that ended the notes ('lost')
    this.devices = [null, null];  // a device fault per track: 'failed', 'denied', 'silent'
    this.recording = null;        // { key, params } of a recording fault
    this.paused = false;
    this.draining = 0;            // after Stop: segments still waiting for their text
    this.gaps = [];               // after Stop: parts of the meeting without text
    this.recorded = true;         // a recording keeps the audio of those parts
  }

  // A track's audio arrives again (a ready device, a segment): its fault is over.
  deviceWorks(track) { this.devices[track === 1 ? 1 : 0] = null; }

  deviceFault(track, state) { this.devices[track === 1 ? 1 : 0] = state; }

  line() {
    if (this.phase === 'live') {
      if (this.connection === 'lost') return { key: 'meeting.sessionLost', params: { reason: this.lostReason }, kind: 'error' };
      if (this.connection === 'gaveUp') return { key: 'meeting.gaveUp', params: {}, kind: 'error', retry: true };
      if (this.connection === 'dropped') return { key: 'meeting.reconnecting', params: {}, kind: 'error' };
      // Paused, nothing is taken down: the devices' state does not matter.
      if (this.paused) return { key: 'meeting.paused', params: {}, kind: null };
      for (const track of [0, 1]) {
        const state = this.devices[track];
        if (state) return { key: `meeting.device.${track === 1 ? 'them' : 'me'}.${state}`, params: {}, kind: 'error' };
      }
      if (this.recording) return { ...this.recording, kind: 'error' };
      if (this.connection === 'reconnected') return { key: 'meeting.reconnected', params: {}, kind: 'ok' };
      return null;
    }
    if (this.phase === 'stopped') {
      if (this.draining > 0) return { key: 'meeting.draining', params: { count: this.draining }, kind: null };
      if (this.gaps.length) {
        return { key: this.recorded ? 'meeting.untranscribed.recorded' : 'meeting.untranscribed.unrecorded', params: { gaps: this.gaps }, kind: 'error', retry: true };
      }
      if (this.recording) return { ...this.recording, kind: 'error' };
      return null;
    }
    return null;
  }
}
