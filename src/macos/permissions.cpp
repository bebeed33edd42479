/*
 * Turns the numeric statuses of the system's privacy services into permission states and report
 * strings. Both ensure functions take the same path: read the status, return at once if it is
 * decided, otherwise pass a completion block from a PermissionChannel to the system's request,
 * block on that channel, and read the status again if no answer came. The report reads the
 * microphone status without asking for access and adds the app's location and the kind of
 * keyboard. That kind is parsed from ioreg text and cached in the object behind fn_mutex_, so
 * callers on several threads share one probe.
 */
#include "macos/permissions.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>

#include "macos/app_bundle.h"
#include "util/text.h"
#include "util/thread_annotations.h"

namespace quillmorne::macos {

using namespace std::chrono_literals;

const char* permission_state_name(PermissionState state) {
    switch (state) {
        case PermissionState::Granted:
            return "Granted";
        case PermissionState::Denied:
            return "Denied";
        case PermissionState::NotDetermined:
            return "NotDetermined";
        // Breaks out so that Unknown and a value outside the enum share the final return. With no
        // default label, a compiler can still warn when a new state is not handled here.
        case PermissionState::Unknown:
            break;
    }
    return "Unknown";
}

// ---------------------------------------------------------------------------
// One-shot channel

struct PermissionChannel::State {
    util::Mutex mutex;
    // At most one of value and closed is ever set, and it is never changed afterwards: the first
    // delivery wins.
    std::optional<bool> value QM_GUARDED_BY(mutex);
    bool closed QM_GUARDED_BY(mutex) = false;
    std::stop_source wake;  // wakes a waiter sleeping on the clock (thread-safe itself)
};

namespace {
// The sending end; closes the channel when the last copy goes away unsent.
class Sender {
  public:
    explicit Sender(std::shared_ptr<void> state, std::function<void(std::optional<bool>)> deliver)
        : state_(std::move(state)), deliver_(std::move(deliver)) {}
    // Runs when the last copy of the block is destroyed. Without it, a block dropped uncalled
    // would leave the waiter sleeping until its deadline.
    ~Sender() {
        if (!sent_) deliver_(std::nullopt);
    }
    void send(bool v) {
        // Set before delivering, so that the destructor does not report a close after a real
        // answer.
        sent_ = true;
        deliver_(v);
    }

  private:
    std::shared_ptr<void> state_;
    std::function<void(std::optional<bool>)> deliver_;
    bool sent_ = false;
};
}  // namespace

PermissionChannel::PermissionChannel() : state_(std::make_shared<State>()) {}

std::function<void(signed char)> PermissionChannel::make_block() {
    // Weak, so a block the system keeps after the wait has ended does not keep the state alive;
    // its late answer finds nothing to lock.
    std::weak_ptr<State> weak = state_;
    // std::function copies its target, so the Sender sits behind a shared_ptr: all copies of the
    // block share one sent_ flag, and destroying one copy does not close the channel while another
    // remains.
    auto sender = std::make_shared<Sender>(nullptr, [weak](std::optional<bool> v) {
        auto s = weak.lock();
        if (!s) return;  // nobody waits any more
        {
            util::MutexLock lock(s->mutex);
            if (s->value || s->closed) return;
            if (v)
                s->value = *v;
            else
                s->closed = true;
        }
        // Requested after the mutex is released, so the woken waiter can take it at once. A stop
        // request stays set, so an answer landing between the waiter's check and its sleep is not
        // lost.
        s->wake.request_stop();
    });
    return [sender](signed char granted) { sender->send(granted != 0); };
}

PermissionAnswer PermissionChannel::wait(platform::Clock& clock,
                                         const std::function<bool()>& cancel) {
    const std::uint64_t deadline = clock.uptime_raw_ns() + 120'000'000'000ULL;
    for (;;) {
        // Deadline and cancel are tested before the stored answer, so a cancel that is already
        // true gives NoAnswer even if the block has fired. cancel runs without the mutex held.
        if (clock.uptime_raw_ns() >= deadline) return PermissionAnswer::NoAnswer;
        if (cancel && cancel()) return PermissionAnswer::NoAnswer;
        {
            util::MutexLock lock(state_->mutex);
            if (state_->value) return *state_->value ? PermissionAnswer::Yes : PermissionAnswer::No;
            if (state_->closed) return PermissionAnswer::NoAnswer;
        }
        clock.sleep_for(200ms, state_->wake.get_token());
        // Looks again right after the sleep, so an answer that came during the slice wins over a
        // deadline or cancel that came in the same slice.
        util::MutexLock lock(state_->mutex);
        if (state_->value) return *state_->value ? PermissionAnswer::Yes : PermissionAnswer::No;
        if (state_->closed) return PermissionAnswer::NoAnswer;
    }
}

// ---------------------------------------------------------------------------
// Ensure functions

namespace {

// Folds 1 and 2 into Denied, while the report keeps them apart as "restricted" and "denied". Any
// status outside 1 to 3 gives the caller's `undecided`.
PermissionState microphone_state_of(std::int64_t status, PermissionState undecided) {
    switch (status) {
        case 1:
        case 2:
            return PermissionState::Denied;
        case 3:
            return PermissionState::Granted;
        default:
            return undecided;
    }
}

}  // namespace

Permissions::Permissions(const platform::Ports& ports, std::shared_ptr<LateBound> late_bound)
    : clock_(ports.clock),
      system_info_(ports.system_info),
      privacy_(ports.privacy),
      accessibility_(ports.accessibility),
      machine_(ports.machine_info),
      process_(ports.process),
      late_bound_(std::move(late_bound)) {}

PermissionState Permissions::ensure_microphone_permission(const std::function<bool()>& cancel) {
    auto& privacy = *privacy_;
    if (!privacy.capture_device_class_present()) return PermissionState::Unknown;
    auto status = privacy.microphone_authorization_status();
    if (status >= 1 && status <= 3)
        return microphone_state_of(status, PermissionState::NotDetermined);
    // Local to this call: once it returns, the state is gone and a late answer is dropped by the
    // block's weak pointer.
    PermissionChannel channel;
    privacy.request_microphone_access(channel.make_block());
    switch (channel.wait(*clock_, cancel)) {
        case PermissionAnswer::Yes:
            return PermissionState::Granted;
        case PermissionAnswer::No:
            return PermissionState::Denied;
        case PermissionAnswer::NoAnswer:
            break;
    }
    // No answer can mean a timeout, a cancel or a dropped block, and the user may still have
    // decided meanwhile. A status of 3 now gives Granted, 0 gives NotDetermined.
    return microphone_state_of(privacy.microphone_authorization_status(),
                               PermissionState::NotDetermined);
}

PermissionState Permissions::ensure_audio_capture_permission(const std::function<bool()>& cancel) {
    const auto& tcc = late_bound_->tcc_functions();
    if (!tcc.available) return PermissionState::Unknown;
    // The numbering differs from the microphone's: here 0 is granted and 1 is denied, and any
    // other value leads to a request.
    auto first = tcc.preflight(kAudioCaptureService);
    if (first == 0) return PermissionState::Granted;
    if (first == 1) return PermissionState::Denied;
    PermissionChannel channel;
    tcc.request(kAudioCaptureService, channel.make_block());
    switch (channel.wait(*clock_, cancel)) {
        case PermissionAnswer::Yes:
            return PermissionState::Granted;
        case PermissionAnswer::No:
            return PermissionState::Denied;
        case PermissionAnswer::NoAnswer:
            break;
    }
    auto again = tcc.preflight(kAudioCaptureService);
    if (again == 0) return PermissionState::Granted;
    if (again == 1) return PermissionState::Denied;
    return PermissionState::NotDetermined;
}

// ---------------------------------------------------------------------------
// Report

std::string app_location_for(const std::optional<std::filesystem::path>& bundle,
                             const std::optional<std::string>& home) {
    if (!bundle) return "applications";
    std::string text = util::utf8_lossy(bundle->native());
    // Tested before the /Applications/ prefixes, so a translocated path is recognised wherever it
    // lies. A bundle run from a mounted volume is reported the same way.
    if (text.find("/AppTranslocation/") != std::string::npos) return "translocated";
    if (util::starts_with(text, "/Volumes/")) return "translocated";
    // The closing slash matters: "/Applications/X.app" matches, "/ApplicationsOld/X.app" does not.
    if (util::starts_with(text, "/Applications/")) return "applications";
    if (home && util::is_valid_utf8(*home) && util::starts_with(text, *home + "/Applications/"))
        return "applications";
    return "elsewhere";
}

namespace {

// Strips ioreg's tree bars and quotes from both ends of a key: `| | "VendorID"` becomes
// `VendorID`.
std::string_view trim_key_decoration(std::string_view s) {
    auto deco = [](char c) { return c == ' ' || c == '"' || c == '|'; };
    while (!s.empty() && deco(s.front())) s.remove_prefix(1);
    while (!s.empty() && deco(s.back())) s.remove_suffix(1);
    return s;
}

std::string fn_usage_name(const std::optional<platform::CfValue>& value) {
    if (!value || value->type != platform::CfValue::Type::Number || !value->integer)
        return "unknown";
    switch (*value->integer) {
        case 0:
            return "none";
        case 1:
            return "input_source";
        case 2:
            return "emoji";
        case 3:
            return "dictation";
        default:
            return "unknown";
    }
}

}  // namespace

// Returns the first line whose key matches exactly. The line is split at its first '=', so later
// ones stay in the value: `| "VendorID" = 1452` gives `1452`. Quotes around a value are kept.
std::optional<std::string> ioreg_value(std::string_view block, std::string_view key) {
    std::size_t pos = 0;
    while (pos <= block.size()) {
        auto end = block.find('\n', pos);
        std::string_view line =
            block.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        // One past the end stops the loop after the last line; a block ending in a newline just
        // yields one more empty line, which is skipped.
        pos = end == std::string_view::npos ? block.size() + 1 : end + 1;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (trim_key_decoration(util::trim_ascii_space(line.substr(0, eq))) != key) continue;
        return std::string(util::trim_ascii_space(line.substr(eq + 1)));
    }
    return std::nullopt;
}

std::string fn_keyboard_from_listing(std::string_view listing) {
    std::string text = util::utf8_lossy(listing);
    std::string_view all = text;
    int keyboards = 0;
    bool apple = false;
    std::size_t start = 0;
    for (;;) {
        // Each "+-o " marker starts a new registry entry, so properties of one device are never
        // combined with those of another. The text before the first marker is tested as a block
        // too.
        auto next = all.find("+-o ", start);
        std::string_view block = all.substr(
            start, next == std::string_view::npos ? std::string_view::npos : next - start);
        // Usage page 1 with usage 6 is a keyboard in the HID standard. A missing key compares
        // unequal, so such a block is not counted.
        if (ioreg_value(block, "PrimaryUsagePage") == "1" &&
            ioreg_value(block, "PrimaryUsage") == "6") {
            ++keyboards;
            // One match is enough: a built-in keyboard next to another maker's external one gives
            // "apple".
            if (ioreg_value(block, "VendorID") == "1452" || ioreg_value(block, "Built-In") == "Yes")
                apple = true;
        }
        if (next == std::string_view::npos) break;
        start = next + 4;
    }
    if (keyboards == 0) return "none";
    return apple ? "apple" : "other";
}

std::string Permissions::fn_keyboard() {
    auto& clock = *clock_;
    // The probe runs under the lock, so a second caller waits for its answer.
    util::MutexLock lock(fn_mutex_);
    std::uint64_t now = clock.uptime_raw_ns();
    // Whole seconds are compared, so an answer 9.9 s old is reused and one 10.0 s old is not. The
    // first test keeps the unsigned subtraction from wrapping.
    if (fn_taken_ns_ && (now < *fn_taken_ns_ || (now - *fn_taken_ns_) / 1'000'000'000ULL <= 9))
        return fn_answer_;
    // Stands when ioreg cannot be started, and is cached like a real answer. A listing that names
    // no keyboard gives "none" instead.
    std::string answer = "apple";
    auto child = process_->spawn({"/usr/sbin/ioreg", "-r", "-c", "IOHIDDevice", "-l", "-w", "0"},
                                 platform::SpawnOptions{true});
    if (child) {
        // Output is read before waiting, as a child blocked on a full pipe would never exit.
        std::string out = child.value()->read_stdout();
        (void)child.value()->wait();
        answer = fn_keyboard_from_listing(out);
    }
    // Read again, so the age counts from the end of the probe, not from its start.
    fn_taken_ns_ = clock.uptime_raw_ns();
    fn_answer_ = answer;
    return answer;
}

util::Json Permissions::get_macos_permissions(bool hotkeys) {
    util::Json report = util::Json::object();
    report["applicable"] = true;
    // Also stands when the capture class is absent, where ensure_microphone_permission returns
    // Unknown.
    std::string microphone = "not_determined";
    if (privacy_->capture_device_class_present()) {
        switch (privacy_->microphone_authorization_status()) {
            case 1:
                microphone = "restricted";
                break;
            case 2:
                microphone = "denied";
                break;
            case 3:
                microphone = "granted";
                break;
            default:
                break;
        }
    }
    report["microphone"] = microphone;
    report["accessibility"] = accessibility_->is_process_trusted();
    report["hotkeys"] = hotkeys;
    report["fnKeyAction"] =
        fn_usage_name(machine_->preference_value("AppleFnUsageType", "com.apple.HIToolbox"));
    std::optional<std::string> home;
    if (const char* h = std::getenv("HOME")) home = h;
    // Stays empty when the executable's path cannot be read, which app_location_for reports as
    // "applications".
    std::optional<std::filesystem::path> bundle;
    if (auto exe = system_info_->executable_path()) bundle = bundle_path_of(*exe);
    report["appLocation"] = app_location_for(bundle, home);
    // May block while ioreg runs, here or in another caller that holds the lock.
    report["fnKeyboard"] = fn_keyboard();
    report["inputMonitoring"] = privacy_->input_monitoring_granted();
    return report;
}

util::Result<bool> Permissions::request_macos_permission(const std::string& kind) {
    if (kind == "input_monitoring") return privacy_->request_input_monitoring();
    if (kind == "accessibility") return accessibility_->is_process_trusted_with_prompt();
    return util::make_error("unknown permission: " + util::excerpt(kind));
}

}  // namespace quillmorne::macos
