// The signed-in account as the pages know it, shared by the sections. The
// settings store follows it (each account has its own settings).
import { invoke } from '../bridge.js';
import { setSessionEnded } from '../ui.js';

const listeners = new Set();
let state = { authenticated: false, username: null, subject: null, known: false };
// A session existed in this run and the person did not end it: when it is
// gone, it expired. Someone who never signed in is told to sign in instead.
let hadSession = false;

async function applyAccount(next) {
  const changed = next.subject !== state.subject || next.authenticated !== state.authenticated;
  state = { ...next, known: true };
  if (state.authenticated) hadSession = true;
  if (changed) {
    await invoke('store_set_active_account', { subject: next.authenticated ? next.subject : null }).catch(() => {});
  }
  for (const fn of listeners) {
    try { fn(state); } catch (e) { console.error(e); }
  }
}

export const session = {
  get() { return state; },
  onChange(fn) { listeners.add(fn); return () => listeners.delete(fn); },
  // Whether a session was known before now (an expiry notice then says so).
  hadSession() { return hadSession; },
  // The person signed out: what follows asks them to sign in, not "expired".
  signedOut() { hadSession = false; },
  async refresh() {
    let status = { authenticated: false, username: null, subject: null };
    try {
      const answer = await invoke('auth_get_session');
      if (answer && typeof answer === 'object') status = answer;
    } catch (_) { /* signed out */ }
    await applyAccount(status);
    return state;
  },
  async set(status) {
    await applyAccount(status && typeof status === 'object' ? status : { authenticated: false });
    return state;
  },
};

// Told "expired" by the native side: true only when a session was known.
setSessionEnded(() => hadSession);
