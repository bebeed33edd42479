/*
 * Plays the server side of transcription and meeting WebSocket sessions, and answers a few plain
 * HTTP requests, for tests. The constructor registers a single route handler; a request it matches
 * gets a JSON reply or is upgraded in place, after which the session runs inside that handler call
 * until it ends. The route, the running sessions and the test's setters meet in one shared State,
 * whose mutex guards the scripted answers, tickets and session records. A session starts with the
 * upgrade, then a start message whose ticket is checked, then a ready reply, and only after that
 * audio or segments. Tests read the outcome from the session records or wait until enough sessions
 * have ended.
 */
#include "standin/ws_area.h"

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "util/base64.h"
#include "util/json.h"

namespace quillmorne::standin {

namespace {

using util::Json;

constexpr std::string_view kTranscribePath = "/api/v1/transcribe/stream";
constexpr std::string_view kMeetingPath = "/api/v1/meetings/stream";
constexpr std::string_view kTranscribeProtocol = "quillmorne-transcribe";
constexpr std::string_view kTranscribeHttpPath = "/api/v1/transcribe";
constexpr std::string_view kMeetingProtocol = "quillmorne-meeting";
// 16 MiB. Applied to a single frame's declared length and again to the joined payload of a
// fragmented message.
constexpr std::size_t kMaxMessage = 16u << 20;
// Counts silence, not session length: each chunk of bytes that arrives starts the 30 seconds
// again.
constexpr auto kIdleLimit = std::chrono::seconds(30);

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Looks for a token in a comma-separated header value, ignoring case and surrounding blanks.
// "keep-alive, Upgrade" is cut into "keep-alive" and "upgrade", so it matches "upgrade", which
// comparing the whole value would miss. A missing header counts as no match.
bool header_has_token(const RecordedRequest& req, std::string_view name, std::string_view token) {
    auto value = req.header(name);
    if (!value) return false;
    const std::string v = lower(*value);
    const std::string t = lower(std::string(token));
    std::size_t at = 0;
    while (at <= v.size()) {
        std::size_t end = v.find(',', at);
        if (end == std::string::npos) end = v.size();
        std::string piece = v.substr(at, end - at);
        // For a piece of blanks only, the search gives npos and this erases everything; the next
        // line's npos + 1 then wraps to 0, which is valid on the empty string.
        piece.erase(0, piece.find_first_not_of(" \t"));
        piece.erase(piece.find_last_not_of(" \t") + 1);
        if (piece == t) return true;
        at = end + 1;
    }
    return false;
}

// Gives "mt_", a running number, "_" and 32 hex digits, such as "mt_1_" and the digits. The
// counter is shared by the whole process, so tickets stay distinct even if the random bytes repeat
// or several areas exist.
std::string random_ticket() {
    static std::atomic<std::uint64_t> counter{1};
    unsigned char bytes[16];
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
    std::string out = "mt_" + std::to_string(counter.fetch_add(1)) + "_";
    for (unsigned char b : bytes) {
        static const char* hex = "0123456789abcdef";
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// One WebSocket connection over the request's TLS connection.
class Connection {
  public:
    // Holds the TLS connection and the stop flag without owning them; both must outlive this
    // object. The TLS object is not freed here, only its socket is shut down.
    Connection(SSL* ssl, const std::atomic<bool>& stopping) : ssl_(ssl), stopping_(stopping) {}

    bool write_all(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const int n =
                SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Sends the payload as one unfragmented, unmasked frame; 0x80 marks it as final. The length
    // takes the shortest of three forms, high byte first: 5 bytes of text give 0x81 0x05, 300
    // bytes put 126, 0x01, 0x2c after the first byte, and 70000 bytes put 127 and an eight-byte
    // length ending in 01 11 70.
    bool send_frame(unsigned opcode, std::string_view payload) {
        std::string frame;
        frame += static_cast<char>(0x80 | opcode);
        if (payload.size() < 126) {
            frame += static_cast<char>(payload.size());
        } else if (payload.size() < 65536) {
            frame += static_cast<char>(126);
            frame += static_cast<char>((payload.size() >> 8) & 0xff);
            frame += static_cast<char>(payload.size() & 0xff);
        } else {
            frame += static_cast<char>(127);
            for (int i = 7; i >= 0; --i)
                frame += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
        }
        frame.append(payload);
        return write_all(frame);
    }

    bool send_text(const Json& message) { return send_frame(1, util::dump_compact(message)); }

    // Sends the status code as two bytes, high byte first (4401 is 0x11 0x31), then shuts the
    // socket both ways without waiting for the peer's own close frame. Nothing can be sent or
    // received on the connection afterwards.
    void close(int code) {
        std::string payload;
        payload += static_cast<char>((code >> 8) & 0xff);
        payload += static_cast<char>(code & 0xff);
        send_frame(8, payload);
        ::shutdown(SSL_get_fd(ssl_), SHUT_RDWR);
    }

    // The opcode is that of the message's first frame; continuation frames add only payload. After
    // a close frame the payload stays as collected so far, and the peer's status code is not
    // passed on.
    struct Message {
        unsigned opcode = 0;  // 1 text, 2 binary, 8 close
        std::string payload;
    };

    // The next whole message; nullopt when the peer went, the connection
    // failed, the area stops or nothing came for too long.
    std::optional<Message> next() {
        Message message;
        // True once a first data frame has come. It tells a legal continuation (opcode 0) from a
        // stray one: text "Hel" without the final bit, then a continuation "lo" with it, gives one
        // text message "Hello".
        bool started = false;
        for (;;) {
            unsigned char head[2];
            if (!read_exact(head, 2)) return std::nullopt;
            const bool fin = (head[0] & 0x80) != 0;
            const unsigned opcode = head[0] & 0x0f;
            const bool masked = (head[1] & 0x80) != 0;
            std::uint64_t length = head[1] & 0x7f;
            // 126 and 127 are markers, not lengths: the real length follows in two or eight bytes,
            // high byte first. Values up to 125 are the length itself.
            if (length == 126) {
                unsigned char ext[2];
                if (!read_exact(ext, 2)) return std::nullopt;
                length = (std::uint64_t{ext[0]} << 8) | ext[1];
            } else if (length == 127) {
                unsigned char ext[8];
                if (!read_exact(ext, 8)) return std::nullopt;
                length = 0;
                for (unsigned char b : ext) length = (length << 8) | b;
            }
            // The length must be checked before the payload string is created, since it comes from
            // the peer and sets how much memory is allocated.
            if (!masked || length > kMaxMessage) return std::nullopt;  // clients must mask
            unsigned char mask[4];
            if (!read_exact(mask, 4)) return std::nullopt;
            std::string payload(static_cast<std::size_t>(length), '\0');
            if (length &&
                !read_exact(reinterpret_cast<unsigned char*>(payload.data()), payload.size()))
                return std::nullopt;
            // Undoes the client's masking: byte i was XORed with mask byte i % 4, and the same XOR
            // restores it.
            for (std::size_t i = 0; i < payload.size(); ++i)
                payload[i] ^= static_cast<char>(mask[i % 4]);
            // Control frames may arrive between the fragments of a message, so ping and pong are
            // handled here without touching the message being built.
            if (opcode == 9) {  // ping
                send_frame(10, payload);
                continue;
            }
            if (opcode == 10) continue;  // pong
            if (opcode == 8) {
                message.opcode = 8;
                return message;
            }
            if (opcode != 0) {
                if (started) return std::nullopt;  // a new message inside a fragmented one
                message.opcode = opcode;
                started = true;
            } else if (!started) {
                return std::nullopt;
            }
            // Each frame may be within the limit while their sum is not, so the joined size is
            // checked before appending.
            if (message.payload.size() + payload.size() > kMaxMessage) return std::nullopt;
            message.payload += payload;
            if (fin) return message;
        }
    }

  private:
    // Fills the buffer completely or returns false. It waits in slices of 200 ms so that a
    // stopping area is noticed even when the peer sends nothing.
    bool read_exact(unsigned char* out, std::size_t size) {
        std::size_t done = 0;
        auto idle_until = std::chrono::steady_clock::now() + kIdleLimit;
        while (done < size) {
            if (stopping_.load()) return false;
            // Bytes OpenSSL has already decrypted no longer make the socket readable. Polling
            // while some are pending could wait for data that is already here.
            if (SSL_pending(ssl_) == 0) {
                pollfd p{SSL_get_fd(ssl_), POLLIN, 0};
                const int ready = ::poll(&p, 1, 200);
                if (ready == 0) {
                    if (std::chrono::steady_clock::now() > idle_until) return false;
                    continue;
                }
                if (ready < 0) return false;
            }
            const int n = SSL_read(ssl_, out + done, static_cast<int>(size - done));
            if (n <= 0) {
                const int error = SSL_get_error(ssl_, n);
                // The socket was readable but held no complete application data yet, for instance
                // part of a TLS record. This is not a failure, so the loop waits again.
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
                // OpenSSL keeps its error queue per thread. An entry left behind could make a
                // later SSL_get_error on the same worker thread report a failure that belongs to
                // this connection.
                ERR_clear_error();
                return false;
            }
            done += static_cast<std::size_t>(n);
            idle_until = std::chrono::steady_clock::now() + kIdleLimit;
        }
        return true;
    }

    SSL* ssl_;
    const std::atomic<bool>& stopping_;
};

// Proves to the client that its upgrade was understood: the SHA-1 of its key followed by the
// protocol's fixed GUID, in Base64. The raw 20-byte digest is encoded, not its hex form, which
// gives 28 characters.
std::string accept_key(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return util::base64_encode(
        std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

ExtraReply json_reply(int status, const Json& body) {
    return ExtraReply{status, util::dump_compact(body), "application/json", {}};
}

}  // namespace

// Shared by the area and, while a request is being handled, by the route. The mutex guards
// everything below it; the stop flag is atomic because connections poll it without the lock.
struct WsArea::State {
    Server* server = nullptr;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    // Notified whenever a session record is added or changed; wait_for_ended_sessions sleeps on
    // it.
    mutable std::condition_variable changed;
    std::string transcript = "Hello from the stand-in.";
    std::function<std::string(int, std::uint64_t)> meeting_text;
    std::function<bool(const std::string&)> meeting_check;
    std::set<std::string> used_tickets;  // transcription tickets are good once
    std::size_t http_transcriptions = 0;
    std::set<std::string> meeting_tickets;  // issued by this area
    // For this and the next field 0 means not armed. The session that uses one resets it to 0, so
    // it acts once.
    std::size_t drop_at_segment = 0;
    std::size_t silence_at_segment = 0;
    std::vector<WsSession> sessions;

    // Adds a record and returns its index. Sessions keep the index rather than a reference,
    // because a later push_back may move the records; none is removed, so the index stays valid.
    std::size_t begin(std::string path, std::string protocol) {
        std::lock_guard lock(mutex);
        WsSession session;
        session.path = std::move(path);
        session.protocol = std::move(protocol);
        sessions.push_back(std::move(session));
        changed.notify_all();
        return sessions.size() - 1;
    }
    // Runs fn on the record with the mutex held, so fn may also read and change other State
    // members but must not lock the mutex or call update again, which would deadlock.
    template <class F>
    void update(std::size_t index, F&& fn) {
        std::lock_guard lock(mutex);
        fn(sessions[index]);
        changed.notify_all();
    }

    // Accepts a ticket the server issued, once. Both the HTTP and the WebSocket transcription use
    // this set, so a ticket spent on one is refused on the other.
    bool transcription_ticket_ok(const std::string& ticket) {
        if (ticket.empty()) return false;
        // Asked before locking, so the area's mutex is not held during a call into the server.
        const auto issued = server->issued_tickets();
        if (std::find(issued.begin(), issued.end(), ticket) == issued.end()) return false;
        std::lock_guard lock(mutex);
        // Insertion tests and marks the ticket in one step: of two sessions presenting it at the
        // same time, one gets true and the other false.
        return used_tickets.insert(ticket).second;
    }
    // Unlike transcription tickets, a ticket issued by this area is not used up and may open
    // several meetings. Others go to the test's check, if one is set.
    bool meeting_ticket_ok(const std::string& ticket) {
        if (ticket.empty()) return false;
        std::function<bool(const std::string&)> check;
        {
            std::lock_guard lock(mutex);
            if (meeting_tickets.count(ticket)) return true;
            // Copied so that it can be called after the lock is released; the check may then use
            // the area's own members without deadlock.
            check = meeting_check;
        }
        return check && check(ticket);
    }

    std::optional<ExtraReply> route(const RecordedRequest& req, const RouteContext& context);
    void run_session(Connection& connection, std::size_t index, bool meeting);
};

// Returns nullopt for a request that is not this area's. An upgrade request is different from the
// rest: the call returns only when the whole session is over, so it occupies its thread until
// then.
std::optional<ExtraReply> WsArea::State::route(const RecordedRequest& req,
                                               const RouteContext& context) {
    if (req.path == "/api/v1/meetings/access" && req.method == "GET") {
        if (!context.subject) return json_reply(401, Json{{"error", "invalid_token"}});
        return json_reply(200, Json{{"enabled", true}});
    }
    if (req.path == "/api/v1/meetings/sessions" && req.method == "POST") {
        if (!context.subject) return json_reply(401, Json{{"error", "invalid_token"}});
        const std::string ticket = random_ticket();
        {
            std::lock_guard lock(mutex);
            meeting_tickets.insert(ticket);
        }
        return json_reply(200,
                          Json{{"ticket", ticket}, {"websocket_path", std::string(kMeetingPath)}});
    }
    if (req.path == kTranscribeHttpPath) {
        // Sent with the errors too, since a browser hides a cross-origin reply, status included,
        // from a page when this header is missing.
        const Pairs cors{{"Access-Control-Allow-Origin", "*"}};
        // Answered before the ticket check because browsers send the pre-flight without the
        // Authorization header.
        if (req.method == "OPTIONS")
            return ExtraReply{204,
                              "",
                              "text/plain",
                              {{"Access-Control-Allow-Origin", "*"},
                               {"Access-Control-Allow-Methods", "POST"},
                               {"Access-Control-Allow-Headers", "authorization, content-type"},
                               {"Access-Control-Max-Age", "600"}}};
        if (req.method != "POST")
            return ExtraReply{405, R"({"error":"method_not_allowed"})", "application/json", cors};
        const std::string auth = req.header("Authorization").value_or("");
        // rfind with position 0 is a prefix test, and 7 is the length of "Bearer ". Any other
        // scheme leaves the ticket empty, which the check refuses.
        const std::string ticket = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
        if (!transcription_ticket_ok(ticket))
            return ExtraReply{401, R"({"error":"invalid_ticket"})", "application/json", cors};
        std::string text;
        {
            std::lock_guard lock(mutex);
            // An empty body leaves the text empty, yet the ticket is already spent and the request
            // still counts as a transcription.
            if (!req.body.empty()) text = transcript;
            ++http_transcriptions;
        }
        return ExtraReply{200, util::dump_compact(Json{{"text", text}}), "application/json", cors};
    }
    const bool meeting = req.path == kMeetingPath;
    if (!meeting && req.path != kTranscribePath) return std::nullopt;
    if (req.method != "GET" || !header_has_token(req, "Upgrade", "websocket") ||
        !header_has_token(req, "Connection", "upgrade") || !req.header("Sec-WebSocket-Key") ||
        req.header("Sec-WebSocket-Version").value_or("") != "13")
        return json_reply(426, Json{{"error", "upgrade_required"}});
    // The path decides the subprotocol, so offering the meeting protocol on the transcription path
    // gives 400.
    const std::string_view wanted = meeting ? kMeetingProtocol : kTranscribeProtocol;
    if (!header_has_token(req, "Sec-WebSocket-Protocol", wanted))
        return json_reply(400, Json{{"error", "unsupported_protocol"}});
    auto* ssl = static_cast<SSL*>(context.tls_connection);
    if (ssl == nullptr) return json_reply(500, Json{{"error", "server_error"}});

    Connection connection(ssl, stopping);
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
        accept_key(*req.header("Sec-WebSocket-Key")) +
        "\r\nSec-WebSocket-Protocol: " + std::string(wanted) + "\r\n\r\n";
    // Recorded before the 101 is written, so a client that sees the upgrade can already find its
    // session. If the write fails, the record remains and is marked ended below.
    const std::size_t index = begin(req.path, std::string(wanted));
    // Several ways out of run_session send no close frame, so the socket is shut down afterwards
    // in every case.
    if (connection.write_all(answer)) run_session(connection, index, meeting);
    ::shutdown(SSL_get_fd(ssl), SHUT_RDWR);
    // Set after the shutdown: once a test sees the session as ended, its connection is already
    // down.
    update(index, [](WsSession& s) { s.ended = true; });
    // Written to the closed connection; httplib then drops it.
    return ExtraReply{101, "", "application/json", {}};
}

// Checks the ticket, then answers messages until the peer leaves, the session finishes or a
// scripted drop occurs. Malformed or unknown messages after the start get an error reply and the
// session goes on.
void WsArea::State::run_session(Connection& connection, std::size_t index, bool meeting) {
    // Records the reply before writing it, so a test that has received a reply also finds it in
    // the record. A reply whose write fails is recorded as well. It locks through update, so it
    // must not be called with the mutex held.
    auto send = [&](const Json& message) {
        update(index, [&](WsSession& s) { s.sent.push_back(util::dump_compact(message)); });
        return connection.send_text(message);
    };
    // The first message opens the session with its ticket.
    auto first = connection.next();
    if (!first || first->opcode != 1) {
        connection.close(1002);
        return;
    }
    auto start = util::parse_strict(first->payload);
    std::string ticket;
    // The tests run left to right, so each value's type is known before it is compared or
    // converted. Whatever is missing or of the wrong type leaves the ticket empty, and both ticket
    // checks refuse an empty one.
    if (start && start->is_object() && start->value("type", Json()).is_string() &&
        (*start)["type"] == "start" && start->contains("ticket") && (*start)["ticket"].is_string())
        ticket = (*start)["ticket"].get<std::string>();
    const bool ok = meeting ? meeting_ticket_ok(ticket) : transcription_ticket_ok(ticket);
    update(index, [&](WsSession& s) { s.ticket_ok = ok; });
    if (!ok) {
        send(Json{{"type", "error"}, {"code", "invalid_ticket"}});
        connection.close(4401);
        return;
    }
    if (!send(Json{{"type", "ready"}})) return;
    bool silent = false;
    for (;;) {
        auto message = connection.next();
        if (!message) return;
        if (message->opcode == 8) {
            connection.close(1000);
            return;
        }
        if (message->opcode == 2) {
            // Only the size is kept, to decide at stop whether there was any audio. Binary
            // messages in a meeting are ignored without a reply.
            if (!meeting)
                update(index, [&](WsSession& s) { s.audio_bytes += message->payload.size(); });
            continue;
        }
        auto parsed = util::parse_strict(message->payload);
        if (!parsed || !parsed->is_object() || !parsed->contains("type") ||
            !(*parsed)["type"].is_string()) {
            send(Json{{"type", "error"}, {"code", "bad_message"}});
            continue;
        }
        const std::string type = (*parsed)["type"].get<std::string>();
        if (!meeting && type == "stop") {
            std::string text;
            std::size_t bytes = 0;
            {
                // Both values are copied out under the lock and the lock is released before the
                // reply, because send takes the same mutex.
                std::lock_guard lock(mutex);
                text = transcript;
                bytes = sessions[index].audio_bytes;
            }
            send(Json{{"type", "final"}, {"text", bytes > 0 ? text : std::string()}});
            connection.close(1000);
            return;
        }
        if (meeting && type == "segment") {
            const Json& m = *parsed;
            // startMs must be unsigned, so -1 is refused, while the track may be any integer. The
            // audio is decoded only to see that it is valid Base64; the result is discarded.
            const bool shaped = m.contains("track") && m["track"].is_number_integer() &&
                                m.contains("startMs") && m["startMs"].is_number_unsigned() &&
                                m.contains("pcm") && m["pcm"].is_string() &&
                                util::base64_decode(m["pcm"].get<std::string>()).has_value();
            if (!shaped) {
                send(Json{{"type", "error"}, {"code", "bad_segment"}});
                continue;
            }
            const int track = m["track"].get<int>();
            const auto at = m["startMs"].get<std::uint64_t>();
            // Fetched anew for each segment, so a changed function applies from the next one, and
            // called without the lock so it may use the area itself.
            std::function<std::string(int, std::uint64_t)> text_of;
            {
                std::lock_guard lock(mutex);
                text_of = meeting_text;
            }
            const std::string text =
                text_of ? text_of(track, at)
                        : (track == 0 ? "Let us start with the budget." : "Sounds good to me.");
            bool drop = false;
            // Counting and the triggers share one lock, so two sessions cannot both take the same
            // trigger. With a drop armed at 3, segments 1 and 2 are answered and the third ends
            // the connection. The count must equal the number exactly: a session already past it
            // leaves the trigger armed for another.
            update(index, [&](WsSession& s) {
                ++s.segments;
                if (drop_at_segment != 0 && s.segments == drop_at_segment) {
                    drop = true;
                    drop_at_segment = 0;
                    s.dropped = std::to_string(track) + ":" + std::to_string(at);
                }
                if (silence_at_segment != 0 && s.segments == silence_at_segment) {
                    silent = true;
                    silence_at_segment = 0;
                }
                // The flag stays set for the rest of the session, so the triggering segment and
                // each later one are listed here.
                if (silent)
                    s.unanswered.push_back(std::to_string(track) + ":" + std::to_string(at));
            });
            if (drop) return;      // the connection ends without a closing handshake
            if (silent) continue;  // taken, never answered
            send(Json{{"type", "transcript"}, {"track", track}, {"startMs", at}, {"text", text}});
            continue;
        }
        send(Json{{"type", "error"}, {"code", "unknown_type"}});
    }
}

WsArea::WsArea(Server& server) : state_(std::make_shared<State>()) {
    // A session ends by closing its connection itself; the server's later
    // write to it must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    // Must be set before the route is added, since transcription ticket checks go through this
    // pointer.
    state_->server = &server;
    // The server may keep the route longer than the area lives, so the route holds only a weak
    // reference and does not keep the state alive.
    std::weak_ptr<State> weak = state_;
    server.add_routes([weak](const RecordedRequest& req,
                             const RouteContext& context) -> std::optional<ExtraReply> {
        // The strong reference lasts for the whole call, so a running session keeps the state, and
        // the stop flag it polls, valid even when the area is destroyed meanwhile.
        auto state = weak.lock();
        if (!state || state->stopping.load()) return std::nullopt;
        return state->route(req, context);
    });
}

// Only raises the flag and does not wait. Sessions waiting for input see it at their next 200 ms
// poll and the route declines new requests.
WsArea::~WsArea() { state_->stopping.store(true); }

std::size_t WsArea::http_transcriptions() const {
    std::lock_guard lock(state_->mutex);
    return state_->http_transcriptions;
}

void WsArea::set_transcript(std::string text) {
    std::lock_guard lock(state_->mutex);
    state_->transcript = std::move(text);
}

void WsArea::set_meeting_text(std::function<std::string(int, std::uint64_t)> text) {
    std::lock_guard lock(state_->mutex);
    state_->meeting_text = std::move(text);
}

void WsArea::drop_meeting_session_at_segment(std::size_t n) {
    std::lock_guard lock(state_->mutex);
    state_->drop_at_segment = n;
}

void WsArea::silence_meeting_session_at_segment(std::size_t n) {
    std::lock_guard lock(state_->mutex);
    state_->silence_at_segment = n;
}

void WsArea::set_meeting_ticket_check(std::function<bool(const std::string&)> check) {
    std::lock_guard lock(state_->mutex);
    state_->meeting_check = std::move(check);
}

// Returns a copy, so the caller can read it without the lock while sessions go on; later changes
// need a new call.
std::vector<WsSession> WsArea::sessions() const {
    std::lock_guard lock(state_->mutex);
    return state_->sessions;
}

// Counts all sessions ended since the area was made, not since the call: after one has ended,
// waiting for the next needs a count of 2. Returns at once if enough have already ended, and false
// if the time runs out first.
bool WsArea::wait_for_ended_sessions(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(
                   std::count_if(state_->sessions.begin(), state_->sessions.end(),
                                 [](const WsSession& s) { return s.ended; })) >= count;
    });
}

}  // namespace quillmorne::standin
