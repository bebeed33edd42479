#pragma once
// The simulated media bridge: answers in place of the system's perl and the
// bridge library (which cannot load here). It holds a now-playing state
// (which the simulated play/pause key toggles) and can be scripted run by run
// (an exact output text, a child that hangs, a failed start).
//
// Operations (World): "now_playing.set" {playing, pid}, "now_playing.set_silent"
// {silent} (every run prints "-1 0"), "now_playing.script" {outputs: [run]}
// (the next runs go as listed, one each; a run is the text it prints, or
// {output?: text, hangs?: bool, startError?: text}: a run that hangs is
// killed at the caller's deadline), "now_playing.runs" {} -> count.
//
// Threads: any thread.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/now_playing.h"
#include "platform/sim/sim_process.h"
#include "platform/sim/world.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

class SimNowPlaying : public NowPlaying {
  public:
    util::Result<std::unique_ptr<ChildProcess>> start_bridge(
        const std::vector<std::string>& argv) override;

    void set_state(bool playing, std::int32_t pid);
    // The play/pause key: a playing application pauses, a paused one plays.
    void toggle();
    void set_silent(bool silent);
    // The next runs go as scripted, one entry per run, before the state answers.
    void script(SimProgram run);
    void script_output(const std::string& output);
    int runs() const;  // every run so far
    // The arguments of the recent runs (a window: platform/sim/call_record.h).
    std::vector<std::vector<std::string>> argvs() const;
    bool playing() const;
    // The last child started (null before any).
    std::shared_ptr<SimChild> last_child() const;

    static void register_operations(const std::shared_ptr<SimNowPlaying>& self, World& world);

  private:
    mutable util::Mutex mutex_;
    bool playing_ QM_GUARDED_BY(mutex_) = false;
    std::int32_t pid_ QM_GUARDED_BY(mutex_) = 0;
    bool silent_ QM_GUARDED_BY(mutex_) = false;
    std::deque<SimProgram> scripted_ QM_GUARDED_BY(mutex_);
    std::vector<std::vector<std::string>> argvs_ QM_GUARDED_BY(mutex_);  // the recent ones
    std::size_t run_count_ QM_GUARDED_BY(mutex_) = 0;                    // all of them
    std::shared_ptr<SimChild> last_ QM_GUARDED_BY(mutex_);
};

}  // namespace quillmorne::platform::sim
