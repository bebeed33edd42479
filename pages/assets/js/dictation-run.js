// The dictation run, free of the page: what a press, a release, a chord or
// an Escape does, how a run starts, stops, fails and is cancelled, and what
// reaches the bubble. dictation.js hands it the bridge, the microphone, the
// transcription session and the clock; tests hand it fakes.
import { errorCode } from './bridge.js';

// Two dictations into one field read as one text: a space between them when
// the text before ends a sentence or a word and the new one starts a word.
const ENDS_JOINABLE = /[\p{L}\p{N}.!?…,;:)\]"'”’»]$/u;
const STARTS_WORD = /^[\p{L}\p{N}]/u;

// Whether a session the WebSocket could not open is tried again over HTTPS:
// not without a sign-in, and not for an account that changed meanwhile.
export function retryOverHttps(error) {
  const code = errorCode(error);
  if (!code) return true;
  return code.area !== 'sign_in_required' &&
    !(code.area === 'transcription' && code.code === 'account_changed');
}

// Why a run without a session ended: "expired" comes also when nobody ever
// signed in, and only the page knows whether someone did.
export function sessionFailure(error, hadSession) {
  const code = errorCode(error);
  if (!code || code.area !== 'sign_in_required') return 'service';
  return hadSession ? 'expired' : 'sign_in';
}

// The field a text goes to, as a key (null: not known, never the same as
// another).
export function targetKey(target) {
  const t = target || {};
  return typeof t.pid === 'number' && t.pid > 0
    ? JSON.stringify([t.pid, t.hwnd, t.focusHwnd, t.windowTitle, t.automationId]) : null;
}

// The text to insert after `last` ({ key, text } of the field's last text).
export function joined(last, key, text) {
  if (key && last && last.key === key && ENDS_JOINABLE.test(last.text) && STARTS_WORD.test(text)) {
    return ' ' + text;
  }
  return text;
}

export function createDictation(deps) {
  const {
    invoke, debugLog, runtimeEvent, startCapture, listMicrophones, playReadySound,
    openTranscription, openHttpTranscription, lang, hadSession, recordDictation,
    now, setTimeout, setInterval, clearInterval,
  } = deps;

  const TAP_MS = 300;
  const errorWords = {
    sign_in: 'dictation.error.signIn', expired: 'dictation.error.expired', microphone: 'dictation.error.mic',
    service: 'dictation.error.service', empty: 'dictation.error.empty',
  };
  let lastInsert = null; // { key, text } of the last text the field took

  let state = 'idle'; // idle | starting | recording | processing | fallback
  let run = null;
  let runId = 0;
  let escapeToken = 1;

  // The session: a WebSocket first; HTTPS where the WebSocket cannot serve
  // (the service refuses it, or it does not connect). A missing sign-in or a
  // changed account is not tried again over HTTPS. The account and team the
  // recording runs under are taken at its start and bind the HTTPS ticket.
  async function openSession() {
    const context = invoke('get_transcription_context').catch(() => null);
    let refused;
    try {
      const ticket = await invoke('create_websocket_session');
      return await openTranscription(ticket, { language: lang() });
    } catch (error) {
      refused = error;
    }
    if (!retryOverHttps(refused)) throw refused;
    runtimeEvent('dictation', 'transport_fallback', { to: 'https' });
    const ctx = await context;
    const ticket = await invoke('create_http_session', ctx ? { context: ctx } : {});
    return openHttpTranscription(ticket, { language: lang() });
  }

  async function setting(key, fallback) {
    try {
      const v = await invoke('store_get', { key });
      return v === null || v === undefined ? fallback : v;
    } catch (_) {
      return fallback;
    }
  }

  async function readSettings() {
    const [mute, protect, sound, mic, escape, bubble] = await Promise.all([
      setting('muteSystemAudioWhileRecording', false), setting('protectClipboard', true),
      setting('readySoundEnabled', false), setting('selectedMic', ''), setting('escapeActionEnabled', true),
      setting('overlayBubblePosition', 'bottom')]);
    return { mute: mute === true, protect: protect !== false, sound: sound === true,
      mic: typeof mic === 'string' ? mic : '', escape: escape !== false,
      bubble: typeof bubble === 'string' ? bubble : 'bottom' };
  }

  function arm(mode) {
    if (!run || !run.settings || !run.settings.escape) return;
    escapeToken += 1;
    run.escapeToken = escapeToken;
    invoke('set_escape_action_mode', { mode, token: escapeToken }).catch(() => {});
  }

  function overlay(data) {
    const payload = { ...data, bubblePosition: run && run.settings ? run.settings.bubble : undefined, runId };
    return invoke('update_overlay_state', { data: payload }).catch(() => {});
  }

  async function start(mode) {
    state = 'starting';
    const id = ++runId;
    const t0 = now();
    // The run exists from the press on: a release, a chord or a cancel that
    // comes while the settings are read belongs to it.
    run = { id, mode, settings: null, t0, downAt: t0, handsFree: false, chunks: 0, level: 0, socket: null,
      socketReady: null, capture: null, muted: false, target: null, escapeToken: 0 };
    const r = run;
    const settings = await readSettings();
    if (run !== r || r.ended) return;
    r.settings = settings;
    debugLog({ kind: 'session_start' });
    // The focused field when recording starts is where the text goes.
    const context = invoke('get_recording_context').then((c) => { r.target = c && c.appContext ? c.appContext : null; }, () => {});
    await invoke('present_overlay', { data: { state: 'listening', level: 0, bubblePosition: settings.bubble, runId: id } }).catch(() => {});
    // Cancelled while the bubble came up: nothing is muted, opened or recorded.
    if (run !== r || r.ended) return;
    // A run that ended while the output was being muted gives it back at once.
    if (settings.mute) {
      invoke('mute_system_output').then(() => {
        if (r.recordingOver) invoke('restore_system_output').catch(() => {});
        else r.muted = true;
      }, () => {});
    }
    arm('cancel_recording');
    // The session opens while the microphone starts; audio waits in a queue.
    const pending = [];
    r.socketReady = openSession()
      .then((socket) => {
        // Ended before the session opened: it is not left open.
        if (r.ended) { socket.close(); return socket; }
        r.socket = socket;
        while (pending.length) socket.send(pending.shift());
        // The service's first error ends the recording there and then.
        socket.ended.catch(() => {
          if (run === r && (state === 'recording' || state === 'starting')) fail('service');
        });
        return socket;
      });
    // Without a session there is nothing to dictate into: say so at once.
    r.socketReady.catch((error) => {
      if (run !== r || (state !== 'recording' && state !== 'starting')) return;
      fail(sessionFailure(error, hadSession()));
    });
    try {
      const devices = settings.mic ? await listMicrophones().catch(() => []) : [];
      const device = devices.find((d) => d.label === settings.mic);
      r.capture = await startCapture({
        deviceId: device ? device.deviceId : undefined,
        onChunk: (chunk) => {
          r.chunks += 1;
          if (r.socket) r.socket.send(chunk); else pending.push(chunk);
        },
        onLevel: (level) => { r.level = level; },
      });
    } catch (error) {
      await context;
      if (run === r) fail('microphone');
      return;
    }
    await context;
    // Cancelled, or ended by an error while the microphone started: the
    // first word stands, the bubble does not go back to listening.
    if (run !== r || r.ended) { if (r.capture) { r.capture.stop(); r.capture = null; } return; }
    if (settings.sound) playReadySound();
    state = 'recording';
    runtimeEvent('dictation', 'recording_started', { mode, runId: id, elapsedMs: Math.round(now() - t0) });
    // The live level, which also keeps the bubble's listening state fresh.
    r.levelTimer = setInterval(() => {
      if (run === r && state === 'recording') overlay({ state: 'listening', level: Math.round(r.level * 100) / 100, handsFree: r.handsFree });
    }, 150);
    if (r.stopRequested) stop();
  }

  function endRecording(r) {
    r.recordingOver = true;
    clearInterval(r.levelTimer);
    if (r.capture) { r.capture.stop(); r.capture = null; }
    if (r.muted) { r.muted = false; invoke('restore_system_output').catch(() => {}); }
  }

  async function stop() {
    const r = run;
    if (!r) return;
    if (state === 'starting') { r.stopRequested = true; return; }
    if (state !== 'recording') return;
    state = 'processing';
    const stopAt = now();
    endRecording(r);
    // Drawn before the paste is asked for: the bubble's commands keep their
    // order, but a paste that the field refuses makes the native side show the
    // fallback itself, and a late "processing" would cover it.
    const processingShown = overlay({ state: 'processing' });
    arm('cancel_processing');
    let text = '';
    const asrStart = now();
    try {
      const socket = await r.socketReady;
      text = await socket.finish(15000);
    } catch (error) {
      if (run === r) fail('service');
      return;
    }
    if (run !== r) return;
    const finalAt = now();
    text = text.trim();
    if (!text) { fail('empty'); return; }
    const t = r.target || {};
    // The same field as last time (unknown targets never count as the same).
    const key = targetKey(t);
    text = joined(lastInsert, key, text);
    await processingShown;
    if (run !== r) return;
    const pasteStart = now();
    let outcome = null;
    try {
      outcome = await invoke('paste_text', {
        text,
        hwnd: t.hwnd !== undefined && t.hwnd !== null ? String(t.hwnd) : null,
        focusHwnd: t.focusHwnd !== undefined && t.focusHwnd !== null ? String(t.focusHwnd) : null,
        restoreClipboard: r.settings.protect,
        targetPid: typeof t.pid === 'number' && t.pid > 0 ? t.pid : null,
      });
    } catch (error) {
      outcome = { ok: false, reason: 'paste_failed' };
    }
    const done = now();
    // Kept in the history whether the field took it or the bubble shows it.
    recordDictation({ text, app: typeof t.processName === 'string' ? t.processName : '' }).catch(() => {});
    debugLog({ kind: 'timing', stage: outcome && outcome.ok ? 'pasted' : 'fallback',
      elapsedMs: Math.round(done - r.t0), asrMs: Math.round(finalAt - asrStart),
      stopToFinalMs: Math.round(finalAt - stopAt), finalToPasteMs: Math.round(pasteStart - finalAt),
      pasteExecMs: Math.round(done - pasteStart) });
    debugLog({ kind: 'session_end', durationMs: Math.round(done - r.t0), messageCount: r.chunks });
    if (run !== r) return;
    lastInsert = outcome && outcome.ok ? { key, text } : null;
    if (outcome && outcome.ok) {
      runtimeEvent('dictation', 'inserted', { outcome: 'ok', strategy: outcome.strategy || '', runId: r.id });
      state = 'idle';
      arm('off');
      await overlay({ state: 'inserted' });
      setTimeout(() => { if (run === r && state === 'idle') { invoke('hide_overlay').catch(() => {}); run = null; } }, 900);
      return;
    }
    // The text is never lost from view: the bubble shows it with a copy button.
    // A refused field already made the native side show it; every other
    // failure shows it here.
    state = 'fallback';
    runtimeEvent('dictation', 'fallback', { reason: (outcome && outcome.reason) || 'unknown', runId: r.id });
    if (!(outcome && outcome.reason === 'not_editable')) {
      await overlay({ state: 'fallback', text: text.trimStart(), reason: (outcome && outcome.reason) || 'paste_failed' });
    }
    arm('dismiss_fallback');
  }

  function fail(code) {
    const r = run;
    if (!r || r.ended) return;
    // The first error ends the run: later ones (the microphone, the
    // session) are not shown over it.
    r.ended = true;
    endRecording(r);
    if (r.socket) r.socket.close();
    state = 'idle';
    arm('off');
    runtimeEvent('dictation', 'failed', { reason: code, runId: r.id }, 'warn');
    overlay({ state: 'error', reason: code, message: errorWords[code] || errorWords.service });
    setTimeout(() => { if (run === r) { invoke('hide_overlay').catch(() => {}); run = null; } }, 1800);
  }

  function cancel() {
    const r = run;
    if (!r) return;
    r.ended = true;
    endRecording(r);
    if (r.socket) r.socket.close();
    state = 'idle';
    // Off while the run is still there: an Escape left armed would be taken
    // from every application until its deadline.
    arm('off');
    run = null;
    invoke('hide_overlay').catch(() => {});
    runtimeEvent('dictation', 'cancelled', { runId: r.id });
  }

  function dismissFallback() {
    if (state !== 'fallback') return;
    state = 'idle';
    arm('off');
    run = null;
    invoke('hide_overlay').catch(() => {});
  }

  function onShortcut(event) {
    if (!event || typeof event !== 'object') return;
    const phase = event.phase;
    const mode = typeof event.mode === 'string' ? event.mode : 'flow';
    if (phase === 'down') {
      if (state === 'fallback') dismissFallback();
      if (state === 'idle') { start(mode); return; }
      if ((state === 'recording' || state === 'starting') && run && run.handsFree) { stop(); }
      return;
    }
    if (phase === 'chord') {
      if (state === 'recording' || state === 'starting') cancel();
      return;
    }
    if (phase === 'up' || phase === 'released') {
      if (!run || (state !== 'recording' && state !== 'starting')) return;
      if (run.handsFree) return;
      const held = now() - run.downAt;
      if (held < TAP_MS) {
        run.handsFree = true;
        runtimeEvent('dictation', 'hands_free', { pttHoldMs: Math.round(held), isHandsFree: true });
      } else {
        stop();
      }
    }
  }

  function onEscape(event) {
    if (!event || !run || event.token !== run.escapeToken) return;
    if (event.mode === 'cancel_recording' || event.mode === 'cancel_processing') cancel();
    else if (event.mode === 'dismiss_fallback') dismissFallback();
  }

  return {
    onShortcut,
    onEscape,
    // The bubble's own buttons (copy done, close) end a fallback.
    onOverlayDismiss() { if (state === 'fallback') { state = 'idle'; arm('off'); run = null; } },
    state: () => state,
  };
}
