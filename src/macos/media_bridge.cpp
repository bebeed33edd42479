/*
 * Finds out which process is playing media by running perl on two built-in files and parsing the
 * line it prints. A query installs the files on first use, checks both again, starts the child,
 * polls it until it exits or three seconds pass, and hands its output to the parser. File checks
 * and writes go through an open folder descriptor, so they stay in the same folder even if its
 * path is replaced meanwhile. Failures along the way become an empty optional, which carries no
 * reason.
 */
#include "macos/media_bridge.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "util/os.h"
#include "util/text.h"

namespace quillmorne::macos {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kQueryDeadlineNs = 3'000'000'000ULL;

using util::UniqueFd;

// The file exists as a regular file of ours that nobody else may write, and
// holds exactly `bytes`.
bool file_matches(int dir, const char* name, std::string_view bytes) {
    // O_NOFOLLOW makes the open fail when the name is a symbolic link, so a link to a matching
    // file does not pass.
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 022) != 0)
        return false;
    if (static_cast<std::uint64_t>(st.st_size) != bytes.size()) return false;
    // The spare byte catches a file that grew after the size check: with 100 bytes expected the
    // buffer holds 101, so a longer file yields 101 and fails the comparison.
    std::string content(bytes.size() + 1, '\0');
    std::size_t got = 0;
    while (got < content.size()) {
        ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got == bytes.size() && std::string_view(content.data(), got) == bytes;
}

// Written 0600 under a fresh temporary name, then renamed over the old file,
// so a reader never sees a half-written or foreign file under the real name.
bool write_file(int dir, const char* name, std::string_view bytes) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string temp;
    UniqueFd fd;
    // A name that is already taken leads to a new random one, up to 16 tries; another error ends
    // the write at once.
    for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
        temp = std::string(".") + name + "." + std::to_string(rng());
        fd.reset(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600));
        if (!fd.valid() && errno != EEXIST) return false;
    }
    if (!fd.valid()) return false;
    // The explicit mode undoes what the umask may have removed, and the data is flushed before the
    // rename so that a write error leaves the old file in place.
    bool ok =
        ::fchmod(fd.get(), 0600) == 0 && util::write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    if (ok) ok = ::renameat(dir, temp.c_str(), dir, name) == 0;
    if (!ok) ::unlinkat(dir, temp.c_str(), 0);
    return ok;
}

// Unicode White_Space at `i`: its length in bytes, 0 when none.
std::size_t whitespace_length(std::string_view s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // Past the end this yields 0, which matches none of the byte patterns, so a sequence cut off
    // there counts as no white space.
    auto next = [&](std::size_t k) {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
    };
    if (c == 0xC2 && (next(1) == 0x85 || next(1) == 0xA0)) return 2;
    if (c == 0xE1 && next(1) == 0x9A && next(2) == 0x80) return 3;
    if (c == 0xE2 && next(1) == 0x80) {
        unsigned char d = next(2);
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (c == 0xE2 && next(1) == 0x81 && next(2) == 0x9F) return 3;
    if (c == 0xE3 && next(1) == 0x80 && next(2) == 0x80) return 3;
    return 0;
}

// Runs of white space give no empty fields: two spaces between "1" and "42" still give just those
// two. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> fields;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        std::size_t w = whitespace_length(s, i);
        if (w) {
            if (start != std::string_view::npos) fields.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
            i += w;
        } else {
            if (start == std::string_view::npos) start = i;
            ++i;
        }
    }
    if (start != std::string_view::npos) fields.push_back(s.substr(start));
    return fields;
}

// The limit inside the loop stops long digit strings before they can overflow 64 bits, yet lets
// 2147483648 through because it is valid after a minus sign. The final check then rejects it when
// positive. A lone sign and empty text give nothing.
std::optional<std::int32_t> parse_i32(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
        if (value > 2147483648LL) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > 2147483647LL || value < -2147483648LL) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

}  // namespace

// The script's unknown state, -1, counts as no answer here, as does a pid outside 32 bits. Fields
// after the second are ignored.
std::optional<NowPlayingState> parse_now_playing_output(std::string_view output) {
    std::string text = util::utf8_lossy(output);
    auto fields = split_whitespace(text);
    if (fields.size() < 2) return std::nullopt;
    NowPlayingState state;
    if (fields[0] == "1")
        state.playing = true;
    else if (fields[0] == "0")
        state.playing = false;
    else
        return std::nullopt;
    auto pid = parse_i32(fields[1]);
    if (!pid) return std::nullopt;
    state.pid = *pid;
    return state;
}

MediaBridge::MediaBridge(const platform::Ports& ports,
                         std::optional<std::filesystem::path> temp_dir)
    : now_playing_(ports.now_playing),
      clock_(ports.clock),
      process_(ports.process),
      files_(ports.file_system),
      temp_dir_(std::move(temp_dir)) {}

std::optional<MediaBridgePaths> MediaBridge::install() {
    // An early return still uses up the once flag, so a failed installation is not tried again and
    // later calls return the empty paths_.
    std::call_once(once_, [this] {
        auto temp = temp_dir_;
        if (!temp) {
            if (const char* env = std::getenv("TMPDIR"); env && *env)
                temp = std::filesystem::path(env);
            else
                temp = process_->user_temporary_directory();
        }
        if (!temp) return;
        auto folder = *temp / kMediaBridgeFolder;
        // Ours alone: a real folder owned by this user that nobody else may
        // enter; one that an older build left open is tightened.
        auto dir = util::open_private_dir(files_->host_path(folder), util::DirCreate::WithParents);
        if (!dir) return;
        const std::pair<const char*, std::string_view> files[] = {
            {kMediaBridgeLibraryName, media_bridge_library()},
            {kMediaBridgeScriptName, media_bridge_script()},
        };
        for (const auto& [name, bytes] : files) {
            if (!file_matches(dir->get(), name, bytes) && !write_file(dir->get(), name, bytes))
                return;
        }
        // Set last, so paths exist only once both files matched or were written.
        paths_ =
            MediaBridgePaths{folder / kMediaBridgeLibraryName, folder / kMediaBridgeScriptName};
    });
    return paths_;
}

std::optional<NowPlayingState> MediaBridge::query() {
    auto paths = install();
    if (!paths) return std::nullopt;
    // Checked again right before the run: perl must only ever load our own
    // bytes. A file that changed or went away is not run (and not rewritten).
    {
        // Here a folder open to others is refused, not tightened.
        auto dir = util::open_private_dir(files_->host_path(paths->script.parent_path()),
                                          util::DirCreate::None);
        if (!dir || !file_matches(dir->get(), kMediaBridgeLibraryName, media_bridge_library()) ||
            !file_matches(dir->get(), kMediaBridgeScriptName, media_bridge_script()))
            return std::nullopt;
    }
    std::vector<std::string> argv = {kPerlPath, paths->script.string(), paths->library.string(),
                                     "now_playing"};
    auto started = now_playing_->start_bridge(argv);
    if (!started) return std::nullopt;
    auto child = std::move(started).value();
    auto& clock = *clock_;
    const std::uint64_t deadline = clock.uptime_raw_ns() + kQueryDeadlineNs;
    for (;;) {
        // Past the deadline the output is dropped even if the child has just exited. The last poll
        // spares a finished child the kill, and the wait collects the child so that no zombie
        // stays behind.
        if (clock.uptime_raw_ns() >= deadline) {
            auto polled = child->try_wait();
            if (!polled || !polled.value()) (void)child->kill(SIGKILL);
            (void)child->wait();
            return std::nullopt;
        }
        auto polled = child->try_wait();
        if (!polled) return std::nullopt;
        if (polled.value()) break;
        clock.sleep_for(20ms);
    }
    // The exit status is not looked at: when the script dies before printing, its empty output
    // already parses to no answer.
    return parse_now_playing_output(child->read_stdout());
}

}  // namespace quillmorne::macos
