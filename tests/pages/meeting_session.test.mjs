// The meeting page's bookkeeping: unanswered segments and their answer
// time, the reconnect schedule and its end, the status line, and the meeting
// clock with pauses. Runs in node, without a page.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

// The page's module is plain JavaScript served as a module; loaded as one
// whatever node makes of a .js file.
const source = readFileSync(new URL('../../pages/assets/js/meeting/session.js', import.meta.url));
const {
  SegmentBook, ReconnectPlan, MeetingClock, StatusLine, meetingTime, pcmMs, joinStretches,
  ANSWER_MS, GIVE_UP_MS, PENDING_MAX,
} = await import('data:text/javascript;base64,' + source.toString('base64'));

// Base64 of n samples of 16-bit audio.
const pcm = (ms) => Buffer.alloc(ms * 16 * 2).toString('base64');

test('a connection that answers nothing within the answer time is overdue, one that answers is not', () => {
  const book = new SegmentBook();
  const t0 = 1_000_000;
  for (let i = 0; i < 12; i++) book.sent(book.add({ track: i % 2, startMs: i * 3000, pcm: pcm(2000) }).key, t0 + i * 1000);
  assert.equal(book.deadline(), t0 + ANSWER_MS);
  assert.equal(book.overdue(t0 + ANSWER_MS - 1), false);
  assert.equal(book.overdue(t0 + ANSWER_MS), true);
  // Answers for the first segments move the deadline to the next one.
  book.answered(0, 0);
  book.answered(1, 3000);
  assert.equal(book.deadline(), t0 + 2000 + ANSWER_MS);
  // The connection is given up: nothing waits until the segments go out again.
  book.unsent();
  assert.equal(book.deadline(), null);
  assert.equal(book.overdue(t0 + 10 * ANSWER_MS), false);
  const again = book.all();
  assert.deepEqual(again.map((s) => s.startMs), [6000, 9000, 12000, 15000, 18000, 21000, 24000, 27000, 30000, 33000]);
  for (const s of again) book.sent(s.key, t0 + 60000);
  for (const s of again) assert.equal(book.answered(s.track, s.startMs).key, s.key);
  assert.equal(book.size, 0);
  assert.equal(book.answered(0, 6000), undefined, 'an answer that comes twice finds nothing kept');
  assert.deepEqual(book.gaps(), []);
});

test('segments without an answer are the parts of the meeting without text, those pushed out by the limit too', () => {
  const book = new SegmentBook({ max: 3 });
  // 0–2 s, 2.5–4 s (joined: under 2 s apart), 10–11 s, 20–21 s; the first is pushed out.
  book.add({ track: 0, startMs: 0, pcm: pcm(2000) });
  book.add({ track: 1, startMs: 2500, pcm: pcm(1500) });
  book.add({ track: 0, startMs: 10000, pcm: pcm(1000) });
  book.add({ track: 1, startMs: 20000, pcm: pcm(1000) });
  assert.equal(book.size, 3);
  assert.deepEqual(book.gaps(), [{ fromMs: 0, toMs: 4000 }, { fromMs: 10000, toMs: 11000 }, { fromMs: 20000, toMs: 21000 }]);
  book.answered(0, 10000);
  assert.deepEqual(book.gaps(), [{ fromMs: 0, toMs: 4000 }, { fromMs: 20000, toMs: 21000 }]);
  assert.equal(new SegmentBook().max, PENDING_MAX);
  assert.equal(pcmMs(pcm(1234)), 1234);
  assert.equal(pcmMs('AAA='), 0);
  assert.deepEqual(joinStretches([{ fromMs: 5, toMs: 9 }, { fromMs: 0, toMs: 6 }], 0), [{ fromMs: 0, toMs: 9 }]);
});

test('reconnects back off, and after a minute of failed attempts the trying stops until it starts over', () => {
  const plan = new ReconnectPlan();
  let now = 0;
  const waits = [];
  for (;;) {
    const step = plan.next(now);
    if (step.giveUp) break;
    waits.push(step.waitMs);
    now += step.waitMs + 200;  // each attempt fails after 200 ms
    assert.ok(waits.length < 50, 'the trying ends');
  }
  assert.deepEqual(waits.slice(0, 6), [1000, 2000, 4000, 8000, 15000, 15000]);
  assert.ok(now >= GIVE_UP_MS && now < GIVE_UP_MS + 16000, `gave up at ${now} ms`);
  assert.deepEqual(plan.next(now + 1), { giveUp: true });
  // Connected again (or Try again): the schedule starts from the beginning.
  plan.reset();
  assert.deepEqual(plan.next(now + 5000), { waitMs: 1000 });
  assert.deepEqual(plan.next(now + 6000), { waitMs: 2000 });
});

test('the status line says what is true now', () => {
  const cases = [
    ['nothing wrong', (s) => {}, null],
    ['dropped', (s) => { s.connection = 'dropped'; }, 'meeting.reconnecting'],
    ['gave up, with Try again', (s) => { s.connection = 'gaveUp'; }, 'meeting.gaveUp'],
    ['a microphone that failed', (s) => { s.deviceFault(0, 'failed'); }, 'meeting.device.me.failed'],
    ['a microphone that works again', (s) => { s.deviceFault(0, 'failed'); s.deviceWorks(0); }, null],
    ['the call silent, the microphone fine again', (s) => { s.deviceFault(1, 'silent'); s.deviceFault(0, 'failed'); s.deviceWorks(0); }, 'meeting.device.them.silent'],
    ['paused', (s) => { s.paused = true; }, 'meeting.paused'],
    ['connected again', (s) => { s.connection = 'reconnected'; }, 'meeting.reconnected'],
    ['paused while reconnecting', (s) => { s.paused = true; s.connection = 'dropped'; }, 'meeting.reconnecting'],
    ['paused, the microphone silent', (s) => { s.deviceFault(0, 'silent'); s.paused = true; }, 'meeting.paused'],
    ['resumed, the microphone still silent', (s) => { s.deviceFault(0, 'silent'); s.paused = true; s.paused = false; }, 'meeting.device.me.silent'],
    ['stopped after connecting again', (s) => { s.connection = 'reconnected'; s.phase = 'stopped'; }, null],
    ['stopped while paused', (s) => { s.paused = true; s.phase = 'stopped'; }, null],
    ['stopped with a failed microphone', (s) => { s.deviceFault(0, 'failed'); s.phase = 'stopped'; }, null],
    ['stopped, last segments on their way', (s) => { s.connection = 'dropped'; s.phase = 'stopped'; s.draining = 4; }, 'meeting.draining'],
    ['stopped, parts without text, recorded', (s) => { s.phase = 'stopped'; s.gaps = [{ fromMs: 0, toMs: 1 }]; }, 'meeting.untranscribed.recorded'],
    ['stopped, parts without text, not recorded', (s) => { s.phase = 'stopped'; s.recorded = false; s.gaps = [{ fromMs: 0, toMs: 1 }]; }, 'meeting.untranscribed.unrecorded'],
    ['stopped, the recording failed', (s) => { s.phase = 'stopped'; s.recording = { key: 'meeting.recording.failed.disk_full', params: {} }; }, 'meeting.recording.failed.disk_full'],
  ];
  for (const [name, set, key] of cases) {
    const s = new StatusLine();
    s.phase = 'live';
    set(s);
    const line = s.line();
    assert.equal(line ? line.key : null, key, name);
  }
  const s = new StatusLine();
  s.phase = 'live';
  s.connection = 'gaveUp';
  assert.equal(s.line().retry, true);
  assert.equal(s.line().kind, 'error');
  s.connection = 'dropped';
  assert.ok(!s.line().retry);
  s.phase = 'stopped';
  s.draining = 2;
  assert.deepEqual(s.line().params, { count: 2 });
});

test('after a pause the clock, the line stamps and the duration count the same meeting time', () => {
  const clock = new MeetingClock();
  const t0 = 1_700_000_000_000;
  clock.start(t0);
  clock.pause(t0 + 60_000);
  assert.equal(clock.elapsedMs(t0 + 90_000), 60_000, 'the clock stands while paused');
  clock.resume(t0 + 180_000);
  // A line spoken 13 s after the resume: 3:13 on the capture's timeline.
  const now = t0 + 194_000;
  assert.equal(clock.audioMs(now), 194_000);
  assert.equal(clock.elapsedMs(now), 74_000);
  assert.equal(clock.at(193_000, now), 73_000);
  assert.equal(clock.at(30_000, now), 30_000, 'a line before the pause keeps its time');
  clock.stop(t0 + 206_000);
  assert.equal(clock.elapsedMs(t0 + 999_000), 86_000, 'stopped, the clock stands');
  assert.deepEqual(clock.pauses, [{ atMs: 60_000, forMs: 120_000 }]);
  // The stored pauses turn stored times into the same meeting times.
  assert.equal(meetingTime(193_000, clock.pauses), 73_000);
  assert.equal(meetingTime(120_000, clock.pauses), 60_000, 'a moment inside the pause is the pause\'s start');
  assert.equal(meetingTime(206_000, clock.pauses), 86_000);
  assert.equal(meetingTime(5000, 'bad'), 5000);
  assert.equal(meetingTime(5000, [{ atMs: 'x', forMs: 1 }, null]), 5000);
  // Stopped while paused: the pause counts up to Stop.
  const paused = new MeetingClock();
  paused.start(t0);
  paused.pause(t0 + 10_000);
  paused.stop(t0 + 70_000);
  assert.equal(paused.elapsedMs(t0 + 100_000), 10_000);
  assert.equal(paused.paused, false);
});
