// Rows of a meeting's capture: start, pause and stop, the recording's finish
// and discard, recordings left by earlier runs, the kept screen frames and
// the stored recordings. They wait
// for threads, stills and files, so every row runs on the blocking pool.

#include "auth/auth_state.h"
#include "commands/commands.h"
#include "meeting/meeting_capture.h"
#include "meeting/meeting_core.h"
#include "meeting/speakers/speakers.h"
#include "meeting/store/meeting_store.h"

namespace quillmorne::commands {
namespace {

meeting::MeetingCapture& meeting_capture(Call& call) {
    return call.state<meeting::MeetingCapture>("state");
}

// The signed-in account's folder name among the recordings: its scope key,
// the same that owns its rows of the meeting store.
util::Result<std::string> account_scope(Call& call) {
    return meeting::store::account_scope_key(call.state<auth::AuthState>("auth"));
}

// The process's meeting store, when there is one.
std::shared_ptr<meeting::store::MeetingStore> store_of(Call& call) {
    return call.app().try_state<meeting::store::MeetingStore>();
}

// Whether a saved meeting has this id: a recovery never takes it over. An
// unreadable store answers the storage error.
util::Result<bool> saved_meeting(Call& call, const std::string& scope, const std::string& id) {
    auto store = store_of(call);
    if (!store) return false;
    return store->has_row(scope, id);
}

// The meeting id of a finished recording never saved ("unsaved/{id}").
std::optional<std::string> unsaved_id(const std::string& leftover) {
    const std::string_view prefix = meeting::kUnsavedPrefix;
    if (leftover.size() <= prefix.size() || leftover.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    return leftover.substr(prefix.size());
}

// The same when an account is signed in: a capture starts without one too.
std::optional<std::string> signed_in_scope(Call& call) {
    auto auth = call.app().try_state<auth::AuthState>();
    if (!auth) return std::nullopt;
    auto scope = meeting::store::account_scope_key(*auth);
    if (!scope) return std::nullopt;
    return *scope;
}

}  // namespace

void register_meeting_capture_commands(CommandTable& table) {
    namespace m = meeting;

    table.add("meeting_capture_start", Mode::Blocking, [](Call& call) {
        const bool screen = call.boolean("screen");
        const bool record = call.boolean("record");
        return Answer::from(m::start_meeting_capture(call.app(), meeting_capture(call), screen,
                                                     record, signed_in_scope(call)));
    });
    table.add("meeting_capture_pause", Mode::Blocking, [](Call& call) {
        const bool paused = call.boolean("paused");
        m::meeting_capture_pause(meeting_capture(call), paused);
        return Answer::success();
    });
    table.add("meeting_capture_stop", Mode::Blocking, [](Call& call) {
        m::meeting_capture_stop(call.app(), meeting_capture(call));
        meeting::speakers::stop_speaker_watch(call.app());
        return Answer::success();
    });
    table.add("meeting_recording_discard", Mode::Blocking, [](Call& call) {
        m::meeting_recording_discard(meeting_capture(call));
        return Answer::success();
    });
    table.add("meeting_recording_finish", Mode::Blocking, [](Call& call) {
        const auto id = call.text("id");
        auto& state = meeting_capture(call);
        if (!m::valid_meeting_id(id)) return Answer::failure(Json(m::meeting_error("invalid")));
        auto scope = account_scope(call);
        if (!scope) return Answer::failure(Json(scope.error()));
        return Answer::from(m::meeting_recording_finish(state, *scope, id));
    });
    // Recordings an earlier run left unfinished, per account: listed,
    // recovered into a meeting's recording, or thrown away.
    // Finished recordings whose meeting was never saved are listed with them
    // ("unsaved/{id}"), kept as they are or thrown away.
    table.add("meeting_leftovers_list", Mode::Blocking, [](Call& call) {
        auto scope = account_scope(call);
        if (!scope) return Answer::failure(Json(scope.error()));
        auto& owner = meeting_capture(call);
        auto listed = m::meeting_leftovers_list(owner, *scope);
        if (!listed) return Answer::failure(Json(listed.error()));
        // Without the saved ids no folder can be told unsaved: none is listed.
        if (auto store = store_of(call))
            if (auto saved = store->ids(*scope))
                for (auto& entry : m::meeting_unsaved_list(owner, *scope, *saved))
                    listed->push_back(std::move(entry));
        return Answer::success(std::move(*listed));
    });
    table.add("meeting_leftover_recover", Mode::Blocking, [](Call& call) {
        const auto leftover = call.text("leftover");
        const auto id = call.text("id");
        auto scope = account_scope(call);
        if (!scope) return Answer::failure(Json(scope.error()));
        auto& owner = meeting_capture(call);
        const auto unsaved = unsaved_id(leftover);
        if (unsaved && *unsaved != id) return Answer::failure(Json(m::meeting_error("invalid")));
        if (!m::valid_meeting_id(id)) return Answer::failure(Json(m::meeting_error("invalid")));
        // A saved meeting's id is never taken over (nor one saved meanwhile).
        auto saved = saved_meeting(call, *scope, id);
        if (!saved) return Answer::failure(Json(saved.error()));
        if (*saved) return Answer::failure(Json(m::meeting_error("exists")));
        if (unsaved) return Answer::from(m::meeting_unsaved_keep(owner, *scope, id));
        return Answer::from(m::meeting_leftover_recover(owner, *scope, leftover, id));
    });
    table.add("meeting_leftover_discard", Mode::Blocking, [](Call& call) {
        const auto leftover = call.text("leftover");
        auto scope = account_scope(call);
        if (!scope) return Answer::failure(Json(scope.error()));
        auto& owner = meeting_capture(call);
        if (const auto unsaved = unsaved_id(leftover)) {
            auto store = store_of(call);
            if (!m::valid_meeting_id(*unsaved) || !store)
                return Answer::failure(Json(m::meeting_error("invalid")));
            // A page of this run may be saving it right now.
            if (m::meeting_finish_recent(owner, *unsaved))
                return Answer::failure(Json(m::meeting_error("exists")));
            auto removed = store->remove_unsaved_recording(*scope, *unsaved);
            if (!removed) return Answer::failure(Json(removed.error()));
            if (!*removed) return Answer::failure(Json(m::meeting_error("exists")));
            return Answer::success();
        }
        return Answer::from(m::meeting_leftover_discard(owner, *scope, leftover));
    });
    // What the meeting page writes down, kept as it arrives beside the open
    // recording; one lane, so entries land in the order the page sent them.
    table.add(
        "meeting_journal_append", Mode::Blocking,
        [](Call& call) {
            const auto entries = call.any("entries");
            return Answer::from(m::meeting_journal_append(meeting_capture(call), entries));
        },
        RowOptions{"meeting_journal"});
    table.add("meeting_screen_frames", Mode::Blocking, [](Call& call) {
        const auto from = call.unsigned_integer("fromMs");
        const auto to = call.unsigned_integer("toMs");
        const auto count = call.unsigned_integer("count");
        return Answer::success(m::meeting_screen_frames(meeting_capture(call), from, to, count));
    });
    table.add("meeting_screen_now", Mode::Blocking, [](Call& call) {
        return Answer::success(m::meeting_screen_now(meeting_capture(call)));
    });
    // The audio goes back as bytes, not as JSON: the shell frames them.
    table.add("meeting_recording_audio", Mode::Blocking, [](Call& call) {
        const auto id = call.text("id");
        if (!m::valid_meeting_id(id)) return Answer::failure(Json(m::meeting_error("invalid")));
        auto scope = account_scope(call);
        if (!scope) return Answer::failure(Json(scope.error()));
        auto bytes = m::meeting_recording_audio(meeting_capture(call).data_dir(), *scope, id);
        if (!bytes) return Answer::failure(Json(bytes.error()));
        return Answer::success(Json::binary(std::move(*bytes)));
    });
    table.add("meeting_recording_frames", Mode::Blocking, [](Call& call) {
        const auto id = call.text("id");
        if (!m::valid_meeting_id(id)) return Answer::failure(Json(m::meeting_error("invalid")));
        auto scope = account_scope(call);
        if (!scope) return Answer::failure(Json(scope.error()));
        return Answer::from(
            m::meeting_recording_frames(meeting_capture(call).data_dir(), *scope, id));
    });
}

}  // namespace quillmorne::commands
