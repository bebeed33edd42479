// What the simulated Mac adds for call detection and the meeting
// permissions: process parents and activations, application windows with
// titles, process objects with bundle identifiers, screen-recording access.
// Together these script a call: an application (or a browser's helper) that
// records from the microphone, and a browser window titled for its meeting.

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/sim/sim_accessibility.h"
#include "platform/sim/sim_audio_hardware.h"
#include "platform/sim/sim_privacy.h"
#include "platform/sim/sim_workspace.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

namespace {
// Reads the length of each sequence from its lead byte and joins the payload bits. For C3 A9 the
// lead gives 3 << 6 = 0xC0 and the next byte 0x29, together U+00E9.
std::u16string call_world_utf16(const std::string& text) {
    // ASCII and two/three-byte UTF-8 are enough for scripted titles; other
    // bytes pass through as their own units.
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = c;
        std::size_t n = 1;
        // The longest form is tested first, because a lead byte of 0xF0 or more also passes the
        // two tests below. The index checks keep the reads inside the text.
        if (c >= 0xF0 && i + 3 < text.size() + 0) {
            cp = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) |
                 ((text[i + 2] & 0x3Fu) << 6) | (text[i + 3] & 0x3Fu);
            n = 4;
        } else if (c >= 0xE0 && i + 2 < text.size()) {
            // E2 82 AC gives 0x2000, 0x80 and 0x2C, together U+20AC. The masks also strip the sign
            // bits that a signed char brings along.
            cp = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
            n = 3;
        } else if (c >= 0xC0 && i + 1 < text.size()) {
            cp = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
            n = 2;
        }
        if (cp >= 0x10000) {
            // Past 16 bits the code point is split into a surrogate pair: U+1F4DE leaves 0xF4DE,
            // which becomes 0xD83D and 0xDCDE.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    return out;
}
// The scope in every audio property address built here. It is part of the address, so a setter and
// a reader have to use the same one.
constexpr std::uint32_t kCallWorldGlobal = four_cc("glob");
}  // namespace

// ---- workspace ----

std::optional<std::string> SimWorkspace::bundle_id_of_pid(std::int32_t pid) {
    util::MutexLock lock(mutex_);
    // The terminated mark is not looked at, so an application that has ended but is still listed
    // keeps answering with its identifier.
    for (const auto& a : apps_)
        if (a.pid == pid) return a.bundle_id;
    return std::nullopt;
}

std::vector<RunningApplication> SimWorkspace::running_applications() {
    util::MutexLock lock(mutex_);
    std::vector<RunningApplication> out;
    // Ended applications are included and carry their mark; leaving them out is up to the caller.
    // The result is a copy that does not follow later changes.
    for (const auto& a : apps_) out.push_back(RunningApplication{a.pid, a.bundle_id, a.terminated});
    return out;
}

Workspace::BsdInfo SimWorkspace::proc_bsd_info(std::int32_t pid) {
    util::MutexLock lock(mutex_);
    auto it = parents_.find(pid);
    // A pid without a scripted parent answers with zeros. A scripted parent of 0 still comes with
    // 136, so the first number tells the two cases apart.
    if (it == parents_.end()) return BsdInfo{0, 0};
    return BsdInfo{136, it->second};
}

void SimWorkspace::set_parent(std::int32_t pid, std::int32_t parent) {
    util::MutexLock lock(mutex_);
    // Neither pid is compared with apps_, so a helper process that is not a listed application can
    // be given a parent. Setting it again replaces the earlier parent.
    parents_[pid] = parent;
}

void SimWorkspace::register_process_operations(const std::shared_ptr<SimWorkspace>& self,
                                               World& world) {
    (void)world.add_operation("workspace.set_parent", [self](const Json& a) -> util::Result<Json> {
        if (auto ok = args::only_keys(a, {"pid", "parent"}); !ok)
            return util::make_error(ok.error());
        auto pid = args::integer(a, "pid");
        auto parent = args::integer(a, "parent");
        if (!pid || !parent) return util::make_error("pid and parent must be integers");
        self->set_parent(static_cast<std::int32_t>(*pid), static_cast<std::int32_t>(*parent));
        return Json(nullptr);
    });
}

// ---- accessibility ----

std::optional<std::vector<AxElement>> SimAccessibility::copy_element_list(
    AxElement element, const std::string& attribute) {
    // Serves both the window lists and the child lists that set_tree writes. No value means that
    // no list was stored for the pair, while an application scripted with no windows returns an
    // empty list.
    util::MutexLock lock(mutex_);
    auto it = lists_.find({element, attribute});
    if (it == lists_.end()) return std::nullopt;
    return it->second;
}

// Replaces all windows of an application with new elements. Numbers come from the counter that
// set_tree also draws on, so windows and tree nodes do not collide. Elements from an earlier call
// keep their titles but are no longer in the application's list.
void SimAccessibility::set_window_titles(std::int32_t pid,
                                         const std::vector<std::optional<std::string>>& titles) {
    util::MutexLock lock(mutex_);
    applications_.insert(pid);
    // The same pid plus 1000 as in set_tree, so both write the one AXWindows entry and the later
    // call wins.
    const AxElement app = static_cast<AxElement>(pid) + 1000;
    std::vector<AxElement> windows;
    for (const auto& title : titles) {
        AxElement w = next_window_element_++;
        // An untitled window still gets an entry, with error 0 and no value. Reading its title
        // therefore succeeds and yields nothing, which differs from an attribute that was never
        // set.
        attributes_[{w, "AXTitle"}] = AxCopyResult{
            0, title ? std::optional<CfValue>(CfValue::of_string(call_world_utf16(*title)))
                     : std::nullopt};
        windows.push_back(w);
    }
    lists_[{app, "AXWindows"}] = std::move(windows);
}

void SimAccessibility::register_window_operations(const std::shared_ptr<SimAccessibility>& self,
                                                  World& world) {
    (void)world.add_operation("accessibility.set_windows",
                              [self](const Json& a) -> util::Result<Json> {
                                  if (auto ok = args::only_keys(a, {"pid", "titles"}); !ok)
                                      return util::make_error(ok.error());
                                  auto pid = args::integer(a, "pid");
                                  if (!pid) return util::make_error(pid.error());
                                  if (!a.contains("titles") || !a["titles"].is_array())
                                      return util::make_error("titles must be a list");
                                  // Titles are collected first, so a wrong entry anywhere in the
                                  // list returns an error before any window changes.
                                  std::vector<std::optional<std::string>> titles;
                                  for (const auto& t : a["titles"]) {
                                      if (t.is_null())
                                          titles.emplace_back();
                                      else if (t.is_string())
                                          titles.emplace_back(t.get<std::string>());
                                      else
                                          return util::make_error("a title is a text or null");
                                  }
                                  self->set_window_titles(static_cast<std::int32_t>(*pid), titles);
                                  return Json(nullptr);
                              });
}

// ---- audio ----

void SimAudioHardware::set_process_bundle_id(AudioObjectId object,
                                             std::optional<std::string> bundle_id) {
    // No identifier removes the property altogether, which is not the same as storing an empty
    // text.
    const AudioPropertyAddress address{four_cc("pbid"), kCallWorldGlobal, 0};
    util::MutexLock lock(capture_mutex_);  // the lock of the string properties
    if (bundle_id)
        strings_[key(object, address)] = *bundle_id;
    else
        strings_.erase(key(object, address));
}

// Takes the object out of the list and then publishes the shortened list on the system object. An
// object that is not listed removes nothing, and the same list is published again. The object's
// own properties are not touched.
void SimAudioHardware::remove_process_object(AudioObjectId object) {
    std::vector<std::uint8_t> list;
    {
        util::MutexLock lock(mutex_);
        std::erase(process_objects_, object);
        // The property is raw bytes, four for each object, so three remaining objects give 12
        // bytes. An empty list skips the copy, as memcpy must not be handed the null pointer an
        // empty vector may return.
        list.resize(process_objects_.size() * 4);
        if (!list.empty()) std::memcpy(list.data(), process_objects_.data(), list.size());
    }
    // Runs after mutex_ is released, on the bytes copied above, so the lock is not held across the
    // call.
    set_raw(kAudioSystemObject, {four_cc("prs#"), kCallWorldGlobal, 0}, std::move(list));
}

void SimAudioHardware::register_process_operations(const std::shared_ptr<SimAudioHardware>& self,
                                                   World& world) {
    (void)world.add_operation("audio.set_process", [self](const Json& a) -> util::Result<Json> {
        if (auto ok = args::only_keys(a, {"object", "pid", "runningInput", "runningOutput",
                                          "bundleId"});
            !ok)
            return util::make_error(ok.error());
        auto object = args::integer(a, "object");
        if (!object) return util::make_error(object.error());
        // Excludes zero and whatever does not fit in 32 bits, so the cast below keeps the number.
        if (*object <= 0 || *object > 0xFFFFFFFFLL)
            return util::make_error("object must be an audio object id");
        // Both flags are checked before anything changes. The get<bool>() calls further down
        // depend on this, since they would throw on another type.
        for (const char* flag : {"runningInput", "runningOutput"})
            if (a.contains(flag) && !a[flag].is_boolean())
                return util::make_error(std::string(flag) + " must be a boolean");
        const auto id = static_cast<AudioObjectId>(*object);
        bool known = false;
        {
            // The lock covers the lookup only. The setters called below are reached without it.
            util::MutexLock lock(self->mutex_);
            known = std::find(self->process_objects_.begin(), self->process_objects_.end(), id) !=
                    self->process_objects_.end();
        }
        // The same properties as "audio.add_audio_process": pid, running
        // input and output, bundle identifier.
        const AudioPropertyAddress running_output{four_cc("piro"), kCallWorldGlobal, 0};
        // One operation both creates and updates. A new object needs a pid, and flags left out
        // count as false. The output flag is set on its own because add_process_object is given
        // only the input one.
        if (!known) {
            auto pid = args::integer(a, "pid");
            if (!pid) return util::make_error("a new process object needs its pid");
            const bool input = a.contains("runningInput") && a["runningInput"].get<bool>();
            const bool output = a.contains("runningOutput") && a["runningOutput"].get<bool>();
            self->add_process_object(id, static_cast<std::int32_t>(*pid), input);
            self->set_u32(id, running_output, output ? 1 : 0);
        } else {
            // For a known object only the keys given are written. {object, runningInput: false}
            // ends the recording and leaves the pid, the output flag and the identifier alone.
            if (a.contains("pid")) {
                auto pid = args::integer(a, "pid");
                if (!pid) return util::make_error(pid.error());
                self->set_u32(id, {four_cc("ppid"), kCallWorldGlobal, 0},
                              static_cast<std::uint32_t>(*pid));
            }
            if (a.contains("runningInput"))
                self->set_u32(id, {four_cc("piri"), kCallWorldGlobal, 0},
                              a["runningInput"].get<bool>() ? 1 : 0);
            if (a.contains("runningOutput"))
                self->set_u32(id, running_output, a["runningOutput"].get<bool>() ? 1 : 0);
        }
        // Applies to new and known objects alike: left out keeps what is there, null removes the
        // identifier, a text replaces it.
        if (a.contains("bundleId")) {
            if (a["bundleId"].is_null())
                self->set_process_bundle_id(id, std::nullopt);
            else if (a["bundleId"].is_string())
                self->set_process_bundle_id(id, a["bundleId"].get<std::string>());
            else
                return util::make_error("bundleId must be a text or null");
        }
        return Json(nullptr);
    });
    (void)world.add_operation("audio.remove_process", [self](const Json& a) -> util::Result<Json> {
        if (auto ok = args::only_keys(a, {"object"}); !ok) return util::make_error(ok.error());
        auto object = args::integer(a, "object");
        if (!object) return util::make_error(object.error());
        self->remove_process_object(static_cast<AudioObjectId>(*object));
        return Json(nullptr);
    });
}

// ---- privacy ----

bool SimPrivacy::screen_capture_preflight() {
    // Reads the state and nothing else: asking here is not counted as a request and cannot grant
    // access.
    util::MutexLock lock(mutex_);
    return screen_granted_;
}

bool SimPrivacy::request_screen_capture() {
    util::MutexLock lock(mutex_);
    // Counted before the outcome is known, so requests that are refused, or made when access
    // already exists, count too.
    ++screen_requests_;
    // The grant stays: after one successful request the preflight also reports access. Without
    // grant on request the answer is simply the current state.
    if (screen_grant_on_request_) screen_granted_ = true;
    return screen_granted_;
}

// Sets the present state and what a later request will do. granted false with grant_on_request
// true plays a user who agrees when asked. The request count carries on.
void SimPrivacy::set_screen_capture(bool granted, bool grant_on_request) {
    util::MutexLock lock(mutex_);
    screen_granted_ = granted;
    screen_grant_on_request_ = grant_on_request;
}

void SimPrivacy::set_screen_capture_granted(bool granted) {
    util::MutexLock lock(mutex_);
    // Leaves the grant-on-request setting alone, so access can be taken away and a later request
    // still behaves as scripted.
    screen_granted_ = granted;
}

int SimPrivacy::screen_capture_requests() const {
    util::MutexLock lock(mutex_);
    return screen_requests_;
}

void SimPrivacy::register_screen_operations(const std::shared_ptr<SimPrivacy>& self, World& world) {
    (void)world.add_operation(
        "privacy.set_screen_capture", [self](const Json& a) -> util::Result<Json> {
            if (auto ok = args::only_keys(a, {"granted", "grantOnRequest"}); !ok)
                return util::make_error(ok.error());
            if (!a.contains("granted") || !a["granted"].is_boolean())
                return util::make_error("granted must be a boolean");
            // Left out or not a boolean, this is false, so each call that does not ask for it
            // switches an earlier grant on request off.
            bool on_request = a.contains("grantOnRequest") && a["grantOnRequest"].is_boolean() &&
                              a["grantOnRequest"].get<bool>();
            self->set_screen_capture(a["granted"].get<bool>(), on_request);
            return Json(nullptr);
        });
    (void)world.add_operation(
        "privacy.set_responsible", [self](const Json& a) -> util::Result<Json> {
            if (auto ok = args::only_keys(a, {"pid", "responsible"}); !ok)
                return util::make_error(ok.error());
            auto pid = args::integer(a, "pid");
            auto responsible = args::integer(a, "responsible");
            // Both numbers are needed, and one message covers either being missing or of the wrong
            // type. Nothing is stored in that case.
            if (!pid || !responsible)
                return util::make_error("pid and responsible must be integers");
            self->set_responsible(static_cast<std::int32_t>(*pid),
                                  static_cast<std::int32_t>(*responsible));
            return Json(nullptr);
        });
}

}  // namespace quillmorne::platform::sim
