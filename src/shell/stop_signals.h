#pragma once
// SIGTERM and SIGINT end the application through its normal exit path (the
// exit event runs, muted output and paused media are given back) instead of
// killing it. A reader that went away (SIGPIPE) must not kill it either.
//
// Process-wide by nature: signal dispositions belong to the process, and the
// handler can only reach a process-wide descriptor, so the pipe the handler
// writes to is one for the process (made once, never closed). Everything else
// belongs to the StopSignals object: its watch thread, stopped and joined by
// its destructor. One StopSignals at a time.

#include "runtime/owned_thread.h"
#include "shell/shell.h"
#include "util/os.h"

namespace quillmorne::shell {

class StopSignals {
  public:
    // From now on the two signals ask `app` to exit with code 0.
    explicit StopSignals(App& app);
    // Puts the default handlers back and joins the watch thread.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

  private:
    App& app_;
    util::UniqueFd stop_read_, stop_write_;  // wake the watch thread to end it
    runtime::OwnedThread watch_;
};

}  // namespace quillmorne::shell
