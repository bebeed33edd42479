/*
 * Holds the state of a login item in plain fields under one mutex, and answers register and
 * unregister from it. Both record the call, then return the scripted failure if one is set, and
 * otherwise move the status. The presence flags are only reported and do not affect either call.
 * The World operations set up this state and read back the status and the calls.
 */
#include "platform/sim/sim_login_item.h"

#include "platform/sim/call_record.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

bool SimLoginItem::service_class_present() {
    util::MutexLock lock(mutex_);
    return class_present_;
}
bool SimLoginItem::main_app_service_present() {
    util::MutexLock lock(mutex_);
    return service_present_;
}
std::int64_t SimLoginItem::status() {
    util::MutexLock lock(mutex_);
    return status_;
}
LoginItemCall SimLoginItem::register_service() {
    util::MutexLock lock(mutex_);
    // Recorded before the failure check, so failed attempts count as calls too.
    record_call(calls_, "register");
    // A failure leaves the status as it was and stays in force until set_failure(std::nullopt).
    if (failure_) return *failure_;
    // With approval demanded the status becomes 2 and stays there until another call or
    // set_status() changes it; clearing the demand alone does not turn it into 1.
    status_ = needs_approval_ ? 2 : 1;
    return LoginItemCall{true, false, std::nullopt};
}
LoginItemCall SimLoginItem::unregister_service() {
    util::MutexLock lock(mutex_);
    record_call(calls_, "unregister");
    if (failure_) return *failure_;
    // Reached from whatever status was set before, so unregistering an item that is already at 0
    // also succeeds.
    status_ = 0;
    return LoginItemCall{true, false, std::nullopt};
}
void SimLoginItem::set_class_present(bool present) {
    util::MutexLock lock(mutex_);
    class_present_ = present;
}
void SimLoginItem::set_service_present(bool present) {
    util::MutexLock lock(mutex_);
    service_present_ = present;
}
void SimLoginItem::set_status(std::int64_t status) {
    util::MutexLock lock(mutex_);
    status_ = status;
}
void SimLoginItem::set_needs_approval(bool needs) {
    util::MutexLock lock(mutex_);
    needs_approval_ = needs;
}
void SimLoginItem::set_failure(std::optional<LoginItemCall> failure) {
    util::MutexLock lock(mutex_);
    failure_ = std::move(failure);
}
std::vector<std::string> SimLoginItem::calls() const {
    util::MutexLock lock(mutex_);
    return calls_;
}

void SimLoginItem::register_operations(const std::shared_ptr<SimLoginItem>& self, World& world) {
    (void)world.add_operation("login_item.set", [self](const Json& a) -> util::Result<Json> {
        if (auto ok = args::only_keys(
                a, {"status", "classPresent", "servicePresent", "needsApproval", "failWith"});
            !ok)
            return util::make_error(ok.error());
        auto status = args::integer(a, "status");
        if (!status) return util::make_error(status.error());
        // Runs only after the status was read without error, so a rejected call changes nothing.
        self->set_status(*status);
        // Left-out flags fall back to their defaults instead of keeping their values: after
        // {needsApproval: true, status: 0}, a later {status: 0} turns the demand off again and
        // also clears failWith. Recorded calls are kept.
        auto flag = [&](const char* key, bool fallback) {
            return a.contains(key) && a[key].is_boolean() ? a[key].get<bool>() : fallback;
        };
        self->set_class_present(flag("classPresent", true));
        self->set_service_present(flag("servicePresent", true));
        self->set_needs_approval(flag("needsApproval", false));
        if (a.contains("failWith") && a["failWith"].is_string())
            self->set_failure(LoginItemCall{false, true, a["failWith"].get<std::string>()});
        else
            self->set_failure(std::nullopt);
        return Json(nullptr);
    });
    (void)world.add_operation("login_item.get", [self](const Json&) -> util::Result<Json> {
        return Json{{"status", self->status()}, {"calls", self->calls()}};
    });
}

}  // namespace quillmorne::platform::sim
