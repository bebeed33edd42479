// Dictation overlay: a minimal status bubble driven by "overlay-state".
(function () {
  'use strict';
  const q = window.quillmorne;
  const bubble = document.getElementById('bubble');
  const status = document.getElementById('overlay-status');

  function stateOf(payload) {
    if (payload && typeof payload === 'object') {
      for (const key of ['state', 'phase', 'mode']) {
        if (typeof payload[key] === 'string' && payload[key]) return payload[key];
      }
    }
    return 'active';
  }

  q.listen('overlay-state', function (payload) {
    const state = stateOf(payload);
    bubble.dataset.state = state;
    status.textContent = state;
    const fields = { state: state };
    if (payload && typeof payload._overlayShowId === 'number') fields.sequence = payload._overlayShowId;
    q.runtimeEvent('overlay', 'overlay_state', fields);
    // Tell the native side this state is drawn (layout is taken at once).
    if (payload && typeof payload._overlayShowId === 'number') {
      setTimeout(function () {
        const box = bubble.getBoundingClientRect();
        q.invoke('overlay_render_ack', { data: {
          showId: payload._overlayShowId,
          generation: payload._overlayGeneration,
          healthy: box.width > 0 && box.height > 0,
          overlayState: state,
          contentWidth: Math.round(box.width),
          contentHeight: Math.round(box.height),
          documentVisibility: document.visibilityState,
        } }).catch(function () {});
      }, 0);
    }
  });

  q.listen('overlay-dismiss', function () {
    bubble.dataset.state = 'hidden';
    status.textContent = 'idle';
    q.runtimeEvent('overlay', 'overlay_dismiss', { state: 'hidden' });
  });

  q.showIdentity();
  q.runtimeEvent('overlay', 'page_ready', { state: 'loaded', mode: q.environmentName() });
  q.invoke('overlay_ready').catch(function () {});
})();
