/*
 * Keeps a pasteboard in memory as a list of items, each with data at hand and types that a
 * provider fills in on demand. A reader takes the type lists first and then asks for data by item
 * index and type; items and read_string are built on these two steps. A writer clears and then
 * writes, since writing appends and does not move the change count. One mutex guards the state but
 * is released while a provider runs, and the change count then tells whether the contents were
 * replaced in the meantime.
 */
#include "platform/sim/sim_pasteboard.h"

#include <algorithm>
#include <utility>

#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

std::int64_t SimPasteboard::change_count() {
    util::MutexLock lock(mutex_);
    return change_count_;
}

// Types with data come first, then promised ones not listed yet, so a type that is both appears
// once. With A and B promised, the list is A, B; after B has been read and its answer kept, it is
// B, A.
std::vector<std::vector<std::string>> SimPasteboard::item_types() {
    util::MutexLock lock(mutex_);
    std::vector<std::vector<std::string>> out;
    for (const auto& item : items_) {
        std::vector<std::string> types;
        for (const auto& [type, data] : item.data) types.push_back(type);
        for (const auto& type : item.provided_types)
            if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
        out.push_back(std::move(types));
    }
    return out;
}

// Data at hand is returned directly; otherwise a promised type is fetched from the provider. An
// index past the end, a type the item lacks and a provider without an answer all give nullopt.
std::optional<PasteboardBytes> SimPasteboard::item_data(std::size_t index,
                                                        const std::string& type) {
    std::shared_ptr<PasteboardDataProvider> provider;
    std::int64_t count;
    {
        util::MutexLock lock(mutex_);
        if (index >= items_.size()) return std::nullopt;
        const auto& item = items_[index];
        for (const auto& [t, data] : item.data)
            if (t == type) return data;
        if (std::find(item.provided_types.begin(), item.provided_types.end(), type) ==
                item.provided_types.end() ||
            !item.provider)
            return std::nullopt;
        // The copied pointer keeps the provider alive if the items are cleared during the call,
        // and the count marks which contents the question was about.
        provider = item.provider;
        count = change_count_;
        // Counted before the answer is known, so a provider that returns nothing counts too, while
        // reads of data at hand do not.
        ++provider_reads_;
    }
    // The lock is released by now, so a provider may use the pasteboard itself.
    auto data = provider->provide_data(type);
    if (!data) return std::nullopt;
    // The provider's answer is kept on the item, as setString:forType: leaves it.
    util::MutexLock lock(mutex_);
    // If the count went from 4 to 5 during the call, this index may belong to another item, so the
    // answer is not stored. The caller still gets it.
    if (change_count_ == count && index < items_.size())
        items_[index].data.emplace_back(type, *data);
    return data;
}

// The count moves on even when there was nothing to clear.
void SimPasteboard::clear_contents() {
    util::MutexLock lock(mutex_);
    items_.clear();
    ++change_count_;
}

// Appends to what is there, so a writer who wants to replace the contents calls clear_contents
// first. A refused write adds nothing.
bool SimPasteboard::write_items(std::vector<PasteboardItemWrite> items) {
    util::MutexLock lock(mutex_);
    // exchange reads the single refusal and uses it up in one step. While write_fails_ is set it
    // is not reached, so a pending single refusal survives until the lasting one is switched off.
    if (write_fails_ || std::exchange(fail_next_, false)) return false;
    for (auto& item : items)
        items_.push_back(
            Stored{std::move(item.data), std::move(item.provider), std::move(item.provided_types)});
    return true;
}

// Clearing and filling happen under one lock, so no reader finds the pasteboard empty in between,
// and the count moves by one for the whole write. The refusal flags do not apply here.
void SimPasteboard::set_items(std::vector<Item> items) {
    util::MutexLock lock(mutex_);
    items_.clear();
    ++change_count_;
    for (auto& item : items) items_.push_back(Stored{std::move(item), nullptr, {}});
}

std::vector<SimPasteboard::Item> SimPasteboard::items() {
    std::vector<Item> out;
    const auto types = item_types();
    for (std::size_t i = 0; i < types.size(); ++i) {
        Item item;
        // The lock is free between the reads, so a type may be gone by now or its provider may
        // have no answer. It is then left out, but the item keeps its place in the result.
        for (const auto& type : types[i])
            if (auto data = item_data(i, type)) item.emplace_back(type, *data);
        out.push_back(std::move(item));
    }
    return out;
}

std::optional<std::string> SimPasteboard::read_string() {
    const auto types = item_types();
    // An item that lists plain text but yields none is passed over, and the search goes on with
    // the next.
    for (std::size_t i = 0; i < types.size(); ++i)
        if (std::find(types[i].begin(), types[i].end(), kPasteboardTypeString) != types[i].end())
            if (auto data = item_data(i, kPasteboardTypeString)) return data;
    return std::nullopt;
}

void SimPasteboard::set_write_fails(bool fails) {
    util::MutexLock lock(mutex_);
    write_fails_ = fails;
}

// A flag and not a counter: two calls before a write still refuse just one.
void SimPasteboard::fail_next_write() {
    util::MutexLock lock(mutex_);
    fail_next_ = true;
}

int SimPasteboard::provider_reads() const {
    util::MutexLock lock(mutex_);
    return provider_reads_;
}

void SimPasteboard::register_operations(const std::shared_ptr<SimPasteboard>& self, World& world) {
    (void)world.add_operation("pasteboard.set_items", [self](const Json& a) -> util::Result<Json> {
        if (auto ok = args::only_keys(a, {"items"}); !ok) return util::make_error(ok.error());
        if (!a.contains("items") || !a["items"].is_array())
            return util::make_error("items must be an array of objects");
        // The whole argument is converted before set_items is called, so one bad entry leaves the
        // contents and the change count untouched.
        std::vector<Item> items;
        for (const auto& entry : a["items"]) {
            if (!entry.is_object()) return util::make_error("items must be an array of objects");
            Item item;
            for (const auto& [type, data] : entry.items()) {
                if (!data.is_string()) return util::make_error("item data must be texts");
                item.emplace_back(type, data.get<std::string>());
            }
            items.push_back(std::move(item));
        }
        self->set_items(std::move(items));
        return Json(nullptr);
    });
    (void)world.add_operation("pasteboard.items", [self](const Json&) -> util::Result<Json> {
        Json out = Json::array();
        // This is a real read: it asks providers and raises provider_reads.
        for (const auto& item : self->items()) {
            Json entry = Json::object();
            for (const auto& [type, data] : item) entry[type] = data;
            out.push_back(std::move(entry));
        }
        return out;
    });
    (void)world.add_operation("pasteboard.change_count", [self](const Json&) -> util::Result<Json> {
        return Json(self->change_count());
    });
    (void)world.add_operation(
        "pasteboard.set_write_fails", [self](const Json& a) -> util::Result<Json> {
            if (auto ok = args::only_keys(a, {"fails", "once"}); !ok)
                return util::make_error(ok.error());
            if (!a.contains("fails") || !a["fails"].is_boolean())
                return util::make_error("fails must be a boolean");
            // With once, the lasting refusal is left as it is, whatever "fails" says.
            if (a.contains("once") && a["once"].is_boolean() && a["once"].get<bool>()) {
                if (a["fails"].get<bool>()) self->fail_next_write();
                return Json(nullptr);
            }
            self->set_write_fails(a["fails"].get<bool>());
            return Json(nullptr);
        });
}

}  // namespace quillmorne::platform::sim
