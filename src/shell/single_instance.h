#pragma once
// Single instance: the first launch listens on a same-user-only local socket
// (a 0700 folder of the user's own, peer credentials checked both ways); a
// later launch hands its arguments and working folder to it and exits. Used
// by every backend.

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

    // Where the socket folder may live: the user's runtime folder (private to
    // the user, emptied at log-out) and, without one or when its path is too
    // long for a socket address, a folder in the user's cache folder. Never a
    // shared folder such as /tmp, where another user could take the name first.
    struct Places {
        std::string runtime_dir;  // $XDG_RUNTIME_DIR; empty when unset
        std::string cache_dir;    // $XDG_CACHE_HOME, else $HOME/.cache; empty without either
    };
    static Places places_from_environment();

    struct Request {
        std::string app_id;
        std::vector<std::string> args;
        std::string cwd;
        OnSecondLaunch on_second_launch;
        Places places = places_from_environment();
        // The user of a connected peer (by default the socket's credentials);
        // tests stand in another user here.
        std::function<std::optional<unsigned>(int fd)> peer_uid;
    };

    // Tries to become the one instance. When another instance answers, the
    // arguments are handed to it and `handed_off` is set; the caller then
    // exits with status 0 (the result then holds no object). Otherwise the
    // returned object is the one instance until destroyed. The callback runs
    // on the listener thread and must not wait for the main thread (post to
    // it instead). Errors: no usable socket folder (not ours, a symbolic
    // link, no place for it), or a running instance that does not answer.
    //
    // The listener serves every connection at once, each with its own
    // deadline, so idle connections never hold up a real hand-over.
    static util::Result<std::unique_ptr<SingleInstance>> acquire(Request request, bool& handed_off);
    static util::Result<std::unique_ptr<SingleInstance>> acquire(
        const std::string& app_id, const std::vector<std::string>& args, const std::string& cwd,
        OnSecondLaunch on_second_launch, bool& handed_off);
    virtual ~SingleInstance() = default;

    // The folder that holds the socket: <runtime dir>/<app_id> when the socket
    // path fits a socket address there, else <cache dir>/<app_id>.
    static util::Result<std::string> folder_for(const std::string& app_id, const Places& places);
};

}  // namespace quillmorne::shell
