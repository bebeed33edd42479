#include "keyboard/hook_manager.h"

#include <chrono>
#include <condition_variable>

#include "keyboard/keys.h"
#include "logging/log.h"
#include "util/thread_annotations.h"

namespace quillmorne::keyboard {

namespace detail {
struct ReportSlot {
    util::Mutex mutex;
    std::optional<std::uint32_t> value QM_GUARDED_BY(mutex);
    bool closed QM_GUARDED_BY(mutex) = false;
    std::stop_source wake;  // fired by a send or by the close (thread-safe itself)
};
}  // namespace detail

namespace {
constexpr auto kReportTimeout = std::chrono::seconds(5);

std::vector<KeyId> keys_if_accepted(const std::string& text, std::uint64_t& mask) {
    mask = 0;
    if (text.empty()) return {};
    auto parsed = parse_shortcut(text);
    // A text that fell back to the default shortcut must not fire at all.
    if (parsed.text != text) return {};
    mask = parsed.modifier_mask;
    return parsed.keys;
}
}  // namespace

// ---- shared data ----

StudioBinding::StudioBinding(std::string mode_name, std::vector<KeyId> key_ids,
                             std::uint64_t modifiers)
    : mode(std::move(mode_name)),
      keys(std::move(key_ids)),
      full_mask(keys.empty() ? 0
                             : (keys.size() >= 64 ? ~std::uint64_t{0}
                                                  : (std::uint64_t{1} << keys.size()) - 1)),
      modifier_mask(modifiers),
      miss_counts(std::make_unique<std::atomic<std::uint32_t>[]>(keys.size())) {}

void reset_binding(StudioBinding& binding) {
    binding.pressed_mask.store(0);
    binding.swallowed_mask.store(0);
    binding.active.store(false);
    for (std::size_t i = 0; i < binding.keys.size(); ++i) binding.miss_counts[i].store(0);
}

// ---- report channel ----

HookReporter::HookReporter(std::shared_ptr<detail::ReportSlot> slot) : slot_(std::move(slot)) {}
HookReporter::HookReporter(HookReporter&&) noexcept = default;
HookReporter& HookReporter::operator=(HookReporter&&) noexcept = default;

HookReporter::~HookReporter() {
    if (!slot_) return;
    {
        util::MutexLock lock(slot_->mutex);
        slot_->closed = true;
    }
    slot_->wake.request_stop();
}

void HookReporter::send(std::uint32_t value) {
    if (!slot_) return;
    {
        util::MutexLock lock(slot_->mutex);
        if (slot_->closed || slot_->value) return;
        slot_->value = value;
    }
    slot_->wake.request_stop();
}

void idle_hook_thread(std::shared_ptr<HookShared>, HookReporter report, std::stop_token stop) {
    report.send(1);
    util::Mutex mutex;
    std::condition_variable_any cv;
    util::UniqueLock lock(mutex);
    // Returns at once when the stop came before this wait began.
    cv.wait(lock, stop, [] { return false; });
}

// ---- manager ----

struct KeyboardHookManager::ThreadRecord {
    std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
    runtime::OwnedThread thread;
};

KeyboardHookManager::KeyboardHookManager(std::shared_ptr<platform::Clock> clock,
                                         HookThreadBody body,
                                         std::shared_ptr<platform::InputSynth> input)
    : clock_(std::move(clock)), body_(std::move(body)), input_(std::move(input)) {}

KeyboardHookManager::~KeyboardHookManager() { shutdown(); }

void KeyboardHookManager::shutdown() { stop_thread(/*log_lines=*/false); }

void KeyboardHookManager::start(shell::App& app, const std::string& ptt_setting,
                                const std::string& hf_setting, const DictationShortcuts& bindings) {
    logging::append_log_line("[ptt-lifecycle] start() called ptt_setting=" + ptt_setting +
                             " hf_setting=" + hf_setting + " " +
                             format_dictation_shortcuts(bindings));

    auto shared = std::make_shared<HookShared>();
    shared->app = &app;
    shared->controls = controls_;
    for (const auto& [mode, text] : bindings) {
        std::uint64_t mask = 0;
        auto keys = keys_if_accepted(text, mask);
        shared->bindings.push_back(std::make_unique<StudioBinding>(mode, std::move(keys), mask));
    }

    auto slot = std::make_shared<detail::ReportSlot>();
    auto wake = slot->wake.get_token();
    auto& clock = *clock_;
    std::uint64_t generation = 0;
    bool refused = false;
    for (;;) {
        {
            // Decided under the lock, joined outside it: a thread found here
            // is stopped below, then the state is looked at again. A new
            // thread starts only once no other is left, so two hook threads
            // never share the tap.
            util::UniqueLock lock(state_mutex_);
            no_joins_.wait(lock.native(),
                           [&]() QM_REQUIRES(state_mutex_) { return joining_ == 0; });
            if (!thread_ && !running_.load()) {
                generation = ++generation_;
                shared_ = shared;
                bindings_ = bindings;
                running_.store(true);
                auto record = std::make_unique<ThreadRecord>();
                try {
                    // The body runs once: the function object is moved into the thread.
                    auto reporter = std::make_shared<HookReporter>(slot);
                    record->thread = runtime::OwnedThread::spawn(
                        "keyboard-hook", [body = body_, shared, reporter,
                                          failed = record->failed](std::stop_token stop) mutable {
                            try {
                                body(std::move(shared), std::move(*reporter), stop);
                            } catch (...) {
                                failed->store(true);
                            }
                        });
                    thread_ = std::move(record);
                } catch (const std::exception&) {
                    // The system refused the thread: a start that never
                    // reported, so the manager reads not running and the next
                    // account change retries.
                    running_.store(false);
                    refused = true;
                }
                break;
            }
        }
        stop_thread(/*log_lines=*/true);
    }
    if (refused) {
        report_start_failure();
        return;
    }

    // Wait for the report until 5 s after the wait began, on the platform clock.
    const auto started_ns = clock.uptime_raw_ns();
    while (!wake.stop_requested()) {
        const auto elapsed = std::chrono::nanoseconds(clock.uptime_raw_ns() - started_ns);
        if (elapsed >= kReportTimeout) break;
        clock.sleep_for(kReportTimeout - elapsed, wake);
    }
    std::optional<std::uint32_t> value;
    {
        util::MutexLock lock(slot->mutex);
        value = slot->value;
        slot->closed = true;  // a late report is ignored
    }
    {
        // A stop or another start since then owns the state now.
        util::MutexLock lock(state_mutex_);
        if (generation_ == generation) {
            if (value)
                report_ = value;
            else
                running_.store(false);
        }
    }
    if (!value) {
        report_start_failure();
        return;
    }
    const auto id = std::to_string(*value);
    logging::log(logging::Level::Info, "quillmorne::keyboard",
                 "Keyboard hook started, thread_id=" + id);
    logging::append_log_line("[ptt-lifecycle] hook started OK thread_id=" + id);
}

void KeyboardHookManager::report_start_failure() {
    logging::log(logging::Level::Error, "quillmorne::keyboard",
                 "Keyboard hook thread failed to start");
    logging::append_log_line(
        "[ptt-lifecycle] hook FAILED to start (rx.recv_timeout expired after 5s)");
}

void KeyboardHookManager::stop() { stop_thread(/*log_lines=*/true); }

void KeyboardHookManager::stop_thread(bool log_lines) {
    if (log_lines) logging::append_log_line("[ptt-lifecycle] stop() called");
    std::unique_ptr<ThreadRecord> record;
    {
        util::MutexLock lock(state_mutex_);
        running_.store(false);
        ++generation_;
        report_.reset();
        record = std::move(thread_);
        if (record) ++joining_;
    }
    if (record) {
        // The join happens outside the lock: readers of the state (the
        // permission report, an account switch) never wait for a hook's
        // teardown.
        record->thread.stop();
        if (log_lines && record->failed->load())
            logging::append_log_line("[ptt-lifecycle] hook thread panicked while stopping");
    }
    util::UniqueLock lock(state_mutex_);
    if (record) {
        --joining_;
        if (joining_ == 0) no_joins_.notify_all();
    }
    // A stop that came while another stop joined the thread returns once
    // that join is over too: after stop() no hook thread runs.
    no_joins_.wait(lock.native(), [&]() QM_REQUIRES(state_mutex_) { return joining_ == 0; });
    if (!thread_) shared_.reset();
}

void KeyboardHookManager::reconfigure(shell::App& app, const DictationShortcuts& bindings) {
    logging::append_log_line("[ptt-lifecycle] reconfigure() ptt_setting= hf_setting= " +
                             format_dictation_shortcuts(bindings) +
                             " \u2014 waiting for old hook shutdown");
    stop();
    start(app, "", "", bindings);
}

std::optional<std::uint32_t> KeyboardHookManager::report_value() const {
    util::MutexLock lock(state_mutex_);
    return report_;
}

std::optional<DictationShortcuts> KeyboardHookManager::last_bindings() const {
    util::MutexLock lock(state_mutex_);
    return bindings_;
}

std::shared_ptr<HookShared> KeyboardHookManager::shared() const {
    util::MutexLock lock(state_mutex_);
    return shared_;
}

bool KeyboardHookManager::has_thread() const {
    util::MutexLock lock(state_mutex_);
    return thread_ != nullptr;
}

bool KeyboardHookManager::event_tap_installed() const {
    auto current = shared();
    return current && current->event_tap_installed.load();
}

}  // namespace quillmorne::keyboard
