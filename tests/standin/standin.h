#pragma once
// A stand-in of the maker's service for tests and the local run: HTTPS on
// 127.0.0.1 with a certificate authority made at run time, serving the sign-in
// service, the web app's sign-in pages and the API the desktop client speaks.
// It records every request and can be scripted to answer badly.
//
// Two origins, as the real service has two hosts: the backend origin() (the
// API and the token endpoints) and the web app portal_origin() (the
// authorisation server, the provider status and the web sign-in pages), on
// two ports of 127.0.0.1 with one certificate. A path asked of the host that
// does not serve it answers 404 {"error":"not_found"}. A profile pointed at
// the stand-in (profile.h) has backendUrl = origin(), authApiUrl = origin() +
// "/api/auth", portalUrl = portal_origin(), authIssuer = portal_origin() +
// "/api/auth"; mixing them up fails as it would against the real service.
//
// Endpoints (what the client relies on is fixed; the rest is this stand-in's
// own plain choice). One client is registered (set_client_id, default
// "quillmorne-desktop-development"); any other client_id is refused.
// Backend origin:
//   POST /api/auth/oauth2/token          form grant_type=authorization_code
//        (client_id, code, redirect_uri, code_verifier: S256 checked, a code is
//        good once; a code presented again revokes every token issued for it)
//        or grant_type=refresh_token (client_id, refresh_token: rotated, the
//        old one is dead after use; a rotated token presented again ends its
//        whole grant). 200 {"access_token","refresh_token","token_type":
//        "Bearer","expires_in"}; a refused grant 400 {"error":"invalid_grant"};
//        another client 401 {"error":"invalid_client"}; a malformed request
//        (content type, a piece without "=", a bad "%", a key twice, a
//        missing field, no or a malformed x-quillmorne-device-name) 400
//        {"error":"invalid_request"}. The device name names the desktop
//        session.
//   POST /api/auth/oauth2/revoke         form client_id, token,
//        token_type_hint: a live refresh token dies with its whole grant
//        (access tokens included). 200 with an empty body for any token;
//        another client 401, a malformed form 400.
//   GET  /api/v1/account                 Bearer: 200 {"subject","email",
//        "username","issuer","expires_at"}; 401 {"error":"invalid_token"}.
//   GET  /api/auth/desktop-sessions      Bearer: 200 {"devices":[{"id","name",
//        "createdAt","lastUsedAt","current"}]} (ISO 8601 UTC times).
//   POST /api/auth/desktop-sessions/revoke  Bearer, JSON {"id"}: 200 {};
//        unknown id 404; its tokens die.
//   POST /api/v1/session-tickets         Bearer, optional
//        X-Quillmorne-Organization (canonical UUID of an organisation the
//        account belongs to, else 403): 200 {"ticket","websocket_path",
//        "http_path","expires_at"} as the ticket shape says.
//   GET  /api/v1/organizations/{id}/defaults  Bearer, X-Quillmorne-Organization
//        equal to {id} (else 400): the stored JSON text; unknown id 404, not a
//        member 403.
//   GET  /healthz                        200, the health body.
//   The areas' extra routes (add_routes) and every path not listed here.
// Web-app origin:
//   GET  /api/auth/providers/status      200 {"enabled":{"google":true,
//        "apple","microsoft"}}.
//   GET  /api/auth/oauth2/authorize      the authorisation request (scope
//        must hold openid, profile, email and offline_access; resource the
//        backend origin). With a web session cookie: the consent page first
//        when consent is required (302 to /app-freigeben/?<the same query>),
//        else the code redirect. Without a cookie (the browser road) the
//        browser account is signed in at once. The code redirect is 302 to
//        redirect_uri?code=&state=&iss= (or error=access_denied&state=&iss=
//        when declining). A request that fails the checks gets 400
//        {"error":...} and no redirect.
//   POST /api/auth/sign-in/email         JSON {"email","password",
//        "rememberMe"}, Origin must be the web app's: 200 with Set-Cookie
//        "quillmorne_session=...; Path=/; HttpOnly; Secure; SameSite=Lax"
//        (name and Secure settable) and a second Set-Cookie
//        kPlainCookieName "=hell; Path=/; SameSite=Lax" without Secure;
//        wrong credentials 401, malformed 400, foreign Origin 403.
//   GET  /api/portal/session             cookie: 200 {"authenticated":true,
//        "csrf_token"}; without a valid one 401 {"authenticated":false}.
//   POST /api/auth/oauth2/consent        cookie, X-CSRF-Token, Origin; JSON
//        {"accept":bool,"oauth_query":text}: 200 {"redirect":true,"url":...}.
//   POST /api/auth/sign-out              cookie, X-CSRF-Token, Origin: ends the
//        web session, 200 {"success":true}.
//   GET  /app-freigeben/, /app-verbunden/  small HTML pages.
// The library and knowledge paths: see library_area.h (installed by the tests
// that want them and by quillmorne-standin).
// Anything else: 404 {"error":"not_found"}. Faults are scripted by path and
// apply on the host that serves it.
//
// In a test:
//   Server service(make_test_authority());
//   service.start();
//   profile = profile_for(service);  // standin/profile.h
//   ... or by hand: backendUrl = updateBaseUrl = origin(), authApiUrl =
//   origin() + "/api/auth", portalUrl = portal_origin(), authIssuer =
//   portal_origin() + "/api/auth", authClientId = "quillmorne-desktop-development";
//   ... the client gets service.authority().ca_pem as its test-only trust anchor;
//   service.script("/api/v1/account", Fault::fail(503));
//   ... service.requests_to("/api/auth/oauth2/token")[0].form() ...
// A test authority costs a few milliseconds; one per test suite is plenty.
//
// Threads: every member may be called from any thread while the server runs;
// the server answers on its own threads (httplib's pool).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmorne::standin {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The cookie the web app sets beside its session cookie without Secure.
inline constexpr const char* kPlainCookieName = "quillmorne_theme";

// A certificate authority and a server certificate for IP 127.0.0.1 and DNS
// localhost signed by it (EC P-256, valid from an hour ago for two days).
// Made fresh at each call; nothing is stored.
struct TestAuthority {
    std::string ca_pem;
    std::string server_cert_pem;
    std::string server_key_pem;
};
TestAuthority make_test_authority();

struct RecordedRequest {
    std::string origin;  // the host it was sent to: origin() or portal_origin()
    std::string method;
    std::string path;    // decoded path, without the query
    std::string target;  // the request target as sent
    std::string query;   // raw, without "?"; "" when none
    Pairs headers;       // as received; by name (no case), repeats in order
    std::string body;

    // The first value of a header (name compared without case), if any.
    std::optional<std::string> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
    // The body / the query decoded as application/x-www-form-urlencoded, in
    // order, repeats kept.
    Pairs form() const;
    Pairs query_pairs() const;
};

// A scripted misbehaviour for one path. When `status` or `body` is set the
// stand-in answers with the canned reply and its own handler does not run
// (nothing changes in its state); otherwise the handler runs and its answer
// is changed as the other fields say. Either way the request is recorded.
struct Fault {
    static constexpr int kAlways = -1;
    enum class Delivery {
        Normal,     // Content-Length and the whole body
        Chunked,    // chunked, no length announced
        Truncated,  // the full length announced, half the body sent, then closed
        // The full length announced, half the body sent, then nothing until
        // Server::release(path) or stop(), then closed.
        StalledMidBody,
    };

    int times = 1;  // how many answers it affects; kAlways: until cleared
    std::optional<int> status;
    std::optional<std::string> body;
    std::optional<std::string> content_type;  // default application/json
    Pairs headers;                            // added to the answer
    std::chrono::milliseconds stall{0};       // wait before answering
    bool hold = false;       // wait for Server::release(path) (or stop) before answering
    std::size_t pad_to = 0;  // pad the JSON object answer to exactly this size
    Delivery delivery = Delivery::Normal;

    // Canned answers.
    static Fault fail(int status, std::string body = "{}");
    static Fault answer(std::string body, int status = 200,
                        std::string content_type = "application/json");
    static Fault redirect(std::string location, int status = 302);
    // Changes of the real answer.
    static Fault stalled(std::chrono::milliseconds how_long);
    static Fault held();
    static Fault padded(std::size_t total_bytes);
    static Fault with_content_type(std::string content_type);
    static Fault delivered(Delivery delivery);

    Fault& always() {
        times = kAlways;
        return *this;
    }
    Fault& repeat(int n) {
        times = n;
        return *this;
    }
};

// `json_object` (an object's text ending in "}") with a "pad" member added
// so that the text is exactly total_bytes long; unchanged when it cannot be
// done (too short a target, or not an object).
std::string pad_json(std::string json_object, std::size_t total_bytes);

struct Account {
    std::string subject;
    std::string email;
    std::string username;
    std::string password;
    std::optional<std::string> issuer;        // default portal_origin() + "/api/auth"
    std::optional<std::uint64_t> expires_at;  // default: token issue time + lifetime
    std::vector<std::string> organizations;   // ids the account is a member of
};

struct Providers {
    bool apple = false;
    bool microsoft = false;
};

struct TicketShape {
    std::string websocket_path = "/api/v1/transcribe/stream";
    std::optional<std::string> http_path = "/api/v1/transcribe";
    bool with_expiry = true;
    std::uint64_t lifetime_seconds = 300;
};

enum class RedirectStyle {
    Location,  // 302 with a Location header
    Json,      // 200 {"redirect":true,"url":...}
};

struct Device {
    std::string id;
    std::string name;
    std::string created_at;
    std::string last_used_at;
};

struct IssuedTokens {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_in = 0;
    std::string device_id;
};

// What a test playing the browser saw (see Server::play_browser).
struct BrowserVisit {
    int authorize_status = 0;     // 0: the request failed
    std::string location;         // where the service sent the browser
    std::string callback_answer;  // raw bytes the loopback answered ("" when not reached)
};

// An answer of an area's extra routes (see Server::add_routes).
struct ExtraReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    Pairs headers;
};

// What an extra route sees of a request besides the request itself.
struct RouteContext {
    // The subject of the account whose live bearer token the request carries.
    std::optional<std::string> subject;
    // That account's organisation ids (empty without a subject).
    std::vector<std::string> organizations;
    std::string origin;  // the backend origin, "https://127.0.0.1:PORT"
    // The request's TLS connection (an OpenSSL SSL*), for an area that takes
    // the connection over (a WebSocket upgrade); it answers on it itself and
    // closes it, and its ExtraReply is then written to a closed connection.
    void* tls_connection = nullptr;
};

// An area of the service (library, meetings, updates, ...) served by its own
// file: answers the request, or nothing when the path is not its own. Runs on
// the server's threads, outside the server's lock, after recording and
// faults; the area keeps and guards its own state.
using ExtraRoute = std::function<std::optional<ExtraReply>(const RecordedRequest& request,
                                                           const RouteContext& context)>;

class Server {
  public:
    explicit Server(TestAuthority authority);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the backend on 127.0.0.1:port and the web app on
    // 127.0.0.1:portal_port (0: chosen by the system) and serves on threads
    // of its own until stop(). Throws std::runtime_error when it cannot bind.
    void start(std::uint16_t port = 0, std::uint16_t portal_port = 0);
    void stop();
    // Before start(): one origin serves every path (portal_origin() ==
    // origin()), for a local run whose profile names one host.
    void serve_one_origin();
    std::uint16_t port() const;
    std::string origin() const;  // the backend, "https://127.0.0.1:PORT"
    std::uint16_t portal_port() const;
    std::string portal_origin() const;  // the web app, "https://127.0.0.1:PORT"
    const TestAuthority& authority() const;

    // ---- recording ----
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    void clear_requests();
    // Waits until `count` requests to `path` have been recorded (since the
    // last clear); false when `timeout` passed first.
    bool wait_for_requests(std::string_view path, std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // ---- areas in files of their own ----
    // Asked in the order added, before the answer "not_found"; the first that
    // answers wins. Add routes before start().
    void add_routes(ExtraRoute route);

    // ---- faults (per decoded path, exact match) ----
    void script(std::string path, Fault fault);  // queued after earlier ones
    void clear_faults();
    // Lets one held answer on `path` go (now, or the next one to be held).
    void release(const std::string& path);

    // ---- state ----
    // The default state holds one account (default_account()), no
    // organisations, no providers, the default ticket shape, consent
    // required, Secure cookies, tokens valid for 3600 s.
    static Account default_account();
    void add_account(Account account);  // replaces one with the same subject
    void clear_accounts();
    // The account the browser road signs in (default: the first added).
    void set_browser_account(std::string subject);
    // Browser road and consent: decline with error=access_denied.
    void set_decline(bool decline);
    // Whether the code redirect carries iss (default true).
    void set_send_iss(bool send);
    void set_token_lifetime(std::uint64_t seconds);
    // The service's wall clock in Unix seconds (default: the system's), for
    // token and ticket expiry and the account's expires_at; a test hands in
    // its simulated clock so both sides agree on the time. Called on the
    // server's threads.
    void set_wall_clock(std::function<std::uint64_t()> unix_seconds);
    void set_providers(Providers providers);
    void set_health_body(std::string json_text);
    void set_ticket_shape(TicketShape shape);
    void set_organization_defaults(std::string organization_id, std::string json_text);
    void set_consent_required(bool required);
    void set_secure_cookie(bool secure);
    // The one registered OAuth client (default "quillmorne-desktop-development").
    void set_client_id(std::string client_id);
    // The web session cookie's name (default "quillmorne_session"); with
    // set_secure_cookie(false) a name holding "secure" makes a cookie that
    // mentions secure without carrying the attribute.
    void set_session_cookie_name(std::string name);
    void set_redirect_styles(RedirectStyle authorize, RedirectStyle consent);
    // A signed-in desktop without tokens, listed for the account.
    void add_device(const std::string& subject, Device device);

    // ---- tokens ----
    // Issues a token pair for the account as a code exchange would (a new
    // desktop session named device_name), e.g. to seed a stored sign-in.
    IssuedTokens issue_tokens(const std::string& subject,
                              std::string device_name = "quillmorne - test",
                              std::string client_id = "quillmorne-desktop-development");
    bool refresh_token_live(const std::string& token) const;
    bool access_token_live(const std::string& token) const;
    // Kills an access token: the service answers 401 for it from now on.
    void invalidate_access_token(const std::string& token);
    // Refresh tokens that died through the revocation endpoint, in order.
    std::vector<std::string> revoked_refresh_tokens() const;
    std::vector<Device> devices(const std::string& subject) const;
    std::vector<std::string> issued_tickets() const;
    // Web sessions currently signed in (e-mail road).
    std::size_t live_web_sessions() const;

    // ---- the browser, played by a test ----
    // GETs the authorisation URL (which must be on the web app's origin) the way a
    // browser would, without cookies; when the answer sends it to
    // http://127.0.0.1:PORT/..., opens a plain TCP connection there, sends
    // "GET <target> HTTP/1.1" with "Host: 127.0.0.1:PORT" and reads the answer
    // until the other side closes (at most `wait`).
    BrowserVisit play_browser(const std::string& authorize_url,
                              std::chrono::milliseconds wait = std::chrono::seconds(10));

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmorne::standin
