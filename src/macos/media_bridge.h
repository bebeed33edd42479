#pragma once
// The media bridge: which application is playing media, asked through the
// system's perl, which loads a small bridge library of ours (MediaRemote only
// answers platform processes). The two bridge files are built in, written
// into a private folder of the temporary directory and checked again before
// every run; one short-lived child per question.
//
// Threads: installation is once per bridge object and thread-safe; queries
// run on the calling thread and block it for up to about 3 s. The caller (the
// output mute) serialises them.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ports.h"

namespace quillmorne::macos {

inline constexpr const char* kMediaBridgeFolder = "quillmorne-media-bridge";
inline constexpr const char* kMediaBridgeLibraryName = "media_bridge.dylib";
inline constexpr const char* kMediaBridgeScriptName = "media_bridge.pl";
inline constexpr const char* kPerlPath = "/usr/bin/perl";

struct NowPlayingState {
    bool playing = false;
    std::int32_t pid = 0;  // 0: MediaRemote named none
    bool operator==(const NowPlayingState&) const = default;
};

struct MediaBridgePaths {
    std::filesystem::path library;
    std::filesystem::path script;
};

// The built-in bridge files, written out unchanged.
std::string_view media_bridge_script();
std::string_view media_bridge_library();

// The one answer line: "1 <pid>" or "0 <pid>"; anything else is no answer.
std::optional<NowPlayingState> parse_now_playing_output(std::string_view output);

class MediaBridge {
  public:
    // The folder goes into `temp_dir`; without one, into TMPDIR or else the
    // per-user temporary directory the system reports. Paths are the
    // system's; the file system port says where they live.
    explicit MediaBridge(const platform::Ports& ports,
                         std::optional<std::filesystem::path> temp_dir = std::nullopt);

    // Writes the folder and files at most once; unavailable after a failure.
    std::optional<MediaBridgePaths> install();
    // One question; no answer on any failure (never an error).
    std::optional<NowPlayingState> query();

  private:
    std::shared_ptr<platform::NowPlaying> now_playing_;
    std::shared_ptr<platform::Clock> clock_;
    std::shared_ptr<platform::Process> process_;
    std::shared_ptr<platform::FileSystem> files_;
    std::optional<std::filesystem::path> temp_dir_;
    std::once_flag once_;
    std::optional<MediaBridgePaths> paths_;
};

}  // namespace quillmorne::macos
