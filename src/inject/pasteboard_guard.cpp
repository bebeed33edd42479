/*
 * Lends the pasteboard to one text delivery and takes it back afterwards. A delivery saves the
 * contents, writes its text, records the write with commit_write and schedules a restore, which
 * acts only while the generation and the pasteboard's change count are still the recorded ones.
 * The pending slot hands the saved contents on to a delivery that starts before the previous
 * restore has run, so that it does not save the previous delivery's text as if it were the
 * person's. Scheduled restores are known by their handles, through which they can be run early,
 * cancelled or counted.
 */
#include "inject/pasteboard_guard.h"

#include <system_error>

#include "macos/native_log.h"
#include "util/thread_annotations.h"

namespace quillmorne::inject {

namespace {

// Gives the text when a reader asks, and raises the pick-up flag.
class TextProvider : public platform::PasteboardDataProvider {
  public:
    TextProvider(std::string text, std::shared_ptr<std::atomic<bool>> flag)
        : text_(std::move(text)), flag_(std::move(flag)) {}
    std::optional<platform::PasteboardBytes> provide_data(const std::string&) override {
        // The copy is made before the flag goes up, so a waiter that sees true knows the text was
        // already in hand.
        platform::PasteboardBytes data = text_;
        flag_->store(true);
        return data;
    }

  private:
    const std::string text_;
    // Shared with the waiting delivery: a reader that comes after the delivery has given up still
    // sets a live flag.
    std::shared_ptr<std::atomic<bool>> flag_;
};

bool is_marker(const std::string& type) { return type.starts_with(kMarkerPrefix); }

}  // namespace

// options_ has to stay declared before tasks_, because tasks_ is moved out of it during
// initialisation.
PasteboardGuard::PasteboardGuard(std::shared_ptr<platform::Pasteboard> pasteboard,
                                 std::shared_ptr<platform::Clock> clock, LogSink log,
                                 Options options)
    : pasteboard_(std::move(pasteboard)),
      clock_(std::move(clock)),
      log_(std::move(log)),
      options_(options),
      tasks_(std::move(options_.tasks)) {
    options_.tasks.reset();
    if (!tasks_) {
        own_tasks_ = std::make_shared<runtime::DelayedTasks>(clock_, "paste-restore");
        tasks_ = own_tasks_;
    }
}

PasteboardGuard::~PasteboardGuard() { stop(); }

void PasteboardGuard::stop() {
    // The gate closes first: a timer that belongs to the app keeps running, and only the gate
    // keeps its tasks from reaching this object.
    gate_.close();
    if (own_tasks_) own_tasks_->stop();
}

void PasteboardGuard::restore_now() {
    std::vector<runtime::DelayedTasks::Handle> handles;
    {
        // Swapped out and run after the lock is gone, because each task takes handles_mutex_
        // itself to erase its handle.
        util::MutexLock lock(handles_mutex_);
        handles.swap(handles_);
    }
    // In the order they were scheduled: an older restore finds a newer
    // generation and leaves the pasteboard to the newest.
    for (auto handle : handles)
        if (auto task = tasks_->take(handle)) task();
}

std::size_t PasteboardGuard::active_restores() {
    util::MutexLock lock(handles_mutex_);
    return handles_.size();
}

std::optional<PasteboardSnapshot> PasteboardGuard::snapshot_pasteboard() {
    PasteboardSnapshot snapshot;
    std::size_t total = 0;
    const auto items = pasteboard_->item_types();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& types = items[i];
        // A concealed item (a password) keeps its marker, so that it comes back
        // concealed; every other marker is the writer's business, not ours.
        bool concealed = false;
        for (const auto& type : types) concealed = concealed || type == kConcealedType;
        std::vector<std::pair<std::string, platform::PasteboardBytes>> kept;
        for (const auto& type : types) {
            if (is_marker(type)) continue;
            auto data = pasteboard_->item_data(i, type);
            if (!data) continue;
            // Counted before the piece is kept, and exactly the cap still passes: with a cap of
            // 100, pieces of 60 and 40 bytes fit and one more byte gives nullopt, never a partial
            // snapshot.
            total += data->size();
            if (total > options_.snapshot_cap) return std::nullopt;
            kept.emplace_back(type, std::move(*data));
        }
        if (concealed) kept.emplace_back(kConcealedType, platform::PasteboardBytes());
        // Pushed even when none of its data could be read, so the items keep their number and
        // order.
        snapshot.items.push_back(std::move(kept));
    }
    return snapshot;
}

std::optional<PasteboardSnapshot> PasteboardGuard::save() {
    std::optional<Pending> previous;
    {
        util::MutexLock lock(pending_mutex_);
        previous.swap(pending_);
    }
    // Say a delivery saved "x" and its write gave change count 7. If the count is still 7, the
    // next delivery inherits "x"; at 8 somebody else has written, and a fresh copy is taken.
    if (previous && previous->written_count == pasteboard_->change_count())
        return std::move(previous->snapshot);
    // Frees the outdated copy first, so that two snapshots, each up to the cap, are not held at
    // once.
    previous.reset();
    auto snapshot = snapshot_pasteboard();
    if (!snapshot && log_)
        log_(
            macos::native_line("[paste] pasteboard contents exceed the 64 MiB snapshot limit; "
                               "restore off for this delivery"));
    return snapshot;
}

bool PasteboardGuard::write_text(const std::string& text) {
    // The old contents are gone from here on even when the write fails; a caller that wants to
    // undo that needs its own copy.
    pasteboard_->clear_contents();
    platform::PasteboardItemWrite item;
    item.data.emplace_back(platform::kPasteboardTypeString, text);
    std::vector<platform::PasteboardItemWrite> items;
    items.push_back(std::move(item));
    return pasteboard_->write_items(std::move(items));
}

void PasteboardGuard::set_current_provider(
    std::shared_ptr<platform::PasteboardDataProvider> provider) {
    // Declared outside the locked block so that the old provider is let go only after
    // provider_mutex_ is released.
    std::shared_ptr<platform::PasteboardDataProvider> old;
    {
        util::MutexLock lock(provider_mutex_);
        old = std::exchange(current_provider_, std::move(provider));
    }
}

PasteboardGuard::ProviderWrite PasteboardGuard::write_with_provider(const std::string& text) {
    ProviderWrite out;
    out.picked_up = std::make_shared<std::atomic<bool>>(false);
    pasteboard_->clear_contents();
    auto provider = std::make_shared<TextProvider>(text, out.picked_up);
    platform::PasteboardItemWrite item;
    item.provider = provider;
    item.provided_types = {platform::kPasteboardTypeString};
    item.data.emplace_back(kTransientType, "");
    item.data.emplace_back(kConcealedType, "");
    // Stored before the write, since a reader may ask for the text as soon as the item is on the
    // pasteboard.
    set_current_provider(provider);
    std::vector<platform::PasteboardItemWrite> items;
    items.push_back(std::move(item));
    out.ok = pasteboard_->write_items(std::move(items));
    return out;
}

void PasteboardGuard::restore_pasteboard(const PasteboardSnapshot& snapshot) {
    pasteboard_->clear_contents();
    if (snapshot.items.empty()) return;
    std::vector<platform::PasteboardItemWrite> items;
    for (const auto& saved : snapshot.items) {
        platform::PasteboardItemWrite item;
        item.data = saved;
        item.data.emplace_back(kTransientType, "");
        items.push_back(std::move(item));
    }
    (void)pasteboard_->write_items(std::move(items));
}

std::uint64_t PasteboardGuard::commit_write(const std::optional<PasteboardSnapshot>& saved,
                                            std::int64_t written_count) {
    // Under the slot's lock, so that an older delayed restore sees either the
    // old generation with the old slot or the new one with the new slot.
    util::MutexLock lock(pending_mutex_);
    const auto generation = generation_.fetch_add(1) + 1;
    // Without saved contents an older entry stays in the slot; its written count no longer matches
    // the pasteboard, so save() drops it.
    if (saved) pending_ = Pending{*saved, written_count};
    return generation;
}

bool PasteboardGuard::wait_for_paste_pickup(const std::atomic<bool>& flag) {
    const auto deadline =
        clock_->uptime_raw_ns() +
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(kPickupTimeout).count());
    for (;;) {
        // The flag is read once more at the deadline, so a pick-up during the last sleep still
        // counts.
        if (clock_->uptime_raw_ns() >= deadline) return flag.load();
        if (flag.load()) return true;
        clock_->sleep_for(kPickupPoll);
    }
}

void PasteboardGuard::restore_if_current(const PasteboardSnapshot& snapshot,
                                         std::uint64_t generation, std::int64_t written_count) {
    bool current = false;
    {
        // Held through the check and the restore, so that commit_write cannot move the generation
        // on between the two.
        util::MutexLock lock(pending_mutex_);
        if (generation_.load() == generation) {
            current = true;
            pending_.reset();
            if (pasteboard_->change_count() == written_count) restore_pasteboard(snapshot);
        }
    }
    // The provider of this delivery is no longer needed once nothing newer came.
    if (current) set_current_provider(nullptr);
}

void PasteboardGuard::restore_later(PasteboardSnapshot snapshot, std::uint64_t generation,
                                    std::int64_t written_count, std::chrono::nanoseconds delay) {
    // The task needs its own handle, but schedule() answers it only once the task exists; this
    // shared cell is filled in afterwards.
    auto handle = std::make_shared<runtime::DelayedTasks::Handle>(0);
    auto task =
        gate_.guard([this, handle, snapshot = std::move(snapshot), generation, written_count] {
            {
                util::MutexLock lock(handles_mutex_);
                std::erase(handles_, *handle);
            }
            restore_if_current(snapshot, generation, written_count);
        });
    // The handle is recorded before the task can look for it: it takes the
    // same lock first.
    util::MutexLock lock(handles_mutex_);
    *handle = tasks_->schedule(delay, std::move(task));
    if (*handle == 0) {
        // The app is on its way out: the text stays.
        if (log_) log_(macos::native_line("[paste] delayed restore could not be started"));
        return;
    }
    handles_.push_back(*handle);
}

void PasteboardGuard::missed_pickup(PasteboardSnapshot snapshot, std::uint64_t generation,
                                    std::int64_t written_count) {
    restore_later(std::move(snapshot), generation, written_count, options_.missed_pickup_grace);
}

void PasteboardGuard::keep_current_contents() {
    {
        util::MutexLock lock(pending_mutex_);
        // Taking the slot's lock waits out a restore that is already past its check; a later one
        // sees the new number.
        generation_.fetch_add(1);
        pending_.reset();
    }
    std::vector<runtime::DelayedTasks::Handle> handles;
    {
        util::MutexLock lock(handles_mutex_);
        handles.swap(handles_);
    }
    // A task already running finds the new generation and does nothing.
    for (auto handle : handles) (void)tasks_->cancel(handle);
}

bool PasteboardGuard::restore_pending() const {
    util::MutexLock lock(pending_mutex_);
    return pending_.has_value();
}

}  // namespace quillmorne::inject
