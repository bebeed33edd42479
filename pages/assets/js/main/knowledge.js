// Knowledge pages, read-only, shown only when brain_access says so: the
// overview (title and counts), the list of pages, one page opened, and from
// a page (or the overview) the single entries it names, each opened in turn. The
// service's records are read for the fields a person reads; nothing is shown
// as the record itself.
import { invoke } from '../bridge.js';
import { t, allTexts, everyLanguage } from '../i18n.js';
import { el, clear, statusFor, formatDate } from '../ui.js';
import { session } from './session.js';

const TEXT_FIELDS = ['content', 'body', 'markdown', 'text', 'summary', 'description'];

// The readable text of a record: its first text field, or nothing.
function textOf(doc) {
  if (typeof doc === 'string') return doc;
  if (doc && typeof doc === 'object') {
    for (const k of TEXT_FIELDS) if (typeof doc[k] === 'string' && doc[k].trim()) return doc[k];
  }
  return '';
}

function itemsOf(index) {
  if (Array.isArray(index)) return index;
  if (index && typeof index === 'object') {
    for (const k of ['articles', 'items', 'entries', 'pages']) if (Array.isArray(index[k])) return index[k];
  }
  return [];
}

function countOf(value) {
  if (typeof value === 'number' && Number.isFinite(value) && value >= 0) return Math.floor(value);
  if (Array.isArray(value)) return value.length;
  return null;
}

// A title that only names the section (the service's generic word, in
// whatever language it has) adds nothing to the heading above it. Asked
// once everyLanguage() has resolved.
function ownTitle(title) {
  if (typeof title !== 'string' || !title.trim()) return null;
  const plain = title.trim().toLowerCase();
  return allTexts('knowledge.title').some((text) => text.toLowerCase() === plain) ? null : title.trim();
}

// The overview: its title, how many pages and entries, when it changed.
function overviewView(overview) {
  const o = overview && typeof overview === 'object' ? overview : {};
  const box = el('div', { class: 'knowledge-overview', id: 'knowledge-overview' });
  const title = ownTitle(o.title);
  if (title) box.append(el('h2', {}, title));
  const facts = [];
  const articles = countOf(o.articles);
  const entries = countOf(o.entries);
  if (articles !== null) facts.push(t('knowledge.articles', { count: articles }));
  if (entries !== null) facts.push(t('knowledge.entries', { count: entries }));
  const updated = typeof o.updatedAt === 'number' ? o.updatedAt : Date.parse(o.updatedAt);
  if (Number.isFinite(updated)) facts.push(t('knowledge.updated', { when: formatDate(updated) }));
  if (facts.length) box.append(el('p', { class: 'meta', id: 'knowledge-counts' }, facts.join(' · ')));
  const text = textOf(o);
  if (text) box.append(el('p', { class: 'prose' }, text));
  return box;
}

async function access() {
  const link = document.querySelector('[data-nav="knowledge"]');
  if (!session.get().authenticated) { link.hidden = true; return false; }
  const enabled = await invoke('brain_access').catch(() => false);
  link.hidden = enabled !== true;
  return enabled === true;
}

// The single entries a record names: objects with an id (and a title),
// under the first of these lists it has.
function entriesOf(doc) {
  if (!doc || typeof doc !== 'object') return [];
  for (const k of ['entries', 'sources', 'references']) {
    if (Array.isArray(doc[k])) {
      return doc[k].filter((e) => e && typeof e === 'object' && (typeof e.id === 'string' || typeof e.id === 'number'))
        .map((e) => ({ id: String(e.id), title: typeof e.title === 'string' && e.title.trim() ? e.title : t('knowledge.untitledEntry') }));
    }
  }
  return [];
}

function entryLinks(doc, article) {
  const entries = entriesOf(doc);
  if (!entries.length) return null;
  const list = el('ul', { class: 'knowledge-entries' });
  for (const e of entries) {
    const b = el('button', { type: 'button', class: 'link', dataset: { entry: e.id } }, e.title);
    b.addEventListener('click', () => openEntry(e.id, e.title, article));
    list.append(el('li', {}, b));
  }
  return el('div', {}, el('h3', {}, t('knowledge.entriesHeading')), list);
}

// Loads and opens may overlap (a slow page, then another clicked): only the
// latest one draws, so a late answer never replaces what was asked last.
let generation = 0;

// One entry, in place of the page that named it; "Back" returns to it.
async function openEntry(id, title, article) {
  const mine = ++generation;
  const s = statusFor(document.getElementById('knowledge-status'));
  const before = [...article.childNodes];
  try {
    const doc = await invoke('brain_entry', { id });
    if (mine !== generation) return;
    s.clear();
    const heading = (doc && typeof doc.title === 'string' && doc.title) || title;
    const back = el('button', { type: 'button', class: 'link', id: 'knowledge-back' }, t('knowledge.back'));
    back.addEventListener('click', () => clear(article).append(...before));
    const when = doc && (typeof doc.createdAt === 'number' ? doc.createdAt : Date.parse(doc.createdAt || doc.date));
    // append() writes a missing part as the text "null": leave it out.
    clear(article).append(...[back, el('h2', { id: 'knowledge-entry-title' }, heading),
      Number.isFinite(when) ? el('p', { class: 'meta' }, formatDate(when)) : null,
      el('div', { class: 'prose', id: 'knowledge-entry' }, textOf(doc) || t('knowledge.entryEmpty'))].filter(Boolean));
  } catch (error) { if (mine === generation) s.failLoad(error); }
}

async function openArticle(id, title, article) {
  const mine = ++generation;
  const s = statusFor(document.getElementById('knowledge-status'));
  try {
    const doc = await invoke('brain_wiki_article', { id });
    if (mine !== generation) return;
    s.clear();
    const heading = (doc && typeof doc.title === 'string' && doc.title) || title;
    clear(article).append(...[el('h2', {}, heading), el('div', { class: 'prose' }, textOf(doc)),
      entryLinks(doc, article)].filter(Boolean));
  } catch (error) { if (mine === generation) s.failLoad(error); }
}

export async function show() {
  const mine = ++generation;
  const body = clear(document.getElementById('knowledge-body'));
  const s = statusFor(document.getElementById('knowledge-status'));
  const open = await access();
  if (mine !== generation) return;
  if (!open) { s.info(t('knowledge.off')); return; }
  const nav = el('nav', { 'aria-label': t('knowledge.index'), id: 'knowledge-index' });
  const article = el('article', { id: 'knowledge-article' });
  try {
    const [overview, index] = await Promise.all([invoke('brain_overview').catch(() => null), invoke('brain_wiki_index'),
      everyLanguage()]);
    if (mine !== generation) return;
    s.clear();
    if (overview) body.append(overviewView(overview));
    const recent = overview ? entryLinks(overview, article) : null;
    if (recent) body.append(recent);
    const items = itemsOf(index).filter((item) => item && typeof item === 'object');
    if (items.length === 0) {
      body.append(el('p', { class: 'muted empty', id: 'knowledge-empty' }, t('knowledge.empty')));
      return;
    }
    body.append(nav, article);
    for (const item of items) {
      const id = String(item.id || item.slug || '');
      if (!id) continue;
      const title = typeof item.title === 'string' && item.title ? item.title : t('knowledge.untitled');
      const b = el('button', { type: 'button', class: 'link', dataset: { article: id } }, title);
      b.addEventListener('click', () => openArticle(id, title, article));
      nav.append(b);
    }
  } catch (error) { if (mine === generation) s.failLoad(error); }
}

export function init() {
  session.onChange(() => { access(); });
}
