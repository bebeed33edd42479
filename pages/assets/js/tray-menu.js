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
// One highlight: the current item, which the pointer or the keys choose
// (the focus follows it); leaving the menu with the pointer leaves nothing
// highlighted.
const menu = document.querySelector('.menu');
const items = () => [...menu.querySelectorAll('button')].filter((b) => !b.disabled && b.getClientRects().length > 0);
function setCurrent(item) {
  for (const b of menu.querySelectorAll('button[data-current]')) if (b !== item) delete b.dataset.current;
  if (item) {
    item.dataset.current = '';
    if (document.activeElement !== item) item.focus({ preventScroll: true });
  }
}
menu.addEventListener('pointermove', (event) => {
  const item = event.target.closest('button');
  if (item && menu.contains(item) && !('current' in item.dataset)) setCurrent(item);
});
menu.addEventListener('focusin', (event) => { if (event.target.matches('button')) setCurrent(event.target); });
menu.addEventListener('pointerleave', () => {
  setCurrent(null);
  if (menu.contains(document.activeElement)) document.activeElement.blur();
});
document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') {
    event.preventDefault();
    run('hide_tray_menu');
  } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
    event.preventDefault();
    const list = items();
    if (list.length === 0) return;
    const at = list.findIndex((b) => 'current' in b.dataset);
    const step = event.key === 'ArrowDown' ? 1 : -1;
    setCurrent(list[at < 0 ? (step > 0 ? 0 : list.length - 1) : (at + step + list.length) % list.length]);
  }
});

// The popup is sized for an update that waits for installation; otherwise
// it shows only open and quit.
const show = (status) => renderStatus(update, status && status.phase === 'ready' ? status : null, true);
listen('update-status', show);
let heardOpen = false;
function opened() {
  setCurrent(openMain);
  invoke('updates_status').then(show, () => {});
  runtimeEvent('tray-menu', 'opened', { state: 'open' });
}
listen('tray-menu-open', () => { heardOpen = true; opened(); });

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
  // The page loads when the popup first opens: that open was told before
  // anyone here could hear it.
  if (!heardOpen && document.visibilityState === 'visible') opened();
});
