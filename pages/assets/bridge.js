// Shared page bridge: named commands, native events and diagnostics.
// Loaded first by every page; the page scripts use window.quillmorne.
(function () {
  'use strict';

  function native() {
    return window.__QUILLMORNE_IPC__;
  }

  // Calls a named command (or a "facility:operation" of the shell); always a Promise.
  function invoke(name, args) {
    const ipc = native();
    if (!ipc || typeof ipc.invoke !== 'function') {
      return Promise.reject(new Error('native bridge unavailable'));
    }
    try {
      return Promise.resolve(ipc.invoke(name, args === undefined ? {} : args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  // Subscribes to a native event; the callback receives the payload. Returns
  // a function that ends the subscription.
  function listen(name, callback) {
    const ipc = native();
    if (!ipc || typeof ipc.listen !== 'function') {
      return function () {};
    }
    const unlisten = ipc.listen(name, function (message) {
      // Accept both the bare payload and an {event, payload} envelope.
      const envelope = message && typeof message === 'object' &&
        message.event === name && Object.prototype.hasOwnProperty.call(message, 'payload');
      callback(envelope ? message.payload : message);
    });
    return typeof unlisten === 'function' ? unlisten : function () {};
  }

  // One diagnostics report into the native log; never throws.
  function debugLog(report) {
    return invoke('append_debug_log', { payload: report }).catch(function () {
      return null;
    });
  }

  function runtimeEvent(source, event, fields, level) {
    return debugLog({
      kind: 'runtime',
      level: level || 'info',
      source: source,
      event: event,
      fields: fields || {}
    });
  }

  const raw = window.__QUILLMORNE_RUNTIME_PROFILE__;
  const profile = raw && typeof raw === 'object' ? raw : {};

  function productName() {
    return typeof profile.productName === 'string' && profile.productName
      ? profile.productName
      : 'quillmorne';
  }

  function environmentName() {
    return typeof profile.environment === 'string' ? profile.environment : 'unknown';
  }

  // Shows "<product> · <environment>" in every element marked data-product.
  function showIdentity() {
    document.querySelectorAll('[data-product]').forEach(function (el) {
      el.textContent = productName();
    });
    document.querySelectorAll('[data-environment]').forEach(function (el) {
      el.textContent = environmentName();
    });
    // Lets style sheets tell the environments apart.
    document.documentElement.dataset.profile = environmentName();
  }

  const page = document.documentElement.dataset.page || 'page';
  window.addEventListener('error', function () {
    runtimeEvent(page, 'script_error', { stage: 'window' }, 'error');
  });
  window.addEventListener('unhandledrejection', function () {
    runtimeEvent(page, 'unhandled_rejection', { stage: 'promise' }, 'warn');
  });

  window.quillmorne = Object.freeze({
    invoke: invoke,
    listen: listen,
    debugLog: debugLog,
    runtimeEvent: runtimeEvent,
    profile: profile,
    productName: productName,
    environmentName: environmentName,
    showIdentity: showIdentity,
    page: page
  });
})();
