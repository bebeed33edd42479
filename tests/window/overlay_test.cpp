// The dictation overlay on the headless shell and the simulated Mac: the
// presentation protocol, the watchdog and its recovery, the listening watch,
// the delayed hide, hit regions and the pointer watch, all on the sim clock.
// The test thread is the main thread; it serves the main queue while time
// moves on.

#include "window/overlay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "commands/commands.h"
#include "support/fake_app.h"
#include "support/headless_app.h"
#include "support/sim_clock.h"

using namespace quillmorne;
using namespace quillmorne::testing;
using namespace std::chrono_literals;
using util::Json;
using window::BubblePosition;
using window::HitRegion;
using window::OverlayLayout;

namespace {

// Shell requests that can be made to fail, for the failure rows of the log.
enum class Fault { Create, Emit, Destroy, Hide, Position, Top };

class Faults {
  public:
    void set(Fault which, std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        errors_[which] = std::move(error);
    }
    std::optional<std::string> get(Fault which) const {
        std::lock_guard lock(mutex_);
        auto it = errors_.find(which);
        return it == errors_.end() ? std::nullopt : it->second;
    }
    // The fault's error, or the call's own answer.
    template <class R, class F>
    R or_call(Fault which, F&& call) const {
        if (auto error = get(which)) return util::make_error(*error);
        return call();
    }

  private:
    mutable std::mutex mutex_;
    std::map<Fault, std::optional<std::string>> errors_;
};

// A headless window whose requests fail as told; a failed destroy leaves it there.
class FaultyWindow : public shell::Window {
  public:
    FaultyWindow(std::shared_ptr<shell::Window> inner, const Faults& faults)
        : inner_(std::move(inner)), faults_(faults) {}
    const std::string& label() const override { return inner_->label(); }
    shell::Status show() override { return inner_->show(); }
    shell::Status hide() override {
        return faults_.or_call<shell::Status>(Fault::Hide, [&] { return inner_->hide(); });
    }
    shell::Status set_focus() override { return inner_->set_focus(); }
    shell::Status unminimize() override { return inner_->unminimize(); }
    shell::Status minimize() override { return inner_->minimize(); }
    shell::Status close() override { return inner_->close(); }
    shell::Status destroy() override {
        return faults_.or_call<shell::Status>(Fault::Destroy, [&] { return inner_->destroy(); });
    }
    shell::Result<bool> is_visible() override { return inner_->is_visible(); }
    shell::Result<bool> is_minimized() override { return inner_->is_minimized(); }
    shell::Result<bool> is_focused() override { return inner_->is_focused(); }
    shell::Result<double> scale_factor() override { return inner_->scale_factor(); }
    shell::Result<shell::Position> outer_position() override { return inner_->outer_position(); }
    shell::Result<shell::Size> inner_size() override { return inner_->inner_size(); }
    shell::Status set_position_logical(shell::Position p) override {
        return faults_.or_call<shell::Status>(Fault::Position,
                                              [&] { return inner_->set_position_logical(p); });
    }
    shell::Status set_position_physical(shell::Position p) override {
        return faults_.or_call<shell::Status>(Fault::Position,
                                              [&] { return inner_->set_position_physical(p); });
    }
    shell::Status set_size_logical(shell::Size s) override { return inner_->set_size_logical(s); }
    shell::Status set_size_physical(shell::Size s) override { return inner_->set_size_physical(s); }
    shell::Status set_always_on_top(bool on) override {
        return faults_.or_call<shell::Status>(Fault::Top,
                                              [&] { return inner_->set_always_on_top(on); });
    }
    shell::Status set_ignore_cursor_events(bool ignore) override {
        return inner_->set_ignore_cursor_events(ignore);
    }
    shell::Status set_content_protected(bool on) override {
        return inner_->set_content_protected(on);
    }
    shell::Status set_icon(const std::vector<std::uint8_t>& bytes) override {
        return inner_->set_icon(bytes);
    }
    shell::Result<shell::Monitor> current_monitor() override { return inner_->current_monitor(); }
    shell::Status with_webview(std::function<void(void*)> fn) override {
        return inner_->with_webview(std::move(fn));
    }
    void on_event(std::function<void(shell::WindowEvent&)> listener) override {
        inner_->on_event(std::move(listener));
    }

  private:
    std::shared_ptr<shell::Window> inner_;
    const Faults& faults_;
};

// The headless app as the overlay sees it, with the faults above.
class FaultyApp : public shell::App {
  public:
    explicit FaultyApp(shell::headless::HeadlessApp& inner) : inner_(inner) {}
    Faults& faults() { return faults_; }

    const shell::AppContext& context() const override { return inner_.context(); }
    const std::vector<std::string>& args() const override { return inner_.args(); }
    shell::Status emit(const std::string& event, const Json& payload) override {
        auto sent = faults_.or_call<shell::Status>(Fault::Emit,
                                                   [&] { return inner_.emit(event, payload); });
        // An observer of the shell's kind: it runs inline, on the emitting thread.
        std::function<void(const std::string&)> observer;
        {
            std::lock_guard lock(observer_mutex_);
            observer = observer_;
        }
        if (observer) observer(event);
        return sent;
    }
    void set_observer(std::function<void(const std::string&)> observer) {
        std::lock_guard lock(observer_mutex_);
        observer_ = std::move(observer);
    }
    shell::Status emit_to(const std::string& label, const std::string& event,
                          const Json& payload) override {
        return inner_.emit_to(label, event, payload);
    }
    std::shared_ptr<shell::Window> get_window(const std::string& label) override {
        return wrap(inner_.get_window(label));
    }
    std::vector<std::shared_ptr<shell::Window>> windows() override {
        auto all = inner_.windows();
        for (auto& w : all) w = wrap(w);
        return all;
    }
    shell::Result<std::shared_ptr<shell::Window>> create_window(
        const shell::WindowOptions& options) override {
        if (auto error = faults_.get(Fault::Create)) return util::make_error(*error);
        auto created = inner_.create_window(options);
        if (!created) return created;
        return wrap(created.value());
    }
    shell::Status set_activation_policy(shell::ActivationPolicy policy) override {
        return inner_.set_activation_policy(policy);
    }
    shell::Status set_menu(const shell::Menu& menu,
                           std::function<void(shell::App&, const std::string&)> on) override {
        return inner_.set_menu(menu, std::move(on));
    }
    shell::Status create_tray(
        const shell::TrayOptions& options,
        std::function<void(shell::App&, const shell::TrayEvent&)> on) override {
        return inner_.create_tray(options, std::move(on));
    }
    shell::Result<std::vector<shell::Monitor>> monitors() override { return inner_.monitors(); }
    shell::Result<shell::Monitor> primary_monitor() override { return inner_.primary_monitor(); }
    shell::Result<shell::Position> cursor_position() override { return inner_.cursor_position(); }
    shell::Status clipboard_write_text(const std::string& text) override {
        return inner_.clipboard_write_text(text);
    }
    shell::Result<std::string> clipboard_read_text() override {
        return inner_.clipboard_read_text();
    }
    shell::GlobalShortcuts& global_shortcuts() override { return inner_.global_shortcuts(); }
    shell::Autostart& autostart() override { return inner_.autostart(); }
    shell::Status register_plugin(const std::string& name) override {
        return inner_.register_plugin(name);
    }
    runtime::MainQueue& main_queue() override { return inner_.main_queue(); }
    void exit(int code) override { inner_.exit(code); }
    void restart() override { inner_.restart(); }

  private:
    std::shared_ptr<shell::Window> wrap(std::shared_ptr<shell::Window> w) {
        if (!w) return nullptr;
        return std::make_shared<FaultyWindow>(std::move(w), faults_);
    }
    shell::headless::HeadlessApp& inner_;
    Faults faults_;
    std::mutex observer_mutex_;
    std::function<void(const std::string&)> observer_;  // guarded by observer_mutex_
};

class OverlayFixture : public ::testing::Test {
  protected:
    OverlayFixture() {
        state_ = std::make_shared<window::WindowState>(sim_.clock);
        window::OverlayHooks hooks;
        hooks.log = [this](std::string_view line) {
            std::lock_guard lock(lines_mutex_);
            lines_.emplace_back(line);
        };
        hooks.restore_output_and_media = [this](shell::App&) { ++restores_; };
        hooks.bubble_panel_class = [this](shell::App&) -> std::optional<platform::ObjcClass> {
            return panels().lookup_class("NSPanel");
        };
        overlay_ = std::make_shared<window::Overlay>(state_, sim_.clock, sim_.ports->panels, hooks,
                                                     tasks_);
        shell::Builder builder;
        builder.manage(overlay_);
        builder.handlers().page_load = [overlay = overlay_.get()](
                                           shell::App& app, const std::string& label,
                                           const shell::PageLoadEvent& event) {
            overlay->on_page_load(app, label, event);
        };
        app_ = make_headless_app(std::move(builder));
        app_->set_cursor_position({100, 100});
        faulty_ = std::make_unique<FaultyApp>(*app_);
        faulty_->manage(overlay_);  // the command rows find it through the app they get
        // The main thread of this app is a thread of its own serving the
        // queue, so the test thread can wait for it like any other thread.
        std::promise<void> marked;
        main_ = std::jthread([this, &marked] {
            util::mark_main_thread();
            marked.set_value();
            app_->main_queue().serve_until([this] { return main_stop_.load(); });
        });
        marked.get_future().wait();
    }
    ~OverlayFixture() override {
        overlay_->stop();
        tasks_->stop();
        main_stop_.store(true);
        app_->main_queue().post([] {});
        main_.join();
        app_->main_queue().close();
        faulty_.reset();
        app_.reset();
    }

    platform::sim::SimPanels& panels() { return *sim_.services.panels; }
    // The overlay's view of the shell: the headless app, failing as told.
    shell::App& app() { return *faulty_; }
    Faults& faults() { return faulty_->faults(); }
    window::Overlay& overlay() { return *overlay_; }
    window::WindowState& st() { return *state_; }

    // The timer thread is asleep on the clock again after work scheduled
    // from outside it: a task due now runs on it, and it is the only thread
    // that sleeps on this clock.
    void quiet() {
        std::promise<void> ran;
        ASSERT_NE(tasks_->schedule(0ms, [&ran] { ran.set_value(); }), 0u);
        ran.get_future().wait();
        ASSERT_TRUE(sim_.clock->wait_for_sleepers(1));
    }
    // Everything queued for the main thread so far has run.
    void flush() {
        app_->main_queue().run_sync([] {});
    }
    void settle() {
        quiet();
        flush();
    }
    void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = 10ms) {
        settle();
        for (auto done = 0ms; done < total; done += step) {
            ASSERT_TRUE(sim_.clock->advance_and_settle(step));
            flush();
        }
    }
    // Timed work of the overlay still waiting for its time.
    std::size_t timers() { return tasks_->pending(); }

    std::vector<std::string> lines() {
        std::lock_guard lock(lines_mutex_);
        return lines_;
    }
    std::size_t lines_with(const std::string& text) {
        auto all = lines();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    std::vector<Json> events(const std::string& name) {
        std::vector<Json> out;
        for (const auto& e : app_->emitted_events())
            if (e.event == name) out.push_back(e.payload);
        return out;
    }
    std::optional<shell::headless::WindowRecord> bubble() {
        auto r = app_->window_record("overlay");
        if (r && r->destroyed) return std::nullopt;
        return r;
    }
    void ack(std::uint64_t show, std::uint64_t generation, bool healthy = true) {
        ASSERT_TRUE(overlay_->render_ack(app(), "overlay",
                                         Json{{"showId", show},
                                              {"generation", generation},
                                              {"healthy", healthy},
                                              {"overlayState", "listening"},
                                              {"contentWidth", 480},
                                              {"contentHeight", 243.5},
                                              {"documentVisibility", "visible"}}));
    }
    // The window exists and its page reported ready.
    void prewarmed() {
        overlay().prewarm_when_idle(app());
        settle();
        ASSERT_TRUE(overlay().ready(app(), "overlay"));
        settle();
    }

    platform::sim::SimPlatform sim_ = make_sim();
    std::shared_ptr<runtime::DelayedTasks> tasks_ =
        std::make_shared<runtime::DelayedTasks>(sim_.clock, "overlay-timer");
    std::shared_ptr<window::WindowState> state_;
    std::shared_ptr<window::Overlay> overlay_;
    std::unique_ptr<shell::headless::HeadlessApp> app_;
    std::unique_ptr<FaultyApp> faulty_;
    std::mutex lines_mutex_;
    std::vector<std::string> lines_;
    std::atomic<int> restores_{0};
    std::atomic<bool> main_stop_{false};
    std::jthread main_;
};

// ---- geometry and texts ----------------------------------------------------------

TEST(OverlayGeometry, SizesBoundsAndTargetPlacement) {
    EXPECT_EQ(window::overlay_size(OverlayLayout::Fallback, BubblePosition::Left),
              std::make_pair(520.0, 224.0));
    EXPECT_EQ(window::overlay_size(OverlayLayout::Base, BubblePosition::Left),
              std::make_pair(500.0, 280.0));
    EXPECT_EQ(window::overlay_size(OverlayLayout::Base, BubblePosition::Bottom),
              std::make_pair(480.0, 244.0));

    const shell::Monitor retina{"r", {0, 0}, {2880, 1800}, 2.0};
    const shell::Monitor tiny{"t", {0, 0}, {480, 270}, 1.0};
    struct Case {
        std::optional<shell::Monitor> primary;
        OverlayLayout layout;
        BubblePosition position;
        window::OverlayBounds bounds;
    } cases[] = {
        {retina, OverlayLayout::Base, BubblePosition::Bottom, {480, 648, 480, 244}},
        {retina, OverlayLayout::Base, BubblePosition::Top, {480, 8, 480, 244}},
        {retina, OverlayLayout::Base, BubblePosition::Right, {932, 310, 500, 280}},
        {std::nullopt, OverlayLayout::Base, BubblePosition::Bottom, {720, 828, 480, 244}},
        {tiny, OverlayLayout::Base, BubblePosition::Left, {8, 20, 440, 230}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(window::default_overlay_bounds(c.primary, c.layout, c.position), c.bounds)
            << window::format_bounds(c.bounds);

    const window::TargetMonitor work{"cursor_screen", 0, 0, 2880, 1800};
    EXPECT_EQ(window::target_placement(work, {retina}, OverlayLayout::Base, BubblePosition::Bottom),
              (window::PhysicalPlacement{960, 1296, 960, 488}));
    // A work area whose centre is on no monitor, or a monitor of unusable scale.
    const window::TargetMonitor elsewhere{"cursor_screen", 5000, 0, 6000, 1000};
    EXPECT_FALSE(
        window::target_placement(elsewhere, {retina}, OverlayLayout::Base, BubblePosition::Bottom));
    shell::Monitor broken = retina;
    broken.scale_factor = 0;
    EXPECT_FALSE(
        window::target_placement(work, {broken}, OverlayLayout::Base, BubblePosition::Bottom));

    shell::Monitor docked = retina;
    docked.work_area = shell::WorkArea{{0, 50}, {2880, 1650}};
    EXPECT_EQ(window::choose_target_monitor({10, 10}, {docked}),
              (window::TargetMonitor{"cursor_screen", 0, 50, 2880, 1700}));
    EXPECT_FALSE(window::choose_target_monitor({2880, 10}, {docked}));  // right edge: outside
}

TEST(OverlayTexts, LogValuesAndTheRenderAck) {
    EXPECT_EQ(window::format_bounds({720, 828, 480, 244}), "(720.0, 828.0, 480.0, 244.0)");
    EXPECT_EQ(window::optional_text(std::nullopt), "None");
    EXPECT_EQ(window::optional_text(std::string("no \"window\"")), R"(Some("no \"window\""))");
    EXPECT_EQ(window::optional_bool(true), "Some(true)");
    EXPECT_EQ(window::optional_bool(std::nullopt), "None");
    // Plain decimals whatever the size: what the page's content numbers log as.
    const std::pair<double, const char*> numbers[] = {
        {480, "480"},
        {243.5, "243.5"},
        {-0.25, "-0.25"},
        {100000, "100000"},
        {1e21, "1000000000000000000000"},
        {1e-7, "0.0000001"},
        {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& [value, text] : numbers) EXPECT_EQ(window::shortest_number(value), text);
    EXPECT_EQ(window::shortest_number(std::numeric_limits<double>::max()).size(), 309u);
    EXPECT_EQ(window::format_bounds({1e6, -8, 480, 244.5}), "(1000000.0, -8.0, 480.0, 244.5)");

    // Any JSON value reads; wrong types fall back key by key.
    for (const Json& junk : {Json(nullptr), Json(42), Json("x"), Json::array({1, 2}),
                             Json{{"showId", -3}, {"healthy", "yes"}, {"contentWidth", "9"}}}) {
        const auto ack = window::read_render_ack(junk);
        EXPECT_EQ(ack.show_id, 0u);
        EXPECT_FALSE(ack.healthy);
        EXPECT_EQ(ack.overlay_state, "unknown");
        EXPECT_EQ(ack.content_width, 0);
        EXPECT_EQ(ack.document_visibility, "unknown");
    }
}

TEST(OverlayTexts, FailureClassesInOrder) {
    const Json ok_window{{"handleExists", true},
                         {"visible", true},
                         {"intersectsAnyMonitor", true},
                         {"position", {{"x", 0}, {"y", 0}}},
                         {"size", {{"width", 1}, {"height", 1}}}};
    Json hidden = ok_window;
    hidden["visible"] = false;
    Json no_size = ok_window;
    no_size["size"] = nullptr;
    struct Case {
        Json snapshot;
        std::int64_t started, finished, ready;
        const char* expected;
    } cases[] = {
        {Json{{"handleExists", false}}, 1, 1, 1, "handle_missing"},
        {Json(7), 1, 1, 1, "handle_missing"},
        {no_size, 1, 1, 1, "native_create_failed"},
        {ok_window, 0, 0, 0, "page_load_not_started"},
        {ok_window, 1, 0, 0, "page_load_incomplete"},
        {ok_window, 1, 1, 0, "renderer_not_ready"},
        {ok_window, 1, 1, 1, "render_ack_missing"},
        {hidden, 1, 1, 1, "visibility_or_position"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(window::classify_overlay_failure(c.snapshot, c.started, c.finished, c.ready),
                  c.expected)
            << c.snapshot.dump();
}

TEST(OverlayHitRegions, RulesAndThePointerTest) {
    const HitRegion good{0, 0, 10, 10};
    struct Case {
        std::vector<HitRegion> regions;
        bool valid;
    } cases[] = {
        {{}, true},
        {{good, {-50, -2, 1e300, 0.5}}, true},  // negative origin and huge sizes are finite
        {std::vector<HitRegion>(8, good), true},
        {std::vector<HitRegion>(9, good), false},
        {{{0, 0, 0, 10}}, false},
        {{{0, 0, 10, -1}}, false},
        {{{std::numeric_limits<double>::infinity(), 0, 10, 10}}, false},
        {{{0, std::numeric_limits<double>::quiet_NaN(), 10, 10}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(window::valid_hit_regions(c.regions), c.valid);

    // Frame (100, 200, 480, 244) in AppKit's space and the mouse at (150, 400):
    // window-local (50, 44).
    const platform::Rect frame{100, 200, 480, 244};
    EXPECT_TRUE(window::pointer_inside({{50, 44, 1, 1}}, frame, {150, 400}));
    EXPECT_FALSE(window::pointer_inside({{40, 34, 10, 10}}, frame, {150, 400}));  // right/bottom
    EXPECT_TRUE(window::pointer_inside({{50, 44, 10, 10}}, frame, {150, 400}));   // left/top
}

// ---- the protocol ------------------------------------------------------------------

TEST_F(OverlayFixture, ShowAckUpdateHide) {
    overlay().present(app(), Json{{"state", "listening"}, {"bubblePosition", "top"}});
    settle();
    EXPECT_EQ(st().show_id.load(), 1u);
    EXPECT_TRUE(st().overlay_activity().active);
    EXPECT_EQ(
        lines_with("[overlay-position] target_monitor source=cursor_screen work=(0,0,2880,1800)"),
        1u);
    EXPECT_EQ(lines_with("[overlay-health] present show_id=1 state=listening generation=0 "
                         "uptimeSec=0 gdi=0 user=0 overlayVisible=None"),
              1u);
    EXPECT_EQ(lines_with("[overlay-health] handle missing show_id=1 \xE2\x80\x94 creating"), 1u);
    EXPECT_EQ(lines_with("[overlay-health] create dispatched show_id=1 generation=0 prewarm=false "
                         "initial_bounds=(480.0, 8.0, 480.0, 244.0) position_error=None "
                         "show_error=None shell_visible="),
              1u);
    // The window is being created: nothing is emitted before the page is ready.
    EXPECT_TRUE(events("overlay-state").empty());

    auto created = bubble();
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->visible);
    EXPECT_FALSE(created->focused);
    EXPECT_FALSE(created->options.focusable);
    EXPECT_TRUE(created->always_on_top);
    EXPECT_TRUE(created->ignore_cursor_events);  // the Base layout lets clicks through
    EXPECT_EQ(created->options.url, "overlay.html");
    // The target path: physical placement in the work area of the monitor.
    EXPECT_EQ(created->position.x, 960);
    EXPECT_EQ(created->position.y, 16);
    EXPECT_EQ(created->size.width, 960);
    EXPECT_EQ(created->size.height, 488);
    auto panel = panels().native_record("overlay");
    ASSERT_TRUE(panel);
    using Setting = platform::WindowSetting;
    auto setting = [&](Setting s) { return panel->settings.count(s) ? panel->settings.at(s) : -1; };
    // AppKit calls: on the app's main thread.
    EXPECT_TRUE(app_->main_queue().run_sync(
        [&] { return panels().is_panel(panels().native_window("overlay")); }));
    EXPECT_EQ(
        static_cast<std::uint64_t>(setting(Setting::StyleMask)) & window::kNonActivatingPanelMask,
        window::kNonActivatingPanelMask);
    EXPECT_EQ(setting(Setting::WorksWhenModal), 1);
    EXPECT_EQ(setting(Setting::Level), 1000);
    EXPECT_EQ(setting(Setting::CollectionBehavior), 337);
    EXPECT_EQ(setting(Setting::HidesOnDeactivate), 0);
    EXPECT_EQ(setting(Setting::CanHide), 0);
    EXPECT_EQ(setting(Setting::HasShadow), 0);
    EXPECT_GE(panel->fronted, 1);
    EXPECT_GT(st().page_load_finished_ms.load(), 0);
    EXPECT_EQ(lines_with("[overlay-health] page load finished show_id=1 generation=0 url="), 1u);

    // Only the overlay page reports readiness.
    EXPECT_EQ(overlay().ready(app(), "main").error(), "overlay only");
    ASSERT_TRUE(overlay().ready(app(), "overlay"));
    settle();
    EXPECT_EQ(lines_with("[overlay-health] renderer ready show_id=1 generation=0 diagnostic="), 1u);
    EXPECT_EQ(
        lines_with("[overlay-health] native show OK show_id=1 snapshot={\"handleExists\":true,"
                   "\"visible\":true,\"intersectsAnyMonitor\":true"),
        1u);
    auto states = events("overlay-state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0], (Json{{"state", "listening"},
                               {"bubblePosition", "top"},
                               {"_overlayShowId", 1},
                               {"_overlayGeneration", 0},
                               {"_overlayProbe", true}}));

    advance(300ms);
    ack(2, 0);  // another show
    EXPECT_EQ(lines_with("[overlay-health] stale ack show_id=2 generation=0 active_show_id=1 "
                         "active_generation=0"),
              1u);
    ack(1, 0);
    EXPECT_EQ(lines_with("[overlay-health] render ack OK show_id=1 generation=0 latency_ms=300 "
                         "state=listening content=480x243.5 visibility=visible"),
              1u);
    advance(2500ms, 50ms);
    EXPECT_EQ(lines_with("ack timeout"), 0u);  // acknowledged in time: the watchdog is silent

    // Same layout and position: emitted without a new layout, whatever else changed.
    const auto sized = bubble()->size;
    overlay().update(app(), Json{{"state", "processing"}, {"bubblePosition", "top"}, {"n", 1}});
    settle();
    states = events("overlay-state");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1]["_overlayProbe"], false);
    EXPECT_EQ(states[1]["n"], 1);
    // Another position lays the window out again; "middle" keeps the last one.
    overlay().update(app(), Json{{"state", "processing"}, {"bubblePosition", "left"}});
    overlay().update(app(), Json{{"state", "processing"}, {"bubblePosition", "middle"}});
    settle();
    EXPECT_EQ(st().bubble_position(), BubblePosition::Left);
    EXPECT_EQ(bubble()->size.width, 1000);  // 500 points at scale 2
    EXPECT_NE(bubble()->size.width, sized.width);

    overlay().hide(app());
    EXPECT_EQ(st().show_id.load(), 0u);
    EXPECT_FALSE(st().overlay_activity().active);
    EXPECT_EQ(events("overlay-dismiss").size(), 1u);
    advance(100ms);
    EXPECT_TRUE(bubble()->visible);
    advance(20ms);
    EXPECT_FALSE(bubble()->visible);
    EXPECT_FALSE(st().applied_layout());
    EXPECT_FALSE(st().target_monitor());

    // Ids never repeat.
    overlay().present(app(), Json{{"state", "listening"}});
    settle();
    EXPECT_EQ(st().show_id.load(), 2u);
    EXPECT_EQ(lines_with("overlayVisible=Some(false)"), 1u);
    EXPECT_TRUE(bubble()->visible);
    EXPECT_EQ(events("overlay-state").back()["_overlayProbe"], true);  // window existed
}

TEST_F(OverlayFixture, AMissingAckIsResentThenTheWindowIsRecreated) {
    prewarmed();
    EXPECT_EQ(lines_with("[overlay-health] idle prewarm begin"), 1u);
    EXPECT_EQ(lines_with("prewarm=true"), 1u);
    EXPECT_FALSE(bubble()->visible);  // created hidden, and ready without a show hides it

    overlay().present(app(), Json{{"state", "listening"}});
    settle();
    ASSERT_EQ(events("overlay-state").size(), 1u);
    advance(1190ms);
    EXPECT_EQ(lines_with("ack timeout"), 0u);
    advance(20ms);
    EXPECT_EQ(lines_with("[overlay-health] ack timeout phase=1 show_id=1 "
                         "failure_class=render_ack_missing diagnostic={\"window\":"),
              1u);
    auto states = events("overlay-state");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1]["_overlayProbe"], true);

    advance(700ms);
    EXPECT_EQ(lines_with("[overlay-health] ack timeout phase=2 show_id=1 "
                         "failure_class=render_ack_missing \xE2\x80\x94 confirmed unhealthy"),
              1u);
    EXPECT_EQ(lines_with("[overlay-health] recovery begin show_id=1"), 1u);
    EXPECT_EQ(st().generation.load(), 1u);
    // A fresh window: created for a show, its page times reset and loaded again.
    EXPECT_EQ(lines_with("[overlay-health] create dispatched show_id=1 generation=1 prewarm=false"),
              1u);
    ASSERT_TRUE(bubble());
    EXPECT_EQ(st().renderer_ready_ms.load(), 0);
    // An old-generation acknowledgement is stale now.
    ack(1, 0);
    EXPECT_EQ(lines_with("[overlay-health] stale ack show_id=1 generation=0 active_show_id=1 "
                         "active_generation=1"),
              1u);

    ASSERT_TRUE(overlay().ready(app(), "overlay"));
    settle();
    EXPECT_EQ(events("overlay-state").back()["_overlayGeneration"], 1);
    ack(1, 1);
    advance(2000ms, 50ms);
    // The latency counts from the present, not from the recovery.
    EXPECT_EQ(lines_with("[overlay-health] recovery OK show_id=1 latency_ms=19"), 1u);
    EXPECT_EQ(lines_with("recovery FAILED"), 0u);
}

TEST_F(OverlayFixture, ARecoveryThatNeverAcknowledgesIsReportedWithItsClass) {
    overlay().present(app(), Json{{"state", "listening"}});  // no window yet: created now
    advance(1900ms + 2000ms + 100ms, 50ms);
    // Phase 1, phase 2, recovery begin and the final report.
    EXPECT_EQ(lines_with("failure_class=renderer_not_ready"), 4u);
    EXPECT_EQ(lines_with("[overlay-health] recovery FAILED show_id=1 reason=no_render_ack "
                         "failure_class=renderer_not_ready diagnostic="),
              1u);
    EXPECT_EQ(lines_with("[overlay-health] recovery begin"), 1u);  // once per show
}

TEST_F(OverlayFixture, AHideOrANewPresentEndsTheOldWatchdogSilently) {
    prewarmed();
    overlay().present(app(), Json{{"state", "listening"}});
    advance(500ms);
    overlay().present(app(), Json{{"state", "listening"}});
    advance(1000ms);
    overlay().hide(app());
    advance(3000ms, 50ms);
    EXPECT_EQ(lines_with("ack timeout"), 0u);
    EXPECT_EQ(timers(), 1u);  // the listening watch alone
}

TEST_F(OverlayFixture, AStaleListeningBubbleIsClosedAndTheOutputRestored) {
    prewarmed();
    overlay().present(app(), Json{{"state", "listening"}});
    settle();
    ack(1, 0);
    for (int i = 0; i < 4; ++i) {  // refreshed every 5 s: stays open
        advance(5000ms, 100ms);
        ack(st().show_id.load(), st().generation.load());
        overlay().update(app(), Json{{"state", "listening"}});
    }
    EXPECT_EQ(lines_with("listening bubble not refreshed"), 0u);
    EXPECT_EQ(st().show_id.load(), 1u);

    advance(15000ms, 100ms);
    EXPECT_EQ(lines_with("listening bubble not refreshed"), 0u);
    advance(1000ms, 100ms);
    EXPECT_EQ(lines_with("[overlay-health] listening bubble not refreshed; closing it and "
                         "restoring the output"),
              1u);
    EXPECT_EQ(st().show_id.load(), 0u);
    EXPECT_FALSE(st().overlay_activity().active);
    EXPECT_EQ(restores_.load(), 1);
    EXPECT_EQ(events("overlay-dismiss").size(), 1u);
    advance(200ms);
    EXPECT_FALSE(bubble()->visible);

    // Re-armed by the next "listening" without a second thread; another state disarms.
    overlay().present(app(), Json{{"state", "listening"}});
    overlay().update(app(), Json{{"state", "processing"}});
    advance(17000ms, 250ms);
    EXPECT_EQ(lines_with("listening bubble not refreshed"), 1u);
    EXPECT_EQ(restores_.load(), 1);
    EXPECT_EQ(timers(), 2u);  // the one listening watch and the show's topmost
}

TEST_F(OverlayFixture, ANewerShowOrHideSupersedesTheDelayedHide) {
    prewarmed();
    overlay().present(app(), Json{{"state", "listening"}});
    settle();
    overlay().hide(app());
    advance(50ms);
    overlay().present(app(), Json{{"state", "listening"}});
    advance(200ms);
    EXPECT_EQ(lines_with("[overlay-health] delayed hide superseded by newer presentation"), 1u);
    EXPECT_TRUE(bubble()->visible);

    // Two hides in a row: only the second acts.
    overlay().hide(app());
    overlay().hide(app());
    advance(200ms);
    EXPECT_EQ(lines_with("delayed hide superseded"), 2u);
    EXPECT_FALSE(bubble()->visible);
    EXPECT_EQ(st().show_id.load(), 0u);
    EXPECT_EQ(st().presentation_epoch.load(), 5u);
}

TEST_F(OverlayFixture, HitRegionsDriveThePointerMode) {
    prewarmed();
    app_->main_queue().run_sync([&] {
        panels().set_window_frame(panels().native_window("overlay"), {100, 200, 480, 244}, false);
    });
    panels().set_pointer(platform::Point{150, 400});  // local (50, 44)
    const std::vector<HitRegion> button{{40, 30, 40, 20}};

    EXPECT_EQ(overlay().hit_regions(app(), "main", button).error(), "overlay only");
    EXPECT_EQ(overlay().hit_regions(app(), "overlay", std::vector<HitRegion>(9, button[0])).error(),
              "invalid hit regions");
    // No show: stored, no watch.
    ASSERT_TRUE(overlay().hit_regions(app(), "overlay", button));
    EXPECT_EQ(st().hit_regions(), button);
    EXPECT_EQ(st().pointer_watch_show_id.load(), 0u);

    overlay().present(app(), Json{{"state", "recording"}});
    settle();
    EXPECT_TRUE(st().hit_regions().empty());  // a present empties them
    ASSERT_TRUE(overlay().hit_regions(app(), "overlay", {}));
    EXPECT_EQ(st().pointer_watch_show_id.load(), 0u);  // an empty list starts nothing
    const auto before = timers();
    ASSERT_TRUE(overlay().hit_regions(app(), "overlay", button));
    ASSERT_TRUE(overlay().hit_regions(app(), "overlay", button));  // one watch per show
    EXPECT_EQ(timers(), before + 1);
    advance(40ms);
    EXPECT_FALSE(bubble()->ignore_cursor_events);
    EXPECT_EQ(st().pointer_interactive(), true);

    panels().set_pointer(platform::Point{500, 300});
    advance(40ms);
    EXPECT_TRUE(bubble()->ignore_cursor_events);
    // NSEvent missing: the pointer counts as outside.
    panels().set_pointer(platform::Point{150, 400});
    advance(40ms);
    EXPECT_FALSE(bubble()->ignore_cursor_events);
    panels().set_pointer(std::nullopt);
    advance(40ms);
    EXPECT_TRUE(bubble()->ignore_cursor_events);

    // The fallback layout takes the pointer as a whole; the watch leaves it alone.
    panels().set_pointer(platform::Point{500, 300});
    overlay().apply_overlay_state(app(), Json{{"state", "fallback"}, {"text", "hello"}});
    settle();
    EXPECT_FALSE(bubble()->ignore_cursor_events);
    EXPECT_EQ(bubble()->size.width, 1040);
    advance(100ms);
    EXPECT_FALSE(bubble()->ignore_cursor_events);
    EXPECT_EQ(events("overlay-state").back()["text"], "hello");

    overlay().hide(app());
    advance(200ms);
    EXPECT_EQ(st().layout(), OverlayLayout::Base);
    EXPECT_EQ(timers(), 1u);  // the watch ended with its show; the watchdog waits
}

TEST_F(OverlayFixture, OutOfOrderCallsAndOddValuesKeepTheStateConsistent) {
    // An acknowledgement before any present matches show 0.
    ack(0, 0);
    EXPECT_EQ(st().acked_show_id.load(), 0u);
    EXPECT_GT(st().acked_at_ms.load(), 0);
    EXPECT_EQ(lines_with("render ack OK show_id=0 generation=0 latency_ms=-1"), 1u);
    // Hides without a show.
    overlay().hide(app());
    overlay().hide(app());
    advance(200ms);
    EXPECT_EQ(st().show_id.load(), 0u);
    EXPECT_TRUE(events("overlay-dismiss").empty());  // no window: no event
    // Ready without a show hides nothing that is not there.
    EXPECT_TRUE(overlay().ready(app(), "overlay"));

    prewarmed();
    // A state that is no object: stored, logged as unknown, never emitted.
    for (const Json& odd : {Json(42), Json("fallback"), Json(nullptr), Json::array({1})}) {
        overlay().present(app(), odd);
        settle();
        EXPECT_EQ(st().layout(), OverlayLayout::Base);
        EXPECT_EQ(st().overlay_state(), odd);
    }
    EXPECT_EQ(lines_with("state=unknown"), 4u);
    EXPECT_TRUE(events("overlay-state").empty());

    // The page's own keys of the same names are replaced.
    overlay().update(app(), Json{{"state", "x"}, {"_overlayShowId", "mine"}, {"_overlayProbe", 1}});
    settle();
    EXPECT_EQ(events("overlay-state").back()["_overlayShowId"], 4);
    EXPECT_EQ(events("overlay-state").back()["_overlayProbe"], false);

    // An unhealthy acknowledgement logs its known keys only, as the page sent
    // them, and records nothing.
    ASSERT_TRUE(overlay().render_ack(app(), "overlay",
                                     Json{{"showId", 4},
                                          {"generation", 0},
                                          {"token", "secret"},
                                          {"healthy", "yes"},
                                          {"overlayState", "a\nb"},
                                          {"contentWidth", 480}}));
    EXPECT_EQ(lines_with("secret"), 0u);
    EXPECT_EQ(lines_with("[overlay-health] unhealthy render ack show_id=4 generation=0 "
                         "detail={\"showId\":4,\"generation\":0,\"healthy\":\"yes\","
                         "\"overlayState\":\"a\\nb\",\"contentWidth\":480}"),
              1u);
    ASSERT_TRUE(overlay().render_ack(app(), "overlay", Json::array({4, 0})));
    EXPECT_EQ(lines_with("[overlay-health] stale ack show_id=0 generation=0 active_show_id=4"), 1u);
    EXPECT_EQ(st().acked_show_id.load(), 0u);
    EXPECT_EQ(overlay().render_ack(app(), "main", Json::object()).error(), "overlay only");
}

TEST_F(OverlayFixture, AWindowWithoutNativeViewKeepsWorkingWithoutItsPanelSettings) {
    panels().set_native_missing("overlay", true);
    overlay().present(app(), Json{{"state", "recording"}});
    settle();
    ASSERT_TRUE(bubble());
    EXPECT_FALSE(panels().native_record("overlay"));  // nothing reached AppKit
    EXPECT_TRUE(bubble()->visible);
    EXPECT_TRUE(bubble()->always_on_top);
    // Regions during the show: the pointer sample fails, so clicks pass through.
    ASSERT_TRUE(overlay().hit_regions(app(), "overlay", {{0, 0, 1e6, 1e6}}));
    advance(40ms);
    EXPECT_TRUE(bubble()->ignore_cursor_events);
    EXPECT_EQ(st().pointer_interactive(), false);
}

TEST_F(OverlayFixture, ReassertPutsLevelAndOrderBackOnlyWhenVisible) {
    prewarmed();
    const auto fronted = panels().native_record("overlay")->fronted;
    app_->main_queue().run_sync([&] {
        panels().set_window_setting(panels().native_window("overlay"),
                                    platform::WindowSetting::Level, 3);
    });
    overlay().reassert_overlay_window(app());
    settle();
    EXPECT_EQ(panels().native_record("overlay")->settings.at(platform::WindowSetting::Level), 1000);
    EXPECT_EQ(panels().native_record("overlay")->fronted, fronted);  // hidden: not fronted
    EXPECT_FALSE(bubble()->visible);

    overlay().present(app(), Json{{"state", "listening"}});
    settle();
    const auto shown = panels().native_record("overlay")->fronted;
    advance(500ms, 50ms);  // the topmost thread re-asserts every 100 ms
    EXPECT_GE(panels().native_record("overlay")->fronted, shown + 4);
}

TEST_F(OverlayFixture, ThePrewarmDoesNothingWithAShowOrAWindow) {
    overlay().present(app(), Json{{"state", "listening"}});
    settle();
    overlay().prewarm_when_idle(app());
    EXPECT_EQ(lines_with("idle prewarm begin"), 0u);
    EXPECT_EQ(lines_with("create dispatched"), 1u);
}

TEST_F(OverlayFixture, TheUpdateServiceReadsTheActivity) {
    const auto now = sim_.clock->unix_ms();
    overlay().present(app(), Json{{"state", "listening"}});
    settle();
    auto activity = st().overlay_activity();
    EXPECT_TRUE(window::dictation_running(activity, now + 599'999));
    EXPECT_FALSE(window::dictation_running(activity, now + 600'000));
    overlay().hide(app());
    activity = st().overlay_activity();
    EXPECT_FALSE(window::dictation_running(activity, now));
    EXPECT_TRUE(window::install_held_back(activity, now + 1'199'999));
    EXPECT_FALSE(window::install_held_back(activity, now + 1'200'000));
}

TEST_F(OverlayFixture, TheCommandRowsAnswerAsThePagesSeeThem) {
    runtime::AsyncRuntime runtime(2, 1);
    const auto table = commands::build_command_table();
    struct Case {
        const char* command;
        Json args;
        const char* window;
        bool ok;
        const char* error_part;  // a part of the error text
    } cases[] = {
        {"present_overlay", Json::object(), "main", false, "data"},
        {"present_overlay", Json{{"data", 5}}, "main", true, ""},
        {"update_overlay_state", Json{{"data", Json{{"state", "x"}}}}, "main", true, ""},
        {"hide_overlay", Json::object(), "main", true, ""},
        {"hide_overlay", Json::object(), "main", true, ""},
        {"overlay_ready", Json::object(), "main", false, "overlay only"},
        {"overlay_render_ack", Json{{"data", Json::object()}}, "main", false, "overlay only"},
        {"overlay_render_ack", Json::object(), "overlay", false, "data"},
        {"overlay_render_ack", Json{{"data", Json::array({1, "x"})}}, "overlay", true, ""},
        {"overlay_hit_regions",
         Json{{"regions", Json::array({{{"x", "NaN"}, {"y", 0}, {"width", 1}, {"height", 1}}})}},
         "overlay", false, "regions"},
        // A page's NaN or Infinity reaches the native side as null.
        {"overlay_hit_regions",
         Json{{"regions", Json::array({{{"x", 0}, {"y", nullptr}, {"width", 1}, {"height", 1}}})}},
         "overlay", false, "regions"},
        {"overlay_hit_regions", Json{{"regions", Json::array({Json::array({0, 0, nullptr, 1})})}},
         "overlay", false, "regions"},
        {"overlay_hit_regions",
         Json{{"regions", Json::array({{{"x", 0}, {"y", 0}, {"width", 1}}})}}, "overlay", false,
         "height"},
        {"overlay_hit_regions", Json{{"regions", "all"}}, "overlay", false, "regions"},
        {"overlay_hit_regions",
         Json{{"regions", Json::array({{{"x", 0}, {"y", 0}, {"width", -1}, {"height", 1}}})}},
         "overlay", false, "invalid hit regions"},
        {"overlay_hit_regions", Json{{"regions", Json::array({Json::array({0, 0, 10, 10})})}},
         "main", false, "overlay only"},
        {"overlay_hit_regions", Json{{"regions", Json::array({Json::array({-5, 0, 1e300, 10})})}},
         "overlay", true, ""},
    };
    for (const auto& c : cases) {
        auto responder = std::make_shared<RecordingResponder>();
        ASSERT_TRUE(commands::invoke_handler(app(), table, runtime,
                                             make_call(c.command, c.args, responder, c.window)));
        auto reply = responder->wait();
        ASSERT_TRUE(reply) << c.command;
        EXPECT_EQ(reply->ok, c.ok) << c.command << " " << reply->value.dump();
        if (c.ok) {
            EXPECT_TRUE(reply->value.is_null()) << c.command;
        } else {
            EXPECT_NE(reply->value.get<std::string>().find(c.error_part), std::string::npos)
                << c.command << " " << reply->value.dump();
        }
        settle();
    }
    EXPECT_EQ(st().hit_regions(), (std::vector<HitRegion>{{-5, 0, 1e300, 10}}));
    EXPECT_EQ(st().show_id.load(), 0u);
    EXPECT_EQ(st().last_show_id.load(), 1u);
    EXPECT_EQ(st().overlay_state(), (Json{{"state", "x"}}));
    runtime.shutdown(&app_->main_queue());
}

// The watchdog by the time of the acknowledgement: in time, silent; late but
// before phase 2, only the phase-1 line and its one re-sent probe.
TEST_F(OverlayFixture, TheWatchdogByTheTimeOfTheAcknowledgement) {
    prewarmed();
    struct Case {
        std::chrono::milliseconds ack_after;
        std::size_t phase1, phase2, states;
    } cases[] = {
        {300ms, 0, 0, 1},
        {1190ms, 0, 0, 1},
        {1500ms, 1, 0, 2},
        {1890ms, 1, 0, 2},
    };
    for (const auto& c : cases) {
        overlay().present(app(), Json{{"state", "recording"}});
        settle();
        const auto show = st().show_id.load();
        const std::string id = std::to_string(show);
        advance(c.ack_after);
        ack(show, 0);
        advance(4500ms - c.ack_after, 50ms);
        SCOPED_TRACE("ack after " + std::to_string(c.ack_after.count()) + " ms");
        EXPECT_EQ(lines_with("[overlay-health] ack timeout phase=1 show_id=" + id + " "), c.phase1);
        EXPECT_EQ(lines_with("[overlay-health] ack timeout phase=2 show_id=" + id + " "), c.phase2);
        EXPECT_EQ(lines_with("[overlay-health] recovery"), 0u);
        std::size_t states = 0;
        for (const auto& e : events("overlay-state")) {
            if (e["_overlayShowId"] != show) continue;
            ++states;
            EXPECT_EQ(e["_overlayProbe"], true);
        }
        EXPECT_EQ(states, c.states);
        EXPECT_EQ(st().generation.load(), 0u);
    }
}

// Every failure of the shell reaches the log in the texts the health lines
// are read by, and the overlay carries on.
TEST_F(OverlayFixture, ShellFailuresAreLoggedAndTheOverlayCarriesOn) {
    // The window cannot be built: nothing is shown, and the next present tries again.
    faults().set(Fault::Create, "no display");
    overlay().present(app(), Json{{"state", "listening"}});
    settle();
    EXPECT_EQ(lines_with("[overlay-health] create FAILED show_id=1 generation=0 "
                         "bounds=(480.0, 648.0, 480.0, 244.0) error=no display"),
              1u);
    EXPECT_FALSE(bubble());
    faults().set(Fault::Create, std::nullopt);

    // Created, but it cannot be placed.
    faults().set(Fault::Position, "off screen");
    overlay().present(app(), Json{{"state", "listening"}});
    settle();
    EXPECT_EQ(lines_with("[overlay-health] create dispatched show_id=2 generation=0 prewarm=false "
                         "initial_bounds=(480.0, 648.0, 480.0, 244.0) "
                         "position_error=Some(\"position=Some(\\\"off screen\\\") size=None\") "
                         "show_error=None shell_visible="),
              1u);  // visible or not yet: the main thread shows it on its own time
    ASSERT_TRUE(bubble());
    ASSERT_TRUE(overlay().ready(app(), "overlay"));
    settle();

    // A native show whose every step fails still answers true: the state is emitted.
    faults().set(Fault::Top, "refused");
    overlay().present(app(), Json{{"state", "listening"}});
    settle();
    EXPECT_EQ(lines_with("[overlay-health] native show FAILED show_id=3 "
                         "position_error=Some(\"position=Some(\\\"off screen\\\") size=None\") "
                         "show_error=None top_error=Some(\"refused\") "
                         "snapshot={\"handleExists\":true,"),
              1u);
    ASSERT_FALSE(events("overlay-state").empty());
    EXPECT_EQ(events("overlay-state").back()["_overlayShowId"], 3);
    faults().set(Fault::Position, std::nullopt);
    faults().set(Fault::Top, std::nullopt);

    // An emission that fails is logged; the state stays stored for the next one.
    faults().set(Fault::Emit, "page gone");
    const auto before = events("overlay-state").size();
    overlay().update(app(), Json{{"state", "processing"}});
    settle();
    EXPECT_EQ(lines_with("[overlay-health] emit FAILED show_id=3 generation=0 error=page gone"),
              1u);
    EXPECT_EQ(events("overlay-state").size(), before);
    faults().set(Fault::Emit, std::nullopt);
    overlay().emit_overlay_state(app(), false);
    EXPECT_EQ(events("overlay-state").back()["state"], "processing");

    // A hide that fails after a fallback: logged with the layout it had; the
    // bookkeeping is reset all the same.
    overlay().apply_overlay_state(app(), Json{{"state", "fallback"}, {"text", "t"}});
    settle();
    faults().set(Fault::Hide, "stuck");
    overlay().hide(app());
    advance(120ms);
    EXPECT_EQ(lines_with("[overlay-diag] hide FAILED prev_layout=Fallback hide_err=stuck"), 1u);
    EXPECT_EQ(st().layout(), OverlayLayout::Base);
    EXPECT_FALSE(st().applied_layout());
    EXPECT_FALSE(st().target_monitor());
    EXPECT_TRUE(bubble()->visible);
}

// A window that never goes away: recovery begins, the stale handle is reported
// about 0.5 s later and the missing acknowledgement 2 s after that; the old
// window is left alone and no second one is made.
TEST_F(OverlayFixture, AWindowThatNeverGoesAwayIsReportedStale) {
    prewarmed();
    faults().set(Fault::Destroy, "busy");
    overlay().present(app(), Json{{"state", "listening"}});
    advance(1900ms);
    EXPECT_EQ(
        lines_with("[overlay-health] recovery begin show_id=1 failure_class=render_ack_missing "
                   "diagnostic={\"window\":"),
        1u);
    EXPECT_EQ(lines_with("[overlay-health] destroy FAILED show_id=1 error=busy"), 1u);
    EXPECT_EQ(st().generation.load(), 1u);
    advance(490ms, 5ms);  // the look-ups every 25 ms
    EXPECT_EQ(lines_with("stale_handle"), 0u);
    advance(20ms, 5ms);
    EXPECT_EQ(lines_with("[overlay-health] recovery FAILED show_id=1 reason=stale_handle "
                         "diagnostic={\"window\":{\"handleExists\":true,"),
              1u);
    advance(1980ms, 20ms);
    EXPECT_EQ(lines_with("reason=no_render_ack"), 0u);
    advance(40ms);
    EXPECT_EQ(lines_with("[overlay-health] recovery FAILED show_id=1 reason=no_render_ack "
                         "failure_class=render_ack_missing diagnostic="),
              1u);
    EXPECT_EQ(lines_with("create dispatched"), 1u);  // the prewarm's only
    ASSERT_TRUE(bubble());
    EXPECT_TRUE(bubble()->visible);
    EXPECT_EQ(st().generation.load(), 1u);
}

// Updates and creations follow the layout: without a window an update is only
// stored; a fallback bubble is created taking the pointer, a base one not.
TEST_F(OverlayFixture, UpdatesAndCreationsFollowTheLayout) {
    overlay().update(app(), Json{{"state", "processing"}, {"bubblePosition", "left"}});
    settle();
    EXPECT_EQ(st().overlay_state(), (Json{{"state", "processing"}, {"bubblePosition", "left"}}));
    EXPECT_EQ(st().bubble_position(), BubblePosition::Left);
    EXPECT_FALSE(st().applied_layout());
    EXPECT_FALSE(bubble());
    EXPECT_TRUE(events("overlay-state").empty());

    overlay().present(app(), Json{{"state", "fallback"}, {"text", "kept"}});
    settle();
    ASSERT_TRUE(bubble());
    EXPECT_FALSE(bubble()->ignore_cursor_events);
    EXPECT_EQ(st().pointer_interactive(), true);
    EXPECT_EQ(bubble()->size.width, 1040);  // 520 x 224 points at scale 2
    EXPECT_EQ(bubble()->size.height, 448);
    EXPECT_EQ(st().applied_layout(),
              (window::AppliedLayout{OverlayLayout::Fallback, BubblePosition::Left}));

    // Ready twice during a show: each shows the window and re-sends the state.
    ASSERT_TRUE(overlay().ready(app(), "overlay"));
    ASSERT_TRUE(overlay().ready(app(), "overlay"));
    settle();
    EXPECT_EQ(lines_with("[overlay-health] renderer ready show_id=1 generation=0"), 2u);
    EXPECT_EQ(lines_with("[overlay-health] native show OK show_id=1"), 2u);
    auto states = events("overlay-state");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1]["text"], "kept");
    EXPECT_EQ(states[1]["_overlayProbe"], true);

    // After the hide the next window is a base one again, letting clicks through.
    overlay().hide(app());
    advance(120ms);
    ASSERT_TRUE(app().get_window("overlay")->destroy());
    overlay().present(app(), Json{{"state", "listening"}});
    settle();
    ASSERT_TRUE(bubble());
    EXPECT_TRUE(bubble()->ignore_cursor_events);
    EXPECT_EQ(bubble()->size.width, 1000);  // 500 x 280 points: still on the left
}

// The render acknowledgement's numbers in the log, whatever their size.
TEST_F(OverlayFixture, RenderAckContentIsLoggedInPlainDecimals) {
    overlay().present(app(), Json{{"state", "listening"}});
    settle();
    advance(40ms);
    ASSERT_TRUE(overlay().render_ack(app(), "overlay",
                                     Json{{"showId", 1},
                                          {"generation", 0},
                                          {"healthy", true},
                                          {"overlayState", "listening"},
                                          {"contentWidth", 100000},
                                          {"contentHeight", 0.5},
                                          {"documentVisibility", "hidden"}}));
    EXPECT_EQ(lines_with("[overlay-health] render ack OK show_id=1 generation=0 latency_ms=40 "
                         "state=listening content=100000x0.5 visibility=hidden"),
              1u);
}

// The threads of the process, as the system counts them.
std::size_t process_threads() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Every show's watchdog, topmost re-assert and delayed hide are timers, not
// threads: thousands of shows leave the process with the threads it had.
TEST_F(OverlayFixture, ThousandsOfPresentsAndHidesKeepTheThreadCountFlat) {
    prewarmed();
    const auto before = process_threads();
    for (int i = 0; i < 2000; ++i) {
        overlay().present(app(), Json{{"state", "listening"}});
        overlay().hide(app());
    }
    settle();
    EXPECT_EQ(process_threads(), before);
    EXPECT_EQ(st().last_show_id.load(), 2000u);
    advance(3000ms, 500ms);  // every stale timer comes due and ends quietly
    EXPECT_EQ(process_threads(), before);
    EXPECT_EQ(timers(), 1u);  // the listening watch
    EXPECT_EQ(lines_with("ack timeout"), 0u);
}

// The pages pipeline a show: present, fifty updates and a hide, all at once.
// The rows run in call order, so the stream ends with the dismissal and no
// state of the dismissed show follows it; updates keep their order.
TEST_F(OverlayFixture, PipelinedUpdatesNeverFollowTheirShowsDismissal) {
    prewarmed();
    runtime::AsyncRuntime runtime(4, 1);
    const auto table = commands::build_command_table();
    for (int run = 0; run < 10; ++run) {
        const auto first_event = app_->emitted_events().size();
        std::vector<std::shared_ptr<RecordingResponder>> answers;
        auto call = [&](const char* name, Json args) {
            answers.push_back(std::make_shared<RecordingResponder>());
            ASSERT_TRUE(commands::invoke_handler(app(), table, runtime,
                                                 make_call(name, std::move(args), answers.back())));
        };
        call("present_overlay", Json{{"data", {{"state", "recording"}, {"seq", 0}}}});
        for (int i = 1; i <= 50; ++i)
            call("update_overlay_state", Json{{"data", {{"state", "recording"}, {"seq", i}}}});
        call("hide_overlay", Json::object());
        // A late update for the show that has just been dismissed.
        call("update_overlay_state", Json{{"data", {{"state", "recording"}, {"seq", 51}}}});
        for (auto& answer : answers) ASSERT_TRUE(answer->wait()) << "run " << run;
        settle();

        std::vector<std::string> names;
        std::vector<int> seqs;
        const auto all = app_->emitted_events();
        for (std::size_t i = first_event; i < all.size(); ++i) {
            if (all[i].event != "overlay-state" && all[i].event != "overlay-dismiss") continue;
            names.push_back(all[i].event);
            if (all[i].event == "overlay-state") seqs.push_back(all[i].payload["seq"].get<int>());
        }
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.back(), "overlay-dismiss") << "run " << run;
        EXPECT_EQ(std::count(names.begin(), names.end(), "overlay-dismiss"), 1) << "run " << run;
        EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end())) << "run " << run;
        EXPECT_EQ(std::count(seqs.begin(), seqs.end(), 51), 0) << "run " << run;
        EXPECT_EQ(seqs.size(), 51u) << "run " << run;  // the present's probe and 50 updates
        advance(200ms, 100ms);
    }
    runtime.shutdown();
}

// An observer of "overlay-state" that hides the bubble from inside the
// emit: the overlay holds no lock across the emit, so the hide answers at
// once, and its dismissal still follows the state it interrupted.
TEST_F(OverlayFixture, AnObserverMayHideTheBubbleFromInsideTheEmit) {
    prewarmed();
    std::atomic<bool> hid{false};
    std::atomic<bool> answered{false};
    std::jthread hider;  // joined once the emit has returned
    faulty_->set_observer([&](const std::string& event) {
        if (event != "overlay-state" || hid.exchange(true)) return;
        // Another thread hides, so that a lock still held shows as a hide
        // that does not answer rather than as a hang of this thread.
        std::promise<void> done;
        auto answer = done.get_future();
        hider = std::jthread([&, done = std::move(done)]() mutable {
            overlay().hide(app());
            done.set_value();
        });
        answered = answer.wait_for(10s) == std::future_status::ready;
    });
    const auto first_event = app_->emitted_events().size();
    overlay().present(app(), Json{{"state", "recording"}});
    settle();
    faulty_->set_observer(nullptr);
    if (hider.joinable()) hider.join();
    settle();
    EXPECT_TRUE(hid.load());
    EXPECT_TRUE(answered.load());
    std::vector<std::string> names;
    const auto all = app_->emitted_events();
    for (std::size_t i = first_event; i < all.size(); ++i)
        if (all[i].event == "overlay-state" || all[i].event == "overlay-dismiss")
            names.push_back(all[i].event);
    EXPECT_EQ(names, (std::vector<std::string>{"overlay-state", "overlay-dismiss"}));
    EXPECT_EQ(st().show_id.load(), 0u);
}

// The recovery decides under native_lock and waits for the old window
// without it: a show presented meanwhile is neither held up nor lost.
TEST_F(OverlayFixture, ARecoveryWaitsForTheOldWindowWithoutHoldingTheLock) {
    prewarmed();
    faults().set(Fault::Destroy, "busy");
    overlay().present(app(), Json{{"state", "listening"}});
    advance(1900ms);
    ASSERT_EQ(lines_with("recovery begin show_id=1"), 1u);
    advance(100ms, 25ms);  // a few of the look-ups for the old window
    ASSERT_EQ(lines_with("stale_handle"), 0u);
    {
        std::unique_lock native(st().native_lock, std::try_to_lock);
        EXPECT_TRUE(native.owns_lock());  // nobody holds it while the recovery waits
    }
    // A new show during the wait: its native show waits for the recovery's window.
    overlay().present(app(), Json{{"state", "listening"}});
    settle();
    EXPECT_EQ(st().show_id.load(), 2u);
    EXPECT_EQ(lines_with("native show OK show_id=2"), 0u);
    advance(500ms, 25ms);
    EXPECT_EQ(lines_with("recovery FAILED show_id=1 reason=stale_handle"), 1u);
    // The old window stayed: the newer show is shown on it.
    EXPECT_EQ(lines_with("native show OK show_id=2"), 1u);
    EXPECT_TRUE(bubble()->visible);
    EXPECT_EQ(st().generation.load(), 0u);  // the new show was never recovered
}

// A show presented after phase 1 of an older one is never put through that
// older show's recovery.
TEST_F(OverlayFixture, AShowPresentedAfterPhaseOneIsNeverRecoveredByTheOldWatchdog) {
    prewarmed();
    overlay().present(app(), Json{{"state", "recording"}});
    advance(1200ms);
    ASSERT_EQ(lines_with("ack timeout phase=1 show_id=1"), 1u);
    overlay().present(app(), Json{{"state", "recording"}});
    ack(2, 0);
    advance(800ms);
    EXPECT_EQ(lines_with("ack timeout phase=2 show_id=1"), 0u);
    EXPECT_EQ(lines_with("recovery begin"), 0u);
    EXPECT_EQ(st().generation.load(), 0u);
    EXPECT_TRUE(bubble()->visible);
}

}  // namespace
