/*
 * Keeps a simulated desktop as plain records behind one mutex and answers workspace queries by
 * searching them. Setters such as add_app, set_bundle and set_frontmost write the records, and the
 * JSON handlers check their arguments and then go through these same methods, so both routes share
 * one state. Applications sit in a list searched in insertion order; their paths and activation
 * refusal are kept apart in details_, which takes a pid only once add_app has listed it. The
 * frontmost pid is stored on its own and is not checked against the list. The Secure Input
 * operation needs its own registration call.
 */
#include "platform/sim/sim_workspace.h"

#include <algorithm>

#include "platform/sim/call_record.h"
#include "util/main_thread.h"
#include "util/thread_annotations.h"
#include "util/thread_name.h"

namespace quillmorne::platform::sim {

DrawnIcon solid_icon(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    DrawnIcon icon(64 * 64 * 4);
    // Adding 127 before dividing rounds to the nearest value instead of down: 200 at alpha 128
    // gives (25600 + 127) / 255 = 100. Alpha 255 leaves a colour unchanged, and alpha 0 turns it
    // into 0.
    auto pre = [a](std::uint8_t c) { return static_cast<std::uint8_t>((c * a + 127) / 255); };
    for (std::size_t i = 0; i < icon.size(); i += 4) {
        icon[i] = pre(r);
        icon[i + 1] = pre(g);
        icon[i + 2] = pre(b);
        icon[i + 3] = a;
    }
    return icon;
}

std::optional<std::int32_t> SimWorkspace::frontmost_application_pid() {
    util::MutexLock lock(mutex_);
    // Only this query is counted; frontmost_application reads the same pid without touching the
    // counter.
    ++frontmost_queries_;
    return frontmost_;
}

// Terminated applications are returned too, with their flag set, so callers must look at it. An
// application without a bundle id does not match even an empty string.
std::vector<RunningApplication> SimWorkspace::running_applications_with_bundle_id(
    const std::string& bundle_id) {
    util::MutexLock lock(mutex_);
    std::vector<RunningApplication> out;
    for (const auto& a : apps_)
        if (a.bundle_id == bundle_id)
            out.push_back(RunningApplication{a.pid, a.bundle_id, a.terminated});
    return out;
}

// Nullopt means either an unknown pid or an application listed without a name. If a pid was added
// twice, the earlier entry answers.
std::optional<std::string> SimWorkspace::localized_name_for_pid(std::int32_t pid) {
    util::MutexLock lock(mutex_);
    for (const auto& a : apps_)
        if (a.pid == pid) return a.name;
    return std::nullopt;
}

std::optional<CfValue> SimWorkspace::bundle_identifier_at(const std::string& path) {
    util::MutexLock lock(mutex_);
    auto it = bundles_.find(path);
    if (it == bundles_.end()) return std::nullopt;
    // Keeps three outcomes apart: nullopt above for a path with no bundle, an empty CfValue for a
    // bundle without an identifier, and otherwise the stored value.
    return it->second.bundle_id ? it->second.bundle_id : std::optional<CfValue>(CfValue{});
}

// Tests the calling thread, so it has to run on the thread that draws, inside the drawing method's
// lock.
void SimWorkspace::count_draw() {
    ++draws_;
    if (!util::is_main_thread()) ++off_main_;
}

std::optional<DrawnIcon> SimWorkspace::draw_file_icon(const std::string& path) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    // Counted before the lookup, so a request for an unknown path is a draw as well.
    count_draw();
    auto it = bundles_.find(path);
    if (it == bundles_.end() || !it->second.icon)
        return solid_icon(0, 0, 0, 0);  // the generic icon, blank here
    return it->second.icon;
}

std::optional<DrawnIcon> SimWorkspace::draw_application_icon(std::int32_t pid) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    count_draw();
    // An unknown pid and an application without an icon both give nullopt; unlike draw_file_icon,
    // no blank icon is substituted.
    for (const auto& a : apps_)
        if (a.pid == pid) return a.icon;
    return std::nullopt;
}

bool SimWorkspace::reduce_motion() {
    util::MutexLock lock(mutex_);
    return reduce_motion_;
}

std::optional<ApplicationDetails> SimWorkspace::frontmost_application() {
    util::MutexLock lock(mutex_);
    if (!frontmost_) return std::nullopt;
    ApplicationDetails details;
    details.pid = *frontmost_;
    // The pid is already filled in, so a frontmost pid that is not in the list still yields
    // details, with the pid alone.
    for (const auto& a : apps_) {
        if (a.pid != *frontmost_) continue;
        details.bundle_id = a.bundle_id;
        details.localized_name = a.name;
        // Uses find because operator[] would create an empty details_ entry during a read.
        if (auto it = details_.find(a.pid); it != details_.end()) {
            details.executable_path = it->second.executable_path;
            details.bundle_path = it->second.bundle_path;
        }
        break;
    }
    return details;
}

// A terminated entry counts as not running although it is still listed and still answers name and
// bundle id queries.
bool SimWorkspace::running_application_exists(std::int32_t pid) {
    util::MutexLock lock(mutex_);
    return std::any_of(apps_.begin(), apps_.end(),
                       [pid](const App& a) { return a.pid == pid && !a.terminated; });
}

bool SimWorkspace::activate_application(std::int32_t pid, ActivationStyle style) {
    util::MutexLock lock(mutex_);
    // Recorded before the outcome is known, so refused requests and those for unknown pids are
    // recorded too.
    record_call(activations_, pid, style);
    for (const auto& a : apps_) {
        // Skipping a terminated entry continues the search, so a live entry with the same pid
        // further on can still be activated. A refusal returns before frontmost_ is written, which
        // leaves the previous application in front.
        if (a.pid != pid || a.terminated) continue;
        if (auto it = details_.find(pid); it != details_.end() && it->second.refuses_activation)
            return false;
        frontmost_ = pid;
        return true;
    }
    return false;
}

bool SimWorkspace::update_app_details(std::int32_t pid,
                                      const std::function<void(AppDetails&)>& change) {
    util::MutexLock lock(mutex_);
    for (auto& a : apps_)
        if (a.pid == pid) {
            // The callback runs with mutex_ held, so it must not call methods of this object that
            // take the lock. The details_ entry is created here on first use, after the pid has
            // matched, so an unlisted pid gets none.
            change(details_[pid]);
            return true;
        }
    return false;
}

int SimWorkspace::frontmost_queries() const {
    util::MutexLock lock(mutex_);
    return frontmost_queries_;
}

std::vector<std::pair<std::int32_t, ActivationStyle>> SimWorkspace::activations() const {
    util::MutexLock lock(mutex_);
    return activations_;
}

void SimWorkspace::set_frontmost(std::optional<std::int32_t> pid) {
    util::MutexLock lock(mutex_);
    frontmost_ = pid;
}

void SimWorkspace::add_app(App app) {
    util::MutexLock lock(mutex_);
    apps_.push_back(std::move(app));
}

// Dropping the details as well keeps an application added later under the same pid from inheriting
// old paths or a refusal. frontmost_ is left as it is, even when it names this pid.
void SimWorkspace::remove_app(std::int32_t pid) {
    util::MutexLock lock(mutex_);
    std::erase_if(apps_, [pid](const App& a) { return a.pid == pid; });
    details_.erase(pid);
}

void SimWorkspace::set_bundle(const std::string& path, std::optional<CfValue> bundle_id,
                              std::optional<DrawnIcon> icon) {
    util::MutexLock lock(mutex_);
    // Replaces the whole record: setting a path again without an icon drops the earlier icon.
    bundles_[path] = Bundle{std::move(bundle_id), std::move(icon)};
}

void SimWorkspace::set_reduce_motion(bool on) {
    util::MutexLock lock(mutex_);
    reduce_motion_ = on;
}

int SimWorkspace::draws() const {
    util::MutexLock lock(mutex_);
    return draws_;
}

int SimWorkspace::draws_off_main_thread() const {
    util::MutexLock lock(mutex_);
    return off_main_;
}

namespace {
// Widens each byte to one UTF-16 unit without decoding, so the input must be ASCII.
std::u16string utf16_of_ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }
}  // namespace

// Each handler holds self, which keeps the workspace alive as long as the operation is stored. The
// status of add_operation is dropped: if a name is taken, the earlier handler stays.
void SimWorkspace::register_operations(const std::shared_ptr<SimWorkspace>& self, World& world) {
    (void)world.add_operation("workspace.set_frontmost",
                              [self](const Json& a) -> util::Result<Json> {
                                  if (!a.is_object() || !a.contains("pid"))
                                      return util::make_error("missing argument pid");
                                  // An explicit null clears the frontmost application, whereas a
                                  // missing pid was rejected above, so leaving the argument out
                                  // cannot clear it.
                                  if (a["pid"].is_null()) {
                                      self->set_frontmost(std::nullopt);
                                      return Json(nullptr);
                                  }
                                  auto pid = args::integer(a, "pid");
                                  if (!pid) return util::make_error(pid.error());
                                  self->set_frontmost(static_cast<std::int32_t>(*pid));
                                  return Json(nullptr);
                              });
    (void)world.add_operation("workspace.add_app", [self](const Json& a) -> util::Result<Json> {
        if (auto ok = args::only_keys(a, {"pid", "name", "bundleId", "terminated"}); !ok)
            return util::make_error(ok.error());
        auto pid = args::integer(a, "pid");
        if (!pid) return util::make_error(pid.error());
        App app;
        app.pid = static_cast<std::int32_t>(*pid);
        // An optional argument of the wrong type is treated as absent: a name of 5 adds an unnamed
        // application without an error.
        if (a.contains("name") && a["name"].is_string()) app.name = a["name"].get<std::string>();
        if (a.contains("bundleId") && a["bundleId"].is_string())
            app.bundle_id = a["bundleId"].get<std::string>();
        // The order of the tests matters: the key must exist before the const object is indexed,
        // and the value must be a boolean before get<bool>.
        app.terminated =
            a.contains("terminated") && a["terminated"].is_boolean() && a["terminated"].get<bool>();
        app.icon = solid_icon(200, 100, 50, 255);
        self->add_app(std::move(app));
        return Json(nullptr);
    });
    (void)world.add_operation("workspace.remove_app", [self](const Json& a) -> util::Result<Json> {
        if (auto ok = args::only_keys(a, {"pid"}); !ok) return util::make_error(ok.error());
        auto pid = args::integer(a, "pid");
        if (!pid) return util::make_error(pid.error());
        self->remove_app(static_cast<std::int32_t>(*pid));
        return Json(nullptr);
    });
    (void)world.add_operation("workspace.set_bundle", [self](const Json& a) -> util::Result<Json> {
        if (auto ok = args::only_keys(a, {"path", "bundleId", "icon"}); !ok)
            return util::make_error(ok.error());
        if (!a.contains("path") || !a["path"].is_string())
            return util::make_error("path must be a text");
        std::optional<CfValue> id;
        // Null, absent and non-text identifiers all leave id empty, which records a bundle without
        // an identifier.
        if (a.contains("bundleId") && a["bundleId"].is_string())
            id = CfValue::of_string(utf16_of_ascii(a["bundleId"].get<std::string>()));
        std::optional<DrawnIcon> icon;
        // Anything but an array of four leaves the bundle without an icon, so it draws blank; a
        // bad element inside such an array is an error.
        if (a.contains("icon") && a["icon"].is_array() && a["icon"].size() == 4) {
            std::uint8_t c[4];
            for (int i = 0; i < 4; ++i) {
                auto v = util::as_int64(a["icon"][i]);
                // Checked before the narrowing cast, which would turn 256 into 0.
                if (!v || *v < 0 || *v > 255)
                    return util::make_error("icon must be [r, g, b, a] in 0..255");
                c[i] = static_cast<std::uint8_t>(*v);
            }
            icon = solid_icon(c[0], c[1], c[2], c[3]);
        }
        self->set_bundle(a["path"].get<std::string>(), id, icon);
        return Json(nullptr);
    });
    (void)world.add_operation(
        "workspace.set_app_details", [self](const Json& a) -> util::Result<Json> {
            if (auto ok = args::only_keys(
                    a, {"pid", "executablePath", "bundlePath", "refusesActivation"});
                !ok)
                return util::make_error(ok.error());
            auto pid = args::integer(a, "pid");
            if (!pid) return util::make_error(pid.error());
            auto text = [&a](const char* key) -> std::optional<std::string> {
                if (a.contains(key) && a[key].is_string()) return a[key].get<std::string>();
                return std::nullopt;
            };
            bool found =
                self->update_app_details(static_cast<std::int32_t>(*pid), [&](AppDetails& app) {
                    // Presence of the key decides: an absent path keeps its old value, while null
                    // or a non-text value clears it. With only bundlePath: null, bundle_path is
                    // emptied and executable_path stays.
                    if (a.contains("executablePath")) app.executable_path = text("executablePath");
                    if (a.contains("bundlePath")) app.bundle_path = text("bundlePath");
                    if (a.contains("refusesActivation") && a["refusesActivation"].is_boolean())
                        app.refuses_activation = a["refusesActivation"].get<bool>();
                });
            // The application must have been added first; details are not kept for later.
            if (!found) return util::make_error("no application with that pid");
            return Json(nullptr);
        });
    (void)world.add_operation("workspace.set_reduce_motion",
                              [self](const Json& a) -> util::Result<Json> {
                                  if (!a.is_object() || !a.contains("on") || !a["on"].is_boolean())
                                      return util::make_error("on must be a boolean");
                                  self->set_reduce_motion(a["on"].get<bool>());
                                  return Json(nullptr);
                              });
}

// ---- keyboard hook: Secure Input ----

std::optional<Workspace::SecureInputEntry> SimWorkspace::session_secure_input_entry() {
    util::MutexLock lock(mutex_);
    return secure_input_;
}

void SimWorkspace::set_secure_input(std::optional<SecureInputEntry> entry) {
    util::MutexLock lock(mutex_);
    secure_input_ = entry;
}

void SimWorkspace::register_secure_input_operations(const std::shared_ptr<SimWorkspace>& self,
                                                    World& world) {
    (void)world.add_operation(
        "workspace.set_secure_input", [self](const Json& a) -> util::Result<Json> {
            if (auto ok = args::only_keys(a, {"on", "pid", "unreadable"}); !ok)
                return util::make_error(ok.error());
            if (!a.contains("on") || !a["on"].is_boolean())
                return util::make_error("on must be a boolean");
            // Switching off returns before pid and unreadable are looked at, so their values do
            // not matter then.
            if (!a["on"].get<bool>()) {
                self->set_secure_input(std::nullopt);
                return Json(nullptr);
            }
            SecureInputEntry entry;
            const bool unreadable = a.contains("unreadable") && a["unreadable"].is_boolean() &&
                                    a["unreadable"].get<bool>();
            // An unreadable entry still counts as held: it is stored with value untouched, and a
            // pid given alongside is ignored.
            if (!unreadable) {
                auto pid = args::integer(a, "pid");
                // One message covers a missing pid, a non-integer and one out of range; 2147483648
                // is refused here instead of wrapping to a negative pid in the cast.
                if (!pid || *pid < INT32_MIN || *pid > INT32_MAX)
                    return util::make_error("pid must be a 32-bit integer");
                entry.value = static_cast<std::int32_t>(*pid);
            }
            self->set_secure_input(entry);
            return Json(nullptr);
        });
}

}  // namespace quillmorne::platform::sim
