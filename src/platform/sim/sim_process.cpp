/*
 * Plays child processes from a table keyed by executable path, without starting anything. A start
 * is recorded first, then looked up; the program's effect and built-in action run during the start
 * itself, outside the lock. spawn() hands the resulting script to a SimChild, which from then on
 * answers polls, waits and kills from its own copy, so later changes to the table do not reach
 * running children. A detached start leaves only its record and its effect behind.
 */
#include "platform/sim/sim_process.h"

#include <signal.h>

#include "platform/sim/call_record.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

namespace {
// Reported when no program is scripted at argv[0], and also for an empty argument vector.
constexpr const char* kNotFound = "No such file or directory (os error 2)";
}

SimChild::SimChild(std::int32_t pid, SimProgram program)
    : pid_(pid), program_(std::move(program)) {}

// The order decides the answer: a polling error comes before everything and stays set for later
// polls, then a kill, then "still running" for a program that hangs. Any other program counts as
// ended from the first poll.
util::Result<std::optional<ExitStatus>> SimChild::try_wait() {
    util::MutexLock lock(mutex_);
    if (poll_error_) return util::make_error(*poll_error_);
    if (killed_by_) return std::optional<ExitStatus>(ExitStatus{true, *killed_by_});
    if (program_.hangs) return std::optional<ExitStatus>{};
    return std::optional<ExitStatus>(program_.status);
}

// Never blocks: waiting for a hanging program that was not killed would never end, so it is an
// error instead. A polling error has no effect here.
util::Result<ExitStatus> SimChild::wait() {
    util::MutexLock lock(mutex_);
    if (killed_by_) return ExitStatus{true, *killed_by_};
    if (program_.hangs)
        return util::make_error("a simulated program that hangs was waited for without a kill");
    return program_.status;
}

// Only a hanging program can be killed, since any other has already ended and keeps its scripted
// status. The first signal stays: after 15 and then 9, the child reports 15. The call succeeds
// either way.
util::Status SimChild::kill(int signal) {
    util::MutexLock lock(mutex_);
    if (!killed_by_ && (program_.hangs)) killed_by_ = signal;
    return {};
}

// Output is all or nothing: a killed child has none, any other gives its whole text on every read,
// even while it hangs.
std::string SimChild::read_stdout() {
    util::MutexLock lock(mutex_);
    return killed_by_ ? std::string() : program_.output;
}

bool SimChild::killed() const {
    util::MutexLock lock(mutex_);
    return killed_by_.has_value();
}

void SimChild::fail_polling(std::string text) {
    util::MutexLock lock(mutex_);
    poll_error_ = std::move(text);
}

// Returns a copy, so spawn() can change the status and output of one run without touching the
// table, and can use it after the lock is released.
std::optional<SimProgram> SimProcess::program_for(const std::string& path) const {
    for (const auto& [p, program] : programs_)
        if (p == path) return program;
    return std::nullopt;
}

// An empty function means no action, which spawn() tests for.
SimProcess::BuiltinAction SimProcess::builtin_for(const std::string& path) const {
    for (const auto& [p, action] : builtins_)
        if (p == path) return action;
    return {};
}

util::Result<std::unique_ptr<ChildProcess>> SimProcess::spawn(const std::vector<std::string>& argv,
                                                              const SpawnOptions& options) {
    std::optional<SimProgram> program;
    BuiltinAction builtin;
    std::int32_t pid;
    {
        util::MutexLock lock(mutex_);
        // Recorded before the lookup, so starts that fail are in the record too. They also use up
        // a pid: after a failed first start with 40000, the next child gets 40001.
        record_call(runs_, argv);
        if (!argv.empty()) {
            program = program_for(argv[0]);
            builtin = builtin_for(argv[0]);
        }
        pid = next_pid_++;
    }
    // From here on the lock is released, because the effect and the built-in action are outside
    // code that may call back into this object.
    if (!program) return util::make_error(kNotFound);
    if (program->start_error) return util::make_error(*program->start_error);
    if (program->effect) program->effect(argv);
    // The action runs only when the script says success, and its result replaces that status for
    // this run alone. If it returns exit code 1, the child ends with 1; a scripted failure or hang
    // skips it.
    if (builtin && !program->hangs && program->status.success()) program->status = builtin(argv);
    if (!options.capture_stdout) program->output.clear();
    return std::unique_ptr<ChildProcess>(std::make_unique<SimChild>(pid, std::move(*program)));
}

// Goes into both records, so runs() keeps the order across both kinds of start. With no child to
// return, only a failure to start is reported; the scripted status, output and hanging have no
// effect.
util::Status SimProcess::spawn_detached(const std::vector<std::string>& argv) {
    std::optional<SimProgram> program;
    {
        util::MutexLock lock(mutex_);
        record_call(detached_, argv);
        record_call(runs_, argv);
        if (!argv.empty()) program = program_for(argv[0]);
    }
    if (!program) return util::make_error(kNotFound);
    if (program->start_error) return util::make_error(*program->start_error);
    if (program->effect) program->effect(argv);
    return {};
}

std::optional<std::filesystem::path> SimProcess::user_temporary_directory() {
    util::MutexLock lock(mutex_);
    return temp_dir_;
}

// Replaces the whole entry, including any effect, so each path has at most one program.
void SimProcess::set_program(const std::string& path, SimProgram program) {
    util::MutexLock lock(mutex_);
    for (auto& [p, existing] : programs_)
        if (p == path) {
            existing = std::move(program);
            return;
        }
    programs_.emplace_back(path, std::move(program));
}

// Setting an empty function turns the action off again.
void SimProcess::set_builtin(const std::string& path, BuiltinAction action) {
    util::MutexLock lock(mutex_);
    for (auto& [p, existing] : builtins_)
        if (p == path) {
            existing = std::move(action);
            return;
        }
    builtins_.emplace_back(path, std::move(action));
}

// Any built-in action for the path stays in its own table but cannot run until a program is set
// there again, since spawn() fails first. An unknown path is ignored.
void SimProcess::remove_program(const std::string& path) {
    util::MutexLock lock(mutex_);
    std::erase_if(programs_, [&](const auto& entry) { return entry.first == path; });
}

void SimProcess::set_user_temporary_directory(std::optional<std::filesystem::path> dir) {
    util::MutexLock lock(mutex_);
    temp_dir_ = std::move(dir);
}

std::vector<std::vector<std::string>> SimProcess::runs() const {
    util::MutexLock lock(mutex_);
    return runs_;
}

std::vector<std::vector<std::string>> SimProcess::detached_runs() const {
    util::MutexLock lock(mutex_);
    return detached_;
}

// Counts exact matches of argv[0], with detached and failed starts included.
int SimProcess::run_count(const std::string& program) const {
    util::MutexLock lock(mutex_);
    int n = 0;
    for (const auto& argv : runs_)
        if (!argv.empty() && argv[0] == program) ++n;
    return n;
}

void SimProcess::register_operations(const std::shared_ptr<SimProcess>& self, World& world) {
    (void)world.add_operation("process.set_program", [self](const Json& a) -> util::Result<Json> {
        if (auto ok =
                args::only_keys(a, {"path", "exitCode", "signal", "stdout", "startError", "hangs"});
            !ok)
            return util::make_error(ok.error());
        if (!a.contains("path") || !a["path"].is_string())
            return util::make_error("path must be a text");
        // Starts from the defaults, not from the program now at the path, so whatever the call
        // leaves out is reset.
        SimProgram program;
        if (a.contains("exitCode")) {
            auto code = args::integer(a, "exitCode");
            if (!code) return util::make_error(code.error());
            program.status = ExitStatus{false, static_cast<int>(*code)};
        }
        // Read after exitCode and therefore wins: exitCode 1 with signal 9 ends as killed by
        // signal 9.
        if (a.contains("signal")) {
            auto sig = args::integer(a, "signal");
            if (!sig) return util::make_error(sig.error());
            program.status = ExitStatus{true, static_cast<int>(*sig)};
        }
        if (a.contains("stdout")) {
            if (!a["stdout"].is_string()) return util::make_error("stdout must be a text");
            program.output = a["stdout"].get<std::string>();
        }
        // A null startError means the same as leaving it out: the program starts.
        if (a.contains("startError") && !a["startError"].is_null()) {
            if (!a["startError"].is_string()) return util::make_error("startError must be a text");
            program.start_error = a["startError"].get<std::string>();
        }
        if (a.contains("hangs")) {
            if (!a["hangs"].is_boolean()) return util::make_error("hangs must be a boolean");
            program.hangs = a["hangs"].get<bool>();
        }
        // The table changes only here, after all checks, so a refused call leaves the earlier
        // program in place.
        self->set_program(a["path"].get<std::string>(), std::move(program));
        return Json(nullptr);
    });
    (void)world.add_operation(
        "process.remove_program", [self](const Json& a) -> util::Result<Json> {
            if (!a.is_object() || !a.contains("path") || !a["path"].is_string())
                return util::make_error("path must be a text");
            self->remove_program(a["path"].get<std::string>());
            return Json(nullptr);
        });
    (void)world.add_operation(
        "process.runs", [self](const Json&) -> util::Result<Json> { return Json(self->runs()); });
    (void)world.add_operation("process.detached_runs", [self](const Json&) -> util::Result<Json> {
        return Json(self->detached_runs());
    });
}

}  // namespace quillmorne::platform::sim
