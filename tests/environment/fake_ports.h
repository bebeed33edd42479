/*
 * Gives tests a clock and system facts that stay fixed until the test changes them, and a folder
 * that cleans up after itself. A test sets the public fields and the overrides return them on the
 * next call, with no real time or system involved.
 */
#pragma once
// Minimal stand-ins for the clock and system-info ports, for tests of the
// profile and the log that need a fixed time, home folder or executable path.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ports.h"

namespace quillmorne::fakes {

class FakeClock : public platform::Clock {
  public:
    std::int64_t now_ms = 0;
    std::int64_t offset_seconds = 0;

    std::uint64_t uptime_raw_ns() override { return 0; }
    double system_uptime_seconds() override { return 0; }
    std::int64_t unix_ms() override { return now_ms; }
    // Ignores the moment asked about, so the offset is the same at every date and no change to
    // summer time occurs.
    std::int64_t local_utc_offset_seconds(std::int64_t) override { return offset_seconds; }
    // Returns at once without moving now_ms. The result is true for a completed sleep and false if
    // a stop was already requested.
    bool sleep_for(std::chrono::nanoseconds, std::stop_token stop) override {
        return !stop.stop_requested();
    }
};

class FakeSystemInfo : public platform::SystemInfo {
  public:
    std::optional<std::string> home;
    std::optional<std::filesystem::path> executable;

    std::optional<std::string> user_db_home() override { return home; }
    std::vector<std::string> preferred_languages() override { return {"en-US"}; }
    std::optional<std::filesystem::path> executable_path() override { return executable; }
    std::optional<platform::LaunchEvent> current_launch_event() override { return std::nullopt; }
    std::int64_t process_id() override { return 4242; }
};

// Shared pointers let a test keep its handle and change a fake after passing it on.
struct FakePorts {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeSystemInfo> system_info = std::make_shared<FakeSystemInfo>();
};

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
  public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer that
        // ends in a null character.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        path_ = ::mkdtemp(buf.data());
    }
    ~TempDir() {
        std::error_code ec;
        // A test may have taken access to the folder away, and removal needs it back. The
        // error_code forms keep a failure from throwing out of the destructor.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the same folder a second time, possibly while the other is still in use.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace quillmorne::fakes
