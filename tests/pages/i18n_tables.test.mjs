// The string tables a page reads: only those of the languages it shows
// (English and German are always there), the others when the person
// chooses one or a page asks for every language; the text on show is the
// language asked for last, also while a table is still being read; and
// every table names every key.
import { register } from 'node:module';
import { MessageChannel } from 'node:worker_threads';
import { test } from 'node:test';
import assert from 'node:assert/strict';

// Every module loaded from here on, in order.
const loads = [];
const { port1, port2 } = new MessageChannel();
port1.on('message', (url) => loads.push(url));
port1.unref();
register('./support/loads.mjs', import.meta.url, { data: { port: port2 }, transferList: [port2] });

const { native, until } = await import('./support/page.mjs');
const i18n = await import('../../pages/assets/js/i18n.js');
const { t, lang, initLanguage, chooseLanguage, allTexts, everyLanguage, strings, missingKeys, LANGUAGE_KEY, LANGUAGE_EVENT } = i18n;

// The other languages' tables read so far, once every load before now has
// been told (a module loaded now is told after them).
let marks = 0;
async function tablesRead() {
  const mark = `data:text/javascript,export default ${++marks};`;
  await import(mark);
  await until(() => loads.includes(mark), 'the mark');
  return [...new Set(loads.map((url) => /\/i18n\/(\w+)\.js$/.exec(url)).filter(Boolean).map((m) => m[1]))].sort();
}

function nativeSide({ stored = null, system = 'en-US' } = {}) {
  const store = new Map(stored === null ? [] : [[LANGUAGE_KEY, stored]]);
  native.reset((name, args) => {
    if (name === 'get_system_ui_language') return system;
    if (name === 'store_get') return store.has(args.key) ? store.get(args.key) : null;
    if (name === 'store_set') { store.set(args.key, args.value); return null; }
    return null;
  });
}

test('a page in English or German reads no other table; a language chosen is read and shown at once', async () => {
  for (const [system, expected, cancel] of [['en-US', 'en', 'Cancel'], ['de-DE', 'de', 'Abbrechen']]) {
    nativeSide({ system });
    assert.equal(await initLanguage(), expected);
    assert.equal(t('common.cancel'), cancel);
    assert.deepEqual(await tablesRead(), [], system);
  }
  assert.equal(await chooseLanguage('it'), 'it');
  assert.equal(document.documentElement.lang, 'it');
  assert.equal(t('common.cancel'), (await strings('it'))['common.cancel']);
  assert.notEqual(t('common.cancel'), 'Cancel');
  assert.deepEqual(await tablesRead(), ['it']);
});

test('of two switches that overlap, the later one is shown even when the earlier table arrives last', async () => {
  nativeSide({ stored: 'en' });
  await initLanguage();
  const heard = [];
  const onLanguage = (event) => heard.push(event.detail);
  document.addEventListener('quillmorne:language', onLanguage);
  // French is not read yet: German, asked after it, is ready first.
  assert.ok(!(await tablesRead()).includes('fr'));
  native.emit(LANGUAGE_EVENT, 'fr');
  native.emit(LANGUAGE_EVENT, 'de');
  await until(() => lang() === 'de', 'German');
  await strings('fr');
  await until(() => loads.some((url) => url.endsWith('/i18n/fr.js')), 'the French table');
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(lang(), 'de');
  assert.equal(t('common.cancel'), 'Abbrechen');
  assert.deepEqual(heard, ['de']);
  document.removeEventListener('quillmorne:language', onLanguage);
});

test('every table names every key, and a label stored in any language is recognised', async () => {
  assert.deepEqual(await missingKeys(), []);
  await everyLanguage();
  const me = allTexts('meeting.me');
  assert.equal(me.length, 5);
  for (const code of ['en', 'de', 'fr', 'es', 'it']) {
    const table = await strings(code);
    assert.ok(me.includes(table['meeting.me']), code);
    assert.equal(Object.keys(table).length, Object.keys(await strings('en')).length, code);
  }
  assert.equal(await strings('pt'), null);
});
