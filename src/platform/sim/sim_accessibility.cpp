/*
 * Answers the accessibility calls from tables that the setters fill, keyed mostly by element and
 * attribute name. A getter looks up its key and returns the scripted result or an error, while
 * writes, timeouts, actions and releases are also kept as records to read back. A boolean write
 * can feed back into the tables, so later reads see its effect. Trust is a flag with watchers;
 * changes are made under mutex_ and announced after it is released.
 */
#include "platform/sim/sim_accessibility.h"

#include "platform/sim/call_record.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

namespace {
// The AX status for an attribute that an element does not have; the getters return it for each
// pair that was never scripted.
constexpr std::int32_t kAttributeUnsupported = -25205;
}

bool SimAccessibility::is_process_trusted() {
    util::MutexLock lock(mutex_);
    return trusted_;
}

bool SimAccessibility::is_process_trusted_with_prompt() {
    bool changed = false;
    bool trusted = false;
    {
        util::MutexLock lock(mutex_);
        // Counted even when trust is already granted, so prompts() tells how often the prompt was
        // asked for, not how often it changed something.
        ++prompts_;
        if (trust_on_prompt_ && !trusted_) {
            trusted_ = true;
            changed = true;
        }
        trusted = trusted_;
    }
    // announce_trust_change takes mutex_ itself, so it has to run after the block above has
    // released it.
    if (changed) announce_trust_change();
    return trusted;
}

// One watch: the call lock lets the watch's end wait for a call in progress.
struct SimAccessibility::TrustWatcher {
    util::Mutex call;
    // Null once the watch has ended. An announcement may still hold a reference to the watcher at
    // that point, so it tests this before calling.
    std::function<void()> on_change QM_GUARDED_BY(call);
};

Accessibility::TrustWatch SimAccessibility::watch_trust(std::function<void()> on_change) {
    auto watcher = std::make_shared<TrustWatcher>();
    {
        util::MutexLock call(watcher->call);  // not shared yet; for the analysis
        watcher->on_change = std::move(on_change);
    }
    {
        util::MutexLock lock(mutex_);
        // The list holds weak references, so an ended watch leaves an expired entry behind; the
        // entries are swept here, when the next watch is added.
        std::erase_if(trust_watchers_, [](const auto& w) { return w.expired(); });
        trust_watchers_.push_back(watcher);
    }
    // Dropping the handle ends the calls, waiting for one in progress.
    return TrustWatch(static_cast<void*>(watcher.get()), [watcher](void*) mutable {
        util::MutexLock call(watcher->call);
        watcher->on_change = nullptr;
        watcher.reset();
    });
}

// Takes strong references to the live watchers under mutex_, then calls them without it, so a
// callback can read the trust flag through is_process_trusted. Each call runs under its watcher's
// own lock, which is the lock an ending watch waits for.
void SimAccessibility::announce_trust_change() {
    std::vector<std::shared_ptr<TrustWatcher>> watchers;
    {
        util::MutexLock lock(mutex_);
        for (const auto& w : trust_watchers_)
            if (auto live = w.lock()) watchers.push_back(std::move(live));
    }
    for (const auto& w : watchers) {
        util::MutexLock call(w->call);
        if (w->on_change) w->on_change();
    }
}

std::optional<AxElement> SimAccessibility::create_application_element(std::int32_t pid) {
    util::MutexLock lock(mutex_);
    if (!applications_.count(pid)) return std::nullopt;
    // Process 42 gets the handle 1042, the same at each call, so attributes can be scripted for it
    // before the element is created.
    return static_cast<AxElement>(pid) + 1000;
}

void SimAccessibility::set_messaging_timeout(AxElement element, float seconds) {
    util::MutexLock lock(mutex_);
    record_call(timeouts_, element, seconds);
}

AxCopyResult SimAccessibility::copy_attribute(AxElement element, const std::string& attribute) {
    util::MutexLock lock(mutex_);
    auto it = attributes_.find({element, attribute});
    if (it == attributes_.end()) return AxCopyResult{kAttributeUnsupported, std::nullopt};
    return it->second;
}

std::int32_t SimAccessibility::set_bool_attribute(AxElement element, const std::string& attribute,
                                                  bool value) {
    util::MutexLock lock(mutex_);
    // Recorded before the outcome is known, so writes() also lists the writes that are refused
    // below.
    record_call(writes_, Write{element, attribute, value});
    // With a scripted code of 0 the written value is stored, and copy_attribute returns it from
    // then on. Without a script for this pair the write still reports success but leaves the
    // attribute as it was.
    if (auto it = write_results_.find({element, attribute}); it != write_results_.end()) {
        if (it->second != 0) return it->second;
        attributes_[{element, attribute}] = AxCopyResult{0, CfValue::of_bool(value)};
    }
    // Only writing true moves the focus. After set_focus_behaviour(7, 1042, 0), writing AXFocused
    // on element 7 makes AXFocusedUIElement of element 1042 answer 7; a nonzero error is returned
    // instead and leaves the focus alone.
    if (attribute == "AXFocused" && value) {
        auto it = focus_behaviour_.find(element);
        if (it != focus_behaviour_.end()) {
            if (it->second.second != 0) return it->second.second;
            element_attributes_[{it->second.first, "AXFocusedUIElement"}] =
                AxElementResult{0, element};
        }
    }
    return 0;
}

// Only recorded: the handle stays usable and its scripted attributes still answer.
void SimAccessibility::release(AxElement element) {
    util::MutexLock lock(mutex_);
    record_call(released_, element);
}

AxElementResult SimAccessibility::copy_element_attribute(AxElement element,
                                                         const std::string& attribute) {
    util::MutexLock lock(mutex_);
    auto it = element_attributes_.find({element, attribute});
    if (it == element_attributes_.end()) return AxElementResult{kAttributeUnsupported, {}};
    return it->second;
}

AxSettableResult SimAccessibility::is_attribute_settable(AxElement element,
                                                         const std::string& attribute) {
    util::MutexLock lock(mutex_);
    auto it = settable_.find({element, attribute});
    if (it == settable_.end()) return AxSettableResult{kAttributeUnsupported, false};
    return it->second;
}

std::int32_t SimAccessibility::perform_action(AxElement element, const std::string& action) {
    util::MutexLock lock(mutex_);
    record_call(actions_, element, action);
    return 0;
}

bool SimAccessibility::elements_equal(AxElement a, AxElement b) { return a == b; }

// Stops new elements from being created for the process. Handles already given out keep answering
// from the attribute tables.
void SimAccessibility::remove_application(std::int32_t pid) {
    util::MutexLock lock(mutex_);
    applications_.erase(pid);
}

void SimAccessibility::set_element_attribute(AxElement element, const std::string& attribute,
                                             AxElementResult result) {
    util::MutexLock lock(mutex_);
    element_attributes_[{element, attribute}] = result;
}

void SimAccessibility::set_settable(AxElement element, const std::string& attribute,
                                    AxSettableResult result) {
    util::MutexLock lock(mutex_);
    settable_[{element, attribute}] = result;
}

void SimAccessibility::set_focus_behaviour(AxElement element, AxElement application,
                                           std::int32_t error) {
    util::MutexLock lock(mutex_);
    focus_behaviour_[element] = {application, error};
}

std::vector<std::pair<AxElement, std::string>> SimAccessibility::actions() const {
    util::MutexLock lock(mutex_);
    return actions_;
}

void SimAccessibility::set_trusted(bool trusted, bool trust_on_prompt) {
    bool changed = false;
    {
        util::MutexLock lock(mutex_);
        // Setting the same value again announces nothing, but trust_on_prompt_ is replaced either
        // way.
        changed = trusted_ != trusted;
        trusted_ = trusted;
        trust_on_prompt_ = trust_on_prompt;
    }
    if (changed) announce_trust_change();
}

int SimAccessibility::prompts() const {
    util::MutexLock lock(mutex_);
    return prompts_;
}

void SimAccessibility::add_application(std::int32_t pid) {
    util::MutexLock lock(mutex_);
    applications_.insert(pid);
}

void SimAccessibility::set_attribute(AxElement element, const std::string& attribute,
                                     AxCopyResult result) {
    util::MutexLock lock(mutex_);
    attributes_[{element, attribute}] = std::move(result);
}

// A copy of the recent window. The 2049th write first drops the oldest 1024 and leaves 1025
// entries, so an index into an earlier copy need not match a later one.
std::vector<SimAccessibility::Write> SimAccessibility::writes() const {
    util::MutexLock lock(mutex_);
    return writes_;
}

std::vector<std::pair<AxElement, float>> SimAccessibility::timeouts() const {
    util::MutexLock lock(mutex_);
    return timeouts_;
}

std::vector<AxElement> SimAccessibility::released() const {
    util::MutexLock lock(mutex_);
    return released_;
}

void SimAccessibility::register_operations(const std::shared_ptr<SimAccessibility>& self,
                                           World& world) {
    (void)world.add_operation(
        "accessibility.set_trusted", [self](const Json& a) -> util::Result<Json> {
            if (auto ok = args::only_keys(a, {"trusted", "trustOnPrompt"}); !ok)
                return util::make_error(ok.error());
            if (!a.contains("trusted") || !a["trusted"].is_boolean())
                return util::make_error("trusted must be a boolean");
            // A trustOnPrompt that is missing or not a boolean counts as false, whereas a bad
            // "trusted" is refused above.
            bool on_prompt = a.contains("trustOnPrompt") && a["trustOnPrompt"].is_boolean() &&
                             a["trustOnPrompt"].get<bool>();
            self->set_trusted(a["trusted"].get<bool>(), on_prompt);
            return Json(nullptr);
        });
}

}  // namespace quillmorne::platform::sim
