#pragma once
// The running application bundle: where it lies, copying it into
// /Applications (replacing an older copy and starting the new one).
// Paths are the system's; the file system port does the file operations.
//
// Threads: any thread; the move runs on the dispatcher's thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ports.h"
#include "shell/shell.h"
#include "util/result.h"

namespace quillmorne::macos {

inline constexpr const char* kApplicationsFolder = "/Applications";

// The nearest ancestor of the executable (the path itself first) whose last
// component ends in ".app" with a non-empty stem; none without one.
std::optional<std::filesystem::path> bundle_path_of(const std::filesystem::path& executable);

// "SIGXFSZ" for 25: the system's name of every signal ("SIGRTMIN+n" and
// "SIGRTMAX-n" for the real-time ones, "SIG<n>" for the few reserved ones),
// "unknown signal" for a number that is none.
std::string signal_name(int signal);

// The version a bundle's Contents/Info.plist declares
// (CFBundleShortVersionString); none without a readable one. `bundle` is a
// path on the host.
std::optional<std::string> declared_bundle_version(const std::filesystem::path& bundle);

// The version of what runs: the one the running bundle declares (after an
// update, the new bundle's), else the program's own. Read once at start by
// those who show or send it, so all of them agree.
std::string running_version(const platform::Ports& ports);

class AppBundle {
  public:
    explicit AppBundle(const platform::Ports& ports);

    std::optional<std::filesystem::path> current_app_bundle_path();

    // Runs the program (argv[0]) and waits; success only on exit status 0.
    // Errors: the system's text when it cannot start, else
    // "\"prog\" \"arg\" ... failed with exit status: N" (or "signal: N (NAME)").
    util::Status run_expect_success(const std::vector<std::string>& argv);

    // Command move_to_applications: copies the running bundle into
    // /Applications, starts the copy and asks the shell to exit with 0.
    // Errors (plain texts): "app bundle not found", "app bundle has no name",
    // "cannot install {}: {}", "cannot replace {}: {}", run_expect_success's.
    // When both the install rename and the rollback rename fail, the text
    // names both failures.
    util::Status move_to_applications(shell::App& app);

  private:
    std::shared_ptr<platform::SystemInfo> system_info_;
    std::shared_ptr<platform::Process> process_;
    std::shared_ptr<platform::FileSystem> files_;
};

}  // namespace quillmorne::macos
