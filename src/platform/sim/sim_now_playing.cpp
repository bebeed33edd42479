/*
 * Plays the part of a bridge process that prints the playing state and a pid on one line.
 * start_bridge picks the run to answer with, first from the scripted queue, then the silent reply,
 * then the current state, and gives it to a SimChild. The setters, toggle and script take effect
 * at the next start. One mutex guards the state, the queue and the call history, and
 * register_operations drives the same methods from JSON.
 */
#include "platform/sim/sim_now_playing.h"

#include "platform/sim/call_record.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

namespace {
// Hands the shared child to a caller that owns it uniquely.
class ChildView : public ChildProcess {
  public:
    explicit ChildView(std::shared_ptr<SimChild> child) : child_(std::move(child)) {}
    std::int32_t pid() const override { return child_->pid(); }
    util::Result<std::optional<ExitStatus>> try_wait() override { return child_->try_wait(); }
    util::Result<ExitStatus> wait() override { return child_->wait(); }
    util::Status kill(int signal) override { return child_->kill(signal); }
    std::string read_stdout() override { return child_->read_stdout(); }

  private:
    // Shared with last_, so last_child() can show the same child the caller is waiting on;
    // destroying the view drops just one reference.
    std::shared_ptr<SimChild> child_;
};
}  // namespace

util::Result<std::unique_ptr<ChildProcess>> SimNowPlaying::start_bridge(
    const std::vector<std::string>& argv) {
    SimProgram run;
    std::shared_ptr<SimChild> child;
    {
        util::MutexLock lock(mutex_);
        // Recorded and counted before a run is chosen, so a run that fails to start still shows in
        // argvs() and runs().
        record_call(argvs_, argv);
        ++run_count_;
        // A scripted run wins over silent_ and is used up by this call, even when it holds a start
        // error.
        if (!scripted_.empty()) {
            run = std::move(scripted_.front());
            scripted_.pop_front();
        } else if (silent_) {
            run.output = "-1 0\n";
        } else {
            // With playing true and pid 321 the line is "1 321"; the initial state gives "0 0".
            run.output = std::string(playing_ ? "1 " : "0 ") + std::to_string(pid_) + "\n";
        }
        // Leaves before last_ is set, so last_child() keeps the previous child.
        if (run.start_error) return util::make_error(*run.start_error);
        // The count is already raised, so the first run gets pid 50001, and a failed start leaves
        // a gap in the numbers.
        last_ = std::make_shared<SimChild>(50000 + static_cast<std::int32_t>(run_count_), run);
        // Copied under the lock, because another thread's start may replace last_ before the view
        // is built below.
        child = last_;
    }
    return std::unique_ptr<ChildProcess>(std::make_unique<ChildView>(child));
}

void SimNowPlaying::set_state(bool playing, std::int32_t pid) {
    util::MutexLock lock(mutex_);
    playing_ = playing;
    pid_ = pid;
}

void SimNowPlaying::toggle() {
    util::MutexLock lock(mutex_);
    // Without a positive pid there is no application to toggle, and the state stays as set.
    if (pid_ > 0) playing_ = !playing_;
}

void SimNowPlaying::set_silent(bool silent) {
    util::MutexLock lock(mutex_);
    silent_ = silent;
}

void SimNowPlaying::script(SimProgram run) {
    util::MutexLock lock(mutex_);
    scripted_.push_back(std::move(run));
}

void SimNowPlaying::script_output(const std::string& output) {
    SimProgram run;
    run.output = output;
    script(std::move(run));
}

int SimNowPlaying::runs() const {
    util::MutexLock lock(mutex_);
    return static_cast<int>(run_count_);
}

std::vector<std::vector<std::string>> SimNowPlaying::argvs() const {
    util::MutexLock lock(mutex_);
    return argvs_;
}

bool SimNowPlaying::playing() const {
    util::MutexLock lock(mutex_);
    return playing_;
}

std::shared_ptr<SimChild> SimNowPlaying::last_child() const {
    util::MutexLock lock(mutex_);
    return last_;
}

void SimNowPlaying::register_operations(const std::shared_ptr<SimNowPlaying>& self, World& world) {
    (void)world.add_operation("now_playing.set", [self](const Json& a) -> util::Result<Json> {
        if (auto ok = args::only_keys(a, {"playing", "pid"}); !ok)
            return util::make_error(ok.error());
        if (!a.contains("playing") || !a["playing"].is_boolean())
            return util::make_error("playing must be a boolean");
        auto pid = args::integer(a, "pid");
        if (!pid) return util::make_error(pid.error());
        self->set_state(a["playing"].get<bool>(), static_cast<std::int32_t>(*pid));
        return Json(nullptr);
    });
    (void)world.add_operation(
        "now_playing.set_silent", [self](const Json& a) -> util::Result<Json> {
            if (!a.is_object() || !a.contains("silent") || !a["silent"].is_boolean())
                return util::make_error("silent must be a boolean");
            self->set_silent(a["silent"].get<bool>());
            return Json(nullptr);
        });
    (void)world.add_operation("now_playing.script", [self](const Json& a) -> util::Result<Json> {
        const char* shape =
            "outputs must be a list of texts or {output?, hangs?, startError?} records";
        if (auto ok = args::only_keys(a, {"outputs"}); !ok) return util::make_error(ok.error());
        if (!a.contains("outputs") || !a["outputs"].is_array()) return util::make_error(shape);
        // Runs are collected here and queued only after the whole list has passed, so a bad entry
        // at the end leaves the queue as it was.
        std::vector<SimProgram> runs;
        for (const auto& o : a["outputs"]) {
            SimProgram run;
            if (o.is_string()) {
                run.output = o.get<std::string>();
            } else if (o.is_object()) {
                if (!args::only_keys(o, {"output", "hangs", "startError"}))
                    return util::make_error(shape);
                if (o.contains("output")) {
                    if (!o["output"].is_string()) return util::make_error(shape);
                    run.output = o["output"].get<std::string>();
                }
                if (o.contains("hangs")) {
                    if (!o["hangs"].is_boolean()) return util::make_error(shape);
                    run.hangs = o["hangs"].get<bool>();
                }
                if (o.contains("startError")) {
                    if (!o["startError"].is_string()) return util::make_error(shape);
                    run.start_error = o["startError"].get<std::string>();
                }
            } else {
                return util::make_error(shape);
            }
            runs.push_back(std::move(run));
        }
        // Appended behind runs queued earlier. With an empty queue and outputs ["1 7",
        // {startError: "no"}], the next start prints that text, the one after fails with "no", and
        // the third answers from the silent flag or the state.
        for (auto& run : runs) self->script(std::move(run));
        return Json(nullptr);
    });
    (void)world.add_operation("now_playing.runs", [self](const Json&) -> util::Result<Json> {
        return Json(self->runs());
    });
}

}  // namespace quillmorne::platform::sim
