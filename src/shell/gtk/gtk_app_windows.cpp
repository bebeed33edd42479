// The real keyboard as the simulated Mac's, and the windows of the
// simulated applications.

#include <algorithm>

#include "shell/gtk/gtk_internal.h"

namespace quillmorne::shell::gtk::detail {
namespace {

// Feeds real key presses to a registered callback and keeps one GTK toplevel per application id,
// showing that application's title, hint and text. Showing and removing go through the loop's
// queue and take effect on the GTK thread, where the map of windows is also read and torn down.
// The key callback has to be set before the watch starts, while the focus callback is looked up at
// each focus event. Focus on a toplevel of this process also decides which keys other than the
// global one are let through.
constexpr int kAppWindowWidth = 360;
constexpr int kAppWindowHeight = 150;
constexpr int kAppWindowMargin = 24;

}  // namespace

void AppImpl::set_key_feed(std::uint32_t global_keysym, std::function<void(const RealKey&)> feed) {
    key_feed_keysym_ = global_keysym;
    key_feed_ = std::move(feed);
}

void AppImpl::set_app_window_focus_feed(std::function<void(std::int32_t)> on_focus) {
    app_window_focus_feed_ = std::move(on_focus);
}

// Decides per key from the focus at that moment, so the same key can be wanted now and refused
// once another program's window is active.
bool AppImpl::key_wanted(std::uint32_t keysym) const {
    if (keysym == key_feed_keysym_) return true;
    // Other keys only while the person types into one of our windows.
    GList* toplevels = gtk_window_list_toplevels();
    bool ours = false;
    for (GList* l = toplevels; l && !ours; l = l->next)
        ours = gtk_window_is_active(GTK_WINDOW(l->data)) ||
               gtk_window_has_toplevel_focus(GTK_WINDOW(l->data));
    // The caller owns only the list, not the windows in it, so just the list cells are freed.
    g_list_free(toplevels);
    return ours;
}

void AppImpl::start_key_watch() {
    // Without a feed there is nobody to call, so no watch is made.
    if (!key_feed_) return;
    key_watch_ = X11KeyWatch::start(
        gdk_display_get_default(), key_feed_keysym_,
        [this](std::uint32_t keysym) { return key_wanted(keysym); },
        [this](std::uint32_t keysym, bool down) {
            // The feed runs inside the watch's callback, so an exception from it is logged here
            // and goes no further.
            guarded("a real key", [&] { key_feed_(RealKey{keysym, down}); });
        });
    if (!key_watch_)
        std::fprintf(stderr,
                     "quillmorne shell: the display has no XInput 2: the real keyboard does not "
                     "reach the simulated Mac\n");
}

// Both queue their work also before the loop runs (it drains the queue as it
// starts), and always behind what was asked before, so they take effect in
// call order.
Status AppImpl::show_app_window(const AppWindowView& view) {
    // The view is copied into the work because the caller's reference may be gone when it runs.
    // Success means only that the work was posted; a later failure goes to stderr.
    alive_->queue.post([this, alive = alive_, view]() {
        if (!alive->load() || !util::is_main_thread()) return;
        guarded("an app window", [&] { show_app_window_here(view); });
    });
    return {};
}

Status AppImpl::remove_app_window(std::int32_t id) {
    alive_->queue.post([this, alive = alive_, id]() {
        if (!alive->load() || !util::is_main_thread()) return;
        auto it = app_windows_.find(id);
        // An unknown id, or one removed twice, is ignored.
        if (it == app_windows_.end()) return;
        // The widget goes before its record, since the focus handler holds a raw pointer to that
        // record.
        if (it->second->window) gtk_widget_destroy(it->second->window);
        app_windows_.erase(it);
    });
    return {};
}

void AppImpl::show_app_window_here(const AppWindowView& view) {
    // The first show of an id creates an empty slot and builds the window; later shows reuse it
    // and only replace the contents.
    auto& slot = app_windows_[view.id];
    if (!slot) {
        slot = std::make_unique<AppWindow>();
        AppWindow* w = slot.get();
        w->app = this;
        w->id = view.id;
        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* window = GTK_WINDOW(w->window);
        gtk_window_set_default_size(window, kAppWindowWidth, kAppWindowHeight);
        // Shown beside what the person does, never taking the focus from it.
        gtk_window_set_focus_on_map(window, FALSE);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        gtk_container_set_border_width(GTK_CONTAINER(box), 12);
        w->hint = gtk_label_new(nullptr);
        gtk_label_set_line_wrap(GTK_LABEL(w->hint), TRUE);
        gtk_label_set_xalign(GTK_LABEL(w->hint), 0);
        gtk_box_pack_start(GTK_BOX(box), w->hint, FALSE, FALSE, 0);
        GtkWidget* frame = gtk_frame_new(nullptr);
        GtkWidget* field = gtk_text_view_new();
        gtk_text_view_set_editable(GTK_TEXT_VIEW(field), FALSE);
        gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(field), FALSE);
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(field), GTK_WRAP_WORD_CHAR);
        gtk_text_view_set_left_margin(GTK_TEXT_VIEW(field), 6);
        gtk_text_view_set_right_margin(GTK_TEXT_VIEW(field), 6);
        gtk_text_view_set_top_margin(GTK_TEXT_VIEW(field), 4);
        w->buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
        gtk_container_add(GTK_CONTAINER(frame), field);
        gtk_box_pack_start(GTK_BOX(box), frame, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(w->window), box);

        // Closing hides the window; the application goes on.
        g_signal_connect(w->window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
        // A click gives the window the focus, as a window manager would
        // (the field takes its own clicks, so it is asked too).
        auto present = G_CALLBACK(+[](GtkWidget* widget, GdkEventButton* event, gpointer) {
            gtk_window_present_with_time(GTK_WINDOW(gtk_widget_get_toplevel(widget)), event->time);
            // FALSE lets the click go on to the widget's own handling, such as selecting text.
            return FALSE;
        });
        g_signal_connect(w->window, "button-press-event", present, nullptr);
        g_signal_connect(field, "button-press-event", present, nullptr);
        g_signal_connect(w->window, "focus-in-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                             auto* self = static_cast<AppWindow*>(data);
                             guarded("an app window's focus", [&] {
                                 if (self->app->app_window_focus_feed_)
                                     self->app->app_window_focus_feed_(self->id);
                             });
                             return FALSE;
                         }),
                         w);
        // A toplevel does not ask for button presses by itself; without this mask its click
        // handler could miss them.
        gtk_widget_add_events(w->window, GDK_BUTTON_PRESS_MASK);

        // Bottom left of the primary monitor's work area, one above another:
        // the meeting panel takes the bottom right and the bubble the middle,
        // and neither may hide the field or the line naming the Fn key.
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
        // A display may name no primary monitor; the first one then serves. With no monitor at
        // all, placement is left to the window manager.
        if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        if (monitor) {
            GdkRectangle area{};
            gdk_monitor_get_workarea(monitor, &area);
            // The new slot is already in the map, hence the minus one. In a work area at y 0 with
            // height 1000, the first window gets y 826 and the second 652; a sixth would get -44
            // and is held at 0.
            const int index = static_cast<int>(app_windows_.size()) - 1;
            const int x = area.x + kAppWindowMargin;
            const int y =
                area.y + area.height - (index + 1) * (kAppWindowHeight + kAppWindowMargin);
            gtk_window_move(window, x, std::max(area.y, y));
        }
    }
    AppWindow* w = slot.get();
    w->view = view;
    gtk_window_set_title(GTK_WINDOW(w->window), view.title.c_str());
    // Escaping keeps characters such as an ampersand in the hint from being read as markup.
    gchar* hint = g_markup_printf_escaped("<small>%s</small>", view.hint.c_str());
    gtk_label_set_markup(GTK_LABEL(w->hint), hint);
    g_free(hint);
    gtk_widget_set_visible(w->hint, !view.hint.empty());
    gtk_text_buffer_set_text(w->buffer, view.text.data(), static_cast<gint>(view.text.size()));
    gtk_widget_show_all(w->window);
    // Showing all children also reveals an empty hint, so its visibility has to be set again
    // afterwards.
    gtk_widget_set_visible(w->hint, !view.hint.empty());
}

// Reads the map directly, so it belongs on the GTK thread, and a window whose show is still queued
// is not listed.
std::vector<AppWindowFacts> AppImpl::app_windows() {
    std::vector<AppWindowFacts> out;
    for (const auto& [id, w] : app_windows_) {
        AppWindowFacts facts;
        facts.view = w->view;
        GtkWindow* window = GTK_WINDOW(w->window);
        facts.visible = gtk_widget_get_visible(w->window);
        facts.focused = gtk_window_is_active(window) || gtk_window_has_toplevel_focus(window);
        // A window that is hidden or not yet realized keeps the default geometry. Otherwise GDK's
        // units are multiplied by the scale: an x of 24 at scale 2 is reported as 48.
        if (GdkWindow* gdk = gtk_widget_get_window(w->window); gdk && facts.visible) {
            int x = 0, y = 0;
            gdk_window_get_origin(gdk, &x, &y);
            const double scale = std::max(1, gdk_window_get_scale_factor(gdk));
            facts.x = x * scale;
            facts.y = y * scale;
            facts.width = gdk_window_get_width(gdk) * scale;
            facts.height = gdk_window_get_height(gdk) * scale;
        }
        out.push_back(std::move(facts));
    }
    return out;
}

void AppImpl::teardown_app_windows() {
    // The watch stops first because its callbacks use this object and look at the open windows.
    key_watch_.reset();
    for (auto& [id, w] : app_windows_)
        if (w->window) gtk_widget_destroy(w->window);
    app_windows_.clear();
}

}  // namespace quillmorne::shell::gtk::detail
