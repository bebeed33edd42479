#include "meeting/meeting_state.h"

#include <chrono>
#include <memory>

#include "meeting/mac_window.h"
#include "runtime/runtime.h"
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

namespace {

std::jthread default_start(const std::string& name, std::function<void(std::stop_token)> body) {
    return std::jthread([name, body = std::move(body)](std::stop_token stop) {
        util::set_current_thread_name(name);
        body(std::move(stop));
    });
}

}  // namespace

MeetingState::MeetingState(std::filesystem::path db_path, const platform::Ports& ports,
                           Options options)
    : db_path_(std::move(db_path)),
      ports_(ports),
      options_(std::move(options)),
      late_bound_(std::make_shared<macos::LateBound>(ports)),
      permissions_(ports, late_bound_),
      installed_apps_(ports),
      runtime_info_(ports) {
    if (!options_.start_thread) options_.start_thread = default_start;
}

MeetingState::~MeetingState() {
    // The owner stops the threads while the app lives (shut_down_meeting);
    // whatever is left ends here through its stop token.
    std::vector<std::jthread> left;
    {
        std::lock_guard lock(threads_mutex_);
        left = std::move(window_threads_);
        if (detection_.joinable()) left.push_back(std::move(detection_));
        if (glass_thread_.joinable()) left.push_back(std::move(glass_thread_));
    }
    pass_through_generation->fetch_add(1);
    glass_generation->fetch_add(1);
    for (auto& t : left) t.request_stop();
}

void MeetingState::log(logging::Level level, std::string_view target, std::string_view text) const {
    if (options_.log)
        options_.log(level, target, text);
    else
        logging::log(level, target, text);
}

std::jthread MeetingState::start_thread(const std::string& name,
                                        std::function<void(std::stop_token)> body) const {
    return options_.start_thread(name, std::move(body));
}

MeetingSettings MeetingState::settings() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

void MeetingState::set_settings(const MeetingSettings& settings) {
    std::lock_guard lock(settings_mutex_);
    settings_ = settings;
}

void MeetingState::set_detection_thread(std::jthread thread) {
    std::jthread old;
    {
        std::lock_guard lock(threads_mutex_);
        old = std::exchange(detection_, std::move(thread));
    }
    // The old thread cleared detection_running as its last step: it has
    // ended or is about to, and never waits for the main thread.
    if (old.joinable()) old.join();
}

void MeetingState::add_window_thread(std::jthread thread) {
    std::lock_guard lock(threads_mutex_);
    window_threads_.push_back(std::move(thread));
}

std::vector<std::jthread> MeetingState::take_window_threads() {
    std::lock_guard lock(threads_mutex_);
    auto out = std::exchange(window_threads_, {});
    if (glass_thread_.joinable()) out.push_back(std::move(glass_thread_));
    return out;
}

std::jthread MeetingState::exchange_glass_thread(std::jthread thread) {
    std::lock_guard lock(threads_mutex_);
    return std::exchange(glass_thread_, std::move(thread));
}

void MeetingState::add_capture_worker(std::thread worker) {
    std::lock_guard lock(workers_mutex_);
    workers_.push_back(std::move(worker));
}

std::vector<std::thread> MeetingState::take_capture_workers() {
    std::lock_guard lock(workers_mutex_);
    return std::exchange(workers_, {});
}

void MeetingState::stop(shell::App& app) {
    pass_through_generation->fetch_add(1);
    glass_generation->fetch_add(1);
    std::vector<std::jthread> threads = take_window_threads();
    {
        std::lock_guard lock(threads_mutex_);
        if (detection_.joinable()) threads.push_back(std::move(detection_));
    }
    for (auto& t : threads) t.request_stop();
    join_serving(app, std::move(threads));
    // The hot-key handler refers to this state: it goes with the threads.
    if (auto keys = ports_.hot_keys) {
        {
            std::lock_guard lock(hot_keys.question_mutex);
            for (auto ref : hot_keys.questions) (void)keys->unregister_hot_key(ref);
            hot_keys.questions.clear();
        }
        std::lock_guard lock(hot_keys.registry_mutex);
        if (hot_keys.registry) {
            for (const auto& [id, ref] : hot_keys.registry->registered)
                (void)keys->unregister_hot_key(ref);
            keys->remove_handler(hot_keys.registry->handler);
            hot_keys.registry.reset();
        }
    }
}

void join_serving(shell::App& app, std::vector<std::jthread> threads) {
    if (threads.empty()) return;
    auto& queue = app.main_queue();
    if (!util::is_main_thread() || queue.closed()) {
        for (auto& t : threads)
            if (t.joinable()) t.join();
        return;
    }
    // Join on a helper thread while the main thread keeps serving its queue.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread joiner([threads = std::move(threads), done, &queue]() mutable {
        for (auto& t : threads)
            if (t.joinable()) t.join();
        done->store(true);
        queue.post([] {});  // wakes the serving loop
    });
    queue.serve_until([&] { return done->load(); });
}

void join_meeting_workers(MeetingState& state, shell::App& app) {
    std::vector<std::jthread> threads;
    for (auto& w : state.take_capture_workers()) {
        // Capture workers end through their own flags; they are joined the same way.
        threads.emplace_back([w = std::move(w)]() mutable {
            if (w.joinable()) w.join();
        });
    }
    // The window side: the poller and any glass motion end at their next check.
    state.pass_through_generation->fetch_add(1);
    state.pointer_held->store(false);
    {
        std::lock_guard lock(state.surfaces->mutex);
        state.surfaces->list.clear();
    }
    state.glass_generation->fetch_add(1);
    for (auto& t : state.take_window_threads()) {
        t.request_stop();
        threads.push_back(std::move(t));
    }
    join_serving(app, std::move(threads));
    // A failure to post is ignored.
    if (util::is_main_thread()) {
        remove_glass_background(state);
    } else if (auto owner = state.weak_from_this().lock()) {
        (void)app.main_queue().post([owner] { remove_glass_background(*owner); });
    }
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

}  // namespace quillmorne::meeting
