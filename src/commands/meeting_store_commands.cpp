// Rows of the meeting store: save, get, list, delete and search of the
// signed-in account's meeting records.
//
// Each row reads its arguments, then the account's scope key (the AuthState
// lock is taken and released inside), and only then enters the store, whose
// connection mutex is therefore never held together with the AuthState lock.
//
// A call that found "meetings.db" damaged has it set aside by the store; the
// notice of what was done is left in the settings store under
// ms::kRecoveredKey for the Meetings page to tell once (it clears the key).
//
// All five rows share one lane: the calls run one at a time in the order the
// page made them, so a delete called after a save runs after it, and a read
// sees every write called before it.

#include <limits>

#include "auth/auth_state.h"
#include "commands/commands.h"
#include "logging/log.h"
#include "meeting/store/meeting_store.h"
#include "storage/storage.h"

namespace quillmorne::commands {
namespace {

namespace ms = meeting::store;

// The process's meeting store (a managed state built from the location of
// "meetings.db").
ms::MeetingStore& meeting_store(Call& call) { return call.state<ms::MeetingStore>("store"); }

auth::AuthState& store_auth(Call& call) { return call.state<auth::AuthState>("auth"); }

// A signed 64-bit JSON integer: a fraction is the wrong type, a larger
// integer the wrong value.
std::int64_t decode_record_i64(const Json& value) {
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            detail::mismatch("invalid value: integer `" + value.dump() + "`, expected i64");
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    detail::wrong_type(value, "i64");
}

const RecordSpec<ms::MeetingRecord> kMeetingRecord{
    "MeetingRecord",
    {"id", "title", "startedAt", "durationMs", "summary", "data"},
    [](const Fields& f) {
        ms::MeetingRecord r;
        r.id = f.text("id");
        r.title = f.text("title");
        r.started_at = decode_record_i64(f.any("startedAt"));
        r.duration_ms = decode_record_i64(f.any("durationMs"));
        r.summary = f.text("summary");
        r.data = f.any("data");
        return r;
    }};

Answer store_failure(const std::string& error) { return Answer::failure(Json(error)); }

// Leaves the notice of a damaged file set aside by this call for the page.
void leave_recovery_notice(Call& call, ms::MeetingStore& store) {
    auto notice = store.take_recovery_notice();
    if (!notice) return;
    auto settings = call.app().try_state<storage::Storage>();
    if (!settings) return;
    if (auto st = settings->set(ms::kRecoveredKey, notice->json()); !st)
        logging::log(
            logging::Level::Warn, "quillmorne::meeting::store",
            "[STORE] the notice of the damaged meetings.db could not be kept: " + st.error());
}

// The answer of a store call, after leaving its notice.
template <typename T>
Answer answered(Call& call, ms::MeetingStore& store, util::Result<T> result) {
    leave_recovery_notice(call, store);
    return Answer::from(std::move(result));
}

const RowOptions kStoreLane{"meeting_store"};

}  // namespace

void register_meeting_store_commands(CommandTable& table) {
    table.add(
        "meeting_store_save", Mode::Async,
        [](Call& call) {
            const auto record = call.record("record", kMeetingRecord);
            auto& auth = store_auth(call);
            auto& store = meeting_store(call);
            auto scope = ms::account_scope_key(auth);
            if (!scope) return store_failure(scope.error());
            auto saved = store.save(*scope, record);
            leave_recovery_notice(call, store);
            if (!saved) return store_failure(saved.error());
            // After the store lock is released; a window that cannot be reached
            // does not undo the save.
            (void)call.app().emit_to(ms::kSavedEventWindow, ms::kSavedEvent, Json(record.id));
            return Answer::success();
        },
        kStoreLane);

    table.add(
        "meeting_store_get", Mode::Async,
        [](Call& call) {
            const auto id = call.text("id");
            auto& auth = store_auth(call);
            auto& store = meeting_store(call);
            if (!ms::valid_meeting_id(id)) return Answer::success();
            auto scope = ms::account_scope_key(auth);
            if (!scope) return store_failure(scope.error());
            return answered(call, store, store.get(*scope, id));
        },
        kStoreLane);

    table.add(
        "meeting_store_list", Mode::Async,
        [](Call& call) {
            auto& auth = store_auth(call);
            auto& store = meeting_store(call);
            auto scope = ms::account_scope_key(auth);
            if (!scope) return store_failure(scope.error());
            return answered(call, store, store.list(*scope));
        },
        kStoreLane);

    table.add(
        "meeting_store_delete", Mode::Async,
        [](Call& call) {
            const auto id = call.text("id");
            auto& auth = store_auth(call);
            auto& store = meeting_store(call);
            if (!ms::valid_meeting_id(id)) return Answer::success();
            auto scope = ms::account_scope_key(auth);
            if (!scope) return store_failure(scope.error());
            return answered(call, store, store.remove(*scope, id));
        },
        kStoreLane);

    table.add(
        "meeting_store_search", Mode::Async,
        [](Call& call) {
            const auto query = call.text("query");
            auto& auth = store_auth(call);
            auto& store = meeting_store(call);
            auto scope = ms::account_scope_key(auth);
            if (!scope) return store_failure(scope.error());
            return answered(call, store, store.search(*scope, query));
        },
        kStoreLane);
}

}  // namespace quillmorne::commands
