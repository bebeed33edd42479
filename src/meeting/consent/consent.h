#pragma once
// The consent message: posts a text of the meeting page's into the chat of
// the call going on (Zoom, or Google Meet in a browser). It raises the call's
// window, activates the application, opens the chat with its shortcut,
// checks that an editable field has the focus, delivers the text through
// text insertion, sends it with Return and gives the focus back to the
// application that had it.
//
// Answers the call's label ("Google Meet" or "Zoom") or a plain failure text:
// "no_call", "unsupported" or "failed:" and a code ("message",
// "accessibility", "activate", "field", "paste" or the delivery's reason).
// Right before every key it posts, the call application must still be
// frontmost; otherwise it stops with "failed:activate" instead of typing
// into another application.
//
// Threads: blocks for seconds (its pauses and waits run on the platform
// clock): a blocking worker, never a command worker or the main thread.
// Keeps no state; two calls are not kept apart.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "inject/text_insertion.h"
#include "macos/runtime_info.h"
#include "meeting/call_detection.h"
#include "platform/accessibility.h"
#include "platform/clock.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace quillmorne::meeting::consent {

inline constexpr std::size_t kMaxMessageChars = 500;

struct ConsentDeps {
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<platform::Accessibility> accessibility;
    macos::RuntimeInfo* runtime = nullptr;     // frontmost pid, text attributes
    inject::TextInserter* inserter = nullptr;  // activation, keys, delivery
    // The current call (call detection's reading), or none.
    std::function<std::optional<DetectedCall>()> current_call;
    runtime::MainQueue* main = nullptr;  // for the delivery's key-layout lookup
};

// meeting_post_consent: the call's label, or the failure text as the error.
util::Result<std::string> post_consent(const ConsentDeps& deps, std::string_view message);

// The application is frontmost, its focused window has a title (with `meet`:
// one holding "meet") and its focused element is an editable text role.
bool focused_field_check(const ConsentDeps& deps, std::int32_t pid, bool meet);

}  // namespace quillmorne::meeting::consent
