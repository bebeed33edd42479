#include "net/http.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "util/shared_library.h"
#include "util/text.h"
#include "util/thread_annotations.h"

namespace quillmorne::net {
namespace {

constexpr const char* kCurlLibrary = "libcurl.so.4";

}  // namespace

namespace detail {

// libcurl's entry points, from the library loaded at the first client: a run
// that never talks to the service never maps libcurl and what it needs (TLS,
// Kerberos, LDAP ...).
struct CurlApi {
    util::SharedLibrary library;
    CURLcode (*global_init)(long flags) = nullptr;
    CURL* (*easy_init)() = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    void (*easy_reset)(CURL*) = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
    // From the TLS library libcurl itself uses, so the store is the one of
    // libcurl's own TLS context (and the program maps no TLS library before).
    X509_STORE* (*ssl_ctx_get_cert_store)(const SSL_CTX*) = nullptr;
    decltype(&::BIO_new_mem_buf) bio_new_mem_buf = nullptr;
    decltype(&::BIO_free) bio_free = nullptr;
    decltype(&::PEM_read_bio_X509) pem_read_bio_x509 = nullptr;
    decltype(&::X509_STORE_add_cert) x509_store_add_cert = nullptr;
    decltype(&::X509_free) x509_free = nullptr;
};

util::Result<CurlApi> load_curl_api(const std::string& soname) {
    CurlApi api;
    return util::load_api(api, soname,
                          {{"curl_global_init", api.global_init},
                           {"curl_easy_init", api.easy_init},
                           {"curl_easy_cleanup", api.easy_cleanup},
                           {"curl_easy_reset", api.easy_reset},
                           {"curl_easy_setopt", api.easy_setopt},
                           {"curl_easy_perform", api.easy_perform},
                           {"curl_easy_strerror", api.easy_strerror},
                           {"curl_slist_append", api.slist_append},
                           {"curl_slist_free_all", api.slist_free_all},
                           {"SSL_CTX_get_cert_store", api.ssl_ctx_get_cert_store},
                           {"BIO_new_mem_buf", api.bio_new_mem_buf},
                           {"BIO_free", api.bio_free},
                           {"PEM_read_bio_X509", api.pem_read_bio_x509},
                           {"X509_STORE_add_cert", api.x509_store_add_cert},
                           {"X509_free", api.x509_free}});
}

util::Status check_http_library(const std::string& soname) {
    auto api = load_curl_api(soname);
    if (!api) return util::make_error(api.error());
    return {};
}

}  // namespace detail

namespace {

using detail::CurlApi;

// Loaded once; libcurl's global set-up is process-wide by its own design and
// runs once too. An error when either failed.
const util::Result<CurlApi>& curl_api() {
    static const util::Result<CurlApi> loaded = []() -> util::Result<CurlApi> {
        auto api = detail::load_curl_api(kCurlLibrary);
        if (!api) return api;
        if (api->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            return util::make_error("libcurl's global set-up failed");
        return api;
    }();
    return loaded;
}

// Only called once curl_api() has succeeded (a client exists).
const CurlApi& curl() { return curl_api().value(); }

struct EasyDeleter {
    void operator()(CURL* c) const { curl().easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

struct Transfer {
    const Request* request = nullptr;
    Response response;
    bool head_complete = false;
    bool too_large = false;
    bool chunked = false;
    // Stall watch: when a byte last moved, and the counts seen then.
    std::chrono::steady_clock::time_point last_moved = std::chrono::steady_clock::now();
    curl_off_t moved = 0;
    bool connected = false;  // the connection (TLS included) is up: the stall watch runs
    bool stalled = false;
    bool cancelled = false;

    void saw_bytes() { last_moved = std::chrono::steady_clock::now(); }
};

// libcurl calls this often while bytes flow and about once a second while
// none do, so a cancel or a stall ends the request within about a second.
int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* t = static_cast<Transfer*>(user);
    if (t->request->cancelled && t->request->cancelled()) {
        t->cancelled = true;
        return 1;
    }
    if (downloaded + uploaded != t->moved) {
        t->moved = downloaded + uploaded;
        t->saw_bytes();
    }
    if (t->request->stall_timeout && t->connected &&
        std::chrono::steady_clock::now() - t->last_moved > *t->request->stall_timeout) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

// The connection is up and the request about to go: the stall window starts
// here, so a slow connect (which the connect time-out governs) is no stall.
int on_connected(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->connected = true;
    t->saw_bytes();
    return CURL_PREREQFUNC_OK;
}

std::string stall_description(std::chrono::milliseconds window) {
    if (window.count() % 1000 == 0)
        return "no data arrived for " + std::to_string(window.count() / 1000) + " s";
    return "no data arrived for " + std::to_string(window.count()) + " ms";
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (util::ascii_lower(a.substr(i, 1)) != util::ascii_lower(b.substr(i, 1))) return false;
    return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t->saw_bytes();
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (util::starts_with(line, "HTTP/")) {
        // A new head (after 1xx answers): start over.
        t->response.headers.clear();
        t->response.content_length.reset();
        t->chunked = false;
        t->head_complete = false;
        auto sp = line.find(' ');
        t->response.status = 0;
        if (sp != std::string_view::npos) {
            for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                t->response.status = t->response.status * 10 + (line[i] - '0');
        }
        return n;
    }
    if (line.empty()) {
        if (t->response.status >= 100 && t->response.status < 200) return n;
        t->head_complete = true;
        if (t->chunked) t->response.content_length.reset();
        if (t->response.content_length && *t->response.content_length > t->request->body_limit) {
            t->too_large = true;
            return 0;  // refused before any body byte is read
        }
        // A declared length within the limit: the body goes into one buffer
        // of that size, not through a megabyte answer's worth of regrowth
        // copies and fresh pages.
        if (t->response.content_length)
            t->response.body.reserve(static_cast<std::size_t>(*t->response.content_length));
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name(line.substr(0, colon));
    std::string value(util::trim_ascii_space(line.substr(colon + 1)));
    if (iequals(name, "content-length")) {
        std::uint64_t v = 0;
        bool digits = !value.empty();
        for (char c : value) {
            if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
                digits = false;
                break;
            }
            v = v * 10 + (c - '0');
        }
        if (digits) t->response.content_length = v;
    }
    if (iequals(name, "transfer-encoding")) t->chunked = true;
    t->response.headers.emplace_back(std::move(name), std::move(value));
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t->saw_bytes();
    if (t->response.body.size() + n > t->request->body_limit) {
        t->too_large = true;
        return 0;
    }
    t->response.body.append(data, n);
    if (t->request->on_chunk) t->request->on_chunk(n, t->response.content_length);
    return n;
}

CURLcode add_trust(CURL*, void* ssl_ctx, void* user) {
    const auto* pem = static_cast<const std::string*>(user);
    const CurlApi& api = curl();
    BIO* bio = api.bio_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    if (bio == nullptr) return CURLE_SSL_CERTPROBLEM;
    X509_STORE* store = api.ssl_ctx_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    int added = 0;
    while (X509* cert = api.pem_read_bio_x509(bio, nullptr, nullptr, nullptr)) {
        if (api.x509_store_add_cert(store, cert) == 1) ++added;
        api.x509_free(cert);
    }
    api.bio_free(bio);
    return added > 0 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

}  // namespace

namespace detail {

// The handles of a factory's finished clients. libcurl caches the trust store
// it loads in the multi handle that easy_perform keeps for each easy handle,
// so a handle used again skips parsing the whole system bundle (tens of
// milliseconds with OpenSSL 3). Every handle of a pool comes from one factory,
// with one set of options: a cached store never carries an anchor to a client
// that was not handed it.
class HandlePool {
  public:
    using Handle = std::unique_ptr<CURL, EasyDeleter>;
    Handle take() {
        {
            util::MutexLock lock(mutex_);
            if (!idle_.empty()) {
                Handle h = std::move(idle_.back());
                idle_.pop_back();
                return h;
            }
        }
        return Handle(curl().easy_init());
    }
    void give(Handle h) {
        util::MutexLock lock(mutex_);
        if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
    }

  private:
    static constexpr std::size_t kMaxIdle = 4;
    util::Mutex mutex_;
    std::vector<Handle> idle_ QM_GUARDED_BY(mutex_);
};

}  // namespace detail

namespace {

class CurlClient final : public Client {
  public:
    CurlClient(std::unique_ptr<CURL, EasyDeleter> easy, const ClientOptions& options,
               std::shared_ptr<detail::HandlePool> pool)
        : easy_(std::move(easy)), options_(options), pool_(std::move(pool)) {}
    ~CurlClient() override {
        if (pool_ && easy_) pool_->give(std::move(easy_));
    }

    Outcome send(const Request& request) override {
        const CurlApi& api = curl();
        CURL* c = easy_.get();
        api.easy_reset(c);
        Transfer t;
        t.request = &request;
        char errbuf[CURL_ERROR_SIZE] = {0};

        api.easy_setopt(c, CURLOPT_URL, request.url.c_str());
        api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        const auto connect_timeout =
            std::max(request.connect_timeout.value_or(options_.connect_timeout),
                     options_.least_connect_timeout);
        const auto total_timeout = request.total_timeout.value_or(options_.total_timeout);
        api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
        api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
        api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        // One connection per request, as with a new handle: a kept one would
        // let libcurl send a request again on a fresh connection when the
        // kept one turns out dead, and a POST must go out once. No TLS
        // session is resumed either.
        api.easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
        // The system's bundle alone, without the hashed folder beside it:
        // libcurl caches only a store read from one file, and the bundle is
        // made from that folder (update-ca-certificates).
        api.easy_setopt(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        api.easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        if (!options_.extra_trust_pem.empty()) {
            // Added to the store libcurl caches for this handle; adding the
            // same anchor again is a no-op (see HandlePool).
            api.easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_trust);
            api.easy_setopt(c, CURLOPT_SSL_CTX_DATA, &options_.extra_trust_pem);
        }
        // A proxy's answer to CONNECT is not the service's head.
        api.easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        api.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        api.easy_setopt(c, CURLOPT_HEADERDATA, &t);
        api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
        if (request.cancelled || request.stall_timeout) {
            api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
            api.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
            api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
            api.easy_setopt(c, CURLOPT_PREREQFUNCTION, on_connected);
            api.easy_setopt(c, CURLOPT_PREREQDATA, &t);
        }

        curl_slist* raw = nullptr;
        bool has_content_type = false;
        for (const auto& [name, value] : request.headers) {
            if (!is_valid_header_value(value) || name.empty())
                return SendError{.description = "invalid header value"};
            if (iequals(name, "content-type")) has_content_type = true;
            raw = api.slist_append(raw, (name + ": " + value).c_str());
        }
        // libcurl's own additions that the service must not see.
        if (!has_content_type) raw = api.slist_append(raw, "Content-Type:");
        raw = api.slist_append(raw, "Expect:");
        std::unique_ptr<curl_slist, ListDeleter> list(raw);
        api.easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

        if (request.method == "GET") {
            api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
        } else {
            api.easy_setopt(c, CURLOPT_POST, 1L);
            const std::string& body = request.body ? *request.body : empty_;
            api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            api.easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
            if (request.method != "POST")
                api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }

        const CURLcode code = api.easy_perform(c);
        std::string description = errbuf[0] != '\0' ? errbuf : api.easy_strerror(code);
        const bool aborted = code == CURLE_ABORTED_BY_CALLBACK;
        if (aborted && t.cancelled) description = "the request was cancelled";
        if (aborted && t.stalled) description = stall_description(*request.stall_timeout);
        if (!t.head_complete) {
            SendError e;
            e.description = description;
            e.cancelled = aborted && t.cancelled;
            e.stalled = aborted && t.stalled;
            e.timeout = code == CURLE_OPERATION_TIMEDOUT || e.stalled;
            e.connect = code == CURLE_COULDNT_CONNECT;
            e.resolve = code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY;
            e.tls = code == CURLE_SSL_CONNECT_ERROR || code == CURLE_PEER_FAILED_VERIFICATION ||
                    code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_CACERT_BADFILE;
            return e;
        }
        if (t.too_large) {
            t.response.body_error = BodyError::TooLarge;
            t.response.body.clear();
        } else if (code != CURLE_OK) {
            t.response.body_error = BodyError::Incomplete;
            t.response.body_error_description = description;
            t.response.body_stalled = aborted && t.stalled;
            t.response.body_cancelled = aborted && t.cancelled;
            t.response.body_timeout = code == CURLE_OPERATION_TIMEDOUT || t.response.body_stalled;
        }
        return std::move(t.response);
    }

  private:
    std::unique_ptr<CURL, EasyDeleter> easy_;
    ClientOptions options_;
    std::shared_ptr<detail::HandlePool> pool_;
    const std::string empty_;
};

}  // namespace

std::vector<std::string> Response::header_values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) out.push_back(v);
    return out;
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

ClientFactory::ClientFactory(ClientOptions options)
    : options_(std::move(options)), pool_(std::make_shared<detail::HandlePool>()) {}

util::Result<std::unique_ptr<Client>> ClientFactory::build() const {
    // A missing or unusable libcurl is this feature's failure, not the program's.
    if (!curl_api()) return util::make_error("Could not initialize secure connection");
    auto easy = pool_->take();
    if (!easy) return util::make_error("Could not initialize secure connection");
    return std::unique_ptr<Client>(std::make_unique<CurlClient>(std::move(easy), options_, pool_));
}

bool is_valid_header_value(std::string_view value) {
    for (char ch : value) {
        auto b = static_cast<unsigned char>(ch);
        if ((b < 32 && b != 9) || b == 127) return false;
    }
    return true;
}

std::string_view reason_phrase(int status) {
    // The standard reason phrase of every registered status that has one.
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}

}  // namespace quillmorne::net
