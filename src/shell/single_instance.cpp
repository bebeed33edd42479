#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "runtime/owned_thread.h"
#include "util/json.h"
#include "util/os.h"

namespace quillmorne::shell {
namespace {

using util::Json;
using util::make_error;
using util::Result;
using util::Status;
using util::UniqueFd;

// Longest hand-over message accepted, newline included.
constexpr std::size_t kMaxMessage = 1024 * 1024;
// How long one side waits for the other's line.
constexpr int kReadTimeoutMs = 5000;
// How long a later launch keeps trying while the first one is starting up.
constexpr auto kConnectPatience = std::chrono::seconds(5);
// Connections served at once; past this the oldest is dropped, so that
// idle connections can never keep a real hand-over out.
constexpr std::size_t kMaxConnections = 16;
constexpr const char* kSocketName = "instance.sock";

std::string errno_text(int err) { return std::strerror(err); }

Status check_app_id(const std::string& app_id) {
    if (app_id.empty() || app_id == "." || app_id == ".." || app_id.size() > 64 ||
        app_id.find('/') != std::string::npos || app_id.find('\0') != std::string::npos) {
        return make_error("single instance: unusable application id \"" + app_id + "\"");
    }
    return {};
}

Result<sockaddr_un> socket_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        return make_error("single instance: socket path too long: " + path);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

bool send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one line (without its newline) within the deadline and the size limit.
Result<std::string> read_line(int fd, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::string line;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return make_error("timed out");
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return make_error(errno_text(errno));
        if (ready == 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return make_error(errno_text(errno));
        if (n == 0) return make_error("connection closed");
        line.append(buf, static_cast<std::size_t>(n));
        if (auto nl = line.find('\n'); nl != std::string::npos) {
            if (nl + 1 != line.size()) return make_error("bytes after the message");
            line.pop_back();
            return line;
        }
        if (line.size() >= kMaxMessage) return make_error("message too long");
    }
}

std::optional<unsigned> socket_peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
}

struct Handover {
    std::vector<std::string> args;
    std::string cwd;
};

Result<Handover> parse_handover(const std::string& line) {
    auto parsed = util::parse_strict(line);
    if (!parsed) return make_error(parsed.error());
    const Json& msg = *parsed;
    if (!msg.is_object() || msg.size() != 2 || !msg.contains("args") || !msg.contains("cwd")) {
        return make_error("expected an object with args and cwd");
    }
    if (!msg["cwd"].is_string() || !msg["args"].is_array()) return make_error("wrong types");
    Handover h;
    h.cwd = msg["cwd"].get<std::string>();
    for (const auto& a : msg["args"]) {
        if (!a.is_string()) return make_error("arguments must be texts");
        h.args.push_back(a.get<std::string>());
    }
    return h;
}

class Listener final : public SingleInstance {
  public:
    Listener(UniqueFd lock, UniqueFd socket, std::string path, OnSecondLaunch callback,
             std::function<std::optional<unsigned>(int)> peer_uid, UniqueFd stop_read,
             UniqueFd stop_write)
        : lock_(std::move(lock)),
          socket_(std::move(socket)),
          path_(std::move(path)),
          callback_(std::move(callback)),
          peer_uid_(std::move(peer_uid)),
          stop_read_(std::move(stop_read)),
          stop_write_(std::move(stop_write)) {
        struct stat st {};
        if (::stat(path_.c_str(), &st) == 0) {
            inode_ = st.st_ino;
            device_ = st.st_dev;
        }
        thread_ =
            runtime::OwnedThread::spawn("single-instance", [this](std::stop_token) { loop(); });
    }

    ~Listener() override {
        const char byte = 1;
        [[maybe_unused]] auto n = ::write(stop_write_.get(), &byte, 1);
        // Short also on the main thread: the loop never waits for it.
        thread_.stop();
        // Remove the socket only when it is still the one we made.
        struct stat st {};
        if (::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_ && st.st_dev == device_) {
            ::unlink(path_.c_str());
        }
        // The lock goes with its descriptor; the lock file itself stays so that
        // two later launches always lock the same file.
    }

  private:
    using Clock = std::chrono::steady_clock;

    // One accepted connection on its way to a whole line.
    struct Connection {
        UniqueFd fd;
        std::string line;
        Clock::time_point deadline;
    };

    void loop() {
        std::vector<Connection> open;
        std::vector<pollfd> fds;
        for (;;) {
            const auto now = Clock::now();
            std::erase_if(open, [&](const Connection& c) { return c.deadline <= now; });
            int wait_ms = -1;
            for (const auto& c : open) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
                wait_ms = wait_ms < 0 ? static_cast<int>(left)
                                      : std::min(wait_ms, static_cast<int>(left));
            }
            fds.assign({{socket_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}});
            for (const auto& c : open) fds.push_back({c.fd.get(), POLLIN, 0});
            const int ready = ::poll(fds.data(), fds.size(), wait_ms);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || fds[1].revents != 0) return;
            // Read before accepting: accepting may drop the oldest connection
            // and move the others. Backwards, so that erasing keeps the
            // indices still to come.
            for (std::size_t i = open.size(); i-- > 0;) {
                if (fds[i + 2].revents != 0 && !read_more(open[i])) open.erase(open.begin() + i);
            }
            if (fds[0].revents != 0) accept_all(open);
        }
    }

    // Takes every waiting connection; another user's gets no hearing at all.
    void accept_all(std::vector<Connection>& open) {
        for (;;) {
            UniqueFd peer(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!peer.valid()) return;  // none left (or a failure: try on the next wake)
            const auto uid = peer_uid_ ? peer_uid_(peer.get()) : socket_peer_uid(peer.get());
            if (!uid || *uid != ::geteuid()) continue;
            if (open.size() >= kMaxConnections) {
                auto oldest = std::min_element(open.begin(), open.end(),
                                               [](const Connection& a, const Connection& b) {
                                                   return a.deadline < b.deadline;
                                               });
                open.erase(oldest);
            }
            open.push_back(
                {std::move(peer), {}, Clock::now() + std::chrono::milliseconds(kReadTimeoutMs)});
        }
    }

    // False once the connection is done with (answered, closed or broken).
    bool read_more(Connection& c) {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            if (n == 0) return false;
            c.line.append(buf, static_cast<std::size_t>(n));
            if (auto nl = c.line.find('\n'); nl != std::string::npos) {
                if (nl + 1 == c.line.size()) {
                    c.line.pop_back();
                    answer(c.fd.get(), c.line);
                }
                return false;  // bytes after the line: no answer
            }
            if (c.line.size() >= kMaxMessage) return false;
        }
    }

    void answer(int fd, const std::string& line) {
        auto handover = parse_handover(line);
        if (!handover) {
            Json nack = {{"ok", false}, {"error", handover.error()}};
            send_all(fd, util::dump_compact(nack) + "\n");
            return;
        }
        // The answer is a few bytes on a fresh connection: it fits the
        // socket's buffer at once.
        if (!send_all(fd, "{\"ok\":true}\n")) return;
        if (callback_) callback_(std::move(handover->args), std::move(handover->cwd));
    }

    UniqueFd lock_;
    UniqueFd socket_;
    std::string path_;
    OnSecondLaunch callback_;
    std::function<std::optional<unsigned>(int)> peer_uid_;
    UniqueFd stop_read_, stop_write_;
    ino_t inode_ = 0;
    dev_t device_ = 0;
    runtime::OwnedThread thread_;  // last: ends before the members it reads
};

// Hands the arguments to the running instance; fails when it does not answer.
Status hand_over(int fd, const std::vector<std::string>& args, const std::string& cwd) {
    const auto server = socket_peer_uid(fd);
    if (!server || *server != ::geteuid()) {
        return make_error("single instance: the socket belongs to another user");
    }
    Json msg = Json::object();
    msg["args"] = args;
    msg["cwd"] = cwd;
    const std::string text = util::dump_compact(msg) + "\n";
    if (text.size() > kMaxMessage)
        return make_error("single instance: arguments too long to hand over");
    if (!send_all(fd, text)) return make_error("single instance: could not send the arguments");
    auto answer = read_line(fd, std::chrono::milliseconds(kReadTimeoutMs));
    if (!answer)
        return make_error("single instance: the running instance did not answer: " +
                          answer.error());
    auto parsed = util::parse_strict(*answer);
    if (!parsed || !parsed->is_object() || parsed->value("ok", false) != true) {
        return make_error("single instance: the running instance refused the arguments");
    }
    return {};
}

Result<UniqueFd> listen_on(const std::string& path) {
    auto addr = socket_address(path);
    if (!addr) return make_error(addr.error());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return make_error("single instance: socket: " + errno_text(errno));
    // Holding the lock makes any socket file left here stale.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return make_error("single instance: cannot remove stale socket: " + errno_text(errno));
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
        return make_error("single instance: bind " + path + ": " + errno_text(errno));
    }
    ::chmod(path.c_str(), 0600);
    if (::listen(fd.get(), 8) != 0)
        return make_error("single instance: listen: " + errno_text(errno));
    return fd;
}

}  // namespace

SingleInstance::Places SingleInstance::places_from_environment() {
    auto absolute = [](const char* value) {
        return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
    };
    Places places;
    places.runtime_dir = absolute(std::getenv("XDG_RUNTIME_DIR"));
    places.cache_dir = absolute(std::getenv("XDG_CACHE_HOME"));
    if (places.cache_dir.empty()) {
        const std::string home = absolute(std::getenv("HOME"));
        if (!home.empty()) places.cache_dir = home + "/.cache";
    }
    return places;
}

Result<std::string> SingleInstance::folder_for(const std::string& app_id, const Places& places) {
    if (auto ok = check_app_id(app_id); !ok) return make_error(ok.error());
    for (const std::string* base : {&places.runtime_dir, &places.cache_dir}) {
        if (base->empty() || base->front() != '/') continue;
        const std::string dir = *base + "/" + app_id;
        if (socket_address(dir + "/" + kSocketName)) return dir;
    }
    return make_error(
        "single instance: no folder of the user's own for the socket (the runtime and cache "
        "folders are unset or their paths are too long for a socket)");
}

// The first launch holds an exclusive lock on "instance.lock" for its whole
// life and listens on "instance.sock". A later launch fails to take the lock
// and connects instead. The lock closes the race in which two launches both
// find a stale socket and both take it over.
Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(
    const std::string& app_id, const std::vector<std::string>& args, const std::string& cwd,
    OnSecondLaunch on_second_launch, bool& handed_off) {
    Request request;
    request.app_id = app_id;
    request.args = args;
    request.cwd = cwd;
    request.on_second_launch = std::move(on_second_launch);
    return acquire(std::move(request), handed_off);
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(Request request, bool& handed_off) {
    handed_off = false;
    const auto& args = request.args;
    const auto& cwd = request.cwd;
    auto dir = folder_for(request.app_id, request.places);
    if (!dir) return make_error(dir.error());
    // The cache folder may not exist yet on a fresh account.
    if (*dir == request.places.cache_dir + "/" + request.app_id &&
        ::mkdir(request.places.cache_dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return make_error("single instance: cannot create " + request.places.cache_dir + ": " +
                          errno_text(errno));
    }
    // A real folder (no symbolic link) of ours; group and other access is taken away.
    if (auto folder = util::open_private_dir(*dir, util::DirCreate::Folder); !folder)
        return make_error("single instance: " + folder.error());
    const std::string lock_path = *dir + "/instance.lock";
    const std::string socket_path = *dir + "/" + kSocketName;
    auto addr = socket_address(socket_path);
    if (!addr) return make_error(addr.error());

    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.valid())
        return make_error("single instance: cannot open " + lock_path + ": " + errno_text(errno));

    const auto give_up_at = std::chrono::steady_clock::now() + kConnectPatience;
    for (;;) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            auto socket = listen_on(socket_path);
            if (!socket) return make_error(socket.error());
            int pipe_fds[2];
            if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
                return make_error("single instance: pipe: " + errno_text(errno));
            return std::unique_ptr<SingleInstance>(std::make_unique<Listener>(
                std::move(lock), std::move(*socket), socket_path,
                std::move(request.on_second_launch), std::move(request.peer_uid),
                UniqueFd(pipe_fds[0]), UniqueFd(pipe_fds[1])));
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return make_error("single instance: cannot lock " + lock_path + ": " +
                              errno_text(errno));
        }
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) return make_error("single instance: socket: " + errno_text(errno));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) ==
            0) {
            if (auto ok = hand_over(fd.get(), args, cwd); !ok) return make_error(ok.error());
            handed_off = true;
            return std::unique_ptr<SingleInstance>();
        }
        // The instance holding the lock is starting up or ending: try again,
        // taking the lock over once it has gone.
        if (errno != ENOENT && errno != ECONNREFUSED && errno != EAGAIN) {
            return make_error("single instance: connect: " + errno_text(errno));
        }
        if (std::chrono::steady_clock::now() >= give_up_at) {
            return make_error("single instance: another instance is running but does not answer");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace quillmorne::shell
