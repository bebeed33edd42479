/*
 * Answers machine queries from values held in memory. Getters copy a field out under mutex_ and
 * setters replace one under the same mutex, so threads see whole values. Host name, memory size
 * and IP address are constants and take no lock. register_operations offers four of the setters to
 * a World by name; each handler checks its JSON arguments before it calls the setter, so a
 * rejected call changes nothing.
 */
#include "platform/sim/sim_machine_info.h"

#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

OsVersion SimMachineInfo::os_version() {
    util::MutexLock lock(mutex_);
    return version_;
}
std::string SimMachineInfo::current_locale_identifier() {
    util::MutexLock lock(mutex_);
    return locale_;
}
std::int64_t SimMachineInfo::online_processors() {
    util::MutexLock lock(mutex_);
    return processors_;
}
std::optional<CfValue> SimMachineInfo::clamshell_state() {
    util::MutexLock lock(mutex_);
    return clamshell_;
}
std::optional<CfValue> SimMachineInfo::preference_value(const std::string& key,
                                                        const std::string& domain) {
    util::MutexLock lock(mutex_);
    // The pair is {key, domain} in that order, here and in set_preference; swapped strings would
    // miss the entry.
    auto it = preferences_.find({key, domain});
    if (it == preferences_.end()) return std::nullopt;
    return it->second;
}
std::optional<std::string> SimMachineInfo::hostname() { return std::string("simulated-mac"); }
std::optional<std::uint64_t> SimMachineInfo::physical_memory_bytes() {
    // 16 GiB, or 17179869184 bytes. The 64-bit type on the left matters, as that number doesn't
    // fit a 32-bit int.
    return std::uint64_t{16} << 30;
}
std::optional<std::string> SimMachineInfo::local_ip() { return std::string("127.0.0.1"); }

void SimMachineInfo::set_os_version(OsVersion version) {
    util::MutexLock lock(mutex_);
    version_ = version;
}
void SimMachineInfo::set_locale(std::string identifier) {
    util::MutexLock lock(mutex_);
    locale_ = std::move(identifier);
}
void SimMachineInfo::set_online_processors(std::int64_t count) {
    util::MutexLock lock(mutex_);
    processors_ = count;
}
void SimMachineInfo::set_clamshell_state(std::optional<CfValue> state) {
    util::MutexLock lock(mutex_);
    clamshell_ = std::move(state);
}
void SimMachineInfo::set_preference(const std::string& key, const std::string& domain,
                                    std::optional<CfValue> value) {
    util::MutexLock lock(mutex_);
    // No value means remove: preference_value then finds no entry and answers nullopt. Erasing a
    // pair that isn't there does nothing.
    if (value)
        preferences_[{key, domain}] = *value;
    else
        preferences_.erase({key, domain});
}

// The handlers capture self by value, so the object lives at least as long as they do.
void SimMachineInfo::register_operations(const std::shared_ptr<SimMachineInfo>& self,
                                         World& world) {
    (void)world.add_operation(
        "machine.set_os_version", [self](const Json& a) -> util::Result<Json> {
            auto major = args::integer(a, "major");
            auto minor = args::integer(a, "minor");
            auto patch = args::integer(a, "patch");
            if (!major || !minor || !patch)
                return util::make_error("major, minor and patch must be integers");
            self->set_os_version(OsVersion{*major, *minor, *patch});
            return Json(nullptr);
        });
    (void)world.add_operation(
        "machine.set_lid_closed", [self](const Json& a) -> util::Result<Json> {
            // The key must be present even to clear the state: null stores nullopt, so
            // clamshell_state() has no answer, while leaving closed out is an error.
            if (!a.is_object() || !a.contains("closed"))
                return util::make_error("missing argument closed");
            if (a["closed"].is_null())
                self->set_clamshell_state(std::nullopt);
            else if (a["closed"].is_boolean())
                self->set_clamshell_state(CfValue::of_bool(a["closed"].get<bool>()));
            else
                return util::make_error("closed must be a boolean or null");
            return Json(nullptr);
        });
    (void)world.add_operation(
        "machine.set_preference", [self](const Json& a) -> util::Result<Json> {
            if (!a.is_object() || !a.contains("key") || !a["key"].is_string() ||
                !a.contains("domain") || !a["domain"].is_string() || !a.contains("value"))
                return util::make_error("key, domain and value are needed");
            std::optional<CfValue> value;
            // null leaves value empty, which set_preference takes as removal. A call with value 1
            // stores the integer 1, and the same call with null drops it again.
            if (!a["value"].is_null()) {
                auto n = util::as_int64(a["value"]);
                if (!n) return util::make_error("value must be an integer or null");
                value = CfValue::of_integer(*n);
            }
            self->set_preference(a["key"].get<std::string>(), a["domain"].get<std::string>(),
                                 value);
            return Json(nullptr);
        });
    (void)world.add_operation("machine.set_locale", [self](const Json& a) -> util::Result<Json> {
        if (!a.is_object() || !a.contains("identifier") || !a["identifier"].is_string())
            return util::make_error("identifier must be a text");
        self->set_locale(a["identifier"].get<std::string>());
        return Json(nullptr);
    });
}

}  // namespace quillmorne::platform::sim
