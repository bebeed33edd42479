#pragma once
// Single instance: the first launch listens on a same-user-only local socket
// (a 0700 folder, peer credentials checked); a later launch hands its
// arguments and working folder to it and exits. Used by every backend.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace quillmorne::shell {

class SingleInstance {
  public:
    using OnSecondLaunch = std::function<void(std::vector<std::string> args, std::string cwd)>;

    // Tries to become the one instance for `app_id`. When another instance
    // answers, the arguments are handed to it and `handed_off` is set; the
    // caller then exits with status 0 (the result then holds no object).
    // Otherwise the returned object is the one instance until destroyed. The
    // callback runs on a listener thread and must not wait for the main
    // thread (post to it instead). Errors: an unusable socket folder
    // (not ours, a symbolic link), or a running instance that does not answer.
    static util::Result<std::unique_ptr<SingleInstance>> acquire(
        const std::string& app_id, const std::vector<std::string>& args, const std::string& cwd,
        OnSecondLaunch on_second_launch, bool& handed_off);
    virtual ~SingleInstance() = default;

    // The folder that holds the socket: $XDG_RUNTIME_DIR/<app_id>, or
    // /tmp/<app_id>-<uid> without XDG_RUNTIME_DIR.
    static util::Result<std::string> folder_for(const std::string& app_id);

    // Tests: the listener treats every peer as having this uid (nullopt: the
    // peer's real uid), to exercise the same-user check.
    static void set_peer_uid_for_testing(std::optional<unsigned> uid);
};

}  // namespace quillmorne::shell
