// The placement screen: the person picks where the bubble appears; the
// choice goes into the settings store and the window closes itself.
import { invoke } from './bridge.js';
import { initLanguage } from './i18n.js';
import { statusFor } from './ui.js';

const KEY = 'overlayBubblePosition';
const buttons = [...document.querySelectorAll('[data-position]')];
const status = statusFor(document.getElementById('placement-status'));

function mark(position) {
  for (const b of buttons) b.setAttribute('aria-checked', String(b.dataset.position === position));
}

for (const b of buttons) {
  b.setAttribute('role', 'radio');
  b.addEventListener('click', async () => {
    try {
      await invoke('store_set', { key: KEY, value: b.dataset.position });
      mark(b.dataset.position);
      status.ok();
      // The settings page shows the stored place at once.
      invoke('event:emit', { event: 'bubble-position-changed', payload: b.dataset.position }).catch(() => {});
    } catch (error) {
      status.fail(error);
    }
  });
}
document.getElementById('placement-done').addEventListener('click', () =>
  invoke('window:close', { label: 'placement' }).catch(() => {}));

initLanguage().then(async () => {
  const v = await invoke('store_get', { key: KEY }).catch(() => null);
  mark(typeof v === 'string' ? v : 'bottom');
});
