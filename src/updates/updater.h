#pragma once
// The updater: asks the release feed whether a newer release is offered,
// downloads its archive and verifies the archive's minisign signature against
// the configured public key before anything else touches the bytes, and
// installs a verified archive over the running application bundle.
//
// The feed ("{base}/desktop-updates/{channel}/latest-macos.json") is a JSON
// object read strictly (duplicate keys refused):
//   {"version": "0.9.1", "notes": text or null, "pub_date": text,
//    "platforms": {"darwin-x86_64": {"url": "https://...", "signature": B}},
//    "minimumVersion": ..., "rollout": ...}
// where B is the Base64 text of the archive's minisign signature file, whose
// trusted comment carries "version:0.9.1" among its tab- or blank-separated
// fields: the signature covers the exact archive bytes and names the version
// it was made for. minimumVersion and rollout are the check's to read.
//
// Answers: HTTP 404 or 204 means no release; a release whose version is not
// above the running one is none either. Anything else that is not a well
// formed feed is an error.
//
// The archive is a gzip'ed tar holding one "<name>.app" folder. It is
// unpacked into a private folder beside the installed bundle; entries with
// absolute paths, "..", links that lead outside the bundle, hard links to
// anything not unpacked before, and devices, pipes or sockets refuse the
// whole archive. The swap exchanges the new bundle with the installed one in
// one step (the installed one is then kept as the previous version for a
// rollback), so a kill never leaves the bundle's path empty. A volume that
// cannot exchange gets two renames, whose gap the start repairs
// (recover_interrupted_install).
//
// Threads: one operation at a time per caller; no state between calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "platform/file_system.h"
#include "util/json.h"
#include "util/result.h"

namespace quillmorne::updates {

inline constexpr std::string_view kPlatformKey = "darwin-x86_64";

struct UpdaterConfig {
    std::string endpoint;    // https only
    std::string public_key;  // minisign public key, any spelling parse_minisign_key takes
    std::size_t feed_limit = 1 << 20;
    std::size_t archive_limit = std::size_t{512} << 20;
    // Unpacked bytes and entries of one archive, against archive bombs.
    std::uint64_t unpacked_limit = std::uint64_t{2} << 30;
    std::size_t entry_limit = 200000;
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds feed_timeout{30000};
    std::chrono::milliseconds download_timeout{600000};
    // No byte for this long ends a feed request or a download as stalled.
    std::chrono::milliseconds stall_timeout{30000};
};

// One offered release as the feed describes it.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::string url;        // the archive's address
    std::string signature;  // the signature file's text
    util::Json raw;         // the feed object as read
};

struct CheckResult {
    enum class Kind { Error, NoRelease, Release };
    Kind kind = Kind::Error;
    std::string error;  // for Error
    std::optional<Release> release;
};

// Reads a feed body: the release, or why the body is not a feed.
util::Result<Release> parse_release_feed(std::string_view body);

// The archive's minisign signature with the key, and a trusted comment that
// names exactly one version, the release's own ("version:X" among its tab-
// or blank-separated fields).
util::Status verify_release(std::string_view public_key, const Release& release,
                            std::string_view archive);

// Where the running application lies and how to reach it.
struct InstallTarget {
    std::shared_ptr<platform::FileSystem> files;
    // The running bundle's path (a Mac path); none when it cannot be told.
    std::function<std::optional<std::filesystem::path>()> bundle_path;
};

class Updater {
  public:
    Updater(UpdaterConfig config, std::shared_ptr<net::ClientFactory> clients,
            InstallTarget target);

    const UpdaterConfig& config() const { return config_; }

    // Asked while a request runs: true ends it at once (the app is quitting).
    using Cancelled = std::function<bool()>;

    CheckResult check(std::string_view current_version, const Cancelled& cancelled = {}) const;

    // Chunk length and total length (when the answer declares one).
    using Progress = std::function<void(std::size_t, std::optional<std::uint64_t>)>;
    // The verified archive bytes, or why there are none.
    util::Result<std::shared_ptr<const std::string>> download(
        const Release& release, const Progress& progress, const Cancelled& cancelled = {}) const;

    // Checks the archive against the release's signature once more, then
    // unpacks and swaps it in. Success: the new bundle is in place.
    util::Status install(const Release& release, const std::string& archive) const;

  private:
    util::Status verify(const Release& release, std::string_view archive) const;
    UpdaterConfig config_;
    std::shared_ptr<net::ClientFactory> clients_;
    InstallTarget target_;
};

// Unpacks a verified archive into `destination` (an existing empty folder, a
// host path) with the safety rules above; answers the top-level ".app"
// folder's name.
util::Result<std::string> unpack_app_archive(std::string_view archive,
                                             const std::filesystem::path& destination,
                                             const UpdaterConfig& limits);

// At start, before anything reads the bundle: an install that a kill cut
// short may have left the bundle missing with ".<name>.previous" beside it
// (put back) and ".<name>.incoming" (removed). Answers a line for the log
// per thing done or failed; empty when nothing was left.
std::vector<std::string> recover_interrupted_install(platform::FileSystem& files,
                                                     const std::filesystem::path& bundle);

// The version the bundle's Contents/Info.plist names (CFBundleShortVersionString),
// read from a host path; none without one.
std::optional<std::string> bundle_short_version(const std::filesystem::path& bundle_host_path);

}  // namespace quillmorne::updates
