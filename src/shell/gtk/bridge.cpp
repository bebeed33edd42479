/*
 * Builds the text that passes between the native shell and its web pages, and checks what comes
 * back. The bridge script runs in a page and holds a token; its invoke posts a JSON text,
 * parse_page_call accepts it if the token matches, and the answer envelope settles the page's
 * Promise. In the other direction, event and channel messages are wrapped by dispatch_script into
 * a call of the page's dispatcher. The URI, asset path and policy functions serve page loading.
 * The functions keep no state between calls, so the same token has to be given to the script and
 * to the parser.
 */
#include "shell/gtk/bridge.h"

#include "util/base64.h"
#include "util/text.h"

namespace quillmorne::shell::gtk {
namespace {

using util::Json;

// The bridge. Runs before the page's own scripts, in the top frame of our
// own pages only; it captures the message handler and JSON's functions before
// a page script could replace them and keeps the token in its closure, so a
// foreign frame that reaches the same handler cannot produce an accepted
// message. The token never sits in an object the page's code could be handed:
// the message text is put together from the token's own JSON text and the
// serialised name and arguments, so Object.prototype.toJSON, a replaced
// JSON.stringify or similar tampering never sees it.
constexpr std::string_view kBridgeTemplate = R"JS((function () {
  'use strict';
  var tokenJson = @TOKEN_JSON@;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.invoke;
  if (!handler || Object.prototype.hasOwnProperty.call(window, '__QUILLMORNE_IPC__')) return;
  var post = handler.postMessage.bind(handler);
  var listeners = new Map();
  var channels = new Map();
  var nextChannel = 1;
  function reason(e) { return e && typeof e === 'object' && 'message' in e ? e.message : e; }
  function bufferOf(base64) {
    var text = atob(base64);
    var bytes = new Uint8Array(text.length);
    for (var i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes.buffer;
  }
  // A failure text with its code: reads, prints and serialises as the text.
  var Text = String;
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;
  function coded(text, code) {
    var error = new Text(text);
    defineProperty(error, 'code', { value: code, enumerable: false });
    return freeze(error);
  }
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  function invoke(name, args) {
    var message;
    try {
      if (typeof name !== 'string') throw new TypeError('command name must be a string');
      // JSON text both ways: member order survives exactly as written.
      var body = stringify(args === undefined ? {} : args);
      if (typeof body !== 'string') throw new TypeError('arguments must be JSON values');
      message = '{"token":' + tokenJson + ',"cmd":' + stringify(name) + ',"args":' + body + '}';
    } catch (e) {
      return Promise.reject(String(reason(e)));
    }
    return post(message).then(function (text) {
      var answer = typeof text === 'string' ? parse(text) : null;
      if (answer && answer.ok === true) return 'binary' in answer ? bufferOf(answer.binary) : answer.value;
      if (answer && typeof answer.code === 'string' && typeof answer.value === 'string') throw coded(answer.value, answer.code);
      throw answer ? answer.value : 'no answer';
    }, function (e) { throw reason(e); });
  }
  function listen(event, callback) {
    if (typeof callback !== 'function') throw new TypeError('listener must be a function');
    var set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    var entry = { callback: callback };
    set.add(entry);
    var done = false;
    var id = null;
    function drop() {
      set.delete(entry);
      if (set.size === 0 && listeners.get(event) === set) listeners.delete(event);
    }
    function release(eventId) { invoke('event:unlisten', { event: event, eventId: eventId }).catch(function () {}); }
    var ready = invoke('event:listen', { event: event }).then(function (eventId) {
      id = eventId;
      if (done) release(eventId);
    });
    ready.catch(function () { done = true; drop(); });
    function unlisten() {
      if (done) return;
      done = true;
      drop();
      if (id !== null) release(id);
    }
    unlisten.ready = ready;
    return Object.freeze(unlisten);
  }
  function channel(callback) {
    if (typeof callback !== 'function') throw new TypeError('channel callback must be a function');
    var id = nextChannel++;
    channels.set(id, callback);
    return '__CHANNEL__:' + id;
  }
  function dispatch(message) {
    if (!message || typeof message !== 'object') return;
    if (typeof message.channel === 'number') {
      var target = channels.get(message.channel);
      if (target) { try { target(message.message); } catch (e) { console.error(e); } }
      return;
    }
    var set = listeners.get(message.event);
    if (!set) return;
    Array.from(set).forEach(function (entry) {
      try { entry.callback({ event: message.event, payload: message.payload }); } catch (e) { console.error(e); }
    });
  }
  function define(name, value) {
    Object.defineProperty(window, name, { value: value, writable: false, configurable: false, enumerable: false });
  }
  define('__QUILLMORNE_IPC__', Object.freeze({ invoke: invoke, listen: listen, channel: channel }));
  define('__QUILLMORNE_IPC_DISPATCH__', dispatch);
})();
)JS";

// Locale-independent: gtk_init switches the C locale to the user's.
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_alnum(char c) { return ascii_alpha(c) || (c >= '0' && c <= '9'); }

std::string escape_line_separators(std::string text) {
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9; in JSON output they can only
    // stand inside strings, where "\u2028" means the same character.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs three bytes from i on, so a sequence cut off at the end of the text is copied byte
        // by byte instead of being read past the end.
        if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
            static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The name of a policy directive, lower-cased (directive names are
// case-insensitive).
std::string directive_name(std::string_view directive) {
    directive = util::trim_ascii_space(directive);
    std::size_t end = 0;
    while (end < directive.size() && !util::is_ascii_space(directive[end])) ++end;
    return util::ascii_lower(directive.substr(0, end));
}

// Gives -1 for a character that is no hex digit; the caller has to test for that before combining
// two digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A scheme starts with a letter and reaches a colon before any other character outside letters,
// digits, '+', '-' and '.'. So "index.html" has none, and neither has "a/b:c", where the slash
// ends the search first.
bool has_scheme(std::string_view url) {
    if (url.empty() || !ascii_alpha(url.front())) return false;
    for (char c : url) {
        if (c == ':') return true;
        if (!ascii_alnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

}  // namespace

bool is_app_uri(std::string_view uri) {
    const std::string prefix = std::string(kOrigin);
    if (uri.substr(0, prefix.size()) != prefix) return false;
    if (uri.size() == prefix.size()) return true;
    const char next = uri[prefix.size()];
    return next == '/' || next == '?' || next == '#';
}

// Leading slashes are dropped and one is put back, so "a.html" and "/a.html" give the same
// address. An empty url gives the origin with "/", whose path asset_path_for turns into
// "/index.html".
std::string page_uri(std::string_view url) {
    if (has_scheme(url)) return std::string(url);
    while (!url.empty() && url.front() == '/') url.remove_prefix(1);
    return std::string(kOrigin) + "/" + std::string(url);
}

std::optional<std::string> asset_path_for(std::string_view request_path) {
    if (request_path.empty() || request_path.front() != '/') return std::nullopt;
    std::string path;
    path.reserve(request_path.size());
    for (std::size_t i = 0; i < request_path.size(); ++i) {
        char c = request_path[i];
        if (c == '%') {
            // Both digits must lie inside the path: in "/%41" the '%' is at 1 and the size is 4,
            // so 3 is still valid, while "/%4" is refused.
            if (i + 2 >= request_path.size()) return std::nullopt;
            const int hi = hex_value(request_path[i + 1]);
            const int lo = hex_value(request_path[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // For "%41" this is 4 * 16 + 1 = 65, the letter A. Decoding happens once: "%2541"
            // becomes "%41" and stays so, because i moves past the digits used.
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // Tested after decoding, so a raw NUL and "%00" are both refused.
        if (c == '\0') return std::nullopt;
        path += c;
    }
    if (path == "/") return std::string("/index.html");
    return path;
}

std::string content_security_policy(std::string_view policy,
                                    const std::vector<std::string>& script_sources) {
    // With nothing to add the policy must stay as it is; going on could append a script-src that
    // merely repeats default-src.
    if (script_sources.empty()) return std::string(policy);
    std::string extra;
    for (const auto& source : script_sources) extra += " " + source;

    std::vector<std::string> directives;
    std::size_t start = 0;
    // Splits at each ';' and keeps the pieces untrimmed, empty ones included, so that join() gives
    // back the other directives byte for byte.
    while (true) {
        const std::size_t end = policy.find(';', start);
        directives.emplace_back(policy.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    auto join = [&] {
        std::string out;
        for (std::size_t i = 0; i < directives.size(); ++i) {
            if (i) out += ';';
            out += directives[i];
        }
        return out;
    };
    for (auto& directive : directives) {
        if (directive_name(directive) == "script-src") {
            // `extra` starts with a space of its own, so trailing space is cut first to leave a
            // single one between the sources.
            while (!directive.empty() && util::is_ascii_space(directive.back()))
                directive.pop_back();
            directive += extra;
            // Stops at the first script-src, since browsers ignore later directives of the same
            // name.
            return join();
        }
    }
    // A second pass, because a script-src may stand after default-src and has to win wherever it
    // is. With the source 'sha256-x', "default-src 'self'; img-src *" becomes "default-src 'self';
    // img-src *; script-src 'self' 'sha256-x'".
    for (const auto& directive : directives) {
        if (directive_name(directive) == "default-src") {
            std::string_view sources = util::trim_ascii_space(directive);
            // Cuts by length, which works for any letter case: the name was matched in lower case
            // and the piece is already trimmed, so the name stands at its front.
            sources.remove_prefix(std::string_view("default-src").size());
            std::string added =
                " script-src " + std::string(util::trim_ascii_space(sources)) + extra;
            std::string out(util::trim_ascii_space(policy));
            // A closing ';' is dropped because the return below adds one, which would otherwise
            // leave an empty directive between them.
            if (!out.empty() && out.back() == ';') out.pop_back();
            return out + ";" + added;
        }
    }
    // With neither directive the policy does not limit scripts, and adding a script-src would
    // begin to block those not listed.
    return std::string(policy);
}

std::string js_string_literal(std::string_view text) {
    return escape_line_separators(util::dump_compact(Json(std::string(text))));
}

// The token is encoded twice. For the token ab the inner call gives "ab" with its quotes, and the
// outer one makes a script literal whose value is that quoted text, ready to be joined into a
// message without calling stringify on the token.
std::string bridge_script(std::string_view token) {
    std::string script(kBridgeTemplate);
    const std::string placeholder = "@TOKEN_JSON@";
    // A script literal of the token's JSON text, pasted into each message as is.
    script.replace(script.find(placeholder), placeholder.size(),
                   js_string_literal(js_string_literal(token)));
    return script;
}

util::Result<PageCall> parse_page_call(std::string_view json_text, std::string_view token) {
    auto parsed = util::parse_strict(json_text);
    if (!parsed) return util::make_error("malformed message: " + parsed.error());
    const Json& message = parsed.value();
    // Exactly three members, together with the three lookups below, means that no additional
    // member gets through.
    if (!message.is_object() || message.size() != 3) return util::make_error("malformed message");
    auto t = message.find("token");
    auto c = message.find("cmd");
    auto a = message.find("args");
    if (t == message.end() || c == message.end() || a == message.end())
        return util::make_error("malformed message");
    if (!t->is_string()) return util::make_error("malformed message");
    // Compare without an early exit so the time taken says nothing about the token.
    const std::string& given = t->get_ref<const std::string&>();
    // A length mismatch is recorded here, since the loop compares just the shared length. An empty
    // expected token also counts as a mismatch; otherwise an empty given token would match it.
    unsigned diff = given.size() != token.size() || token.empty() ? 1u : 0u;
    for (std::size_t i = 0; i < given.size() && i < token.size(); ++i)
        diff |= static_cast<unsigned>(static_cast<unsigned char>(given[i]) ^
                                      static_cast<unsigned char>(token[i]));
    if (diff != 0) return util::make_error("message not from the app bridge");
    if (!c->is_string() || c->get_ref<const std::string&>().empty())
        return util::make_error("malformed message");
    // The arguments are passed on as any JSON value, not necessarily an object; checking their
    // shape is left to whoever handles the command.
    return PageCall{c->get<std::string>(), *a};
}

util::Json answer_envelope(bool ok, util::Json value, std::string code) {
    Json envelope = Json::object();
    envelope["ok"] = ok;
    if (value.is_binary()) {
        // A binary answer reaches the page as an ArrayBuffer: carried as
        // Base64 text, not as a JSON list of byte values four times its size.
        const auto& bytes = value.get_binary();
        envelope["binary"] = util::base64_encode(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        // Returns before "value" and "code" are set: the page tells a binary answer by the
        // presence of "binary".
        return envelope;
    }
    envelope["value"] = std::move(value);
    // Looks at envelope["value"] because `value` was moved from above. The code goes along with
    // text failures alone, as the page attaches it to a String object; other error values are
    // thrown as they are.
    if (!ok && !code.empty() && envelope["value"].is_string()) envelope["code"] = std::move(code);
    return envelope;
}

// Joins text around the stored value without parsing it: 42 gives {"ok":true,"value":42}. The 1 in
// the reserve is for the closing brace.
std::string answer_envelope_text(const util::JsonText& value) {
    static constexpr std::string_view kHead = "{\"ok\":true,\"value\":";
    std::string text;
    text.reserve(kHead.size() + value.text().size() + 1);
    text.append(kHead);
    text.append(value.text());
    text.push_back('}');
    return text;
}

// The message is placed in the script as an object literal, not as a string to parse. Separators
// are escaped because older JavaScript engines end a line at them even inside a string literal.
std::string dispatch_script(const util::Json& message) {
    return "window.__QUILLMORNE_IPC_DISPATCH__(" +
           escape_line_separators(util::dump_compact(message)) + ");";
}

util::Json event_message(std::string_view event, const util::Json& payload) {
    Json message = Json::object();
    message["event"] = std::string(event);
    message["payload"] = payload;
    return message;
}

// The id must stay a number: the page's dispatcher recognises a channel message by a numeric
// "channel" and looks the callback up by that number, before it considers "event".
util::Json channel_message(std::uint64_t channel, const util::Json& message) {
    Json out = Json::object();
    out["channel"] = channel;
    out["message"] = message;
    return out;
}

}  // namespace quillmorne::shell::gtk
