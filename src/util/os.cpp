/*
 * Opens private folders, and moves whole buffers through system calls that may transfer only part
 * of them. A folder is created first if allowed, then opened, and its owner and mode are checked
 * on the open descriptor. UniqueFd holds that descriptor, so each early error return closes it.
 */
#include "util/os.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quillmorne::util {
namespace {

Error errno_error(const std::string& what, const std::filesystem::path& path, int err) {
    return make_error(what + " " + path.string() + ": " + std::strerror(err));
}

// EEXIST counts as success even if a file or link has the name; for the final folder, the open
// that follows refuses those.
bool make_dir(const std::filesystem::path& path) {
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// Every missing folder above `path`, each 0700; existing ones are left alone.
Status make_parents(const std::filesystem::path& path) {
    std::filesystem::path built;
    const std::filesystem::path parent = path.parent_path();
    for (const auto& part : parent) {
        built /= part;
        // For "/a/b/c" the parent's parts are "/", "a" and "b": the root is skipped, then "/a" and
        // "/a/b" are made in turn.
        if (part.empty() || part == built.root_path() || part == "." || part == "..") continue;
        if (!make_dir(built)) return errno_error("cannot create", built, errno);
    }
    return {};
}

}  // namespace

void UniqueFd::reset(int fd) noexcept {
    // Resetting to the descriptor already held must not close it, or the owner would keep a dead
    // number.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

Result<UniqueFd> open_private_dir(const std::filesystem::path& path, DirCreate create) {
    if (path.empty()) return make_error("no folder given");
    if (create == DirCreate::WithParents) {
        if (auto made = make_parents(path); !made) return Error{made.error()};
    }
    if (create != DirCreate::None && !make_dir(path)) {
        return errno_error("cannot create", path, errno);
    }
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        const int err = errno;
        if (err == ELOOP || err == ENOTDIR) {
            return make_error(path.string() +
                              " is not a folder of its own (symbolic link or file)");
        }
        return errno_error("cannot open", path, err);
    }
    // fstat and fchmod act on the opened folder itself, so replacing the path meanwhile cannot
    // redirect them.
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return errno_error("cannot inspect", path, errno);
    if (st.st_uid != ::geteuid()) return make_error(path.string() + " belongs to another user");
    if ((st.st_mode & 077) != 0) {
        if (create == DirCreate::None) return make_error(path.string() + " is open to other users");
        if (::fchmod(dir.get(), 0700) != 0) return errno_error("cannot restrict", path, errno);
    }
    return dir;
}

bool write_all(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // After 4 of 10 bytes are written, the next round starts at offset 4 with 6 left.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool secure_random(void* out, std::size_t size) {
    auto* at = static_cast<unsigned char*>(out);
    while (size > 0) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, hence the
        // loop.
        const ssize_t n = ::getrandom(at, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace quillmorne::util
