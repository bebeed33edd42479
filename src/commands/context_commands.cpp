// Rows of the focused-application context.

#include "commands/commands.h"
#include "context/context_detector.h"

namespace quillmorne::commands {

namespace {

// Snapshot kept as the latest, with the probe built from its capture times.
struct Probed {
    // probe_with moves the snapshot in here only after the probe has been built from it.
    context::AppContext snapshot;
    util::Json probe;
};

// Stores a new snapshot under the given reason and reads the capture's clock on both sides of that
// call, so the probe gets the time span in which the snapshot was taken. Moving either clock read
// across the store call would falsify that span.
Probed probe_with(context::ContextDetector& detector, const char* reason) {
    auto& capture = *detector.focus_capture();
    const auto start = capture.now_unix_ms();
    auto snapshot = detector.store_context_snapshot(reason);
    const auto end = capture.now_unix_ms();
    // Reads the snapshot, so it has to run before the move in the return below.
    auto probe = context::probe_focused_target(snapshot, start, end, capture.own_pid());
    return Probed{std::move(snapshot), std::move(probe)};
}

}  // namespace

void register_context_commands(CommandTable& table) {
    table.add("get_recording_context", Mode::Async, [](Call& call) {
        auto& detector = call.state<context::ContextDetector>("detector");
        auto probed = probe_with(detector, context::kReasonRecordingStart);
        Json answer = Json::object();
        answer["appContext"] = context::to_json(probed.snapshot);
        answer["probe"] = std::move(probed.probe);
        return Answer::success(std::move(answer));
    });
    // Answers the probe alone, yet the snapshot behind it has still been stored by the detector.
    table.add("get_probe_result", Mode::Async, [](Call& call) {
        auto& detector = call.state<context::ContextDetector>("detector");
        return Answer::success(probe_with(detector, context::kReasonProbe).probe);
    });
    // Stores a snapshot too, but skips probe_with: no clock reads and no probe.
    table.add("get_active_app_context", Mode::Sync, [](Call& call) {
        auto& detector = call.state<context::ContextDetector>("detector");
        return Answer::success(
            context::to_json(detector.store_context_snapshot(context::kReasonQuery)));
    });
}

}  // namespace quillmorne::commands
