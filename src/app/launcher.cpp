// The first thing the headless program does: hand over to the desktop shell's
// executable when that is wanted, before anything has been set up.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "app/shell_backend.h"

namespace quillmorne::app {

void exec_desktop_shell_if_wanted(char** argv) {
    // Empty counts as unset, as for the shell's choice itself.
    const std::string_view asked =
        std::getenv("QUILLMORNE_SHELL") ? std::getenv("QUILLMORNE_SHELL") : "";
    if (!asked.empty() && asked != "gtk") return;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    const auto sibling = self.parent_path() / kDesktopExecutable;
    ::execv(sibling.c_str(), argv);
    // Not there (a build without the desktop shell) is an ordinary case; the
    // headless program says why it runs without one.
    if (errno != ENOENT)
        std::fprintf(stderr, "could not start %s: %s\n", sibling.c_str(), std::strerror(errno));
}

}  // namespace quillmorne::app
