// Tray popup: open the main window, the update status with install, quit.
import { invoke, listen, runtimeEvent, productName, environmentName } from './bridge.js';
import { initLanguage } from './i18n.js';
import { renderStatus } from './main/updates.js';

const openMain = document.getElementById('open-main');
const update = document.getElementById('tray-update');

function run(command) {
  return invoke(command).catch(() => {
    runtimeEvent('tray-menu', 'command_failed', { reason: command }, 'warn');
  });
}

openMain.addEventListener('click', () => run('show_main_from_tray'));
document.getElementById('quit').addEventListener('click', () => run('quit_from_tray'));
document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') {
    event.preventDefault();
    run('hide_tray_menu');
  }
});

// The popup is sized for an update that waits for installation; otherwise
// it shows only open and quit.
const show = (status) => renderStatus(update, status && status.phase === 'ready' ? status : null, true);
listen('update-status', show);
listen('tray-menu-open', () => {
  openMain.focus();
  invoke('updates_status').then(show, () => {});
  runtimeEvent('tray-menu', 'opened', { state: 'open' });
});

document.querySelectorAll('[data-product]').forEach((el) => { el.textContent = productName(); });
document.querySelectorAll('[data-environment]').forEach((el) => {
  el.textContent = environmentName() === 'production' ? '' : environmentName();
});
// The texts name the product as this build calls it, also after another
// language was chosen.
function nameProduct() {
  document.querySelectorAll('[data-i18n="tray.open"]').forEach((el) => { el.textContent = el.textContent.replace('quillmorne', productName()); });
}
document.addEventListener('quillmorne:language', () => {
  nameProduct();
  invoke('updates_status').then(show, () => {});
});
initLanguage().then(() => {
  nameProduct();
  invoke('updates_status').then(show, () => {});
  runtimeEvent('tray-menu', 'page_ready', { state: 'loaded', mode: environmentName() });
});
