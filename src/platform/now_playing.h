#pragma once
// The media bridge's runner: starts the bridge command line (the system's
// perl with the bridge script and library) whose one output line tells the
// now-playing state. Writing the bridge files, the deadline and the parsing
// of the answer are the caller's.

#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "util/result.h"

namespace quillmorne::platform {

class NowPlaying {
  public:
    virtual ~NowPlaying() = default;
    // argv as the caller built it; standard output piped, the other streams
    // on the null device. Error: the system's text for a failed start.
    virtual util::Result<std::unique_ptr<ChildProcess>> start_bridge(
        const std::vector<std::string>& argv) = 0;
};

}  // namespace quillmorne::platform
