#pragma once
// Simulated keychain: items in memory by (service, account), with scripted
// failures per operation.
//
// Operations (World): "keychain.set_item" {service, account, secret: text or
// null (null removes)}, "keychain.get_item" {service, account} -> text or null,
// "keychain.fail" {op: "read"|"write"|"remove", status: "unavailable"|"failed"|null}.
//
// Threads: any thread.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keychain.h"
#include "platform/sim/world.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

class SimKeychain : public Keychain {
  public:
    KeychainRead read(const std::string& service, const std::string& account) override;
    KeychainStatus write(const std::string& service, const std::string& account,
                         const std::string& secret) override;
    KeychainStatus remove(const std::string& service, const std::string& account) override;

    std::optional<std::string> item(const std::string& service, const std::string& account) const;
    void set_item(const std::string& service, const std::string& account,
                  std::optional<std::string> secret);
    enum class Op { Read, Write, Remove };
    // The next calls of the operation answer this status (nullopt: normal).
    void fail(Op op, std::optional<KeychainStatus> status);
    std::size_t item_count() const;

    static void register_operations(const std::shared_ptr<SimKeychain>& self, World& world);

  private:
    mutable util::Mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_ QM_GUARDED_BY(mutex_);
    std::map<Op, KeychainStatus> failures_ QM_GUARDED_BY(mutex_);
};

}  // namespace quillmorne::platform::sim
