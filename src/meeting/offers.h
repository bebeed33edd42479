#pragma once
// The call-offer slot and the applications the person declined: filled by
// call detection and the hot keys, taken by the meeting page.
//
// Threads: any thread; the slot and the declined set each have their own
// lock, never held together.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "util/json.h"
#include "util/thread_annotations.h"

namespace quillmorne::meeting {

struct MeetingOffer {
    std::string app;
    std::optional<std::string> browser;
    std::optional<std::string> icon;  // Base64 of 64 x 64 straight RGBA
    std::uint32_t size = 64;
};

struct PendingMeeting {
    std::optional<MeetingOffer> offer;
    bool start = false;
};

util::Json offer_json(const MeetingOffer& offer);
util::Json pending_json(const PendingMeeting& pending);

class OfferBook {
  public:
    void offer(MeetingOffer offer);
    void ask_start();
    PendingMeeting take();
    void decline(const std::string& app);
    bool declined(const std::string& app) const;
    void forget_declined();

  private:
    mutable util::Mutex pending_mutex_;
    PendingMeeting pending_ QM_GUARDED_BY(pending_mutex_);
    mutable util::Mutex declined_mutex_;
    std::set<std::string> declined_ QM_GUARDED_BY(declined_mutex_);
};

}  // namespace quillmorne::meeting
