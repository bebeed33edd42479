#pragma once
// The simulated Mac's file system: every Mac path lives inside the world's
// root folder on the host ("/Applications/X.app" is <root>/Applications/X.app),
// so nothing the simulation does touches the host's own system folders.
// Operations really happen there; single ones can be made to fail.
//
// Operations (World): "files.root" {} -> the root folder's host path,
// "files.create" {path, directory?: bool} (parents too; a file is empty),
// "files.exists" {path} -> bool, "files.fail" {op: "rename"|"remove"|"status",
// path, error: errno number, or null to stop failing}.
//
// Threads: any thread.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/file_system.h"
#include "platform/sim/world.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

class SimFileSystem : public FileSystem {
  public:
    // `owned`: the root is this world's alone and goes with it.
    explicit SimFileSystem(std::filesystem::path root, bool owned = false);
    ~SimFileSystem() override;
    SimFileSystem(const SimFileSystem&) = delete;
    SimFileSystem& operator=(const SimFileSystem&) = delete;

    std::filesystem::path host_path(const std::filesystem::path& path) override;
    std::error_code rename(const std::filesystem::path& from,
                           const std::filesystem::path& to) override;
    std::error_code exchange(const std::filesystem::path& a,
                             const std::filesystem::path& b) override;
    std::error_code remove_all(const std::filesystem::path& path) override;
    bool exists(const std::filesystem::path& path) override;

    const std::filesystem::path& root() const { return root_; }
    enum class Op { Rename, Remove, Status };
    // The operation on that Mac path (for rename and exchange: the first
    // path) fails with the errno value; 0 stops failing.
    void fail(Op op, const std::filesystem::path& path, int error);
    // Called before every rename, exchange and remove with the operation and
    // its (first) Mac path, outside the lock: a test stops the process there
    // as a kill would. Empty: nothing is called.
    using BeforeOp = std::function<void(Op, const std::filesystem::path&)>;
    void set_before_op(BeforeOp hook);
    // Creates the Mac path (and its parents) inside the root.
    util::Status create(const std::filesystem::path& path, bool directory);

    static void register_operations(const std::shared_ptr<SimFileSystem>& self, World& world);

  private:
    std::error_code injected(Op op, const std::filesystem::path& path) const;
    void announce(Op op, const std::filesystem::path& path) const;
    const std::filesystem::path root_;
    const bool owned_;
    mutable util::Mutex mutex_;
    std::map<std::pair<Op, std::string>, int> failures_ QM_GUARDED_BY(mutex_);
    std::shared_ptr<const BeforeOp> before_op_ QM_GUARDED_BY(mutex_);
};

}  // namespace quillmorne::platform::sim
