#pragma once
// Simulated general pasteboard: items with data per type, promised types
// answered by their provider when read, and a change count that clearContents
// and writes by other applications move on. Failure injection: a refused
// write.
//
// Operations (World): "pasteboard.set_items" {items: [{type: text, ...}]}
// (another application writes: clear, then the items), "pasteboard.items" {}
// -> [{type: text}] (reads every type, asking providers),
// "pasteboard.change_count" {} -> number, "pasteboard.set_write_fails" {fails,
// once?} (once: only the next write).
//
// Threads: any thread. Providers are called outside the lock.

#include <memory>
#include <mutex>

#include "platform/pasteboard.h"
#include "platform/sim/world.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

class SimPasteboard : public Pasteboard {
  public:
    using Item = std::vector<std::pair<std::string, PasteboardBytes>>;

    std::int64_t change_count() override;
    std::vector<std::vector<std::string>> item_types() override;
    std::optional<PasteboardBytes> item_data(std::size_t item, const std::string& type) override;
    void clear_contents() override;
    bool write_items(std::vector<PasteboardItemWrite> items) override;

    // Another application's write: clear, then these items.
    void set_items(std::vector<Item> items);
    // Every type's data of every item (providers asked), as a reader sees it.
    std::vector<Item> items();
    // The plain text of the first item that has one (providers asked).
    std::optional<std::string> read_string();
    void set_write_fails(bool fails);
    // Only the next write is refused.
    void fail_next_write();
    int provider_reads() const;

    static void register_operations(const std::shared_ptr<SimPasteboard>& self, World& world);

  private:
    struct Stored {
        Item data;
        std::shared_ptr<PasteboardDataProvider> provider;
        std::vector<std::string> provided_types;
    };
    mutable util::Mutex mutex_;
    std::vector<Stored> items_ QM_GUARDED_BY(mutex_);
    std::int64_t change_count_ QM_GUARDED_BY(mutex_) = 1;
    bool write_fails_ QM_GUARDED_BY(mutex_) = false;
    bool fail_next_ QM_GUARDED_BY(mutex_) = false;
    int provider_reads_ QM_GUARDED_BY(mutex_) = 0;
};

}  // namespace quillmorne::platform::sim
