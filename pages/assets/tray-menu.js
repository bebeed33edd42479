// Tray popup: open the main window, quit, hide on Escape.
(function () {
  'use strict';
  const q = window.quillmorne;
  const openMain = document.getElementById('open-main');
  const quit = document.getElementById('quit');

  function run(command) {
    return q.invoke(command).catch(function () {
      q.runtimeEvent('tray-menu', 'command_failed', { reason: command }, 'warn');
    });
  }

  openMain.addEventListener('click', function () { run('show_main_from_tray'); });
  quit.addEventListener('click', function () { run('quit_from_tray'); });

  document.addEventListener('keydown', function (event) {
    if (event.key === 'Escape') {
      event.preventDefault();
      run('hide_tray_menu');
    }
  });

  q.listen('tray-menu-open', function () {
    openMain.focus();
    q.runtimeEvent('tray-menu', 'opened', { state: 'open' });
  });

  q.showIdentity();
  q.runtimeEvent('tray-menu', 'page_ready', { state: 'loaded', mode: q.environmentName() });
})();
