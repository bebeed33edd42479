#pragma once
// Values built once per process on first use and kept: the two run-time panel
// classes and the late-bound system functions (privacy database, process
// taps, responsible process). Nothing here reports an error: anything missing
// shows as none or as available = false, and every user has its fallback.
//
// Threads: any thread; simultaneous first callers wait for the one build.
// The panel classes are asked for on the main thread, where windows are
// configured.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio_hardware.h"
#include "platform/panels.h"
#include "platform/ports.h"

namespace quillmorne::macos {

inline constexpr const char* kBubblePanelClassName = "QuillmorneBubblePanel";
inline constexpr const char* kMeetingPanelClassName = "QuillmorneMeetingPanel";
inline constexpr const char* kTccFrameworkPath =
    "/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC";
inline constexpr const char* kAudioCaptureService = "kTCCServiceAudioCapture";

struct TccFunctions {
    bool available = false;
    // TCCAccessPreflight(service, null): 0 granted, 1 denied, else undecided.
    std::function<std::int32_t(const std::string& service)> preflight;
    // TCCAccessRequest(service, null, completion); the completion may run
    // later on another thread.
    std::function<void(const std::string& service, std::function<void(signed char)> completion)>
        request;
};

struct ProcessTapFunctions {
    bool available = false;
    std::function<std::int32_t(const platform::ProcessTapDescription&, platform::AudioObjectId&)>
        create;
    std::function<std::int32_t(platform::AudioObjectId)> destroy;
};

// The five once-cells, built on first use over the ports the object was
// given and kept as long as it lives (the app keeps one for its whole run).
class LateBound {
  public:
    explicit LateBound(const platform::Ports& ports);

    std::optional<platform::ObjcClass> bubble_panel_class();
    std::optional<platform::ObjcClass> meeting_panel_class();
    const TccFunctions& tcc_functions();
    const ProcessTapFunctions& process_tap_functions();
    // None when the function is missing or answers 0 or less.
    std::optional<std::int32_t> responsible_pid(std::int32_t pid);

  private:
    std::shared_ptr<platform::Panels> panels_;
    std::shared_ptr<platform::Privacy> privacy_;
    std::shared_ptr<platform::AudioHardware> audio_;
    std::once_flag bubble_once_, meeting_once_, tcc_once_, tap_once_, responsibility_once_;
    std::optional<platform::ObjcClass> bubble_;
    std::optional<platform::ObjcClass> meeting_;
    TccFunctions tcc_;
    ProcessTapFunctions taps_;
    bool responsibility_found_ = false;
};

namespace detail {
// One panel class: an existing class of that name is reused; otherwise an
// NSPanel subclass answering the two questions is registered. None when
// NSPanel is missing, the pair cannot be made or a method cannot be added.
std::optional<platform::ObjcClass> make_panel_class(platform::Panels& panels,
                                                    const std::string& name, bool can_become_key,
                                                    bool can_become_main);
// The functions keep the ports they call alive.
TccFunctions load_tcc_spi(const std::shared_ptr<platform::Privacy>& privacy);
ProcessTapFunctions load_process_tap_symbols(platform::Privacy& privacy,
                                             const std::shared_ptr<platform::AudioHardware>& audio);
bool load_responsibility_symbol(platform::Privacy& privacy);
}  // namespace detail

}  // namespace quillmorne::macos
