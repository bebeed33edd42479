// What the page modules expect of a browser, just enough for node: a window
// with the bridge of a fake native side, a document whose texts nobody
// shows. Import it before any page module (imports run in order).
//
// native.handle(name, args) answers a command (return a value, or throw for
// a failure); native.calls lists the calls made; native.emit(event, payload)
// sends an event to the listeners.

export const native = {
  calls: [],
  listeners: new Map(),
  handle: () => null,
  reset(handle) {
    this.calls = [];
    this.handle = handle || (() => null);
  },
  emit(event, payload) {
    for (const callback of this.listeners.get(event) || []) callback({ event, payload });
  },
};

const ipc = {
  invoke(name, args) {
    native.calls.push({ name, args });
    return new Promise((resolve, reject) => {
      try {
        resolve(native.handle(name, args));
      } catch (error) {
        reject(error);
      }
    });
  },
  listen(event, callback) {
    if (!native.listeners.has(event)) native.listeners.set(event, new Set());
    native.listeners.get(event).add(callback);
    const off = () => native.listeners.get(event).delete(callback);
    off.ready = Promise.resolve();
    return off;
  },
  channel() {
    return null;
  },
};

// A failure text with its code beside it, as the desktop bridge rejects
// with one.
export function coded(text, code) {
  const error = new String(text);
  Object.defineProperty(error, 'code', { value: code, enumerable: false });
  return Object.freeze(error);
}

if (typeof globalThis.CustomEvent !== 'function') {
  globalThis.CustomEvent = class CustomEvent extends Event {
    constructor(type, init) {
      super(type);
      this.detail = init ? init.detail : undefined;
    }
  };
}

const documentEvents = new EventTarget();
globalThis.document = {
  documentElement: { lang: '', dataset: { page: 'test' } },
  body: null,
  activeElement: null,
  querySelectorAll: () => [],
  getElementById: () => null,
  addEventListener: (...args) => documentEvents.addEventListener(...args),
  removeEventListener: (...args) => documentEvents.removeEventListener(...args),
  dispatchEvent: (event) => documentEvents.dispatchEvent(event),
};
globalThis.window = {
  __QUILLMORNE_IPC__: ipc,
  __QUILLMORNE_RUNTIME_PROFILE__: { productName: 'quillmorne', environment: 'test' },
  addEventListener() {},
  setTimeout: (...args) => setTimeout(...args),
  setInterval: (...args) => setInterval(...args),
  clearInterval: (...args) => clearInterval(...args),
};

// Waits for a condition the page's promises bring about (no timer of the
// page's runs meanwhile: those are the fake clock's).
export async function until(condition, what = 'the condition') {
  const deadline = Date.now() + 20000;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setImmediate(resolve));
  }
}

// A clock the test moves: now() and timers that fire only on advance().
export function fakeClock() {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  const clock = {
    now: () => now,
    setTimeout(fn, ms) {
      const id = nextId++;
      timers.set(id, { at: now + Math.max(0, ms || 0), fn, every: 0 });
      return id;
    },
    setInterval(fn, ms) {
      const id = nextId++;
      timers.set(id, { at: now + ms, fn, every: ms });
      return id;
    },
    clearInterval(id) { timers.delete(id); },
    clearTimeout(id) { timers.delete(id); },
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let due = null;
        for (const [id, timer] of timers) if (timer.at <= end && (!due || timer.at < due[1].at)) due = [id, timer];
        if (!due) break;
        const [id, timer] = due;
        now = timer.at;
        if (timer.every) timer.at += timer.every; else timers.delete(id);
        timer.fn();
      }
      now = end;
    },
  };
  return clock;
}
