// The page side of dictation. A press of a dictation shortcut
// ("studio-mode-ptt") shows the bubble and records; the audio streams to the
// transcription service over a session whose ticket the native side fetches;
// the text is inserted with paste_text. Holding the shortcut dictates until
// it is let go; a short tap keeps listening until the next press. The run
// itself is dictation-run.js; this wires it to the page.
import { invoke, listen, debugLog, runtimeEvent } from './bridge.js';
import { startCapture, listMicrophones, playReadySound } from './audio.js';
import { openTranscription, openHttpTranscription } from './transcribe.js';
import { lang } from './i18n.js';
import { session } from './main/session.js';
import { recordDictation } from './main/history.js';
import { createDictation } from './dictation-run.js';

const dictation = createDictation({
  invoke, debugLog, runtimeEvent, startCapture, listMicrophones, playReadySound,
  openTranscription, openHttpTranscription, lang, recordDictation,
  hadSession: () => session.hadSession(),
  now: () => performance.now(),
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  setInterval: (fn, ms) => window.setInterval(fn, ms),
  clearInterval: (id) => window.clearInterval(id),
});

export function startDictation() {
  listen('studio-mode-ptt', dictation.onShortcut);
  listen('escape-action', dictation.onEscape);
  listen('overlay-dismiss', dictation.onOverlayDismiss);
}

export function dictationState() {
  return dictation.state();
}
window.__quillmorneDictation = { state: () => dictation.state() };
