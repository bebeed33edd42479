// Rows of the meeting sessions: meeting mode, call offers, hot keys, the
// meeting window, its surfaces and glass, and the meeting's permissions.
// Each row works through the managed owner of its concern.

#include <cmath>
#include <limits>

#include "commands/commands.h"
#include "meeting/call_detection.h"
#include "meeting/mac_permissions.h"
#include "meeting/meeting_config.h"
#include "meeting/meeting_core.h"
#include "meeting/meeting_hot_keys.h"
#include "meeting/meeting_window.h"
#include "meeting/surfaces.h"

namespace quillmorne::commands {
namespace {

// The window, calls and hot-keys helpers all pass the same name, "state"; the type argument is
// what picks the owner. A new owner therefore needs its own type here, not a new name.
meeting::MeetingWindow& meeting_window(Call& call) {
    return call.state<meeting::MeetingWindow>("state");
}
meeting::MeetingCalls& meeting_calls(Call& call) {
    return call.state<meeting::MeetingCalls>("state");
}
meeting::MeetingHotKeys& meeting_hot_keys(Call& call) {
    return call.state<meeting::MeetingHotKeys>("state");
}

// Reads one colour channel, 0 to 255. The range is tested on the wide integer before the cast,
// because the cast alone would wrap 256 to 0 and 300 to 44. So 255 passes, and 256 is refused with
// "invalid value: integer `256`, expected u8".
std::uint8_t channel(const Fields& f, std::string_view name) {
    const auto v = f.unsigned_integer(name);
    if (v > 255)
        detail::mismatch("invalid value: integer `" + std::to_string(v) + "`, expected u8");
    return static_cast<std::uint8_t>(v);
}

// The channels are filled by position and read from left to right, so with several bad ones the
// first in the order red, green, blue, alpha is reported.
const RecordSpec<meeting::Tint> kTint{
    "Tint", {"red", "green", "blue", "alpha"}, [](const Fields& f) {
        return meeting::Tint{channel(f, "red"), channel(f, "green"), channel(f, "blue"),
                             channel(f, "alpha")};
    }};

// JSON numbers are finite; a value that is not one is refused like a wrong type.
double finite(const Fields& f, std::string_view name) {
    const double v = f.number(name);
    // One test covers NaN and both infinities. A NaN let through would make each later ordered
    // comparison false, and so slip past a bounds check without a sign.
    if (!std::isfinite(v))
        detail::mismatch("invalid value: floating point `" + std::to_string(v) +
                         "`, expected a finite f64");
    return v;
}

// The sign is not judged here: an x of -20 is handed on as it stands. What this reader adds to the
// plain number type is that all four values are finite.
const RecordSpec<meeting::Surface> kSurface{
    "Surface", {"x", "y", "width", "height"}, [](const Fields& f) {
        return meeting::Surface{finite(f, "x"), finite(f, "y"), finite(f, "width"),
                                finite(f, "height")};
    }};

// Both ends are read with the surface reader, so they obey the same finite rule as a surface in a
// layout.
const RecordSpec<meeting::GlassTravel> kTravel{
    "GlassTravel", {"from", "to", "durationMs", "curve"}, [](const Fields& f) {
        meeting::GlassTravel t;
        t.from = f.record("from", kSurface);
        t.to = f.record("to", kSurface);
        t.duration_ms = f.number("durationMs");
        const Json curve = f.any("curve");
        // The type is tested before the length because size() also counts the members of an
        // object: one with four members would pass the length test alone.
        if (!curve.is_array()) detail::wrong_type(curve, "an array of length 4");
        // Exactly four numbers are wanted, neither padded nor cut: three give "invalid length 3,
        // expected an array of length 4". The copy loop below relies on this, as it indexes 0 to 3
        // without a further test.
        if (curve.size() != 4)
            detail::mismatch("invalid length " + std::to_string(curve.size()) +
                             ", expected an array of length 4");
        for (std::size_t i = 0; i < 4; ++i) t.curve[i] = detail::decode_number(curve[i]);
        return t;
    }};

// For the calls that return a bare Status: they have no value to hand to the page, just success or
// an error.
Answer null_or_error(const util::Status& status) { return Answer::from(status); }

}  // namespace

// The rows read their arguments before they reach for an owner, so a call with a malformed
// argument is refused before anything has been changed. Keep that order in new rows. The names are
// also the keys by which the reference table finds its text, so a renamed row needs its entry
// renamed too.
void register_meeting_commands(CommandTable& table) {
    namespace m = meeting;

    // ---- meeting mode ----
    table.add("meeting_configure", Mode::Async, [](Call& call) {
        const bool enabled = call.boolean("enabled");
        const bool detect = call.boolean("detect");
        const bool hotkey = call.boolean("hotkey");
        auto open_key = call.optional_text("openKey");
        const bool protect = call.boolean("protected");
        // Applying the settings touches the core, the window, the calls and the hot keys, so the
        // four owners are gathered here and handed over together.
        const m::MeetingMode mode{call.state<m::MeetingCore>("state"), meeting_window(call),
                                  meeting_calls(call), meeting_hot_keys(call)};
        // Three of the flags stand side by side as plain bools: swapping enabled, detect and
        // hotkey would still compile, so keep the order in step with the declaration.
        m::apply_meeting_config(call.app(), mode, enabled, detect, hotkey, open_key, protect);
        return Answer::success();
    });

    // ---- calls and offers ----
    table.add("meeting_current_call", Mode::Async, [](Call& call) {
        return Answer::success(m::meeting_current_call(meeting_calls(call)));
    });
    table.add("meeting_take_pending", Mode::Sync, [](Call& call) {
        return Answer::success(m::meeting_take_pending(meeting_calls(call)));
    });
    table.add("meeting_decline_offer", Mode::Sync, [](Call& call) {
        auto app_name = call.text("appName");
        m::meeting_decline_offer(meeting_calls(call), app_name);
        return Answer::success();
    });

    // ---- hot keys ----
    table.add("meeting_question_keys", Mode::Async, [](Call& call) {
        const bool enabled = call.boolean("enabled");
        m::meeting_question_keys(call.app(), meeting_hot_keys(call), enabled);
        return Answer::success();
    });
    table.add("meeting_hotkeys_taken", Mode::Sync, [](Call& call) {
        return Answer::success(m::meeting_hotkeys_taken(meeting_hot_keys(call)));
    });

    // ---- the meeting window ----
    table.add("meeting_open_window", Mode::Async, [](Call& call) {
        const bool protect = call.boolean("protected");
        return null_or_error(m::meeting_open_window(call.app(), meeting_window(call), protect));
    });
    table.add("meeting_close_window", Mode::Async, [](Call& call) {
        m::meeting_close_window(call.app(), meeting_window(call));
        return Answer::success();
    });
    table.add("meeting_window_ready", Mode::Sync, [](Call& call) {
        // The label comes from the invocation and not from an argument, so the page does not get
        // to name its own window. The keyboard, layout and glass motion rows pass it in the same
        // way.
        return null_or_error(m::meeting_window_ready(call.app(), meeting_window(call),
                                                     call.invocation().window_label));
    });
    table.add("meeting_keyboard", Mode::Sync, [](Call& call) {
        const bool held = call.boolean("held");
        return null_or_error(m::meeting_keyboard(call.app(), meeting_window(call),
                                                 call.invocation().window_label, held));
    });
    table.add("meeting_set_protected", Mode::Sync, [](Call& call) {
        const bool protect = call.boolean("protected");
        return null_or_error(m::meeting_set_protected(call.app(), meeting_window(call), protect));
    });
    table.add("meeting_show_in_app", Mode::Sync, [](Call& call) {
        auto id = call.optional_text("meetingId");
        return null_or_error(m::meeting_show_in_app(call.app(), id));
    });

    // ---- surfaces and glass ----
    table.add("meeting_layout", Mode::Sync, [](Call& call) {
        // The whole list is decoded before the layout is touched: one bad surface refuses the
        // call, and no part of the list is applied.
        auto surfaces = call.records("surfaces", kSurface);
        auto tint = call.optional_record("tint", kTint);
        // The surfaces belong to the meeting window's owner. Layout, pointer and glass motion all
        // reach them through it, and so work on the same state.
        return null_or_error(m::meeting_layout(call.app(), meeting_window(call).surfaces(),
                                               call.invocation().window_label, std::move(surfaces),
                                               tint));
    });
    table.add("meeting_pointer_held", Mode::Sync, [](Call& call) {
        const bool held = call.boolean("held");
        m::meeting_pointer_held(meeting_window(call).surfaces(), held);
        return Answer::success();
    });
    table.add("meeting_glass_info", Mode::Sync,
              [](Call&) { return Answer::success(m::meeting_glass_info()); });
    table.add("meeting_glass_motion", Mode::Sync, [](Call& call) {
        auto travels = call.records("travels", kTravel);
        auto tint = call.optional_record("tint", kTint);
        // Unlike the layout row, this one has a value to return, the start time the reference
        // lists as startAt, so the result goes to the answer whole.
        return Answer::from(m::meeting_glass_motion(call.app(), meeting_window(call).surfaces(),
                                                    call.invocation().window_label,
                                                    std::move(travels), tint));
    });

    // ---- permissions ----
    table.add("meeting_permissions", Mode::Async, [](Call& call) {
        return Answer::success(m::meeting_permissions(call.state<m::MeetingPermissions>("state")));
    });
    // The system's question may stay open up to 120 s: never on a command worker.
    table.add("meeting_request_permission", Mode::Blocking, [](Call& call) {
        auto kind = call.text("kind");
        // The kind is passed on as plain text and not checked here; which kinds exist is the
        // business of the call below.
        return Answer::from(
            m::meeting_request_permission(call.state<m::MeetingPermissions>("state"), kind));
    });
}

}  // namespace quillmorne::commands
