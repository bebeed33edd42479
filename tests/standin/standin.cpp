// The stand-in server. The only file (with the standalone program's none)
// that includes httplib.h, whose macros come from its pkg-config entry.

#include "standin.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "util/base64.h"
#include "util/sha256.h"
#include "util/text.h"

namespace quillmorne::standin {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Counted on the steady clock in code_redirect(), so a wall clock set by a test does not expire
// codes.
constexpr std::uint64_t kCodeLifetimeSeconds = 600;

// The sizes are compared first because std::equal reads b as far as a reaches. The casts matter:
// tolower() on a negative char is undefined, and header bytes may lie above 127.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The -1 is the test for "no hex digit"; callers check for it before they use the value in
// arithmetic.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Lenient decoding: a "%" without two hex digits after it stays as it is, so "a%2Bb+c" gives "a+b
// c" and "100%" stays "100%". strict_form() rejects such text before it gets here.
std::string form_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '+') {
            out += ' ';
        } else if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
                   hex_value(in[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// Reads a form or query without refusing anything: empty pieces are skipped and a piece without
// "=" becomes a key with an empty value, so "a=1&&b" gives (a, 1) and (b, empty). Repeated keys
// are kept in order.
Pairs split_form(std::string_view text) {
    Pairs out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(start, end - start);
        if (!piece.empty()) {
            std::size_t eq = piece.find('=');
            // The split is at the first raw "=", before decoding, so an encoded "%3D" stays part
            // of its key or value.
            if (eq == std::string_view::npos)
                out.emplace_back(form_decode(piece), "");
            else
                out.emplace_back(form_decode(piece.substr(0, eq)),
                                 form_decode(piece.substr(eq + 1)));
        }
        // After the last piece end is the text's size, so start becomes size + 1 and the loop
        // ends.
        start = end + 1;
    }
    return out;
}

// The inverse of form_decode(): space becomes "+", and other bytes outside letters, digits and
// "*-._" become "%" with two upper-case digits, so "/" (0x2F) gives "%2F".
std::string form_encode(std::string_view in) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned char so that the shift below yields an index from 0 to 15; a negative char
    // would index before the table.
    for (unsigned char c : in) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// 32 random bytes behind a readable prefix. It throws when no randomness is available; during a
// request handle() turns that into a 500.
std::string random_token(std::string_view prefix) {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("random");
    return std::string(prefix) +
           util::base64url_encode(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

// A random (version 4) UUID: 16 bytes give 32 hex digits, cut 8-4-4-4-12.
std::string random_uuid() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random");
    // The fixed bits of the format: the high half of byte 6 is the version 4, and the top two bits
    // of byte 8 are binary 10. A byte 0xFF becomes 0x4F in the first place and 0xBF in the second.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string hex = util::hex_lower(b, sizeof b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// UTC with whole seconds: 0 gives "1970-01-01T00:00:00Z". gmtime_r fills a local struct, so
// concurrent callers share no buffer.
std::string iso_time(std::uint64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Checks the form alone: 36 characters, hyphens at 8, 13, 18 and 23, hex digits elsewhere.
// Upper-case digits pass, and version and variant bits are not looked at.
bool canonical_uuid(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (id[i] != '-') return false;
        } else if (hex_value(id[i]) < 0) {
            return false;
        }
    }
    return true;
}

// Accepts the loopback address with a port and exactly the path "/callback". The size test asks
// for at least one character between head and tail, so the two cannot overlap in a short text.
bool loopback_redirect_uri(std::string_view uri) {
    constexpr std::string_view head = "http://127.0.0.1:";
    constexpr std::string_view tail = "/callback";
    if (uri.substr(0, head.size()) != head || uri.size() <= head.size() + tail.size() ||
        uri.substr(uri.size() - tail.size()) != tail)
        return false;
    // The head has 17 characters and the tail 9, so a URI of 31 characters leaves 5 for the port,
    // such as 49152. Digits and length are checked, not the range.
    std::string_view port = uri.substr(head.size(), uri.size() - head.size() - tail.size());
    return !port.empty() && port.size() <= 5 &&
           std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first value of a key wins. Null means the key is absent, which differs from a key that is
// there with an empty value.
std::optional<std::string> first(const Pairs& pairs, std::string_view key) {
    for (const auto& [k, v] : pairs)
        if (k == key) return v;
    return std::nullopt;
}

// Compares each pair of keys after decoding, so "%61=1&a=2" counts as a repeat of "a".
bool has_repeats(const Pairs& pairs) {
    for (std::size_t i = 0; i < pairs.size(); ++i)
        for (std::size_t j = i + 1; j < pairs.size(); ++j)
            if (pairs[i].first == pairs[j].first) return true;
    return false;
}

// A request form as a real authorisation server reads it: every piece
// "key=value" with a key, "%" only before two hex digits, UTF-8 text and no
// key twice. Anything else is a malformed request.
std::optional<Pairs> strict_form(std::string_view text) {
    Pairs out;
    // An empty text is a form without fields, not a malformed one; the callers then miss their
    // required fields.
    if (text.empty()) return out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(start, end - start);
        const std::size_t eq = piece.find('=');
        // An empty piece also covers a leading, doubled or trailing "&": in "a=1&" the second
        // round starts at the end of the text and finds nothing.
        if (piece.empty() || eq == std::string_view::npos || eq == 0) return std::nullopt;
        // Looks at the whole piece before decoding, because form_decode() would let a broken
        // escape through as plain text. "%4" at the end of a piece fails on the length test.
        for (std::size_t i = 0; i < piece.size(); ++i)
            if (piece[i] == '%' && (i + 2 >= piece.size() || hex_value(piece[i + 1]) < 0 ||
                                    hex_value(piece[i + 2]) < 0))
                return std::nullopt;
        out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
        start = end + 1;
    }
    if (has_repeats(out)) return std::nullopt;
    // UTF-8 is checked on the decoded text, since percent pairs can spell bytes that the raw form
    // does not show.
    for (const auto& [k, v] : out)
        if (!util::is_valid_utf8(k) || !util::is_valid_utf8(v)) return std::nullopt;
    return out;
}

// The device name the desktop client sends with each token request:
// "quillmorne Desktop", or "quillmorne - " and 1 to 48 of A-Z a-z 0-9 space
// "-" "_".
bool valid_device_name(std::string_view name) {
    if (name == "quillmorne Desktop") return true;
    constexpr std::string_view head = "quillmorne - ";
    if (name.substr(0, head.size()) != head) return false;
    std::string_view rest = name.substr(head.size());
    // The fixed name above has no suffix rule; here an empty suffix or one of 49 characters fails.
    return !rest.empty() && rest.size() <= 48 && std::all_of(rest.begin(), rest.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '-' || c == '_';
    });
}

// Parameters such as a charset are cut off first. Without a ";" find() gives npos and substr()
// takes the whole value.
bool form_content_type(const std::string& value) {
    const std::string type = value.substr(0, value.find(';'));
    return iequals(type, "application/x-www-form-urlencoded");
}

// What an endpoint decided, kept apart from httplib's response so that handle() can still alter it
// for a fault. The headers are a list of pairs because a name may occur twice, as Set-Cookie does
// after the e-mail sign-in.
struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    Pairs headers;
};

Reply json_reply(int status, const Json& body) {
    return Reply{status, body.dump(), "application/json", {}};
}
Reply error_reply(int status, std::string_view error) {
    return json_reply(status, Json{{"error", std::string(error)}});
}
Reply html_reply(std::string text) {
    return Reply{200, std::move(text), "text/html; charset=utf-8", {}};
}

// The language of the browser's Accept-Language that this page has, by the
// weights given (the first of equal ones); English otherwise.
std::string page_language(const std::string& accept_language) {
    static const char* const kHave[] = {"en", "de", "fr", "es", "it"};
    std::string best = "en";
    // Starts at 0 and is compared with ">" below, so a language with weight 0 is never picked and
    // the earlier of two equal weights stays. "fr;q=0.8, de-AT" gives "de", as a missing weight
    // counts as 1.
    double best_q = 0;
    std::size_t at = 0;
    while (at <= accept_language.size()) {
        std::size_t end = accept_language.find(',', at);
        if (end == std::string::npos) end = accept_language.size();
        std::string item = accept_language.substr(at, end - at);
        at = end + 1;
        double q = 1;
        if (auto semi = item.find(';'); semi != std::string::npos) {
            auto qat = item.find("q=", semi);
            // Text that is no number reads as 0, which drops the language.
            if (qat != std::string::npos) q = std::strtod(item.c_str() + qat + 2, nullptr);
            // The weight must be read before this cut removes it from the item.
            item.resize(semi);
        }
        // For an item of spaces alone find_first_not_of() gives npos, and erase() then empties the
        // item.
        item.erase(0, item.find_first_not_of(' '));
        // Only the part before the hyphen counts, so "de-AT" is served as "de".
        std::string primary = item.substr(0, item.find('-'));
        for (char& c : primary) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const char* have : kHave)
            if (primary == have && q > best_q) {
                best = have;
                best_q = q;
            }
    }
    return best;
}

// The web app's page after the browser sign-in, in the browser's language;
// "abgebrochen=1" marks a declined one.
Reply connected_page(const std::string& accept_language, bool declined) {
    struct Texts {
        const char* lang;
        const char* done_title;
        const char* done;
        const char* declined_title;
        const char* declined;
    };
    static const Texts kTexts[] = {
        {"en", "Signed in",
         "quillmorne is signed in. You can close this tab and go back to the app.",
         "Sign-in declined", "quillmorne was not signed in. You can close this tab."},
        {"de", "Angemeldet",
         "quillmorne ist angemeldet. Du kannst diesen Tab schließen und zur App zurückkehren.",
         "Anmeldung abgelehnt",
         "quillmorne wurde nicht angemeldet. Du kannst diesen Tab schließen."},
        {"fr", "Connecté",
         "quillmorne est connecté. Vous pouvez fermer cet onglet et revenir à l’application.",
         "Connexion refusée", "quillmorne n’a pas été connecté. Vous pouvez fermer cet onglet."},
        {"es", "Sesión iniciada",
         "quillmorne ha iniciado sesión. Puedes cerrar esta pestaña y volver a la aplicación.",
         "Inicio de sesión rechazado",
         "quillmorne no ha iniciado sesión. Puedes cerrar esta pestaña."},
        {"it", "Accesso eseguito",
         "quillmorne ha eseguito l’accesso. Puoi chiudere questa scheda e tornare all’app.",
         "Accesso rifiutato", "quillmorne non ha eseguito l’accesso. Puoi chiudere questa scheda."},
    };
    const std::string lang = page_language(accept_language);
    // Points at the English entry until a match is found, so the pointer is never null below.
    const Texts* texts = &kTexts[0];
    for (const auto& t : kTexts)
        if (lang == t.lang) texts = &t;
    return html_reply(std::string("<!doctype html><html lang=\"") + texts->lang +
                      "\"><meta charset=\"utf-8\"><title>" +
                      (declined ? texts->declined_title : texts->done_title) + "</title><p>" +
                      (declined ? texts->declined : texts->done) + "</p></html>");
}

}  // namespace

// ---------------------------------------------------------------------------
// Recorded requests and faults

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // Header names compare without regard to case. With repeated headers this gives the first one;
    // header_count() tells whether there are more.
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

// Read with the lenient splitter, so a test can look into a body that the token endpoint refused
// as malformed.
Pairs RecordedRequest::form() const { return split_form(body); }
Pairs RecordedRequest::query_pairs() const { return split_form(query); }

// Sets status and body, which makes handle() answer from the fault and skip the endpoint: no token
// is issued and no state changes. The content type stays JSON.
Fault Fault::fail(int status, std::string body) {
    Fault f;
    f.status = status;
    f.body = std::move(body);
    return f;
}
Fault Fault::answer(std::string body, int status, std::string content_type) {
    Fault f;
    f.status = status;
    f.body = std::move(body);
    f.content_type = std::move(content_type);
    return f;
}
// The body is set, though empty, and the Location header is added by handle() after the reply has
// been built.
Fault Fault::redirect(std::string location, int status) {
    Fault f;
    f.status = status;
    f.body = "";
    f.headers.emplace_back("Location", std::move(location));
    return f;
}
// Neither status nor body is set, so the request waits and is then answered by its real endpoint.
Fault Fault::stalled(std::chrono::milliseconds how_long) {
    Fault f;
    f.stall = how_long;
    return f;
}
// Like a stall but without a time limit: the request waits for Server::release() on its path or
// for the server to stop, and then gets its normal answer.
Fault Fault::held() {
    Fault f;
    f.hold = true;
    return f;
}
// The real answer enlarged by pad_json() to this many bytes; an answer that is not a JSON object,
// or is already too large, goes out unchanged.
Fault Fault::padded(std::size_t total_bytes) {
    Fault f;
    f.pad_to = total_bytes;
    return f;
}
Fault Fault::with_content_type(std::string content_type) {
    Fault f;
    f.content_type = std::move(content_type);
    return f;
}
// Changes how the body travels, not what it says; see the delivery switch at the end of handle().
Fault Fault::delivered(Delivery delivery) {
    Fault f;
    f.delivery = delivery;
    return f;
}

// Grows a JSON object to exactly total_bytes with one extra member "pad". Text that does not end
// in "}" and a target too small for the member come back untouched.
std::string pad_json(std::string json_object, std::size_t total_bytes) {
    if (json_object.size() < 2 || json_object.back() != '}') return json_object;
    // The object is empty when the first character after the opening brace that is not white space
    // is the last one. The new member then needs no comma before it.
    const bool empty = json_object.find_first_not_of(" \t\r\n", 1) == json_object.size() - 1;
    // ,"pad":"" or "pad":"" then the filler
    const std::string head = empty ? "\"pad\":\"" : ",\"pad\":\"";
    // The length with an empty filler: the closing brace is taken off and a quote and brace are
    // added, hence + 1. For {"a":1} that is 7 + 8 + 1 = 16, so a target of 20 gets four "x".
    const std::size_t fixed = json_object.size() + head.size() + 1;
    if (total_bytes < fixed) return json_object;
    json_object.pop_back();
    json_object += head;
    json_object.append(total_bytes - fixed, 'x');
    json_object += "\"}";
    return json_object;
}

// ---------------------------------------------------------------------------
// The server

// Which host serves a path: the backend (API and token endpoints) or the
// web app (authorisation server, provider status, web sign-in pages).
enum class Side { Backend, Portal };

// Exact paths; whatever is not listed belongs to the backend. handle() uses this to refuse a path
// on the wrong host, so a new web-app endpoint in route() must be listed here too.
Side side_of(std::string_view path) {
    static constexpr std::string_view portal_paths[] = {"/api/auth/oauth2/authorize",
                                                        "/api/auth/providers/status",
                                                        "/api/auth/sign-in/email",
                                                        "/api/portal/session",
                                                        "/api/auth/oauth2/consent",
                                                        "/api/auth/sign-out",
                                                        "/app-freigeben/",
                                                        "/app-verbunden/"};
    for (auto p : portal_paths)
        if (path == p) return Side::Portal;
    return Side::Backend;
}

struct Server::Impl {
    TestAuthority authority;
    std::unique_ptr<httplib::SSLServer> http;
    std::unique_ptr<httplib::SSLServer> portal_http;
    std::thread thread;
    std::thread portal_thread;
    // Atomic because origin() and port() read the ports without mu. Until start() has bound a
    // socket they are 0.
    std::atomic<std::uint16_t> bound_port{0};
    std::atomic<std::uint16_t> portal_bound_port{0};
    // Not guarded by mu, which is why serve_one_origin() refuses to change it on a running server.
    bool single_origin = false;  // set before start()

    // Not recursive: code that holds it must not call a public Server method that locks it again.
    mutable std::mutex mu;
    std::condition_variable wake;  // stalls and holds; new requests
    mutable std::condition_variable recorded_cv;
    bool stopping = false;
    // Releases not yet used, per path. A count rather than a flag, so a release that comes before
    // its request is not lost and two releases free two requests.
    std::map<std::string, int> releases;
    // Called with mu held, so a function set by a test must not call back into the server's
    // locking methods.
    std::function<std::uint64_t()> wall_clock = unix_now;

    std::uint64_t now() const { return wall_clock ? wall_clock() : unix_now(); }

    std::vector<RecordedRequest> recorded;
    // A queue per path without the query; faults are used in the order they were scripted.
    std::map<std::string, std::deque<Fault>> faults;
    std::vector<ExtraRoute> extra_routes;  // set before start(), read-only after

    std::vector<Account> accounts;
    // Who is signed in when authorize() sees no web session; empty means the first account.
    std::string browser_subject;
    bool decline = false;
    bool send_iss = true;
    bool consent_required = true;
    bool secure_cookie = true;
    std::string session_cookie = "quillmorne_session";
    std::string client_id = "quillmorne-desktop-development";
    std::uint64_t token_lifetime = 3600;
    Providers providers;
    std::string health = R"({"status":"ready","asr":true,"llm":true,"speech_enabled":true})";
    TicketShape ticket_shape;
    // Organisation ID to the JSON text that org_defaults() sends as it is.
    std::map<std::string, std::string> organization_defaults;
    RedirectStyle authorize_style = RedirectStyle::Location;
    RedirectStyle consent_style = RedirectStyle::Json;

    // Used codes stay in the map, marked, so that a second use is recognised and can revoke what
    // the first one issued.
    struct CodeGrant {
        std::string subject, client_id, redirect_uri, challenge;
        Clock::time_point expiry;
        // A grant is spent by the first exchange attempt that finds it unexpired, whether or not
        // that attempt succeeds.
        bool used = false;
        std::string desktop_id;  // the grant its tokens belong to, once exchanged
    };
    // One signed-in desktop, which is also the grant: tokens carry its ID, and ending it ends
    // them. Signed-out entries stay in the list but are no longer shown.
    struct Desktop {
        std::string id, subject, name, created_at, last_used_at;
        bool signed_out = false;
    };
    struct RefreshRecord {
        std::string subject, client_id, desktop_id;
        bool live = true;
        // Tells a replaced token from a revoked one: using the first again ends the grant, using
        // the second is merely refused.
        bool rotated = false;  // replaced by a refresh (not revoked)
    };
    // Dead when live is false or the wall clock has reached expires_at; both are checked at each
    // use.
    struct AccessRecord {
        std::string subject, desktop_id;
        std::uint64_t expires_at = 0;
        bool live = true;
    };
    struct WebSession {
        std::string subject, csrf;
    };
    std::map<std::string, CodeGrant> codes;
    std::vector<Desktop> desktops;
    std::map<std::string, RefreshRecord> refresh_tokens;
    std::map<std::string, AccessRecord> access_tokens;
    // Only live refresh tokens that a client revoked through the endpoint are noted here, in
    // order, not those ended by reuse or a device sign-out.
    std::vector<std::string> revoked;
    // Keyed by the value of the session cookie.
    std::map<std::string, WebSession> web_sessions;
    std::vector<std::string> tickets;

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(bound_port.load()); }
    std::string portal_origin() const {
        // With one origin no second socket exists, so the portal's address is the backend's.
        if (single_origin) return origin();
        return "https://127.0.0.1:" + std::to_string(portal_bound_port.load());
    }
    std::string origin_of(Side side) const {
        return side == Side::Portal ? portal_origin() : origin();
    }
    std::string issuer() const { return portal_origin() + "/api/auth"; }

    // ---- helpers, called under mu ----
    const Account* account(std::string_view subject) const {
        for (const auto& a : accounts)
            if (a.subject == subject) return &a;
        return nullptr;
    }

    // Creates an access and a refresh token for one grant and records both as live. The expiry
    // comes from the wall clock: with the default lifetime, a token issued at 1000 ends at 4600.
    // Changing the lifetime later leaves issued tokens alone.
    IssuedTokens issue(const std::string& subject, const std::string& client_id,
                       const std::string& desktop_id) {
        IssuedTokens t;
        t.access_token = random_token("at_");
        t.refresh_token = random_token("rt_");
        t.expires_in = token_lifetime;
        t.device_id = desktop_id;
        access_tokens[t.access_token] =
            AccessRecord{subject, desktop_id, now() + token_lifetime, true};
        refresh_tokens[t.refresh_token] = RefreshRecord{subject, client_id, desktop_id, true};
        return t;
    }

    // Starts a grant; the ID returned is what issue() stamps on its tokens.
    std::string new_desktop(const std::string& subject, std::string name) {
        Desktop d{random_uuid(), subject, std::move(name), iso_time(now()), iso_time(now()), false};
        desktops.push_back(d);
        return d.id;
    }

    // Finds signed-out desktops too. The pointer goes into a vector, so it is not valid after
    // new_desktop() has added an entry.
    Desktop* desktop(std::string_view id) {
        for (auto& d : desktops)
            if (d.id == id) return &d;
        return nullptr;
    }

    // Ends one grant: the desktop session and every token issued for it.
    void revoke_grant(const std::string& desktop_id) {
        // A code spent by a failed exchange has no desktop yet, so presenting it again arrives
        // here with an empty ID and there is nothing to end.
        if (desktop_id.empty()) return;
        if (Desktop* d = desktop(desktop_id)) d->signed_out = true;
        for (auto& [token, r] : refresh_tokens)
            if (r.desktop_id == desktop_id) r.live = false;
        for (auto& [token, a] : access_tokens)
            if (a.desktop_id == desktop_id) a.live = false;
    }

    // The access record of a live bearer token, or null.
    const AccessRecord* bearer(const httplib::Request& req) const {
        // A missing header reads as an empty string and fails the length test. The scheme is seven
        // characters with its space and is compared without regard to case; the token itself must
        // match exactly.
        std::string value = req.get_header_value("Authorization");
        if (value.size() < 7 || !iequals(value.substr(0, 7), "Bearer ")) return nullptr;
        auto it = access_tokens.find(value.substr(7));
        // A token whose expiry equals the present second is already dead; access_token_live()
        // draws the line at the same point.
        if (it == access_tokens.end() || !it->second.live || it->second.expires_at <= now())
            return nullptr;
        return &it->second;
    }

    static Reply unauthorized() {
        Reply r = error_reply(401, "invalid_token");
        r.headers.emplace_back("WWW-Authenticate", "Bearer");
        return r;
    }

    // Goes through each Cookie header and each "name=value" piece for the configured cookie name.
    // A piece with an unknown ID does not end the search, so a stale cookie before a good one does
    // no harm.
    const WebSession* web_session(const httplib::Request& req) const {
        for (std::size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
            std::string cookies = req.get_header_value("Cookie", i);
            std::size_t start = 0;
            while (start < cookies.size()) {
                std::size_t end = cookies.find(';', start);
                if (end == std::string::npos) end = cookies.size();
                std::string piece = cookies.substr(start, end - start);
                while (!piece.empty() && piece.front() == ' ') piece.erase(0, 1);
                std::size_t eq = piece.find('=');
                if (eq != std::string::npos && piece.substr(0, eq) == session_cookie) {
                    auto it = web_sessions.find(piece.substr(eq + 1));
                    if (it != web_sessions.end()) return &it->second;
                }
                start = end + 1;
            }
        }
        return nullptr;
    }

    // The web app's own pages send their origin.
    bool same_origin(const httplib::Request& req) const {
        // Exactly one Origin header is wanted; a missing or repeated one fails.
        return req.get_header_value_count("Origin") == 1 &&
               req.get_header_value("Origin") == portal_origin();
    }

    // The same redirect in two forms: a 200 with the address in JSON for a page's script to
    // follow, or a plain 302. play_browser() understands both.
    Reply redirect_reply(RedirectStyle style, const std::string& url) const {
        if (style == RedirectStyle::Json)
            return json_reply(200, Json{{"redirect", true}, {"url", url}});
        Reply r{302, "", "text/plain", {}};
        r.headers.emplace_back("Location", url);
        return r;
    }

    // The checks of an authorisation request; its parameters on success.
    std::optional<Reply> check_authorize(const Pairs& q) const {
        // The order decides which error a request with several mistakes gets. authorize() and
        // consent() both run these checks, so a query cannot change between the two steps and
        // still pass unchecked.
        if (has_repeats(q)) return error_reply(400, "invalid_request");
        auto client = first(q, "client_id");
        if (!client || *client != client_id) return error_reply(400, "invalid_client");
        auto redirect = first(q, "redirect_uri");
        if (!redirect || !loopback_redirect_uri(*redirect))
            return error_reply(400, "invalid_redirect_uri");
        if (first(q, "response_type") != std::optional<std::string>("code"))
            return error_reply(400, "unsupported_response_type");
        auto scope = first(q, "scope");
        if (!scope) return error_reply(400, "invalid_scope");
        // Spaces around the scope and the wanted word make it match whole words: "openid email"
        // contains " openid ", while "openidx" does not. Further scopes are allowed.
        for (const char* wanted : {" openid ", " profile ", " email ", " offline_access "})
            if ((" " + *scope + " ").find(wanted) == std::string::npos)
                return error_reply(400, "invalid_scope");
        // The resource must be the backend's origin, not the web app's, even though the web app's
        // host answers this request.
        if (first(q, "resource") != std::optional<std::string>(origin()))
            return error_reply(400, "invalid_target");
        auto state = first(q, "state");
        auto challenge = first(q, "code_challenge");
        // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character that makes 43
        // characters of unpadded base64url.
        if (!state || state->empty() || !challenge || challenge->size() != 43 ||
            first(q, "code_challenge_method") != std::optional<std::string>("S256"))
            return error_reply(400, "invalid_request");
        return std::nullopt;
    }

    // The redirect back to the app for a checked authorisation request.
    std::string code_redirect(const Pairs& q, const std::string& subject) {
        // The parameters are dereferenced without a test, so check_authorize() must have passed
        // for this query.
        const std::string redirect = *first(q, "redirect_uri");
        std::string url = redirect + "?";
        if (decline) {
            url += "error=access_denied";
        } else {
            std::string code = random_token("");
            // The code remembers client, redirect address and challenge, because token() demands
            // the same client and address and a verifier that fits the challenge.
            codes[code] = CodeGrant{subject,
                                    *first(q, "client_id"),
                                    redirect,
                                    *first(q, "code_challenge"),
                                    Clock::now() + std::chrono::seconds(kCodeLifetimeSeconds),
                                    false,
                                    {}};
            url += "code=" + form_encode(code);
        }
        // State and issuer go back on a refusal as well, so the app can match either answer to its
        // request.
        url += "&state=" + form_encode(*first(q, "state"));
        if (send_iss) url += "&iss=" + form_encode(issuer());
        return url;
    }

    // ---- endpoints ----
    Reply token(const httplib::Request& req) {
        // The token endpoint: one form for both grant types, with the checks shared by them first.
        // Those checks come before the code or refresh token is looked at, so a request that fails
        // them spends nothing.
        if (!form_content_type(req.get_header_value("Content-Type")))
            return error_reply(400, "invalid_request");
        auto parsed = strict_form(req.body);
        if (!parsed) return error_reply(400, "invalid_request");
        const Pairs& form = *parsed;
        auto grant = first(form, "grant_type");
        auto client = first(form, "client_id");
        if (!grant || !client) return error_reply(400, "invalid_request");
        if (*client != client_id) return error_reply(401, "invalid_client");
        // Every desktop names itself; the name goes on its desktop session.
        if (req.get_header_value_count("x-quillmorne-device-name") != 1 ||
            !valid_device_name(req.get_header_value("x-quillmorne-device-name")))
            return error_reply(400, "invalid_request");
        const std::string device = req.get_header_value("x-quillmorne-device-name");
        if (*grant == "authorization_code") {
            auto code = first(form, "code");
            auto redirect = first(form, "redirect_uri");
            auto verifier = first(form, "code_verifier");
            if (!code || !redirect || !verifier) return error_reply(400, "invalid_request");
            // An unknown code and an expired one get the same answer, and an expired code is not
            // marked used.
            auto it = codes.find(*code);
            if (it == codes.end() || it->second.expiry < Clock::now())
                return error_reply(400, "invalid_grant");
            // A reference into a std::map; later inserts into the token maps and the desktop list
            // do not move it.
            CodeGrant& g = it->second;
            if (g.used) {
                // A code presented twice: whatever was issued for it is revoked.
                revoke_grant(g.desktop_id);
                return error_reply(400, "invalid_grant");
            }
            g.used = true;  // good once, even when the rest fails
            const auto digest = util::sha256(*verifier);
            const std::string challenge = util::base64url_encode(
                std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
            // The verifier has 43 to 128 characters, as PKCE lays down, and its hash must equal
            // the challenge sent with the authorisation request. A mismatch costs the app its
            // code, since that is already marked used.
            if (g.client_id != *client || g.redirect_uri != *redirect || verifier->size() < 43 ||
                verifier->size() > 128 || challenge != g.challenge)
                return error_reply(400, "invalid_grant");
            // The account may have been removed between sign-in and exchange.
            if (account(g.subject) == nullptr) return error_reply(400, "invalid_grant");
            // The ID is stored with the code before the tokens are issued; that link lets a second
            // use of the code find and revoke them.
            g.desktop_id = new_desktop(g.subject, device);
            return token_answer(issue(g.subject, g.client_id, g.desktop_id));
        }
        if (*grant == "refresh_token") {
            auto token = first(form, "refresh_token");
            if (!token) return error_reply(400, "invalid_request");
            auto it = refresh_tokens.find(*token);
            if (it == refresh_tokens.end() || it->second.client_id != *client)
                return error_reply(400, "invalid_grant");
            if (!it->second.live) {
                // A rotated token used again: one of two holders is not the
                // desktop it was issued to, so the whole grant ends.
                if (it->second.rotated) revoke_grant(it->second.desktop_id);
                return error_reply(400, "invalid_grant");
            }
            if (account(it->second.subject) == nullptr) return error_reply(400, "invalid_grant");
            it->second.live = false;  // rotation: the old one is dead from now on
            it->second.rotated = true;
            // The new pair stays in the same grant, so the desktop keeps its ID. Access tokens
            // issued before stay valid until they expire.
            RefreshRecord old = it->second;
            if (Desktop* d = desktop(old.desktop_id)) {
                d->name = device;
                // Only a refresh moves the last-used time; ordinary requests with the access token
                // do not.
                d->last_used_at = iso_time(now());
            }
            return token_answer(issue(old.subject, old.client_id, old.desktop_id));
        }
        return error_reply(400, "unsupported_grant_type");
    }

    static Reply token_answer(const IssuedTokens& t) {
        return json_reply(200, Json{{"access_token", t.access_token},
                                    {"refresh_token", t.refresh_token},
                                    {"token_type", "Bearer"},
                                    {"expires_in", t.expires_in}});
    }

    // RFC 7009: an unknown or dead token is no error; revoking a refresh
    // token ends its grant, access tokens included.
    Reply revoke(const httplib::Request& req) {
        if (!form_content_type(req.get_header_value("Content-Type")))
            return error_reply(400, "invalid_request");
        auto form = strict_form(req.body);
        if (!form) return error_reply(400, "invalid_request");
        auto token = first(*form, "token");
        auto client = first(*form, "client_id");
        if (!token || !client) return error_reply(400, "invalid_request");
        if (*client != client_id) return error_reply(401, "invalid_client");
        // Only refresh tokens are looked up. An access token sent here gets the same 200 and stays
        // as it was.
        auto it = refresh_tokens.find(*token);
        if (it != refresh_tokens.end() && it->second.live && it->second.client_id == *client) {
            // Noted before the grant ends. A second revocation of the same token finds it dead and
            // adds no second entry.
            revoked.push_back(*token);
            revoke_grant(it->second.desktop_id);
            // revoke_grant() does nothing for an empty grant ID, so the token itself is marked
            // dead here as well.
            it->second.live = false;
        }
        return Reply{200, "", "text/plain", {}};
    }

    Reply account_info(const httplib::Request& req) {
        const AccessRecord* rec = bearer(req);
        // A token can outlive its account; both cases answer 401. Testing rec first also means
        // that a non-null account implies a non-null rec for the expiry below.
        const Account* acc = rec != nullptr ? account(rec->subject) : nullptr;
        if (acc == nullptr) return unauthorized();
        return json_reply(200, Json{{"subject", acc->subject},
                                    {"email", acc->email},
                                    {"username", acc->username},
                                    {"issuer", acc->issuer.value_or(issuer())},
                                    {"expires_at", acc->expires_at.value_or(rec->expires_at)}});
    }

    Reply list_devices(const httplib::Request& req) {
        const AccessRecord* rec = bearer(req);
        if (rec == nullptr) return unauthorized();
        Json list = Json::array();
        for (const auto& d : desktops) {
            // Shows the bearer's own desktops that are still signed in.
            if (d.subject != rec->subject || d.signed_out) continue;
            list.push_back(Json{{"id", d.id},
                                {"name", d.name},
                                {"createdAt", d.created_at},
                                {"lastUsedAt", d.last_used_at},
                                {"current", d.id == rec->desktop_id}});
        }
        return json_reply(200, Json{{"devices", list}});
    }

    Reply revoke_device(const httplib::Request& req) {
        const AccessRecord* rec = bearer(req);
        if (rec == nullptr) return unauthorized();
        // Parsing without exceptions gives a discarded value for broken JSON, which is no object
        // and so ends as a 400.
        Json body = Json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("id") || !body["id"].is_string())
            return error_reply(400, "invalid_request");
        const std::string id = body["id"].get<std::string>();
        Desktop* d = desktop(id);
        // A device that is unknown, belongs to another account or is already signed out gives the
        // same 404.
        if (d == nullptr || d->subject != rec->subject || d->signed_out)
            return error_reply(404, "not_found");
        // Ending the caller's own device is allowed; the access token used for this request is
        // dead afterwards.
        d->signed_out = true;
        for (auto& [token, r] : refresh_tokens)
            if (r.desktop_id == id) r.live = false;
        for (auto& [token, a] : access_tokens)
            if (a.desktop_id == id) a.live = false;
        return json_reply(200, Json::object());
    }

    Reply authorize(const httplib::Request& req, const RecordedRequest& rec) {
        auto parsed = strict_form(rec.query);
        // Works on the query as it was sent rather than on httplib's parsed parameters, so broken
        // escapes and repeated keys are noticed.
        if (!parsed) return error_reply(400, "invalid_request");
        const Pairs& q = *parsed;
        if (auto bad = check_authorize(q)) return *bad;
        const WebSession* web = web_session(req);
        if (web != nullptr) {
            if (consent_required)
                return redirect_reply(authorize_style,
                                      portal_origin() + "/app-freigeben/?" + rec.query);
            return redirect_reply(authorize_style, code_redirect(q, web->subject));
        }
        std::string subject = browser_subject;
        if (subject.empty() && !accounts.empty()) subject = accounts.front().subject;
        // Covers an empty account list as well as a browser account that was never added.
        if (account(subject) == nullptr) return error_reply(400, "access_denied");
        return redirect_reply(authorize_style, code_redirect(q, subject));
    }

    Reply email_sign_in(const httplib::Request& req) {
        if (!same_origin(req)) return error_reply(403, "forbidden_origin");
        Json body = Json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("email") || !body["email"].is_string() ||
            !body.contains("password") || !body["password"].is_string())
            return error_reply(400, "invalid_request");
        const std::string email = body["email"].get<std::string>();
        const std::string password = body["password"].get<std::string>();
        const Account* found = nullptr;
        // There is no break, so of several accounts with the same e-mail and password the last one
        // signs in.
        for (const auto& a : accounts)
            if (a.email == email && a.password == password) found = &a;
        if (found == nullptr) return error_reply(401, "INVALID_EMAIL_OR_PASSWORD");
        const std::string id = random_token("");
        // The cookie holds the map key; the CSRF token is kept beside the subject and handed out
        // by portal_session().
        web_sessions[id] = WebSession{found->subject, random_token("")};
        Reply r =
            json_reply(200, Json{{"user", Json{{"id", found->subject}, {"email", found->email}}}});
        r.headers.emplace_back("Set-Cookie", session_cookie + "=" + id + "; Path=/; HttpOnly" +
                                                 (secure_cookie ? "; Secure" : "") +
                                                 "; SameSite=Lax");
        // A page preference beside it, not marked Secure: a desktop client
        // keeps it not.
        r.headers.emplace_back("Set-Cookie",
                               std::string(kPlainCookieName) + "=hell; Path=/; SameSite=Lax");
        return r;
    }

    // The page reads its CSRF token here and must send it back in the X-CSRF-Token header for
    // consent and sign-out.
    Reply portal_session(const httplib::Request& req) {
        const WebSession* web = web_session(req);
        if (web == nullptr) return json_reply(401, Json{{"authenticated", false}});
        return json_reply(200, Json{{"authenticated", true}, {"csrf_token", web->csrf}});
    }

    // A web-app request that changes state: cookie, CSRF token and Origin.
    const WebSession* guarded(const httplib::Request& req) const {
        // The session is tested before its token is compared; a missing or doubled CSRF header
        // fails like a wrong one.
        const WebSession* web = web_session(req);
        if (web == nullptr || !same_origin(req) ||
            req.get_header_value_count("X-CSRF-Token") != 1 ||
            req.get_header_value("X-CSRF-Token") != web->csrf)
            return nullptr;
        return web;
    }

    Reply consent(const httplib::Request& req) {
        const WebSession* web = guarded(req);
        if (web == nullptr) return error_reply(403, "forbidden");
        Json body = Json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("accept") || !body["accept"].is_boolean() ||
            !body.contains("oauth_query") || !body["oauth_query"].is_string())
            return error_reply(400, "invalid_request");
        // The query comes from the page, so it gets the full parsing and checking again.
        auto parsed = strict_form(body["oauth_query"].get<std::string>());
        if (!parsed) return error_reply(400, "invalid_request");
        const Pairs& q = *parsed;
        if (auto bad = check_authorize(q)) return *bad;
        // code_redirect() reads the decline switch, so a "no" sets it for this one call and puts
        // it back. mu is held throughout, so no other request sees the change. A "yes" does not
        // override a decline set by the test.
        const bool saved_decline = decline;
        if (!body["accept"].get<bool>()) decline = true;
        std::string url = code_redirect(q, web->subject);
        decline = saved_decline;
        return redirect_reply(consent_style, url);
    }

    Reply web_sign_out(const httplib::Request& req) {
        const WebSession* web = guarded(req);
        if (web == nullptr) return error_reply(403, "forbidden");
        // guarded() returns the session and not its key, so the entry is found by address. The
        // loop leaves right after erase(), which invalidates the iterator and the pointer.
        for (auto it = web_sessions.begin(); it != web_sessions.end(); ++it) {
            if (&it->second == web) {
                web_sessions.erase(it);
                break;
            }
        }
        Reply r = json_reply(200, Json{{"success", true}});
        r.headers.emplace_back(
            "Set-Cookie", session_cookie + "=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
        return r;
    }

    // Trades a live bearer token for a session ticket, for the personal account or for one
    // organisation named in a header. The ticket is noted so that issued_tickets() can show it.
    Reply session_ticket(const httplib::Request& req) {
        const AccessRecord* rec = bearer(req);
        const Account* acc = rec != nullptr ? account(rec->subject) : nullptr;
        if (acc == nullptr) return unauthorized();
        const std::size_t org_headers = req.get_header_value_count("X-Quillmorne-Organization");
        if (org_headers > 1) return error_reply(400, "invalid_request");
        if (org_headers == 1) {
            const std::string org = req.get_header_value("X-Quillmorne-Organization");
            // A malformed ID and an organisation the account is not in are refused alike. The
            // comparison is on exact text, so an ID in another letter case does not match.
            if (!canonical_uuid(org) ||
                std::find(acc->organizations.begin(), acc->organizations.end(), org) ==
                    acc->organizations.end())
                return error_reply(403, "forbidden");
        }
        Json out{{"ticket", random_token("tk_")}, {"websocket_path", ticket_shape.websocket_path}};
        // Optional members are left out rather than sent as null, so a test can play a service
        // that lacks them.
        if (ticket_shape.http_path) out["http_path"] = *ticket_shape.http_path;
        if (ticket_shape.with_expiry) out["expires_at"] = now() + ticket_shape.lifetime_seconds;
        tickets.push_back(out["ticket"].get<std::string>());
        return json_reply(200, out);
    }

    Reply org_defaults(const httplib::Request& req, const std::string& id) {
        const AccessRecord* rec = bearer(req);
        const Account* acc = rec != nullptr ? account(rec->subject) : nullptr;
        if (acc == nullptr) return unauthorized();
        // The organisation is named twice, in the path and in the header, and the two must agree.
        if (req.get_header_value_count("X-Quillmorne-Organization") != 1 ||
            req.get_header_value("X-Quillmorne-Organization") != id)
            return error_reply(400, "invalid_request");
        auto it = organization_defaults.find(id);
        // Looked up before membership: an ID without stored defaults gives 404 to a stranger too,
        // and 403 means that defaults exist.
        if (it == organization_defaults.end()) return error_reply(404, "not_found");
        if (std::find(acc->organizations.begin(), acc->organizations.end(), id) ==
            acc->organizations.end())
            return error_reply(403, "forbidden");
        return Reply{200, it->second, "application/json", {}};
    }

    // Picks the endpoint by exact method and path, with mu held by handle(). A known path with
    // another method falls through to unknown_route(), and so is offered to the extra routes.
    Reply route(const httplib::Request& req, const RecordedRequest& rec) {
        const std::string& p = rec.path;
        const std::string& m = rec.method;
        auto is = [&](const char* method, const char* path) { return m == method && p == path; };
        // The health text goes out as the test set it, whether it is valid JSON or not.
        if (is("GET", "/healthz")) return Reply{200, health, "application/json", {}};
        if (is("POST", "/api/auth/oauth2/token")) return token(req);
        if (is("POST", "/api/auth/oauth2/revoke")) return revoke(req);
        if (is("GET", "/api/v1/account")) return account_info(req);
        if (is("GET", "/api/auth/desktop-sessions")) return list_devices(req);
        if (is("POST", "/api/auth/desktop-sessions/revoke")) return revoke_device(req);
        if (is("GET", "/api/auth/providers/status"))
            return json_reply(200, Json{{"enabled", Json{{"google", true},
                                                         {"apple", providers.apple},
                                                         {"microsoft", providers.microsoft}}}});
        if (is("GET", "/api/auth/oauth2/authorize")) return authorize(req, rec);
        if (is("POST", "/api/auth/sign-in/email")) return email_sign_in(req);
        if (is("GET", "/api/portal/session")) return portal_session(req);
        if (is("POST", "/api/auth/oauth2/consent")) return consent(req);
        if (is("POST", "/api/auth/sign-out")) return web_sign_out(req);
        if (is("POST", "/api/v1/session-tickets")) return session_ticket(req);
        if (is("GET", "/app-freigeben/"))
            return html_reply(
                "<!doctype html><title>Freigeben</title><p>quillmorne stand-in consent</p>");
        if (is("GET", "/app-verbunden/")) {
            const auto pairs = rec.query_pairs();
            const bool declined = std::find(pairs.begin(), pairs.end(),
                                            std::make_pair(std::string("abgebrochen"),
                                                           std::string("1"))) != pairs.end();
            return connected_page(req.get_header_value("Accept-Language"), declined);
        }
        constexpr std::string_view org_head = "/api/v1/organizations/";
        constexpr std::string_view org_tail = "/defaults";
        // Head and tail have 22 and 9 characters, so the path must be longer than 31 for the ID
        // not to be empty. An ID "abc" makes 34, and substr(22, 3) cuts it out.
        if (m == "GET" && p.size() > org_head.size() + org_tail.size() &&
            p.rfind(org_head, 0) == 0 &&
            p.compare(p.size() - org_tail.size(), org_tail.size(), org_tail) == 0) {
            std::string id =
                p.substr(org_head.size(), p.size() - org_head.size() - org_tail.size());
            // An ID with a slash in it is a deeper path, which is left to the extra routes.
            if (id.find('/') == std::string::npos) return org_defaults(req, id);
        }
        return unknown_route();
    }

    // The answer for a path no route of this file serves; the extra routes
    // are asked then.
    static Reply unknown_route() {
        // The marker header sets this 404 apart from one that an endpoint gave on purpose, such as
        // a missing device. It is for handle() alone.
        Reply r = error_reply(404, "not_found");
        r.headers.emplace_back("X-Standin-Route", "none");
        return r;
    }
    // Tells whether the marker is there and removes it in the same step, so that it does not reach
    // the client. The erased iterator is not used again.
    static bool route_is_unknown(Reply& reply) {
        for (auto it = reply.headers.begin(); it != reply.headers.end(); ++it)
            if (it->first == "X-Standin-Route") {
                reply.headers.erase(it);
                return true;
            }
        return false;
    }

    // ---- the one handler every request goes through ----
    void handle(Side side, const httplib::Request& req, httplib::Response& res) {
        // The copy is made before mu is taken; extra routes and the delivery code work from it
        // after the lock is gone.
        RecordedRequest rec;
        rec.origin = origin_of(side);
        rec.method = req.method;
        rec.path = req.path;
        rec.target = req.target;
        auto q = req.target.find('?');
        // Cut from the raw target, so the recorded query keeps the escapes the client wrote.
        rec.query = q == std::string::npos ? "" : req.target.substr(q + 1);
        for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
        rec.body = req.body;

        std::optional<Fault> fault;
        std::unique_lock lock(mu);
        // Recorded before a fault can delay the request, so a test can wait for a held request to
        // arrive and then release it.
        recorded.push_back(rec);
        recorded_cv.notify_all();
        // A path asked of the host that does not serve it: that host knows
        // nothing of it (and scripted faults wait for the right host).
        if (!single_origin && side_of(rec.path) != side) {
            lock.unlock();
            Reply missing = error_reply(404, "not_found");
            res.status = missing.status;
            res.set_content(missing.body, missing.content_type);
            return;
        }
        // The fault is copied, because the queue entry may be removed here and the lock is given
        // up while waiting. A fault for two times is counted down to 1 by the first request and
        // removed by the second; one with kAlways stays at the front and hides those behind it.
        auto it = faults.find(rec.path);
        if (it != faults.end() && !it->second.empty()) {
            Fault& front = it->second.front();
            fault = front;
            if (front.times != Fault::kAlways && --front.times <= 0) it->second.pop_front();
        }
        recorded_cv.notify_all();
        // Waiting gives up mu, so other requests go on. The predicate looks at stopping alone: a
        // release wakes the thread but does not shorten the stall.
        if (fault && fault->stall.count() > 0)
            wake.wait_for(lock, fault->stall, [this] { return stopping; });
        // The wait also ends when the server stops, and in that case there may be no release to
        // use up; hence the second test. Each request takes one release, so others held on the
        // same path wait on.
        if (fault && fault->hold) {
            wake.wait(lock, [&] { return stopping || releases[rec.path] > 0; });
            if (releases[rec.path] > 0) --releases[rec.path];
        }

        Reply reply;
        // A status or a body alone is enough to replace the real answer; the other is then 200 or
        // empty. Faults without either let the endpoint run and only change its answer below.
        if (fault && (fault->status || fault->body)) {
            reply = Reply{
                fault->status.value_or(200), fault->body.value_or(""), "application/json", {}};
        } else {
            // An exception must not leave the worker while a test waits for an answer; the client
            // gets a 500 instead.
            try {
                reply = route(req, rec);
            } catch (const std::exception&) {
                reply = error_reply(500, "server_error");
            }
            // The order of the tests matters: route_is_unknown() strips the marker header, so it
            // has to run even when there are no extra routes.
            if (reply.status == 404 && route_is_unknown(reply) && !extra_routes.empty()) {
                // Filled with copies under mu, since the account and token records may change once
                // the lock is released. No subject means that the request had no live bearer
                // token.
                RouteContext context;
                context.origin = origin();
                context.tls_connection = const_cast<SSL*>(req.ssl);
                if (const AccessRecord* access = bearer(req)) {
                    context.subject = access->subject;
                    if (const Account* acc = account(access->subject))
                        context.organizations = acc->organizations;
                }
                // Extra routes run without mu, so they may call the server's own methods, which
                // lock it, and a slow one does not hold up other requests.
                lock.unlock();
                std::optional<ExtraReply> extra;
                try {
                    // The routes are asked in the order they were added and the first that answers
                    // ends the search.
                    for (const auto& extra_route : extra_routes)
                        if ((extra = extra_route(rec, context))) break;
                } catch (const std::exception&) {
                    extra = ExtraReply{
                        500, Json{{"error", "server_error"}}.dump(), "application/json", {}};
                }
                lock.lock();
                // When no route answered, the 404 from unknown_route() stands, now without its
                // marker.
                if (extra)
                    reply = Reply{extra->status, std::move(extra->body),
                                  std::move(extra->content_type), std::move(extra->headers)};
            }
        }
        lock.unlock();

        // Header, padding and delivery changes apply to scripted and real answers alike. fault and
        // reply are locals, so mu is not needed.
        Fault::Delivery delivery = Fault::Delivery::Normal;
        if (fault) {
            if (fault->content_type) reply.content_type = *fault->content_type;
            for (const auto& h : fault->headers) reply.headers.push_back(h);
            if (fault->pad_to > 0) reply.body = pad_json(reply.body, fault->pad_to);
            delivery = fault->delivery;
        }
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
        // Shared, because httplib calls the content providers after handle() has returned, when
        // its locals are gone.
        auto body = std::make_shared<std::string>(std::move(reply.body));
        switch (delivery) {
            case Fault::Delivery::Normal:
                res.set_content(*body, reply.content_type);
                break;
            // Sent without a Content-Length, in pieces of 4096 bytes: a body of 10000 goes as
            // 4096, 4096 and 1808.
            case Fault::Delivery::Chunked:
                res.set_chunked_content_provider(
                    reply.content_type, [body](std::size_t, httplib::DataSink& sink) {
                        for (std::size_t at = 0; at < body->size(); at += 4096)
                            sink.write(body->data() + at,
                                       std::min<std::size_t>(4096, body->size() - at));
                        sink.done();
                        return true;
                    });
                break;
            // Announces the full length but sends half, so a body of 100 bytes breaks off after 50
            // and the client can see that it is incomplete.
            case Fault::Delivery::Truncated:
                res.set_content_provider(body->size(), reply.content_type,
                                         [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                             sink.write(body->data(), body->size() / 2);
                                             return false;  // closes the connection mid-body
                                         });
                break;
            // Half the body arrives, then nothing until a release or the stop, after which the
            // connection is dropped without the rest. It draws on the same release count as a held
            // request, so a fault with both needs two releases.
            case Fault::Delivery::StalledMidBody:
                res.set_content_provider(
                    body->size(), reply.content_type,
                    [this, body, path = rec.path](std::size_t, std::size_t,
                                                  httplib::DataSink& sink) {
                        sink.write(body->data(), body->size() / 2);
                        // The provider runs without mu, so it takes the lock itself. It reaches
                        // this object through a bare pointer, which holds because stop() joins the
                        // serving threads before the object goes.
                        std::unique_lock held(mu);
                        wake.wait(held, [&] { return stopping || releases[path] > 0; });
                        if (releases[path] > 0) --releases[path];
                        return false;
                    });
                break;
        }
    }
};

// The default account comes first in the list, which makes it the one that authorize() signs in
// when no browser account is set.
Server::Server(TestAuthority authority) : impl_(std::make_unique<Impl>()) {
    impl_->authority = std::move(authority);
    impl_->accounts.push_back(default_account());
}

// Ends the threads that use the Impl before it is destroyed; stop() does nothing when the server
// is not running.
Server::~Server() { stop(); }

namespace {

// Reads one object from PEM text. The BIO only refers to the text, so the text must live until the
// read is done. The caller owns the result, which is null for unreadable text.
template <typename T, typename Read>
T* read_pem(const std::string& pem, Read read) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return nullptr;
    T* out = read(bio);
    BIO_free(bio);
    return out;
}

}  // namespace

namespace {

// One HTTPS server with the test certificate, every method going to `handler`.
std::unique_ptr<httplib::SSLServer> make_https_server(
    const TestAuthority& authority,
    std::function<void(const httplib::Request&, httplib::Response&)> handler) {
    X509* cert = read_pem<X509>(authority.server_cert_pem, [](BIO* b) {
        return PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    });
    EVP_PKEY* key = read_pem<EVP_PKEY>(authority.server_key_pem, [](BIO* b) {
        return PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    });
    // One of the two may have been read; the free functions accept null, so both can be called
    // before throwing.
    if (cert == nullptr || key == nullptr) {
        X509_free(cert);
        EVP_PKEY_free(key);
        throw std::runtime_error("stand-in: unreadable server certificate or key");
    }
    auto http = std::make_unique<httplib::SSLServer>(cert, key);
    X509_free(cert);  // the server's TLS context keeps its own references
    EVP_PKEY_free(key);
    if (!http->is_valid()) throw std::runtime_error("stand-in: TLS set-up failed");
    // An idle kept-alive connection holds a worker until this passes, and
    // stop() waits for the workers.
    http->set_keep_alive_timeout(1);
    // A client built with sanitizers loads its CA store between its hello
    // and the server's answer; on a loaded machine that outlasts the 5 s default.
    http->set_read_timeout(30, 0);
    // httplib keeps handlers per method, so the same catch-all is registered for each and handle()
    // sees the method in the request.
    http->Get(".*", handler);
    http->Post(".*", handler);
    http->Put(".*", handler);
    http->Patch(".*", handler);
    http->Delete(".*", handler);
    http->Options(".*", handler);
    return http;
}

// The TCP sockets on a local port, from /proc/net/tcp and tcp6: the state
// and the owning process where this user may see it (TIME_WAIT has none).
std::string port_holders(std::uint16_t port) {
    // The state codes as the kernel writes them in the table, in hex; a code that is not listed
    // here is shown as it is.
    static const std::map<std::string, std::string> kStates = {
        {"01", "ESTABLISHED"}, {"02", "SYN_SENT"},  {"03", "SYN_RECV"}, {"04", "FIN_WAIT1"},
        {"05", "FIN_WAIT2"},   {"06", "TIME_WAIT"}, {"07", "CLOSE"},    {"08", "CLOSE_WAIT"},
        {"09", "LAST_ACK"},    {"0A", "LISTEN"},    {"0B", "CLOSING"}};
    struct Entry {
        std::string state;
        std::string inode;
    };
    std::vector<Entry> entries;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // Read by position: the inode is the tenth column. Lines that do not have that many
            // are skipped.
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
                  uid >> timeout >> inode))
                continue;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            // An address is written as hex IP, colon, hex port, so "0100007F:1F90" is port 8080.
            // The last colon is the one before the port.
            if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
            auto named = kStates.find(state);
            entries.push_back({named == kStates.end() ? state : named->second, inode});
        }
    }
    if (entries.empty()) return "no socket on the port is listed";
    std::map<std::string, std::string> owners;  // inode -> "pid N (name)"
    std::error_code ec;
    // The table gives inodes, not processes, so the open files of each process are searched for
    // links to sockets. The error-code forms are used because processes may vanish during the
    // walk, and that must not throw.
    for (std::filesystem::directory_iterator proc("/proc", ec), end; !ec && proc != end;
         proc.increment(ec)) {
        const std::string pid = proc->path().filename();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; }))
            continue;
        std::error_code fd_ec;
        // The directory of another user's process cannot be opened without extra rights; the error
        // ends this inner loop and the walk goes on with the next process.
        for (std::filesystem::directory_iterator fd(proc->path() / "fd", fd_ec), fd_end;
             !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
            std::error_code link_ec;
            const std::string target = std::filesystem::read_symlink(fd->path(), link_ec);
            if (link_ec || target.rfind("socket:[", 0) != 0) continue;
            // Takes the number out of "socket:[12345]": 8 characters before it and one after, so
            // 14 - 9 leaves 5.
            const std::string inode = target.substr(8, target.size() - 9);
            std::string name;
            std::ifstream(proc->path() / "comm") >> name;
            // emplace() keeps the first owner found, so a socket shared by several processes is
            // shown under one of them.
            owners.emplace(inode, "pid " + pid + " (" + name + ")");
        }
    }
    std::string out;
    for (const auto& e : entries) {
        if (!out.empty()) out += ", ";
        auto owner = owners.find(e.inode);
        // Inode 0 is a socket without a process, as in TIME_WAIT. An inode without a known owner
        // belongs to a process whose files could not be read.
        out += (e.inode != "0" && owner != owners.end()) ? owner->second
               : e.inode == "0"                          ? std::string("no process")
                                                         : std::string("a process of another user");
        out += " " + e.state;
    }
    return "held by " + out;
}

// Why the port cannot be bound: the system's reason (a probe with the
// server's options) and who holds the port.
std::string bind_failure(std::uint16_t port) {
    // Stays as the answer when the probe cannot be opened or succeeds, as it may if the port
    // became free in the meantime.
    std::string reason = "the address could not be taken";
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        int yes = 1;
        ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // errno is read right after the failed bind, before close() can change it.
        if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            reason = std::strerror(errno);
        ::close(probe);
    }
    return "stand-in: cannot bind 127.0.0.1:" + std::to_string(port) + ": " + reason + "; " +
           port_holders(port);
}

std::uint16_t bind_server(httplib::SSLServer& http, std::uint16_t port) {
    // SO_REUSEADDR takes over an address left in TIME_WAIT by an earlier
    // stand-in of the same suite; httplib's default (SO_REUSEPORT alone)
    // would let a second live stand-in share the port and split its clients.
    http.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Port 0 lets the system choose, and the chosen number is returned; a failure becomes -1 in
    // both cases and is explained by the exception.
    int bound = port == 0 ? http.bind_to_any_port("127.0.0.1")
                          : (http.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) throw std::runtime_error(bind_failure(port));
    return static_cast<std::uint16_t>(bound);
}

// 0.11 has no wait-until-ready: the socket is bound already, so clients that
// connect now queue in the backlog; this only waits for the loop.
void wait_running(const httplib::SSLServer& http) {
    // Waits about two seconds at most, in steps of 1 ms, and then returns either way.
    for (int i = 0; i < 2000 && !http.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

// Builds and binds both servers before it stores them or starts a thread. If a certificate or a
// port fails, the exception leaves nothing running and start() can be called again.
void Server::start(std::uint16_t port, std::uint16_t portal_port) {
    if (impl_->http) throw std::runtime_error("stand-in already started");
    Impl* impl = impl_.get();
    auto http = make_https_server(impl_->authority, [impl](const auto& req, auto& res) {
        impl->handle(Side::Backend, req, res);
    });
    std::unique_ptr<httplib::SSLServer> portal;
    if (!impl_->single_origin)
        portal = make_https_server(impl_->authority, [impl](const auto& req, auto& res) {
            impl->handle(Side::Portal, req, res);
        });
    // The ports are stored before the loops run, so requests already find the right origin() and
    // issuer().
    impl_->bound_port = bind_server(*http, port);
    if (portal) impl_->portal_bound_port = bind_server(*portal, portal_port);
    {
        // Needed for a start after a stop: with the flag still set, stalls and holds would end at
        // once.
        std::lock_guard lock(impl_->mu);
        impl_->stopping = false;
    }
    // The thread needs the address of the server, which stays the same when ownership moves to the
    // Impl on the next line.
    httplib::SSLServer* raw = http.get();
    impl_->http = std::move(http);
    impl_->thread = std::thread([raw] { raw->listen_after_bind(); });
    if (portal) {
        httplib::SSLServer* raw_portal = portal.get();
        impl_->portal_http = std::move(portal);
        impl_->portal_thread = std::thread([raw_portal] { raw_portal->listen_after_bind(); });
        wait_running(*raw_portal);
    }
    wait_running(*raw);
}

// Accounts, tokens, recorded requests and faults outlive a stop. A second call returns at once.
void Server::stop() {
    if (!impl_->http) return;
    {
        // Set under mu so that a request about to wait sees the flag or gets the wake-up. The lock
        // is released before the joins, as waiting handlers need it to finish.
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    // Has to come before the joins: a held request would otherwise keep its worker, and with it
    // the serving thread, waiting for ever.
    impl_->wake.notify_all();
    impl_->http->stop();
    if (impl_->portal_http) impl_->portal_http->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    if (impl_->portal_thread.joinable()) impl_->portal_thread.join();
    // Destroyed only after both threads have left the servers' loops.
    impl_->http.reset();
    impl_->portal_http.reset();
}

void Server::serve_one_origin() {
    // handle() reads the flag without expecting it to change, and start() decides by it whether to
    // open a second socket.
    if (impl_->http) throw std::runtime_error("stand-in already started");
    impl_->single_origin = true;
}

void Server::add_routes(ExtraRoute route) {
    // The lock covers this insertion, but handle() walks the list without mu, so routes must be
    // added before start().
    std::lock_guard lock(impl_->mu);
    impl_->extra_routes.push_back(std::move(route));
}

std::uint16_t Server::port() const { return impl_->bound_port; }
std::string Server::origin() const { return impl_->origin(); }
std::uint16_t Server::portal_port() const {
    // load() on both sides gives the conditional two plain numbers, as atomics cannot be copied.
    return impl_->single_origin ? impl_->bound_port.load() : impl_->portal_bound_port.load();
}
std::string Server::portal_origin() const { return impl_->portal_origin(); }
const TestAuthority& Server::authority() const { return impl_->authority; }

// A copy, so the caller can look through it while further requests come in.
std::vector<RecordedRequest> Server::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->recorded;
}

// Matches the path without its query, on either host.
std::vector<RecordedRequest> Server::requests_to(std::string_view path) const {
    std::lock_guard lock(impl_->mu);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->recorded)
        if (r.path == path) out.push_back(r);
    return out;
}

// The counts that wait_for_requests() looks at start from zero again; faults and tokens are not
// touched.
void Server::clear_requests() {
    std::lock_guard lock(impl_->mu);
    impl_->recorded.clear();
}

// A fault for zero times is dropped here, since handle() would still use it once before counting
// it down.
void Server::script(std::string path, Fault fault) {
    std::lock_guard lock(impl_->mu);
    if (fault.times == 0) return;
    impl_->faults[std::move(path)].push_back(std::move(fault));
}

// Requests already stalled or held keep their own copy of the fault and go on waiting.
void Server::clear_faults() {
    std::lock_guard lock(impl_->mu);
    impl_->faults.clear();
}

Account Server::default_account() {
    Account a;
    a.subject = "standin-subject-0001";
    a.email = "person@example.test";
    a.username = "Test Person";
    a.password = "correct horse battery staple";
    return a;
}

// An account with a known subject is replaced in its place, so the order stays and with it the
// account that authorize() falls back to.
void Server::add_account(Account account) {
    std::lock_guard lock(impl_->mu);
    for (auto& a : impl_->accounts) {
        if (a.subject == account.subject) {
            a = std::move(account);
            return;
        }
    }
    impl_->accounts.push_back(std::move(account));
}

// Tokens and desktops stay. Endpoints that look up the account then answer 401, and a refresh or
// code exchange fails with invalid_grant.
void Server::clear_accounts() {
    std::lock_guard lock(impl_->mu);
    impl_->accounts.clear();
}

// Defines a setter that stores its value under mu; a request handled after that sees the new
// value, while what was issued before is not changed.
#define QM_STANDIN_SETTER(name, type, field) \
    void Server::name(type value) {          \
        std::lock_guard lock(impl_->mu);     \
        impl_->field = std::move(value);     \
    }
// Two of these reach back to earlier sign-ins: a new cookie name hides web sessions from browsers
// that still send the old name, and a new client ID makes refreshes by the old client fail with
// invalid_client.
QM_STANDIN_SETTER(set_browser_account, std::string, browser_subject)
QM_STANDIN_SETTER(set_decline, bool, decline)
QM_STANDIN_SETTER(set_send_iss, bool, send_iss)
QM_STANDIN_SETTER(set_token_lifetime, std::uint64_t, token_lifetime)
QM_STANDIN_SETTER(set_providers, Providers, providers)
QM_STANDIN_SETTER(set_health_body, std::string, health)
QM_STANDIN_SETTER(set_ticket_shape, TicketShape, ticket_shape)
QM_STANDIN_SETTER(set_consent_required, bool, consent_required)
QM_STANDIN_SETTER(set_secure_cookie, bool, secure_cookie)
QM_STANDIN_SETTER(set_session_cookie_name, std::string, session_cookie)
QM_STANDIN_SETTER(set_client_id, std::string, client_id)
#undef QM_STANDIN_SETTER

void Server::set_organization_defaults(std::string organization_id, std::string json_text) {
    std::lock_guard lock(impl_->mu);
    // Both texts are kept as given. An account also needs the ID in its organisations before
    // org_defaults() hands the text out.
    impl_->organization_defaults[std::move(organization_id)] = std::move(json_text);
}

void Server::set_redirect_styles(RedirectStyle authorize, RedirectStyle consent) {
    std::lock_guard lock(impl_->mu);
    impl_->authorize_style = authorize;
    impl_->consent_style = consent;
}

// Adds a desktop without tokens, for lists and sign-out. Empty fields are filled in order: the
// last-used time falls back to the creation time, which must be set by then.
void Server::add_device(const std::string& subject, Device device) {
    std::lock_guard lock(impl_->mu);
    if (device.id.empty()) device.id = random_uuid();
    if (device.created_at.empty()) device.created_at = iso_time(impl_->now());
    if (device.last_used_at.empty()) device.last_used_at = device.created_at;
    impl_->desktops.push_back(Impl::Desktop{device.id, subject, device.name, device.created_at,
                                            device.last_used_at, false});
}

// Gives a test a signed-in desktop without the browser round. The subject is not checked, so
// tokens for an account that was never added can be made.
IssuedTokens Server::issue_tokens(const std::string& subject, std::string device_name,
                                  std::string client_id) {
    std::lock_guard lock(impl_->mu);
    return impl_->issue(subject, client_id, impl_->new_desktop(subject, std::move(device_name)));
}

// Moves token expiry, ticket expiry and the desktops' times, but not the life of authorisation
// codes. An empty function brings the system clock back.
void Server::set_wall_clock(std::function<std::uint64_t()> unix_seconds) {
    std::lock_guard lock(impl_->mu);
    impl_->wall_clock = std::move(unix_seconds);
}

// Counts the requests recorded for the path since the last clear, including those that came before
// this call. False means that the time ran out first.
bool Server::wait_for_requests(std::string_view path, std::size_t count,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->recorded_cv.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(
                   impl_->recorded.begin(), impl_->recorded.end(),
                   [&](const RecordedRequest& r) { return r.path == path; })) >= count;
    });
}

// The count is raised under mu so that a waiting request cannot miss it. Waking all is needed,
// because requests on other paths share the condition variable and go back to waiting.
void Server::release(const std::string& path) {
    {
        std::lock_guard lock(impl_->mu);
        ++impl_->releases[path];
    }
    impl_->wake.notify_all();
}

// False for an unknown token as well as for a rotated or revoked one.
bool Server::refresh_token_live(const std::string& token) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->refresh_tokens.find(token);
    return it != impl_->refresh_tokens.end() && it->second.live;
}

// Uses the same test as bearer(), so true means that a request with this token would be accepted
// now.
bool Server::access_token_live(const std::string& token) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->access_tokens.find(token);
    return it != impl_->access_tokens.end() && it->second.live &&
           it->second.expires_at > impl_->now();
}

// Kills the access token alone. Its refresh token stays live, so a client that gets the 401 can
// refresh.
void Server::invalidate_access_token(const std::string& token) {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->access_tokens.find(token);
    if (it != impl_->access_tokens.end()) it->second.live = false;
}

std::vector<std::string> Server::revoked_refresh_tokens() const {
    std::lock_guard lock(impl_->mu);
    return impl_->revoked;
}

// The same choice as list_devices() makes, read directly and without the mark for the current one.
std::vector<Device> Server::devices(const std::string& subject) const {
    std::lock_guard lock(impl_->mu);
    std::vector<Device> out;
    for (const auto& d : impl_->desktops)
        if (d.subject == subject && !d.signed_out)
            out.push_back(Device{d.id, d.name, d.created_at, d.last_used_at});
    return out;
}

// Tickets from the session-ticket endpoint; extra routes keep their own.
std::vector<std::string> Server::issued_tickets() const {
    std::lock_guard lock(impl_->mu);
    return impl_->tickets;
}

// Web sessions have no expiry, so this falls only when one signs out.
std::size_t Server::live_web_sessions() const {
    std::lock_guard lock(impl_->mu);
    return impl_->web_sessions.size();
}

// ---------------------------------------------------------------------------
// The browser, played by a test

namespace {

// Sends one plain HTTP request to a loopback port and collects what comes back until the peer
// closes or the time is up. Failure to connect or send gives an empty text, and a timeout gives
// what had arrived.
std::string raw_exchange(std::uint16_t port, const std::string& request,
                         std::chrono::milliseconds wait) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        // One deadline for the whole answer: with 2000 ms and a first piece after 500, the next
        // poll gets about 1500. Connecting and sending are not counted.
        const auto deadline = Clock::now() + wait;
        char buf[4096];
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // 0 is the normal end, when the peer has closed the connection.
            if (n <= 0) break;
            answer.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

}  // namespace

// Plays one sign-in: asks the authorise URL over TLS, reads the redirect and delivers it to the
// app's loopback listener. It sends no cookie, so authorize() answers for the browser account
// without a consent step. The visit returned early holds what was reached so far.
BrowserVisit Server::play_browser(const std::string& authorize_url,
                                  std::chrono::milliseconds wait) {
    BrowserVisit visit;
    const std::string base = portal_origin() + "/";
    // The base ends in a slash, so a port that merely starts with the same digits does not match.
    if (authorize_url.rfind(base, 0) != 0) return visit;
    httplib::SSLClient client("127.0.0.1", portal_port());
    // The store holds the test authority alone, so the server's certificate is really checked
    // against it.
    X509_STORE* store = X509_STORE_new();
    X509* ca = read_pem<X509>(impl_->authority.ca_pem, [](BIO* b) {
        return PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    });
    if (ca != nullptr) {
        X509_STORE_add_cert(store, ca);
        // The store has taken its own reference, so this one can go.
        X509_free(ca);
    }
    client.set_ca_cert_store(store);  // the client owns it from here
    client.enable_server_certificate_verification(true);
    client.set_follow_location(false);
    client.set_url_encode(false);  // the URL is sent exactly as the app wrote it
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(10));
    // Drops the base but keeps its final slash, so the request path starts with "/".
    auto res = client.Get(authorize_url.substr(base.size() - 1));
    if (!res) return visit;
    visit.authorize_status = res->status;
    // The two redirect forms of redirect_reply(): JSON with the address, or a Location header,
    // which is empty when there was no redirect.
    if (res->status == 200 &&
        res->get_header_value("Content-Type").rfind("application/json", 0) == 0) {
        Json body = Json::parse(res->body, nullptr, false);
        if (body.is_object() && body.contains("url") && body["url"].is_string())
            visit.location = body["url"].get<std::string>();
    } else {
        visit.location = res->get_header_value("Location");
    }
    constexpr std::string_view loopback = "http://127.0.0.1:";
    // Only a redirect to the app is followed. The consent page or an error leaves the address in
    // the visit and ends it here.
    if (visit.location.rfind(loopback, 0) != 0) return visit;
    // The search starts behind the prefix of 17 characters. With port 49152 the slash is at 22,
    // which leaves the five digits between.
    const std::size_t slash = visit.location.find('/', loopback.size());
    const std::string port_text = visit.location.substr(
        loopback.size(),
        (slash == std::string::npos ? visit.location.size() : slash) - loopback.size());
    // The limits on length and digits also keep std::stoi below from throwing on text or on a
    // number too large.
    if (port_text.empty() || port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
        return visit;
    const int callback_port = std::stoi(port_text);
    if (callback_port <= 0 || callback_port > 65535) return visit;
    // Path and query go to the app unchanged; an address that ends after the port asks for "/".
    const std::string target = slash == std::string::npos ? "/" : visit.location.substr(slash);
    visit.callback_answer =
        raw_exchange(static_cast<std::uint16_t>(callback_port),
                     "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port_text +
                         "\r\nConnection: close\r\n\r\n",
                     wait);
    return visit;
}

}  // namespace quillmorne::standin
