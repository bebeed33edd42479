// Library: vocabulary, snippets, packs and (with an organisation) the team
// library, each entry editable in place; import from a file. The native side
// keeps nothing: the library is read again after each change.
import { invoke } from '../bridge.js';
import { t } from '../i18n.js';
import { el, clear, statusFor, sentence } from '../ui.js';
import { session } from './session.js';

let tab = 'terms';
let doc = null;
let organizationId = null;
let teamDoc = null;
let teamPrefs = null;

const arr = (v) => (Array.isArray(v) ? v : []);
function pick(obj, ...names) {
  for (const n of names) if (obj && Array.isArray(obj[n])) return obj[n];
  return [];
}

function entryRow(id, text, onSave, onDelete, fields) {
  const line = el('span', { class: 'status', role: 'status' });
  const s = statusFor(line);
  const view = el('span', { class: 'text' }, text);
  const edit = el('button', { type: 'button', dataset: { action: 'edit' } }, t('common.edit'));
  const del = el('button', { type: 'button', class: 'danger', dataset: { action: 'delete' } }, t('common.delete'));
  const actions = el('span', { class: 'inline' }, edit, del);
  const li = el('li', { dataset: { entry: id || '' } }, view, actions, line);
  edit.addEventListener('click', () => {
    const inputs = fields.map((f) => el('input', { type: 'text', value: f.value, 'aria-label': t(f.label) }));
    const ok = el('button', { type: 'button', class: 'primary', dataset: { action: 'save' } }, t('common.save'));
    const cancel = el('button', { type: 'button', dataset: { action: 'cancel' } }, t('common.cancel'));
    const form = el('span', { class: 'edit-row' }, inputs);
    const formActions = el('span', { class: 'inline' }, ok, cancel);
    view.replaceWith(form);
    actions.replaceWith(formActions);
    inputs[0].focus();
    cancel.addEventListener('click', () => {
      form.replaceWith(view);
      formActions.replaceWith(actions);
      s.clear();
    });
    ok.addEventListener('click', async () => {
      ok.disabled = true;
      try {
        await onSave(inputs.map((i) => i.value));
        s.ok();
        reload();
      } catch (error) {
        s.fail(error);
        ok.disabled = false;
      }
    });
  });
  del.addEventListener('click', async () => {
    del.disabled = true;
    try { await onDelete(); li.remove(); } catch (error) { s.fail(error); del.disabled = false; }
  });
  return li;
}

function addRow(fields, onAdd) {
  const inputs = fields.map((f) => el('input', { type: 'text', placeholder: t(f), 'aria-label': t(f) }));
  const add = el('button', { type: 'button', class: 'primary' }, t('common.add'));
  const line = el('p', { class: 'status', role: 'status' });
  add.addEventListener('click', async () => {
    add.disabled = true;
    try {
      await onAdd(inputs.map((i) => i.value));
      inputs.forEach((i) => { i.value = ''; });
      statusFor(line).ok();
      reload();
    } catch (error) {
      statusFor(line).fail(error);
    } finally {
      add.disabled = false;
    }
  });
  return el('div', { dataset: { add: '' } }, el('div', { class: 'add-row' }, inputs, add), line);
}

function termsView(source, team) {
  const org = organizationId;
  const terms = pick(source, 'dictionary', 'terms', 'vocabulary');
  const list = el('ul', { class: 'entries' });
  for (const e of terms) {
    const term = typeof e === 'string' ? e : String(e.term || e.text || '');
    const id = e && e.id ? String(e.id) : null;
    list.append(entryRow(id, term,
      ([value]) => (team ? invoke('library_update_team_term', { organizationId: org, entryId: id, term: value })
        : invoke('library_update_term', { entryId: id, term: value })),
      () => (team ? invoke('library_delete_team_term', { organizationId: org, entryId: id })
        : invoke('library_delete_term', { entryId: id })),
      [{ label: 'library.term', value: term }]));
  }
  return el('div', {}, addRow(['library.term'], ([term]) => (team
    ? invoke('library_add_team_term', { organizationId: org, term })
    : invoke('library_add_term', { term }))), list);
}

function snippetsView(source, team) {
  const org = organizationId;
  const snippets = pick(source, 'snippets');
  const list = el('ul', { class: 'entries' });
  for (const e of snippets) {
    const trigger = String(e.trigger || '');
    const replacement = String(e.replacement || e.expansion || '');
    const id = e && e.id ? String(e.id) : null;
    list.append(entryRow(id, `${trigger} → ${replacement}`,
      ([tr, rep]) => (team ? invoke('library_update_team_snippet', { organizationId: org, entryId: id, trigger: tr, replacement: rep })
        : invoke('library_update_snippet', { entryId: id, trigger: tr, replacement: rep })),
      () => (team ? invoke('library_delete_team_snippet', { organizationId: org, entryId: id })
        : invoke('library_delete_snippet', { entryId: id })),
      [{ label: 'library.trigger', value: trigger }, { label: 'library.replacement', value: replacement }]));
  }
  return el('div', {}, addRow(['library.trigger', 'library.replacement'], ([trigger, replacement]) => (team
    ? invoke('library_add_team_snippet', { organizationId: org, trigger, replacement })
    : invoke('library_add_snippet', { trigger, replacement }))), list);
}

function packsView(source) {
  const packs = pick(source, 'packs', 'vocabularyPacks', 'vocabulary_packs');
  const list = el('ul', { class: 'entries' });
  for (const p of packs) {
    const id = String(p.id || p.packId || p.pack_id || '');
    const box = el('input', { type: 'checkbox', checked: p.enabled === true });
    const line = el('span', { class: 'status', role: 'status' });
    const reset = el('button', { type: 'button' }, '↺');
    box.addEventListener('change', async () => {
      try { await invoke('library_set_pack', { packId: id, enabled: box.checked }); statusFor(line).ok(); } catch (e) { statusFor(line).fail(e); box.checked = !box.checked; }
    });
    reset.addEventListener('click', async () => {
      try { await invoke('library_reset_pack', { packId: id }); statusFor(line).ok(); reload(); } catch (e) { statusFor(line).fail(e); }
    });
    list.append(el('li', {}, el('label', { class: 'inline' }, box, String(p.name || p.title || id)), reset, line));
  }
  return list;
}

function teamView() {
  if (!organizationId) return el('p', { class: 'muted' }, t('common.unavailable'));
  const prefs = teamPrefs && typeof teamPrefs === 'object' ? teamPrefs : {};
  const box = el('input', { type: 'checkbox', checked: prefs.teamEnabled !== false });
  const line = el('span', { class: 'status', role: 'status' });
  box.addEventListener('change', async () => {
    try {
      await invoke('library_set_team_preferences', { teamEnabled: box.checked,
        disabledTermIds: arr(prefs.disabledTermIds), disabledSnippetIds: arr(prefs.disabledSnippetIds) });
      statusFor(line).ok();
    } catch (e) { statusFor(line).fail(e); box.checked = !box.checked; }
  });
  return el('div', {}, el('label', { class: 'check' }, box, t('library.teamEnabled'), line),
    el('h2', {}, t('library.terms')), termsView(teamDoc, true),
    el('h2', {}, t('library.snippets')), snippetsView(teamDoc, true));
}

// Import: one term per line, or "trigger => replacement" for a snippet; a JSON
// file {terms:[...], snippets:[{trigger,replacement}]} is taken as it is.
function parseImport(text) {
  try {
    const j = JSON.parse(text);
    if (j && typeof j === 'object') return { terms: arr(j.terms).map(String), snippets: arr(j.snippets) };
  } catch (_) { /* plain text */ }
  const terms = [];
  const snippets = [];
  for (const raw of text.split(/\r?\n/)) {
    const lineText = raw.trim();
    if (!lineText) continue;
    const at = lineText.indexOf('=>');
    if (at > 0) snippets.push({ trigger: lineText.slice(0, at).trim(), replacement: lineText.slice(at + 2).trim() });
    else terms.push(lineText);
  }
  return { terms, snippets };
}

function importControl() {
  const input = el('input', { type: 'file', accept: '.txt,.csv,.json', hidden: true });
  const button = el('button', { type: 'button' }, t('library.import'));
  const line = el('span', { class: 'status', role: 'status' });
  button.addEventListener('click', () => input.click());
  input.addEventListener('change', async () => {
    const file = input.files && input.files[0];
    if (!file) return;
    const parsed = parseImport(await file.text());
    try {
      await invoke('library_import', { terms: parsed.terms.slice(0, 1000), snippets: parsed.snippets.slice(0, 200) });
      statusFor(line).ok(t('library.imported'));
      reload();
    } catch (e) { statusFor(line).fail(e); }
    input.value = '';
  });
  return el('div', { class: 'inline' }, button, input, line);
}

function render() {
  const tabs = clear(document.getElementById('library-tabs'));
  const names = ['terms', 'snippets', 'packs'];
  if (organizationId) names.push('team');
  for (const name of names) {
    const b = el('button', { type: 'button', role: 'tab', 'aria-selected': String(tab === name), dataset: { tab: name } },
      t('library.' + name));
    b.addEventListener('click', () => { tab = name; render(); });
    tabs.append(b);
  }
  const body = clear(document.getElementById('library-body'));
  if (!doc) return;
  if (tab === 'terms') body.append(termsView(doc, false), importControl());
  else if (tab === 'snippets') body.append(snippetsView(doc, false), importControl());
  else if (tab === 'packs') body.append(packsView(doc));
  else body.append(teamView());
}

async function reload() {
  const s = statusFor(document.getElementById('library-status'));
  if (!session.get().authenticated) { doc = null; render(); s.info(t('common.signInFirst')); return; }
  try {
    doc = await invoke('library_get');
    s.clear();
  } catch (error) {
    doc = null;
    s.fail(error);
    document.getElementById('library-status').textContent = sentence(error);
  }
  try {
    const ctx = await invoke('get_transcription_context');
    organizationId = ctx && typeof ctx.organizationId === 'string' ? ctx.organizationId : null;
  } catch (_) { organizationId = null; }
  if (organizationId) {
    teamDoc = await invoke('library_get_organization_content', { organizationId }).catch(() => null);
    teamPrefs = await invoke('library_get_team_preferences').catch(() => null);
  }
  render();
}

export function init() {
  session.onChange(() => { if (!document.getElementById('library').hidden) reload(); });
}

export function show() {
  reload();
}
