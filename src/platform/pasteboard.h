#pragma once
// The general pasteboard with its typed items and change count (apart from
// the shell's plain clipboard text). An item carries data per type, and may
// promise types whose data a provider gives only when a reader asks.
//
// Threads: any thread. A provider may be called on any thread, including
// while a pasteboard call of another thread is running.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmorne::platform {

using PasteboardBytes = std::string;  // raw bytes

// The plain-text type (NSPasteboardTypeString).
inline constexpr const char* kPasteboardTypeString = "public.utf8-plain-text";

// Gives the data of a promised type when a reader asks for it.
class PasteboardDataProvider {
  public:
    virtual ~PasteboardDataProvider() = default;
    // nullopt: no data for that type.
    virtual std::optional<PasteboardBytes> provide_data(const std::string& type) = 0;
};

// One item to write: its data per type in order, and the types whose data
// `provider` gives lazily.
struct PasteboardItemWrite {
    std::vector<std::pair<std::string, PasteboardBytes>> data;
    std::shared_ptr<PasteboardDataProvider> provider;
    std::vector<std::string> provided_types;
};

class Pasteboard {
  public:
    virtual ~Pasteboard() = default;
    // changeCount.
    virtual std::int64_t change_count() = 0;
    // The types of each item, items in pasteboard order, types in the item's order.
    virtual std::vector<std::vector<std::string>> item_types() = 0;
    // dataForType: of one item (asking a provider when the data is promised);
    // nullopt when the item or the data is missing.
    virtual std::optional<PasteboardBytes> item_data(std::size_t item, const std::string& type) = 0;
    // clearContents (moves the change count on).
    virtual void clear_contents() = 0;
    // writeObjects: with the items at once; false when the pasteboard refused
    // them (nothing written).
    virtual bool write_items(std::vector<PasteboardItemWrite> items) = 0;
};

}  // namespace quillmorne::platform
