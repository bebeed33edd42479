// The string tables: a key's text in the current language, English where a
// language lacks one, placeholders filled in, and the language chosen from
// the person's choice, else the system's.
import { native, until } from './support/page.mjs';
import { test } from 'node:test';
import assert from 'node:assert/strict';

const i18n = await import('../../pages/assets/js/i18n.js');
const { t, lang, initLanguage, chooseLanguage, systemLanguage, languageChoice, LANGUAGE_KEY, LANGUAGE_EVENT } = i18n;

// A native side with a store and a system language.
function nativeSide({ stored = null, system = 'en-US', refuseStore = false } = {}) {
  const store = new Map(stored === null ? [] : [[LANGUAGE_KEY, stored]]);
  native.reset((name, args) => {
    if (name === 'get_system_ui_language') {
      if (system instanceof Error) throw system;
      return system;
    }
    if (name === 'store_get') return store.has(args.key) ? store.get(args.key) : null;
    if (name === 'store_set') {
      if (refuseStore) throw 'database is locked';
      store.set(args.key, args.value);
      return null;
    }
    return null;
  });
  return store;
}

test('the language is the stored choice, else the system\'s, else English', async () => {
  const cases = [
    [{ stored: 'fr', system: 'de-DE' }, 'fr'],
    [{ stored: null, system: 'de-DE' }, 'de'],
    [{ stored: null, system: 'it' }, 'it'],
    [{ stored: null, system: 'ES_es' }, 'es'],
    // A system language the pages do not speak, or none at all.
    [{ stored: null, system: 'pt-BR' }, 'en'],
    [{ stored: null, system: 42 }, 'en'],
    [{ stored: null, system: new Error('no answer') }, 'en'],
    // A stored value that is no language of ours counts as no choice.
    [{ stored: 'klingon', system: 'de' }, 'de'],
    [{ stored: { code: 'fr' }, system: 'it-IT' }, 'it'],
  ];
  for (const [side, expected] of cases) {
    nativeSide(side);
    assert.equal(await initLanguage(), expected, JSON.stringify(side));
    assert.equal(lang(), expected);
    assert.equal(document.documentElement.lang, expected);
  }
});

test('a text in the current language, English where it has none, the key where nobody has one', async () => {
  nativeSide({ stored: 'de' });
  await initLanguage();
  assert.equal(t('common.cancel'), 'Abbrechen');
  assert.equal(t('no.such.key'), 'no.such.key');
  nativeSide({ stored: 'en' });
  await initLanguage();
  assert.equal(t('common.cancel'), 'Cancel');
});

test('placeholders are filled by name; unknown ones stay, extra values are ignored', async () => {
  nativeSide({ stored: 'en' });
  await initLanguage();
  assert.equal(t('account.signedInAs', { name: 'Ada' }), 'Signed in as Ada');
  assert.equal(t('account.signedInAs', { other: 'x' }), 'Signed in as {name}');
  assert.equal(t('account.signedInAs', { name: 0 }), 'Signed in as 0');
  // A value that looks like a placeholder is not filled again.
  assert.equal(t('account.signedInAs', { name: '{name}' }), 'Signed in as {name}');
  assert.equal(t('common.refused', { reason: '$& $1' }), 'Not saved. $& $1');
});

test('a choice is stored, applied at once and told to the other windows; a refused store changes nothing', async () => {
  const store = nativeSide({ stored: null, system: 'en' });
  await initLanguage();
  let heard = null;
  const onLanguage = (event) => { heard = event.detail; };
  document.addEventListener('quillmorne:language', onLanguage);
  assert.equal(await chooseLanguage('it'), 'it');
  assert.equal(store.get(LANGUAGE_KEY), 'it');
  assert.equal(languageChoice(), 'it');
  assert.equal(heard, 'it');
  assert.ok(native.calls.some((c) => c.name === 'event:emit' && c.args.event === LANGUAGE_EVENT && c.args.payload === 'it'));

  // Back to the system's language: null is stored.
  assert.equal(await chooseLanguage(null), 'en');
  assert.equal(store.get(LANGUAGE_KEY), null);
  assert.equal(languageChoice(), null);

  nativeSide({ stored: 'de', refuseStore: true });
  await initLanguage();
  await assert.rejects(chooseLanguage('fr'));
  assert.equal(lang(), 'de');
  document.removeEventListener('quillmorne:language', onLanguage);
});

test('another window\'s choice is followed', async () => {
  nativeSide({ stored: 'en', system: 'es' });
  await initLanguage();
  native.emit(LANGUAGE_EVENT, 'fr');
  await until(() => lang() === 'fr', 'French');
  assert.equal(languageChoice(), 'fr');
  native.emit(LANGUAGE_EVENT, null);
  await until(() => lang() === 'es', 'the system\'s language');
  assert.equal(languageChoice(), null);
  assert.equal(await systemLanguage(), 'es');
});
