/*
 * Runs one fixed table of page calls against any Drivable backend, so that different shells are
 * held to the same answers and error texts. prepare() adds the probe window and its grants to the
 * context a backend is built from, and invoke() serves the one command the table needs from the
 * program. run_cases() then goes through the rows in order, sends each through ask() and judges
 * the reply with met(). The rows share the backend's state: later ones rely on windows that
 * earlier ones created, so their order matters.
 */
#include "operation_conformance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "shell/operation_names.h"
#include "support/fake_app.h"

namespace quillmorne::shell::conformance {
namespace {

using namespace std::chrono_literals;

// A backend answering; not one of the system's own intervals.
constexpr auto kPatience = 20s;

// Turns the asynchronous delivery into a plain result: success flag and value or error. With no
// reply in time it gives a failure with the text "<no answer>", which contains none of the error
// parts the table looks for, so silence cannot pass as an expected error.
std::pair<bool, Json> ask(Drivable& backend, const std::string& caller, const std::string& op,
                          const Json& args) {
    auto answer = std::make_shared<testing::RecordingResponder>();
    Invocation call;
    call.command = op;
    call.args = args;
    call.window_label = caller;
    call.responder = answer;
    backend.deliver(std::move(call));
    auto reply = answer->take(kPatience);
    if (!reply) return {false, Json("<no answer>")};
    return {reply->ok, std::move(reply->value)};
}

using Check = bool (*)(const Json&);

// When ok is true, value is compared first and check is used if there is no value; with neither,
// any success will do. error_part matters for failures alone.
struct Expect {
    bool ok = true;
    std::optional<Json> value;  // exact answer
    Check check = nullptr;      // or a property of it
    std::string error_part;     // a part of the error text
};

// These three fill Expect by position and so depend on the order of its fields. ok(nullptr) stores
// a JSON null and demands exactly that answer, which differs from std::nullopt, where no value is
// compared.
Expect ok(Json value) { return {true, std::move(value), nullptr, {}}; }
// Check is a plain function pointer, so a lambda passed here cannot capture anything.
Expect ok_where(Check check) { return {true, std::nullopt, check, {}}; }
Expect fails(std::string part) { return {false, std::nullopt, nullptr, std::move(part)}; }

// Rows are written by position too. One that needs eventually has to spell out the caller before
// it, even when that is the default "probe".
struct Case {
    std::string op;
    Json args;
    Expect expect;
    // The window that prepare() configures. An operation without a label acts on its caller, so
    // this is also the default target.
    std::string caller = "probe";
    // The effect shows on a later loop turn (closing, a window manager): asked
    // again until it holds.
    bool eventually = false;
};

// The success flag decides first: an error is not forgiven by a matching value. A failure must
// carry a text containing error_part, so "no window nowhere" may stand inside a longer message,
// while an error that is not a text fails the row.
bool met(const Expect& e, const std::pair<bool, Json>& got) {
    if (got.first != e.ok) return false;
    if (!e.ok) {
        return got.second.is_string() &&
               got.second.get<std::string>().find(e.error_part) != std::string::npos;
    }
    if (e.value) return got.second == *e.value;
    if (e.check) return e.check(got.second);
    return true;
}

// An answer that is not a list counts as not having the label, so the rows that expect a label to
// be gone rely on the backend really returning a list.
bool has_label(const Json& labels, const char* label) {
    return labels.is_array() &&
           std::find(labels.begin(), labels.end(), Json(label)) != labels.end();
}

bool is_point(const Json& v) {
    // Exactly two members are accepted, so a point that carries an extra field fails.
    return v.is_object() && v.size() == 2 && v["x"].is_number() && v["y"].is_number();
}

// Checks ranges instead of fixed values, since displays differ between backends: a width above 0
// and a scale factor of at least 1.
bool is_monitor(const Json& v) {
    return v.is_object() && v["name"].is_string() && is_point(v["position"]) &&
           v["size"].is_object() && v["size"]["width"].get<double>() > 0 &&
           v["scaleFactor"].get<double>() >= 1;
}

// Builds the table afresh on each call. The small helpers below shape the arguments, so that a row
// shows just what is special about it.
std::vector<Case> cases() {
    // An empty object, which is a valid set of arguments. JSON null is a separate case with its
    // own row.
    const Json none = Json::object();
    auto label = [](const char* l) { return Json{{"label", l}}; };
    // Takes args by value, so adding the label changes a private copy.
    auto with_label = [](const char* l, Json args) {
        args["label"] = l;
        return args;
    };
    // A complete set of valid options, so that a row for an error differs from a good request in
    // one respect, the one under test.
    auto create = [](const char* l, Json extra = Json::object()) {
        Json options = {{"label", l},   {"url", "probe.html"}, {"title", "Probe"},
                        {"width", 300}, {"height", 200},       {"visible", false}};
        // Entries in extra replace the defaults of the same name: {"width", -1} takes the place of
        // 300, and {"x", ...} is added.
        for (auto& [k, v] : extra.items()) options[k] = v;
        return Json{{"options", options}};
    };
    // Sixteen digits, to be refused. The table accepts fifteen nines, so the limit on ids lies
    // between these two numbers.
    const std::string too_long_channel = "__CHANNEL__:1234567890123456";

    // A row inserted here must leave the state the later ones expect. "probe-a" and "probe-b" are
    // created early, used throughout and closed near the end. The first visibility row passes null
    // arguments and expects false, because the caller "probe" starts hidden. Refused creations use
    // "probe-x", which must not come to exist. Closing answers before it takes effect, so the list
    // of windows is then asked repeatedly until the label is gone, and only after that is "no
    // window probe-a" expected.
    return {
        // The application's identity.
        {"app:name", none, ok("quillmorne")},
        {"app:version", none, ok("0.9.0")},
        {"app:identifier", none, ok_where([](const Json& v) { return v.is_string(); })},

        // Granted but not implemented: one answer for every backend.
        {"window:set-title",
         {{"title", "x"}},
         fails("operation window:set-title is not available")},
        {"clipboard:read-text", none, fails("is not available in this shell")},

        // Arguments that are not an object; no arguments at all.
        {"window:show", Json::array(), fails("arguments must be an object")},
        {"window:show", "main", fails("arguments must be an object")},
        {"window:is-visible", nullptr, ok(false)},

        // Creating windows.
        {"window:create", none, fails("missing `options`")},
        {"window:create", {{"options", Json::array()}}, fails("`options` must be an object")},
        {"window:create", create("a b"), fails("is not valid")},
        {"window:create", create("probe-x", {{"width", -1}}), fails("window size")},
        {"window:create", create("probe-x", {{"width", 1e9}}), fails("window size")},
        {"window:create", create("probe-x", {{"width", "wide"}}),
         fails("`width` must be a number")},
        {"window:create", create("probe-x", {{"x", 1e12}, {"y", 0}}), fails("window position")},
        {"window:create", create("probe-x", {{"visible", "yes"}}), fails("must be a boolean")},
        {"window:create", create("probe"), fails("already exists")},
        {"window:create", create("probe-a", {{"title", "Probe A"}}), ok(nullptr)},
        {"webview:create-webview-window", create("probe-b"), ok(nullptr)},
        {"window:get-all-windows", none, ok_where([](const Json& v) {
             // Asks for the three probe windows and ignores others, because a backend may have
             // windows of its own program open as well.
             return has_label(v, "probe") && has_label(v, "probe-a") && has_label(v, "probe-b");
         })},

        // The target window.
        {"window:is-visible", {{"label", 42}}, fails("`label` must be a text")},
        {"window:is-visible", label("nowhere"), fails("no window nowhere")},
        {"window:show", label("nowhere"), fails("no window nowhere")},
        {"window:close", label("nowhere"), fails("no window nowhere")},
        {"window:start-dragging", label("nowhere"), fails("no window nowhere")},

        // Showing and hiding.
        {"window:is-visible", label("probe-a"), ok(false)},
        {"window:show", label("probe-a"), ok(nullptr)},
        {"window:is-visible", label("probe-a"), ok(true)},
        {"window:hide", label("probe-a"), ok(nullptr)},
        {"window:is-visible", label("probe-a"), ok(false)},
        {"window:set-focus", label("probe-a"), ok(nullptr)},
        {"window:is-focused", label("probe-a"),
         ok_where([](const Json& v) { return v.is_boolean(); })},
        {"window:minimize", label("probe-a"), ok(nullptr)},
        {"window:unminimize", label("probe-a"), ok(nullptr)},
        {"window:is-minimized", label("probe-a"),
         ok_where([](const Json& v) { return v.is_boolean(); })},
        {"window:toggle-maximize", label("probe-a"), ok(nullptr)},
        {"window:internal-toggle-maximize", label("probe-a"), ok(nullptr)},
        {"window:is-maximized", label("probe-a"),
         ok_where([](const Json& v) { return v.is_boolean(); })},

        // Flags.
        {"window:set-always-on-top", label("probe-a"), fails("missing `value`")},
        {"window:set-always-on-top", with_label("probe-a", {{"value", "yes"}}),
         fails("`value` must be a boolean")},
        {"window:set-always-on-top", with_label("probe-a", {{"value", true}}), ok(nullptr)},
        {"window:is-always-on-top", label("probe-a"), ok(true)},
        {"window:set-always-on-top", with_label("probe-a", {{"value", false}}), ok(nullptr)},
        {"window:is-always-on-top", label("probe-a"), ok(false)},
        {"window:set-ignore-cursor-events", with_label("probe-a", {{"value", true}}), ok(nullptr)},
        {"window:set-ignore-cursor-events", with_label("probe-a", {{"value", false}}), ok(nullptr)},
        {"window:set-content-protected", with_label("probe-a", {{"value", 1}}),
         fails("`value` must be a boolean")},
        {"window:set-content-protected", with_label("probe-a", {{"value", true}}), ok(nullptr)},
        {"window:is-decorated", label("probe-a"), ok(true)},
        {"window:is-resizable", label("probe-a"), ok(true)},
        {"window:is-closable", label("probe-a"), ok(true)},
        {"window:is-fullscreen", label("probe-a"), ok(false)},
        {"window:title", label("probe-a"), ok("Probe A")},

        // Geometry, hostile numbers first.
        {"window:set-size", with_label("probe-a", {{"width", "wide"}, {"height", 3}}),
         fails("`width` must be a number")},
        {"window:set-size", with_label("probe-a", {{"width", 0}, {"height", 100}}),
         fails("`width` must be a number from 1 to 100000")},
        {"window:set-size", with_label("probe-a", {{"width", 400}, {"height", 1e300}}),
         fails("`height` must be a number from 1 to 100000")},
        {"window:set-size", with_label("probe-a", {{"width", 400}}), fails("missing `height`")},
        {"window:set-size", with_label("probe-a", {{"width", 400}, {"height", 300}}), ok(nullptr)},
        {"window:set-size",
         with_label("probe-a", {{"width", 400}, {"height", 300}, {"physical", 1}}),
         fails("`physical` must be a boolean")},
        {"window:set-size",
         with_label("probe-a", {{"width", 800}, {"height", 600}, {"physical", true}}), ok(nullptr)},
        {"window:inner-size", label("probe-a"), ok_where([](const Json& v) {
             // Physical pixels: the logical size times the scale factor.
             const double w = v.value("width", 0.0), h = v.value("height", 0.0);
             // Holds for 400 x 300 and for 800 x 600: 800 x 3 and 600 x 4 are both 2400. The size
             // at creation, 300 x 200, gives 900 against 800 and fails, so the row is asked again
             // until a resize has arrived. A missing field reads as 0 and fails the lower bound.
             return w >= 400 && h >= 300 && w * 3 == h * 4;
         }),
         "probe", true},
        {"window:outer-size", label("probe-a"),
         ok_where([](const Json& v) { return v.value("width", 0.0) >= 400; })},
        {"window:set-position", with_label("probe-a", {{"x", "left"}, {"y", 0}}),
         fails("`x` must be a number")},
        {"window:set-position", with_label("probe-a", {{"x", -2e6}, {"y", 0}}),
         fails("`x` must be a number from -1000000 to 1000000")},
        {"window:set-position", with_label("probe-a", {{"x", 10}, {"y", 20}, {"physical", "yes"}}),
         fails("`physical` must be a boolean")},
        {"window:set-position", with_label("probe-a", {{"x", 10}, {"y", 20}}), ok(nullptr)},
        {"window:set-position", with_label("probe-a", {{"x", 10}, {"y", 20}, {"physical", true}}),
         ok(nullptr)},
        {"window:outer-position", label("probe-a"), ok_where(is_point)},
        {"window:inner-position", label("probe-a"), ok_where(is_point)},
        {"window:scale-factor", label("probe-a"),
         ok_where([](const Json& v) { return v.is_number() && v.get<double>() >= 1; })},
        {"window:current-monitor", label("probe-a"), ok_where(is_monitor)},
        {"window:primary-monitor", none, ok_where(is_monitor)},
        {"window:available-monitors", none,
         ok_where([](const Json& v) { return v.is_array() && !v.empty() && is_monitor(v[0]); })},
        {"window:cursor-position", none, ok_where(is_point)},

        // Events.
        {"event:listen", none, fails("missing `event`")},
        {"event:listen", {{"event", 5}}, fails("`event` must be a text")},
        {"event:listen", {{"event", ""}}, fails("not a valid event name")},
        {"event:listen", {{"event", "bad name"}}, fails("not a valid event name")},
        {"event:listen", {{"event", "conformance"}}, ok_where([](const Json& v) {
             // Zero is not accepted as a listener id. The rows after this one refuse ids that are
             // negative, fractional or text, while a well-formed id that nobody holds is answered
             // with success.
             return v.is_number_unsigned() && v.get<std::uint64_t>() > 0;
         })},
        // A page whose window does not exist has nobody to listen for.
        {"event:listen", {{"event", "conformance"}}, fails("no window probe-ghost"), "probe-ghost"},
        {"event:unlisten", {{"event", "conformance"}}, fails("missing `eventId`")},
        {"event:unlisten",
         {{"event", "conformance"}, {"eventId", -1}},
         fails("must be a listener id")},
        {"event:unlisten",
         {{"event", "conformance"}, {"eventId", "1"}},
         fails("must be a listener id")},
        {"event:unlisten",
         {{"event", "conformance"}, {"eventId", 1.5}},
         fails("must be a listener id")},
        {"event:unlisten",
         {{"event", "bad name"}, {"eventId", 1}},
         fails("not a valid event name")},
        {"event:unlisten", {{"event", "conformance"}, {"eventId", 987654321}}, ok(nullptr)},
        {"event:emit", {{"event", "conformance"}, {"payload", {{"a", 1}}}}, ok(nullptr)},
        {"event:emit", {{"event", "no good"}}, fails("not a valid event name")},
        {"event:emit-to", {{"event", "conformance"}}, fails("missing `target`")},
        {"event:emit-to", {{"event", "conformance"}, {"target", "probe-a"}}, ok(nullptr)},

        // Start at login.
        {"autostart:enable", none, ok(nullptr)},
        {"autostart:is-enabled", none, ok(true)},
        {"autostart:disable", none, ok(nullptr)},
        {"autostart:is-enabled", none, ok(false)},

        // Channel references, one rule everywhere.
        {"probe_channel", {{"ref", "__CHANNEL__:7"}}, ok(true)},
        {"probe_channel", {{"ref", "__CHANNEL__:999999999999999"}}, ok(true)},
        {"probe_channel", {{"ref", "__CHANNEL__:0"}}, ok(false)},
        {"probe_channel", {{"ref", too_long_channel}}, ok(false)},
        {"probe_channel", {{"ref", "__CHANNEL__:18446744073709551615"}}, ok(false)},
        {"probe_channel", {{"ref", 7}}, ok(false)},

        // Closing and destroying answer first and act on the next loop turn.
        {"window:close", label("probe-a"), ok(nullptr)},
        {"window:get-all-windows", none,
         ok_where([](const Json& v) { return has_label(v, "probe") && !has_label(v, "probe-a"); }),
         "probe", true},
        {"window:is-visible", label("probe-a"), fails("no window probe-a")},
        {"window:destroy", label("probe-b"), ok(nullptr)},
        {"window:get-all-windows", none,
         ok_where([](const Json& v) { return !has_label(v, "probe-b"); }), "probe", true},
        // A page closes its own window from inside its call.
        {"window:create", create("probe-c"), ok(nullptr)},
        {"window:close", none, ok(nullptr), "probe-c"},
        {"window:get-all-windows", none,
         ok_where([](const Json& v) { return !has_label(v, "probe-c"); }), "probe", true},
    };
}

}  // namespace

// Has to be called before the backend is built from this context. It adds to what is there and
// does not set the product name or version; the identity rows expect "quillmorne" and "0.9.0", so
// the caller must supply those.
void prepare(AppContext& context) {
    WindowOptions probe;
    probe.label = "probe";
    probe.url = "probe.html";
    probe.title = "Probe";
    probe.width = 320;
    probe.height = 240;
    // The row that asks for visibility without arguments expects false and depends on this.
    probe.visible = false;
    context.config.windows.push_back(probe);
    AccessGrant grant;
    // Covers the windows the table creates and also "probe-ghost", which does not exist. Its call
    // thereby passes the access list and fails with "no window probe-ghost" instead of being
    // refused.
    grant.window_patterns = {"probe*"};
    // Grants each named operation, implemented or not, so that a row such as "window:set-title"
    // gets past the access list to the "not available" answer. Grants already present for an
    // operation are kept.
    for (const auto& facility : names::kFacilities) {
        for (auto op : facility.operations)
            context.access.allowed[std::string(op)].push_back(grant);
    }
}

// To be called from the backend's invoke handler. False means the command is not this one and the
// call is untouched; true means it has been answered.
bool invoke(App&, Invocation& call) {
    if (call.command != "probe_channel") return false;
    // Arguments that are not an object become a null reference, since value() may be used on
    // objects only. A missing "ref" gives the same null.
    const Json ref = call.args.is_object() ? call.args.value("ref", Json()) : Json();
    // channel_for may be unset in an Invocation; calling an empty function would throw, so that
    // case counts as no channel.
    auto channel = call.channel_for ? call.channel_for(ref) : nullptr;
    if (channel) (void)channel->send(Json("probe"));
    // The answer is whether the reference was understood, not whether the message arrived: true
    // for "__CHANNEL__:7", false for "__CHANNEL__:0" or the number 7.
    call.responder->resolve(channel != nullptr);
    return true;
}

// Needs a backend that was built after prepare() and is able to answer. This thread waits and
// sleeps between attempts, so the backend's loop must get its turns regardless.
void run_cases(Drivable& backend) {
    for (const auto& c : cases()) {
        // Names the operation, arguments and caller in the failure message, because all rows fail
        // at the same line.
        SCOPED_TRACE(c.op + " " + c.args.dump() + " from " + c.caller);
        // Limits the repeated attempts, not a single wait. An attempt begun just before the
        // deadline may itself wait kPatience, so a row can take up to about 40 seconds.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        auto got = ask(backend, c.caller, c.op, c.args);
        // Rows without eventually are asked once. Those with it are sent again and again, so they
        // must be questions that change nothing, as the size and window-list rows are.
        while (c.eventually && !met(c.expect, got) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            got = ask(backend, c.caller, c.op, c.args);
        }
        // Not fatal, so one run reports every row that fails. A failed creation can make later
        // rows on the same window fail too; the first failure is the one to look at.
        EXPECT_TRUE(met(c.expect, got))
            << "answer: " << (got.first ? "ok " : "error ") << got.second.dump();
    }
}

}  // namespace quillmorne::shell::conformance
