#pragma once
// The command table: the whole boundary between the pages and the native
// side. A name that is not in the table is not handled.
//
// invoke_handler is what the shell calls for every call of the program's own
// commands. Lookup is exact and case-sensitive. Sync rows run on the calling
// thread and answer before it returns; async rows run as a task on the async
// runtime's command workers and answer from there; blocking rows (long waits,
// scans, child processes) run on the runtime's blocking pool and answer from
// there, so they never hold a command worker. One blocking row holds at most
// kBlockingRowShare threads of that pool (its further calls wait in line,
// outside the pool), so a flood of one kind never starves the others. Rows
// that wait on the service are blocking rows too, and together hold at most
// kServiceShare threads of the pool: a stalled service holds neither a
// command worker nor the whole pool. Rows
// that share a lane run one call at a time, in the order the calls were made.
// Every found call is answered
// exactly once, except by a row that answers none (the app restarts): its
// call is kept unanswered while the app lives, so no shell answers it as
// dropped.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/call.h"
#include "runtime/runtime.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace quillmorne::commands {

enum class Mode { Sync, Async, Blocking };

// A handler's answer: success with a JSON value (null for none), or failure
// with an error value (as a rule a JSON string).
class Answer {
  public:
    static Answer success(Json value = nullptr) { return Answer(true, std::move(value)); }
    static Answer failure(Json error) { return Answer(false, std::move(error)); }
    // No answer at all, ever (the call ends with the process).
    static Answer none() {
        Answer a(true, nullptr);
        a.none_ = true;
        return a;
    }
    // Null, or the status's error text.
    static Answer from(const util::Status& status) {
        return status.ok() ? success() : failure(Json(status.error()));
    }
    static Answer from(util::Result<Json> result) {
        return result.ok() ? success(std::move(result).value()) : failure(Json(result.error()));
    }
    // A success value kept as its checked text reaches the page as that
    // text, without being built as a value.
    static Answer from(util::Result<util::JsonText> result) {
        if (!result.ok()) return failure(Json(result.error()));
        Answer a(true, nullptr);
        a.text_ = std::move(result).value();
        return a;
    }

    bool ok() const { return ok_; }
    bool is_none() const { return none_; }
    // Null for a success kept as text.
    const Json& value() const& { return value_; }
    Json&& value() && { return std::move(value_); }
    std::optional<util::JsonText>& text() { return text_; }

  private:
    Answer(bool ok, Json value) : ok_(ok), value_(std::move(value)) {}
    bool ok_;
    bool none_ = false;
    Json value_;
    std::optional<util::JsonText> text_;
};

// Reads its arguments from the call, then does its work. Arguments first:
// a failed read ends the handler before any effect.
using Handler = std::function<Answer(Call&)>;

// Of the blocking pool's threads, what one blocking row may hold at once.
inline constexpr std::size_t kBlockingRowShare = runtime::AsyncRuntime::kBlockingThreads / 4;
// Of the blocking pool's threads, what the service rows hold at once, all
// together.
inline constexpr std::size_t kServiceShare = runtime::AsyncRuntime::kBlockingThreads / 2;

struct RowOptions {
    // Async or blocking rows with the same lane run one call at a time, in
    // call order (the overlay's show, update and hide; text deliveries).
    std::string lane;
    // The row waits on the service (or another host) for as long as the
    // request takes: a blocking row in the service rows' share (a service
    // row of another mode is a programming error: aborts).
    bool service = false;
};

// The options of a service row.
inline RowOptions service_row() {
    RowOptions options;
    options.service = true;
    return options;
}

struct Command {
    std::string name;
    Mode mode;
    Handler handler;
    std::string lane;
    bool service = false;
};

namespace detail {
struct DispatchQueues;
std::shared_ptr<DispatchQueues> make_dispatch_queues();
}  // namespace detail

class CommandTable {
  public:
    // Adds one row. A name registered twice is a programming error: aborts.
    void add(std::string name, Mode mode, Handler handler, RowOptions options = {});
    // Exact, byte-for-byte lookup; null when the name is not in the table.
    const Command* find(std::string_view name) const;
    std::vector<std::string> names() const;  // sorted
    std::size_t size() const { return rows_.size(); }
    // The way out: calls still waiting in a lane or for their row's share
    // are dropped (their responders go), so the runtime's shutdown waits
    // only for the calls already running.
    void drop_waiting_calls() const;
    const std::shared_ptr<detail::DispatchQueues>& queues() const { return queues_; }

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    std::unordered_map<std::string, Command, Hash, std::equal_to<>> rows_;
    // The calls waiting in lanes and row shares; shared by copies of the table.
    std::shared_ptr<detail::DispatchQueues> queues_ = detail::make_dispatch_queues();
};

// Dispatches one call. False (the call unanswered, for the shell to reject)
// when the name is not in the table; true otherwise, whatever the answer.
// The app must outlive the tasks it starts (the shell's app lives until the
// runtime is shut down).
bool invoke_handler(shell::App& app, const CommandTable& table, runtime::AsyncRuntime& runtime,
                    shell::Invocation invocation);

// The shell's failure texts, as the argument readers produce them.
std::string missing_key_error(std::string_view command, std::string_view key);
std::string invalid_args_error(std::string_view command, std::string_view key,
                               std::string_view reason);
std::string raw_payload_error(std::string_view command, std::string_view key);
std::string state_missing_error(std::string_view command, std::string_view key);

}  // namespace quillmorne::commands
