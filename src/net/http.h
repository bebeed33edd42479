#pragma once
// The HTTP client for the maker's service, on libcurl.
//
// One client per operation (ClientFactory::build). Its settings are fixed:
// 3 s to connect (TLS included), 10 s in total for a request including its
// body, no redirects followed (a 3xx is handed back as it is), no cookies
// kept, no compression asked for, "Accept: */*" unless the request sets its
// own, no User-Agent. TLS uses the system's trust store and the system's
// proxy settings; certificate and host checks are always on. A test build
// may add one more trust anchor through ClientOptions::extra_trust_pem (never
// through the environment): it is added to the system's anchors, not put in
// their place.
//
// Bodies are read up to a limit given per request; a declared length above
// the limit is refused before any body byte is read.
//
// Threads: a client belongs to the thread that uses it; any number of clients
// may run at once.
//
// libcurl is loaded when the first client is built, not when the program
// starts; when it cannot be loaded, every build() answers "Could not
// initialize secure connection".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace quillmorne::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
    // PEM text of additional trust anchors (a test authority). Empty: the
    // system's anchors only.
    std::string extra_trust_pem;
    std::chrono::milliseconds connect_timeout{3000};
    std::chrono::milliseconds total_timeout{10000};
    // No request's connect limit is shorter than this, whatever it asks for
    // (0: each its own). For tests whose local stand-in a loaded machine
    // slows past the product's limits; the product leaves it at 0.
    std::chrono::milliseconds least_connect_timeout{0};
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;                  // sent in this order
    std::optional<std::string> body;  // sent as is (set Content-Type yourself)
    // Largest body read; more makes the response's body_error TooLarge.
    std::size_t body_limit = 16384;
    // This request's own time-outs in place of the client's (calendar feeds
    // and knowledge answers have longer ones than the service's API).
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> total_timeout;
    // Told of every body chunk as it arrives: its length and the declared
    // length when there is one (update downloads report their progress).
    std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
    // Asked while the request runs, at least about once a second also while
    // nothing arrives: true ends the request at once as cancelled (an exit
    // does not wait for a slow download).
    std::function<bool()> cancelled;
    // The longest time without a byte moving either way, from the moment the
    // connection is up, before the request ends as timed out (a stalled
    // server); none: only the time-outs above.
    std::optional<std::chrono::milliseconds> stall_timeout;
};

// Why no response head arrived.
struct SendError {
    std::string description;  // the client's one-line description
    bool timeout = false;
    bool connect = false;    // could not connect
    bool resolve = false;    // name resolution
    bool tls = false;        // TLS handshake or certificate
    bool cancelled = false;  // Request::cancelled said so
    bool stalled = false;    // Request::stall_timeout passed (timeout is set too)
};

enum class BodyError { None, TooLarge, Incomplete };

struct Response {
    int status = 0;
    Headers headers;                              // names as sent; every occurrence kept, in order
    std::optional<std::uint64_t> content_length;  // an exact declared length
    std::string body;
    BodyError body_error = BodyError::None;
    std::string body_error_description;  // for Incomplete
    bool body_timeout = false;           // Incomplete because of a time-out (total or stall)
    bool body_stalled = false;           // Incomplete because of the stall time-out
    bool body_cancelled = false;         // Incomplete because Request::cancelled said so

    // Every value of a header (name compared without case), in order.
    std::vector<std::string> header_values(std::string_view name) const;
    std::optional<std::string> header(std::string_view name) const;  // the first
};

// The outcome of one request: a response (any status) or why none came.
class Outcome {
  public:
    Outcome(Response r) : response_(std::move(r)) {}
    Outcome(SendError e) : error_(std::move(e)) {}
    bool ok() const { return response_.has_value(); }
    Response& response() { return *response_; }
    const Response& response() const { return *response_; }
    const SendError& error() const { return *error_; }

  private:
    std::optional<Response> response_;
    std::optional<SendError> error_;
};

class Client {
  public:
    virtual ~Client() = default;
    // Sends one request and reads the answer with the request's body limit.
    virtual Outcome send(const Request& request) = 0;
};

namespace detail {
class HandlePool;
}

class ClientFactory {
  public:
    explicit ClientFactory(ClientOptions options = {});
    virtual ~ClientFactory() = default;
    // A new client, or "Could not initialize secure connection". Virtual so
    // that tests of the callers can answer from a script.
    virtual util::Result<std::unique_ptr<Client>> build() const;
    const ClientOptions& options() const { return options_; }

  private:
    ClientOptions options_;
    // Handles of finished clients, kept for the trust store each has loaded
    // (copies of the factory share them: same options, same trust).
    std::shared_ptr<detail::HandlePool> pool_;
};

// A header value the client will send: every byte but the controls 0-8,
// 10-31 and 127 (tab and bytes from 128 up are allowed).
bool is_valid_header_value(std::string_view value);

// The standard reason phrase of a status ("Service Unavailable"), or empty.
std::string_view reason_phrase(int status);

namespace detail {
// Loads the named library as the HTTP library and looks up every function the
// client uses, without keeping it (tests of the loader). Error: the loader's
// text, naming the library or the missing function.
util::Status check_http_library(const std::string& soname);
}  // namespace detail

}  // namespace quillmorne::net
