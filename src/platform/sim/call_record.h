#pragma once
// The simulated devices' records of the calls made to them (writes, posted
// events, runs, window settings ...) keep a window of the most recent calls:
// the headless app runs on the simulated Mac for as long as a person uses it,
// so a record of every call would grow with every dictation. A record holds
// at least the last kCallRecordWindow calls and never more than twice that.

#include <cstddef>
#include <utility>
#include <vector>

namespace quillmorne::platform::sim {

inline constexpr std::size_t kCallRecordWindow = 1024;

// Appends one call to a record, first dropping the oldest calls when the
// record is full.
template <class T, class... Args>
void record_call(std::vector<T>& record, Args&&... args) {
    if (record.size() >= 2 * kCallRecordWindow)
        record.erase(record.begin(), record.end() - static_cast<std::ptrdiff_t>(kCallRecordWindow));
    record.emplace_back(std::forward<Args>(args)...);
}

}  // namespace quillmorne::platform::sim
