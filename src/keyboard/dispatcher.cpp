#include "keyboard/dispatcher.h"

#include "logging/log.h"
#include "macos/native_log.h"

namespace quillmorne::keyboard {

namespace {

constexpr std::uint64_t kBlockedReportGapNs = 15'000'000'000;

std::string_view escape_mode_name(std::uint32_t code) {
    switch (code) {
        case 1:
            return "cancel_processing";
        case 2:
            return "dismiss_fallback";
        case 3:
            return "cancel_recording";
        default:
            return "off";
    }
}

}  // namespace

std::optional<std::int32_t> secure_input_holder_pid(platform::Workspace& workspace) {
    auto entry = workspace.session_secure_input_entry();
    if (!entry) return std::nullopt;
    if (entry->value && *entry->value > 0) return *entry->value;
    return 0;
}

void run_hook_event_emitter(MessageReceiver receiver, shell::App& app, DispatcherPorts ports) {
    std::optional<std::uint64_t> last_blocked_ns;
    while (auto message = receiver.receive()) {
        switch (message->kind) {
            case HookMessage::Kind::Studio: {
                // The pages hear of the key first; the log line (a file
                // write) follows.
                (void)app.emit("studio-mode-ptt", util::Json{{"source", kStudioSource},
                                                             {"mode", message->mode},
                                                             {"phase", message->phase},
                                                             {"vk", message->vk}});
                std::string line = "[studio] phase=";
                line += message->phase;
                line += " mode=";
                line += message->mode;
                line += " vk=";
                line += std::to_string(message->vk);
                line += " source=";
                line += kStudioSource;
                logging::append_log_line(macos::native_line(line));
                break;
            }
            case HookMessage::Kind::EscapeAction:
                (void)app.emit("escape-action",
                               util::Json{{"mode", escape_mode_name(message->escape_mode)},
                                          {"token", message->token}});
                break;
            case HookMessage::Kind::ShortcutCaptured:
                (void)app.emit("mouse-shortcut-captured",
                               util::Json{{"setting", message->setting}, {"vk", message->vk}});
                break;
            case HookMessage::Kind::ShortcutBlocked: {
                const auto now = ports.clock->uptime_raw_ns();
                if (last_blocked_ns && now - *last_blocked_ns < kBlockedReportGapNs) break;
                auto holder = secure_input_holder_pid(*ports.workspace);
                if (!holder || *holder == ports.own_pid) break;
                last_blocked_ns = now;
                std::optional<std::string> name;
                if (*holder >= 1) name = ports.workspace->localized_name_for_pid(*holder);
                logging::append_log_line(
                    "[ptt-lifecycle] shortcut key blocked by Secure Input (holder=" +
                    std::to_string(*holder) + ")");
                (void)app.emit("shortcut-blocked",
                               util::Json{{"app", name ? util::Json(*name) : util::Json(nullptr)}});
                break;
            }
            case HookMessage::Kind::Stop:
                return;
        }
    }
}

}  // namespace quillmorne::keyboard
