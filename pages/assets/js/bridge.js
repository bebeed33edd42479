// The one door to the native side: named commands (invoke), native events
// (listen), channels for commands that stream, and the pages' diagnostics.
// A command the native side does not have answers an error like any other;
// callers show it as unavailable.

const ipc = () => window.__QUILLMORNE_IPC__;

export function available() {
  const native = ipc();
  return Boolean(native && typeof native.invoke === 'function');
}

// Always a Promise; rejects with the native error value (as a rule a
// string). A plain failure text that the native side gave a code arrives
// with its code beside it; the pages get the code ("quillmorne_error:{area}:
// {code}") in its place, so no page reads an error's words.
export function invoke(name, args) {
  const native = ipc();
  if (!native || typeof native.invoke !== 'function') {
    return Promise.reject('quillmorne_error:bridge:unavailable');
  }
  try {
    return Promise.resolve(native.invoke(name, args === undefined ? {} : args)).catch((error) => {
      throw coded(error);
    });
  } catch (error) {
    return Promise.reject(coded(error));
  }
}

const CODE = /^quillmorne_error:[^:]*:/;

function coded(error) {
  const code = error !== null && typeof error === 'object' ? error.code : undefined;
  return typeof code === 'string' && CODE.test(code) ? code : error;
}

// The payload of each event reaches the callback. Answers a function that ends
// the subscription; `.ready` settles once the native side registered it.
export function listen(name, callback) {
  const native = ipc();
  if (!native || typeof native.listen !== 'function') {
    const off = () => {};
    off.ready = Promise.resolve();
    return off;
  }
  const off = native.listen(name, (message) => {
    const envelope = message && typeof message === 'object' && message.event === name &&
      Object.prototype.hasOwnProperty.call(message, 'payload');
    callback(envelope ? message.payload : message);
  });
  if (typeof off === 'function') return off;
  const none = () => {};
  none.ready = Promise.resolve();
  return none;
}

// A channel reference for a command argument (the native side sends messages
// to it while the command runs).
export function channel(callback) {
  const native = ipc();
  if (!native || typeof native.channel !== 'function') return null;
  return native.channel(callback);
}

// The text of an error value.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  try {
    return JSON.stringify(error);
  } catch (_) {
    return String(error);
  }
}

// Splits "quillmorne_error:{area}:{code}" into its parts; null for other texts.
export function errorCode(error) {
  const text = errorText(error);
  const match = /^quillmorne_error:([^:]*):(.*)$/s.exec(text);
  return match ? { area: match[1], code: match[2] } : null;
}

// True when the command does not exist (yet), the shell refused it or the
// page has no bridge: the feature is shown as unavailable.
export function isUnavailable(error) {
  const code = errorCode(error);
  return Boolean(code) && (code.area === 'shell' || code.area === 'bridge');
}

// One diagnostics record into the native log; never throws.
export function debugLog(report) {
  return invoke('append_debug_log', { payload: report }).catch(() => null);
}

export function runtimeEvent(source, event, fields, level) {
  return debugLog({ kind: 'runtime', level: level || 'info', source, event, fields: fields || {} });
}

const rawProfile = window.__QUILLMORNE_RUNTIME_PROFILE__;
export const profile = rawProfile && typeof rawProfile === 'object' ? rawProfile : {};

export function productName() {
  return typeof profile.productName === 'string' && profile.productName ? profile.productName : 'quillmorne';
}

export function environmentName() {
  return typeof profile.environment === 'string' ? profile.environment : 'unknown';
}

export const page = document.documentElement.dataset.page || 'page';

window.addEventListener('error', () => {
  runtimeEvent(page, 'script_error', { stage: 'window' }, 'error');
});
window.addEventListener('unhandledrejection', () => {
  runtimeEvent(page, 'unhandled_rejection', { stage: 'promise' }, 'warn');
});
