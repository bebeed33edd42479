// Library: vocabulary, snippets, packs and (with an organisation) the team
// library, each entry editable in place; import from a file. The native side
// keeps nothing: the library is read again after each change. A snippet's
// replacement keeps its line breaks (a text area to edit it, shown as
// written); deleting asks first, in the entry itself.
import { invoke } from '../bridge.js';
import { t } from '../i18n.js';
import { el, clear, statusFor } from '../ui.js';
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

// A field of the add and edit rows: a text area where line breaks belong.
function field(f, value) {
  const label = t(f.label);
  if (f.multiline) {
    const area = el('textarea', { rows: '3', placeholder: value === undefined ? label : null, 'aria-label': label });
    area.value = value || '';
    return area;
  }
  return el('input', { type: 'text', value, placeholder: value === undefined ? label : null, 'aria-label': label });
}

// shown: the entry as shown (a text or a node); name: how the question
// names it.
function entryRow(id, shown, name, onSave, onDelete, fields) {
  const view = shown instanceof Node ? shown : el('span', { class: 'text' }, shown);
  const line = el('span', { class: 'status', role: 'status' });
  const s = statusFor(line);
  const edit = el('button', { type: 'button', dataset: { action: 'edit' } }, t('common.edit'));
  const del = el('button', { type: 'button', class: 'danger', dataset: { action: 'delete' } }, t('common.delete'));
  const actions = el('span', { class: 'inline' }, edit, del);
  const li = el('li', { dataset: { entry: id || '' } }, view, actions, line);
  edit.addEventListener('click', () => {
    const inputs = fields.map((f) => field(f, f.value));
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
        // Saved: this editor is done (the redraw keeps only unsaved ones).
        form.replaceWith(view);
        formActions.replaceWith(actions);
        s.ok();
        reload();
      } catch (error) {
        s.fail(error);
        ok.disabled = false;
      }
    });
  });
  // Delete asks first: a question in the row (a dialog of the web view
  // would block the window).
  del.addEventListener('click', () => {
    if (li.querySelector('.confirm')) return;
    const yes = el('button', { type: 'button', class: 'danger', dataset: { action: 'confirm-delete' } }, t('common.delete'));
    const no = el('button', { type: 'button', dataset: { action: 'cancel-delete' } }, t('common.cancel'));
    const ask = el('span', { class: 'confirm', role: 'alert' }, el('span', {}, t('library.delete.ask', { name })), yes, no);
    actions.hidden = true;
    li.append(ask);
    no.focus();
    no.addEventListener('click', () => { ask.remove(); actions.hidden = false; del.focus(); });
    yes.addEventListener('click', async () => {
      yes.disabled = true;
      no.disabled = true;
      try {
        await onDelete();
        li.remove();
        reload();
      } catch (error) {
        ask.remove();
        actions.hidden = false;
        s.fail(error);
      }
    });
  });
  return li;
}

function addRow(fields, onAdd) {
  const inputs = fields.map((f) => field(f));
  const add = el('button', { type: 'button', class: 'primary' }, t('common.add'));
  const line = el('p', { class: 'status', role: 'status' });
  add.addEventListener('click', async () => {
    add.disabled = true;
    try {
      await onAdd(inputs.map((i) => i.value));
      inputs.forEach((i) => { i.value = ''; });
      statusFor(line).ok();
      // The list is drawn anew: the cursor waits in the new row's first
      // field for the next entry.
      const at = [...document.querySelectorAll('#library-body [data-add]')].indexOf(row);
      await reload();
      const fresh = document.querySelectorAll('#library-body [data-add]')[at];
      const next = fresh && fresh.querySelector('input, textarea');
      if (next && (document.activeElement === null || document.activeElement === document.body)) next.focus();
    } catch (error) {
      statusFor(line).fail(error);
    } finally {
      add.disabled = false;
    }
  });
  // Enter in a row of one-line fields (a term) adds, as the button does; a
  // snippet's row has its text still to come after the trigger.
  if (inputs.every((i) => i.tagName === 'INPUT')) for (const input of inputs) {
    input.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.isComposing) return;
      event.preventDefault();
      add.click();
    });
  }
  const row = el('div', { dataset: { add: '' } }, el('div', { class: 'add-row' }, inputs, add), line);
  return row;
}

function termsView(source, team) {
  const org = organizationId;
  const terms = pick(source, 'dictionary', 'terms', 'vocabulary');
  const list = el('ul', { class: 'entries' });
  for (const e of terms) {
    const term = typeof e === 'string' ? e : String(e.term || e.text || '');
    const id = e && e.id ? String(e.id) : null;
    list.append(entryRow(id, term, term,
      ([value]) => (team ? invoke('library_update_team_term', { organizationId: org, entryId: id, term: value })
        : invoke('library_update_term', { entryId: id, term: value })),
      () => (team ? invoke('library_delete_team_term', { organizationId: org, entryId: id })
        : invoke('library_delete_term', { entryId: id })),
      [{ label: 'library.term', value: term }]));
  }
  const empty = terms.length ? null : el('p', { class: 'muted empty' }, t('library.terms.empty'));
  return el('div', {}, addRow([{ label: 'library.term' }], ([term]) => (team
    ? invoke('library_add_team_term', { organizationId: org, term })
    : invoke('library_add_term', { term }))), empty, list);
}

function snippetsView(source, team) {
  const org = organizationId;
  const snippets = pick(source, 'snippets');
  const list = el('ul', { class: 'entries' });
  for (const e of snippets) {
    const trigger = String(e.trigger || '');
    const replacement = String(e.replacement || e.expansion || '');
    const id = e && e.id ? String(e.id) : null;
    const view = el('span', { class: 'text' }, trigger, ' → ', el('span', { class: 'replacement' }, replacement));
    list.append(entryRow(id, view, trigger,
      ([tr, rep]) => (team ? invoke('library_update_team_snippet', { organizationId: org, entryId: id, trigger: tr, replacement: rep })
        : invoke('library_update_snippet', { entryId: id, trigger: tr, replacement: rep })),
      () => (team ? invoke('library_delete_team_snippet', { organizationId: org, entryId: id })
        : invoke('library_delete_snippet', { entryId: id })),
      [{ label: 'library.trigger', value: trigger }, { label: 'library.replacement', value: replacement, multiline: true }]));
  }
  const empty = snippets.length ? null : el('p', { class: 'muted empty' }, t('library.snippets.empty'));
  return el('div', {}, addRow([{ label: 'library.trigger' }, { label: 'library.replacement', multiline: true }],
    ([trigger, replacement]) => (team
      ? invoke('library_add_team_snippet', { organizationId: org, trigger, replacement })
      : invoke('library_add_snippet', { trigger, replacement }))), empty, list);
}

// A pack's name as a person reads it: the service's name, else its id made
// into words ("medical-terms" reads "Medical terms").
// The packs every account has, named in the person's language.
const PACK_NAMES = { medical: 'library.pack.name.medical', legal: 'library.pack.name.legal',
  'it-terms': 'library.pack.name.itTerms', finance: 'library.pack.name.finance' };

export function packName(p, id) {
  for (const k of ['name', 'title', 'label']) if (p && typeof p[k] === 'string' && p[k].trim()) return p[k].trim();
  if (Object.prototype.hasOwnProperty.call(PACK_NAMES, id)) return t(PACK_NAMES[id]);
  const words = id.replace(/[_-]+/g, ' ').trim();
  return words ? words.charAt(0).toUpperCase() + words.slice(1) : t('library.pack.unnamed');
}

// A pack's snippets edited as a whole: rows of trigger and text, a row added
// or removed, all saved at once (the service replaces the list).
function packSnippetsEditor(id, snippets, line, close) {
  const list = el('div', { class: 'pack-snippets' });
  const addLine = (trigger, text) => {
    const tr = field({ label: 'library.trigger' }, trigger);
    const rep = field({ label: 'library.replacement', multiline: true }, text);
    const remove = el('button', { type: 'button', class: 'danger', dataset: { action: 'remove-snippet' } }, t('library.pack.removeSnippet'));
    const row = el('div', { class: 'add-row', dataset: { packSnippet: '' } }, tr, rep, remove);
    remove.addEventListener('click', () => row.remove());
    list.append(row);
  };
  for (const sn of snippets) addLine(String(sn.trigger || ''), String(sn.expansion || sn.replacement || ''));
  const more = el('button', { type: 'button', dataset: { action: 'add-snippet' } }, t('library.pack.addSnippet'));
  const save = el('button', { type: 'button', class: 'primary', dataset: { action: 'save' } }, t('common.save'));
  const cancel = el('button', { type: 'button', dataset: { action: 'cancel' } }, t('common.cancel'));
  more.addEventListener('click', () => addLine(undefined, undefined));
  cancel.addEventListener('click', () => { statusFor(line).clear(); close(); });
  save.addEventListener('click', async () => {
    const rows = [...list.querySelectorAll('[data-pack-snippet]')].map((row) => {
      const [tr, rep] = row.querySelectorAll('input, textarea');
      return { trigger: tr.value, replacement: rep.value };
    }).filter((sn) => sn.trigger.trim() || sn.replacement.trim());
    save.disabled = true;
    try {
      await invoke('library_set_pack_snippets', { packId: id, snippets: rows });
      statusFor(line).ok();
      reload();
    } catch (e) {
      statusFor(line).fail(e);
      save.disabled = false;
    }
  });
  return el('div', { class: 'pack-editor' }, list, el('span', { class: 'inline' }, more, save, cancel));
}

function packsView(source) {
  const packs = pick(source, 'packs', 'vocabularyPacks', 'vocabulary_packs');
  const list = el('ul', { class: 'entries' });
  for (const p of packs) {
    const id = String(p.id || p.packId || p.pack_id || '');
    const name = packName(p, id);
    const snippets = arr(p.snippets).filter((sn) => sn && typeof sn === 'object');
    const box = el('input', { type: 'checkbox', checked: p.enabled === true });
    const line = el('span', { class: 'status', role: 'status' });
    const edit = el('button', { type: 'button', dataset: { action: 'edit-pack' } }, t('library.pack.edit'));
    const reset = el('button', { type: 'button', dataset: { action: 'reset-pack' }, title: t('library.pack.resetHint') }, t('library.pack.reset'));
    const count = el('span', { class: 'meta' }, t('library.pack.snippetCount', { count: snippets.length }));
    const actions = el('span', { class: 'inline' }, edit, reset);
    const li = el('li', { dataset: { pack: id } }, el('label', { class: 'inline' }, box, name), count, actions, line);
    box.addEventListener('change', async () => {
      try { await invoke('library_set_pack', { packId: id, enabled: box.checked }); statusFor(line).ok(); } catch (e) { statusFor(line).fail(e); box.checked = !box.checked; }
    });
    // A reset loses the person's changes to the pack: asked first, in the
    // row, as a delete is.
    reset.addEventListener('click', () => {
      if (li.querySelector('.confirm')) return;
      const yes = el('button', { type: 'button', class: 'danger', dataset: { action: 'confirm-reset' } }, t('library.pack.reset'));
      const no = el('button', { type: 'button', dataset: { action: 'cancel-reset' } }, t('common.cancel'));
      const ask = el('span', { class: 'confirm', role: 'alert' }, el('span', {}, t('library.pack.resetAsk', { name })), yes, no);
      actions.hidden = true;
      li.append(ask);
      no.focus();
      no.addEventListener('click', () => { ask.remove(); actions.hidden = false; reset.focus(); });
      yes.addEventListener('click', async () => {
        yes.disabled = true;
        no.disabled = true;
        try {
          await invoke('library_reset_pack', { packId: id });
          statusFor(line).ok();
          reload();
        } catch (e) {
          ask.remove();
          actions.hidden = false;
          statusFor(line).fail(e);
        }
      });
    });
    edit.addEventListener('click', () => {
      actions.hidden = true;
      const editor = packSnippetsEditor(id, snippets, line, () => { editor.remove(); actions.hidden = false; });
      li.append(editor);
    });
    list.append(li);
  }
  return packs.length ? list : el('p', { class: 'muted empty' }, t('library.packs.empty'));
}

// The person's team preferences, as the service names them.
function prefsOf(raw) {
  const p = raw && typeof raw === 'object' ? raw : {};
  const flag = typeof p.team_enabled === 'boolean' ? p.team_enabled : p.teamEnabled;
  return {
    teamEnabled: flag !== false,
    disabledTermIds: arr(p.disabled_term_ids || p.disabledTermIds).map(String),
    disabledSnippetIds: arr(p.disabled_snippet_ids || p.disabledSnippetIds).map(String),
  };
}

async function savePrefs(next) {
  const answer = await invoke('library_set_team_preferences', next);
  teamPrefs = answer && typeof answer === 'object' ? answer : next;
}

// The service replaces the preferences as a whole: changes go one at a time,
// each on the answer to the one before, so a second switch flipped while
// the first is on its way does not undo the first.
let prefsQueue = Promise.resolve();
function changePrefs(change) {
  const run = prefsQueue.then(() => {
    const now = prefsOf(teamPrefs);
    change(now);
    return savePrefs(now);
  });
  prefsQueue = run.catch(() => {});
  return run;
}

// A team entry switched on or off for this person alone.
function teamSwitch(kind, id) {
  const prefs = prefsOf(teamPrefs);
  const key = kind === 'term' ? 'disabledTermIds' : 'disabledSnippetIds';
  const box = el('input', { type: 'checkbox', checked: !prefs[key].includes(id), dataset: { teamSwitch: id } });
  const line = el('span', { class: 'status', role: 'status' });
  box.addEventListener('change', async () => {
    const on = box.checked;
    const change = (now) => {
      const others = now[key].filter((x) => x !== id);
      now[key] = on ? others : [...others, id];
    };
    try { await changePrefs(change); statusFor(line).ok(); } catch (e) { statusFor(line).fail(e); box.checked = !on; }
  });
  return el('label', { class: 'check inline' }, box, t('library.team.use'), line);
}

function withSwitches(view, kind) {
  for (const li of view.querySelectorAll('[data-entry]')) {
    const id = li.dataset.entry;
    if (id) li.insertBefore(teamSwitch(kind, id), li.querySelector('.inline'));
  }
  return view;
}

function teamView() {
  if (!organizationId) return el('p', { class: 'muted' }, t('library.team.none'));
  if (!teamDoc) return el('p', { class: 'muted', id: 'team-unavailable' }, t('library.team.unreadable'));
  const prefs = prefsOf(teamPrefs);
  const box = el('input', { type: 'checkbox', checked: prefs.teamEnabled, id: 'team-enabled' });
  const line = el('span', { class: 'status', role: 'status' });
  box.addEventListener('change', async () => {
    const on = box.checked;
    try { await changePrefs((now) => { now.teamEnabled = on; }); statusFor(line).ok(); } catch (e) { statusFor(line).fail(e); box.checked = !on; }
  });
  return el('div', { id: 'team-library' }, el('label', { class: 'check' }, box, t('library.teamEnabled'), line),
    el('p', { class: 'muted' }, t('library.team.hint')),
    el('h2', {}, t('library.terms')), withSwitches(termsView(teamDoc, true), 'term'),
    el('h2', {}, t('library.snippets')), withSwitches(snippetsView(teamDoc, true), 'snippet'));
}

// Import: one term per line, or "trigger => replacement" for a snippet; a JSON
// file {terms:[...], snippets:[{trigger,replacement}]} is taken as it is.
// What cannot be an entry (empty, not a text, past the command's limits) is
// counted as skipped.
const IMPORT_TERMS = 1000;
const IMPORT_SNIPPETS = 200;
const filled = (v) => typeof v === 'string' && v.trim() !== '';

export function parseImport(text) {
  let terms = [];
  let snippets = [];
  let skipped = 0;
  let json = null;
  try { json = JSON.parse(text); } catch (_) { /* plain text */ }
  if (json && typeof json === 'object' && !Array.isArray(json)) {
    for (const term of arr(json.terms)) { if (filled(term)) terms.push(term); else skipped += 1; }
    for (const sn of arr(json.snippets)) {
      if (sn && filled(sn.trigger) && filled(sn.replacement)) snippets.push({ trigger: sn.trigger, replacement: sn.replacement });
      else skipped += 1;
    }
  } else {
    for (const raw of text.split(/\r?\n/)) {
      const lineText = raw.trim();
      if (!lineText) continue;
      const at = lineText.indexOf('=>');
      if (at < 0) { terms.push(lineText); continue; }
      const trigger = lineText.slice(0, at).trim();
      const replacement = lineText.slice(at + 2).trim();
      if (trigger && replacement) snippets.push({ trigger, replacement }); else skipped += 1;
    }
  }
  skipped += Math.max(0, terms.length - IMPORT_TERMS) + Math.max(0, snippets.length - IMPORT_SNIPPETS);
  terms = terms.slice(0, IMPORT_TERMS);
  snippets = snippets.slice(0, IMPORT_SNIPPETS);
  return { terms, snippets, skipped };
}

// What the import did, from the service's answer where it counts, else from
// what was sent.
function importReport(parsed, answer) {
  const count = (name, fallback) => (answer && typeof answer === 'object' && Number.isInteger(answer[name]) && answer[name] >= 0
    ? answer[name] : fallback);
  const terms = count('imported_terms', parsed.terms.length);
  const snippets = count('imported_snippets', parsed.snippets.length);
  const skipped = parsed.skipped + count('skipped', 0);
  const text = t('library.importedCount', { terms, snippets });
  return skipped > 0 ? text + ' ' + t('library.importSkipped', { count: skipped }) : text;
}

function importControl() {
  const input = el('input', { type: 'file', accept: '.txt,.csv,.json', hidden: true, id: 'library-import-file' });
  const button = el('button', { type: 'button', id: 'library-import' }, t('library.import'));
  const line = el('span', { class: 'status', role: 'status', id: 'library-import-status' });
  button.addEventListener('click', () => input.click());
  input.addEventListener('change', async () => {
    const file = input.files && input.files[0];
    if (!file) return;
    const s = statusFor(line);
    const parsed = parseImport(await file.text());
    input.value = '';
    if (parsed.terms.length === 0 && parsed.snippets.length === 0) { s.fail(t('library.importNothing')); return; }
    s.busy();
    button.disabled = true;
    try {
      const answer = await invoke('library_import', { terms: parsed.terms, snippets: parsed.snippets });
      await reload();
      // The list drew itself anew: the report goes into the new status line.
      const fresh = document.getElementById('library-import-status');
      statusFor(fresh || line).ok(importReport(parsed, answer));
    } catch (e) {
      s.fail(e);
    } finally {
      button.disabled = false;
    }
  });
  return el('div', { class: 'inline' }, button, input, line);
}

// What a person has typed and not sent yet: the open entry editors (by
// entry) and the add rows' fields (by place), with where the cursor was.
// A redraw (after another entry was added or saved) puts it back.
const valuesOf = (node) => [...node.querySelectorAll('input:not([type]), input[type="text"], textarea')].map((i) => i.value);
function unsent(body) {
  const editors = [];
  for (const li of body.querySelectorAll('li[data-entry]')) {
    const form = li.querySelector('.edit-row');
    if (form && li.dataset.entry) editors.push({ id: li.dataset.entry, values: valuesOf(form) });
  }
  const adds = [...body.querySelectorAll('[data-add]')].map(valuesOf);
  const active = document.activeElement;
  let focus = null;
  if (active && body.contains(active) && /^(INPUT|TEXTAREA)$/.test(active.tagName)) {
    const li = active.closest('li[data-entry]');
    const add = active.closest('[data-add]');
    if (li && li.querySelector('.edit-row')) focus = { entry: li.dataset.entry, at: [...li.querySelectorAll('input, textarea')].indexOf(active) };
    else if (add) focus = { add: [...body.querySelectorAll('[data-add]')].indexOf(add), at: [...add.querySelectorAll('input, textarea')].indexOf(active) };
  }
  return { editors, adds, focus };
}

function putBack(body, saved) {
  const entryRow = (id) => [...body.querySelectorAll('li[data-entry]')].find((li) => li.dataset.entry === id);
  for (const editor of saved.editors) {
    const li = entryRow(editor.id);
    const edit = li && li.querySelector('[data-action="edit"]');
    if (!edit) continue;  // the entry is gone
    edit.click();
    li.querySelectorAll('.edit-row input, .edit-row textarea').forEach((input, i) => {
      if (i < editor.values.length) input.value = editor.values[i];
    });
  }
  const rows = body.querySelectorAll('[data-add]');
  saved.adds.forEach((values, r) => {
    if (r < rows.length) rows[r].querySelectorAll('input, textarea').forEach((input, i) => { if (values[i]) input.value = values[i]; });
  });
  const f = saved.focus;
  const holder = f && (f.entry !== undefined ? entryRow(f.entry) : rows[f.add]);
  const field = holder && holder.querySelectorAll('input, textarea')[f.at];
  if (field) field.focus();
  else if (saved.editors.length && document.activeElement && body.contains(document.activeElement)) document.activeElement.blur();
}

let drawnTab = null;
function render() {
  const body = document.getElementById('library-body');
  const saved = drawnTab === tab ? unsent(body) : null;
  drawnTab = tab;
  drawBody();
  if (saved) putBack(body, saved);
}

function drawBody() {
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

// Reads run one after another may answer out of order: only the latest
// one draws the page (an earlier answer would bring back what was changed).
let generation = 0;
async function reload() {
  const mine = ++generation;
  const current = () => mine === generation;
  const s = statusFor(document.getElementById('library-status'));
  const body = document.getElementById('library-body');
  if (!session.get().authenticated) { doc = null; render(); s.info(t('common.signInFirst')); return; }
  // What shows meanwhile is the last read; it is drawn anew once this one
  // answers (an editor opened meanwhile closes).
  body.setAttribute('aria-busy', 'true');
  let next = null;
  let failure = null;
  try {
    next = await invoke('library_get');
  } catch (error) {
    failure = error;
  }
  let org = null;
  try {
    const ctx = await invoke('get_transcription_context');
    org = ctx && typeof ctx.organizationId === 'string' ? ctx.organizationId : null;
  } catch (_) { org = null; }
  let nextTeam = null;
  let nextPrefs = null;
  if (org) {
    nextTeam = await invoke('library_get_organization_content', { organizationId: org }).catch(() => null);
    nextPrefs = await invoke('library_get_team_preferences').catch(() => null);
  }
  if (!current()) return;
  body.removeAttribute('aria-busy');
  doc = next;
  organizationId = org;
  teamDoc = nextTeam;
  teamPrefs = nextPrefs;
  if (failure) s.failLoad(failure); else s.clear();
  render();
  if (failure) {
    // The service may be back in a moment: one click reads again.
    const retry = el('button', { type: 'button', id: 'library-retry' }, t('common.retry'));
    retry.addEventListener('click', () => { retry.disabled = true; reload(); });
    body.append(retry);
  }
}

export function init() {
  session.onChange(() => { if (!document.getElementById('library').hidden) reload(); });
}

export function show() {
  reload();
}
