/*
 * Keeps one set of machine facts behind the MachineInfo interface, with a setter for each stored
 * fact and a single mutex. The facts start with usable defaults, so queries have answers before a
 * setter runs; the preference map alone starts empty.
 */
#pragma once
// Simulated machine facts, all settable.
//
// Operations (World): "machine.set_os_version" {major, minor, patch},
// "machine.set_lid_closed" {closed|null}, "machine.set_preference" {key,
// domain, value: integer|null}, "machine.set_locale" {identifier}.
//
// Threads: any thread.

#include <map>
#include <memory>
#include <mutex>

#include "platform/machine_info.h"
#include "platform/sim/world.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

class SimMachineInfo : public MachineInfo {
  public:
    OsVersion os_version() override;
    std::string current_locale_identifier() override;
    std::int64_t online_processors() override;
    std::optional<CfValue> clamshell_state() override;
    std::optional<CfValue> preference_value(const std::string& key,
                                            const std::string& domain) override;
    std::optional<std::string> hostname() override;
    std::optional<std::uint64_t> physical_memory_bytes() override;
    std::optional<std::string> local_ip() override;

    void set_os_version(OsVersion version);
    void set_locale(std::string identifier);
    void set_online_processors(std::int64_t count);
    void set_clamshell_state(std::optional<CfValue> state);
    void set_preference(const std::string& key, const std::string& domain,
                        std::optional<CfValue> value);

    static void register_operations(const std::shared_ptr<SimMachineInfo>& self, World& world);

  private:
    mutable util::Mutex mutex_;
    OsVersion version_ QM_GUARDED_BY(mutex_){14, 5, 0};
    std::string locale_ QM_GUARDED_BY(mutex_) = "en_US";
    std::int64_t processors_ QM_GUARDED_BY(mutex_) = 8;
    // Starts as a present false, a lid that is open; nullopt is a different state, where
    // clamshell_state() gives no answer.
    std::optional<CfValue> clamshell_ = CfValue::of_bool(false);
    // The same key in two domains makes two entries. An unset preference is an absent entry, as
    // set_preference erases instead of storing an empty value.
    std::map<std::pair<std::string, std::string>, CfValue> preferences_;
};

}  // namespace quillmorne::platform::sim
