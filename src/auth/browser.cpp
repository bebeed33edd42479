/*
 * Runs a browser sign-in with an authorization code and PKCE over a loopback HTTP listener.
 * begin_browser_sign_in claims a new generation from AuthState, and run_browser_sign_in opens the
 * listener, builds the authorization URL around its port, announces it and then waits.
 * CallbackInbox multiplexes the incoming connections with poll and hands over one request at a
 * time, which check_callback_request judges as invalid, declined or successful. Only a successful
 * one reaches redeem_code, which exchanges the code and commits the session before the browser
 * gets its answer. The generation ties the flow together: once AuthState moves on or closes, the
 * wait ends as cancelled.
 */
#include "auth/browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "util/base64.h"
#include "util/os.h"
#include "util/sha256.h"
#include "util/text.h"
#include "util/url.h"

namespace quillmorne::auth {
namespace {

// The literal is split after \x9F and \xBC because a hex escape takes every hex digit that
// follows; joined up, the "e" of "en" and the "c" of "ckkehren" would become part of the escape.
constexpr std::string_view kSuccessPage =
    "<!doctype html><html lang=de><meta charset=utf-8><title>quillmorne</title><body "
    "style='font:16px system-ui;padding:3rem'><p>Fertig. Du kannst dieses Fenster schlie\xC3\x9F"
    "en und zu quillmorne zur\xC3\xBC"
    "ckkehren.</p></body></html>";
constexpr std::string_view kInvalidPage =
    "<!doctype html><html lang=de><meta charset=utf-8><title>quillmorne</title><body "
    "style='font:16px system-ui;padding:3rem'><p>Diese Anmeldung ist ung\xC3\xBCltig. Bitte starte "
    "sie in der App erneut.</p></body></html>";

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Runs of whitespace give no empty words, so "GET  /callback HTTP/1.1" with two spaces still
// yields three words. The bytes of each word are copied unchanged from the input.
std::vector<std::string> split_unicode_whitespace(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        auto cp = util::decode_utf8(text, i);
        if (cp && is_unicode_space(*cp)) {
            if (!current.empty()) words.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
            current.clear();
        } else {
            current.append(text.substr(start, i - start));
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

std::string page_answer(std::string_view status, std::string_view page) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out +=
        "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
        "Referrer-Policy: no-referrer\r\nContent-Length: ";
    // Content-Length counts bytes, and size() does too: an umlaut in the page counts as two.
    out += std::to_string(page.size());
    out += "\r\nConnection: close\r\n\r\n";
    out += page;
    return out;
}

// Headers end at an empty line (CRLF CRLF, or bare LF LF).
bool headers_complete(std::string_view data) {
    return data.find("\r\n\r\n") != std::string_view::npos ||
           data.find("\n\n") != std::string_view::npos;
}

// Deadlines and read times use the clock that keeps counting during sleep, so a sign-in can time
// out while the machine is suspended.
std::uint64_t now_ns(platform::Clock& clock) { return clock.continuous_ns(); }

// The count must not be negative, since the cast to unsigned would turn it into a huge span. 20 ms
// become 20,000,000 ns.
std::uint64_t ns_of(std::chrono::milliseconds ms) {
    return static_cast<std::uint64_t>(ms.count()) * 1'000'000ULL;
}

// Write and shutdown failures are ignored; a peer that went away raises no
// SIGPIPE.
void write_and_shut(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // Accepted sockets are non-blocking, so a full send buffer also ends the loop here instead
        // of holding up the flow. The descriptor stays the caller's; only the sending side is shut
        // down.
        if (n <= 0) break;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
}

// One accepted connection whose request is still being read.
struct PendingConnection {
    util::UniqueFd fd;
    // Set once on accept and not extended when bytes arrive, so a client that sends slowly is
    // bounded just like a silent one.
    std::uint64_t read_until = 0;  // on the Clock port
    std::string data;
};

// What reading a pending connection came to.
enum class ReadState { Waiting, Complete, Dropped };

// Takes what the connection has now (never blocks). Complete: the headers
// ended, the limit was reached, or the peer closed its side; Dropped: the
// read failed (the connection gets no answer).
ReadState read_available(PendingConnection& c, std::size_t limit, bool& headers_ended) {
    char buffer[4096];
    while (c.data.size() < limit) {
        // Never reads past the limit: with a limit of 10000 and 8192 bytes held, at most 1808 are
        // asked for.
        const std::size_t want = std::min(sizeof buffer, limit - c.data.size());
        const ssize_t n = ::recv(c.fd.get(), buffer, want, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadState::Waiting;
            return ReadState::Dropped;
        }
        if (n == 0) return ReadState::Complete;  // closed by the peer
        c.data.append(buffer, static_cast<std::size_t>(n));
        if (headers_complete(c.data)) {
            // Set only here, so the caller can tell a whole header block from a request cut short
            // by the limit or by the peer closing.
            headers_ended = true;
            return ReadState::Complete;
        }
    }
    return ReadState::Complete;  // the limit: judged as it stands
}

}  // namespace

// The match is exact and case-sensitive. An unknown name gives nullopt, the same value that
// make_authorization_request reads as "no provider hint", so a caller that wants to refuse unknown
// names must do so itself.
std::optional<SignInProvider> parse_provider(std::string_view name) {
    if (name == "google") return SignInProvider::Google;
    if (name == "apple") return SignInProvider::Apple;
    if (name == "microsoft") return SignInProvider::Microsoft;
    return std::nullopt;
}

std::string random_url_token() {
    unsigned char bytes[32];
    if (!util::secure_random(bytes, sizeof bytes))
        std::abort();  // no secure randomness: cannot go on
    return util::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes), 32));
}

// The hash runs over the encoded verifier text, not the 32 raw bytes, because that text is what
// redeem_code later sends and what the service hashes to compare.
std::string code_challenge(std::string_view verifier) {
    auto digest = util::sha256(verifier);
    return util::base64url_encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Builds the URL for the browser and keeps the secrets that belong to it. The state travels
// through the browser and must come back in the callback; of the verifier only its hash is sent
// now, and the verifier itself follows in the token exchange. Both are fresh for each request, so
// a callback for an earlier attempt does not match.
util::Result<AuthorizationRequest> make_authorization_request(
    const PublicEnvironment& profile, const std::string& redirect_uri,
    std::optional<SignInProvider> provider) {
    AuthorizationRequest r;
    r.state = random_url_token();
    r.verifier = random_url_token();
    r.challenge = code_challenge(r.verifier);
    auto url = util::parse_url(profile.authIssuer + "/oauth2/authorize");
    if (!url || !url->special) return util::make_error("Invalid sign-in address");
    util::FormPairs query = {
        {"client_id", profile.authClientId}, {"response_type", "code"},
        {"redirect_uri", redirect_uri},      {"scope", "openid profile email offline_access"},
        {"resource", profile.backendUrl},    {"state", r.state},
        {"code_challenge", r.challenge},     {"code_challenge_method", "S256"}};
    if (provider) {
        // Indexed by the numeric value of SignInProvider, so the order here must follow the
        // enumerators; a new provider needs an entry in both places.
        static const char* hints[] = {"quillmorne-google", "quillmorne-apple",
                                      "quillmorne-microsoft"};
        query.emplace_back("login_hint", hints[static_cast<int>(*provider)]);
    }
    std::string serialized = util::form_serialize(query);
    // A query already on the issuer's address is kept in front: "a=1" becomes "a=1&client_id=...".
    url->query = (url->query && !url->query->empty()) ? *url->query + "&" + serialized : serialized;
    r.url = url->serialize();
    return r;
}

// Each check returns the default CallbackCheck on failure, which callers treat as invalid. The
// state is compared before "error" or "code" is looked at, so a request without the right state
// can neither decline nor complete the sign-in.
CallbackCheck check_callback_request(std::string_view request, std::uint16_t port,
                                     std::string_view state, std::string_view issuer) {
    CallbackCheck invalid;
    // Text that is not valid UTF-8 is replaced by an empty string and refused together with an
    // empty request.
    std::string text = util::is_valid_utf8(request) ? std::string(request) : std::string();
    if (text.empty()) return invalid;
    std::string_view line = text;
    if (auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto words = split_unicode_whitespace(line);
    if (words.size() < 2 || words[0] != "GET") return invalid;
    const std::string& target = words[1];

    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    const std::string host_line = "host: 127.0.0.1:" + std::to_string(port);
    int hosts = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto lf = text.find('\n', start);
        std::string_view piece = std::string_view(text).substr(
            start, lf == std::string::npos ? std::string::npos : lf - start);
        while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        if (util::ascii_lower(piece) == host_line) ++hosts;
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    if (hosts != 1) return invalid;

    // The target is glued to the origin and parsed as a whole, then the origin is compared again.
    // A target such as "@other/callback" would turn the loopback address into user info and
    // "other" into the host, which the comparison refuses.
    auto url = util::parse_url(origin + target);
    if (!url || url->origin() != origin) return invalid;
    if (url->path != "/callback" || url->fragment) return invalid;
    auto pairs = util::form_parse(url->query.value_or(""));
    std::map<std::string, std::string> query;
    // emplace reports a key that is already there, so a repeated parameter such as
    // "state=a&state=b" refuses the request instead of one value silently winning.
    for (auto& [k, v] : pairs)
        if (!query.emplace(k, v).second) return invalid;
    auto it = query.find("state");
    if (it == query.end() || it->second != state) return invalid;
    // The issuer parameter may be absent, but when it is sent it must match the profile's issuer.
    if (auto iss = query.find("iss"); iss != query.end() && iss->second != issuer) return invalid;
    // An error takes precedence: a callback that carries both "error" and "code" counts as
    // declined.
    if (query.count("error")) return {CallbackOutcome::Declined, {}};
    auto code = query.find("code");
    // Bounds are inclusive: codes of 20 and 512 characters pass, 19 and 513 do not.
    if (code == query.end() || code->second.size() < 20 || code->second.size() > 512 ||
        !is_visible_ascii(code->second))
        return invalid;
    return {CallbackOutcome::Success, code->second};
}

// Redirects to the portal when its address is https with a host, otherwise serves a built-in page.
// The portal address lends only its origin part: path, query and fragment are replaced, and a
// declined sign-in is marked in the query. The redirect also takes the browser off the callback
// address, whose query holds the code.
std::string callback_answer(std::string_view portal_url, CallbackOutcome outcome) {
    if (outcome != CallbackOutcome::Invalid) {
        auto url = util::parse_url(portal_url);
        if (url && url->scheme == "https" && !url->host.empty()) {
            url->path = "/app-verbunden/";
            url->query = outcome == CallbackOutcome::Declined
                             ? std::optional<std::string>(std::in_place, "abgebrochen=1")
                             : std::nullopt;
            url->fragment.reset();
            return "HTTP/1.1 303 See Other\r\nLocation: " + url->serialize() +
                   "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                   "Content-Length: 0\r\nConnection: close\r\n\r\n";
        }
        return page_answer("200 OK", kSuccessPage);
    }
    return page_answer("400 Bad Request", kInvalidPage);
}

namespace {

// The loopback listener that the browser's callback comes to.
struct CallbackListener {
    util::UniqueFd fd;
    std::uint16_t port = 0;
};

// A listener on 127.0.0.1 with a port of the system's choosing.
util::Result<CallbackListener> open_callback_listener() {
    util::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return util::make_error("Could not start browser sign-in");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port. getsockname then overwrites this same address with
    // the real one, which is why the port is read from it at the end.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 64) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET)
        return util::make_error("Could not start browser sign-in");
    return CallbackListener{std::move(listener), ntohs(address.sin_port)};
}

// Opens the browser on the authorization page (when asked and possible) and
// tells the page where it went; false when the page's channel is gone.
bool announce_sign_in(const AuthDeps& deps, const std::string& url, bool open_browser,
                      shell::Channel& on_ready) {
    // Stays true to its name only if the opener was started and exited with success. The wait
    // blocks until the opener ends, and that time already counts against the sign-in's deadline.
    bool opened = false;
    if (open_browser && deps.process) {
        std::vector<std::string> argv = deps.browser_opener;
        argv.push_back(url);
        if (auto child = deps.process->spawn(argv, {}); child) {
            auto status = (*child)->wait();
            opened = status && status->success();
        }
    }
    // Sent whether or not the browser opened, so the page has the URL in either case and can tell
    // from "browserOpened" which one it was.
    util::Json ready = util::Json::object();
    ready["url"] = url;
    ready["browserOpened"] = opened;
    return on_ready.send(ready).ok();
}

// A request read to the end of its headers (or as far as it came), to judge.
struct ReceivedRequest {
    PendingConnection connection;
    bool headers_ended = false;
};

// The connections to the listener. They are read side by side, each within
// its own read time, so a client that connects and stays silent holds up
// nobody else. When the table is full the oldest unread connection is
// dropped for the newest.
class CallbackInbox {
  public:
    // Neither the listener descriptor nor the options are owned: both must outlive the inbox.
    CallbackInbox(int listener, platform::Clock& clock, std::uint64_t deadline,
                  const BrowserFlowOptions& options)
        : listener_(listener), clock_(clock), deadline_(deadline), options_(options) {}

    // The next request to judge. Fails when `stopped` answers true, at the
    // deadline, or when the listener fails.
    util::Result<ReceivedRequest> next(const std::function<bool()>& stopped) {
        while (true) {
            // Tested before the deadline, so a flow that is both cancelled and overdue reports the
            // cancellation.
            if (stopped()) return util::make_error(kSignInCancelled);
            const std::uint64_t now = now_ns(clock_);
            if (now >= deadline_) return util::make_error("Browser sign-in timed out");
            // Silent past their read time: dropped without an answer.
            std::erase_if(pending_,
                          [&](const PendingConnection& c) { return now >= c.read_until; });

            // Rebuilt each turn with the listener in slot 0 and pending_[i] in slot i + 1.
            // take_readable relies on this, so pending_ must not change between here and that
            // call.
            polled_.assign(1, pollfd{listener_, POLLIN, 0});
            for (const auto& c : pending_) polled_.push_back(pollfd{c.fd.get(), POLLIN, 0});
            // The 20 ms limit is what gets the loop back to the stop and deadline checks when no
            // socket stirs; an endless poll would miss a cancellation, since nothing here wakes
            // it.
            const int rc = ::poll(polled_.data(), polled_.size(), 20);
            if (rc < 0) {
                if (errno == EINTR) continue;
                return util::make_error("Browser sign-in failed");
            }
            if (rc == 0) continue;

            // Requests first (in arrival order), then new connections.
            if (auto request = take_readable()) return std::move(*request);
            if (!accept_new()) return util::make_error("Browser sign-in failed");
        }
    }

  private:
    // Reads the pending connections the poll found readable; the first one
    // that ends (complete or dropped) leaves the table. One request per turn:
    // the poll sees the others again.
    std::optional<ReceivedRequest> take_readable() {
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            // Hang-ups and errors count as readable too: the recv that follows turns them into a
            // complete or dropped connection, so it leaves the table.
            if ((polled_[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            bool headers_ended = false;
            const ReadState state = read_available(pending_[i], options_.read_limit, headers_ended);
            if (state == ReadState::Waiting) continue;
            // Moved out before the erase, because the descriptor must stay open for the answer.
            // Returning straight afterwards matters as well: the erase shifts the later
            // connections, and their poll slots no longer line up.
            PendingConnection taken = std::move(pending_[i]);
            pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
            // A failed read yields no request, so it does not count towards the limit on invalid
            // callbacks.
            if (state == ReadState::Dropped) return std::nullopt;
            return ReceivedRequest{std::move(taken), headers_ended};
        }
        return std::nullopt;
    }

    // Takes a new connection when the listener has one; false when the
    // listener failed.
    bool accept_new() {
        if (polled_[0].revents & POLLIN) {
            util::UniqueFd connection(
                ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            // These errors concern an interrupted call or a single connection that is gone, not
            // the listener, so the wait goes on; any other error ends the sign-in.
            if (!connection) return errno == EINTR || errno == EAGAIN || errno == ECONNABORTED;
            // New connections are appended at the back, so the front is the oldest. With
            // max_pending 8 and eight waiting, the ninth pushes out the first.
            if (pending_.size() >= options_.max_pending) pending_.pop_front();
            // The read time is capped by the overall deadline: with 2 s left, a read timeout of 5
            // s still ends after 2 s.
            pending_.push_back(PendingConnection{
                std::move(connection),
                std::min(deadline_, now_ns(clock_) + ns_of(options_.read_timeout)),
                {}});
            return true;
        }
        return (polled_[0].revents & (POLLERR | POLLNVAL)) == 0;
    }

    int listener_;
    platform::Clock& clock_;
    std::uint64_t deadline_;
    const BrowserFlowOptions& options_;
    std::deque<PendingConnection> pending_;
    std::vector<pollfd> polled_;
};

// Exchanges the callback's code for tokens and commits the sign-in, then
// answers the browser with how it went.
util::Result<AuthStatus> redeem_code(AuthState& auth, const PublicEnvironment& profile,
                                     const AuthorizationRequest& request,
                                     const std::string& redirect_uri, const std::string& code,
                                     std::uint64_t generation, int fd) {
    // redirect_uri must be the very string used in the authorization request, and the verifier
    // must belong to its challenge; the service checks both before it hands out tokens.
    auto tokens = exchange_token(auth.deps(), profile,
                                 {{"grant_type", "authorization_code"},
                                  {"client_id", profile.authClientId},
                                  {"code", code},
                                  {"redirect_uri", redirect_uri},
                                  {"code_verifier", request.verifier}});
    if (!tokens) {
        write_and_shut(fd, callback_answer(profile.portalUrl, CallbackOutcome::Invalid));
        return util::make_error(tokens.error());
    }
    // Commits before answering, so the browser is told of success only once the session is in
    // place. The commit fails if the generation has moved on during the exchange, and the browser
    // then gets the invalid answer.
    auto status = auth.commit_sign_in(profile, *tokens, generation);
    write_and_shut(fd, callback_answer(profile.portalUrl, status ? CallbackOutcome::Success
                                                                 : CallbackOutcome::Invalid));
    return status;
}

}  // namespace

// Drives one attempt from listener to result and blocks until it ends. The order is fixed by the
// data: the listener gives the port, the port the redirect URI, and that the request. Listening
// before the browser opens also means that an early callback waits in the backlog.
util::Result<AuthStatus> run_browser_sign_in(AuthState& auth, const PublicEnvironment& profile,
                                             std::optional<SignInProvider> provider,
                                             bool open_browser, shell::Channel& on_ready,
                                             std::uint64_t generation,
                                             const BrowserFlowOptions& options) {
    const auto& deps = auth.deps();
    auto listener = open_callback_listener();
    if (!listener) return util::make_error(listener.error());
    const std::string redirect_uri =
        "http://127.0.0.1:" + std::to_string(listener->port) + "/callback";

    auto request = make_authorization_request(profile, redirect_uri, provider);
    if (!request) return util::make_error(request.error());
    const std::uint64_t deadline = now_ns(*deps.clock) + ns_of(options.deadline);

    if (!announce_sign_in(deps, request->url, open_browser, on_ready))
        return util::make_error("Could not prepare browser sign-in");

    // A superseded flow can never commit, and the app's exit abandons every
    // flow: either stops the waiting at once.
    const std::function<bool()> stopped = [&] {
        return auth.generation() != generation || auth.closed();
    };
    CallbackInbox inbox(listener->fd.get(), *deps.clock, deadline, options);
    std::size_t invalid_callbacks = 0;
    while (true) {
        auto received = inbox.next(stopped);
        if (!received) return util::make_error(received.error());
        const int fd = received->connection.fd.get();
        // Left at its default when the headers never ended, so a truncated request is answered as
        // invalid without being parsed.
        CallbackCheck check;
        if (received->headers_ended)
            check = check_callback_request(received->connection.data, listener->port,
                                           request->state, profile.authIssuer);
        if (check.outcome == CallbackOutcome::Invalid) {
            write_and_shut(fd, callback_answer(profile.portalUrl, check.outcome));
            // Stray requests do not end the sign-in at once. With a limit of 3, two are answered
            // and the wait goes on; the third is answered too and then fails the flow.
            if (++invalid_callbacks >= options.invalid_limit)
                return util::make_error("Too many invalid browser callbacks");
            continue;
        }
        if (check.outcome == CallbackOutcome::Declined) {
            write_and_shut(fd, callback_answer(profile.portalUrl, check.outcome));
            return util::make_error("Sign-in was declined");
        }
        // Success: only a flow that may still commit exchanges its code.
        if (stopped()) {
            write_and_shut(fd, callback_answer(profile.portalUrl, CallbackOutcome::Invalid));
            return util::make_error(kSignInCancelled);
        }
        return redeem_code(auth, profile, *request, redirect_uri, check.code, generation, fd);
    }
}

util::Result<AuthStatus> begin_browser_sign_in(AuthState& auth,
                                               std::optional<SignInProvider> provider,
                                               bool open_browser, shell::Channel& on_ready,
                                               const BrowserFlowOptions& options) {
    // One copy of the profile serves the whole flow, so the request, the callback check and the
    // exchange agree on issuer, client and portal.
    const PublicEnvironment profile = auth.profile();
    // Checked before begin_sign_in, because that call supersedes any attempt still waiting; an
    // unusable profile thus fails without cancelling it.
    if (auto ok = auth_api_base(profile); !ok) return util::make_error(ok.error());
    const std::uint64_t generation = auth.begin_sign_in();
    if (auth.closed()) return util::make_error(kSignInCancelled);
    return run_browser_sign_in(auth, profile, provider, open_browser, on_ready, generation,
                               options);
}

}  // namespace quillmorne::auth
