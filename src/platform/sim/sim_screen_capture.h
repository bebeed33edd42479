#pragma once
// A simulated screen: displays in global points and a scene (one colour)
// that renders into every still, so a new scene is a visible change.
// Failures can be scripted per step. Access is the Mac's one screen-recording
// permission, kept by the privacy port: "screen.set_access" and
// "privacy.set_screen_capture" set the same state.
//
// Operations (World): "screen.set_access" {granted}, "screen.set_scene"
// {r, g, b} (0-255), "screen.set_displays" {displays: [{id, x, y, width,
// height}], main?: id}, "screen.fail" {content?: "nil" | "timeout" | null,
// image?: "nil" | "timeout" | null}, "screen.set_class" {name, present},
// "screen.state" -> {captures, lastWidth, lastHeight}.
//
// Threads: any thread.

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/screen_capture.h"
#include "platform/sim/sim_privacy.h"
#include "platform/sim/world.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

class SimScreenCapture : public ScreenCapture {
  public:
    struct Display {
        std::uint32_t id = 1;
        double x = 0, y = 0, width = 1512, height = 982;
    };
    // Reads and sets the screen-recording permission of `privacy`; without
    // one (a screen tested alone) it keeps a permission of its own, granted.
    explicit SimScreenCapture(std::shared_ptr<SimPrivacy> privacy = nullptr);

    bool preflight_access() override;
    bool class_present(const std::string& name) override;
    ScreenAnswer shareable_content(std::chrono::nanoseconds wait, ShareableContent& out) override;
    std::optional<std::uint32_t> display_with_point(double x, double y) override;
    std::uint32_t main_display() override;
    ScreenAnswer capture_image(const ScreenshotRequest& request, std::chrono::nanoseconds wait,
                               ScreenImage& out) override;

    // The permission's grant; what a request would answer stays as it is.
    void set_access(bool granted);
    void set_scene(std::uint8_t r, std::uint8_t g, std::uint8_t b);
    void set_displays(std::vector<Display> displays, std::uint32_t main);
    // Displays the shareable content lists (default: all).
    void set_shareable(std::optional<std::vector<std::uint32_t>> ids);
    void set_content_answer(ScreenAnswer answer);
    void set_image_answer(ScreenAnswer answer);
    void set_class(const std::string& name, bool present);
    void set_own_pid(std::int32_t pid);
    int captures() const;
    ScreenshotRequest last_request() const;

    static void register_operations(const std::shared_ptr<SimScreenCapture>& self, World& world);

  private:
    const std::shared_ptr<SimPrivacy> privacy_;  // locks of its own; never taken under mutex_

    mutable util::Mutex mutex_;
    std::uint8_t scene_[3] QM_GUARDED_BY(mutex_) = {40, 90, 160};
    std::vector<Display> displays_ QM_GUARDED_BY(mutex_){Display{}};
    std::uint32_t main_ QM_GUARDED_BY(mutex_) = 1;
    std::optional<std::vector<std::uint32_t>> shareable_ QM_GUARDED_BY(mutex_);
    ScreenAnswer content_answer_ QM_GUARDED_BY(mutex_) = ScreenAnswer::Delivered;
    ScreenAnswer image_answer_ QM_GUARDED_BY(mutex_) = ScreenAnswer::Delivered;
    std::set<std::string> missing_classes_ QM_GUARDED_BY(mutex_);
    std::int32_t own_pid_ QM_GUARDED_BY(mutex_) = 0;
    int captures_ QM_GUARDED_BY(mutex_) = 0;
    ScreenshotRequest last_ QM_GUARDED_BY(mutex_);
};

}  // namespace quillmorne::platform::sim
