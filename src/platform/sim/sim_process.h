#pragma once
// Simulated child processes: programs are a table (path -> how a run ends,
// what it prints, what it does). Nothing is really started. Every start is
// recorded with its argument vector.
//
// A program may also have a built-in action (ditto copies inside the
// world): it runs when a start ends as scripted with success, and its status
// is then the run's (a copy whose source is missing fails). Scripting the
// program again keeps its action.
//
// Operations (World): "process.set_program" {path, exitCode?, signal?,
// stdout?, startError?, hangs?}, "process.remove_program" {path},
// "process.runs" {} -> [argv...], "process.detached_runs" {} -> [argv...].
//
// Threads: any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/sim/world.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

// How one run of a program goes.
struct SimProgram {
    std::optional<std::string> start_error;  // cannot be started: this text
    ExitStatus status;                       // when it ends
    std::string output;                      // its standard output
    bool hangs = false;                      // runs until killed
    // Runs at start with the argv (e.g. a copy the program would make).
    std::function<void(const std::vector<std::string>&)> effect;
};

// A child whose end is scripted. Shared with the now-playing runner.
class SimChild : public ChildProcess {
  public:
    SimChild(std::int32_t pid, SimProgram program);
    std::int32_t pid() const override { return pid_; }
    util::Result<std::optional<ExitStatus>> try_wait() override;
    util::Result<ExitStatus> wait() override;
    util::Status kill(int signal) override;
    std::string read_stdout() override;

    bool killed() const;
    // Tests: make the next try_wait fail with this text.
    void fail_polling(std::string text);

  private:
    mutable util::Mutex mutex_;
    // Fixed at construction.
    std::int32_t pid_;
    SimProgram program_ QM_GUARDED_BY(mutex_);
    std::optional<int> killed_by_ QM_GUARDED_BY(mutex_);
    std::optional<std::string> poll_error_ QM_GUARDED_BY(mutex_);
};

class SimProcess : public Process {
  public:
    util::Result<std::unique_ptr<ChildProcess>> spawn(const std::vector<std::string>& argv,
                                                      const SpawnOptions& options) override;
    util::Status spawn_detached(const std::vector<std::string>& argv) override;
    std::optional<std::filesystem::path> user_temporary_directory() override;

    void set_program(const std::string& path, SimProgram program);
    using BuiltinAction = std::function<ExitStatus(const std::vector<std::string>& argv)>;
    void set_builtin(const std::string& path, BuiltinAction action);
    void remove_program(const std::string& path);
    void set_user_temporary_directory(std::optional<std::filesystem::path> dir);
    // Every start (spawn and detached), in order.
    std::vector<std::vector<std::string>> runs() const;
    std::vector<std::vector<std::string>> detached_runs() const;
    int run_count(const std::string& program) const;

    static void register_operations(const std::shared_ptr<SimProcess>& self, World& world);

  private:
    std::optional<SimProgram> program_for(const std::string& path) const QM_REQUIRES(mutex_);
    BuiltinAction builtin_for(const std::string& path) const QM_REQUIRES(mutex_);
    mutable util::Mutex mutex_;
    std::vector<std::pair<std::string, SimProgram>> programs_ QM_GUARDED_BY(mutex_);
    std::vector<std::pair<std::string, BuiltinAction>> builtins_ QM_GUARDED_BY(mutex_);
    std::vector<std::vector<std::string>> runs_ QM_GUARDED_BY(mutex_);
    std::vector<std::vector<std::string>> detached_ QM_GUARDED_BY(mutex_);
    std::optional<std::filesystem::path> temp_dir_{"/private/var/folders/qm/T"};
    std::int32_t next_pid_ = 40000;
};

}  // namespace quillmorne::platform::sim
