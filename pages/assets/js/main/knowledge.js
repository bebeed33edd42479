// Knowledge pages, read-only, shown only when brain_access says so.
import { invoke } from '../bridge.js';
import { t } from '../i18n.js';
import { el, clear, statusFor } from '../ui.js';
import { session } from './session.js';

function textOf(doc) {
  if (typeof doc === 'string') return doc;
  if (doc && typeof doc === 'object') {
    for (const k of ['content', 'body', 'markdown', 'text', 'summary']) if (typeof doc[k] === 'string') return doc[k];
  }
  return JSON.stringify(doc, null, 2);
}

function itemsOf(index) {
  if (Array.isArray(index)) return index;
  if (index && typeof index === 'object') {
    for (const k of ['articles', 'items', 'entries', 'pages']) if (Array.isArray(index[k])) return index[k];
  }
  return [];
}

async function access() {
  const link = document.querySelector('[data-nav="knowledge"]');
  if (!session.get().authenticated) { link.hidden = true; return false; }
  const enabled = await invoke('brain_access').catch(() => false);
  link.hidden = enabled !== true;
  return enabled === true;
}

async function openArticle(id, article) {
  const s = statusFor(document.getElementById('knowledge-status'));
  try {
    const doc = await invoke('brain_wiki_article', { id });
    s.clear();
    clear(article).append(el('h2', {}, (doc && doc.title) || id), el('div', {}, textOf(doc)));
  } catch (error) { s.fail(error); }
}

export async function show() {
  const body = clear(document.getElementById('knowledge-body'));
  const s = statusFor(document.getElementById('knowledge-status'));
  if (!(await access())) { s.info(t('knowledge.off')); return; }
  const nav = el('nav', { 'aria-label': t('knowledge.index') });
  const article = el('article', {});
  body.append(nav, article);
  try {
    const [overview, index] = await Promise.all([invoke('brain_overview').catch(() => null), invoke('brain_wiki_index')]);
    if (overview) article.append(el('div', {}, textOf(overview)));
    for (const item of itemsOf(index)) {
      const id = String(item.id || item.slug || '');
      const b = el('button', { type: 'button', class: 'link' }, String(item.title || id));
      b.addEventListener('click', () => openArticle(id, article));
      nav.append(b);
    }
    s.clear();
  } catch (error) { s.fail(error); }
}

export function init() {
  session.onChange(() => { access(); });
}
