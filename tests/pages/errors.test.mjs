// The sentences a person reads for an error: only its code decides, the
// native side's words never do.
import { native, coded } from './support/page.mjs';
import { test } from 'node:test';
import assert from 'node:assert/strict';

const { sentence, setSessionEnded } = await import('../../pages/assets/js/ui.js');
const { t } = await import('../../pages/assets/js/i18n.js');
const { invoke, errorCode, isUnavailable } = await import('../../pages/assets/js/bridge.js');

test('each code gets its own sentence, its area\'s, or the general one', () => {
  const cases = [
    ['quillmorne_error:library:library_content_duplicate', 'error.library.library_content_duplicate'],
    // A code the service sent that has no sentence of its own.
    ['quillmorne_error:library:a_code_added_later', 'error.library.default'],
    ['quillmorne_error:meeting:capture', 'error.meeting.capture'],
    ['quillmorne_error:calendar:invalid_url', 'error.calendar.invalid_url'],
    // "not found" in a code is the calendar's word, not a missing command.
    ['quillmorne_error:calendar:not_found', 'error.calendar.not_found'],
    ['quillmorne_error:server_internal:HTTP 502', 'error.server_internal'],
    ['quillmorne_error:server_unreachable:Readiness request failed', 'error.server_unreachable'],
    ['quillmorne_error:sign_in_cancelled:', 'error.sign_in_cancelled'],
    ['quillmorne_error:sign_in:credentials', 'error.sign_in.credentials'],
    ['quillmorne_error:login_item:approval', 'error.login_item.approval'],
    ['quillmorne_error:keychain:failed', 'error.keychain'],
    ['quillmorne_error:updates:nothing_staged', 'error.updates.nothing_staged'],
    ['quillmorne_error:consent:field', 'error.consent.field'],
    ['quillmorne_error:organization_defaults:unavailable', 'error.organization_defaults'],
    ['quillmorne_error:transcription:account_changed', 'error.transcription.account_changed'],
    // The shell's refusals and a page without the bridge: unavailable.
    ['quillmorne_error:shell:not_found', 'common.unavailable'],
    ['quillmorne_error:shell:not_allowed', 'common.unavailable'],
    ['quillmorne_error:bridge:unavailable', 'common.unavailable'],
    // Faults of ours and areas nobody knows: the general sentence.
    ['quillmorne_error:internal:std::bad_alloc', 'error.generic'],
    ['quillmorne_error:an_area_added_later:x_y', 'error.generic'],
  ];
  for (const [error, key] of cases) {
    assert.notEqual(t(key), key, `no text for ${key}`);
    assert.equal(sentence(error), t(key), error);
  }
});

test('an error\'s words never choose a sentence', () => {
  // Plain texts reach the pages only as codes; their prose, English or
  // German, is never read.
  for (const error of [
    'email_sign_in:credentials', 'login item requires approval in System Settings',
    'command library_get not found', 'window:hide not allowed', 'Session expired',
    'Die Anmeldung hat sich geändert. Bitte die Aufnahme neu starten.', 'x_y:z',
    '{"error":"boom"}', { code: 5 }, { message: 'failed:field' }, '', null, undefined,
  ]) {
    assert.equal(sentence(error), t('error.generic'), JSON.stringify(error));
    assert.equal(isUnavailable(error), false, JSON.stringify(error));
  }
});

test('an ended sign-in reads as expired only after a session of this run', () => {
  setSessionEnded(() => true);
  assert.equal(sentence('quillmorne_error:sign_in_required:expired'), t('account.expired'));
  setSessionEnded(() => false);
  assert.equal(sentence('quillmorne_error:sign_in_required:expired'), t('common.signInFirst'));
  assert.equal(sentence('quillmorne_error:sign_in_required:required'), t('common.signInFirst'));
  setSessionEnded(() => true);
  assert.equal(sentence('quillmorne_error:sign_in_required:required'), t('common.signInFirst'));
});

test('a sentence a page made itself is shown as it is', () => {
  const own = t('settings.shortcut.invalid');
  assert.equal(sentence(own), own);
});

test('the bridge hands a page the code of a coded failure, other values as they are', async () => {
  const failures = [
    [coded('nothing_staged', 'quillmorne_error:updates:nothing_staged'), 'quillmorne_error:updates:nothing_staged'],
    [coded('command x not found', 'quillmorne_error:shell:not_found'), 'quillmorne_error:shell:not_found'],
    ['quillmorne_error:meeting:storage', 'quillmorne_error:meeting:storage'],
    ['database is locked', 'database is locked'],
    // A code that is not of our form is not taken for one.
    [{ code: 'boom', detail: [1, 2] }, { code: 'boom', detail: [1, 2] }],
  ];
  for (const [thrown, expected] of failures) {
    native.reset(() => { throw thrown; });
    await assert.rejects(invoke('updates_install_now'), (error) => {
      assert.deepEqual(error, expected);
      return true;
    });
  }
  native.reset(() => { throw coded('command x not found', 'quillmorne_error:shell:not_found'); });
  const refusal = await invoke('x').catch((error) => error);
  assert.equal(isUnavailable(refusal), true);
  assert.equal(sentence(refusal), t('common.unavailable'));
  assert.deepEqual(errorCode('quillmorne_error:library:offline'), { area: 'library', code: 'offline' });
});
