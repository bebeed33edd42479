/*
 * Turns a labelled window into a floating panel that works while another application stays in
 * front, and then places, raises, hides and focuses it and backs it with glass views.
 * make_meeting_panel does the setup and ends in the sharing and placement steps, which
 * restore_meeting_panel runs again on their own. The native window is looked up by label on each
 * call rather than kept. What has to outlast a call sits in the main-thread side:
 * focus_meeting_panel leaves a process id there for release_meeting_focus, and
 * install_glass_background leaves views there for its next run or for remove_glass_background.
 */
#include "meeting/meeting_panel.h"

#include "util/main_thread.h"

namespace quillmorne::meeting {

using platform::NativeWindow;
using platform::WindowSetting;

MeetingPanel::MeetingPanel(std::shared_ptr<MeetingCore> core, PanelPorts ports,
                           std::shared_ptr<macos::LateBound> late_bound,
                           std::shared_ptr<macos::RuntimeInfo> runtime_info)
    : core_(std::move(core)),
      ports_(std::move(ports)),
      late_bound_(std::move(late_bound)),
      runtime_info_(std::move(runtime_info)) {}

// The bookkeeping has no lock; this assertion on each access is what keeps other threads away from
// it.
MeetingPanel::MainThreadSide& MeetingPanel::main_side() {
    QM_ASSERT_MAIN_THREAD();
    return main_side_;
}

namespace {

// Half-open on the right and top edges, so a point on a shared border matches one screen only:
// with screens at x 0 to 1440 and 1440 to 2880, x = 1440 belongs to the second.
bool contains(const platform::Rect& r, const platform::Point& p) {
    return p.x >= r.x && p.y >= r.y && p.x < r.x + r.width && p.y < r.y + r.height;
}

}  // namespace

void make_meeting_panel(MeetingPanel& panel, const std::string& label, bool protect) {
    auto& p = panel.panels();
    const NativeWindow w = p.native_window(label);
    if (w == 0) {
        place_meeting_panel(panel, label);
        return;
    }
    // The class changes before the settings below because some of them, such as FloatingPanel and
    // BecomesKeyOnlyIfNeeded, are ones NSPanel adds to NSWindow. Without a class the setup still
    // goes on, and the is_panel check logs the result.
    if (auto cls = panel.late_bound().meeting_panel_class()) p.set_window_class(w, *cls);
    // The bit is added to the current mask, so the window's other styles survive: 0x0F becomes
    // 0x8F.
    p.set_window_setting(w, WindowSetting::StyleMask,
                         p.window_setting(w, WindowSetting::StyleMask) |
                             static_cast<std::int64_t>(kNonactivatingPanel));
    p.set_window_setting(w, WindowSetting::FloatingPanel, 1);
    p.set_window_setting(w, WindowSetting::BecomesKeyOnlyIfNeeded, 1);
    p.set_window_setting(w, WindowSetting::WorksWhenModal, 1);
    p.set_window_setting(w, WindowSetting::Level, kStatusWindowLevel);
    p.set_window_setting(w, WindowSetting::CollectionBehavior, kPanelCollectionBehavior);
    // A panel hides by default when its application is deactivated, which would take this one away
    // as soon as another application came forward.
    p.set_window_setting(w, WindowSetting::HidesOnDeactivate, 0);
    p.set_window_setting(w, WindowSetting::CanHide, 0);
    p.set_window_setting(w, WindowSetting::HasShadow, 0);
    p.set_window_setting(w, WindowSetting::Opaque, 0);
    p.set_window_setting(w, WindowSetting::AcceptsMouseMovedEvents, 1);
    // An underscored selector is private to AppKit and may be absent, so the window is asked
    // first.
    if (p.responds_to(w, "_setAllowsToolTipsWhenApplicationIsInactive:"))
        p.set_window_setting(w, WindowSetting::AllowsToolTipsWhenApplicationIsInactive, 1);
    if (!p.is_panel(w))
        panel.core().log(logging::Level::Warn, kWindowTarget,
                         "[meeting] the meeting window did not become a panel; clicks may bring "
                         "quillmorne forward");
    // Pointer movement reaches the page while the application is inactive.
    if (p.has_webview(w)) {
        // Looks for an area with these exact options, so that a repeated setup does not stack a
        // second one. The empty rectangle passed below is enough, as InVisibleRect makes AppKit
        // follow the view's visible part instead.
        bool present = false;
        for (auto options : p.webview_tracking_area_options(w))
            if (options == kPanelTrackingOptions) present = true;
        if (!present) p.add_webview_tracking_area(w, platform::Rect{}, kPanelTrackingOptions);
    }
    set_meeting_sharing(panel, label, protect);
    place_meeting_panel(panel, label);
}

void place_meeting_panel(MeetingPanel& panel, const std::string& label) {
    auto& p = panel.panels();
    const NativeWindow w = p.native_window(label);
    if (w == 0) return;
    std::optional<platform::Screen> chosen;
    if (auto pointer = p.mouse_location())
        for (const auto& screen : p.screens())
            if (contains(screen.frame, *pointer)) {
                chosen = screen;
                break;
            }
    if (!chosen) chosen = p.main_screen();
    if (!chosen) return;
    // The pointer was tested against the full frame, so it picks its screen even over the menu bar
    // or the Dock; the window itself fills only the visible frame, which leaves those out.
    p.set_window_frame(w, chosen->visible_frame, true);
}

void raise_meeting_panel(MeetingPanel& panel, const std::string& label) {
    auto& p = panel.panels();
    const NativeWindow w = p.native_window(label);
    if (w == 0) return;
    p.set_window_setting(w, WindowSetting::Level, kStatusWindowLevel);
    p.set_window_setting(w, WindowSetting::CollectionBehavior, kPanelCollectionBehavior);
    p.order_window_front_regardless(w);
}

void restore_meeting_panel(MeetingPanel& panel, const std::string& label, bool protect) {
    set_meeting_sharing(panel, label, protect);
    place_meeting_panel(panel, label);
}

void hide_meeting_panel(MeetingPanel& panel, const std::string& label) {
    // Focus is released first because that step can order the window front again; the order out
    // must come last.
    release_meeting_focus(panel, label);
    auto& p = panel.panels();
    if (const NativeWindow w = p.native_window(label)) p.order_window_out(w);
}

void set_meeting_sharing(MeetingPanel& panel, const std::string& label, bool protect) {
    auto& p = panel.panels();
    if (const NativeWindow w = p.native_window(label))
        p.set_window_setting(w, WindowSetting::SharingType, protect ? 0 : 1);
}

void focus_meeting_panel(MeetingPanel& panel, const std::string& label) {
    auto& p = panel.panels();
    const NativeWindow w = p.native_window(label);
    if (w == 0) return;
    const auto own = static_cast<std::int32_t>(panel.ports().system_info->process_id());
    // Our own process is never stored, so focusing again while we are in front keeps the earlier
    // id: with own id 900, a front process 500 is stored and a later 900 leaves it at 500.
    if (auto front = panel.runtime_info().frontmost_pid(); front && *front != own)
        panel.main_side().previous_app_pid = *front;
    p.make_key_window(w);
    if (p.has_webview(w)) p.make_webview_first_responder(w);
}

void release_meeting_focus(MeetingPanel& panel, const std::string& label) {
    auto& p = panel.panels();
    const NativeWindow w = p.native_window(label);
    if (w == 0) return;
    if (p.is_key_window(w)) {
        if (p.responds_to(w, "disableScreenUpdatesUntilFlush"))
            p.disable_screen_updates_until_flush(w);
        // Ordering the window out makes it give up key status; it is then shown again without
        // being made key. Holding back screen updates keeps the gap from showing as a flicker.
        p.order_window_out(w);
        p.set_window_setting(w, WindowSetting::Level, kStatusWindowLevel);
        p.order_window_front_regardless(w);
    }
    // Taking the id also clears it, so one focus leads to at most one hand-back, even when the
    // check below declines. An unknown frontmost process compares unequal to ours and activates
    // nothing.
    const std::int32_t previous = std::exchange(panel.main_side().previous_app_pid, 0);
    const auto own = static_cast<std::int32_t>(panel.ports().system_info->process_id());
    // Only while the person has not moved on to another application.
    if (previous >= 1 && panel.runtime_info().frontmost_pid() == own)
        (void)panel.ports().workspace->activate_application(
            previous, platform::ActivationStyle::WithoutOptions);
}

void reload_meeting_page(MeetingPanel& panel, const std::string& label) {
    auto& p = panel.panels();
    if (const NativeWindow w = p.native_window(label))
        (void)p.evaluate_script(w, "window.location.reload()");
}

std::optional<WindowGeometry> mouse_location(MeetingPanel& panel, const std::string& label) {
    auto& p = panel.panels();
    const NativeWindow w = p.native_window(label);
    if (w == 0) return std::nullopt;
    auto pointer = p.mouse_location();
    if (!pointer) return std::nullopt;
    return WindowGeometry{p.window_frame(w), *pointer};
}

bool tint_is_dark(const Tint& tint) {
    // Luma scaled by 1000 to stay in integers: grey 127 gives 127000 and is dark, grey 128 gives
    // 128000 and is not. Alpha plays no part.
    return 299 * tint.red + 587 * tint.green + 114 * tint.blue < 128000;
}

void install_glass_background(MeetingPanel& panel, const std::string& label, const Tint& tint,
                              const std::vector<Surface>& rects) {
    auto& p = panel.panels();
    const NativeWindow w = p.native_window(label);
    if (w == 0) return;
    auto content = p.content_view(w);
    if (!content || !p.visual_effect_view_available()) return;
    const bool dark = tint_is_dark(tint);
    const std::int64_t material = dark ? 13 : 6;
    const std::string appearance = dark ? "NSAppearanceNameDarkAqua" : "NSAppearanceNameAqua";

    auto& views = panel.main_side().glass_views;
    // Views are reused by index; only the surplus goes, from the back, so view i keeps serving
    // rectangle i.
    while (views.size() > rects.size()) {
        p.remove_glass_view(views.back());
        views.pop_back();
    }
    // Made once and shared by the views; 0 means there is none yet. It outlives
    // remove_glass_background.
    if (panel.main_side().glass_mask == 0)
        panel.main_side().glass_mask =
            p.create_mask_image(platform::MaskImageOptions{17, 17, false, 8, 1, 8});
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const auto& r = rects[i];
        platform::Rect frame;
        frame.x = r.x;
        // Surfaces measure y downwards, an unflipped view upwards: in a content height of 800, y
        // 20 with height 100 becomes 680.
        frame.y = content->flipped ? r.y : content->bounds.height - r.y - r.height;
        frame.width = r.width > 0 ? r.width : 0;
        frame.height = r.height > 0 ? r.height : 0;
        if (i >= views.size()) {
            platform::GlassViewOptions options;
            options.frame = frame;
            options.blending_mode = 0;
            options.state = 1;
            options.mask = panel.main_side().glass_mask;
            options.corner_radius = 8;
            options.masks_to_bounds = true;
            const auto view = p.create_glass_view(w, options);
            if (view == 0) return;
            views.push_back(view);
        }
        // Reused views still carry the previous rectangle and tint, so these are set for old and
        // new views alike.
        p.set_glass_frame(views[i], frame);
        p.set_glass_material(views[i], material);
        (void)p.set_glass_appearance(views[i], appearance);
    }
}

void remove_glass_background(MeetingPanel& panel) {
    auto views = std::exchange(panel.main_side().glass_views, {});
    for (auto v : views) panel.panels().remove_glass_view(v);
}

}  // namespace quillmorne::meeting
