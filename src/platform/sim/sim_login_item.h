#pragma once
// Simulated login item: the service's presence, its status and how register
// and unregister answer. A successful register makes the status 1 (or 2
// while approval is demanded); a successful unregister makes it 0.
//
// Operations (World): "login_item.set" {status, classPresent?, servicePresent?,
// needsApproval?, failWith?: text|null}, "login_item.get" {} -> {status, calls}.
//
// Threads: any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/login_item.h"
#include "platform/sim/world.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

class SimLoginItem : public LoginItem {
  public:
    bool service_class_present() override;
    bool main_app_service_present() override;
    std::int64_t status() override;
    LoginItemCall register_service() override;
    LoginItemCall unregister_service() override;

    void set_class_present(bool present);
    void set_service_present(bool present);
    void set_status(std::int64_t status);
    void set_needs_approval(bool needs);
    // The next calls fail with this answer (nullopt: they succeed).
    void set_failure(std::optional<LoginItemCall> failure);
    std::vector<std::string> calls() const;  // "register" / "unregister"

    static void register_operations(const std::shared_ptr<SimLoginItem>& self, World& world);

  private:
    mutable util::Mutex mutex_;
    bool class_present_ QM_GUARDED_BY(mutex_) = true;
    bool service_present_ QM_GUARDED_BY(mutex_) = true;
    std::int64_t status_ QM_GUARDED_BY(mutex_) = 0;
    bool needs_approval_ QM_GUARDED_BY(mutex_) = false;
    std::optional<LoginItemCall> failure_ QM_GUARDED_BY(mutex_);
    std::vector<std::string> calls_ QM_GUARDED_BY(mutex_);
};

}  // namespace quillmorne::platform::sim
