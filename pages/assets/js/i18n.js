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
  'meeting.device.failed': 'Track {track} failed.',
  'meeting.device.denied': 'Access refused for {track}.',
  'meeting.device.silent': '{track} is silent.',
  'tray.open': 'Open quillmorne',
  'tray.quit': 'Quit',
  'placement.title': 'Where should the bubble appear?',
  'placement.done': 'Done',
  'error.library.invalid_library_content': 'The entry is empty or too long.',
  'error.library.library_content_not_found': 'This entry no longer exists.',
  'error.library.library_content_duplicate': 'This entry is already in the library.',
  'error.library.library_content_limit_reached': 'The library is full.',
  'error.library.vocabulary_pack_limit_reached': 'No more packs can be switched on.',
  'error.library.vocabulary_pack_not_found': 'This pack does not exist.',
  'error.library.pack_limit': 'This pack is full.',
  'error.library.team_content_locked': 'Only team admins can change the team library.',
  'error.library.organization_access_denied': 'You are not a member of this team.',
  'error.library.not_supported': 'The service does not offer this yet.',
  'error.library.unavailable': 'The library cannot be reached right now.',
  'error.meeting.offline': 'The service is not reachable.',
  'error.meeting.not_enabled': 'Meeting notes are not enabled for your account.',
  'error.meeting.unavailable': 'Meeting notes are not available right now.',
  'error.meeting.storage': 'The meeting could not be stored.',
  'error.meeting.no_recording': 'This recording is no longer there.',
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
  'meeting.device.failed': 'Spur {track} ist ausgefallen.',
  'meeting.device.denied': 'Zugriff für {track} verweigert.',
  'meeting.device.silent': '{track} ist still.',
  'tray.open': 'quillmorne öffnen',
  'tray.quit': 'Beenden',
  'placement.title': 'Wo soll die Blase erscheinen?',
  'placement.done': 'Fertig',
  'error.library.invalid_library_content': 'Der Eintrag ist leer oder zu lang.',
  'error.library.library_content_not_found': 'Diesen Eintrag gibt es nicht mehr.',
  'error.library.library_content_duplicate': 'Dieser Eintrag ist schon in der Bibliothek.',
  'error.library.library_content_limit_reached': 'Die Bibliothek ist voll.',
  'error.library.vocabulary_pack_limit_reached': 'Es lassen sich keine weiteren Pakete einschalten.',
  'error.library.vocabulary_pack_not_found': 'Dieses Paket gibt es nicht.',
  'error.library.pack_limit': 'Dieses Paket ist voll.',
  'error.library.team_content_locked': 'Nur Team-Admins können die Team-Bibliothek ändern.',
  'error.library.organization_access_denied': 'Du bist nicht Mitglied dieses Teams.',
  'error.library.not_supported': 'Der Dienst bietet das noch nicht an.',
  'error.library.unavailable': 'Die Bibliothek ist gerade nicht erreichbar.',
  'error.meeting.offline': 'Der Dienst ist nicht erreichbar.',
  'error.meeting.not_enabled': 'Meeting-Notizen sind für dein Konto nicht freigeschaltet.',
  'error.meeting.unavailable': 'Meeting-Notizen sind gerade nicht verfügbar.',
  'error.meeting.storage': 'Das Meeting konnte nicht gespeichert werden.',
  'error.meeting.no_recording': 'Diese Aufnahme gibt es nicht mehr.',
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
};

const tables = { en, de, fr, es, it };
let current = en;
let language = 'en';

export function lang() {
  return language;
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

export function t(key, vars) {
  let text = Object.prototype.hasOwnProperty.call(current, key) ? current[key] : (en[key] || key);
  if (vars) {
    text = text.replace(/\{(\w+)\}/g, (all, name) =>
      Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : all);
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
