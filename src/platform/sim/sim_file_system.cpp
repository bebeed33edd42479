/*
 * Carries out file operations on the host's disk below a root directory and lets a test make
 * chosen ones fail. rename(), exchange() and remove_all() call the hook first, then look for an
 * injected error, and only then touch the disk; exists() does the same without the hook, and
 * create() uses neither. The hook and the table of failures share mutex_, which is released before
 * the hook or a disk operation runs.
 */
#include "platform/sim/sim_file_system.h"

#include <fcntl.h>  // AT_FDCWD
#include <stdio.h>  // renameat2

#include <cerrno>
#include <fstream>

#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

namespace fs = std::filesystem;

SimFileSystem::SimFileSystem(fs::path root, bool owned) : root_(std::move(root)), owned_(owned) {}

SimFileSystem::~SimFileSystem() {
    // A root that is not owned is left on disk as it is.
    if (!owned_) return;
    std::error_code ec;
    // The form with an error code is used because a destructor must not throw; files that cannot
    // be removed simply stay.
    fs::remove_all(root_, ec);
}

fs::path SimFileSystem::host_path(const fs::path& path) {
    // ".." never climbs above the root: the world's "/" is the root itself.
    fs::path inside;
    // The leading "/" is dropped because joining an absolute path would replace root_ instead of
    // extending it. "/a/../b" ends up as b below the root, and so does "../../b", as the parent of
    // an empty path is empty.
    for (const auto& part : path.lexically_normal().relative_path()) {
        if (part == "..") {
            inside = inside.parent_path();
        } else if (part != "." && !part.empty()) {
            // A path ending in a slash yields an empty last part, which is skipped so that "/a/"
            // and "/a" map to the same place.
            inside /= part;
        }
    }
    return root_ / inside;
}

std::error_code SimFileSystem::injected(Op op, const fs::path& path) const {
    util::MutexLock lock(mutex_);
    // The lookup uses the normal form, as fail() does, so "/a/./b" finds a failure set for "/a/b".
    // A match is for that path alone, not for what lies below it, and it stays in force until
    // fail() clears it.
    auto it = failures_.find({op, path.lexically_normal().string()});
    if (it == failures_.end()) return {};
    return std::error_code(it->second, std::generic_category());
}

void SimFileSystem::announce(Op op, const fs::path& path) const {
    std::shared_ptr<const BeforeOp> hook;
    {
        util::MutexLock lock(mutex_);
        // Taking a shared copy lets the hook run without the lock, so it may call fail() or
        // set_before_op() itself. A hook replaced while it runs stays alive until it returns.
        hook = before_op_;
    }
    if (hook) (*hook)(op, path);
}

void SimFileSystem::set_before_op(BeforeOp hook) {
    util::MutexLock lock(mutex_);
    // An empty function is stored as null, so announce() needs only one test.
    before_op_ = hook ? std::make_shared<const BeforeOp>(std::move(hook)) : nullptr;
}

std::error_code SimFileSystem::rename(const fs::path& from, const fs::path& to) {
    // The hook comes before the lookup, so a failure it sets for this path already hits this very
    // call. Only the source path is checked, not the target.
    announce(Op::Rename, from);
    if (auto ec = injected(Op::Rename, from)) return ec;
    std::error_code ec;
    fs::rename(host_path(from), host_path(to), ec);
    return ec;
}

std::error_code SimFileSystem::exchange(const fs::path& a, const fs::path& b) {
    announce(Op::Rename, a);
    if (auto ec = injected(Op::Rename, a)) return ec;
    // Swaps the two entries in one atomic step; both must exist. Hooks and failures see it as a
    // rename of `a`, so a failure set for renaming `a` stops this call too.
    if (::renameat2(AT_FDCWD, host_path(a).c_str(), AT_FDCWD, host_path(b).c_str(),
                    RENAME_EXCHANGE) != 0)
        return std::error_code(errno, std::generic_category());
    return {};
}

std::error_code SimFileSystem::remove_all(const fs::path& path) {
    announce(Op::Remove, path);
    if (auto ec = injected(Op::Remove, path)) return ec;
    std::error_code ec;
    // A path that does not exist counts as removed and gives no error.
    fs::remove_all(host_path(path), ec);
    return ec;
}

bool SimFileSystem::exists(const fs::path& path) {
    // An injected status error reads as "not there", the same answer a real error gives below.
    if (injected(Op::Status, path)) return false;
    std::error_code ec;
    auto status = fs::status(host_path(path), ec);
    return !ec && status.type() != fs::file_type::not_found;
}

void SimFileSystem::fail(Op op, const fs::path& path, int error) {
    util::MutexLock lock(mutex_);
    auto key = std::make_pair(op, path.lexically_normal().string());
    // Zero means no failure, so it takes the entry out; another number replaces what was set
    // before.
    if (error == 0)
        failures_.erase(key);
    else
        failures_[key] = error;
}

util::Status SimFileSystem::create(const fs::path& path, bool directory) {
    const fs::path host = host_path(path);
    std::error_code ec;
    fs::create_directories(directory ? host : host.parent_path(), ec);
    if (ec) return util::make_error("cannot create " + path.string() + ": " + ec.message());
    // An existing file is left alone, because opening it for writing would empty it.
    if (!directory && !fs::exists(host, ec)) {
        std::ofstream file(host);
        if (!file) return util::make_error("cannot create " + path.string());
    }
    return {};
}

void SimFileSystem::register_operations(const std::shared_ptr<SimFileSystem>& self, World& world) {
    auto path_of = [](const Json& a) -> util::Result<fs::path> {
        // Presence is tested before the value is read as a text, so a missing path gives the error
        // message.
        if (!a.contains("path") || !a["path"].is_string() || a["path"].get<std::string>().empty())
            return util::make_error("path must be a text");
        return fs::path(a["path"].get<std::string>());
    };
    (void)world.add_operation("files.root", [self](const Json& a) -> util::Result<Json> {
        if (auto ok = args::only_keys(a, {}); !ok) return util::make_error(ok.error());
        return Json(self->root().string());
    });
    (void)world.add_operation("files.create", [self, path_of](const Json& a) -> util::Result<Json> {
        if (auto ok = args::only_keys(a, {"path", "directory"}); !ok)
            return util::make_error(ok.error());
        auto path = path_of(a);
        if (!path) return util::make_error(path.error());
        bool directory = false;
        if (a.contains("directory")) {
            if (!a["directory"].is_boolean())
                return util::make_error("directory must be a boolean");
            directory = a["directory"].get<bool>();
        }
        if (auto made = self->create(*path, directory); !made)
            return util::make_error(made.error());
        return Json(nullptr);
    });
    (void)world.add_operation("files.exists", [self, path_of](const Json& a) -> util::Result<Json> {
        if (auto ok = args::only_keys(a, {"path"}); !ok) return util::make_error(ok.error());
        auto path = path_of(a);
        if (!path) return util::make_error(path.error());
        return Json(self->exists(*path));
    });
    (void)world.add_operation("files.fail", [self, path_of](const Json& a) -> util::Result<Json> {
        if (auto ok = args::only_keys(a, {"op", "path", "error"}); !ok)
            return util::make_error(ok.error());
        // A missing op or one that is not a text becomes an empty string and ends in the same
        // error as an unknown name.
        const std::string op =
            a.contains("op") && a["op"].is_string() ? a["op"].get<std::string>() : std::string();
        Op which;
        if (op == "rename")
            which = Op::Rename;
        else if (op == "remove")
            which = Op::Remove;
        else if (op == "status")
            which = Op::Status;
        else
            return util::make_error("op must be \"rename\", \"remove\" or \"status\"");
        auto path = path_of(a);
        if (!path) return util::make_error(path.error());
        // Null is the way to clear a failure, so leaving the argument out is an error and not a
        // silent clear.
        if (!a.contains("error")) return util::make_error("missing argument error");
        int error = 0;
        if (!a["error"].is_null()) {
            auto n = args::integer(a, "error");
            // Zero is refused here because fail() would take it as a request to clear.
            if (!n || *n <= 0 || *n > 4095)
                return util::make_error("error must be an errno number from 1 to 4095, or null");
            error = static_cast<int>(*n);
        }
        self->fail(which, *path, error);
        return Json(nullptr);
    });
}

}  // namespace quillmorne::platform::sim
