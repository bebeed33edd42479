#pragma once
// Operating-system helpers shared by every layer: an owned file descriptor
// and private folders (the user's data, sockets and logs live in 0700
// folders that nobody else owns or can enter).

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace quillmorne::util {

// An owned file descriptor, closed when the owner goes away.
class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Gives up ownership without closing.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (if any) and holds `fd` instead.
    void reset(int fd = -1) noexcept;

  private:
    int fd_ = -1;
};

// What open_private_dir may create.
enum class DirCreate {
    None,         // the folder must exist already
    Folder,       // the folder itself (0700); its parent must exist
    WithParents,  // the folder and every missing parent, each 0700
};

// Opens a folder that is private to this user: a real folder (a symbolic link
// at its place is refused, never followed), owned by the effective user.
// Creates what `create` allows; folders that already exist are never changed,
// except that the folder itself loses group and other access when it is
// created or created-if-missing (an older build may have left it open); with
// DirCreate::None such a folder is refused instead. The descriptor is opened
// O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, for work relative to it (openat...).
Result<UniqueFd> open_private_dir(const std::filesystem::path& path, DirCreate create);

// Writes all bytes, retrying short writes and EINTR. False on an error.
bool write_all(int fd, std::string_view bytes);

// Fills `out` with `size` bytes of the kernel's random source (getrandom(2)),
// waiting at boot until it is seeded. False when it cannot be read.
bool secure_random(void* out, std::size_t size);

}  // namespace quillmorne::util
