#include "meeting/meeting_core.h"

#include <algorithm>
#include <deque>
#include <system_error>
#include <utility>

#include "util/main_thread.h"
#include "util/text.h"

namespace quillmorne::meeting {

std::string meeting_error(std::string_view code) {
    return "quillmorne_error:meeting:" + std::string(code);
}

bool valid_meeting_id(std::string_view id) { return util::valid_name(id); }

bool meeting_mode_supported(const platform::OsVersion& v) {
    return v.major > 14 || (v.major == 14 && v.minor >= 2);
}

namespace {

runtime::OwnedThread default_start(const std::string& name,
                                   std::function<void(std::stop_token)> body) {
    return runtime::OwnedThread::spawn(name, std::move(body));
}

// The core whose thread this is (set at the start of each of its threads).
thread_local const MeetingCore* t_thread_of = nullptr;

}  // namespace

// The endings handed to the pool: an ending is run by whoever takes it out
// of `queued` first (its pool task, or a join_endings that will not wait
// behind a busy pool), and counted in `running` while it runs.
struct MeetingCore::Endings {
    util::Mutex mutex;
    std::condition_variable_any over;
    std::deque<std::shared_ptr<std::function<void()>>> queued QM_GUARDED_BY(mutex);
    int running QM_GUARDED_BY(mutex) = 0;
    std::vector<runtime::OwnedThread> kept QM_GUARDED_BY(mutex);  // joined outside the lock

    // Runs `ending` here unless someone took it already.
    void run_if_queued(const std::shared_ptr<std::function<void()>>& ending) {
        {
            util::MutexLock lock(mutex);
            auto it = std::find(queued.begin(), queued.end(), ending);
            if (it == queued.end()) return;
            queued.erase(it);
            ++running;
        }
        run(*ending);
    }
    void run(const std::function<void()>& ending) {
        struct Over {
            Endings& e;
            ~Over() {
                util::MutexLock lock(e.mutex);
                --e.running;
                e.over.notify_all();
            }
        } over{*this};
        ending();
    }
};

MeetingCore::MeetingCore(std::filesystem::path db_path,
                         std::shared_ptr<platform::MachineInfo> machine, Options options)
    : db_path_(std::move(db_path)),
      machine_(std::move(machine)),
      options_(std::move(options)),
      endings_(std::make_shared<Endings>()) {
    if (!options_.start_thread) options_.start_thread = default_start;
}

MeetingCore::~MeetingCore() { join_endings(true); }

bool MeetingCore::mode_supported() const {
    return machine_ && meeting_mode_supported(machine_->os_version());
}

void MeetingCore::log(logging::Level level, std::string_view target, std::string_view text) const {
    if (options_.log)
        options_.log(level, target, text);
    else
        logging::log(level, target, text);
}

runtime::OwnedThread MeetingCore::start_thread(const std::string& name,
                                               std::function<void(std::stop_token)> body) const {
    return options_.start_thread(name, [this, body = std::move(body)](std::stop_token stop) {
        t_thread_of = this;
        body(stop);
    });
}

bool MeetingCore::on_own_thread() const { return t_thread_of == this; }

MeetingSettings MeetingCore::settings() const {
    util::MutexLock lock(settings_mutex_);
    return settings_;
}

void MeetingCore::set_settings(const MeetingSettings& settings) {
    util::MutexLock lock(settings_mutex_);
    settings_ = settings;
}

bool MeetingCore::hand_off_ending(std::function<void()> ending) {
    if (!options_.spawn_blocking) return false;
    auto item = std::make_shared<std::function<void()>>([this, ending = std::move(ending)] {
        // A thread of the meeting side while it ends things: it never
        // waits for the endings (its own among them).
        const MeetingCore* before = std::exchange(t_thread_of, this);
        ending();
        t_thread_of = before;
    });
    {
        util::MutexLock lock(endings_->mutex);
        endings_->queued.push_back(item);
    }
    options_.spawn_blocking([endings = endings_, item] { endings->run_if_queued(item); });
    return true;
}

void MeetingCore::keep_ending(runtime::OwnedThread thread) {
    std::vector<runtime::OwnedThread> ended;
    {
        util::MutexLock lock(endings_->mutex);
        auto& kept = endings_->kept;
        for (auto& t : kept)
            if (!t.live()) ended.push_back(std::move(t));
        std::erase_if(kept, [](const runtime::OwnedThread& t) { return !t.joinable(); });
        kept.push_back(std::move(thread));
    }
    // Those have returned: joining them does not wait.
    for (auto& t : ended) t.stop();
}

void MeetingCore::join_endings(bool all) {
    std::vector<runtime::OwnedThread> taken;
    std::deque<std::shared_ptr<std::function<void()>>> mine;
    {
        util::MutexLock lock(endings_->mutex);
        auto& kept = endings_->kept;
        if (all) {
            taken.swap(kept);
            // Not started by the pool yet (busy, or shut down): run here
            // rather than wait behind its other work.
            mine.swap(endings_->queued);
            endings_->running += static_cast<int>(mine.size());
        } else {
            for (auto& t : kept)
                if (!t.live()) taken.push_back(std::move(t));
            std::erase_if(kept, [](const runtime::OwnedThread& t) { return !t.joinable(); });
        }
    }
    for (auto& ending : mine) endings_->run(*ending);
    for (auto& t : taken) t.stop();
    if (!all) return;
    util::UniqueLock lock(endings_->mutex);
    endings_->over.wait(lock.native(),
                        [&]() QM_REQUIRES(endings_->mutex) { return endings_->running == 0; });
}

bool MeetingCore::endings_running() const {
    util::MutexLock lock(endings_->mutex);
    return endings_->running > 0 || !endings_->queued.empty() ||
           std::any_of(endings_->kept.begin(), endings_->kept.end(),
                       [](const runtime::OwnedThread& t) { return t.live(); });
}

void end_off_main(MeetingCore& core, shell::App& app, std::vector<runtime::OwnedThread> threads,
                  std::function<void()> work, std::function<void()> then) {
    for (auto& t : threads) t.request_stop();
    if (!util::is_main_thread() || app.main_queue().closed()) {
        // Endings the main thread handed off come first: what follows may
        // start anew what they end, and their main-thread steps are queued
        // before ours. Not on a thread of the meeting side: an ending may be
        // joining that very thread.
        if (!core.on_own_thread()) core.join_endings(true);
        for (auto& t : threads) t.stop();
        if (work) work();
        if (then) (void)post_main(app, then);
        return;
    }
    // The main thread never waits here: the blocking pool joins, and `then`
    // comes back to the main thread as a task of its own.
    auto held = std::make_shared<std::vector<runtime::OwnedThread>>(std::move(threads));
    if (core.hand_off_ending([&app, held, work, then] {
            for (auto& t : *held) t.stop();
            if (work) work();
            if (then) (void)app.main_queue().post(then);
        }))
        return;
    // No pool: the threads, asked to stop, are joined by the next ending off
    // the main thread or with the core; `work` never waits for the main
    // thread.
    for (auto& t : *held) core.keep_ending(std::move(t));
    if (work) work();
    if (then) then();
}

void join_off_main(MeetingCore& core, shell::App& app, std::vector<runtime::OwnedThread> threads) {
    if (threads.empty()) return;
    end_off_main(core, app, std::move(threads), {});
}

bool post_main(shell::App& app, std::function<void()> job) {
    if (util::is_main_thread()) {
        job();
        return true;
    }
    return app.main_queue().post(std::move(job));
}

}  // namespace quillmorne::meeting
