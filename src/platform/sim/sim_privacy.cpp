/*
 * Answers permission and library questions from scripted state held in memory, so nothing here
 * reaches real macOS services. The setters and the World operations write that state, and the port
 * methods read it, all under one mutex. A microphone or TCC request picks its scripted behaviour
 * under the lock, releases it, and then goes through ask(), which answers at once, queues the
 * completion or drops it. Queued completions from both kinds of request share one list, which
 * answer_held() works off.
 */
#include "platform/sim/sim_privacy.h"

#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

// The starting world has a TCC library that opens and exports both functions; until set_library
// adds others, no other path opens.
SimPrivacy::SimPrivacy() {
    libraries_["/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC"] =
        std::set<std::string>{"TCCAccessPreflight", "TCCAccessRequest"};
    process_symbols_ = {"AudioHardwareCreateProcessTap", "AudioHardwareDestroyProcessTap",
                        "responsibility_get_pid_responsible_for_pid"};
}

bool SimPrivacy::capture_device_class_present() {
    util::MutexLock lock(mutex_);
    return capture_class_;
}

std::int64_t SimPrivacy::microphone_authorization_status() {
    util::MutexLock lock(mutex_);
    return mic_status_;
}

// Must be called without mutex_ held: the Hold branch takes it, and a completion answered at once
// runs on the caller's thread and may call back into this object. In the two Answer cases the
// completion has therefore finished before the request returns.
void SimPrivacy::ask(SimQuestion behaviour, std::function<void(signed char)> completion) {
    switch (behaviour) {
        case SimQuestion::AnswerYes:
            completion(1);
            break;
        case SimQuestion::AnswerNo:
            completion(0);
            break;
        case SimQuestion::Hold: {
            util::MutexLock lock(mutex_);
            held_.push_back(std::move(completion));
            break;
        }
        case SimQuestion::Drop:
            break;  // the completion goes away unanswered
    }
}

void SimPrivacy::request_microphone_access(std::function<void(signed char)> completion) {
    SimQuestion behaviour;
    {
        util::MutexLock lock(mutex_);
        ++mic_requests_;
        behaviour = mic_question_;
        // The new status is in place before the question is answered, so a completion that reads
        // the status sees it. It is applied for Hold and Drop too: with status_after 2, a status
        // of 3 reads 2 as soon as the request is made, even if no answer ever comes.
        if (mic_status_after_) mic_status_ = *mic_status_after_;
    }
    ask(behaviour, std::move(completion));
}

bool SimPrivacy::input_monitoring_granted() {
    util::MutexLock lock(mutex_);
    return input_monitoring_;
}

// Returns the flag as it stands after the request. A request can only turn it on: with
// grant_on_request_ false, an existing grant stays and a missing one stays missing.
bool SimPrivacy::request_input_monitoring() {
    util::MutexLock lock(mutex_);
    if (grant_on_request_) input_monitoring_ = true;
    return input_monitoring_;
}

// The handle is the 1-based position in opened_: the first successful open gives 1, a second open
// of the same path gives 2, and 0 is never handed out. The list only grows, so earlier handles
// stay valid. Failed attempts count in library_opens_ too.
std::optional<LibraryHandle> SimPrivacy::open_library(const std::string& path) {
    util::MutexLock lock(mutex_);
    ++library_opens_;
    auto it = libraries_.find(path);
    if (it == libraries_.end() || !it->second) return std::nullopt;
    opened_.push_back(path);
    return static_cast<LibraryHandle>(opened_.size());
}

// The handle leads to a path, and the symbols are looked up under that path at call time. A later
// set_library therefore changes the answer for handles already open, and one that makes the
// library unavailable turns it to false.
bool SimPrivacy::library_has_symbol(LibraryHandle library, const std::string& name) {
    util::MutexLock lock(mutex_);
    if (library == 0 || library > opened_.size()) return false;
    auto it = libraries_.find(opened_[library - 1]);
    return it != libraries_.end() && it->second && it->second->count(name) > 0;
}

bool SimPrivacy::process_has_symbol(const std::string& name) {
    util::MutexLock lock(mutex_);
    return process_symbols_.count(name) > 0;
}

// With answers {0, 2} the calls return 0, 2, 2 and so on: the index stops at the list's size and
// min() pins it to the last entry. The service name plays no part.
std::int32_t SimPrivacy::tcc_preflight(const std::string&) {
    util::MutexLock lock(mutex_);
    ++tcc_preflights_;
    auto answer = preflight_[std::min(preflight_index_, preflight_.size() - 1)];
    if (preflight_index_ < preflight_.size()) ++preflight_index_;
    return answer;
}

void SimPrivacy::tcc_request(const std::string&, std::function<void(signed char)> completion) {
    SimQuestion behaviour;
    {
        util::MutexLock lock(mutex_);
        ++tcc_requests_;
        behaviour = tcc_question_;
    }
    ask(behaviour, std::move(completion));
}

// A process without an entry is responsible for itself.
std::int32_t SimPrivacy::responsible_pid_for(std::int32_t pid) {
    util::MutexLock lock(mutex_);
    auto it = responsible_.find(pid);
    return it == responsible_.end() ? pid : it->second;
}

void SimPrivacy::set_capture_class_present(bool present) {
    util::MutexLock lock(mutex_);
    capture_class_ = present;
}
void SimPrivacy::set_microphone_status(std::int64_t status) {
    util::MutexLock lock(mutex_);
    mic_status_ = status;
}
// Leaving out status_after also clears one set earlier, so later requests no longer change the
// status.
void SimPrivacy::set_microphone_question(SimQuestion behaviour,
                                         std::optional<std::int64_t> status_after) {
    util::MutexLock lock(mutex_);
    mic_question_ = behaviour;
    mic_status_after_ = status_after;
}
void SimPrivacy::set_input_monitoring(bool granted, bool grant_on_request) {
    util::MutexLock lock(mutex_);
    input_monitoring_ = granted;
    grant_on_request_ = grant_on_request;
}
void SimPrivacy::set_library(const std::string& path,
                             std::optional<std::set<std::string>> symbols) {
    util::MutexLock lock(mutex_);
    libraries_[path] = std::move(symbols);
}
void SimPrivacy::set_process_symbols(std::set<std::string> symbols) {
    util::MutexLock lock(mutex_);
    process_symbols_ = std::move(symbols);
}
void SimPrivacy::set_tcc_preflight(std::vector<std::int32_t> answers) {
    util::MutexLock lock(mutex_);
    // The list must never be empty, because tcc_preflight takes size() - 1 as an index, which
    // would wrap around for a size of 0.
    preflight_ = answers.empty() ? std::vector<std::int32_t>{0} : std::move(answers);
    preflight_index_ = 0;
}
void SimPrivacy::set_tcc_question(SimQuestion behaviour) {
    util::MutexLock lock(mutex_);
    tcc_question_ = behaviour;
}
void SimPrivacy::set_responsible(std::int32_t pid, std::int32_t responsible) {
    util::MutexLock lock(mutex_);
    responsible_[pid] = responsible;
}
// Answers the oldest held question first, whichever kind of request it came from. The completion
// leaves the queue before it runs, so each is answered once, and it runs outside the lock so that
// it may ask again, even with Hold.
bool SimPrivacy::answer_held(bool granted) {
    std::function<void(signed char)> completion;
    {
        util::MutexLock lock(mutex_);
        if (held_.empty()) return false;
        completion = std::move(held_.front());
        held_.erase(held_.begin());
    }
    completion(granted ? 1 : 0);
    return true;
}
int SimPrivacy::library_opens() const {
    util::MutexLock lock(mutex_);
    return library_opens_;
}
int SimPrivacy::tcc_preflights() const {
    util::MutexLock lock(mutex_);
    return tcc_preflights_;
}
int SimPrivacy::tcc_requests() const {
    util::MutexLock lock(mutex_);
    return tcc_requests_;
}
int SimPrivacy::microphone_requests() const {
    util::MutexLock lock(mutex_);
    return mic_requests_;
}

// The operations hold the shared pointer, so the simulation lives at least as long as the World
// keeps them.
void SimPrivacy::register_operations(const std::shared_ptr<SimPrivacy>& self, World& world) {
    (void)world.add_operation(
        "privacy.set_microphone", [self](const Json& a) -> util::Result<Json> {
            if (auto ok = args::only_keys(a, {"status", "classPresent"}); !ok)
                return util::make_error(ok.error());
            auto status = args::integer(a, "status");
            if (!status) return util::make_error(status.error());
            self->set_microphone_status(*status);
            if (a.contains("classPresent")) {
                if (!a["classPresent"].is_boolean())
                    return util::make_error("classPresent must be a boolean");
                self->set_capture_class_present(a["classPresent"].get<bool>());
            }
            return Json(nullptr);
        });
    (void)world.add_operation(
        "privacy.set_input_monitoring", [self](const Json& a) -> util::Result<Json> {
            if (!a.is_object() || !a.contains("granted") || !a["granted"].is_boolean())
                return util::make_error("granted must be a boolean");
            // A missing or non-boolean grantOnRequest counts as false, so naming only "granted"
            // also switches off the grant on request that is on at the start.
            bool on_request = a.contains("grantOnRequest") && a["grantOnRequest"].is_boolean() &&
                              a["grantOnRequest"].get<bool>();
            self->set_input_monitoring(a["granted"].get<bool>(), on_request);
            return Json(nullptr);
        });
    (void)world.add_operation("privacy.set_tcc", [self](const Json& a) -> util::Result<Json> {
        if (!a.is_object() || !a.contains("available") || !a["available"].is_boolean())
            return util::make_error("available must be a boolean");
        // Both arguments are checked before anything changes, so a refused call leaves the library
        // and the answers as they were.
        auto preflight = args::integer(a, "preflight");
        if (!preflight) return util::make_error(preflight.error());
        std::optional<std::set<std::string>> symbols;
        // When not available, symbols stays empty and the path is kept as a library that does not
        // open.
        if (a["available"].get<bool>())
            symbols = std::set<std::string>{"TCCAccessPreflight", "TCCAccessRequest"};
        self->set_library("/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC",
                          symbols);
        // A list of one makes every later preflight give this same answer.
        self->set_tcc_preflight({static_cast<std::int32_t>(*preflight)});
        return Json(nullptr);
    });
}

}  // namespace quillmorne::platform::sim
