#include "meeting/meeting_state.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "meeting/mac_window.h"
#include "meeting/meeting_capture.h"
#include "runtime/runtime.h"
#include "util/main_thread.h"
#include "util/thread_name.h"

namespace quillmorne::meeting {

util::Json offer_json(const MeetingOffer& offer) {
    util::Json j = util::Json::object();
    j["app"] = offer.app;
    j["browser"] = offer.browser ? util::Json(*offer.browser) : util::Json(nullptr);
    j["icon"] = offer.icon ? util::Json(*offer.icon) : util::Json(nullptr);
    j["size"] = offer.size;
    return j;
}

util::Json pending_json(const PendingMeeting& pending) {
    util::Json j = util::Json::object();
    j["offer"] = pending.offer ? offer_json(*pending.offer) : util::Json(nullptr);
    j["start"] = pending.start;
    return j;
}

// ---- offers ----

void OfferBook::offer(MeetingOffer offer) {
    std::lock_guard lock(pending_mutex_);
    pending_.offer = std::move(offer);
}

void OfferBook::ask_start() {
    std::lock_guard lock(pending_mutex_);
    pending_.start = true;
}

PendingMeeting OfferBook::take() {
    std::lock_guard lock(pending_mutex_);
    return std::exchange(pending_, PendingMeeting{});
}

void OfferBook::decline(const std::string& app) {
    std::lock_guard lock(declined_mutex_);
    declined_.insert(app);
}

bool OfferBook::declined(const std::string& app) const {
    std::lock_guard lock(declined_mutex_);
    return declined_.count(app) > 0;
}

void OfferBook::forget_declined() {
    std::lock_guard lock(declined_mutex_);
    declined_.clear();
}

// ---- surfaces ----

MainThreadSide& WindowSurfaces::main_side() {
    QM_ASSERT_MAIN_THREAD();
    return main_side_;
}

void WindowSurfaces::set(std::vector<Surface> list) {
    std::lock_guard lock(mutex_);
    list_ = std::move(list);
}

void WindowSurfaces::clear() {
    std::lock_guard lock(mutex_);
    list_.clear();
}

std::vector<Surface> WindowSurfaces::list() const {
    std::lock_guard lock(mutex_);
    return list_;
}

bool WindowSurfaces::hit(double x, double y) const {
    std::lock_guard lock(mutex_);
    for (const auto& s : list_)
        if (x >= s.x && y >= s.y && x < s.x + s.width && y < s.y + s.height) return true;
    return false;
}

// ---- hot keys ----

void HotKeyBook::set_action(std::function<void(std::uint32_t)> action) {
    std::lock_guard lock(action_mutex_);
    action_ = std::move(action);
}

std::function<void(std::uint32_t)> HotKeyBook::action() const {
    std::lock_guard lock(action_mutex_);
    return action_;
}

void HotKeyBook::set_taken(std::vector<std::uint32_t> ids) {
    std::lock_guard lock(taken_mutex_);
    taken_ = std::move(ids);
}

void HotKeyBook::mark_taken(std::uint32_t id, bool taken) {
    std::lock_guard lock(taken_mutex_);
    std::erase(taken_, id);
    if (taken) taken_.push_back(id);
}

std::vector<std::uint32_t> HotKeyBook::taken() const {
    std::lock_guard lock(taken_mutex_);
    return taken_;
}

void HotKeyBook::remove_all(platform::HotKeys& keys) {
    with_questions([&](std::vector<platform::HotKeyRef>& questions) {
        for (auto ref : questions) (void)keys.unregister_hot_key(ref);
        questions.clear();
    });
    with_registry([&](std::optional<Registry>& registry) {
        if (!registry) return;
        for (const auto& [id, ref] : registry->registered) (void)keys.unregister_hot_key(ref);
        keys.remove_handler(registry->handler);
        registry.reset();
    });
}

// ---- the state ----

namespace {

runtime::OwnedThread default_start(const std::string& name,
                                   std::function<void(std::stop_token)> body) {
    return runtime::OwnedThread::spawn(name, std::move(body));
}

}  // namespace

MeetingState::MeetingState(std::filesystem::path db_path, const platform::Ports& ports,
                           Options options)
    : db_path_(std::move(db_path)),
      ports_(ports),
      options_(std::move(options)),
      late_bound_(std::make_shared<macos::LateBound>(ports)),
      permissions_(std::make_shared<macos::Permissions>(ports, late_bound_)),
      installed_apps_(ports),
      runtime_info_(ports),
      capture_(std::make_unique<MeetingCapture>()) {
    if (!options_.start_thread) options_.start_thread = default_start;
}

MeetingState::~MeetingState() {
    // The owner stops the threads while the app lives (shut_down_meeting);
    // whatever is left ends here through its stop token.
    surfaces_.pass_through().cancel();
    surfaces_.glass().cancel();
    std::vector<runtime::OwnedThread> left;
    {
        std::lock_guard lock(threads_mutex_);
        left.push_back(std::move(pass_through_));
        left.push_back(std::move(glass_thread_));
        left.push_back(std::move(detection_));
    }
    for (auto& t : left) t.request_stop();
    // Endings still under way hold references into this state.
    join_endings(true);
    // The capture ends before the threads' state goes.
    capture_.reset();
}

void MeetingState::log(logging::Level level, std::string_view target, std::string_view text) const {
    if (options_.log)
        options_.log(level, target, text);
    else
        logging::log(level, target, text);
}

namespace {
// The state whose thread this is (set at the start of each of its threads).
thread_local const MeetingState* t_thread_of = nullptr;
}  // namespace

runtime::OwnedThread MeetingState::start_thread(const std::string& name,
                                                std::function<void(std::stop_token)> body) const {
    return options_.start_thread(name, [this, body = std::move(body)](std::stop_token stop) {
        t_thread_of = this;
        body(stop);
    });
}

bool MeetingState::on_own_thread() const { return t_thread_of == this; }

MeetingSettings MeetingState::settings() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

void MeetingState::set_settings(const MeetingSettings& settings) {
    std::lock_guard lock(settings_mutex_);
    settings_ = settings;
}

bool MeetingState::exchange_open_key(char32_t letter) {
    std::lock_guard lock(open_key_mutex_);
    return std::exchange(open_key_, letter) != letter;
}

char32_t MeetingState::open_key() const {
    std::lock_guard lock(open_key_mutex_);
    return open_key_;
}

void MeetingState::set_detection_thread(runtime::OwnedThread thread) {
    runtime::OwnedThread old;
    {
        std::lock_guard lock(threads_mutex_);
        old = std::exchange(detection_, std::move(thread));
    }
    // The old thread released detection as its last step: it has ended or
    // is about to, and never waits for the main thread.
    old.stop();
}

runtime::OwnedThread MeetingState::exchange_pass_through_thread(runtime::OwnedThread thread) {
    std::lock_guard lock(threads_mutex_);
    return std::exchange(pass_through_, std::move(thread));
}

runtime::OwnedThread MeetingState::exchange_glass_thread(runtime::OwnedThread thread) {
    std::lock_guard lock(threads_mutex_);
    return std::exchange(glass_thread_, std::move(thread));
}

std::vector<runtime::OwnedThread> MeetingState::take_window_threads() {
    std::vector<runtime::OwnedThread> out;
    std::lock_guard lock(threads_mutex_);
    if (pass_through_.joinable()) out.push_back(std::move(pass_through_));
    if (glass_thread_.joinable()) out.push_back(std::move(glass_thread_));
    return out;
}

void MeetingState::keep_ending(runtime::OwnedThread thread) {
    std::vector<runtime::OwnedThread> ended;
    {
        std::lock_guard lock(endings_mutex_);
        for (auto& t : endings_)
            if (!t.live()) ended.push_back(std::move(t));
        std::erase_if(endings_, [](const runtime::OwnedThread& t) { return !t.joinable(); });
        endings_.push_back(std::move(thread));
    }
    // Those have returned: joining them does not wait.
    for (auto& t : ended) t.stop();
}

void MeetingState::join_endings(bool all) {
    std::vector<runtime::OwnedThread> taken;
    {
        std::lock_guard lock(endings_mutex_);
        if (all) {
            taken.swap(endings_);
        } else {
            for (auto& t : endings_)
                if (!t.live()) taken.push_back(std::move(t));
            std::erase_if(endings_, [](const runtime::OwnedThread& t) { return !t.joinable(); });
        }
    }
    for (auto& t : taken) t.stop();
}

bool MeetingState::endings_running() const {
    std::lock_guard lock(endings_mutex_);
    return std::any_of(endings_.begin(), endings_.end(),
                       [](const runtime::OwnedThread& t) { return t.live(); });
}

void MeetingState::stop(shell::App& app) {
    surfaces_.pass_through().cancel();
    surfaces_.glass().cancel();
    std::vector<runtime::OwnedThread> threads = take_window_threads();
    {
        std::lock_guard lock(threads_mutex_);
        if (detection_.joinable()) threads.push_back(std::move(detection_));
    }
    // The hot-key handler refers to this state: it goes with the threads,
    // on the main thread.
    std::weak_ptr<MeetingState> weak = weak_from_this();
    end_off_main(
        *this, app, std::move(threads), [this] { end_capture_session(*this); },
        [weak, keys = ports_.hot_keys] {
            auto owner = weak.lock();
            if (owner && keys) owner->hot_keys().remove_all(*keys);
        });
}

void end_off_main(MeetingState& state, shell::App& app, std::vector<runtime::OwnedThread> threads,
                  std::function<void()> work, std::function<void()> then) {
    for (auto& t : threads) t.request_stop();
    if (!util::is_main_thread() || app.main_queue().closed()) {
        // Endings the main thread handed off come first: what follows may
        // start anew what they end, and their main-thread steps are queued
        // before ours. Not on a thread of the state: an ending may be
        // joining that very thread.
        if (!state.on_own_thread()) state.join_endings(true);
        for (auto& t : threads) t.stop();
        if (work) work();
        if (then) (void)post_main(app, then);
        return;
    }
    // The main thread never waits here: a helper joins, and `then` comes
    // back to the main thread as a task of its own.
    auto held = std::make_shared<std::vector<runtime::OwnedThread>>(std::move(threads));
    try {
        state.keep_ending(
            state.start_thread("meeting-end", [&app, held, work, then](std::stop_token) {
                for (auto& t : *held) t.stop();
                if (work) work();
                if (then) (void)app.main_queue().post(then);
            }));
    } catch (const std::system_error&) {
        // No helper: the threads, asked to stop, are joined by the next
        // ending off the main thread or with the state; `work` never waits
        // for the main thread.
        for (auto& t : *held) state.keep_ending(std::move(t));
        if (work) work();
        if (then) then();
    }
}

void join_off_main(MeetingState& state, shell::App& app,
                   std::vector<runtime::OwnedThread> threads) {
    if (threads.empty()) return;
    end_off_main(state, app, std::move(threads), {});
}

void join_meeting_workers(MeetingState& state, shell::App& app) {
    // The window side: the poller and any glass motion end at their next check.
    auto& surfaces = state.surfaces();
    surfaces.pass_through().cancel();
    surfaces.set_pointer_held(false);
    surfaces.clear();
    surfaces.glass().cancel();
    // The capture threads, the screen capture and the capture clock; then
    // the glass views go on the main thread.
    std::weak_ptr<MeetingState> weak = state.weak_from_this();
    end_off_main(
        state, app, state.take_window_threads(), [&state] { end_capture_session(state); },
        [weak] {
            if (auto owner = weak.lock()) remove_glass_background(*owner);
        });
}

bool post_main(shell::App& app, std::function<void()> job) {
    if (util::is_main_thread()) {
        job();
        return true;
    }
    return app.main_queue().post(std::move(job));
}

void shut_down_meeting(shell::App& app) {
    auto state = app.try_state<MeetingState>();
    if (!state) return;
    state->stop(app);
}

void finish_meeting_shutdown(shell::App& app) {
    auto state = app.try_state<MeetingState>();
    if (!state) return;
    state->stop(app);
    // The loop is over: whatever was handed off ends before the app goes.
    state->join_endings(true);
}

}  // namespace quillmorne::meeting
