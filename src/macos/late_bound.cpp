/*
 * Resolves optional system features at run time, so that a system without them gets an empty
 * answer instead of a failure. The functions in detail do the building: one registers panel
 * classes, the others look symbols up and wrap the port calls. Each LateBound getter runs its
 * builder under its own once-flag and afterwards returns the stored result. A feature found
 * missing is therefore not looked for again by that object.
 */
#include "macos/late_bound.h"

namespace quillmorne::macos {

namespace detail {

std::optional<platform::ObjcClass> make_panel_class(platform::Panels& panels,
                                                    const std::string& name, bool can_become_key,
                                                    bool can_become_main) {
    // The Objective-C runtime allows one class per name in a process, so a second LateBound object
    // has to pick up the class the first one registered.
    if (auto existing = panels.lookup_class(name)) return existing;
    auto superclass = panels.lookup_class("NSPanel");
    if (!superclass) return std::nullopt;
    auto cls = panels.allocate_class_pair(superclass, name);
    if (!cls) return std::nullopt;
    // A pair whose methods are incomplete must never be registered.
    if (!panels.add_bool_method(cls, "canBecomeKeyWindow", can_become_key) ||
        !panels.add_bool_method(cls, "canBecomeMainWindow", can_become_main)) {
        // Disposal is for a pair that is not yet registered, so both methods must be in place
        // before the registration below.
        panels.dispose_class_pair(cls);
        return std::nullopt;
    }
    panels.register_class_pair(cls);
    return cls;
}

TccFunctions load_tcc_spi(const std::shared_ptr<platform::Privacy>& privacy) {
    TccFunctions out;
    auto library = privacy->open_library(kTccFrameworkPath);
    if (!library) return out;
    bool preflight = privacy->library_has_symbol(*library, "TCCAccessPreflight");
    bool request = privacy->library_has_symbol(*library, "TCCAccessRequest");
    // Both symbols or nothing: if one is missing, the two std::function members stay empty and
    // calling them would throw. Callers must test available first.
    out.available = preflight && request;
    if (!out.available) return out;
    out.preflight = [privacy](const std::string& service) {
        return privacy->tcc_preflight(service);
    };
    out.request = [privacy](const std::string& service,
                            std::function<void(signed char)> completion) {
        privacy->tcc_request(service, std::move(completion));
    };
    return out;
}

ProcessTapFunctions load_process_tap_symbols(
    platform::Privacy& privacy, const std::shared_ptr<platform::AudioHardware>& audio) {
    ProcessTapFunctions out;
    // These symbols are looked up in the running process, with no library opened first, unlike the
    // privacy functions above.
    bool create = privacy.process_has_symbol("AudioHardwareCreateProcessTap");
    bool destroy = privacy.process_has_symbol("AudioHardwareDestroyProcessTap");
    out.available = create && destroy;
    if (!out.available) return out;
    out.create = [audio](const platform::ProcessTapDescription& d, platform::AudioObjectId& tap) {
        return audio->create_process_tap(d, tap);
    };
    out.destroy = [audio](platform::AudioObjectId tap) { return audio->destroy_process_tap(tap); };
    return out;
}

bool load_responsibility_symbol(platform::Privacy& privacy) {
    return privacy.process_has_symbol("responsibility_get_pid_responsible_for_pid");
}

}  // namespace detail

LateBound::LateBound(const platform::Ports& ports)
    : panels_(ports.panels), privacy_(ports.privacy), audio_(ports.audio_hardware) {}

std::optional<platform::ObjcClass> LateBound::bubble_panel_class() {
    std::call_once(bubble_once_, [this] {
        // This panel can become neither key nor main window, whereas the meeting panel below may
        // become key and so take keyboard input.
        bubble_ = detail::make_panel_class(*panels_, kBubblePanelClassName, false, false);
    });
    return bubble_;
}

std::optional<platform::ObjcClass> LateBound::meeting_panel_class() {
    std::call_once(meeting_once_, [this] {
        meeting_ = detail::make_panel_class(*panels_, kMeetingPanelClassName, true, false);
    });
    return meeting_;
}

const TccFunctions& LateBound::tcc_functions() {
    std::call_once(tcc_once_, [this] { tcc_ = detail::load_tcc_spi(privacy_); });
    return tcc_;
}

const ProcessTapFunctions& LateBound::process_tap_functions() {
    std::call_once(tap_once_,
                   [this] { taps_ = detail::load_process_tap_symbols(*privacy_, audio_); });
    return taps_;
}

std::optional<std::int32_t> LateBound::responsible_pid(std::int32_t pid) {
    std::call_once(responsibility_once_, [this] {
        responsibility_found_ = detail::load_responsibility_symbol(*privacy_);
    });
    // The once-flag covers the symbol lookup alone; the process is asked afresh on each call,
    // since the answer depends on pid.
    if (!responsibility_found_) return std::nullopt;
    std::int32_t answer = privacy_->responsible_pid_for(pid);
    if (answer <= 0) return std::nullopt;
    return answer;
}

}  // namespace quillmorne::macos
