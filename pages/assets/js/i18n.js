// Strings of the pages, one table per language. The language is the one the
// person chose in Settings, otherwise the UI language the native side reports
// (the five the application menu knows; anything else is English).
import { invoke, listen } from './bridge.js';
import fr from './i18n/fr.js';
import es from './i18n/es.js';
import it from './i18n/it.js';

const en = {
  'nav.home': 'Home',
  'nav.meetings': 'Meetings',
  'nav.library': 'Library',
  'nav.knowledge': 'Knowledge',
  'nav.account': 'Account',
  'nav.settings': 'Settings',
  'nav.sections': 'Sections',
  'about.title': 'About',
  'about.version': 'Version',
  'about.environment': 'Environment',
  'about.madeBy': 'Made by',
  'common.saved': 'Saved.',
  'common.saving': 'Saving…',
  'common.refused': 'Not saved. {reason}',
  'common.unavailable': 'Not available in this version.',
  'common.loading': 'Loading…',
  'common.retry': 'Try again',
  'common.cancel': 'Cancel',
  'common.close': 'Close',
  'common.copy': 'Copy',
  'common.copied': 'Copied.',
  'common.delete': 'Delete',
  'common.edit': 'Edit',
  'common.save': 'Save',
  'common.add': 'Add',
  'common.open': 'Open',
  'common.fix': 'Fix',
  'common.signInFirst': 'Sign in to use this.',
  'common.error': 'Something went wrong: {reason}',
  'home.title': 'Dictation',
  'home.ready': 'Ready to dictate.',
  'home.notReady': 'A few things need attention before you can dictate.',
  'home.try': 'Try it: hold {shortcut} in any text field, speak, and let go.',
  'home.check.signedIn': 'Signed in',
  'home.check.accessibility': 'Accessibility',
  'home.check.microphone': 'Microphone',
  'home.check.inputMonitoring': 'Input monitoring',
  'home.check.service': 'Service reachable',
  'home.check.hotkeys': 'Keyboard shortcut active',
  'home.guide.title': 'Allow quillmorne',
  'home.guide.detail': 'Drag the icon into the list, then switch it on.',
  'home.shortcuts': 'Your shortcuts',
  'home.refresh': 'Check again',
  'account.title': 'Account',
  'account.signedInAs': 'Signed in as {name}',
  'account.signedOut': 'Not signed in.',
  'account.email': 'E-mail',
  'account.password': 'Password',
  'account.signInEmail': 'Sign in',
  'account.orBrowser': 'or',
  'account.signInBrowser': 'Sign in with the browser',
  'account.waitingBrowser': 'Waiting for the browser… Finish signing in there.',
  'account.browserAddress': 'If no browser opened, open this address:',
  'account.signOut': 'Sign out',
  'account.signingIn': 'Signing in…',
  'account.devices': 'Signed-in devices',
  'account.thisDevice': 'this device',
  'account.revoke': 'Sign out device',
  'account.lastUsed': 'last used {when}',
  'account.cancelled': 'Sign-in cancelled.',
  'account.failed': 'Sign-in failed: {reason}',
  'account.wrongPassword': 'E-mail or password is not correct.',
  'account.expired': 'Your sign-in expired. Please sign in again.',
  'settings.title': 'Settings',
  'settings.shortcuts': 'Dictation shortcuts',
  'settings.shortcut.flow': 'Dictate',
  'settings.shortcut.true': 'Second shortcut',
  'settings.shortcut.record': 'Change',
  'settings.shortcut.recording': 'Press the keys… (Escape cancels)',
  'settings.shortcut.invalid': 'That combination cannot be used.',
  'keys.space': 'Space',
  'settings.escape': 'Escape key',
  'settings.escape.on': 'Escape cancels a dictation and dismisses the bubble',
  'settings.microphone': 'Microphone',
  'settings.mic.automatic': 'Choose the best microphone automatically',
  'settings.mic.device': 'Device',
  'settings.mic.default': 'System default',
  'settings.mic.test': 'Test',
  'settings.mic.compare': 'Compare microphones',
  'settings.mic.comparing': 'Speak for four seconds…',
  'settings.mic.best': 'Best: {name}',
  'settings.mic.muted': 'The microphone is muted or turned down.',
  'settings.mic.holders': 'Also using a microphone: {apps}',
  'settings.mic.lidClosed': 'The lid is closed: the built-in microphone cannot hear you.',
  'settings.mic.denied': 'Microphone access was refused.',
  'settings.behaviour': 'While dictating',
  'settings.mute': 'Mute other audio while dictating',
  'settings.clipboard': 'Restore the clipboard after pasting',
  'settings.sound': 'Play a sound when ready',
  'settings.general': 'General',
  'settings.autoLaunch': 'Start at login',
  'settings.logs': 'Keep logs for',
  'settings.days': 'days',
  'settings.meetings': 'Meeting notes',
  'settings.meetingMode': 'Offer to take notes in calls',
  'settings.meetingDetect': 'Detect calls automatically',
  'settings.meetingHotkey': 'Meeting hot keys (Control+Option)',
  'settings.meetingProtect': 'Hide the meeting window from screen sharing',
  'settings.bubble': 'Bubble position',
  'settings.bubble.place': 'Choose on screen…',
  'settings.bubble.bottom': 'Bottom',
  'settings.bubble.top': 'Top',
  'settings.bubble.left': 'Left',
  'settings.bubble.right': 'Right',
  'settings.language': 'Language',
  'settings.language.system': 'System language',
  'meetings.title': 'Meetings',
  'meetings.search': 'Search meetings',
  'meetings.empty': 'No meetings yet.',
  'meetings.noResults': 'Nothing found.',
  'meetings.delete.confirm': 'Delete “{title}”? This cannot be undone.',
  'meetings.back': 'All meetings',
  'meetings.transcript': 'Transcript',
  'meetings.frames': 'Screen',
  'meetings.recording': 'Recording',
  'meetings.untitled': 'Untitled meeting',
  'meetings.start': 'Start meeting notes',
  'library.title': 'Library',
  'library.terms': 'Vocabulary',
  'library.snippets': 'Snippets',
  'library.packs': 'Packs',
  'library.team': 'Team',
  'library.term': 'Word or phrase',
  'library.trigger': 'Trigger',
  'library.replacement': 'Replacement',
  'library.import': 'Import from file…',
  'library.imported': 'Imported.',
  'library.teamEnabled': 'Use the team library',
  'library.enabled': 'On',
  'knowledge.title': 'Knowledge',
  'knowledge.off': 'Knowledge pages are not enabled for your account.',
  'knowledge.index': 'Index',
  'updates.idle': 'Up to date ({version})',
  'updates.checking': 'Checking for updates…',
  'updates.downloading': 'Downloading {version}… {progress}',
  'updates.ready': 'Update {version} is ready',
  'updates.installing': 'Installing…',
  'updates.disabled': 'Version {version}',
  'updates.error': 'Update failed',
  'updates.paused': 'Updates paused after failed installs',
  'updates.check': 'Check',
  'updates.install': 'Restart to update',
  'updates.later': 'Later',
  'updates.updatedFrom': 'Updated from {version}',
  'updates.dismiss': 'OK',
  'overlay.listening': 'Listening',
  'overlay.processing': 'Writing…',
  'overlay.inserted': 'Inserted',
  'overlay.error': 'Did not work',
  'overlay.fallback': 'Could not paste here. Your text:',
  'overlay.copy': 'Copy',
  'overlay.copied': 'Copied',
  'overlay.secureInput': 'A password field is active. Your text:',
  'dictation.error.signIn': 'Please sign in first.',
  'dictation.error.mic': 'No microphone.',
  'dictation.error.service': 'The service did not answer.',
  'dictation.error.empty': 'Nothing heard.',
  'meeting.offer': '{app} call',
  'meeting.offerBrowser': '{app} in {browser}',
  'meeting.take': 'Take notes',
  'meeting.decline': 'Not now',
  'meeting.start': 'Start',
  'meeting.pause': 'Pause',
  'meeting.resume': 'Resume',
  'meeting.stop': 'Stop',
  'meeting.finish': 'Save',
  'meeting.discard': 'Discard',
  'meeting.consent': 'Post note-taking notice',
  'meeting.consentText': 'Hi, I am taking notes of this call with quillmorne.',
  'meeting.consentDone': 'Notice posted.',
  'meeting.me': 'You',
  'meeting.them': 'Others',
  'meeting.record': 'Keep a recording',
  'meeting.screen': 'Include the screen',
  'meeting.notEnabled': 'Meeting notes are not enabled for your account.',
  'meeting.offline': 'The service is not reachable.',
  'meeting.saved': 'Notes saved.',
  'meeting.permissionMissing': 'Allow {what} to take notes.',
  'meeting.close': 'Close',
  'meeting.idle': 'No meeting yet.',
  'meeting.live': 'Live',
  'meeting.paused': 'Paused',
  'meeting.stopped': 'Stopped',
  'tray.open': 'Open quillmorne',
  'tray.quit': 'Quit',
  'placement.title': 'Where should the bubble appear?',
  'placement.done': 'Done',
  'error.library.invalid_library_content': 'The entry is empty or too long. Shorten it and try again.',
  'error.library.library_content_not_found': 'This entry no longer exists. The list shows what is left.',
  'error.library.library_content_duplicate': 'This entry is already in the library.',
  'error.library.library_content_limit_reached': 'The library is full. Delete entries you no longer need, then try again.',
  'error.library.vocabulary_pack_limit_reached': 'No more packs can be switched on. Switch one off first.',
  'error.library.vocabulary_pack_not_found': 'This pack does not exist.',
  'error.library.pack_limit': 'This pack is full. Remove an entry from it first.',
  'error.library.team_content_locked': 'Only team admins can change the team library. Ask one of them.',
  'error.library.organization_access_denied': 'You are not a member of this team.',
  'error.library.not_supported': 'The service does not offer this yet.',
  'error.library.unavailable': 'The library cannot be reached right now. Try again in a few minutes.',
  'error.meeting.offline': 'The service is not reachable. Check your internet connection and try again.',
  'error.meeting.not_enabled': 'Meeting notes are not enabled for your account.',
  'error.meeting.unavailable': 'Meeting notes are not available right now. Try again in a few minutes.',
  'error.meeting.storage': 'The meeting could not be stored. Check that the disk has free space, then save again.',
  'meeting.recording.failed.disk_full': 'The recording stopped: the disk is full. The recording up to {kept} is kept and the notes go on. Free up some space before the next meeting.',
  'meeting.recording.failed.write_failed': 'The recording stopped: the audio could not be saved. The recording up to {kept} is kept and the notes go on.',
  'meeting.recording.unavailable.disk_full': 'This meeting is not being recorded: the disk is full. The notes go on; free up some space to record the next meeting.',
  'meeting.recording.unavailable.write_failed': 'This meeting is not being recorded: the recording could not be created. The notes go on.',
  'recordings.title': 'Recovered recordings',
  'recordings.intro': 'These meetings were still being recorded when the app ended. Keep a recording to find it among your meetings, or throw it away.',
  'recordings.entry': 'Unfinished recording',
  'recordings.until': 'recorded until {date}',
  'recordings.withScreen': 'with screen pictures',
  'recordings.keep': 'Keep',
  'recordings.keeping': 'Saving the recording…',
  'recordings.kept': 'The recording is now among your meetings.',
  'recordings.discard': 'Throw away',
  'recordings.discardAsk': 'Throw this recording away? It cannot be brought back.',
  'recordings.discarded': 'The recording was thrown away.',
  'recordings.meetingTitle': 'Recovered recording of {date}',
  'updates.lastChecked': 'Last checked {when}',
  'settings.mic.score': '{name}: {voiced} frames of speech',
  'meeting.finishing.recording': 'Saving the recording…',
  'meeting.finishing.notes': 'Saving the notes…',
  'meetings.delete.ask': 'Delete “{title}”?',
  'meetings.kind.title': 'Title',
  'meetings.kind.summary': 'Summary',
  'meetings.kind.line': 'Transcript',
  'meetings.kind.note': 'Note',
  'meetings.kind.screen': 'Screen',
  'meetings.kind.report': 'Report',
  'keys.left': 'left',
  'keys.right': 'right',
  // ---- Errors as sentences (ui.js sentence()), and the meetings, library,
  // knowledge and microphone pages.
  'error.generic': 'Something went wrong. Try again; if it keeps happening, restart quillmorne.',
  'error.timeout': 'This took too long. Check your internet connection and try again.',
  'error.server_unreachable': 'The quillmorne service cannot be reached. Check your internet connection and try again.',
  'error.server_internal': 'The quillmorne service had a problem. Try again in a few minutes.',
  'error.secureConnection': 'A secure connection to the service could not be made. Restart quillmorne and try again.',
  'error.sign_in_cancelled': 'Sign-in was cancelled. Start it again when you are ready.',
  'error.signIn.credentials': 'The e-mail address or the password is not correct. Check both and try again.',
  'error.signIn.unavailable': 'Signing in does not work right now. Try again in a few minutes.',
  'error.signIn.browser': 'Signing in with the browser did not finish. Try again, or sign in with your e-mail address.',
  'error.signIn.answer': 'The service answered the sign-in in a way quillmorne does not understand. Try again in a few minutes.',
  'error.signIn.stored': 'Your stored sign-in could not be used. Please sign in again.',
  'error.keychain': 'The system keychain could not be used. Unlock it or restart your Mac, then sign in again.',
  'error.library.default': 'The library cannot be reached right now. Try again in a few minutes.',
  'error.library.offline': 'The library cannot be reached. Check your internet connection and try again.',
  'error.library.account_changed': 'You signed in with another account meanwhile. Open the library again.',
  'error.brain.default': 'Knowledge pages cannot be loaded right now. Try again in a few minutes.',
  'error.brain.offline': 'Knowledge pages cannot be loaded. Check your internet connection and try again.',
  'error.brain.account_changed': 'You signed in with another account meanwhile. Open the knowledge pages again.',
  'error.brain.unknown_entry': 'This page no longer exists. Choose another one from the list.',
  'error.brain.not_supported': 'The service does not offer knowledge pages yet.',
  'error.calendar.default': 'The calendar could not be read. Check its address and try again.',
  'error.calendar.invalid_url': 'This is not a calendar address. Copy the address that starts with https or webcal.',
  'error.calendar.not_calendar': 'This address does not lead to a calendar. Copy the calendar’s subscription address.',
  'error.calendar.not_found': 'No calendar was found at this address. Check the address and try again.',
  'error.calendar.denied': 'The calendar refused access. Check that the address is shared, then try again.',
  'error.calendar.too_large': 'This calendar is too large to read.',
  'error.meeting.default': 'Meeting notes ran into a problem. Close the meeting window and start again.',
  'error.meeting.capture': 'The sound of the meeting could not be recorded. Check the microphone in Settings, then start again.',
  'error.meeting.no_recording': 'This meeting has no recording.',
  'error.meeting.no_display': 'No screen was found for the meeting window. Connect a display and try again.',
  'error.meeting.window': 'The meeting window could not be opened. Try again.',
  'error.organization_defaults.default': 'Your team’s settings could not be loaded. Try again in a few minutes.',
  'error.consent.no_call': 'No call is running, so no notice was posted.',
  'error.consent.unsupported': 'This call app does not let quillmorne post a notice. Tell the others yourself.',
  'error.consent.message': 'The notice is empty or too long. Shorten it and try again.',
  'error.consent.accessibility': 'Allow quillmorne under Accessibility in System Settings to post the notice.',
  'error.consent.activate': 'The call window could not be brought to the front. Click into the call, then try again.',
  'error.consent.field': 'The call’s chat field was not found. Open the call’s chat, then try again.',
  'error.updates.recording': 'The update waits until your dictation or meeting has ended.',
  'error.updates.nothing_staged': 'No update is ready to install. Check for updates again.',
  'error.updates.install_failed': 'The update could not be installed. Try again later, or download quillmorne anew.',
  'error.loginItem.approval': 'Allow quillmorne under Login Items in System Settings, then switch this on again.',
  'error.loginItem.failed': 'Starting at login could not be changed. Try again, or change it under Login Items in System Settings.',
  'error.loginItem.unavailable': 'Starting at login needs a newer macOS.',
  'error.mic.compare': 'The microphones could not be compared. Try again.',
  'error.storage': 'Your data could not be saved on this Mac. Check that the disk has free space, then try again.',
  'common.loadFailed': 'Could not load. {reason}',
  'settings.logs.range': 'Choose from 1 to 365 days.',
  'settings.mic.use': 'Use this microphone',
  'settings.mic.using': 'Now using {name}.',
  'settings.mic.stop': 'Stop test',
  'meeting.device.me.failed': 'Your microphone stopped working. Check that it is connected, then stop and start the notes again.',
  'meeting.device.them.failed': 'The call’s sound stopped reaching quillmorne. Stop and start the notes again.',
  'meeting.device.me.denied': 'quillmorne may not use the microphone. Allow it under Privacy & Security in System Settings.',
  'meeting.device.them.denied': 'quillmorne may not record the call’s sound. Allow it under Privacy & Security in System Settings.',
  'meeting.device.me.silent': 'Your microphone hears nothing. Check that it is not muted.',
  'meeting.device.them.silent': 'The call is silent. Check that its sound is playing.',
  'meetings.hits': 'Places found: {count}',
  'meetings.copy': 'Copy notes',
  'meetings.copied': 'The notes are on the clipboard.',
  'meetings.deleted': 'Meeting deleted.',
  'meetings.app': '{app} call',
  'library.importedCount': 'Imported. Words: {terms}, snippets: {snippets}.',
  'library.importSkipped': 'Skipped: {count} (empty, already in the library, or over its limit).',
  'library.importNothing': 'The file holds nothing to import. Put one word per line, or “trigger => replacement” for a snippet.',
  'library.delete.ask': 'Delete “{name}”?',
  'library.terms.empty': 'No words yet. Add names and terms that dictation should spell your way.',
  'library.snippets.empty': 'No snippets yet. Add a trigger and the text it should become.',
  'library.packs.empty': 'No packs are offered for your account.',
  'knowledge.empty': 'No knowledge pages yet. They appear here as your notes grow.',
  'knowledge.articles': 'Pages: {count}',
  'knowledge.entries': 'Entries: {count}',
  'knowledge.updated': 'Updated {when}',
  'knowledge.untitled': 'Untitled page',
  'account.keptForRun': 'This computer has no keyring to keep your sign-in: it lasts until the app quits, and you sign in again after a restart.',
  'home.check.noMicrophone': 'no microphone is connected. Connect one and it shows here.',
  'updates.notes': 'What’s new: {notes}',
  'dictation.error.expired': 'Your sign-in expired. Please sign in again.',
};

const de = {
  'nav.home': 'Start',
  'nav.meetings': 'Meetings',
  'nav.library': 'Bibliothek',
  'nav.knowledge': 'Wissen',
  'nav.account': 'Konto',
  'nav.settings': 'Einstellungen',
  'nav.sections': 'Bereiche',
  'about.title': 'Über',
  'about.version': 'Version',
  'about.environment': 'Umgebung',
  'about.madeBy': 'Hergestellt von',
  'common.saved': 'Gespeichert.',
  'common.saving': 'Wird gespeichert …',
  'common.refused': 'Nicht gespeichert. {reason}',
  'common.unavailable': 'In dieser Version nicht verfügbar.',
  'common.loading': 'Wird geladen …',
  'common.retry': 'Erneut versuchen',
  'common.cancel': 'Abbrechen',
  'common.close': 'Schließen',
  'common.copy': 'Kopieren',
  'common.copied': 'Kopiert.',
  'common.delete': 'Löschen',
  'common.edit': 'Bearbeiten',
  'common.save': 'Speichern',
  'common.add': 'Hinzufügen',
  'common.open': 'Öffnen',
  'common.fix': 'Beheben',
  'common.signInFirst': 'Bitte zuerst anmelden.',
  'common.error': 'Etwas ist schiefgelaufen: {reason}',
  'home.title': 'Diktieren',
  'home.ready': 'Bereit zum Diktieren.',
  'home.notReady': 'Vor dem Diktieren ist noch etwas zu erledigen.',
  'home.try': 'Probier es aus: {shortcut} in einem Textfeld halten, sprechen, loslassen.',
  'home.check.signedIn': 'Angemeldet',
  'home.check.accessibility': 'Bedienungshilfen',
  'home.check.microphone': 'Mikrofon',
  'home.check.inputMonitoring': 'Eingabeüberwachung',
  'home.check.service': 'Dienst erreichbar',
  'home.check.hotkeys': 'Tastenkürzel aktiv',
  'home.guide.title': 'quillmorne erlauben',
  'home.guide.detail': 'Symbol in die Liste ziehen und einschalten.',
  'home.shortcuts': 'Deine Tastenkürzel',
  'home.refresh': 'Erneut prüfen',
  'account.title': 'Konto',
  'account.signedInAs': 'Angemeldet als {name}',
  'account.signedOut': 'Nicht angemeldet.',
  'account.email': 'E-Mail',
  'account.password': 'Passwort',
  'account.signInEmail': 'Anmelden',
  'account.orBrowser': 'oder',
  'account.signInBrowser': 'Im Browser anmelden',
  'account.waitingBrowser': 'Warte auf den Browser … Melde dich dort an.',
  'account.browserAddress': 'Falls sich kein Browser geöffnet hat, öffne diese Adresse:',
  'account.signOut': 'Abmelden',
  'account.signingIn': 'Anmeldung läuft …',
  'account.devices': 'Angemeldete Geräte',
  'account.thisDevice': 'dieses Gerät',
  'account.revoke': 'Gerät abmelden',
  'account.lastUsed': 'zuletzt genutzt {when}',
  'account.cancelled': 'Anmeldung abgebrochen.',
  'account.failed': 'Anmeldung fehlgeschlagen: {reason}',
  'account.wrongPassword': 'E-Mail oder Passwort stimmt nicht.',
  'account.expired': 'Deine Anmeldung ist abgelaufen. Bitte melde dich erneut an.',
  'settings.title': 'Einstellungen',
  'settings.shortcuts': 'Tastenkürzel zum Diktieren',
  'settings.shortcut.flow': 'Diktieren',
  'settings.shortcut.true': 'Zweites Kürzel',
  'settings.shortcut.record': 'Ändern',
  'settings.shortcut.recording': 'Tasten drücken … (Escape bricht ab)',
  'settings.shortcut.invalid': 'Diese Kombination geht nicht.',
  'keys.space': 'Leertaste',
  'settings.escape': 'Escape-Taste',
  'settings.escape.on': 'Escape bricht ein Diktat ab und schließt die Blase',
  'settings.microphone': 'Mikrofon',
  'settings.mic.automatic': 'Bestes Mikrofon automatisch wählen',
  'settings.mic.device': 'Gerät',
  'settings.mic.default': 'Systemstandard',
  'settings.mic.test': 'Testen',
  'settings.mic.compare': 'Mikrofone vergleichen',
  'settings.mic.comparing': 'Vier Sekunden sprechen …',
  'settings.mic.best': 'Am besten: {name}',
  'settings.mic.muted': 'Das Mikrofon ist stumm oder leise gestellt.',
  'settings.mic.holders': 'Nutzt ebenfalls ein Mikrofon: {apps}',
  'settings.mic.lidClosed': 'Der Deckel ist zu: das eingebaute Mikrofon hört nichts.',
  'settings.mic.denied': 'Der Zugriff auf das Mikrofon wurde verweigert.',
  'settings.behaviour': 'Beim Diktieren',
  'settings.mute': 'Andere Audioausgabe stummschalten',
  'settings.clipboard': 'Zwischenablage nach dem Einfügen wiederherstellen',
  'settings.sound': 'Ton abspielen, wenn bereit',
  'settings.general': 'Allgemein',
  'settings.autoLaunch': 'Bei der Anmeldung starten',
  'settings.logs': 'Protokolle behalten für',
  'settings.days': 'Tage',
  'settings.meetings': 'Meeting-Notizen',
  'settings.meetingMode': 'In Anrufen Notizen anbieten',
  'settings.meetingDetect': 'Anrufe automatisch erkennen',
  'settings.meetingHotkey': 'Meeting-Tastenkürzel (Control+Option)',
  'settings.meetingProtect': 'Meeting-Fenster bei Bildschirmfreigabe verbergen',
  'settings.bubble': 'Position der Blase',
  'settings.bubble.place': 'Auf dem Bildschirm wählen …',
  'settings.bubble.bottom': 'Unten',
  'settings.bubble.top': 'Oben',
  'settings.bubble.left': 'Links',
  'settings.bubble.right': 'Rechts',
  'settings.language': 'Sprache',
  'settings.language.system': 'Systemsprache',
  'meetings.title': 'Meetings',
  'meetings.search': 'Meetings durchsuchen',
  'meetings.empty': 'Noch keine Meetings.',
  'meetings.noResults': 'Nichts gefunden.',
  'meetings.delete.confirm': '„{title}“ löschen? Das lässt sich nicht rückgängig machen.',
  'meetings.back': 'Alle Meetings',
  'meetings.transcript': 'Mitschrift',
  'meetings.frames': 'Bildschirm',
  'meetings.recording': 'Aufnahme',
  'meetings.untitled': 'Meeting ohne Titel',
  'meetings.start': 'Meeting-Notizen starten',
  'library.title': 'Bibliothek',
  'library.terms': 'Wortschatz',
  'library.snippets': 'Textbausteine',
  'library.packs': 'Pakete',
  'library.team': 'Team',
  'library.term': 'Wort oder Begriff',
  'library.trigger': 'Kürzel',
  'library.replacement': 'Ersetzung',
  'library.import': 'Aus Datei importieren …',
  'library.imported': 'Importiert.',
  'library.teamEnabled': 'Team-Bibliothek verwenden',
  'library.enabled': 'An',
  'knowledge.title': 'Wissen',
  'knowledge.off': 'Wissensseiten sind für dein Konto nicht freigeschaltet.',
  'knowledge.index': 'Übersicht',
  'updates.idle': 'Aktuell ({version})',
  'updates.checking': 'Suche nach Updates …',
  'updates.downloading': 'Lade {version} … {progress}',
  'updates.ready': 'Update {version} ist bereit',
  'updates.installing': 'Wird installiert …',
  'updates.disabled': 'Version {version}',
  'updates.error': 'Update fehlgeschlagen',
  'updates.paused': 'Updates nach Fehlversuchen pausiert',
  'updates.check': 'Prüfen',
  'updates.install': 'Neu starten und aktualisieren',
  'updates.later': 'Später',
  'updates.updatedFrom': 'Aktualisiert von {version}',
  'updates.dismiss': 'OK',
  'overlay.listening': 'Hört zu',
  'overlay.processing': 'Schreibt …',
  'overlay.inserted': 'Eingefügt',
  'overlay.error': 'Hat nicht geklappt',
  'overlay.fallback': 'Konnte hier nicht einfügen. Dein Text:',
  'overlay.copy': 'Kopieren',
  'overlay.copied': 'Kopiert',
  'overlay.secureInput': 'Ein Passwortfeld ist aktiv. Dein Text:',
  'dictation.error.signIn': 'Bitte zuerst anmelden.',
  'dictation.error.mic': 'Kein Mikrofon.',
  'dictation.error.service': 'Der Dienst hat nicht geantwortet.',
  'dictation.error.empty': 'Nichts gehört.',
  'meeting.offer': 'Anruf in {app}',
  'meeting.offerBrowser': '{app} in {browser}',
  'meeting.take': 'Notizen machen',
  'meeting.decline': 'Nicht jetzt',
  'meeting.start': 'Starten',
  'meeting.pause': 'Pause',
  'meeting.resume': 'Weiter',
  'meeting.stop': 'Stopp',
  'meeting.finish': 'Speichern',
  'meeting.discard': 'Verwerfen',
  'meeting.consent': 'Hinweis zur Mitschrift senden',
  'meeting.consentText': 'Hallo, ich mache mit quillmorne Notizen zu diesem Anruf.',
  'meeting.consentDone': 'Hinweis gesendet.',
  'meeting.me': 'Du',
  'meeting.them': 'Andere',
  'meeting.record': 'Aufnahme behalten',
  'meeting.screen': 'Bildschirm einbeziehen',
  'meeting.notEnabled': 'Meeting-Notizen sind für dein Konto nicht freigeschaltet.',
  'meeting.offline': 'Der Dienst ist nicht erreichbar.',
  'meeting.saved': 'Notizen gespeichert.',
  'meeting.permissionMissing': 'Erlaube {what}, um Notizen zu machen.',
  'meeting.close': 'Schließen',
  'meeting.idle': 'Noch kein Meeting.',
  'meeting.live': 'Live',
  'meeting.paused': 'Pausiert',
  'meeting.stopped': 'Gestoppt',
  'tray.open': 'quillmorne öffnen',
  'tray.quit': 'Beenden',
  'placement.title': 'Wo soll die Blase erscheinen?',
  'placement.done': 'Fertig',
  'error.library.invalid_library_content': 'Der Eintrag ist leer oder zu lang. Kürze ihn und versuch es noch einmal.',
  'error.library.library_content_not_found': 'Diesen Eintrag gibt es nicht mehr. Die Liste zeigt, was übrig ist.',
  'error.library.library_content_duplicate': 'Dieser Eintrag ist schon in der Bibliothek.',
  'error.library.library_content_limit_reached': 'Die Bibliothek ist voll. Lösche Einträge, die du nicht mehr brauchst, und versuch es noch einmal.',
  'error.library.vocabulary_pack_limit_reached': 'Es lassen sich keine weiteren Pakete einschalten. Schalte erst eines aus.',
  'error.library.vocabulary_pack_not_found': 'Dieses Paket gibt es nicht.',
  'error.library.pack_limit': 'Dieses Paket ist voll. Entferne zuerst einen Eintrag daraus.',
  'error.library.team_content_locked': 'Nur Team-Admins können die Team-Bibliothek ändern. Frag eine von ihnen.',
  'error.library.organization_access_denied': 'Du bist nicht Mitglied dieses Teams.',
  'error.library.not_supported': 'Der Dienst bietet das noch nicht an.',
  'error.library.unavailable': 'Die Bibliothek ist gerade nicht erreichbar. Versuch es in ein paar Minuten noch einmal.',
  'error.meeting.offline': 'Der Dienst ist nicht erreichbar. Prüfe die Internetverbindung und versuch es noch einmal.',
  'error.meeting.not_enabled': 'Meeting-Notizen sind für dein Konto nicht freigeschaltet.',
  'error.meeting.unavailable': 'Meeting-Notizen sind gerade nicht verfügbar. Versuch es in ein paar Minuten noch einmal.',
  'error.meeting.storage': 'Das Meeting konnte nicht gespeichert werden. Prüfe, ob auf dem Volume Platz ist, und speichere erneut.',
  'meeting.recording.failed.disk_full': 'Die Aufnahme wurde angehalten: Der Speicher ist voll. Die Aufnahme bis {kept} bleibt erhalten, die Notizen laufen weiter. Schaffe vor dem nächsten Meeting etwas Platz.',
  'meeting.recording.failed.write_failed': 'Die Aufnahme wurde angehalten: Der Ton konnte nicht gespeichert werden. Die Aufnahme bis {kept} bleibt erhalten, die Notizen laufen weiter.',
  'meeting.recording.unavailable.disk_full': 'Dieses Meeting wird nicht aufgenommen: Der Speicher ist voll. Die Notizen laufen weiter; schaffe etwas Platz, um das nächste Meeting aufzunehmen.',
  'meeting.recording.unavailable.write_failed': 'Dieses Meeting wird nicht aufgenommen: Die Aufnahme konnte nicht angelegt werden. Die Notizen laufen weiter.',
  'recordings.title': 'Gerettete Aufnahmen',
  'recordings.intro': 'Diese Meetings wurden noch aufgenommen, als die App endete. Behalte eine Aufnahme, um sie bei deinen Meetings zu finden, oder wirf sie weg.',
  'recordings.entry': 'Unfertige Aufnahme',
  'recordings.until': 'aufgenommen bis {date}',
  'recordings.withScreen': 'mit Bildschirmbildern',
  'recordings.keep': 'Behalten',
  'recordings.keeping': 'Die Aufnahme wird gespeichert…',
  'recordings.kept': 'Die Aufnahme ist jetzt bei deinen Meetings.',
  'recordings.discard': 'Wegwerfen',
  'recordings.discardAsk': 'Diese Aufnahme wegwerfen? Sie lässt sich nicht zurückholen.',
  'recordings.discarded': 'Die Aufnahme wurde weggeworfen.',
  'recordings.meetingTitle': 'Gerettete Aufnahme vom {date}',
  'updates.lastChecked': 'Zuletzt geprüft {when}',
  'settings.mic.score': '{name}: {voiced} Abschnitte mit Sprache',
  'meeting.finishing.recording': 'Aufnahme wird gespeichert …',
  'meeting.finishing.notes': 'Notizen werden gespeichert …',
  'meetings.delete.ask': '„{title}“ löschen?',
  'meetings.kind.title': 'Titel',
  'meetings.kind.summary': 'Zusammenfassung',
  'meetings.kind.line': 'Transkript',
  'meetings.kind.note': 'Notiz',
  'meetings.kind.screen': 'Bildschirm',
  'meetings.kind.report': 'Bericht',
  'keys.left': 'links',
  'keys.right': 'rechts',
  // ---- Fehler als Sätze (ui.js sentence()) und die Seiten Meetings,
  // Bibliothek, Wissen und Mikrofone.
  'error.generic': 'Etwas ist schiefgelaufen. Versuch es noch einmal; passiert es wieder, starte quillmorne neu.',
  'error.timeout': 'Das hat zu lange gedauert. Prüfe die Internetverbindung und versuch es noch einmal.',
  'error.server_unreachable': 'Der quillmorne-Dienst ist nicht erreichbar. Prüfe die Internetverbindung und versuch es noch einmal.',
  'error.server_internal': 'Der quillmorne-Dienst hatte ein Problem. Versuch es in ein paar Minuten noch einmal.',
  'error.secureConnection': 'Es ließ sich keine sichere Verbindung zum Dienst aufbauen. Starte quillmorne neu und versuch es noch einmal.',
  'error.sign_in_cancelled': 'Die Anmeldung wurde abgebrochen. Starte sie erneut, wenn du so weit bist.',
  'error.signIn.credentials': 'E-Mail-Adresse oder Passwort stimmt nicht. Prüfe beides und versuch es noch einmal.',
  'error.signIn.unavailable': 'Die Anmeldung funktioniert gerade nicht. Versuch es in ein paar Minuten noch einmal.',
  'error.signIn.browser': 'Die Anmeldung im Browser wurde nicht abgeschlossen. Versuch es noch einmal oder melde dich mit deiner E-Mail-Adresse an.',
  'error.signIn.answer': 'Die Antwort des Dienstes auf die Anmeldung war unverständlich. Versuch es in ein paar Minuten noch einmal.',
  'error.signIn.stored': 'Deine gespeicherte Anmeldung ließ sich nicht verwenden. Bitte melde dich erneut an.',
  'error.keychain': 'Der Schlüsselbund ließ sich nicht verwenden. Entsperre ihn oder starte den Mac neu und melde dich dann erneut an.',
  'error.library.default': 'Die Bibliothek ist gerade nicht erreichbar. Versuch es in ein paar Minuten noch einmal.',
  'error.library.offline': 'Die Bibliothek ist nicht erreichbar. Prüfe die Internetverbindung und versuch es noch einmal.',
  'error.library.account_changed': 'Du hast dich inzwischen mit einem anderen Konto angemeldet. Öffne die Bibliothek erneut.',
  'error.brain.default': 'Die Wissensseiten lassen sich gerade nicht laden. Versuch es in ein paar Minuten noch einmal.',
  'error.brain.offline': 'Die Wissensseiten lassen sich nicht laden. Prüfe die Internetverbindung und versuch es noch einmal.',
  'error.brain.account_changed': 'Du hast dich inzwischen mit einem anderen Konto angemeldet. Öffne die Wissensseiten erneut.',
  'error.brain.unknown_entry': 'Diese Seite gibt es nicht mehr. Wähle eine andere aus der Liste.',
  'error.brain.not_supported': 'Der Dienst bietet noch keine Wissensseiten an.',
  'error.calendar.default': 'Der Kalender ließ sich nicht lesen. Prüfe die Adresse und versuch es noch einmal.',
  'error.calendar.invalid_url': 'Das ist keine Kalenderadresse. Kopiere die Adresse, die mit https oder webcal beginnt.',
  'error.calendar.not_calendar': 'Diese Adresse führt zu keinem Kalender. Kopiere die Abo-Adresse des Kalenders.',
  'error.calendar.not_found': 'Unter dieser Adresse gibt es keinen Kalender. Prüfe die Adresse und versuch es noch einmal.',
  'error.calendar.denied': 'Der Kalender hat den Zugriff verweigert. Prüfe, ob die Adresse freigegeben ist, und versuch es noch einmal.',
  'error.calendar.too_large': 'Dieser Kalender ist zu groß zum Lesen.',
  'error.meeting.default': 'Bei den Meeting-Notizen gab es ein Problem. Schließe das Meeting-Fenster und starte neu.',
  'error.meeting.capture': 'Der Ton des Meetings ließ sich nicht aufnehmen. Prüfe das Mikrofon in den Einstellungen und starte neu.',
  'error.meeting.no_recording': 'Zu diesem Meeting gibt es keine Aufnahme.',
  'error.meeting.no_display': 'Für das Meeting-Fenster wurde kein Bildschirm gefunden. Schließe einen Bildschirm an und versuch es noch einmal.',
  'error.meeting.window': 'Das Meeting-Fenster ließ sich nicht öffnen. Versuch es noch einmal.',
  'error.organization_defaults.default': 'Die Einstellungen deines Teams ließen sich nicht laden. Versuch es in ein paar Minuten noch einmal.',
  'error.consent.no_call': 'Es läuft kein Anruf, daher wurde kein Hinweis gesendet.',
  'error.consent.unsupported': 'In dieser Anruf-App kann quillmorne keinen Hinweis senden. Sag den anderen selbst Bescheid.',
  'error.consent.message': 'Der Hinweis ist leer oder zu lang. Kürze ihn und versuch es noch einmal.',
  'error.consent.accessibility': 'Erlaube quillmorne unter Bedienungshilfen in den Systemeinstellungen, um den Hinweis zu senden.',
  'error.consent.activate': 'Das Anruffenster ließ sich nicht nach vorne holen. Klicke in den Anruf und versuch es noch einmal.',
  'error.consent.field': 'Das Chatfeld des Anrufs wurde nicht gefunden. Öffne den Chat des Anrufs und versuch es noch einmal.',
  'error.updates.recording': 'Das Update wartet, bis dein Diktat oder Meeting zu Ende ist.',
  'error.updates.nothing_staged': 'Es ist kein Update zum Installieren bereit. Suche erneut nach Updates.',
  'error.updates.install_failed': 'Das Update ließ sich nicht installieren. Versuch es später noch einmal oder lade quillmorne neu herunter.',
  'error.loginItem.approval': 'Erlaube quillmorne unter Anmeldeobjekte in den Systemeinstellungen und schalte dies dann erneut ein.',
  'error.loginItem.failed': 'Der Start bei der Anmeldung ließ sich nicht ändern. Versuch es noch einmal oder ändere es unter Anmeldeobjekte in den Systemeinstellungen.',
  'error.loginItem.unavailable': 'Der Start bei der Anmeldung braucht ein neueres macOS.',
  'error.mic.compare': 'Die Mikrofone ließen sich nicht vergleichen. Versuch es noch einmal.',
  'error.storage': 'Deine Daten ließen sich auf diesem Mac nicht speichern. Prüfe, ob auf dem Volume Platz ist, und versuch es noch einmal.',
  'common.loadFailed': 'Konnte nicht geladen werden. {reason}',
  'settings.logs.range': 'Wähle 1 bis 365 Tage.',
  'settings.mic.use': 'Dieses Mikrofon verwenden',
  'settings.mic.using': 'Jetzt wird {name} verwendet.',
  'settings.mic.stop': 'Test beenden',
  'meeting.device.me.failed': 'Dein Mikrofon funktioniert nicht mehr. Prüfe, ob es angeschlossen ist, und beende und starte die Notizen neu.',
  'meeting.device.them.failed': 'Der Ton des Anrufs kommt nicht mehr bei quillmorne an. Beende und starte die Notizen neu.',
  'meeting.device.me.denied': 'quillmorne darf das Mikrofon nicht verwenden. Erlaube es unter Datenschutz & Sicherheit in den Systemeinstellungen.',
  'meeting.device.them.denied': 'quillmorne darf den Ton des Anrufs nicht aufnehmen. Erlaube es unter Datenschutz & Sicherheit in den Systemeinstellungen.',
  'meeting.device.me.silent': 'Dein Mikrofon hört nichts. Prüfe, ob es stummgeschaltet ist.',
  'meeting.device.them.silent': 'Der Anruf ist still. Prüfe, ob sein Ton abgespielt wird.',
  'meetings.hits': 'Fundstellen: {count}',
  'meetings.copy': 'Notizen kopieren',
  'meetings.copied': 'Die Notizen sind in der Zwischenablage.',
  'meetings.deleted': 'Meeting gelöscht.',
  'meetings.app': 'Anruf in {app}',
  'library.importedCount': 'Importiert. Wörter: {terms}, Textbausteine: {snippets}.',
  'library.importSkipped': 'Übersprungen: {count} (leer, schon in der Bibliothek oder über ihrer Grenze).',
  'library.importNothing': 'Die Datei enthält nichts zum Importieren. Schreib ein Wort pro Zeile oder „Kürzel => Ersetzung“ für einen Textbaustein.',
  'library.delete.ask': '„{name}“ löschen?',
  'library.terms.empty': 'Noch keine Wörter. Füge Namen und Begriffe hinzu, die das Diktat in deiner Schreibweise schreiben soll.',
  'library.snippets.empty': 'Noch keine Textbausteine. Füge ein Kürzel und den Text hinzu, zu dem es werden soll.',
  'library.packs.empty': 'Für dein Konto werden keine Pakete angeboten.',
  'knowledge.empty': 'Noch keine Wissensseiten. Sie erscheinen hier, wenn deine Notizen wachsen.',
  'knowledge.articles': 'Seiten: {count}',
  'knowledge.entries': 'Einträge: {count}',
  'knowledge.updated': 'Aktualisiert {when}',
  'knowledge.untitled': 'Seite ohne Titel',
  'account.keptForRun': 'Dieser Computer hat keinen Schlüsselbund für deine Anmeldung: Sie gilt, bis die App beendet wird, nach einem Neustart meldest du dich erneut an.',
  'home.check.noMicrophone': 'kein Mikrofon angeschlossen. Schließe eines an, dann erscheint es hier.',
  'updates.notes': 'Neu: {notes}',
  'dictation.error.expired': 'Deine Anmeldung ist abgelaufen. Bitte melde dich erneut an.',
};

const tables = { en, de, fr, es, it };
let current = en;
let language = 'en';

export function lang() {
  return language;
}

// The key's text in every language (to recognise a label stored earlier,
// in whichever language the pages spoke then).
export function allTexts(key) {
  return Object.values(tables).map((table) => table[key]).filter((v) => typeof v === 'string');
}

// True when the current language has a text for the key (English counts
// for every language, as t() falls back to it).
export function has(key) {
  return Object.prototype.hasOwnProperty.call(en, key);
}

// A language's table as it stands (null for an unknown code): the roads
// compare what a page shows with it.
export function strings(code) {
  return Object.prototype.hasOwnProperty.call(tables, code) ? { ...tables[code] } : null;
}

// Keys of the English table that another table lacks: each language names
// every text.
export function missingKeys() {
  const out = [];
  for (const [code, table] of Object.entries(tables)) {
    for (const key of Object.keys(en)) if (!Object.prototype.hasOwnProperty.call(table, key)) out.push(code + ':' + key);
  }
  return out;
}

// The texts t() made lately: they are sentences already, so a status line
// that receives one (a page's own refusal) shows it as it is.
const made = new Set();

// True when t() made this text (a sentence of the tables, filled in).
export function madeHere(text) {
  return typeof text === 'string' && made.has(text);
}

export function t(key, vars) {
  const known = Object.prototype.hasOwnProperty.call(current, key) || has(key);
  let text = Object.prototype.hasOwnProperty.call(current, key) ? current[key] : (en[key] || key);
  if (vars) {
    text = text.replace(/\{(\w+)\}/g, (all, name) =>
      Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : all);
  }
  if (known) {
    if (made.size > 2000) made.clear();
    made.add(text);
  }
  return text;
}

// Fills every element marked data-i18n (text) or data-i18n-placeholder,
// data-i18n-label (aria-label) under root.
export function translate(root) {
  const scope = root || document;
  scope.querySelectorAll('[data-i18n]').forEach((el) => { el.textContent = t(el.dataset.i18n); });
  scope.querySelectorAll('[data-i18n-placeholder]').forEach((el) => {
    el.setAttribute('placeholder', t(el.dataset.i18nPlaceholder));
  });
  scope.querySelectorAll('[data-i18n-label]').forEach((el) => {
    el.setAttribute('aria-label', t(el.dataset.i18nLabel));
  });
}

// The stored choice (a language code; absent: the system's language). It
// is the device's, not an account's: the pages are shown before sign-in.
export const LANGUAGE_KEY = 'device:uiLanguage';
// Sent to every page when the choice changes; the payload is the new choice.
export const LANGUAGE_EVENT = 'ui-language-changed';
// Each language named in its own words, in the order a chooser lists them.
export const languageNames = { de: 'Deutsch', en: 'English', es: 'Español', fr: 'Français', it: 'Italiano' };

let choice = null;
let listening = false;

function known(code) {
  return typeof code === 'string' && Object.prototype.hasOwnProperty.call(tables, code) ? code : null;
}

// The language the native side reports; English when it cannot say.
export async function systemLanguage() {
  try {
    const code = await invoke('get_system_ui_language');
    return typeof code === 'string' ? known(code.slice(0, 2).toLowerCase()) || 'en' : 'en';
  } catch (_) {
    return 'en';
  }
}

async function storedChoice() {
  try {
    return known(await invoke('store_get', { key: LANGUAGE_KEY }));
  } catch (_) {
    return null;
  }
}

// The person's choice: a language code, or null for the system's language.
export function languageChoice() {
  return choice;
}

// Switches the page's texts; views that build their texts themselves hear
// "quillmorne:language" on the document and draw again.
function apply(code) {
  const changed = code !== language;
  language = code;
  current = tables[code];
  document.documentElement.lang = code;
  translate(document);
  if (changed) document.dispatchEvent(new CustomEvent('quillmorne:language', { detail: code }));
}

async function follow(next) {
  choice = known(next);
  apply(choice || await systemLanguage());
}

// Asks the native side once, and follows later choices made in any window.
export async function initLanguage() {
  const [stored, system] = await Promise.all([storedChoice(), systemLanguage()]);
  choice = stored;
  apply(stored || system);
  if (!listening) {
    listening = true;
    listen(LANGUAGE_EVENT, (next) => { follow(next); });
  }
  return language;
}

// Stores the person's choice (null: the system's language), applies it here
// at once and tells the other windows. A refused store throws and changes
// nothing.
export async function chooseLanguage(next) {
  const value = known(next);
  await invoke('store_set', { key: LANGUAGE_KEY, value });
  await follow(value);
  invoke('event:emit', { event: LANGUAGE_EVENT, payload: value }).catch(() => {});
  return language;
}
