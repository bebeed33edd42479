#pragma once
// One table per command: its argument cases (missing and ill-typed
// arguments, texts at and past each limit, ids of every wrong shape) and the
// shared table of service answers (every status class, HTML, broken and
// duplicate-member JSON, stalls and time-outs), each checked against the
// answer the pages get and the one request the service saw (or none).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/table.h"
#include "standin/standin.h"
#include "util/json.h"

namespace quillmorne::testing {

inline const std::string kSelectedOrg = "0123abcd-abcd-4ef0-89ab-0123456789ab";
inline const std::string kTeamOrg = "FEDCBA98-7654-4321-8FED-CBA987654321";
inline const std::string kEntry = "a1b2c3d4-e5f6-4a5b-9c8d-0e1f2a3b4c5d";
inline const std::string kBrainId = "wiki_Page-01";

inline std::string library_text(const std::string& code) {
    return "quillmorne_error:library:" + code;
}
inline std::string brain_text(const std::string& code) { return "quillmorne_error:brain:" + code; }
inline const std::string kExpired = "quillmorne_error:sign_in_required:expired";

enum class Kind { Library, Brain, Access };
enum class Org { None, Selected, Explicit };

// A command's valid call and the request it makes.
struct CommandShape {
    std::string name{};
    util::Json args = util::Json::object();
    Kind kind = Kind::Library;
    std::string method = "GET";
    std::string path{};   // as the service decodes it
    std::string query{};  // raw, "" for none
    std::optional<util::Json> body{};
    Org org = Org::None;
    bool unsupported_on_404 = false;
};

// One argument case: refused with `error` and nothing sent, or (error
// empty) sent with `body` to `path` (the command's own path when empty).
struct ArgCase {
    std::string name;
    util::Json args;
    std::string error;
    bool error_is_prefix = false;
    std::optional<util::Json> body;
    std::string path;
    std::string query;
};

inline ArgCase refused(std::string name, util::Json args, std::string error) {
    return ArgCase{std::move(name), std::move(args), std::move(error), false, std::nullopt, {}, {}};
}
// The shell's failure for a missing key.
inline ArgCase missing(const std::string& command, util::Json args, const std::string& key) {
    return ArgCase{"missing " + key,
                   std::move(args),
                   commands::missing_key_error(command, key),
                   false,
                   std::nullopt,
                   {},
                   {}};
}
// The shell's failure for a value of the wrong kind.
inline ArgCase ill_typed(const std::string& command, std::string name, util::Json args,
                         const std::string& key) {
    return ArgCase{std::move(name),
                   std::move(args),
                   commands::invalid_args_error(command, key, ""),
                   true,
                   std::nullopt,
                   {},
                   {}};
}
inline ArgCase sent(std::string name, util::Json args, std::optional<util::Json> body,
                    std::string path = {}, std::string query = {}) {
    return ArgCase{std::move(name), std::move(args), {}, false, std::move(body),
                   std::move(path), std::move(query)};
}

// `args` with `key` set to `value` (or removed when value is discarded).
inline util::Json with(util::Json args, const std::string& key, util::Json value) {
    args[key] = std::move(value);
    return args;
}
inline util::Json without(util::Json args, const std::string& key) {
    args.erase(key);
    return args;
}

// The ids that are no UUID text.
inline std::vector<std::pair<std::string, std::string>> bad_uuids() {
    const std::string good = kEntry;
    return {
        {"empty", ""},
        {"35 characters", good.substr(0, 35)},
        {"37 characters", good + "0"},
        {"a g in it", "g" + good.substr(1)},
        {"no hyphens", "a1b2c3d4e5f64a5b9c8d0e1f2a3b4c5d0000"},
        {"hyphen moved", good.substr(0, 8) + "0" + good.substr(9, 27) + "-"},
        {"braces", "{" + good.substr(0, 34) + "}"},
        {"slash", good.substr(0, 35) + "/"},
        {"dot dot", "../" + good.substr(3)},
        {"encoded slash", "%2F" + good.substr(3)},
        {"non-ASCII", "\xC3\xA4" + good.substr(2)},
        {"line feed", good.substr(0, 35) + "\n"},
    };
}

// n characters of `unit`.
inline std::string repeat(const std::string& unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

struct CommandCases {
    CommandShape shape;
    std::vector<ArgCase> cases;
};
// The tables of all twenty-five rows, and one by its command name.
std::vector<CommandCases> all_command_cases();
CommandCases command_cases(const std::string& name);

// Who runs the calls: the command table in the test's process, or the real
// program over its standard input.
class Driver {
  public:
    struct Reply {
        bool ok = false;
        util::Json value;
    };
    virtual ~Driver() = default;
    virtual standin::Server& service() = 0;
    // Signs in afresh; the access token when the driver knows it ("" when not).
    virtual std::string sign_in() = 0;
    virtual void sign_out() = 0;
    virtual bool signed_in() = 0;
    // The organisation selected for the session (its header on session-scope calls).
    virtual std::optional<std::string> selected_organization() = 0;
    virtual int expired_events() = 0;
    // `short_timeouts`: a driver with shorter request time-outs for the
    // held-answer case (false: that case is skipped).
    virtual Reply call(const std::string& command, const util::Json& args, bool short_timeouts) = 0;
    virtual bool has_short_timeouts() const = 0;
};

// The command's argument cases, then the shared service answers, then a call
// without a session.
void run_command_table(Driver& driver, const CommandCases& table);
// Every class of service answer with all its variants and every
// passed-through code, for one row.
void run_every_answer(Driver& driver, const CommandCases& table);

}  // namespace quillmorne::testing
