#pragma once
// The page side of the GTK backend as plain text and data: the bridge script
// pages get at document start, the origin rule, the content security policy
// header, page messages and the dispatcher calls that carry events and channel
// messages into pages. No GTK here, so every rule is testable on its own.
//
// Threads: pure functions, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace quillmorne::shell::gtk {

// Pages are served as quillmorne://localhost/<asset path>.
inline constexpr std::string_view kScheme = "quillmorne";
inline constexpr std::string_view kHost = "localhost";
inline constexpr std::string_view kOrigin = "quillmorne://localhost";

// True when `uri` belongs to the app's own origin: exactly our scheme and host,
// no user info, no port (WebKit hands the URI over canonicalised).
bool is_app_uri(std::string_view uri);

// The address a window loads for its configured page: an asset path
// ("index.html", "/tray-menu.html") becomes an app URI; an absolute URL
// (anything with a scheme) is kept as given.
std::string page_uri(std::string_view url);

// The asset-table path for a request path of our scheme: percent-decoded,
// "/" meaning "/index.html". nullopt for anything that cannot name an asset
// (not absolute, bad escapes, NUL bytes).
std::optional<std::string> asset_path_for(std::string_view request_path);

// The policy with the extra script sources appended to its script-src
// directive; without a script-src, one is added from default-src so that the
// hashes widen the policy instead of replacing default-src for scripts.
std::string content_security_policy(std::string_view policy,
                                    const std::vector<std::string>& script_sources);

// The script defining window.__QUILLMORNE_IPC__ = { invoke, listen, channel }
// (frozen, not writable) and the dispatcher the shell calls. `token` is the
// per-process secret that marks messages of this script.
//
// Page contract:
//   invoke(name, args) -> Promise of the answer; rejects with the error value.
//   listen(name, cb) -> unlisten function; cb({event, payload}). The shell
//     registers each listener through "event:listen" {event} (answering its
//     id) and drops it with "event:unlisten" {event, eventId}; the returned
//     function's `ready` Promise settles once the registration is answered.
//   channel(cb) -> a channel reference for command arguments; cb(message).
std::string bridge_script(std::string_view token);

// One call as the bridge posts it: the JSON text of
// {"token":..,"cmd":..,"args":..} (text, so that member order survives).
struct PageCall {
    std::string command;
    util::Json args;
};
// Parses the JSON text of a posted message. A wrong or missing token, a
// missing command or any other shape is an error (the message is refused).
util::Result<PageCall> parse_page_call(std::string_view json_text, std::string_view token);

// The answer envelope the bridge unwraps: {"ok":true|false,"value":...},
// sent back as its JSON text. A failure text with a code carries it as
// "code"; the page's call then rejects with the text as a String object
// whose `code` is that code (the text reads, prints and serialises as
// before).
util::Json answer_envelope(bool ok, util::Json value, std::string code = {});
// The text of the success envelope of a value kept as its compact text:
// dump_compact(answer_envelope(true, value.value())), without the value.
std::string answer_envelope_text(const util::JsonText& value);

// Script text calling the dispatcher with `message` as a JSON literal; the
// JSON library writes it, U+2028/U+2029 are escaped as well.
std::string dispatch_script(const util::Json& message);
// The dispatcher messages.
util::Json event_message(std::string_view event, const util::Json& payload);
util::Json channel_message(std::uint64_t channel, const util::Json& message);

// Escapes a text for use inside a JavaScript string or as a JSON literal:
// the JSON text of the string with U+2028/U+2029 escaped.
std::string js_string_literal(std::string_view text);

}  // namespace quillmorne::shell::gtk
