#pragma once
// The simulated Mac on a desktop shell, met by a person: the real keyboard
// reaches the simulated keyboard (Right Control standing for Fn), and each
// simulated text application shows its field in a small window of its own;
// giving that window the focus makes its application the frontmost one with
// its field focused.

#include <condition_variable>
#include <memory>

#include "platform/sim/sim_platform.h"
#include "platform/sim/sim_real_keys.h"
#include "shell/drivable.h"
#include "util/language.h"
#include "util/thread_annotations.h"

namespace quillmorne::app {

// The line the text applications' windows show: how to dictate into them.
std::string text_window_hint(util::UiLanguage language);

class SimDesktop {
  public:
    // Connects before the shell's loop runs; `drivable` outlives this object.
    SimDesktop(const platform::sim::SimPlatform& sim, shell::Drivable& drivable,
               util::UiLanguage language);
    // Stops the reports to the shell and waits for one being made.
    ~SimDesktop();
    SimDesktop(const SimDesktop&) = delete;
    SimDesktop& operator=(const SimDesktop&) = delete;

  private:
    // The text applications' reports reach the shell through this gate, which
    // closes before the shell goes.
    struct Gate {
        util::Mutex mutex;
        std::condition_variable idle;
        shell::Drivable* drivable QM_GUARDED_BY(mutex) = nullptr;
        int calls QM_GUARDED_BY(mutex) = 0;
    };
    static void show(Gate& gate, const platform::sim::TextAppView& view, const std::string& hint);

    std::shared_ptr<platform::sim::SimTextApps> text_apps_;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    platform::sim::RealKeyboard keyboard_;
};

}  // namespace quillmorne::app
