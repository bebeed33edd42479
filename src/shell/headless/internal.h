/*
 * Gives callers a thin handle on a window whose state lives in the app's record, and a channel
 * tied to the app in the same way. A call that needs the app first tests a weak token, because the
 * app pointer is raw and must not be followed once the token has expired. Reads pick a value from
 * a copy of the record. Changes are closures that the app runs on the entry under its own lock,
 * and they list the window events they cause instead of calling listeners.
 */
#pragma once
// Inside the headless shell: the window handle, the window entry and the
// channel. Not part of the backend's public face.

#include <algorithm>
#include <mutex>
#include <string_view>

#include "runtime/runtime.h"
#include "shell/headless/headless.h"
#include "util/thread_annotations.h"

namespace quillmorne::shell::headless {
namespace detail {

// Fixes the type to Status. Functions that return a Result<T> call util::make_error directly, so
// that the error converts to their own type.
inline Status error(std::string text) { return util::make_error(std::move(text)); }

inline Status window_gone(const std::string& label) {
    return error("window " + label + " is destroyed");
}

}  // namespace detail

using detail::error;
using detail::window_gone;

// The entry shares ownership of its handle, while the handle finds the entry by id and keeps no
// pointer to it, so the two form no ownership cycle.
struct HeadlessApp::Entry {
    std::uint64_t id = 0;
    WindowRecord record;
    std::shared_ptr<HeadlessWindow> handle;
};

// A window handle: a label and the id of the record it was made for, so that a
// later window with the same label is never mistaken for it.
class HeadlessWindow final : public Window {
  public:
    HeadlessWindow(HeadlessApp* app, std::weak_ptr<int> alive, std::string label, std::uint64_t id)
        : app_(app), alive_(std::move(alive)), label_(std::move(label)), id_(id) {}

    const std::string& label() const override { return label_; }
    std::uint64_t id() const { return id_; }

    Status show() override {
        return update([](HeadlessApp::Entry& e, HeadlessApp::Effects&) {
            e.record.visible = true;
            return Status{};
        });
    }
    Status hide() override {
        return update([this](HeadlessApp::Entry& e, HeadlessApp::Effects& fx) {
            e.record.visible = false;
            // A hidden window cannot keep the focus. The flag and the event go together in
            // lose_focus.
            lose_focus(e, fx);
            return Status{};
        });
    }
    Status set_focus() override {
        return update([this](HeadlessApp::Entry& e, HeadlessApp::Effects& fx) {
            app_->lock_.assert_held();  // update_window runs the change under it
            app_->focus_locked(e, fx);
            return Status{};
        });
    }
    Status unminimize() override {
        return update([](HeadlessApp::Entry& e, HeadlessApp::Effects&) {
            // Focus that minimize took away is not given back here; that takes a call to
            // set_focus.
            e.record.minimized = false;
            return Status{};
        });
    }
    Status minimize() override {
        return update([this](HeadlessApp::Entry& e, HeadlessApp::Effects& fx) {
            e.record.minimized = true;
            lose_focus(e, fx);
            return Status{};
        });
    }
    // Like a person's click on the close button: the close request reaches the
    // handlers from the loop, never inside the caller's own handler.
    Status close() override {
        if (auto gone = check(); !gone) return gone;
        // A window that is already gone is reported now, since the posted task has no way to
        // return a status. Success says nothing about the outcome of close_now.
        if (!app_->is_live(id_)) return window_gone(label_);
        // Captures copies, not this: the handle may be gone when the task runs.
        app_->main_queue().post([alive = alive_, app = app_, id = id_, label = label_] {
            // Time has passed since the post, so the token is tested again. It must stand first:
            // the && then keeps ended_ from being read through an expired app pointer.
            if (!alive.expired() && !app->ended_) (void)app->close_now(id, label);
        });
        return {};
    }
    Status destroy() override {
        if (auto gone = check(); !gone) return gone;
        return app_->destroy_window(id_, label_);
    }
    Result<bool> is_visible() override {
        return field([](const WindowRecord& r) { return r.visible; });
    }
    Result<bool> is_minimized() override {
        return field([](const WindowRecord& r) { return r.minimized; });
    }
    Result<bool> is_focused() override {
        return field([](const WindowRecord& r) { return r.focused; });
    }
    Result<double> scale_factor() override {
        return field([](const WindowRecord& r) { return r.scale_factor; });
    }
    Result<Position> outer_position() override {
        return field([](const WindowRecord& r) { return r.position; });
    }
    Result<Size> inner_size() override {
        return field([](const WindowRecord& r) { return r.size; });
    }
    Status set_position_logical(Position p) override {
        return update_with_event(
            [p](HeadlessApp::Entry& e) {
                // The record holds physical units, so logical ones are scaled here: (100, 50) at a
                // scale of 1.5 is stored as (150, 75).
                e.record.position = {p.x * e.record.scale_factor, p.y * e.record.scale_factor};
            },
            WindowEventKind::Moved);
    }
    Status set_position_physical(Position p) override {
        return update_with_event([p](HeadlessApp::Entry& e) { e.record.position = p; },
                                 WindowEventKind::Moved);
    }
    Status set_size_logical(Size s) override {
        // Written as !(x > 0) so that NaN is refused too; x <= 0 would be false for NaN and let it
        // through.
        if (!(s.width > 0) || !(s.height > 0)) return error("window size must be positive");
        return update_with_event(
            [s](HeadlessApp::Entry& e) {
                // The limits are logical, so they are applied before scaling. With a min_width of
                // 300 and a scale of 2, a request for 200 becomes 300 and is stored as 600. The
                // maximum is applied last and wins if it is below the minimum.
                const auto& o = e.record.options;
                double w = s.width, h = s.height;
                // The window keeps to its own limits, as a real one does.
                if (o.min_width) w = std::max(w, *o.min_width);
                if (o.min_height) h = std::max(h, *o.min_height);
                if (o.max_width) w = std::min(w, *o.max_width);
                if (o.max_height) h = std::min(h, *o.max_height);
                e.record.size = {w * e.record.scale_factor, h * e.record.scale_factor};
            },
            WindowEventKind::Resized);
    }
    Status set_size_physical(Size s) override {
        if (!(s.width > 0) || !(s.height > 0)) return error("window size must be positive");
        return update_with_event(
            [s](HeadlessApp::Entry& e) {
                const auto& o = e.record.options;
                // The request is already physical, so the logical limits are scaled to match it: a
                // min_width of 300 at a scale of 2 turns a request for 500 into 600, which is
                // stored without further scaling.
                const double k = e.record.scale_factor;
                double w = s.width, h = s.height;
                if (o.min_width) w = std::max(w, *o.min_width * k);
                if (o.min_height) h = std::max(h, *o.min_height * k);
                if (o.max_width) w = std::min(w, *o.max_width * k);
                if (o.max_height) h = std::min(h, *o.max_height * k);
                e.record.size = {w, h};
            },
            WindowEventKind::Resized);
    }
    Status set_always_on_top(bool on) override {
        return update([on](HeadlessApp::Entry& e, HeadlessApp::Effects&) {
            e.record.always_on_top = on;
            return Status{};
        });
    }
    Status set_ignore_cursor_events(bool ignore) override {
        return update([ignore](HeadlessApp::Entry& e, HeadlessApp::Effects&) {
            e.record.ignore_cursor_events = ignore;
            return Status{};
        });
    }
    Status set_content_protected(bool on) override {
        return update([on](HeadlessApp::Entry& e, HeadlessApp::Effects&) {
            e.record.content_protected = on;
            return Status{};
        });
    }
    Status set_icon(const std::vector<std::uint8_t>& image_bytes) override {
        if (image_bytes.empty()) return error("window icon has no bytes");
        const auto n = image_bytes.size();
        return update([n](HeadlessApp::Entry& e, HeadlessApp::Effects&) {
            e.record.icon_bytes = n;
            return Status{};
        });
    }
    Result<Monitor> current_monitor() override {
        auto rec = record();
        if (!rec) return util::make_error(rec.error());
        auto all = app_->monitors();
        // A failed query and an empty list get the same error; past this line front() has an
        // element to return.
        if (!all || all->empty()) return util::make_error("no monitor");
        // The monitor under the window's centre, else the primary one.
        const double cx = rec->position.x + rec->size.width / 2,
                     cy = rec->position.y + rec->size.height / 2;
        for (const auto& m : *all) {
            // Left and top edges belong to a monitor, right and bottom ones do not, so a shared
            // edge counts once. With 1920-wide monitors at x 0 and 1920, a centre at x 1920 falls
            // on the second.
            if (cx >= m.position.x && cx < m.position.x + m.size.width && cy >= m.position.y &&
                cy < m.position.y + m.size.height) {
                return m;
            }
        }
        return all->front();
    }
    // There is no web view in the headless shell: the closure gets null.
    Status with_webview(std::function<void(void*)> fn) override {
        if (auto live = record(); !live) return util::make_error(live.error());
        if (fn) fn(nullptr);
        return {};
    }
    void on_event(std::function<void(WindowEvent&)> listener) override {
        util::MutexLock lock(listeners_lock_);
        listeners_.push_back(std::move(listener));
    }

    // Returns a copy, so that the caller can run the listeners without this lock held and a
    // listener may itself call on_event. One added that way is not in the copy already taken.
    std::vector<std::function<void(WindowEvent&)>> listeners() const {
        util::MutexLock lock(listeners_lock_);
        return listeners_;
    }

    Result<WindowRecord> record() const {
        if (alive_.expired()) return util::make_error("the application has ended");
        return app_->read_window(id_, label_);
    }

  private:
    Status check() const {
        if (alive_.expired()) return error("the application has ended");
        return {};
    }
    Status update(const std::function<Status(HeadlessApp::Entry&, HeadlessApp::Effects&)>& change) {
        if (auto gone = check(); !gone) return gone;
        return app_->update_window(id_, label_, change);
    }
    // A change followed by one window event about it.
    Status update_with_event(const std::function<void(HeadlessApp::Entry&)>& change,
                             WindowEventKind kind) {
        // Captures by reference, which requires that update_window run the closure before it
        // returns.
        return update([&](HeadlessApp::Entry& e, HeadlessApp::Effects& fx) {
            change(e);
            // Only listed here, after the change: a listener called from inside this closure would
            // run under the app's lock.
            fx.emplace_back(e.handle, kind);
            return Status{};
        });
    }
    // The result type follows the getter: one that returns r.visible gives Result<bool>, one that
    // returns r.position gives Result<Position>. The getter sees a copy of the record, not the
    // live entry.
    template <class F>
    auto field(F get) -> Result<decltype(get(std::declval<const WindowRecord&>()))> {
        auto rec = record();
        if (!rec) return util::make_error(rec.error());
        return get(*rec);
    }
    void lose_focus(HeadlessApp::Entry& e, HeadlessApp::Effects& fx) {
        // Stops a second LostFocus: hide followed by minimize lists the event once.
        if (!e.record.focused) return;
        e.record.focused = false;
        fx.emplace_back(e.handle, WindowEventKind::LostFocus);
    }

    HeadlessApp* app_;
    std::weak_ptr<int> alive_;
    const std::string label_;
    const std::uint64_t id_;
    mutable util::Mutex listeners_lock_;
    std::vector<std::function<void(WindowEvent&)>> listeners_ QM_GUARDED_BY(listeners_lock_);
};

// Messages over a command's channel go to the channel observer.
class HeadlessChannel final : public Channel {
  public:
    HeadlessChannel(HeadlessApp* app, std::weak_ptr<int> alive, std::uint64_t id)
        : app_(app), alive_(std::move(alive)), id_(id) {}
    Status send(const Json& message) override;

  private:
    HeadlessApp* app_;
    std::weak_ptr<int> alive_;
    std::uint64_t id_;
};

}  // namespace quillmorne::shell::headless
