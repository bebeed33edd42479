#pragma once
// What the composition root hands to the handlers besides the App: the
// platform ports, the start-up timing, and the threads the set-up step starts.
//
// Owned by the composition root and shared with the handlers it attaches;
// stop() ends those threads while the App still exists, because they hold it.

#include <functional>
#include <memory>

#include "app/startup.h"
#include "platform/ports.h"
#include "runtime/delayed_tasks.h"
#include "shell/shell.h"
#include "window/overlay_prewarm.h"

namespace quillmorne::app {

class AppServices {
  public:
    AppServices(std::shared_ptr<platform::Ports> ports, std::shared_ptr<StartupPhases> phases);
    AppServices(const AppServices&) = delete;
    AppServices& operator=(const AppServices&) = delete;

    const platform::Ports& ports() const { return *ports_; }
    StartupPhases& phases() { return *phases_; }
    window::OverlayPrewarm& prewarm() { return prewarm_; }
    // The app's one timer: every delayed task of the managed states.
    const std::shared_ptr<runtime::DelayedTasks>& delayed_tasks() const { return tasks_; }

    // The runtime's blocking pool, for the network and disk work that timed
    // services start (the update scheduler's checks and installs). Set by the
    // composition root before the set-up step; empty: that work runs on the
    // timer that decided it.
    using SpawnBlocking = std::function<void(std::function<void()>)>;
    void set_spawn_blocking(SpawnBlocking spawn) { spawn_blocking_ = std::move(spawn); }
    const SpawnBlocking& spawn_blocking() const { return spawn_blocking_; }

    // Ends the threads the set-up step started on the app (the overlay prewarm,
    // the keyboard hook and the foreground watcher) and waits for them; runs
    // the pasteboard restores still waiting for their time, then stops the
    // timer. Any thread but theirs.
    void stop(shell::App& app);

  private:
    std::shared_ptr<platform::Ports> ports_;
    std::shared_ptr<StartupPhases> phases_;
    std::shared_ptr<runtime::DelayedTasks> tasks_;
    window::OverlayPrewarm prewarm_;
    SpawnBlocking spawn_blocking_;
};

}  // namespace quillmorne::app
