#pragma once
// The running application bundle: where it lies, copying it into
// /Applications (replacing an older copy and starting the new one), restarting.
//
// Threads: the commands run on the dispatcher's thread (synchronous rows).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "shell/shell.h"
#include "util/result.h"

namespace quillmorne::macos {

// The nearest ancestor of the executable (the path itself first) whose last
// component ends in ".app" with a non-empty stem; none without one.
std::optional<std::filesystem::path> current_app_bundle_path();
std::optional<std::filesystem::path> bundle_path_of(const std::filesystem::path& executable);

// Runs the program (argv[0]) and waits; success only on exit status 0.
// Errors: the system's text when it cannot start, else
// "\"prog\" \"arg\" ... failed with exit status: N" (or "signal: N (NAME)").
util::Status run_expect_success(const std::vector<std::string>& argv);

// The file operations of the move, replaceable in tests.
struct BundleFileOps {
    std::function<void(const std::filesystem::path&)> remove_all;  // failures ignored
    std::function<std::error_code(const std::filesystem::path& from,
                                  const std::filesystem::path& to)>
        rename;
    std::function<bool(const std::filesystem::path&)> exists;  // the status query succeeds
    static BundleFileOps system();
};

struct MoveOptions {
    std::filesystem::path applications_dir = "/Applications";
    BundleFileOps files = BundleFileOps::system();
};

// Command move_to_applications: copies the running bundle into the
// applications folder, starts the copy and asks the shell to exit with 0.
// Errors (plain texts): "app bundle not found", "app bundle has no name",
// "cannot install {}: {}", "cannot replace {}: {}", run_expect_success's.
// When both the install rename and the rollback rename fail, the text names
// both failures.
util::Status move_to_applications(shell::App& app, const MoveOptions& options = {});

// Command restart_app: the shell exits normally and starts the bundle again.
void restart_app(shell::App& app);

}  // namespace quillmorne::macos
