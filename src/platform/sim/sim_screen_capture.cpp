/*
 * Plays a screen whose stills are one flat colour and whose answers can be scripted. Setters,
 * called directly or through the World operations at the end, change the state under mutex_, and
 * the port calls read it under the same lock. The screen-recording permission is the exception: it
 * lives in the privacy port, so a call that needs it asks there first and takes mutex_ only
 * afterwards. A scripted answer wins over a missing permission, and a missing permission gives
 * Nil.
 */
#include "platform/sim/sim_screen_capture.h"

#include <unistd.h>

#include <algorithm>

#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

namespace {
// Builds the permission store for a screen that was given no privacy port, so a capture works
// without further set-up.
std::shared_ptr<SimPrivacy> granted_alone() {
    auto privacy = std::make_shared<SimPrivacy>();
    privacy->set_screen_capture(true, false);
    return privacy;
}
}  // namespace

// The pointer is tested before it is moved, and both branches give an object, so privacy_ is never
// null and the methods below use it unchecked.
SimScreenCapture::SimScreenCapture(std::shared_ptr<SimPrivacy> privacy)
    : privacy_(privacy ? std::move(privacy) : granted_alone()),
      own_pid_(static_cast<std::int32_t>(::getpid())) {}

bool SimScreenCapture::preflight_access() { return privacy_->screen_capture_preflight(); }

// Answers true unless set_class has marked the name as missing, so a name that was never mentioned
// counts as present.
bool SimScreenCapture::class_present(const std::string& name) {
    util::MutexLock lock(mutex_);
    return missing_classes_.count(name) == 0;
}

// The wait is not used: even a scripted TimedOut comes back at once.
ScreenAnswer SimScreenCapture::shareable_content(std::chrono::nanoseconds, ShareableContent& out) {
    // Read before mutex_ is taken, because the privacy port has locks of its own that must not be
    // taken under this one.
    const bool access = preflight_access();
    util::MutexLock lock(mutex_);
    // Tested ahead of the permission, so a scripted TimedOut is returned even while access is
    // denied. Both early returns leave out untouched.
    if (content_answer_ != ScreenAnswer::Delivered) return content_answer_;
    if (!access) return ScreenAnswer::Nil;
    out = {};
    // Without a shareable_ list each display is listed. With one, only displays whose id is in it
    // appear, so an empty list still gives Delivered, but with no displays.
    for (const auto& d : displays_)
        if (!shareable_ || std::count(shareable_->begin(), shareable_->end(), d.id))
            out.displays.push_back({d.id, d.width, d.height});
    // This process comes first, followed by one fixed other pid. After set_own_pid(7) the list is
    // {7, 4242}.
    out.application_pids = {own_pid_, 4242};
    return ScreenAnswer::Delivered;
}

// Answers only when exactly one display holds the point. A point outside the displays and a point
// where two of them overlap both give nullopt.
std::optional<std::uint32_t> SimScreenCapture::display_with_point(double x, double y) {
    util::MutexLock lock(mutex_);
    std::optional<std::uint32_t> found;
    int n = 0;
    // The left and top edges belong to a display, the right and bottom edges do not. With displays
    // at x 0 and x 1512, the first 1512 wide, the point x = 1512 counts for the second alone.
    for (const auto& d : displays_)
        if (x >= d.x && x < d.x + d.width && y >= d.y && y < d.y + d.height) {
            found = d.id;
            ++n;
        }
    return n == 1 ? found : std::nullopt;
}

std::uint32_t SimScreenCapture::main_display() {
    util::MutexLock lock(mutex_);
    return main_;
}

ScreenAnswer SimScreenCapture::capture_image(const ScreenshotRequest& request,
                                             std::chrono::nanoseconds, ScreenImage& out) {
    const bool access = preflight_access();
    util::MutexLock lock(mutex_);
    // Stored before the failure tests, so last_request shows the size asked for even when the
    // capture fails, while captures_ counts delivered stills only.
    last_ = request;
    if (image_answer_ != ScreenAnswer::Delivered) return image_answer_;
    if (!access) return ScreenAnswer::Nil;
    ++captures_;
    // Each side is capped by itself, which keeps the buffer within 8192 * 8192 * 4 = 268435456
    // bytes. A request for 10000 x 500 gives 8192 x 500, so callers must read the size from out.
    out.width = std::min<std::uint32_t>(request.width, 8192);
    out.height = std::min<std::uint32_t>(request.height, 8192);
    out.rgba.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
    for (std::uint32_t y = 0; y < out.height; ++y)
        for (std::uint32_t x = 0; x < out.width; ++x) {
            // Rows follow each other without padding, four bytes to a pixel. At width 100 the
            // pixel x 3, y 2 starts at (2 * 100 + 3) * 4 = 812.
            auto* p = &out.rgba[(static_cast<std::size_t>(y) * out.width + x) * 4];
            for (int c = 0; c < 3; ++c) p[c] = scene_[c];
            p[3] = 255;
        }
    return ScreenAnswer::Delivered;
}

// Writes through to the privacy port and touches nothing guarded here, so it takes no lock of its
// own.
void SimScreenCapture::set_access(bool granted) { privacy_->set_screen_capture_granted(granted); }
void SimScreenCapture::set_scene(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    util::MutexLock lock(mutex_);
    scene_[0] = r;
    scene_[1] = g;
    scene_[2] = b;
}
void SimScreenCapture::set_displays(std::vector<Display> displays, std::uint32_t main) {
    util::MutexLock lock(mutex_);
    displays_ = std::move(displays);
    main_ = main;
}
// Nullopt lifts the filter again, whereas an empty list hides each display.
void SimScreenCapture::set_shareable(std::optional<std::vector<std::uint32_t>> ids) {
    util::MutexLock lock(mutex_);
    shareable_ = std::move(ids);
}
void SimScreenCapture::set_content_answer(ScreenAnswer answer) {
    util::MutexLock lock(mutex_);
    content_answer_ = answer;
}
void SimScreenCapture::set_image_answer(ScreenAnswer answer) {
    util::MutexLock lock(mutex_);
    image_answer_ = answer;
}
void SimScreenCapture::set_class(const std::string& name, bool present) {
    util::MutexLock lock(mutex_);
    if (present)
        missing_classes_.erase(name);
    else
        missing_classes_.insert(name);
}
void SimScreenCapture::set_own_pid(std::int32_t pid) {
    util::MutexLock lock(mutex_);
    own_pid_ = pid;
}
int SimScreenCapture::captures() const {
    util::MutexLock lock(mutex_);
    return captures_;
}
ScreenshotRequest SimScreenCapture::last_request() const {
    util::MutexLock lock(mutex_);
    return last_;
}

namespace {
// Null maps to Delivered, which is how a script takes back an earlier failure. Other values than
// these three are refused.
util::Result<ScreenAnswer> answer_of(const Json& v) {
    if (v.is_null()) return ScreenAnswer::Delivered;
    if (v == "nil") return ScreenAnswer::Nil;
    if (v == "timeout") return ScreenAnswer::TimedOut;
    return util::make_error("failure must be \"nil\", \"timeout\" or null");
}
}  // namespace

// Each operation holds a copy of self, so the screen lives at least as long as the operations do.
// Arguments are checked here and then go through the public setters, which do the locking.
void SimScreenCapture::register_operations(const std::shared_ptr<SimScreenCapture>& self,
                                           World& world) {
    (void)world.add_operation("screen.set_access", [self](const Json& a) -> util::Result<Json> {
        if (!a.contains("granted") || !a["granted"].is_boolean())
            return util::make_error("granted must be a boolean");
        self->set_access(a["granted"].get<bool>());
        return Json(nullptr);
    });
    (void)world.add_operation("screen.set_scene", [self](const Json& a) -> util::Result<Json> {
        // Collected first and set in one call, so a bad value for b cannot leave a half-changed
        // colour behind.
        std::uint8_t rgb[3];
        const char* keys[] = {"r", "g", "b"};
        for (int i = 0; i < 3; ++i) {
            auto v = args::integer(a, keys[i]);
            if (!v || *v < 0 || *v > 255) return util::make_error("r, g and b must be 0 to 255");
            rgb[i] = static_cast<std::uint8_t>(*v);
        }
        self->set_scene(rgb[0], rgb[1], rgb[2]);
        return Json(nullptr);
    });
    (void)world.add_operation("screen.set_displays", [self](const Json& a) -> util::Result<Json> {
        if (!a.contains("displays") || !a["displays"].is_array() || a["displays"].empty())
            return util::make_error("displays must be a non-empty list");
        std::vector<Display> displays;
        for (const auto& d : a["displays"]) {
            Display out;
            auto id = args::integer(d, "id");
            if (!id || *id <= 0 || *id > 0xFFFFFFFFLL)
                return util::make_error("display id must be positive");
            out.id = static_cast<std::uint32_t>(*id);
            // Pairs each key with the field of out that it fills. All four are required: the
            // defaults in Display do not stand in for a missing one.
            for (auto [key, field] :
                 {std::pair{"x", &out.x}, std::pair{"y", &out.y}, std::pair{"width", &out.width},
                  std::pair{"height", &out.height}}) {
                if (!d.contains(key) || !d[key].is_number())
                    return util::make_error(std::string(key) + " must be a number");
                *field = d[key].get<double>();
            }
            displays.push_back(out);
        }
        // Without main, the first display listed becomes the main one. front() is valid because an
        // empty list was refused above.
        std::uint32_t main = displays.front().id;
        if (a.contains("main")) {
            auto m = args::integer(a, "main");
            if (!m || *m <= 0 || *m > 0xFFFFFFFFLL)
                return util::make_error("main must be a display id");
            main = static_cast<std::uint32_t>(*m);
        }
        self->set_displays(std::move(displays), main);
        return Json(nullptr);
    });
    (void)world.add_operation("screen.fail", [self](const Json& a) -> util::Result<Json> {
        // Both keys are optional. An absent key leaves its step as it was, while null sets it back
        // to Delivered.
        if (a.contains("content")) {
            auto v = answer_of(a["content"]);
            if (!v) return util::make_error(v.error());
            self->set_content_answer(*v);
        }
        if (a.contains("image")) {
            auto v = answer_of(a["image"]);
            if (!v) return util::make_error(v.error());
            self->set_image_answer(*v);
        }
        return Json(nullptr);
    });
    (void)world.add_operation("screen.set_class", [self](const Json& a) -> util::Result<Json> {
        if (!a.contains("name") || !a["name"].is_string() || !a.contains("present") ||
            !a["present"].is_boolean())
            return util::make_error("name (text) and present (boolean) are required");
        self->set_class(a["name"].get<std::string>(), a["present"].get<bool>());
        return Json(nullptr);
    });
    (void)world.add_operation("screen.state", [self](const Json&) -> util::Result<Json> {
        Json out = Json::object();
        out["captures"] = self->captures();
        auto last = self->last_request();
        out["lastWidth"] = last.width;
        out["lastHeight"] = last.height;
        return out;
    });
}

}  // namespace quillmorne::platform::sim
