/*
 * Takes a page's call from its command name to its answer. invoke_handler looks up the row and
 * either runs the handler in the caller or wraps call and handler in a task, which goes to the
 * runtime directly or through a DispatchQueues line that limits how many run at once. Either way
 * run() turns the handler's outcome into an Answer and deliver() hands that to the call's
 * responder. The lines are shared state under one mutex, and a finishing task starts the next one
 * waiting in its line.
 */
#include "commands/table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "commands/error_codes.h"
#include "runtime/runtime.h"
#include "util/text.h"
#include "util/thread_annotations.h"

namespace quillmorne::commands {
namespace {

// Runs one handler with its arguments and turns every way it can end into an
// answer: a handler's exception must neither cross the boundary nor leave
// the page's call unanswered.
Answer run(const Handler& handler, shell::App& app, shell::Invocation& invocation) {
    try {
        Call call(app, invocation);
        return handler(call);
    } catch (const ArgumentError& e) {
        // The specific types are caught before std::exception, so their messages reach the page as
        // written, without the internal prefix.
        return Answer::failure(Json(e.message()));
    } catch (const detail::Mismatch& m) {
        return Answer::failure(Json(m.reason));
    } catch (const std::exception& e) {
        // what() may hold bytes that are not valid UTF-8, which JSON text cannot carry, hence the
        // lossy conversion.
        return Answer::failure(Json("quillmorne_error:internal:" + util::utf8_lossy(e.what())));
    } catch (...) {
        return Answer::failure(Json("quillmorne_error:internal:unknown"));
    }
}

// Calls a row leaves unanswered on purpose: their responders stay with the
// app, which the restart ends, so no backend answers them as dropped.
class UnansweredCalls {
  public:
    void keep(std::shared_ptr<shell::Responder> responder) {
        util::MutexLock lock(mutex_);
        kept_.push_back(std::move(responder));
    }

  private:
    util::Mutex mutex_;
    std::vector<std::shared_ptr<shell::Responder>> kept_ QM_GUARDED_BY(mutex_);
};

// Consumes the responder's one answer: kept for a call left unanswered, resolved on success,
// rejected on failure. A call without a responder has still run its handler; only its answer is
// discarded.
void deliver(shell::App& app, shell::Invocation& invocation, Answer answer) {
    if (!invocation.responder) return;
    if (answer.is_none()) {
        (void)app.manage(std::make_shared<UnansweredCalls>());  // the first one stays
        app.state<UnansweredCalls>().keep(std::move(invocation.responder));
        return;
    }
    if (answer.ok()) {
        if (auto& text = answer.text())
            invocation.responder->resolve_text(std::move(*text));
        else
            invocation.responder->resolve(std::move(answer).value());
        return;
    }
    // A plain failure text keeps its words; its code travels beside it.
    if (const auto& value = answer.value(); value.is_string()) {
        // The code is worked out while the text is still in place: `value` refers into `answer`,
        // which the next line moves from.
        if (auto code = error_code_for(invocation.command, value.get_ref<const std::string&>())) {
            invocation.responder->reject_with_code(std::move(answer).value(), std::move(*code));
            return;
        }
    }
    invocation.responder->reject(std::move(answer).value());
}

}  // namespace

namespace detail {

// One line of waiting calls: a lane (one at a time) or a blocking row's
// share of the pool. A call that finishes hands its slot to the next in line.
struct DispatchQueues {
    struct Line {
        std::size_t limit = 1;
        std::size_t running = 0;
        // Each waiting task keeps its own mode, since a lane can mix rows that run on the pool
        // with rows that do not.
        std::deque<std::pair<Mode, std::function<void()>>> waiting;
    };
    util::Mutex mutex;
    std::map<std::string, Line, std::less<>> lines QM_GUARDED_BY(mutex);
    bool dropping QM_GUARDED_BY(mutex) = false;

    static void post(runtime::AsyncRuntime& runtime, Mode mode, std::function<void()> task) {
        if (mode == Mode::Blocking)
            runtime.spawn_blocking(std::move(task));
        else
            runtime.spawn(std::move(task));
    }

    // Starts the task if its line has a free slot, otherwise queues it in arrival order. The slot
    // is counted under the lock, before the task is posted, so two callers cannot both take the
    // last one.
    void submit(const std::shared_ptr<DispatchQueues>& self, runtime::AsyncRuntime& runtime,
                const std::string& key, std::size_t limit, Mode mode, std::function<void()> task) {
        {
            util::MutexLock lock(mutex);
            Line& line = lines[key];
            line.limit = limit;
            if (line.running >= line.limit) {
                line.waiting.emplace_back(mode, std::move(task));
                return;
            }
            ++line.running;
        }
        // Posted after the lock is released, so the runtime is not entered with the mutex held.
        start(self, runtime, key, mode, std::move(task));
    }

    static void start(const std::shared_ptr<DispatchQueues>& self, runtime::AsyncRuntime& runtime,
                      const std::string& key, Mode mode, std::function<void()> task) {
        // The closure owns `self` and `key`, which keeps the queues alive until the task ends;
        // `runtime` is only referenced and must outlive it.
        post(runtime, mode, [self, &runtime, key, task = std::move(task)] {
            struct Next {
                const std::shared_ptr<DispatchQueues>& self;
                runtime::AsyncRuntime& runtime;
                const std::string& key;
                // A destructor gives the slot back even if the task throws; otherwise the line
                // would stay one slot short and its waiting calls could stall.
                ~Next() { self->finished(self, runtime, key); }
            } next{self, runtime, key};
            task();
        });
    }

    // Passes the slot on without touching `running`. With limit 1 and B waiting, A's end leaves
    // the count at 1 and starts B; B's end finds nothing waiting and brings it to 0.
    void finished(const std::shared_ptr<DispatchQueues>& self, runtime::AsyncRuntime& runtime,
                  const std::string& key) {
        std::pair<Mode, std::function<void()>> following;
        {
            util::MutexLock lock(mutex);
            Line& line = lines[key];
            if (dropping || line.waiting.empty()) {
                --line.running;
                return;
            }
            following = std::move(line.waiting.front());
            line.waiting.pop_front();
        }
        start(self, runtime, key, following.first, std::move(following.second));
    }
};

std::shared_ptr<DispatchQueues> make_dispatch_queues() {
    return std::make_shared<DispatchQueues>();
}

}  // namespace detail

void CommandTable::add(std::string name, Mode mode, Handler handler, RowOptions options) {
    if (rows_.contains(name)) {
        std::fprintf(stderr, "command registered twice: %s\n", name.c_str());
        std::abort();
    }
    // invoke_handler runs a Sync row in the caller before it looks at the service line, so the
    // share could not limit such a row.
    if (options.service && mode != Mode::Blocking) {
        std::fprintf(stderr, "service row that is not blocking: %s\n", name.c_str());
        std::abort();
    }
    // The name is copied here because the next line still moves it into the map's key.
    Command row{name, mode, std::move(handler), std::move(options.lane), options.service};
    rows_.emplace(std::move(name), std::move(row));
}

void CommandTable::drop_waiting_calls() const {
    // Declared outside the locked block so that the tasks, and the calls they own, are destroyed
    // only after the mutex is released. Calls already running are left to finish.
    std::vector<std::function<void()>> dropped;
    {
        util::MutexLock lock(queues_->mutex);
        queues_->dropping = true;
        for (auto& [key, line] : queues_->lines) {
            for (auto& entry : line.waiting) dropped.push_back(std::move(entry.second));
            line.waiting.clear();
        }
    }
    // The calls' responders go here, outside the lock.
}

const Command* CommandTable::find(std::string_view name) const {
    auto it = rows_.find(name);
    return it == rows_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(rows_.size());
    for (const auto& [name, row] : rows_) out.push_back(name);
    // Sorted here so the result does not depend on the map's own order.
    std::sort(out.begin(), out.end());
    return out;
}

bool invoke_handler(shell::App& app, const CommandTable& table, runtime::AsyncRuntime& runtime,
                    shell::Invocation invocation) {
    const Command* row = table.find(invocation.command);
    // False tells the caller that no row has this name; no handler ran and the responder was not
    // used.
    if (row == nullptr) return false;
    if (row->mode == Mode::Sync) {
        deliver(app, invocation, run(row->handler, app, invocation));
        return true;
    }
    // The task owns the call and a copy of the handler, so neither the table
    // nor the caller's frame has to outlive it.
    auto call = std::make_shared<shell::Invocation>(std::move(invocation));
    auto task = [&app, handler = row->handler, call] {
        deliver(app, *call, run(handler, app, *call));
    };
    const auto& queues = table.queues();
    // The lane is checked first, so a row with a lane waits there alone, whatever its other
    // options. The prefixes keep keys apart: a lane named "service" becomes "lane:service" and
    // does not share the "service" line.
    if (!row->lane.empty()) {
        queues->submit(queues, runtime, "lane:" + row->lane, 1, row->mode, std::move(task));
    } else if (row->service) {
        queues->submit(queues, runtime, "service", kServiceShare, row->mode, std::move(task));
    } else if (row->mode == Mode::Blocking) {
        queues->submit(queues, runtime, "row:" + row->name, kBlockingRowShare, row->mode,
                       std::move(task));
    } else {
        // An async row with neither lane nor service share has no limit and skips the queues, so
        // drop_waiting_calls does not reach it.
        runtime.spawn(std::move(task));
    }
    return true;
}

std::string missing_key_error(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

// For command `score_microphones` and key `candidates` the text begins "invalid args `candidates`
// for command `score_microphones`: ", followed by the reason.
std::string invalid_args_error(std::string_view command, std::string_view key,
                               std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

std::string raw_payload_error(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " expected a keyed value for " + std::string(key) +
           " but got raw bytes";
}

std::string state_missing_error(std::string_view command, std::string_view key) {
    return "state not managed for field `" + std::string(key) + "` on command `" +
           std::string(command) + "`";
}

}  // namespace quillmorne::commands
