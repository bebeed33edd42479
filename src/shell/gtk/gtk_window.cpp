// One shell window: a GTK toplevel holding one WebKit web view.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "shell/gtk/bridge.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/gtk/x11_focus.h"
#include "shell/gtk/x11_shape.h"
#include "shell/page_args.h"
#include "util/thread_annotations.h"

namespace quillmorne::shell::gtk::detail {
namespace {

// Turns a page or option coordinate into a GTK integer without overflow: values that are not
// finite become 0, the rest are limited to a million either way and rounded to the nearest. So
// 12.6 gives 13, 5e9 gives 1000000 and NaN gives 0. Callers for whom 0 would be a wrong position
// test for finite values first.
int to_int(double v) {
    if (!std::isfinite(v)) return 0;
    const double clamped = std::clamp(v, -1.0e6, 1.0e6);
    return static_cast<int>(std::lround(clamped));
}

// The answer slot of one page message. GTK thread only; once the loop is
// gone the WebKit objects are left alone (the process is ending).
class ReplySlot {
  public:
    // Takes its own references on the reply and the context, because the answer usually comes
    // after the signal handler that delivered them has returned. The context may be null;
    // answer_text() then makes one.
    ReplySlot(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(context ? JSC_CONTEXT(g_object_ref(context)) : nullptr) {}
    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;
    // A slot that goes away unanswered rejects the page's promise, which would otherwise stay
    // pending for good. Off the GTK thread it touches nothing, not even to drop its references.
    ~ReplySlot() {
        if (!util::is_main_thread()) return;
        if (!answered_) refuse("the call was not answered");
        webkit_script_message_reply_unref(reply_);
        if (context_) g_object_unref(context_);
    }

    // Settles the page's promise with the bridge's envelope, as JSON text.
    void answer(const util::Json& envelope) { answer_text(util::dump_compact(envelope)); }
    void answer_text(const std::string& text) {
        // The first answer wins and later ones are ignored, since a script message reply may be
        // settled only once. The flag needs no lock because it is read and written on the GTK
        // thread alone.
        if (answered_ || !util::is_main_thread()) return;
        answered_ = true;
        // Either branch yields one owned reference, a new one on the page's context or a freshly
        // made context, so the single unref below is right for both.
        JSCContext* context = context_ ? JSC_CONTEXT(g_object_ref(context_)) : jsc_context_new();
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
        g_object_unref(context);
    }

    // Rejects the message itself (it never reached a command).
    void refuse(const std::string& message) {
        // Shares the answered_ flag with answer_text(), so a refusal after an answer, or the one
        // from the destructor, does nothing.
        if (answered_ || !util::is_main_thread()) return;
        answered_ = true;
        webkit_script_message_reply_return_error_message(reply_, message.c_str());
    }

  private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    bool answered_ = false;
};

// The Responder a command gets; answers travel to the GTK thread.
class PageResponder final : public Responder {
  public:
    // The command name is kept only for the message sent when nobody answers.
    PageResponder(AliveFlag alive, std::shared_ptr<ReplySlot> slot, std::string command)
        : alive_(std::move(alive)), slot_(std::move(slot)), command_(std::move(command)) {}
    // Dropping the responder without an answer rejects the call by name, so a command that forgets
    // to answer, or throws its responder away, still ends the page's wait.
    ~PageResponder() override {
        if (!answered_.exchange(true)) {
            settle(false, util::Json("command " + command_ + " was not answered"));
        } else {
            release();
        }
    }
    void resolve(Json value) override {
        // Commands may answer from different threads at the same time. The atomic exchange lets
        // one caller through, and only that caller goes on to touch slot_, which has no lock of
        // its own.
        if (answered_.exchange(true)) return;
        settle(true, std::move(value));
    }
    void resolve_text(util::JsonText text) override {
        if (answered_.exchange(true)) return;
        // Moving the slot out leaves this responder without a share in it; the posted task carries
        // it to the GTK thread.
        auto slot = std::move(slot_);
        if (!slot) return;
        // The envelope is built in the capture, on the calling thread, so a large answer costs the
        // GTK thread only the hand-over. The text is already JSON and is wrapped without being
        // parsed.
        post_to_gtk(alive_, [slot, envelope = answer_envelope_text(text)]() {
            slot->answer_text(envelope);
        });
    }
    void reject(Json error) override {
        if (answered_.exchange(true)) return;
        settle(false, std::move(error));
    }
    void reject_with_code(Json error, std::string code) override {
        if (answered_.exchange(true)) return;
        settle(false, std::move(error), std::move(code));
    }

  private:
    // Common path of resolve, reject and the destructor. The caller must have won the exchange on
    // answered_. The JSON envelope is put together here, while dumping it to text happens later in
    // ReplySlot::answer() on the GTK thread.
    void settle(bool ok, Json value, std::string code = {}) {
        auto slot = std::move(slot_);
        if (!slot) return;
        post_to_gtk(alive_,
                    [slot, envelope = answer_envelope(ok, std::move(value), std::move(code))]() {
                        slot->answer(envelope);
                    });
    }
    // The slot holds WebKit references: the last one must go on the GTK thread.
    void release() {
        auto slot = std::move(slot_);
        // The empty task exists only to carry the reference: when it is destroyed after running,
        // the slot goes with it. Answer paths move the slot out beforehand, so usually nothing is
        // left to do.
        if (slot && !util::is_main_thread()) post_to_gtk(alive_, [slot]() {});
    }

    AliveFlag alive_;
    std::shared_ptr<ReplySlot> slot_;
    std::string command_;
    std::atomic<bool> answered_{false};
};

// Messages to the page while a command runs; bound to the page that made the
// call, so a reloaded page never receives an old call's messages.
class PageChannel final : public Channel {
  public:
    // Holds the window weakly, so a command that keeps its channel for long does not keep a closed
    // window in memory. `generation` is the document count at the time of the call.
    PageChannel(AppImpl* app, AliveFlag alive, std::weak_ptr<WindowImpl> window,
                std::uint64_t generation, std::uint64_t id)
        : app_(app),
          alive_(std::move(alive)),
          window_(std::move(window)),
          generation_(generation),
          id_(id) {}

    // May be called off the GTK thread, so it only asks whether the window has expired and takes a
    // strong reference inside the posted task. Success means the message was queued:
    // deliver_channel() still drops it if the page has moved on to a new document.
    Status send(const Json& message) override {
        if (!alive_->load()) return util::make_error("the shell is not running");
        if (window_.expired()) return util::make_error("the page is gone");
        // Reported before the alive flag is used again and before the script is posted, so the app
        // hears of a message even if the page later turns out to be gone.
        app_->report_channel_message(id_, message);
        post_to_gtk(alive_, [window = window_, generation = generation_,
                             script = dispatch_script(channel_message(id_, message))]() {
            if (auto w = window.lock()) w->deliver_channel(generation, script);
        });
        return {};
    }

  private:
    AppImpl* app_;
    AliveFlag alive_;
    std::weak_ptr<WindowImpl> window_;
    std::uint64_t generation_;
    std::uint64_t id_;
};

// The rectangles a page call reports as shown: a list of at most 64 records
// of finite numbers with a positive size; nullopt for anything else.
std::optional<std::vector<GdkRectangle>> shown_regions_from(const Json& args,
                                                            const std::string& key) {
    // Returns nullopt for a malformed report and an empty list for an empty one, and the caller
    // must keep these apart: the first leaves the previous shape alone, the second means that
    // nothing is shown.
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_array() || it->size() > 64) return std::nullopt;
    std::vector<GdkRectangle> out;
    for (const auto& r : *it) {
        // A record, or its array form [x, y, width, height].
        double v[4] = {};
        const char* names[4] = {"x", "y", "width", "height"};
        if (!r.is_object() && !(r.is_array() && r.size() == 4)) return std::nullopt;
        // Fields are read in the fixed order x, y, width, height from either form. One missing,
        // non-numeric or infinite field rejects the whole list, so a shape is never made from part
        // of a report.
        for (int i = 0; i < 4; ++i) {
            const Json* field = nullptr;
            if (r.is_array()) {
                field = &r[static_cast<std::size_t>(i)];
            } else if (auto f = r.find(names[i]); f != r.end()) {
                field = &*f;
            }
            if (!field || !field->is_number()) return std::nullopt;
            v[i] = field->get<double>();
            if (!std::isfinite(v[i])) return std::nullopt;
        }
        if (v[2] <= 0 || v[3] <= 0) return std::nullopt;
        // Whole points that cover the rectangle.
        const int left = to_int(std::floor(v[0])), top = to_int(std::floor(v[1]));
        // Edges are rounded outwards so that no partly covered point is cut off: x 10.4 with width
        // 20.2 ends at 30.6, giving left 10, right 31 and width 21. The minimum of 1 matters where
        // both edges meet after rounding or clamping, as with an x beyond a million.
        const int right = to_int(std::ceil(v[0] + v[2])), bottom = to_int(std::ceil(v[1] + v[3]));
        out.push_back(
            GdkRectangle{left, top, std::max(1, right - left), std::max(1, bottom - top)});
    }
    return out;
}

// Cannot take the keyboard focus, so keys typed after using a button still go to the page.
// `compact` may be null, which leaves the theme's own button size; a given provider is added to
// this button's style context alone.
GtkWidget* title_button(const char* icon, const char* tooltip, GtkStyleProvider* compact) {
    GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
    gtk_widget_set_tooltip_text(button, tooltip);
    gtk_widget_set_can_focus(button, FALSE);
    GtkStyleContext* style = gtk_widget_get_style_context(button);
    gtk_style_context_add_class(style, "titlebutton");
    gtk_style_context_add_class(style, "circular");
    gtk_style_context_add_class(style, "flat");
    if (compact)
        gtk_style_context_add_provider(style, compact, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return button;
}

}  // namespace

Monitor monitor_info(GdkMonitor* monitor) {
    Monitor info;
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    // GDK reports geometry in application pixels, while Monitor carries device pixels, so
    // everything is multiplied by the scale: 1920 by 1080 at scale 2 becomes 3840 by 2160. A scale
    // below 1 is treated as 1.
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    const char* model = gdk_monitor_get_model(monitor);
    // The model may be null or empty, and a fixed name stands in for either.
    info.name = model && *model ? model : "monitor";
    info.position = {static_cast<double>(geometry.x) * scale,
                     static_cast<double>(geometry.y) * scale};
    info.size = {static_cast<double>(geometry.width) * scale,
                 static_cast<double>(geometry.height) * scale};
    info.scale_factor = scale;
    GdkRectangle work{};
    // The work area leaves out panels and docks and is scaled the same way, so it can be compared
    // directly with position and size.
    gdk_monitor_get_workarea(monitor, &work);
    info.work_area = WorkArea{
        {static_cast<double>(work.x) * scale, static_cast<double>(work.y) * scale},
        {static_cast<double>(work.width) * scale, static_cast<double>(work.height) * scale}};
    return info;
}

// Only records the options; no GTK object exists before build(). The label is copied out of
// `options` before the rest is moved away, and since members are initialised in the order they are
// declared, label_ has to be declared ahead of options_.
WindowImpl::WindowImpl(AppImpl& app, WindowOptions options)
    : app_(&app), loop_(app.alive()), label_(options.label), options_(std::move(options)) {
    // The requested size stands in for the real one until the first allocation arrives.
    size_ = {options_.width, options_.height};
    content_protected_ = options_.content_protected;
}

WindowImpl::~WindowImpl() = default;

template <class R, class F>
R WindowImpl::on_gtk(F&& fn) {
    // The loop, not the app: a handle kept after the app is gone still finds
    // the (closed) queue and answers an error instead of touching the app.
    return loop_->queue.run_sync([&]() -> R {
        // Once past these checks `fn` runs on the GTK thread with the app live and window_ set, so
        // the methods built on this use window_ and live_app() without testing them. R must be
        // constructible from an error, because each check answers one.
        if (!live_app() || !util::is_main_thread())
            return util::make_error("the shell is not running");
        if (!window_) return util::make_error("window " + label_ + " is destroyed");
        return fn();
    });
}

// The toplevel first, the page's view inside it, the frame's buttons over
// the view, and the signals last: nothing reaches our handlers before the
// window is whole, and the page starts loading only then.
void WindowImpl::build(WebKitWebContext* web_context, WebKitWebView* related) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Must come before create_view(), whose backdrop looks up the theme colour through window_.
    configure_toplevel();
    create_view(web_context, related);
    content_ = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(content_), GTK_WIDGET(view_));
    // An undecorated window has no frame to replace, so the floating buttons are made only when
    // decorations are on as well.
    if (options_.title_bar_overlay && options_.decorations) add_title_bar_overlay();
    gtk_container_add(GTK_CONTAINER(window_), content_);
    apply_size_request();
    // Shows the content but not the toplevel, so the window stays off the screen until show() is
    // called.
    gtk_widget_show_all(content_);
    last_scale_ = gtk_widget_get_scale_factor(window_);

    connect_signals();
    // Left to the app, which decides whether this page loads now or waits for another window's
    // first load.
    app_->begin_first_load(*this);
}

// Marks the load as running before it asks WebKit for it, so signals raised from load_uri already
// find first_load_pending_ set. Does nothing when the view has been destroyed while its load was
// waiting.
void WindowImpl::start_load() {
    if (!view_) return;
    load_deferred_ = false;
    first_load_pending_ = true;
    webkit_web_view_load_uri(view_, page_uri(options_.url).c_str());
}

// Reached from a finished load, a lost web process and a destroyed window, in any combination; the
// pending flag makes the first one count and turns the others into no-ops.
void WindowImpl::first_load_ended() {
    if (!first_load_pending_) return;
    first_load_pending_ = false;
    // The list is taken out before it runs, so a callback may call when_loaded() again without
    // disturbing the loop. The clear() is needed because a moved-from vector has no guaranteed
    // content.
    auto waiting = std::move(after_first_load_);
    after_first_load_.clear();
    for (auto& fn : waiting) guarded("after the page load", fn);
    // Asked again after the callbacks, as one of them may have ended the app. This is what tells
    // the app that the next window's first load may start.
    if (AppImpl* app = live_app()) app->first_load_ended();
}

// Runs `fn` at once when there is nothing to wait for: no view, or a load neither running nor
// deferred. Callbacks also run after a failed load, a crash or the window's destruction, so `fn`
// must not take a loaded page for granted.
void WindowImpl::when_loaded(std::function<void()> fn) {
    if (!view_ || (!first_load_pending_ && !load_deferred_)) {
        fn();
        return;
    }
    after_first_load_.push_back(std::move(fn));
    // A deferred page would otherwise keep the caller waiting for other windows' loads. The
    // callback is stored first, so it is in place however soon the load ends.
    if (load_deferred_) {
        if (AppImpl* app = live_app()) app->load_now(*this);
    }
}

// The views share one web process: when it ends, every page reloads in a new
// one instead of staying blank. A page that keeps taking it down is left.
void WindowImpl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           gpointer self) {
    guarded("web process ended", [&] {
        auto* w = static_cast<WindowImpl*>(self);
        // A page that has not loaded yet loads when it is due, in the new process.
        if (!w->view_ || !w->live_app() || w->load_deferred_) return;
        // Ends the load that died with the process before a new one begins: callbacks waiting for
        // it run now and the app learns that this load is over.
        w->first_load_ended();
        // Reloads while crash_reloads_ is below 3, and each reload adds one, so a page that starts
        // at 0 is loaded again three times and left alone at the fourth end. A process the app
        // ended on purpose is not restarted.
        const bool again = reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API && w->crash_reloads_ < 3;
        std::fprintf(stderr, "quillmorne shell: the web process of window %s ended (%s)%s\n",
                     w->label_.c_str(),
                     reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                     : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API   ? "ended by the app"
                                                                        : "crashed",
                     again ? ": its page loads again" : "");
        if (!again) return;
        ++w->crash_reloads_;
        w->load_deferred_ = false;
        // The reload counts as a first load again, so when_loaded() waits for it and
        // first_load_ended() reports its end.
        w->first_load_pending_ = true;
        if (AppImpl* app = w->live_app()) app->load_now(*w);
    });
}

// Applies the options while the window is still unrealized, which the visual needs, and before
// connect_signals(), so none of these changes reaches our own handlers as an event.
void WindowImpl::configure_toplevel() {
    const WindowOptions& o = options_;
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, o.title.c_str());
    gtk_window_set_default_size(window, to_int(o.width), to_int(o.height));
    gtk_window_set_resizable(window, o.resizable);
    gtk_window_set_decorated(window, o.decorations);
    gtk_window_set_deletable(window, o.closable);
    gtk_window_set_keep_above(window, o.always_on_top);
    // Above and below exclude each other; when both options are set, staying on top wins.
    if (o.always_on_bottom && !o.always_on_top) gtk_window_set_keep_below(window, TRUE);
    if (o.visible_on_all_workspaces) gtk_window_stick(window);
    gtk_window_set_skip_taskbar_hint(window, o.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, o.skip_taskbar);
    gtk_window_set_focus_on_map(window, o.focused);
    gtk_window_set_accept_focus(window, o.focusable);
    // Only the upper limits go through geometry hints; the lower ones are a size request on the
    // content, set in apply_size_request(). The hint needs both directions, so a missing one gets
    // the largest int: a maximum width of 800 alone leaves the height free.
    if (o.max_width || o.max_height) {
        GdkGeometry hints{};
        hints.max_width = o.max_width ? to_int(*o.max_width) : std::numeric_limits<int>::max();
        hints.max_height = o.max_height ? to_int(*o.max_height) : std::numeric_limits<int>::max();
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MAX_SIZE);
    }
    if (o.transparent) {
        // A window's visual is fixed once it is realized, so the one with an alpha channel must be
        // chosen here. A screen without one returns null and the default visual stays.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
            gtk_widget_set_visual(window_, visual);
        gtk_widget_set_app_paintable(window_, TRUE);
    }
    // Centring takes precedence over a given position, and a position is used only when both
    // coordinates are there; otherwise the window manager places the window.
    if (o.center) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    } else if (o.x && o.y) {
        gtk_window_move(window, to_int(*o.x), to_int(*o.y));
    }
    if (o.maximized) gtk_window_maximize(window);
    if (o.fullscreen) gtk_window_fullscreen(window);
}

namespace {

// Our own pages may record audio (the microphone, never the camera or the
// screen); every other request, and any request of another origin, is refused.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    // Starts from refusal, so a request kind not named below is denied without further code.
    bool allow = false;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        const char* uri = webkit_web_view_get_uri(view);
        // The address is null until the view has one, so it is tested before is_app_uri(). A
        // request for microphone and camera together is refused as a whole, because one answer
        // covers both devices.
        allow = uri && is_app_uri(uri) && webkit_user_media_permission_is_for_audio_device(media) &&
                !webkit_user_media_permission_is_for_video_device(media) &&
                !webkit_user_media_permission_is_for_display_device(media);
    } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
        // Asking which devices exist is granted to our own pages too, with the same check of the
        // origin but no look at the kind of device.
        const char* uri = webkit_web_view_get_uri(view);
        allow = uri && is_app_uri(uri);
    }
    if (allow)
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    // TRUE tells WebKit that the request has been decided, so its default handler does not run
    // after ours.
    return TRUE;
}

}  // namespace

void WindowImpl::create_view(WebKitWebContext* web_context, WebKitWebView* related) {
    // Our pages' top frames get the bridge first, then the plugins' scripts in
    // registration order; no other origin gets any of them.
    content_manager_ = webkit_user_content_manager_new();
    // The pattern limits the scripts to addresses under our origin. The array ends in null because
    // WebKit reads it as a null-terminated list.
    const std::string pattern = std::string(kOrigin) + "/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    auto add_script = [&](const std::string& source) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content_manager_, script);
        webkit_user_script_unref(script);
    };
    // Scripts run in the order they are added, so the bridge must stay ahead of the plugins, whose
    // scripts may use it as they start.
    add_script(app_->bridge());
    for (const auto& plugin : app_->builder().plugins()) {
        if (plugin.init_script) add_script(*plugin.init_script);
    }
    // The name must match the detail of the "script-message-with-reply-received::invoke" signal in
    // connect_signals(). The null world is the page's main one, where the bridge script runs.
    webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_,
                                                                           "invoke", nullptr);

    const gboolean ephemeral = options_.incognito ? TRUE : FALSE;
    // A related view takes its web context from the other view, so `web_context` is passed only on
    // the second path. An incognito window always takes that path, since it must not share the
    // other pages' session.
    if (related && !ephemeral) {
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                             "user-content-manager", content_manager_, nullptr));
    } else {
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                             "user-content-manager", content_manager_,
                                             "is-ephemeral", ephemeral, nullptr));
    }
    g_object_unref(content_manager_);  // the view keeps its own reference
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Dictation records in the page (media streams are on by default). Mock
    // capture devices stand in for microphones where the tests ask for them
    // (Xvfb has no sound card).
    if (const char* mock = std::getenv("QUILLMORNE_MOCK_CAPTURE"); mock && std::string(mock) == "1")
        webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    // Connected without `this`, because the decision depends on the view and the request alone.
    // The clean-up in on_destroyed() matches handlers by `this` and so leaves this one in place.
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    apply_backdrop();
}

// The page reaches the top edge: an empty title bar keeps the frame, and the
// window buttons float over the page.
void WindowImpl::add_title_bar_overlay() {
    const WindowOptions& o = options_;
    gtk_window_set_titlebar(GTK_WINDOW(window_), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_halign(buttons, GTK_ALIGN_START);
    gtk_widget_set_valign(buttons, GTK_ALIGN_START);
    // The position option is a distance from the top-left corner, used as start and top margins;
    // without it the buttons sit 8 points from both edges.
    const auto [bx, by] = o.traffic_light_position.value_or(std::pair<double, double>{8, 8});
    gtk_widget_set_margin_start(buttons, to_int(bx));
    gtk_widget_set_margin_top(buttons, to_int(by));
    struct TitleButton {
        bool shown;
        const char* icon;
        const char* tooltip;
        GCallback callback;
    };
    // The order here is the order on screen. The callbacks capture nothing, which lets them become
    // plain C function pointers, and receive the window as user data instead.
    const TitleButton kinds[] = {
        {o.closable, "window-close-symbolic", "Close", G_CALLBACK(+[](GtkButton*, gpointer self) {
             // Goes through request_close(), not straight to destruction, so listeners can prevent
             // the close just as with the frame's own button.
             guarded("close button", [&] { static_cast<WindowImpl*>(self)->request_close(); });
         })},
        {o.minimizable, "window-minimize-symbolic", "Minimize",
         G_CALLBACK(+[](GtkButton*, gpointer self) {
             auto* w = static_cast<WindowImpl*>(self);
             if (w->window_) gtk_window_iconify(GTK_WINDOW(w->window_));
         })},
        {o.maximizable && o.resizable, "window-maximize-symbolic", "Zoom",
         G_CALLBACK(+[](GtkButton*, gpointer self) {
             auto* w = static_cast<WindowImpl*>(self);
             // window_ turns null once the toplevel is destroyed, so a late click must not get as
             // far as the GTK calls.
             if (!w->window_) return;
             if (gtk_window_is_maximized(GTK_WINDOW(w->window_)))
                 gtk_window_unmaximize(GTK_WINDOW(w->window_));
             else
                 gtk_window_maximize(GTK_WINDOW(w->window_));
         })},
    };
    for (const auto& kind : kinds) {
        // Zoom also requires a resizable window, as the table above says, so a fixed-size window
        // shows at most two buttons.
        if (!kind.shown) continue;
        GtkWidget* button = title_button(kind.icon, kind.tooltip, app_->title_button_style());
        g_signal_connect(button, "clicked", kind.callback, this);
        gtk_container_add(GTK_CONTAINER(buttons), button);
    }
    gtk_overlay_add_overlay(GTK_OVERLAY(content_), buttons);
}

// Set on the content rather than the toplevel, so the frame and the title bar are not counted. GTK
// sizes a window that is not resizable by its content's request, so there the request is the size
// itself; otherwise it is the minimum, with -1 meaning no demand in that direction.
void WindowImpl::apply_size_request() {
    const WindowOptions& o = options_;
    if (!o.resizable) {
        gtk_widget_set_size_request(content_, to_int(o.width), to_int(o.height));
    } else if (o.min_width || o.min_height) {
        gtk_widget_set_size_request(content_, o.min_width ? to_int(*o.min_width) : -1,
                                    o.min_height ? to_int(*o.min_height) : -1);
    }
}

void WindowImpl::connect_signals() {
    // Handlers get `this` as user data, a plain pointer that keeps nothing alive. on_destroyed()
    // finds them by that pointer, so a signal added here on some further object needs its own
    // disconnect there.
    g_signal_connect(window_, "delete-event", G_CALLBACK(&WindowImpl::on_delete_event), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&WindowImpl::on_destroy_signal), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&WindowImpl::on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&WindowImpl::on_focus_out), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&WindowImpl::on_configure_event), this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(&WindowImpl::on_scale_notify),
                     this);
    g_signal_connect(content_, "size-allocate",
                     G_CALLBACK(+[](GtkWidget*, GdkRectangle* allocation, gpointer self) {
                         guarded("size-allocate", [&] {
                             auto* w = static_cast<WindowImpl*>(self);
                             const Size now{static_cast<double>(allocation->width),
                                            static_cast<double>(allocation->height)};
                             // GTK hands out a 1 by 1 allocation before the real layout; reporting
                             // it would tell listeners of a size the window never has.
                             if (now.width <= 1 && now.height <= 1) return;
                             // GTK allocates again for many reasons, so only a changed size
                             // becomes a Resized event.
                             if (w->last_size_ && w->last_size_->width == now.width &&
                                 w->last_size_->height == now.height)
                                 return;
                             w->last_size_ = now;
                             // size_ is what logical_inner_size() answers while the window is
                             // hidden, so it follows each real allocation.
                             w->size_ = now;
                             WindowEvent event{WindowEventKind::Resized};
                             w->dispatch(event);
                         });
                     }),
                     this);
    // A new X window takes the shapes as it is made, and again as shown.
    g_signal_connect_after(window_, "realize", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                               guarded("realize", [&] {
                                   auto* w = static_cast<WindowImpl*>(self);
                                   w->apply_shape();
                                   w->apply_input_shape();
                               });
                           }),
                           this);
    g_signal_connect_after(window_, "map-event",
                           G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                               // Applied once more after the map event, and connected "after" so
                               // that the toolkit's own handling comes first. Returning FALSE lets
                               // the event travel on.
                               guarded("map", [&] {
                                   auto* w = static_cast<WindowImpl*>(self);
                                   w->apply_shape();
                                   w->apply_input_shape();
                               });
                               return FALSE;
                           }),
                           this);
    // Only transparent windows are cut to shape, so only they care about the compositor. The
    // screen outlives the window, and keeping it in screen_ lets on_destroyed() take the handler
    // off.
    if (options_.transparent) {
        screen_ = gtk_widget_get_screen(window_);
        g_signal_connect(screen_, "composited-changed",
                         G_CALLBACK(&WindowImpl::on_composited_changed), this);
    }
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WindowImpl::on_load_changed_signal), this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(&WindowImpl::on_web_process_terminated), this);
    g_signal_connect(content_manager_, "script-message-with-reply-received::invoke",
                     G_CALLBACK(&WindowImpl::on_script_message), this);
}

// Window listeners run first and the app's own handler last. They share one event object, so a
// close prevented by an early listener is seen by the later ones and by the caller.
void WindowImpl::dispatch(WindowEvent& event) {
    std::vector<std::function<void(WindowEvent&)>> listeners;
    {
        // The list is copied under the lock and called without it, so a listener may call
        // on_event() without a deadlock. A listener added during a dispatch hears the next event,
        // not this one.
        util::MutexLock lock(listeners_mutex_);
        listeners = listeners_;
    }
    for (auto& listener : listeners) listener(event);
    // Looked up after the listeners have run, because one of them may have stopped the app.
    AppImpl* app = live_app();
    if (!app) return;
    if (const auto& handler = app->handlers().window_event) handler(*app, *this, event);
}

// Asks the listeners before it destroys anything. A handler may drop the last outside reference to
// this window or destroy it itself, hence the reference held here and the second look at window_
// before the destroy call.
void WindowImpl::request_close() {
    if (!window_) return;
    auto keep_alive = shared_from_this();
    WindowEvent event{WindowEventKind::CloseRequested};
    dispatch(event);
    if (!event.close_prevented && window_) gtk_widget_destroy(window_);
}

gboolean WindowImpl::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    // TRUE stops GTK from destroying the window, so it stays open unless the block runs through to
    // the assignment below.
    gboolean keep = TRUE;
    guarded("close request", [&] {
        auto* w = static_cast<WindowImpl*>(self);
        auto keep_alive = w->shared_from_this();
        WindowEvent event{WindowEventKind::CloseRequested};
        w->dispatch(event);
        // If a listener has already destroyed the window, TRUE also keeps GTK from going on with a
        // toplevel that is gone.
        keep = event.close_prevented || !w->window_;
    });
    return keep;
}

// Runs however the toplevel ends, through destroy(), a close request or the frame's button, so the
// clean-up in on_destroyed() has one entry point.
void WindowImpl::on_destroy_signal(GtkWidget*, gpointer self) {
    guarded("window destroyed", [&] { static_cast<WindowImpl*>(self)->on_destroyed(); });
}

void WindowImpl::on_destroyed() {
    // The app may drop its reference in window_destroyed() below; this one keeps the object valid
    // to the end of the method.
    auto keep_alive = shared_from_this();
    if (!window_) return;
    // Has to happen while window_ is still set, because handing the focus back needs the window's
    // GdkWindow.
    give_back_keyboard();
    // Handlers come off before the pointers are cleared, as the pointers are needed to find them.
    // From then on no signal of these objects can call into this window.
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    if (content_) g_signal_handlers_disconnect_by_data(content_, this);
    if (content_manager_) g_signal_handlers_disconnect_by_data(content_manager_, this);
    if (screen_) g_signal_handlers_disconnect_by_data(screen_, this);
    screen_ = nullptr;
    window_ = nullptr;
    content_ = nullptr;
    view_ = nullptr;
    content_manager_ = nullptr;
    listeners_by_id_.clear();
    // Sent with the window already marked as gone, so a handler that calls back into this object
    // gets the "is destroyed" error and not a dying widget.
    WindowEvent event{WindowEventKind::Destroyed};
    dispatch(event);
    load_deferred_ = false;
    if (AppImpl* app = live_app()) app->window_destroyed(label_);
    // A window destroyed while its load was still deferred never reaches the body of
    // first_load_ended(), so the waiting callbacks are run here.
    auto waiting = std::move(after_first_load_);
    after_first_load_.clear();
    for (auto& fn : waiting) guarded("after the page load", fn);
    // If this window's first load was under way, the app is told so that the next page does not
    // wait for it forever. The callback list is empty by now, so nothing runs twice.
    first_load_ended();
}

gboolean WindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    guarded("focus", [&] {
        WindowEvent event{WindowEventKind::Focused};
        static_cast<WindowImpl*>(self)->dispatch(event);
    });
    // FALSE here, as in the other event handlers, lets GTK do its own focus handling, which keeps
    // the window's active state right.
    return FALSE;
}

gboolean WindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    guarded("focus lost", [&] {
        WindowEvent event{WindowEventKind::LostFocus};
        static_cast<WindowImpl*>(self)->dispatch(event);
    });
    return FALSE;
}

gboolean WindowImpl::on_configure_event(GtkWidget*, GdkEvent*, gpointer self) {
    guarded("configure", [&] { static_cast<WindowImpl*>(self)->on_configure(); });
    return FALSE;
}

// Configure events also come for pure size changes, so the position is compared with the last one
// and only a real move is reported. The first event is always reported, as there is nothing yet to
// compare it with.
void WindowImpl::on_configure() {
    if (!window_) return;
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    const Position now{static_cast<double>(x), static_cast<double>(y)};
    if (last_position_ && last_position_->x == now.x && last_position_->y == now.y) return;
    last_position_ = now;
    WindowEvent event{WindowEventKind::Moved};
    dispatch(event);
}

void WindowImpl::on_scale_notify(GObject*, GParamSpec*, gpointer self) {
    guarded("scale factor", [&] {
        auto* w = static_cast<WindowImpl*>(self);
        if (!w->window_) return;
        const int now = gtk_widget_get_scale_factor(w->window_);
        // The notification does not promise a new value; comparing with last_scale_, first filled
        // in build(), keeps repeats away from listeners.
        if (now == w->last_scale_) return;
        w->last_scale_ = now;
        WindowEvent event{WindowEventKind::ScaleFactorChanged};
        w->dispatch(event);
    });
}

void WindowImpl::on_load_changed_signal(WebKitWebView*, WebKitLoadEvent load_event, gpointer self) {
    // On a finished load the order matters: the page-load handler hears of it first, then the
    // callbacks waiting in when_loaded(), and last the app as a whole.
    auto* w = static_cast<WindowImpl*>(self);
    guarded("page load", [&] { w->on_load_changed(load_event); });
    // A failed load finishes as well: the next page waits no longer.
    if (load_event != WEBKIT_LOAD_FINISHED) return;
    guarded("page load", [&] { w->first_load_ended(); });
    if (AppImpl* app = w->live_app()) guarded("page load", [&] { app->page_finished(); });
}

void WindowImpl::on_load_changed(WebKitLoadEvent load_event) {
    if (!view_) return;
    const char* uri = webkit_web_view_get_uri(view_);
    switch (load_event) {
        case WEBKIT_LOAD_STARTED:
            break;
        case WEBKIT_LOAD_COMMITTED:
            // A new document: listeners and channels belong to the old one.
            listeners_by_id_.clear();
            // Channels made for the previous document carry the old number, so deliver_channel()
            // drops what they still send. The count rises at commit and not at start, because
            // until then the old document is still the one running.
            ++generation_;
            return;
        case WEBKIT_LOAD_FINISHED:
            break;
        default:
            return;
    }
    const PageLoadKind kind =
        load_event == WEBKIT_LOAD_STARTED ? PageLoadKind::Started : PageLoadKind::Finished;
    AppImpl* app = live_app();
    if (!app) return;
    // WebKit may have no address for the view yet; the handler then gets an empty string.
    if (const auto& handler = app->handlers().page_load)
        handler(*app, label_, PageLoadEvent{uri ? uri : "", kind});
}

// TRUE claims the message, which allows the answer to come later: the ReplySlot made in
// handle_message() holds its own reference on the reply.
gboolean WindowImpl::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                       WebKitScriptMessageReply* reply, gpointer self) {
    guarded("page call", [&] { static_cast<WindowImpl*>(self)->handle_message(value, reply); });
    return TRUE;
}

void WindowImpl::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Made before any check, so that each early return below can refuse through it, and a path
    // that forgot to would still reject the promise when the slot is destroyed.
    auto slot = std::make_shared<ReplySlot>(reply, value ? jsc_value_get_context(value) : nullptr);
    // Only the top frame of one of our own pages holds the token; the view's
    // address must still be ours when the message arrives.
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    if (!uri || !is_app_uri(uri)) {
        slot->refuse("invoke refused: not an app page");
        return;
    }
    std::string text;
    // A message that is not a string leaves the text empty, and parse_page_call() has to reject it
    // like other malformed input.
    if (value && jsc_value_is_string(value)) {
        gchar* json = jsc_value_to_string(value);
        if (json) text = json;
        g_free(json);
    }
    AppImpl* app = live_app();
    if (!app) {
        slot->refuse("invoke refused: the shell is not running");
        return;
    }
    // Checks the token along with the format, so a failure covers both. Nothing from the message
    // has been acted on up to this point.
    auto call = parse_page_call(text, app->token());
    if (!call) {
        slot->refuse("invoke refused: " + call.error());
        return;
    }
    if (const std::string* key = app->shape_key(call->command)) {
        // A malformed list is ignored here and the last good shape stays; the command itself still
        // runs and may complain about its arguments.
        if (auto regions = shown_regions_from(call->args, *key)) set_shown_regions(*regions);
    }
    if (const std::string* key = app->keyboard_key(call->command); key && call->args.is_object()) {
        // At once, before the command runs: keys typed right after the click
        // belong to the field.
        if (auto it = call->args.find(*key); it != call->args.end() && it->is_boolean())
            it->get<bool>() ? take_keyboard() : give_back_keyboard();
    }
    // From here on the responder owns the answer: if route() or a command drops it, its destructor
    // rejects the call. The command name is copied here, before it is moved into the invocation
    // below.
    auto responder = std::make_shared<PageResponder>(loop_, std::move(slot), call->command);
    Invocation invocation;
    invocation.command = std::move(call->command);
    invocation.args = std::move(call->args);
    invocation.window_label = label_;
    invocation.webview_label = label_;
    // Justified by the address check at the top of this method; it must not be set for a call that
    // skipped that check.
    invocation.local_origin = true;
    invocation.page_url = uri;
    invocation.responder = std::move(responder);
    // The generation is copied now, so a channel asked for later still belongs to the document
    // that made the call. The window is captured weakly, as the invocation may outlive it. An
    // argument that is no channel reference gives null.
    invocation.channel_for = [app, alive = loop_, window = weak_from_this(),
                              generation =
                                  generation_](const Json& reference) -> std::shared_ptr<Channel> {
        const auto id = page_args::channel_ref(reference);
        if (!id) return nullptr;
        return std::make_shared<PageChannel>(app, alive, window, generation, *id);
    };
    app->route(std::move(invocation));
}

// The id comes from the app and not from a counter of this window. The entry lasts until
// unlisten(), a new document or the window's destruction. Runs on the GTK thread, as the map has
// no lock.
std::uint64_t WindowImpl::listen(const std::string& event) {
    const std::uint64_t id = app_->next_listener_id();
    listeners_by_id_[id] = event;
    return id;
}

void WindowImpl::unlisten(const std::string& event, std::uint64_t id) {
    auto it = listeners_by_id_.find(id);
    // Both the id and the name must match, so a mixed-up pair leaves the other listener in place.
    if (it != listeners_by_id_.end() && it->second == event) listeners_by_id_.erase(it);
}

void WindowImpl::deliver_event(const std::string& event, const std::string& script) {
    if (!view_) return;
    // The script runs once however many listeners the page has for this event; handing it to each
    // of them is the page's side of the work.
    const bool listening = std::any_of(listeners_by_id_.begin(), listeners_by_id_.end(),
                                       [&](const auto& entry) { return entry.second == event; });
    if (!listening) return;
    const char* uri = webkit_web_view_get_uri(view_);
    // The view may show a foreign address by now, and an event's content must not be run there.
    if (!uri || !is_app_uri(uri)) return;
    // Null for the callback means that nobody waits for the result: a script that fails in the
    // page is not reported here.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WindowImpl::deliver_channel(std::uint64_t generation, const std::string& script) {
    // Besides the generation, the address is checked below as in deliver_event(), so a message
    // reaches neither a newer document nor another origin.
    if (!view_ || generation != generation_) return;
    const char* uri = webkit_web_view_get_uri(view_);
    if (!uri || !is_app_uri(uri)) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Never below 1, so callers may divide by it. Without a window the answer is 1.0.
double WindowImpl::scale() const {
    return window_ ? std::max(1, gtk_widget_get_scale_factor(window_)) : 1.0;
}

Size WindowImpl::logical_inner_size() const {
    // A hidden window keeps its last allocation: the size asked for since
    // is what it will show with.
    if (content_ && gtk_widget_get_mapped(content_)) {
        GtkAllocation allocation{};
        gtk_widget_get_allocation(content_, &allocation);
        // A mapped window that still has the 1 by 1 allocation falls through to size_ as well.
        if (allocation.width > 1 || allocation.height > 1)
            return {static_cast<double>(allocation.width), static_cast<double>(allocation.height)};
    }
    return size_;
}

Status WindowImpl::show() {
    return on_gtk<Status>([&]() -> Status {
        // A page held back behind another window's load starts now, since it is about to be seen.
        // live_app() cannot be null here, because on_gtk() has just checked it.
        if (load_deferred_) live_app()->load_now(*this);
        gtk_widget_show(window_);
        return {};
    });
}

Status WindowImpl::hide() {
    return on_gtk<Status>([&]() -> Status {
        // Given back while the window is still on the screen and can hold the focus; after hiding,
        // the keyboard might belong to nobody.
        give_back_keyboard();
        gtk_widget_hide(window_);
        return {};
    });
}

Status WindowImpl::set_focus() {
    return on_gtk<Status>([&]() -> Status {
        // Focusing never shows a hidden window by itself.
        if (gtk_widget_get_visible(window_)) gtk_window_present(GTK_WINDOW(window_));
        return {};
    });
}

Status WindowImpl::unminimize() {
    return on_gtk<Status>([&]() -> Status {
        gtk_window_deiconify(GTK_WINDOW(window_));
        return {};
    });
}

Status WindowImpl::minimize() {
    return on_gtk<Status>([&]() -> Status {
        gtk_window_iconify(GTK_WINDOW(window_));
        return {};
    });
}

// Success means that the request was made: a listener may have prevented the close, and the window
// is then still open.
Status WindowImpl::close() {
    return on_gtk<Status>([&]() -> Status {
        request_close();
        return {};
    });
}

// Sends no CloseRequested event, so nothing can prevent it. The "destroy" signal then leads to
// on_destroyed(), which does the clean-up.
Status WindowImpl::destroy() {
    return on_gtk<Status>([&]() -> Status {
        gtk_widget_destroy(window_);
        return {};
    });
}

// Reports whether the window has been asked to show. A minimized window therefore still counts as
// visible; is_minimized() tells the two apart.
Result<bool> WindowImpl::is_visible() {
    return on_gtk<Result<bool>>(
        [&]() -> Result<bool> { return static_cast<bool>(gtk_widget_get_visible(window_)); });
}

Result<bool> WindowImpl::is_minimized() {
    return on_gtk<Result<bool>>([&]() -> Result<bool> {
        GdkWindow* gdk_window = gtk_widget_get_window(window_);
        // Before the window is realized there is no GdkWindow and so no state to read; it cannot
        // be minimized yet.
        if (!gdk_window) return false;
        return (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
}

Result<bool> WindowImpl::is_focused() {
    return on_gtk<Result<bool>>([&]() -> Result<bool> {
        return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window_)));
    });
}

Result<double> WindowImpl::scale_factor() {
    return on_gtk<Result<double>>([&]() -> Result<double> { return scale(); });
}

Result<Position> WindowImpl::outer_position() {
    return on_gtk<Result<Position>>([&]() -> Result<Position> {
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
        // GTK answers in logical points and callers get device pixels: (100, 50) at scale 2
        // becomes (200, 100). set_position_physical() is the reverse.
        const double s = scale();
        return Position{x * s, y * s};
    });
}

Result<Size> WindowImpl::inner_size() {
    return on_gtk<Result<Size>>([&]() -> Result<Size> {
        // Starts from the logical size, so a hidden window answers with what it will show with,
        // multiplied by the scale.
        const Size logical = logical_inner_size();
        const double s = scale();
        return Size{logical.width * s, logical.height * s};
    });
}

Status WindowImpl::set_position_logical(Position p) {
    return on_gtk<Status>([&]() -> Status {
        // to_int() would turn NaN or infinity into 0 and the window would jump to the screen's
        // edge, so such values are refused first.
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return util::make_error("invalid position");
        gtk_window_move(GTK_WINDOW(window_), to_int(p.x), to_int(p.y));
        return {};
    });
}

Status WindowImpl::set_position_physical(Position p) {
    return on_gtk<Status>([&]() -> Status {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return util::make_error("invalid position");
        const double s = scale();
        // Device pixels are divided by the current scale before GTK sees them: (300, 150) at scale
        // 2 moves the window to (150, 75).
        gtk_window_move(GTK_WINDOW(window_), to_int(p.x / s), to_int(p.y / s));
        return {};
    });
}

Status WindowImpl::set_size_logical(Size size) {
    return on_gtk<Status>([&]() -> Status {
        if (!std::isfinite(size.width) || !std::isfinite(size.height) || size.width < 1 ||
            size.height < 1)
            return util::make_error("invalid size");
        // Limits are applied here as well as through GTK, so that size_ records a size the window
        // can really take. With a minimum width of 400, a request for 300 becomes 400. The maximum
        // comes last and wins if the two contradict each other.
        Size wanted = size;
        if (options_.min_width) wanted.width = std::max(wanted.width, *options_.min_width);
        if (options_.min_height) wanted.height = std::max(wanted.height, *options_.min_height);
        if (options_.max_width) wanted.width = std::min(wanted.width, *options_.max_width);
        if (options_.max_height) wanted.height = std::min(wanted.height, *options_.max_height);
        size_ = wanted;
        // GTK takes the size of a window that is not resizable from its content's request, so the
        // resize call below would have no effect on it by itself.
        if (!options_.resizable)
            gtk_widget_set_size_request(content_, to_int(wanted.width), to_int(wanted.height));
        gtk_window_resize(GTK_WINDOW(window_), to_int(wanted.width), to_int(wanted.height));
        return {};
    });
}

Status WindowImpl::set_size_physical(Size size) {
    // Checked before the division, so the caller hears of a bad size and the lower bound of 1
    // below cannot hide it.
    if (!std::isfinite(size.width) || !std::isfinite(size.height) || size.width < 1 ||
        size.height < 1)
        return util::make_error("invalid size");
    // If the window is gone the scale falls back to 1.0, and set_size_logical() then reports the
    // real error. The bound of 1.0 matters for tiny sizes: 1 pixel at scale 2 would be half a
    // point, which that method refuses.
    const double s =
        on_gtk<Result<double>>([&]() -> Result<double> { return scale(); }).value_or(1.0);
    return set_size_logical({std::max(1.0, size.width / s), std::max(1.0, size.height / s)});
}

Status WindowImpl::set_always_on_top(bool on) {
    return on_gtk<Status>([&]() -> Status {
        gtk_window_set_keep_above(GTK_WINDOW(window_), on);
        // A window cannot be kept above and below at once, so the opposite hint is cleared when
        // this one is set. Turning it off does not bring the earlier "below" back.
        if (on) gtk_window_set_keep_below(GTK_WINDOW(window_), FALSE);
        options_.always_on_top = on;
        return {};
    });
}

Status WindowImpl::set_ignore_cursor_events(bool ignore) {
    return on_gtk<Status>([&]() -> Status {
        ignore_cursor_ = ignore;
        // Stays set after `ignore` goes back to false, because from then on the window must be
        // given its full input area explicitly.
        input_shaped_ = true;
        apply_input_shape();
        return {};
    });
}

void WindowImpl::apply_input_shape() {
    // A window never asked to let clicks through keeps the toolkit's shape.
    if (!window_ || !input_shaped_) return;
    // Clicks pass through to what lies below, except on what the page
    // reports it shows: a click there at the moment the pointer arrives is
    // the page's, before anything watching the pointer has let it in.
    std::vector<GdkRectangle> rects;
    // While clicks are let through and the page has reported nothing, the list stays empty and the
    // whole window lets them pass. Once regions are known, those alone catch clicks.
    if (ignore_cursor_ && reported_regions_) rects = shown_in_window();
    // On the X window itself, as its cut (x11_shape.h); a window not yet
    // realized takes it as it is made.
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (!gdk_window) return;
    // The last argument asks for the whole window and is true when clicks are not ignored; the
    // rectangles count only otherwise. A false return means the shape was not set this way.
    if (set_x11_input_shape(gdk_window, rects, !ignore_cursor_)) return;
    // Another windowing system: through the toolkit.
    if (!ignore_cursor_) {
        // A null region removes the restriction, while the empty region that can result below
        // means the opposite: no point of the window takes input.
        gtk_widget_input_shape_combine_region(window_, nullptr);
        return;
    }
    cairo_region_t* region = cairo_region_create();
    for (const auto& r : rects) cairo_region_union_rectangle(region, &r);
    gtk_widget_input_shape_combine_region(window_, region);
    cairo_region_destroy(region);
}

Status WindowImpl::set_content_protected(bool on) {
    return on_gtk<Status>([&]() -> Status {
        content_protected_ = on;  // no capture protection on this platform: recorded
        return {};
    });
}

Status WindowImpl::set_icon(const std::vector<std::uint8_t>& image_bytes) {
    return on_gtk<Status>([&]() -> Status {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        GError* error = nullptr;
        // Closing the loader completes the decoding, so an image cut short may fail there and not
        // at the write. The && skips the close when the write has already failed.
        const bool written =
            gdk_pixbuf_loader_write(loader, image_bytes.data(), image_bytes.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
        Status status;
        if (!written) {
            status = util::make_error(std::string("the icon could not be decoded: ") +
                                      (error ? error->message : "unknown format"));
            // GdkPixbuf closes the loader itself when a write fails with an error, so it is closed
            // here only when no error was set; a loader must be closed before its last reference
            // goes.
            if (!error) gdk_pixbuf_loader_close(loader, nullptr);
        } else if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
            // The pixbuf belongs to the loader. GTK takes a reference of its own, so the loader
            // can be released below.
            gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
        } else {
            status = util::make_error("the icon could not be decoded");
        }
        if (error) g_error_free(error);
        g_object_unref(loader);
        return status;
    });
}

Result<Monitor> WindowImpl::current_monitor() {
    return on_gtk<Result<Monitor>>([&]() -> Result<Monitor> {
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkMonitor* monitor = nullptr;
        // A realized window is looked up by where it lies, one not yet realized by its planned
        // position. If that finds nothing, the primary monitor is tried and then the first one, as
        // a display need not name a primary.
        if (GdkWindow* gdk_window = gtk_widget_get_window(window_)) {
            monitor = gdk_display_get_monitor_at_window(display, gdk_window);
        } else {
            int x = 0, y = 0;
            gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
            monitor = gdk_display_get_monitor_at_point(display, x, y);
        }
        if (!monitor) monitor = gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return util::make_error("no monitor");
        return monitor_info(monitor);
    });
}

Status WindowImpl::with_webview(std::function<void(void* webview)> fn) {
    return on_gtk<Status>([&]() -> Status {
        // The callback gets the WebKitWebView as an untyped pointer, on the GTK thread. The view
        // may be destroyed at any later time, so the pointer is good for the length of the call
        // only.
        fn(view_);
        return {};
    });
}

void WindowImpl::on_event(std::function<void(WindowEvent&)> listener) {
    // Locks against dispatch(), which copies the list on the GTK thread, so listeners may be added
    // from other threads.
    util::MutexLock lock(listeners_mutex_);
    listeners_.push_back(std::move(listener));
}

void WindowImpl::set_shown_regions(std::vector<GdkRectangle> regions) {
    shown_regions_ = std::move(regions);
    // Tells "reported an empty list" from "has not reported yet"; shown_regions_ is empty in both
    // cases, but the shape code treats them differently.
    reported_regions_ = true;
    apply_shape();
    // The input area depends on the regions only while clicks are let through; otherwise it covers
    // the whole window and stays as it is.
    if (ignore_cursor_) apply_input_shape();
}

std::vector<GdkRectangle> WindowImpl::shown_in_window() const {
    // The page's points are the window's, from where the view lies (the
    // undecorated window's top-left).
    int ox = 0, oy = 0;
    // The offset is not zero when something in the window lies above or beside the view: with the
    // view 30 points down, a rectangle reported at (10, 10) becomes (10, 40). Without a view or
    // window it stays 0.
    if (view_ && window_)
        gtk_widget_translate_coordinates(GTK_WIDGET(view_), window_, 0, 0, &ox, &oy);
    std::vector<GdkRectangle> rects = shown_regions_;
    for (auto& r : rects) {
        r.x += ox;
        r.y += oy;
    }
    return rects;
}

void WindowImpl::apply_shape() {
    if (!window_ || !options_.transparent || !reported_regions_) return;
    // An X window exists once the window is realized, which applies it.
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (!gdk_window) return;
    // Cut whether or not a compositor blends the window: its page is drawn
    // on an opaque backdrop (apply_backdrop), which must cover only what the
    // page shows.
    const std::vector<GdkRectangle> rects = shown_in_window();
    // `false` asks for exactly these rectangles, so an empty list cuts everything away and does
    // not bring back the full window. The return value decides between X and the toolkit's own
    // shape call.
    if (!set_x11_bounding_shape(gdk_window, rects, false)) {
        // Another windowing system: through the toolkit.
        cairo_region_t* region = cairo_region_create();
        for (const auto& r : rects) cairo_region_union_rectangle(region, &r);
        gtk_widget_shape_combine_region(window_, region);
        cairo_region_destroy(region);
    }
}

void WindowImpl::on_composited_changed(GdkScreen*, gpointer self) {
    // A compositor that comes or goes may give the window back whole.
    guarded("compositing changed", [&] { static_cast<WindowImpl*>(self)->apply_shape(); });
}

// What a transparent window's page is drawn on: the theme's opaque
// background, as in any window. On a clear one the view paints each change
// over what its last frame left (it clears nothing under the page's clear
// and half-covering points, the panel's glass), so text stays under text:
// where nothing composites the screen X shows those pixels as they are, and
// a compositor blends the same piled-up frames. The window is cut to what
// the page shows instead (apply_shape).
void WindowImpl::apply_backdrop() {
    if (!view_ || !window_ || !options_.transparent) return;
    GdkRGBA backdrop{0.965, 0.961, 0.957, 1};
    GdkRGBA theme{};
    if (gtk_style_context_lookup_color(gtk_widget_get_style_context(window_), "theme_bg_color",
                                       &theme))
        backdrop = GdkRGBA{theme.red, theme.green, theme.blue, 1};
    webkit_web_view_set_background_color(view_, &backdrop);
}

std::optional<PagePointer> WindowImpl::pointer_over() const {
    // No answer for a window that is not on the screen: a pointer position relative to it would
    // mean nothing.
    if (!window_ || !view_ || !gtk_widget_get_mapped(window_)) return std::nullopt;
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(window_)));
    if (!gdk_window || !pointer) return std::nullopt;
    double x = 0, y = 0;
    GdkModifierType mask{};
    gdk_window_get_device_position_double(gdk_window, pointer, &x, &y, &mask);
    int ox = 0, oy = 0;
    // The device position is relative to the window; taking off the view's offset gives page
    // points, the reverse of what shown_in_window() does.
    gtk_widget_translate_coordinates(GTK_WIDGET(view_), window_, 0, 0, &ox, &oy);
    PagePointer out;
    out.x = x - ox;
    out.y = y - oy;
    GtkAllocation allocation{};
    gtk_widget_get_allocation(GTK_WIDGET(view_), &allocation);
    // The right and bottom edges lie outside: in a view 800 wide, 799.5 is inside and 800 is not.
    // The position is filled in even when the pointer is outside, so it can be negative.
    out.inside = out.x >= 0 && out.y >= 0 && out.x < allocation.width && out.y < allocation.height;
    if (mask & GDK_BUTTON1_MASK) out.buttons |= 1u;
    // The bits follow the DOM's `buttons` value, where the right button is 2 and the middle one 4.
    // X numbers the middle button 2 and the right one 3, which is why the two seem to be swapped
    // here.
    if (mask & GDK_BUTTON3_MASK) out.buttons |= 2u;
    if (mask & GDK_BUTTON2_MASK) out.buttons |= 4u;
    if (mask & GDK_BUTTON4_MASK) out.buttons |= 8u;
    if (mask & GDK_BUTTON5_MASK) out.buttons |= 16u;
    return out;
}

void WindowImpl::take_keyboard() {
    if (!window_ || !options_.focusable || !gtk_widget_get_mapped(window_)) return;
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    // A window that already holds the keyboard stops here; otherwise a second call would record
    // the window itself as the previous holder and the real one would be lost.
    if (!gdk_window || x11_holds_keyboard(gdk_window)) return;
    // Read before the focus moves, since afterwards the answer would be this window. It is stored
    // only if taking the keyboard worked, so give_back_keyboard() has something to undo only when
    // something was done.
    const unsigned long holder = x11_keyboard_holder(gdk_window);
    if (x11_take_keyboard(gdk_window)) keyboard_previous_ = holder;
}

void WindowImpl::give_back_keyboard() {
    if (!keyboard_previous_) return;
    // Emptied in the same step as it is read, so the calls from hide, destruction and the page
    // cannot give the focus back twice. It is cleared even if there is no window left to act for.
    const unsigned long previous = *std::exchange(keyboard_previous_, std::nullopt);
    if (!window_) return;
    if (GdkWindow* gdk_window = gtk_widget_get_window(window_))
        x11_give_back_keyboard(gdk_window, previous);
}

Status WindowImpl::start_dragging() {
    if (!window_) return util::make_error("window " + label_ + " is destroyed");
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) return util::make_error("no pointer");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The window manager takes over the drag from here. It needs the pointer's place on the
    // screen, not in the window, as its starting point, and button 1 as the button whose release
    // ends the move.
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
    return {};
}

}  // namespace quillmorne::shell::gtk::detail
