#pragma once
// Screen stills (ScreenCaptureKit and the CoreGraphics display calls), raw:
// the caller picks the display, the size and what to leave out, and turns
// the image into a JPEG itself.
//
// Threads: any thread; calls may overlap. The waits are the port's: each
// call answers within the given time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmorne::platform {

struct ShareableDisplay {
    std::uint32_t display_id = 0;
    double width = 0;  // points
    double height = 0;
};
struct ShareableContent {
    std::vector<ShareableDisplay> displays;
    std::vector<std::int32_t> application_pids;  // the running applications' process ids
};
struct ScreenshotRequest {
    std::uint32_t display_id = 0;
    std::vector<std::int32_t> excluded_pids;  // applications left out
    std::uint32_t width = 0;                  // pixels
    std::uint32_t height = 0;
    bool shows_cursor = false;
};
// The captured image drawn into an RGBA bitmap (8 bits per component,
// premultiplied alpha last, rows of 4 × width bytes).
struct ScreenImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};
enum class ScreenAnswer { Delivered, Nil, TimedOut };

class ScreenCapture {
  public:
    virtual ~ScreenCapture() = default;
    // CGPreflightScreenCaptureAccess: never asks.
    virtual bool preflight_access() = 0;
    // Whether an Objective-C class exists ("SCShareableContent", "NSArray",
    // "SCContentFilter", "SCStreamConfiguration", "SCScreenshotManager").
    virtual bool class_present(const std::string& name) = 0;
    // Shareable content without desktop windows, on-screen windows only.
    virtual ScreenAnswer shareable_content(std::chrono::nanoseconds wait,
                                           ShareableContent& out) = 0;
    // CGGetDisplaysWithPoint with room for one display: the display when
    // exactly one holds the point.
    virtual std::optional<std::uint32_t> display_with_point(double x, double y) = 0;
    virtual std::uint32_t main_display() = 0;
    virtual ScreenAnswer capture_image(const ScreenshotRequest& request,
                                       std::chrono::nanoseconds wait, ScreenImage& out) = 0;
};

}  // namespace quillmorne::platform
