/*
 * Maps operation names to handlers that take and return JSON, and offers the argument checks those
 * handlers share. Handlers are added once by name, then handle looks one up and passes its result
 * or error back unchanged.
 */
#include "platform/sim/world.h"

#include "util/text.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

util::Status World::add_operation(const std::string& name, Operation operation) {
    util::MutexLock lock(mutex_);
    // emplace does not overwrite, so a duplicate name fails and the first handler stays in place.
    if (!operations_.emplace(name, std::move(operation)).second) {
        return util::make_error("simulation operation " + name + " is registered already");
    }
    return {};
}

util::Result<Json> World::handle(const std::string& name, const Json& args) const {
    Operation operation;
    {
        util::MutexLock lock(mutex_);
        auto it = operations_.find(name);
        if (it == operations_.end())
            return util::make_error("unknown simulation operation " + util::excerpt(name));
        // Copied so that it can run after the lock is released; an operation may then call this
        // World itself without blocking on mutex_.
        operation = it->second;
    }
    return operation(args);
}

std::vector<std::string> World::operation_names() const {
    util::MutexLock lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, op] : operations_) names.push_back(name);
    return names;
}

namespace args {

// Rejects unknown keys only; required ones are left to the caller, so an empty object passes.
util::Status only_keys(const Json& args, std::initializer_list<const char*> keys) {
    if (!args.is_object()) return util::make_error("arguments must be an object");
    for (const auto& [key, value] : args.items()) {
        bool known = false;
        for (const char* k : keys) known = known || key == k;
        if (!known) return util::make_error("unknown argument " + util::excerpt(key));
    }
    return {};
}

util::Result<std::int64_t> integer(const Json& args, const char* key) {
    if (!args.contains(key)) return util::make_error(std::string("missing argument ") + key);
    auto v = util::as_int64(args.at(key));
    if (!v) return util::make_error(std::string("argument ") + key + " must be an integer");
    return *v;
}

}  // namespace args
}  // namespace quillmorne::platform::sim
