// The signed-in account as the pages know it, shared by the sections. The
// settings store follows it (each account has its own settings).
import { invoke } from '../bridge.js';

const listeners = new Set();
let state = { authenticated: false, username: null, subject: null, known: false };

async function applyAccount(next) {
  const changed = next.subject !== state.subject || next.authenticated !== state.authenticated;
  state = { ...next, known: true };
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
