#pragma once
// The simulated Mac's control surface: a registry of named operations through
// which tests and the stdio driver script the world ("clock.advance",
// "system.set_languages", ...). Each simulated port registers its own
// operations; its header lists them.
//
// Threads: every method may be called from any thread. An operation runs on
// the caller's thread, outside the registry's lock.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

using util::Json;

class World {
  public:
    using Operation = std::function<util::Result<Json>(const Json& args)>;

    // Fails when the name is taken already.
    util::Status add_operation(const std::string& name, Operation operation);
    // Runs the operation; an unknown name is an error naming it.
    util::Result<Json> handle(const std::string& name, const Json& args) const;
    std::vector<std::string> operation_names() const;

  private:
    mutable util::Mutex mutex_;
    std::map<std::string, Operation> operations_ QM_GUARDED_BY(mutex_);
};

// Helpers for operations: a JSON object with only the named keys.
namespace args {
util::Status only_keys(const Json& args, std::initializer_list<const char*> keys);
util::Result<std::int64_t> integer(const Json& args, const char* key);
}  // namespace args

}  // namespace quillmorne::platform::sim
