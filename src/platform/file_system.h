#pragma once
// The file system as the system services see it: paths are the Mac's own
// absolute paths ("/Applications/X.app"). host_path says where such a path
// lives for this process's own file calls (the same path on a Mac; inside
// the simulated world's root folder in the simulation), so code that needs
// careful descriptor work (the media bridge) does it on the real path.
//
// Threads: any thread.

#include <filesystem>
#include <system_error>

namespace quillmorne::platform {

class FileSystem {
  public:
    virtual ~FileSystem() = default;
    virtual std::filesystem::path host_path(const std::filesystem::path& path) = 0;
    // rename(2): the system's error, or none.
    virtual std::error_code rename(const std::filesystem::path& from,
                                   const std::filesystem::path& to) = 0;
    // Swaps two existing entries in one step (renameat2 with RENAME_EXCHANGE
    // on Linux, the Mac's own exchange call there): a kill never leaves
    // either path missing. The system's error, or none; EINVAL or ENOSYS
    // when the volume cannot exchange.
    virtual std::error_code exchange(const std::filesystem::path& a,
                                     const std::filesystem::path& b) = 0;
    // The path with everything in it; failures are the caller's to ignore.
    virtual std::error_code remove_all(const std::filesystem::path& path) = 0;
    // The status query for the path succeeds (a symbolic link is followed).
    virtual bool exists(const std::filesystem::path& path) = 0;
};

}  // namespace quillmorne::platform
