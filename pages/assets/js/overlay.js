// The dictation bubble, driven by "overlay-state": listening (live level),
// processing, inserted, error, and the fallback, which shows the dictated
// text with a copy button because the field refused it. Clicks pass through
// everywhere but the bubble (its hit regions).
import { invoke, listen, runtimeEvent, environmentName } from './bridge.js';
import { initLanguage, t } from './i18n.js';
import { setLevel } from './ui.js';

const bubble = document.getElementById('bubble');
const word = document.getElementById('overlay-status');
const meter = document.getElementById('overlay-meter');
const hint = document.getElementById('overlay-hint');
const fallback = document.getElementById('fallback');
const fallbackText = document.getElementById('fallback-text');
const copyButton = document.getElementById('fallback-copy');
const closeButton = document.getElementById('fallback-close');
let lastRegions = '';
let currentText = '';

const words = {
  listening: 'overlay.listening', processing: 'overlay.processing', inserted: 'overlay.inserted',
  error: 'overlay.error',
};

function stateOf(payload) {
  if (payload && typeof payload === 'object' && typeof payload.state === 'string' && payload.state) return payload.state;
  return 'listening';
}

function reportRegions() {
  const box = bubble.getBoundingClientRect();
  const regions = bubble.dataset.state === 'idle' || bubble.dataset.state === 'hidden' ? [] : [{
    x: Math.round(box.left), y: Math.round(box.top), width: Math.round(box.width), height: Math.round(box.height) }];
  const key = JSON.stringify(regions);
  if (key === lastRegions) return;
  lastRegions = key;
  invoke('overlay_hit_regions', { regions }).catch(() => {});
}

function draw(payload) {
  const state = stateOf(payload);
  bubble.dataset.state = state;
  if (state === 'fallback') {
    currentText = payload && typeof payload.text === 'string' ? payload.text : '';
    word.textContent = payload && payload.reason === 'secure_input' ? t('overlay.secureInput') : t('overlay.fallback');
    fallbackText.textContent = currentText;
    copyButton.textContent = t('overlay.copy');
    fallback.hidden = false;
  } else {
    fallback.hidden = true;
    const message = payload && typeof payload.message === 'string' && payload.message.startsWith('dictation.') ? payload.message : null;
    word.textContent = state === 'error' && message ? t(message) : (words[state] ? t(words[state]) : state);
  }
  // A tap keeps the bubble listening without the key held: it says how
  // that ends.
  const handsFree = state === 'listening' && payload && payload.handsFree === true;
  hint.hidden = !handsFree;
  hint.textContent = handsFree ? t('overlay.handsFreeHint') : '';
  setLevel(meter, payload && typeof payload.level === 'number' ? payload.level : 0);
  return state;
}

listen('overlay-state', (payload) => {
  const state = draw(payload);
  // Tell the native side this state is drawn, once layout has been taken.
  requestAnimationFrame(() => {
    const box = bubble.getBoundingClientRect();
    reportRegions();
    if (payload && typeof payload._overlayShowId === 'number' && payload._overlayProbe !== false) {
      invoke('overlay_render_ack', { data: {
        showId: payload._overlayShowId,
        generation: payload._overlayGeneration,
        healthy: box.width > 0 && box.height > 0,
        overlayState: state,
        contentWidth: Math.round(box.width),
        contentHeight: Math.round(box.height),
        documentVisibility: document.visibilityState,
      } }).catch(() => {});
    }
  });
});

listen('overlay-dismiss', () => {
  bubble.dataset.state = 'hidden';
  fallback.hidden = true;
  lastRegions = '';
});

copyButton.addEventListener('click', async () => {
  try {
    await invoke('copy_text', { text: currentText });
    copyButton.textContent = t('overlay.copied');
  } catch (_) {
    copyButton.textContent = t('overlay.error');
  }
});
closeButton.addEventListener('click', () => invoke('hide_overlay').catch(() => {}));

new ResizeObserver(() => reportRegions()).observe(bubble);

(async () => {
  await initLanguage();
  closeButton.setAttribute('aria-label', t('common.close'));
  runtimeEvent('overlay', 'page_ready', { state: 'loaded', mode: environmentName() });
  invoke('overlay_ready').catch(() => {});
})();
