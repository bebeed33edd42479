// Main window: a small settings view over store_get/store_set and the About panel.
(function () {
  'use strict';
  const q = window.quillmorne;
  const form = document.getElementById('settings-form');
  const status = document.getElementById('settings-status');
  const about = document.getElementById('about');

  function setStatus(text, isError) {
    status.textContent = text;
    status.classList.toggle('error', Boolean(isError));
  }

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return 'unknown error';
  }

  // Reads one setting into its control; a stored value of the wrong type is shown as the default.
  function load(input) {
    const key = input.dataset.key;
    return q.invoke('store_get', { key: key }).then(function (value) {
      if (input.type === 'checkbox') {
        input.checked = value === true;
      } else if (input.type === 'number') {
        input.value = typeof value === 'number' ? String(value) : (input.dataset.default || '');
      } else {
        input.value = typeof value === 'string' ? value : (input.dataset.default || '');
      }
    });
  }

  function valueOf(input) {
    if (input.type === 'checkbox') return input.checked;
    if (input.type === 'number') {
      const n = Number.parseInt(input.value, 10);
      if (!Number.isInteger(n) || n < Number(input.min) || n > Number(input.max)) return undefined;
      return n;
    }
    const text = input.value.trim();
    return text ? text : undefined;
  }

  function save(input) {
    const value = valueOf(input);
    if (value === undefined) {
      setStatus('Please enter a valid value.', true);
      return;
    }
    q.invoke('store_set', { key: input.dataset.key, value: value }).then(function () {
      setStatus('Saved.', false);
      q.runtimeEvent('main', 'setting_saved', { reason: input.dataset.key });
    }, function (error) {
      setStatus('Not saved: ' + errorText(error), true);
    });
  }

  function showAbout() {
    about.hidden = false;
    q.invoke('app:version').then(function (version) {
      if (typeof version === 'string') document.getElementById('about-version').textContent = version;
    }, function () {});
    document.getElementById('about-close').focus();
  }

  // The title bar is the drag handle of the window.
  document.getElementById('titlebar').addEventListener('mousedown', function (event) {
    if (event.button === 0 && event.target === event.currentTarget) {
      q.invoke('window:start-dragging', { label: 'main' }).catch(function () {});
    }
  });

  document.getElementById('about-close').addEventListener('click', function () {
    about.hidden = true;
  });

  const inputs = Array.from(form.querySelectorAll('[data-key]'));
  inputs.forEach(function (input) {
    input.addEventListener('change', function () { save(input); });
  });
  form.addEventListener('submit', function (event) { event.preventDefault(); });

  q.listen('open-about', showAbout);
  q.showIdentity();

  Promise.all(inputs.map(load)).then(function () {
    setStatus('', false);
  }, function (error) {
    setStatus('Settings unavailable: ' + errorText(error), true);
  });

  q.runtimeEvent('main', 'page_ready', { state: 'loaded', mode: q.environmentName() });
})();
