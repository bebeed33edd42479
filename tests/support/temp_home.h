#pragma once
// A fresh HOME for one test (or one fixture), removed and restored afterwards.
// The data directory, the log file and the store follow HOME, so each test
// that holds one starts from an empty machine.

#include <filesystem>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quillmorne::testing {

class TempHome {
  public:
    TempHome() = default;
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }

  private:
    // HOME goes back before the folder is removed.
    TempDir dir_{"qm-home"};
    ScopedEnv home_{"HOME", dir_.path().string()};
};

inline std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

}  // namespace quillmorne::testing
