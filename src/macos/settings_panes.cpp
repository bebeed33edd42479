/*
 * Opens System Settings panes and, for the accessibility pane, runs a floating guide panel that
 * follows the Settings window. A command opens the pane, raises the generation, queues the panel's
 * creation and starts a tracker thread; each tick of that thread queues a placement, and the panel
 * calls themselves run on the main thread. The generation decides who owns the panel: a tracker
 * that finds another number there leaves the panel alone. Two locks split the shared state, one
 * for the queue pointer and one for the tracker threads, and the queue lock may be taken inside
 * the tracker lock.
 */
#include "macos/settings_panes.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "macos/app_bundle.h"
#include "util/main_thread.h"
#include "util/text.h"
#include "util/thread_annotations.h"
#include "util/thread_name.h"

namespace quillmorne::macos {

using namespace std::chrono_literals;

namespace {

constexpr double kPanelWidth = 560;
constexpr double kPanelHeight = 144;
constexpr std::uint64_t kSecond = 1'000'000'000ULL;

// Left and low edges count as inside, right and high edges do not. With screens at 0 to 1440 and
// 1440 to 2880, x = 1440 therefore belongs to the second one alone.
bool contains(const platform::Rect& r, double x, double y) {
    return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

}  // namespace

std::optional<std::string> settings_pane_address(const std::string& pane,
                                                 std::int64_t major_version) {
    // Privacy panes share a base that depends on the version: 25 gets the older address, 26 the
    // newer one. The keyboard and login items addresses are the same for every version.
    const std::string privacy =
        major_version >= 26
            ? "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension"
            : "x-apple.systempreferences:com.apple.preference.security";
    if (pane == "keyboard")
        return "x-apple.systempreferences:com.apple.Keyboard-Settings.extension";
    if (pane == "login_items")
        return "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";
    if (pane == "microphone") return privacy + "?Privacy_Microphone";
    if (pane == "accessibility") return privacy + "?Privacy_Accessibility";
    if (pane == "screen_capture") return privacy + "?Privacy_ScreenCapture";
    if (pane == "input_monitoring") return privacy + "?Privacy_ListenEvent";
    return std::nullopt;
}

SettingsPanes::SettingsPanes(const platform::Ports& ports)
    : clock_(ports.clock),
      system_info_(ports.system_info),
      machine_(ports.machine_info),
      process_(ports.process),
      accessibility_(ports.accessibility),
      workspace_(ports.workspace),
      panels_(ports.panels) {}

SettingsPanes::~SettingsPanes() { stop(); }

void SettingsPanes::stop() {
    {
        // The queue goes first: a tracker still in a tick then gets false from on_main instead of
        // posting while it is being joined.
        util::MutexLock lock(queue_mutex_);
        queue_ = nullptr;
    }
    std::vector<runtime::OwnedThread> all;
    {
        util::MutexLock lock(tracker_mutex_);
        all.swap(retired_);
        all.push_back(std::move(tracker_));
    }
    // Never under the lock; the trackers never wait for the main thread, so
    // this is short wherever the app's end runs it.
    for (auto& t : all) t.stop();
}

void SettingsPanes::retire(runtime::OwnedThread tracker) {
    // Superseded: it would end at its next tick anyway; the stop ends its sleep.
    tracker.request_stop();
    // Off the main thread a join is acceptable, so the tracker has ended by the time the command
    // returns.
    if (!util::is_main_thread()) {
        tracker.stop();
        return;
    }
    // The main thread does not wait for it: it is joined once it has
    // returned, by a later retire or by stop().
    std::vector<runtime::OwnedThread> ended;
    {
        util::MutexLock lock(tracker_mutex_);
        for (auto& t : retired_)
            if (!t.live()) ended.push_back(std::move(t));
        // Entries moved to ended just above are no longer joinable, which is how this finds and
        // removes them.
        std::erase_if(retired_, [](const runtime::OwnedThread& t) { return !t.joinable(); });
        if (tracker.joinable()) retired_.push_back(std::move(tracker));
    }
    for (auto& t : ended) t.stop();  // returned already: no wait
}

bool SettingsPanes::on_main(std::function<void()> work) {
    if (util::is_main_thread()) {
        work();
        return true;
    }
    // The lock is held across the post, not just the null check. Otherwise stop() could return in
    // between and the caller could destroy the queue before the post reaches it.
    util::MutexLock lock(queue_mutex_);
    return queue_ != nullptr && queue_->post(std::move(work));
}

util::Status SettingsPanes::open_settings_pane(const std::string& pane) {
    auto address = settings_pane_address(pane, machine_->os_version().major);
    if (!address) return util::make_error("unknown settings pane: " + util::excerpt(pane));
    return process_->spawn_detached({"/usr/bin/open", *address});
}

std::optional<std::string> SettingsPanes::main_bundle_app_path() {
    auto exe = system_info_->executable_path();
    if (!exe) return std::nullopt;
    auto bundle = bundle_path_of(*exe);
    if (!bundle) return std::nullopt;
    std::string text = bundle->string();
    // The length is tested before the suffix because size() - 4 would wrap around for a shorter
    // text.
    if (!util::is_valid_utf8(text) || text.size() < 4 ||
        text.compare(text.size() - 4, 4, ".app") != 0)
        return std::nullopt;
    return text;
}

util::Status SettingsPanes::open_system_settings(runtime::MainQueue& queue, const std::string& pane,
                                                 const std::optional<SettingsGuide>& guide) {
    // The pane is opened before the guide is considered. From here on a missing guide, a
    // permission already granted or a program outside an .app bundle still counts as success, just
    // without a panel.
    if (auto opened = open_settings_pane(pane); !opened) return opened;
    if (!guide || pane != "accessibility") return {};
    if (accessibility_->is_process_trusted()) return {};
    if (!main_bundle_app_path()) return {};
    {
        util::MutexLock lock(queue_mutex_);
        queue_ = &queue;
    }
    runtime::OwnedThread superseded;
    {
        util::MutexLock lock(tracker_mutex_);
        // fetch_add returns the old value, so 4 in the counter gives this guide generation 5. From
        // this moment the tracker of generation 4 sees a mismatch at its next tick.
        const std::uint64_t generation = generation_.fetch_add(1) + 1;
        superseded = std::move(tracker_);
        superseded.request_stop();  // asks only; joined after the lock
        // Queued under the lock: guides reach the panel in generation order.
        (void)on_main([this, title = guide->title, detail = guide->detail, generation] {
            show_permission_guide(title, detail, generation);
        });
        try {
            tracker_ = runtime::OwnedThread::spawn("quillmorne-permission-guide",
                                                   [this, generation](std::stop_token stop) {
                                                       track_settings_window(generation, stop);
                                                   });
        } catch (const std::system_error&) {
            // The pane is open either way; the guide just stays unplaced.
        }
    }
    // Outside the block above because retire may lock tracker_mutex_ itself or wait for the thread
    // to end.
    retire(std::move(superseded));
    return {};
}

util::Status SettingsPanes::open_macos_accessibility_settings() {
    return open_settings_pane("accessibility");
}

void SettingsPanes::close_settings_guide(runtime::MainQueue& queue) {
    {
        util::MutexLock lock(queue_mutex_);
        queue_ = &queue;
    }
    runtime::OwnedThread superseded;
    {
        util::MutexLock lock(tracker_mutex_);
        // Raising the counter makes a running tracker see itself as superseded, so it does not
        // queue a hide of its own. The hide below names no generation and drops whichever panel
        // the slot holds.
        generation_.fetch_add(1);
        superseded = std::move(tracker_);
        (void)on_main([this] { hide_permission_guide(std::nullopt); });
    }
    retire(std::move(superseded));
}

// Frames are measured from the lower left corner. The icon spans 40 to 104 of the 144 height,
// which centres it; the texts start at 116 and end at 532, leaving 28 on the right to match the
// icon's left margin. Changing the panel size means redoing these numbers, since none is computed
// from it.
platform::GuidePanelLayout guide_panel_spec(const std::string& bundle_path,
                                            const std::string& title, const std::string& detail) {
    platform::GuidePanelLayout layout;
    layout.width = kPanelWidth;
    layout.height = kPanelHeight;
    layout.style_mask = 128;
    layout.buffered = true;
    layout.deferred = false;
    layout.material = 6;
    layout.effect_state = 1;
    layout.blending_mode = 0;
    layout.corner_radius = 16;
    layout.icon_frame = {28, 40, 64, 64};
    layout.bundle_path = bundle_path;
    layout.icon_tooltip = "quillmorne";
    layout.title = {{116, 78, 416, 22}, title, 15, true, "labelColor", false};
    layout.detail = {{116, 28, 416, 46}, detail, 12.5, false, "secondaryLabelColor", false};
    layout.released_when_closed = false;
    layout.floating_panel = true;
    layout.becomes_key_only_if_needed = true;
    layout.hides_on_deactivate = false;
    layout.level = 3;
    layout.collection_behavior = 321;
    layout.opaque = false;
    layout.has_shadow = true;
    layout.movable_by_background = false;
    return layout;
}

void SettingsPanes::drop_slot_panel() {
    QM_ASSERT_MAIN_THREAD();
    if (!slot_) return;
    // Taken off the screen while the handle is still valid; the slot is cleared last so that no
    // later call uses a released panel.
    panels_->order_out(slot_->panel);
    panels_->release(slot_->panel);
    slot_.reset();
}

void SettingsPanes::show_permission_guide(const std::string& title, const std::string& detail,
                                          std::uint64_t generation) {
    if (!util::is_main_thread()) return;
    // The old panel goes even when no new one can be made, so a guide with outdated text does not
    // stay up. The new panel is brought to the front later, by the first placement that finds a
    // window.
    drop_slot_panel();
    auto path = main_bundle_app_path();
    if (!path) return;
    auto panel = panels_->create_guide_panel(guide_panel_spec(*path, title, detail));
    if (!panel) return;
    slot_ = GuideSlot{generation, panel};
}

std::optional<std::pair<double, double>> guide_origin_for(
    const platform::Rect& window, const std::vector<platform::Screen>& screens) {
    if (screens.empty()) return std::nullopt;
    // The window list counts y downwards and AppKit upwards from the first screen's lower edge, so
    // the height of that screen flips y for every screen, not just for windows on it.
    const double h = screens.front().frame.height;
    const double cx = window.x + window.width / 2;
    // The window's centre picks the screen when it straddles two; if no screen contains the
    // centre, the first one is used.
    const double cy = h - (window.y + window.height / 2);
    const platform::Screen* screen = &screens.front();
    for (const auto& s : screens) {
        if (contains(s.frame, cx, cy)) {
            screen = &s;
            break;
        }
    }
    const auto& v = screen->visible_frame;
    // Places the panel 12 points below the window. On a 900 high screen, a window with y 200 and
    // height 500 has its lower edge at 900 - 700 = 200, so the panel gets 200 - 12 - 144 = 44.
    double y = h - (window.y + window.height) - 12 - kPanelHeight;
    // Without room below, the panel sits inside the window, 12 above its lower edge. With height
    // 600 that edge is at 100, 100 - 156 = -56 falls below a visible area starting at 0, and y
    // becomes 112.
    if (y < v.y) y = h - (window.y + window.height) + 12;
    double x = window.x + (window.width - kPanelWidth) / 2;
    // The inner max keeps the upper bound from dropping under the lower one, which std::clamp does
    // not allow. On a visible area narrower than the panel, x is pinned to its left edge.
    x = std::clamp(x, v.x, std::max(v.x, v.x + v.width - kPanelWidth));
    y = std::clamp(y, v.y, std::max(v.y, v.y + v.height - kPanelHeight));
    return std::make_pair(x, y);
}

void SettingsPanes::place_permission_guide(const GuidePlacement& request) {
    if (!util::is_main_thread()) return;
    auto& slot = slot_;
    if (!slot) return;
    auto& panels = *panels_;
    // Hiding keeps the panel in the slot, so a later tick can show it again without creating a new
    // one.
    if (!request.place) {
        panels.order_out(slot->panel);
        return;
    }
    auto origin = guide_origin_for(request.window, panels.screens());
    if (!origin) return;
    // Read before the move: a panel already on screen just follows the window, and the fade-in
    // below runs only when it appears.
    const bool was_visible = panels.is_visible(slot->panel);
    panels.set_frame_origin(slot->panel, origin->first, origin->second);
    if (was_visible) return;
    // Made transparent before it is ordered in, so it does not flash at full strength. The last
    // step must then reach alpha 1 either way: by animation, or directly when motion is reduced or
    // the animation does not start.
    panels.set_alpha(slot->panel, 0);
    panels.order_front_regardless(slot->panel);
    panels.invalidate_shadow(slot->panel);
    if (workspace_->reduce_motion() || !panels.animate_alpha(slot->panel, 1))
        panels.set_alpha(slot->panel, 1);
}

void SettingsPanes::hide_permission_guide(std::optional<std::uint64_t> generation) {
    if (!util::is_main_thread()) return;
    if (!slot_) return;
    // A hide queued by an older tracker must not remove the panel of a newer guide.
    if (generation && *generation != slot_->generation) return;
    drop_slot_panel();
}

std::optional<std::pair<std::uint64_t, platform::PanelHandle>> SettingsPanes::guide_slot() const {
    QM_ASSERT_MAIN_THREAD();
    if (!slot_) return std::nullopt;
    return std::make_pair(slot_->generation, slot_->panel);
}

GuideTracker::GuideTracker(SettingsPanes& panes, std::uint64_t generation, std::uint64_t start_ns)
    : panes_(panes), generation_(generation), start_ns_(start_ns) {}

// Supersession is checked first, so an outdated tracker reports that rather than End and leaves
// the panel alone. A granted permission or the time limit then ends the guide even while Settings
// is open.
GuideTracker::Outcome GuideTracker::tick(std::uint64_t now_ns, GuidePlacement& request) {
    if (panes_.generation_.load() != generation_) return Outcome::Superseded;
    std::optional<std::int32_t> settings_pid;
    for (const auto& app :
         panes_.workspace_->running_applications_with_bundle_id("com.apple.systempreferences")) {
        if (!app.terminated) {
            settings_pid = app.pid;
            break;
        }
    }
    if (panes_.accessibility_->is_process_trusted()) return Outcome::End;
    // The subtraction is unsigned; a clock reading before the start counts as zero instead of a
    // huge elapsed time.
    const std::uint64_t elapsed = now_ns > start_ns_ ? now_ns - start_ns_ : 0;
    if (elapsed > 600 * kSecond) return Outcome::End;
    if (settings_pid) {
        seen_ = true;
        // Starts as a hide request, which stands when Settings runs but none of its windows
        // qualifies below.
        request = GuidePlacement{};
        for (const auto& w : panes_.panels_->window_list(17)) {
            // The first window in list order on layer 0 and at least 200 by 150 is followed;
            // smaller ones and those on other layers are passed over.
            if (w.owner_pid == *settings_pid && w.layer == 0 && w.bounds.width >= 200 &&
                w.bounds.height >= 150) {
                request = GuidePlacement{true, w.bounds};
                break;
            }
        }
        return Outcome::Continue;
    }
    // Settings was running at an earlier tick and is gone now, so the guide ends at once. If it
    // has never been seen, it gets 10 seconds to start.
    if (seen_) return Outcome::End;
    if (elapsed > 10 * kSecond) return Outcome::End;
    request = GuidePlacement{};
    return Outcome::Continue;
}

void SettingsPanes::track_settings_window(std::uint64_t generation, std::stop_token stop) {
    GuideTracker tracker(*this, generation, clock_->uptime_raw_ns());
    for (;;) {
        // Stopped: a newer guide, a close or the app's end owns the panel.
        if (!clock_->sleep_for(500ms, stop)) return;
        GuidePlacement request;
        auto outcome = tracker.tick(clock_->uptime_raw_ns(), request);
        if (outcome == GuideTracker::Outcome::Superseded) return;
        if (outcome == GuideTracker::Outcome::End) break;
        (void)on_main([this, request] { place_permission_guide(request); });
    }
    std::uint64_t expected = generation;
    // Ends the guide only if it is still the current one. With generation 7 the counter moves from
    // 7 to 8 and the hide names 7, the number stored in the slot; if a newer guide has already set
    // 8, the exchange fails and nothing is hidden.
    if (generation_.compare_exchange_strong(expected, generation + 1))
        (void)on_main([this, generation] { hide_permission_guide(generation); });
}

}  // namespace quillmorne::macos
