// Account: sign in by e-mail or in the browser (progress while the browser is
// waited for, its address with a copy button, cancel; Apple or Microsoft when
// the service offers them), the account, the team it acts for, its devices,
// sign out.
import { invoke, channel, errorCode } from '../bridge.js';
import { t } from '../i18n.js';
import { el, clear, statusFor, sentence, formatDate } from '../ui.js';
import { session } from './session.js';

let body = null;
let browserFlow = null; // { cancelled } while a browser sign-in runs
let lastMessage = null;

function failureText(error) {
  const code = errorCode(error);
  if (code && code.area === 'sign_in_cancelled') return t('account.cancelled');
  return t('account.failed', { reason: sentence(error) });
}

function signedOutView() {
  const email = el('input', { type: 'email', id: 'signin-email', autocomplete: 'username', required: true });
  const password = el('input', { type: 'password', id: 'signin-password', autocomplete: 'current-password', required: true });
  const submit = el('button', { type: 'submit', class: 'primary', id: 'signin-submit' }, t('account.signInEmail'));
  const line = el('p', { class: 'status', id: 'signin-status', role: 'status' });
  const s = statusFor(line);
  if (lastMessage) { s.fail(lastMessage); line.textContent = lastMessage; lastMessage = null; }
  const form = el('form', { class: 'signin', id: 'signin-form' },
    el('label', {}, t('account.email'), email),
    el('label', {}, t('account.password'), password),
    submit, line);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (!email.value.trim() || !password.value) return;
    submit.disabled = true;
    s.info(t('account.signingIn'));
    try {
      const status = await invoke('auth_sign_in_email', { email: email.value.trim(), password: password.value });
      password.value = '';
      await session.set(status);
      render();
    } catch (error) {
      line.textContent = failureText(error);
      line.dataset.kind = 'error';
    } finally {
      submit.disabled = false;
    }
  });

  const browserButton = el('button', { type: 'button', id: 'signin-browser' }, t('account.signInBrowser'));
  const browserBox = el('div', { id: 'browser-flow', hidden: true });
  browserButton.addEventListener('click', () => startBrowser(browserButton, browserBox));
  // The further providers the service offers now: asked each time the view
  // is drawn, shown only when it answered (no answer, no extra buttons).
  const providers = el('div', { class: 'inline', id: 'signin-providers' });
  invoke('auth_portal_providers').then((names) => {
    for (const name of Array.isArray(names) ? names : []) {
      if (name !== 'apple' && name !== 'microsoft') continue;
      const b = el('button', { type: 'button', dataset: { provider: name } }, t('account.signInWith.' + name));
      b.addEventListener('click', () => startBrowser(b, browserBox, name));
      providers.append(b);
    }
  }, () => {});
  return el('div', {}, el('p', {}, t('account.signedOut')), form,
    el('p', { class: 'divider' }, t('account.orBrowser')),
    el('div', { class: 'inline' }, browserButton, providers), browserBox);
}

async function startBrowser(button, box, provider) {
  const flow = { cancelled: false };
  browserFlow = flow;
  button.disabled = true;
  const line = el('p', { class: 'status', role: 'status', id: 'browser-status' },
    el('span', { class: 'spinner', 'aria-hidden': 'true' }), ' ', t('account.waitingBrowser'));
  const urlBox = el('div', { class: 'url-box', hidden: true, id: 'browser-url' });
  const cancel = el('button', { type: 'button', id: 'browser-cancel' }, t('common.cancel'));
  cancel.addEventListener('click', async () => {
    flow.cancelled = true;
    await invoke('auth_cancel_browser').catch(() => {});
    box.hidden = true;
    button.disabled = false;
    browserFlow = null;
  });
  clear(box).append(line, urlBox, cancel);
  box.hidden = false;
  const onReady = channel((message) => {
    if (!message || typeof message.url !== 'string') return;
    const code = el('code', { id: 'browser-url-text' }, message.url);
    const copy = el('button', { type: 'button' }, t('common.copy'));
    copy.addEventListener('click', () => invoke('copy_text', { text: message.url })
      .then(() => { copy.textContent = t('common.copied'); }, () => {}));
    clear(urlBox).append(el('span', { class: 'muted' }, t('account.browserAddress')), code, copy);
    urlBox.hidden = false;
  });
  try {
    const args = provider ? { openBrowser: true, provider, onReady } : { openBrowser: true, onReady };
    const status = await invoke('auth_begin_browser', args);
    if (flow.cancelled) return;
    await session.set(status);
    browserFlow = null;
    render();
  } catch (error) {
    if (flow.cancelled) return;
    browserFlow = null;
    clear(box).append(el('p', { class: 'status', dataset: { kind: 'error' }, role: 'status' }, failureText(error)));
    button.disabled = false;
  }
}

function devicesView() {
  const list = el('ul', { class: 'cards', id: 'devices' });
  const line = el('p', { class: 'status', role: 'status' });
  invoke('auth_list_devices').then((answer) => {
    const devices = Array.isArray(answer) ? answer : (answer && Array.isArray(answer.devices) ? answer.devices : []);
    for (const d of devices) {
      const revoke = el('button', { type: 'button', class: 'danger' }, t('account.revoke'));
      const item = el('li', {},
        el('span', { class: 'title' }, String(d.name || d.id), d.current ? el('span', { class: 'muted' }, ' · ', t('account.thisDevice')) : null),
        d.current ? el('span') : revoke,
        el('span', { class: 'meta' }, d.lastUsedAt ? t('account.lastUsed', { when: formatDate(Date.parse(d.lastUsedAt)) }) : ''));
      revoke.addEventListener('click', async () => {
        revoke.disabled = true;
        try { await invoke('auth_revoke_device', { id: String(d.id) }); item.remove(); } catch (e) { statusFor(line).fail(e); revoke.disabled = false; }
      });
      list.append(item);
    }
  }, (error) => statusFor(line).fail(error));
  return el('div', {}, el('h2', {}, t('account.devices')), list, line);
}

// The team the account acts for. The service names no memberships, so the
// person enters the team ID their team admin gave them; the team's own
// settings are read first, which the service answers only to a member.
function teamLabel(defaults) {
  const d = defaults && typeof defaults === 'object' ? defaults : {};
  for (const k of ['name', 'organizationName', 'organization_name', 'displayName', 'display_name']) {
    if (typeof d[k] === 'string' && d[k].trim()) return d[k].trim();
  }
  return '';
}

function teamFailure(error) {
  const code = errorCode(error);
  if (code && code.area === 'organization_defaults' && code.code === 'not_found') return t('account.team.notFound');
  if (code && code.area === 'organization_defaults' && code.code === 'forbidden') return t('account.team.forbidden');
  return sentence(error);
}

// A member's team: its settings answer (and may name it); a team without
// settings of its own is confirmed by its library, which also answers only
// to a member.
async function confirmTeam(id) {
  try {
    return await invoke('organization_get_defaults', { organizationId: id });
  } catch (error) {
    const code = errorCode(error);
    if (!code || code.area !== 'organization_defaults' || code.code !== 'not_found') throw error;
    try {
      await invoke('library_get_organization_content', { organizationId: id });
      return null;
    } catch (second) {
      const denied = errorCode(second);
      if (denied && denied.code === 'organization_access_denied') throw 'quillmorne_error:organization_defaults:forbidden';
      throw error;
    }
  }
}

function teamView() {
  const line = el('p', { class: 'status', role: 'status', id: 'team-status' });
  const s = statusFor(line);
  const current = el('p', { id: 'team-current' });
  const input = el('input', { type: 'text', id: 'team-id', spellcheck: 'false', autocomplete: 'off',
    placeholder: t('account.team.idPlaceholder'), 'aria-label': t('account.team.id') });
  const use = el('button', { type: 'button', class: 'primary', id: 'team-use' }, t('account.team.use'));
  const leave = el('button', { type: 'button', id: 'team-leave', hidden: true }, t('account.team.leave'));
  const show = (context, name) => {
    const chosen = context && typeof context.organizationId === 'string';
    current.textContent = chosen
      ? (name ? t('account.team.currentNamed', { name }) : t('account.team.current'))
      : t('account.team.none');
    leave.hidden = !chosen;
  };
  invoke('get_transcription_context').then(async (context) => {
    const id = context && typeof context.organizationId === 'string' ? context.organizationId : null;
    const defaults = id ? await invoke('organization_get_defaults', { organizationId: id }).catch(() => null) : null;
    show(context, teamLabel(defaults));
  }, () => show(null, ''));
  use.addEventListener('click', async () => {
    const id = input.value.trim();
    if (!id) { s.fail(t('account.team.enterId')); return; }
    use.disabled = true;
    s.busy();
    try {
      const defaults = await confirmTeam(id);
      const context = await invoke('auth_select_organization', { organizationId: id });
      input.value = '';
      show(context, teamLabel(defaults));
      s.ok(t('account.team.chosen'));
    } catch (error) {
      line.textContent = teamFailure(error);
      line.dataset.kind = 'error';
    } finally {
      use.disabled = false;
    }
  });
  leave.addEventListener('click', async () => {
    leave.disabled = true;
    try {
      const context = await invoke('auth_select_organization', { organizationId: null });
      show(context, '');
      s.ok(t('account.team.left'));
    } catch (error) {
      s.fail(error);
    } finally {
      leave.disabled = false;
    }
  });
  return el('div', { id: 'team' }, el('h2', {}, t('account.team.title')), current,
    el('p', { class: 'muted' }, t('account.team.hint')),
    el('div', { class: 'add-row' }, input, use, leave), line);
}

function signedInView(state) {
  const out = el('button', { type: 'button', id: 'signout' }, t('account.signOut'));
  const line = el('p', { class: 'status', role: 'status' });
  out.addEventListener('click', async () => {
    out.disabled = true;
    let failed = null;
    try {
      await invoke('auth_clear_session');
    } catch (error) {
      failed = error;
    }
    session.signedOut();
    await session.refresh();
    // A failure is said in the view the account's state now calls for,
    // not drawn over by it.
    if (failed) lastMessage = t('account.signOutFailed', { reason: sentence(failed) });
    render();
  });
  if (lastMessage) { line.textContent = lastMessage; line.dataset.kind = 'error'; lastMessage = null; }
  // Without a keyring the sign-in lasts for this run only: said here, once.
  const kept = state.keptForRunOnly === true
    ? el('p', { class: 'status', id: 'account-kept', dataset: { kind: 'info' } }, t('account.keptForRun'))
    : null;
  return el('div', {},
    el('div', { class: 'card row-between' },
      el('span', { id: 'account-name' }, t('account.signedInAs', { name: state.username || state.subject || '' })),
      out),
    kept, line, teamView(), devicesView());
}

export function render() {
  if (!body) return;
  const state = session.get();
  if (browserFlow && !state.authenticated) return;
  clear(body).append(state.authenticated ? signedInView(state) : signedOutView());
}

export function expired() {
  lastMessage = t('account.expired');
  render();
}

export function init() {
  body = document.getElementById('account-body');
  session.onChange(() => render());
}

export function show() {
  render();
}
