/*
 * Holds the latest call offer and a start request in one slot until a single take empties both,
 * and remembers declined applications in a separate set. The JSON helpers write null for an absent
 * offer, browser or icon.
 */
#include "meeting/offers.h"

#include <utility>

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

void OfferBook::offer(MeetingOffer offer) {
    util::MutexLock lock(pending_mutex_);
    // A newer offer replaces one not yet taken; a start request already waiting stays set.
    pending_.offer = std::move(offer);
}

void OfferBook::ask_start() {
    util::MutexLock lock(pending_mutex_);
    pending_.start = true;
}

PendingMeeting OfferBook::take() {
    util::MutexLock lock(pending_mutex_);
    // Read and reset share one lock, so an offer arriving meanwhile lands in the fresh slot. A
    // second take in a row gives no offer and start false.
    return std::exchange(pending_, PendingMeeting{});
}

void OfferBook::decline(const std::string& app) {
    util::MutexLock lock(declined_mutex_);
    declined_.insert(app);
}

bool OfferBook::declined(const std::string& app) const {
    util::MutexLock lock(declined_mutex_);
    return declined_.count(app) > 0;
}

void OfferBook::forget_declined() {
    util::MutexLock lock(declined_mutex_);
    declined_.clear();
}

}  // namespace quillmorne::meeting
