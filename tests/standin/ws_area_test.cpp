// The stand-in's WebSocket sessions, spoken to by a plain TLS client that
// trusts only the test authority.

#include "standin/ws_area.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "util/base64.h"
#include "util/json.h"

using namespace quillmorne;
using namespace quillmorne::standin;
using util::Json;

namespace {

// One TLS connection to the stand-in, speaking just enough WebSocket.
class Client {
  public:
    // Runs the whole opening, from trusting the authority to reading the answer's head. A failed
    // connect or handshake returns early and leaves head_ empty, so a test that looks for a status
    // line fails there.
    Client(const Server& server, const std::string& path, const std::string& protocol,
           bool upgrade = true) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        // The BIO reads the server's own string without copying it, so that string must stay in
        // place until BIO_free.
        BIO* bio = BIO_new_mem_buf(server.authority().ca_pem.data(),
                                   static_cast<int>(server.authority().ca_pem.size()));
        X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        // The store takes its own reference to the certificate, which is why ours is freed right
        // after.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
        X509_free(ca);
        // An OpenSSL client does not check the peer unless told to. Without this line the
        // handshake would succeed with any certificate.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A session that does not answer makes the read fail after ten seconds, so next() gives
        // nullopt and the test fails instead of hanging.
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        // The certificate must also be made out to this host; a good signature alone is not
        // enough.
        SSL_set1_host(ssl_, "127.0.0.1");
        if (SSL_connect(ssl_) != 1) return;
        std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                              "\r\n";
        // The key is fixed, so the Sec-WebSocket-Accept that belongs to it is fixed too and the
        // first test can compare it as a constant.
        if (upgrade)
            request +=
                "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        // An empty protocol leaves the header out altogether, which is not the same as sending it
        // empty.
        if (!protocol.empty()) request += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
        request += "\r\n";
        write(request);
        // The answer's head, byte by byte up to the blank line.
        while (head_.find("\r\n\r\n") == std::string::npos) {
            char c;
            // Reading a larger block could swallow the start of the first frame, which next() has
            // to find still unread. A failed read keeps what came so far in head_.
            if (SSL_read(ssl_, &c, 1) != 1) break;
            head_ += c;
        }
    }
    // Neither a close frame nor a TLS shutdown is sent, so the server just sees the connection
    // end. The socket is closed separately because SSL_set_fd does not hand it over to the SSL
    // object.
    ~Client() {
        if (ssl_) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    const std::string& head() const { return head_; }

    // Builds one whole masked frame. The length takes one byte below 126 and two bytes above that,
    // so a payload may have at most 65535 bytes.
    void send(unsigned opcode, const std::string& payload) {
        std::string frame;
        // The high bit marks the final fragment: opcode 1 (text) becomes 0x81, opcode 2 (binary)
        // 0x82.
        frame += static_cast<char>(0x80 | opcode);
        if (payload.size() < 126) {
            frame += static_cast<char>(0x80 | payload.size());
        } else {
            // 126 announces a two-byte length, high byte first. The 3200 bytes of audio in the
            // first test go out as 0x0c 0x80.
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(payload.size() >> 8);
            frame += static_cast<char>(payload.size() & 0xff);
        }
        // The protocol requires a client to mask its frames and to send the mask with them. A
        // constant one does, as the server only has to undo it.
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame.append(mask, 4);
        for (std::size_t i = 0; i < payload.size(); ++i)
            frame += static_cast<char>(payload[i] ^ mask[i % 4]);
        write(frame);
    }
    void send_json(const Json& j) { send(1, util::dump_compact(j)); }

    // The next text message as JSON, or nullopt (closed, a close frame).
    std::optional<Json> next() {
        unsigned char h[2];
        // Frames from a server are not masked, so the payload follows the length directly. A
        // timeout or a closed connection ends here as nullopt.
        if (!read(h, 2)) return std::nullopt;
        std::size_t length = h[1] & 0x7f;
        if (length == 126) {
            unsigned char e[2];
            if (!read(e, 2)) return std::nullopt;
            length = (e[0] << 8) | e[1];
        }
        std::string payload(length, '\0');
        if (length && !read(reinterpret_cast<unsigned char*>(payload.data()), length))
            return std::nullopt;
        // The opcode is checked only after the payload was read, so the stream stands at the next
        // frame even when this one is not text.
        if ((h[0] & 0x0f) != 1) return std::nullopt;
        auto parsed = util::parse_strict(payload);
        if (!parsed) return std::nullopt;
        return parsed.value();
    }

  private:
    void write(const std::string& bytes) {
        if (ssl_) SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    }
    // SSL_read may hand over less than was asked for, so this loops until all n bytes are there.
    // False means the stream ended, failed or timed out.
    bool read(unsigned char* out, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            const int r = SSL_read(ssl_, out + done, static_cast<int>(n - done));
            if (r <= 0) return false;
            done += static_cast<std::size_t>(r);
        }
        return true;
    }
    // The empty values of these handles tell the destructor how far the constructor got.
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    std::string head_;
};

// The area holds on to the server, so it is declared after it: it is built second and destroyed
// first. As both are members, the area is in place before SetUp starts the server.
class WsAreaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_.start();
        token_ = server_.issue_tokens(Server::default_account().subject).access_token;
    }
    Server server_{make_test_authority()};
    WsArea area_{server_};
    std::string token_;
};

// Posts with the bearer over a raw TLS connection and answers the JSON body.
Json post(const Server& server, const std::string& path, const std::string& token) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    BIO* bio = BIO_new_mem_buf(server.authority().ca_pem.data(),
                               static_cast<int>(server.authority().ca_pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
    X509_free(ca);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Stays a default Json when a step fails, so callers look for the key they need before they go
    // on.
    Json out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1) {
            // "Connection: close" lets the loop below read until the stream ends, without looking
            // at Content-Length.
            const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                        "Authorization: Bearer " + token +
                                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            SSL_write(ssl, request.data(), static_cast<int>(request.size()));
            std::string answer;
            char buffer[4096];
            int n;
            while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) answer.append(buffer, n);
            const auto body = answer.find("\r\n\r\n");
            if (body != std::string::npos) {
                // The status line is not looked at. A refusal comes back as its JSON body just
                // like a success, and tests tell them apart by the keys.
                auto parsed = util::parse_strict(answer.substr(body + 4));
                if (parsed) out = parsed.value();
            }
        }
        SSL_free(ssl);
    }
    ::close(fd);
    SSL_CTX_free(ctx);
    return out;
}

TEST_F(WsAreaTest, ATicketOpensOneTranscriptionAndTheAudioComesBackAsText) {
    area_.set_transcript("Hello there.");
    const Json grant = post(server_, "/api/v1/session-tickets", token_);
    ASSERT_TRUE(grant.contains("ticket")) << grant;
    const std::string ticket = grant["ticket"];
    {
        // The block closes this connection before the second one opens, so the two sessions do not
        // overlap.
        Client ws(server_, "/api/v1/transcribe/stream", "quillmorne-transcribe");
        // rfind with position 0 matches only at the start of the head, so this is a prefix test.
        ASSERT_EQ(ws.head().rfind("HTTP/1.1 101", 0), 0u) << ws.head();
        EXPECT_NE(ws.head().find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
                  std::string::npos);
        // The upgrade succeeds without a ticket; it is the first message that presents one.
        ws.send_json({{"type", "start"}, {"ticket", ticket}});
        EXPECT_EQ(ws.next(), (Json{{"type", "ready"}}));
        ws.send(2, std::string(3200, '\x01'));
        ws.send_json({{"type", "stop"}});
        EXPECT_EQ(ws.next(), (Json{{"type", "final"}, {"text", "Hello there."}}));
    }
    // Good once.
    Client again(server_, "/api/v1/transcribe/stream", "quillmorne-transcribe");
    // The used ticket still gets through the upgrade and is refused only on "start".
    again.send_json({{"type", "start"}, {"ticket", ticket}});
    EXPECT_EQ(again.next(), (Json{{"type", "error"}, {"code", "invalid_ticket"}}));
    // Sessions end on the server's side in their own time, so the records are read only after both
    // are over. The client "again" is still open here: the server itself has to end a refused
    // session.
    ASSERT_TRUE(area_.wait_for_ended_sessions(2));
    const auto sessions = area_.sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_TRUE(sessions[0].ticket_ok);
    EXPECT_EQ(sessions[0].audio_bytes, 3200u);
    EXPECT_FALSE(sessions[1].ticket_ok);
}

// The same ticket serves one HTTPS transcription instead, once.
TEST_F(WsAreaTest, ATicketServesOneHttpsTranscription) {
    area_.set_transcript("Hello there.");
    const Json grant = post(server_, "/api/v1/session-tickets", token_);
    ASSERT_TRUE(grant.contains("ticket")) << grant;
    const std::string ticket = grant["ticket"];
    // No audio came: no text.
    EXPECT_EQ(post(server_, "/api/v1/transcribe", ticket), (Json{{"text", ""}}));
    EXPECT_EQ(post(server_, "/api/v1/transcribe", ticket), (Json{{"error", "invalid_ticket"}}));
    // An access token is good for getting tickets but is not one itself.
    EXPECT_EQ(post(server_, "/api/v1/transcribe", token_), (Json{{"error", "invalid_ticket"}}));
    // Three requests were made, and the two refused ones do not count.
    EXPECT_EQ(area_.http_transcriptions(), 1u);
}

TEST_F(WsAreaTest, RefusesWhatIsNotASessionOfItsOwn) {
    struct Case {
        const char* path;
        const char* protocol;
        bool upgrade;
        const char* status;
    };
    // A row breaks one thing at a time: no upgrade headers, the other path's protocol, no
    // protocol, and the same mix-up on the meeting path.
    for (const Case& c : {Case{"/api/v1/transcribe/stream", "quillmorne-transcribe", false, "426"},
                          Case{"/api/v1/transcribe/stream", "quillmorne-meeting", true, "400"},
                          Case{"/api/v1/transcribe/stream", "", true, "400"},
                          Case{"/api/v1/meetings/stream", "quillmorne-transcribe", true, "400"}}) {
        Client ws(server_, c.path, c.protocol, c.upgrade);
        EXPECT_EQ(ws.head().rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u)
            << c.path << " " << c.protocol << ": " << ws.head();
    }
    // A made-up ticket opens nothing, and no audio gives no text.
    Client ws(server_, "/api/v1/transcribe/stream", "quillmorne-transcribe");
    // Path and protocol are right here, so the refusal comes as a message and not as an HTTP
    // status.
    ws.send_json({{"type", "start"}, {"ticket", "tk_made_up"}});
    EXPECT_EQ(ws.next(), (Json{{"type", "error"}, {"code", "invalid_ticket"}}));
    const Json grant = post(server_, "/api/v1/session-tickets", token_);
    Client silent(server_, "/api/v1/transcribe/stream", "quillmorne-transcribe");
    silent.send_json({{"type", "start"}, {"ticket", grant["ticket"]}});
    EXPECT_EQ(silent.next(), (Json{{"type", "ready"}}));
    // No binary frame was sent between "start" and "stop", and the session still ends with a
    // "final".
    silent.send_json({{"type", "stop"}});
    EXPECT_EQ(silent.next(), (Json{{"type", "final"}, {"text", ""}}));
}

TEST_F(WsAreaTest, AMeetingSessionAnswersEachSegment) {
    const Json session = post(server_, "/api/v1/meetings/sessions", token_);
    // The grant names the path to connect to along with the ticket.
    ASSERT_EQ(session["websocket_path"], "/api/v1/meetings/stream") << session;
    EXPECT_TRUE(post(server_, "/api/v1/meetings/sessions", "not-a-token").contains("error"));
    // The text is made from the arguments, so the answer shows that track and startMs reached the
    // callback unchanged.
    area_.set_meeting_text([](int track, std::uint64_t at) {
        return "track " + std::to_string(track) + " at " + std::to_string(at);
    });
    Client ws(server_, "/api/v1/meetings/stream", "quillmorne-meeting");
    ws.send_json({{"type", "start"}, {"ticket", session["ticket"]}});
    EXPECT_EQ(ws.next(), (Json{{"type", "ready"}}));
    ws.send_json(
        {{"type", "segment"}, {"track", 1}, {"startMs", 1500}, {"pcm", util::base64_encode("ab")}});
    EXPECT_EQ(
        ws.next(),
        (Json{
            {"type", "transcript"}, {"track", 1}, {"startMs", 1500}, {"text", "track 1 at 1500"}}));
    // Track and time are valid; only the audio is not, and the session names the fault instead of
    // passing the segment on.
    ws.send_json({{"type", "segment"}, {"track", 0}, {"startMs", 10}, {"pcm", "not base64!"}});
    EXPECT_EQ(ws.next(), (Json{{"type", "error"}, {"code", "bad_segment"}}));
}

// A session gone silent keeps its connection and takes every segment, and
// answers none of them: a page cannot tell it from a slow one but by time.
TEST_F(WsAreaTest, AMeetingSessionGoneSilentKeepsItsConnectionAndAnswersNothing) {
    const Json session = post(server_, "/api/v1/meetings/sessions", token_);
    // Segments count from 1: the first is answered, the second and those after it are not.
    area_.silence_meeting_session_at_segment(2);
    Client ws(server_, "/api/v1/meetings/stream", "quillmorne-meeting");
    ws.send_json({{"type", "start"}, {"ticket", session["ticket"]}});
    EXPECT_EQ(ws.next(), (Json{{"type", "ready"}}));
    const auto pcm = util::base64_encode("abcd");
    ws.send_json({{"type", "segment"}, {"track", 0}, {"startMs", 100}, {"pcm", pcm}});
    // value_or keeps a missing answer from being dereferenced; it then fails the comparison.
    EXPECT_EQ(ws.next().value_or(Json())["type"], "transcript");
    ws.send_json({{"type", "segment"}, {"track", 1}, {"startMs", 200}, {"pcm", pcm}});
    ws.send_json({{"type", "segment"}, {"track", 0}, {"startMs", 300}, {"pcm", pcm}});
    // Messages are answered in order: the next answer is the one to this,
    // so the two segments before it got none.
    ws.send_json({{"type", "hello"}});
    EXPECT_EQ(ws.next(), (Json{{"type", "error"}, {"code", "unknown_type"}}));
    const auto all = area_.sessions();
    ASSERT_EQ(all.size(), 1u);
    // Unanswered segments are still counted, and each is listed as "track:startMs".
    EXPECT_EQ(all[0].segments, 3u);
    EXPECT_EQ(all[0].unanswered, (std::vector<std::string>{"1:200", "0:300"}));
    EXPECT_FALSE(all[0].ended);
    EXPECT_EQ(all[0].sent.size(), 3u);  // ready, the first transcript, the error
}

}  // namespace
