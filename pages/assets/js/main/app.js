// Main window: language, identity, the sidebar's sections, About, and the
// dictation controller (this page lives as long as the app, shown or not).
import { invoke, listen, runtimeEvent, productName, environmentName } from '../bridge.js';
import { initLanguage, translate } from '../i18n.js';
import { session } from './session.js';
import * as home from './home.js';
import * as dictationHistory from './history.js';
import * as account from './account.js';
import * as settings from './settings.js';
import * as meetings from './meetings.js';
import * as library from './library.js';
import * as knowledge from './knowledge.js';
import * as updates from './updates.js';
import { startDictation } from '../dictation.js';

const sections = { home, history: dictationHistory, meetings, library, knowledge, account, settings };
let currentSection = null;

function showIdentity() {
  document.querySelectorAll('[data-product]').forEach((el) => { el.textContent = productName(); });
  document.querySelectorAll('[data-environment]').forEach((el) => {
    el.textContent = environmentName() === 'production' ? '' : environmentName();
  });
}

export function go(name) {
  if (!Object.prototype.hasOwnProperty.call(sections, name)) name = 'home';
  document.getElementById('about').hidden = true;
  for (const key of Object.keys(sections)) {
    document.getElementById(key).hidden = key !== name;
    const link = document.querySelector(`[data-nav="${key}"]`);
    if (link) {
      if (key === name) link.setAttribute('aria-current', 'page');
      else link.removeAttribute('aria-current');
    }
  }
  if (currentSection !== name) {
    currentSection = name;
    const section = sections[name];
    if (section && typeof section.show === 'function') section.show();
  }
}

function route() {
  go((location.hash || '#home').slice(1));
}

function showAbout() {
  for (const key of Object.keys(sections)) {
    document.getElementById(key).hidden = true;
    const link = document.querySelector(`[data-nav="${key}"]`);
    if (link) link.removeAttribute('aria-current');
  }
  document.getElementById('about').hidden = false;
  currentSection = null;
  invoke('app:version').then((version) => {
    if (typeof version === 'string') document.getElementById('about-version').textContent = version;
  }, () => {});
  document.getElementById('about-close').focus();
}

async function main() {
  showIdentity();
  await initLanguage();
  translate(document);
  document.getElementById('about-close').addEventListener('click', route);
  document.getElementById('titlebar').addEventListener('mousedown', (event) => {
    if (event.button === 0 && event.target === event.currentTarget) {
      invoke('window:start-dragging', { label: 'main' }).catch(() => {});
    }
  });
  window.addEventListener('hashchange', route);
  // A link to the section already in the address changes no hash: About,
  // shown over that section, gives way here.
  document.querySelectorAll('[data-nav]').forEach((link) => {
    link.addEventListener('click', () => { if (location.hash === '#' + link.dataset.nav) route(); });
  });
  listen('open-about', showAbout);
  // Another language chosen: the section on show draws its texts again.
  document.addEventListener('quillmorne:language', () => {
    updates.refresh();
    if (currentSection === null) return;
    currentSection = null;
    route();
  });
  listen('meeting://open', (id) => {
    location.hash = '#meetings';
    route();
    if (typeof id === 'string') meetings.open(id);
  });
  // The native side says "expired" also when nobody ever signed in; only a
  // session that existed sends the person to sign in again.
  listen('auth-session-expired', () => {
    const ended = session.hadSession();
    session.refresh().then(() => {
      if (!ended || session.get().authenticated) return;
      location.hash = '#account';
      route();
      account.expired();
    });
  });
  // Meeting mode lives in memory on the native side and its choices in the
  // account's settings: apply them whenever the account (and so the
  // settings) changes, the restored session at start included; in order.
  let meetingFor;
  let meetingApplied = Promise.resolve();
  session.onChange((s) => {
    const key = s.authenticated ? String(s.subject) : '';
    if (key === meetingFor) return;
    meetingFor = key;
    meetingApplied = meetingApplied.then(() => settings.applyMeetingMode()).catch(() => {});
  });

  for (const section of Object.values(sections)) {
    if (typeof section.init === 'function') section.init({ go: (name) => { location.hash = '#' + name; } });
  }
  updates.init();
  route();
  await session.refresh();
  startDictation();
  runtimeEvent('main', 'page_ready', { state: 'loaded', mode: environmentName() });
  document.documentElement.dataset.ready = 'true';
}

main();
