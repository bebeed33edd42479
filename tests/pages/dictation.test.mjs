// The dictation run: a press records, a release (or a second press after a
// tap) stops and inserts; the session falls back to HTTPS unless the
// sign-in is missing or the account changed; every failure ends the run
// with one word in the bubble.
import { native, coded, fakeClock, until } from './support/page.mjs';
import { test } from 'node:test';
import assert from 'node:assert/strict';

const { invoke } = await import('../../pages/assets/js/bridge.js');
const { createDictation, retryOverHttps, sessionFailure, joined, targetKey } =
  await import('../../pages/assets/js/dictation-run.js');

const FIELD = { pid: 42, hwnd: 7, focusHwnd: 8, windowTitle: 'Notes', automationId: 'body', processName: 'Notes' };

// A dictation against a fake native side. `websocket` and `http` answer the
// session commands (a function that throws refuses); `heard` is what the
// service transcribes each time; `paste` answers paste_text.
function setUp({ websocket = () => 'ws-ticket', http = () => 'http-ticket', heard = ['Hello there.'],
  paste = () => ({ ok: true, strategy: 'paste' }), hadSession = true, target = FIELD } = {}) {
  const clock = fakeClock();
  const world = { captures: 0, stopped: 0, sockets: [], sent: [], closed: 0, heard: [...heard] };
  native.reset((name, args) => {
    switch (name) {
      case 'store_get': return null;
      case 'get_recording_context': return { appContext: target };
      case 'get_transcription_context': return { subject: 'me' };
      case 'create_websocket_session': return websocket(args);
      case 'create_http_session': return http(args);
      case 'paste_text': return paste(args);
      default: return null;
    }
  });
  const socket = (kind) => {
    const s = {
      kind,
      send(chunk) { world.sent.push(chunk); },
      close() { world.closed += 1; },
      finish: async () => world.heard.shift() || '',
      ended: new Promise(() => {}),
    };
    world.sockets.push(s);
    return s;
  };
  const dictation = createDictation({
    invoke,
    debugLog: () => Promise.resolve(),
    runtimeEvent: () => Promise.resolve(),
    startCapture: async ({ onChunk }) => {
      world.captures += 1;
      onChunk('chunk-1');
      return { stop() { world.stopped += 1; } };
    },
    listMicrophones: async () => [],
    playReadySound() {},
    openTranscription: async (ticket) => socket('ws:' + ticket),
    openHttpTranscription: async (ticket) => socket('https:' + ticket),
    lang: () => 'en',
    hadSession: () => hadSession,
    recordDictation: () => Promise.resolve(),
    now: clock.now,
    setTimeout: clock.setTimeout,
    setInterval: clock.setInterval,
    clearInterval: clock.clearInterval,
  });
  const called = (name) => native.calls.filter((c) => c.name === name);
  const bubble = () => native.calls
    .filter((c) => c.name === 'present_overlay' || c.name === 'update_overlay_state')
    .map((c) => c.args.data.state);
  const press = (phase) => dictation.onShortcut({ phase, mode: 'flow' });
  return { clock, world, dictation, called, bubble, press };
}

test('held down, the shortcut records until it is let go, then the text is pasted', async () => {
  const d = setUp();
  d.press('down');
  await until(() => d.dictation.state() === 'recording', 'recording');
  d.clock.advance(800);
  d.press('up');
  await until(() => d.dictation.state() === 'idle', 'the paste');
  assert.equal(d.world.sockets[0].kind, 'ws:ws-ticket');
  assert.deepEqual(d.world.sent, ['chunk-1']);
  assert.equal(d.world.stopped, 1);
  const [paste] = d.called('paste_text');
  assert.deepEqual(paste.args, { text: 'Hello there.', hwnd: '7', focusHwnd: '8', restoreClipboard: true, targetPid: 42 });
  assert.deepEqual(d.bubble().filter((s) => s !== 'listening'), ['processing', 'inserted']);
  assert.equal(d.called('hide_overlay').length, 0);
  d.clock.advance(900);
  assert.equal(d.called('hide_overlay').length, 1);
});

test('a tap keeps listening until the next press', async () => {
  const d = setUp();
  d.press('down');
  await until(() => d.dictation.state() === 'recording', 'recording');
  d.clock.advance(120);
  d.press('up');
  d.clock.advance(5000);
  assert.equal(d.dictation.state(), 'recording');
  d.press('down');
  await until(() => d.called('paste_text').length === 1, 'the paste');
});

test('a second text into the same field follows the first after a space', async () => {
  const d = setUp({ heard: ['First part.', 'second part'] });
  for (let i = 0; i < 2; i += 1) {
    d.press('down');
    await until(() => d.dictation.state() === 'recording', 'recording');
    d.clock.advance(500);
    d.press('up');
    await until(() => d.called('paste_text').length === i + 1, 'the paste');
    await until(() => d.dictation.state() === 'idle', 'idle');
    d.clock.advance(1000);
  }
  assert.deepEqual(d.called('paste_text').map((c) => c.args.text), ['First part.', ' second part']);
  // Another field, or one nobody knows, starts afresh.
  assert.equal(joined({ key: targetKey(FIELD), text: 'First part.' }, targetKey({ ...FIELD, pid: 43 }), 'x'), 'x');
  assert.equal(joined({ key: null, text: 'First part.' }, targetKey({}), 'x'), 'x');
  assert.equal(joined({ key: targetKey(FIELD), text: 'First part.' }, targetKey(FIELD), '!'), '!');
});

// How a refused WebSocket session ends: by code, never by its words.
test('a refused session goes over HTTPS unless the sign-in is missing or the account changed', async () => {
  const accountChanged = coded('Die Anmeldung hat sich geändert. Bitte die Aufnahme neu starten.',
    'quillmorne_error:transcription:account_changed');
  const cases = [
    // [refusal, signed in before, HTTPS tried, the bubble's word]
    ['quillmorne_error:sign_in_required:expired', true, false, 'dictation.error.expired'],
    ['quillmorne_error:sign_in_required:expired', false, false, 'dictation.error.signIn'],
    ['quillmorne_error:sign_in_required:required', false, false, 'dictation.error.signIn'],
    [accountChanged, true, false, 'dictation.error.service'],
    [coded('quillmorne server unavailable: timeout', 'quillmorne_error:server_unreachable:unavailable'), true, true, null],
    ['a text nobody knows', true, true, null],
  ];
  for (const [refusal, hadSession, overHttps, word] of cases) {
    const d = setUp({ websocket: () => { throw refusal; }, hadSession });
    d.press('down');
    if (word) {
      await until(() => d.called('update_overlay_state').some((c) => c.args.data.state === 'error'), 'the error');
      const error = d.called('update_overlay_state').find((c) => c.args.data.state === 'error');
      assert.equal(error.args.data.message, word, String(refusal));
      assert.equal(d.dictation.state(), 'idle');
      d.clock.advance(1800);
      assert.equal(d.called('hide_overlay').length, 1);
    } else {
      await until(() => d.world.sockets.length === 1, 'the HTTPS session');
      assert.equal(d.world.sockets[0].kind, 'https:http-ticket');
      assert.deepEqual(d.called('create_http_session')[0].args, { context: { subject: 'me' } });
    }
    assert.equal(d.called('create_http_session').length, overHttps ? 1 : 0, String(refusal));
    assert.equal(retryOverHttps(refusal === accountChanged ? 'quillmorne_error:transcription:account_changed' : refusal), overHttps);
  }
  assert.equal(sessionFailure('quillmorne_error:sign_in_required:expired', true), 'expired');
  assert.equal(sessionFailure('sign_in_required', true), 'service');
});

test('a chord while the run starts cancels it: nothing recorded, the bubble put away', async () => {
  const d = setUp();
  d.press('down');
  d.press('chord');
  assert.equal(d.dictation.state(), 'idle');
  await until(() => d.called('hide_overlay').length >= 1, 'the bubble hidden');
  d.clock.advance(2000);
  assert.equal(d.world.captures, 0);
  assert.equal(d.called('paste_text').length, 0);
});

test('a field that refuses the text leaves it in the bubble to copy', async () => {
  const cases = [
    // The native side shows the refused field's fallback itself.
    [{ ok: false, reason: 'not_editable' }, []],
    [{ ok: false, reason: 'secure_input' }, ['fallback']],
    [() => { throw 'quillmorne_error:internal:unknown'; }, ['fallback']],
  ];
  for (const [outcome, shown] of cases) {
    const d = setUp({ paste: typeof outcome === 'function' ? outcome : () => outcome });
    d.press('down');
    await until(() => d.dictation.state() === 'recording', 'recording');
    d.clock.advance(500);
    d.press('up');
    await until(() => d.dictation.state() === 'fallback', 'the fallback');
    const fallbacks = d.called('update_overlay_state').filter((c) => c.args.data.state === 'fallback');
    assert.deepEqual(fallbacks.map((c) => c.args.data.state), shown);
    for (const c of fallbacks) assert.equal(c.args.data.text, 'Hello there.');
    // The next press puts the bubble away and starts again.
    d.press('down');
    assert.equal(d.dictation.state(), 'starting');
  }
});
