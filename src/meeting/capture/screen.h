#pragma once
// Screen stills for the meeting's screen context: one JPEG of the display
// that shows the meeting window (the application's own windows left out),
// at most 1280 × 720 pixels, with a 32 × 18 grey change signature; and the
// screen-frame task that takes one every 5 s.
//
// Log target of the task: "quillmorne::meeting::screen".

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "meeting/capture/capture_pump.h"
#include "meeting/capture/recording.h"
#include "platform/clock.h"
#include "platform/screen_capture.h"
#include "runtime/owned_thread.h"
#include "util/json.h"
#include "util/result.h"

namespace quillmorne::meeting::capture {

struct DisplayTarget {
    double x = 0, y = 0, width = 0, height = 0;  // global display points
};

struct ScreenStill {
    std::vector<std::uint8_t> jpeg;       // baseline RGB JPEG, quality 70
    std::vector<std::uint8_t> signature;  // 576 bytes: 32 × 18 grey
};

// Errors as the capture describes them ("screen recording is not allowed", ...).
util::Result<ScreenStill> capture_screen_jpeg(platform::ScreenCapture& screen,
                                              const DisplayTarget& target, std::int32_t own_pid);

// Area average from RGBA (4 bytes per pixel) to RGB of the target size.
std::vector<std::uint8_t> convert_bitmap_pixels(const std::vector<std::uint8_t>& rgba,
                                                std::uint32_t sw, std::uint32_t sh,
                                                std::uint32_t tw, std::uint32_t th);
// The still's size for a source of w × h pixels: fits 1280 × 720, never upscaled.
std::pair<std::uint32_t, std::uint32_t> still_size(double w, double h);

// JPEG helpers (libturbojpeg).
util::Result<std::vector<std::uint8_t>> encode_jpeg(const std::vector<std::uint8_t>& rgb,
                                                    std::uint32_t width, std::uint32_t height,
                                                    int quality);
struct RgbImage {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};
std::optional<RgbImage> decode_jpeg(const std::vector<std::uint8_t>& jpeg);
// Linear (triangle) filter resize to exactly w × h.
RgbImage resize_linear(const RgbImage& image, std::uint32_t w, std::uint32_t h);
// The recording's copy: 480 pixels wide, quality 65. None when it cannot be made.
std::optional<std::vector<std::uint8_t>> recording_copy(const std::vector<std::uint8_t>& jpeg);

// {"atMs": n, "jpeg": standard padded Base64}
util::Json serialize_screen_frame(std::uint64_t at_ms, const std::vector<std::uint8_t>& jpeg);
util::Json serialize_frames(
    const std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>& frames);

// ---- the screen-frame task ----
struct ScreenTask {
    std::shared_ptr<platform::Clock> clock;
    EventSink sink;                            // "meeting://frame"
    std::uint64_t origin_ns = 0;               // the capture clock origin
    std::shared_ptr<FrameStore> store;         // "meeting-frames"
    std::shared_ptr<RecordingSlot> recording;  // may be null
    // Takes one still (capture_screen_jpeg with the display target).
    std::function<util::Result<ScreenStill>()> capture;
};

// Body of "meeting-screen": a cycle every 5 s until the stop flag (or token).
void run_screen_frames(const ScreenTask& task, const std::atomic<bool>& stop,
                       const std::atomic<bool>& pause, std::stop_token token = {});

// One running task with its thread. stop() sets the stop flag, joins the
// thread and removes the store's folder with everything in it.
class ScreenWorker {
  public:
    explicit ScreenWorker(ScreenTask task);
    ~ScreenWorker();
    ScreenWorker(const ScreenWorker&) = delete;
    ScreenWorker& operator=(const ScreenWorker&) = delete;
    void pause(bool paused) { pause_.exchange(paused); }
    void stop();
    const ScreenTask& task() const { return task_; }

  private:
    ScreenTask task_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> pause_{false};
    runtime::OwnedThread thread_;
};

}  // namespace quillmorne::meeting::capture
