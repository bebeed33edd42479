// Rows of the meeting session with the outside: speaker names, the consent
// message, the service's access and session requests, and calendar feeds.
//
// The speaker watcher is a managed state of its own (SpeakerWatcher); the
// first meeting_speakers_start makes it from call detection's ports when
// the app has none yet.

#include <memory>

#include "auth/auth_state.h"
#include "commands/commands.h"
#include "inject/text_insertion.h"
#include "meeting/calendar/calendar.h"
#include "meeting/call_detection.h"
#include "meeting/consent/consent.h"
#include "meeting/meeting_core.h"
#include "meeting/service_access.h"
#include "meeting/speakers/speakers.h"

namespace quillmorne::commands {
namespace {

namespace sp = meeting::speakers;

const RecordSpec<sp::MeetSelectors> kMeetSelectors{
    "MeetSelectors", {"tile", "name", "speaking"}, [](const Fields& f) {
        return sp::MeetSelectors{f.text("tile"), f.text("name"), f.texts("speaking")};
    }};
const RecordSpec<sp::TeamsSelectors> kTeamsSelectors{
    "TeamsSelectors", {"name", "speaking"}, [](const Fields& f) {
        return sp::TeamsSelectors{f.text("name"), f.text("speaking")};
    }};
const RecordSpec<sp::Sources> kSpeakerSources{
    "Sources", {"meet", "teams"}, [](const Fields& f) {
        return sp::Sources{f.record("meet", kMeetSelectors), f.record("teams", kTeamsSelectors)};
    }};

sp::SpeakerWatcher& speaker_watcher(Call& call) {
    auto& app = call.app();
    if (auto watcher = app.try_state<sp::SpeakerWatcher>())
        return call.state<sp::SpeakerWatcher>("watcher");
    const auto& ports = call.state<meeting::MeetingCalls>("state").ports();
    sp::SpeakerWatcher::Options options;
    options.ports = {ports.clock, ports.workspace, ports.accessibility};
    // A concurrent first call may have managed one already: that one is used.
    (void)app.manage(std::make_shared<sp::SpeakerWatcher>(std::move(options)));
    return call.state<sp::SpeakerWatcher>("watcher");
}

std::shared_ptr<net::ClientFactory> calendar_clients(Call& call) {
    // The app's client factory carries the build's trust (the development
    // build's test authority besides the system's; the system's alone in a
    // release build).
    if (auto auth = call.app().try_state<auth::AuthState>())
        if (auth->deps().clients) return auth->deps().clients;
    return std::make_shared<net::ClientFactory>();
}

Answer text_answer(const util::Result<std::string>& result) {
    if (!result) return Answer::failure(Json(result.error()));
    return Answer::success(Json(*result));
}

}  // namespace

void register_meeting_session_commands(CommandTable& table) {
    table.add("meeting_speakers_start", Mode::Async, [](Call& call) {
        auto sources = call.record("sources", kSpeakerSources);
        speaker_watcher(call).start(call.app(), std::move(sources));
        return Answer::success();
    });

    // Seconds of pauses on the platform clock: never on a command worker.
    table.add("meeting_post_consent", Mode::Blocking, [](Call& call) {
        auto message = call.text("message");
        auto& calls = call.state<meeting::MeetingCalls>("state");
        auto& inserter = call.state<inject::TextInserter>("inserter");
        meeting::consent::ConsentDeps deps;
        deps.clock = calls.ports().clock;
        deps.accessibility = calls.ports().accessibility;
        deps.runtime = &calls.runtime_info();
        deps.inserter = &inserter;
        deps.current_call = [&calls] {
            return meeting::classify_call(calls, meeting::call_app_audio_pids(calls));
        };
        deps.main = &call.app().main_queue();
        return text_answer(meeting::consent::post_consent(deps, message));
    });

    // Requests to the service and to calendar hosts: service rows.
    const RowOptions service = service_row();
    table.add(
        "meeting_access", Mode::Blocking,
        [](Call& call) {
            auto& auth = call.state<auth::AuthState>("auth");
            const auto os = call.state<meeting::MeetingCore>("state").machine_info()->os_version();
            return Answer::from(meeting::meeting_access(auth, call.app(), os));
        },
        service);
    table.add(
        "meeting_create_session", Mode::Blocking,
        [](Call& call) {
            auto& auth = call.state<auth::AuthState>("auth");
            return Answer::from(meeting::meeting_create_session(auth, call.app()));
        },
        service);
    table.add(
        "meeting_calendar_fetch", Mode::Blocking,
        [](Call& call) {
            auto url = call.text("url");
            return text_answer(meeting::calendar::fetch_calendar(*calendar_clients(call), url));
        },
        service);
}

}  // namespace quillmorne::commands
