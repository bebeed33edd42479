#pragma once
// Child processes. A child always starts from an argument vector (never
// through a shell); standard input and standard error are the null device.
//
// Threads: any thread; one ChildProcess belongs to one caller.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace quillmorne::platform {

struct ExitStatus {
    bool signaled = false;  // true: ended by a signal (value is the signal)
    int value = 0;          // exit code or signal number
    bool success() const { return !signaled && value == 0; }
};

class ChildProcess {
  public:
    virtual ~ChildProcess() = default;
    virtual std::int32_t pid() const = 0;
    // Without blocking: the status once it has ended, nullopt while it runs,
    // an error text when asking fails.
    virtual util::Result<std::optional<ExitStatus>> try_wait() = 0;
    virtual util::Result<ExitStatus> wait() = 0;
    virtual util::Status kill(int signal) = 0;
    // Standard output to its end (empty when it was not piped).
    virtual std::string read_stdout() = 0;
};

struct SpawnOptions {
    bool capture_stdout = false;  // else the null device
};

class Process {
  public:
    virtual ~Process() = default;
    // Starts the program argv[0] with the arguments. Error: the system's text
    // for the reason it could not start.
    virtual util::Result<std::unique_ptr<ChildProcess>> spawn(const std::vector<std::string>& argv,
                                                              const SpawnOptions& options) = 0;
    // Starts it fully detached (double fork, setsid, all standard streams on
    // the null device); nobody waits for it. Error: only a failure to start.
    virtual util::Status spawn_detached(const std::vector<std::string>& argv) = 0;
    // The per-user temporary directory the system reports (used when TMPDIR
    // is not set).
    virtual std::optional<std::filesystem::path> user_temporary_directory() = 0;
};

}  // namespace quillmorne::platform
