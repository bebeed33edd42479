/*
 * Keeps secrets in a map keyed by the pair of service and account, and lets a script make read,
 * write or remove fail. Those three first look in a second map for a failure set for their
 * operation and return it without touching the items. The scripting side reaches the items
 * directly, so it can prepare or inspect them while failures are set. One mutex guards both maps,
 * and the World operations check their arguments before they call these methods.
 */
#include "platform/sim/sim_keychain.h"

#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

KeychainRead SimKeychain::read(const std::string& service, const std::string& account) {
    util::MutexLock lock(mutex_);
    // Checked before the lookup, so a scripted failure hides a stored item and a missing one
    // alike. The entry is not used up: each later read gets the same status until fail() clears
    // it.
    if (auto f = failures_.find(Op::Read); f != failures_.end()) return {f->second, {}};
    auto it = items_.find({service, account});
    if (it == items_.end()) return {KeychainStatus::NotFound, {}};
    return {KeychainStatus::Ok, it->second};
}

KeychainStatus SimKeychain::write(const std::string& service, const std::string& account,
                                  const std::string& secret) {
    util::MutexLock lock(mutex_);
    // Returning before the assignment leaves an earlier secret in place, as a failed write must
    // not change the item.
    if (auto f = failures_.find(Op::Write); f != failures_.end()) return f->second;
    items_[{service, account}] = secret;
    return KeychainStatus::Ok;
}

KeychainStatus SimKeychain::remove(const std::string& service, const std::string& account) {
    util::MutexLock lock(mutex_);
    if (auto f = failures_.find(Op::Remove); f != failures_.end()) return f->second;
    // Keys are unique, so erase returns 0 or 1: removing the same item twice gives Ok, then
    // NotFound.
    return items_.erase({service, account}) > 0 ? KeychainStatus::Ok : KeychainStatus::NotFound;
}

// Ignores scripted failures, so the stored secret can be checked even while read() is made to
// fail.
std::optional<std::string> SimKeychain::item(const std::string& service,
                                             const std::string& account) const {
    util::MutexLock lock(mutex_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

void SimKeychain::set_item(const std::string& service, const std::string& account,
                           std::optional<std::string> secret) {
    util::MutexLock lock(mutex_);
    // Only nullopt removes; an empty text is stored as an item. Removing an absent item does
    // nothing.
    if (secret)
        items_[{service, account}] = std::move(*secret);
    else
        items_.erase({service, account});
}

// Failures are held per operation: after fail(Op::Write, KeychainStatus::Failed), reads and
// removes still work normally. A second status for the same operation replaces the first.
void SimKeychain::fail(Op op, std::optional<KeychainStatus> status) {
    util::MutexLock lock(mutex_);
    if (status)
        failures_[op] = *status;
    else
        failures_.erase(op);
}

std::size_t SimKeychain::item_count() const {
    util::MutexLock lock(mutex_);
    return items_.size();
}

// The handlers capture `self` by value, so the keychain lives as long as they do.
void SimKeychain::register_operations(const std::shared_ptr<SimKeychain>& self, World& world) {
    auto text = [](const Json& a, const char* key) -> util::Result<std::string> {
        if (!a.contains(key) || !a[key].is_string())
            return util::make_error(std::string("argument ") + key + " must be a text");
        return a[key].get<std::string>();
    };
    (void)world.add_operation(
        "keychain.set_item", [self, text](const Json& a) -> util::Result<Json> {
            if (auto ok = args::only_keys(a, {"service", "account", "secret"}); !ok)
                return util::make_error(ok.error());
            auto service = text(a, "service");
            auto account = text(a, "account");
            if (!service) return util::make_error(service.error());
            if (!account) return util::make_error(account.error());
            // The key must be present even for a removal, so a forgotten secret is an error and
            // does not delete the item.
            if (!a.contains("secret") || !(a["secret"].is_string() || a["secret"].is_null()))
                return util::make_error("argument secret must be a text or null");
            std::optional<std::string> secret;
            if (a["secret"].is_string()) secret = a["secret"].get<std::string>();
            self->set_item(*service, *account, std::move(secret));
            return Json(nullptr);
        });
    (void)world.add_operation("keychain.get_item",
                              [self, text](const Json& a) -> util::Result<Json> {
                                  auto service = text(a, "service");
                                  auto account = text(a, "account");
                                  if (!service) return util::make_error(service.error());
                                  if (!account) return util::make_error(account.error());
                                  auto item = self->item(*service, *account);
                                  // Null means no such item; a stored empty secret comes back as
                                  // an empty text.
                                  return item ? Json(*item) : Json(nullptr);
                              });
    (void)world.add_operation("keychain.fail", [self](const Json& a) -> util::Result<Json> {
        if (auto ok = args::only_keys(a, {"op", "status"}); !ok)
            return util::make_error(ok.error());
        std::string op = a.value("op", std::string());
        Op which;
        if (op == "read")
            which = Op::Read;
        else if (op == "write")
            which = Op::Write;
        else if (op == "remove")
            which = Op::Remove;
        else
            return util::make_error("argument op must be read, write or remove");
        // Stays empty when status is null or left out, which makes the call below clear the
        // failure.
        std::optional<KeychainStatus> status;
        if (a.contains("status") && a["status"].is_string()) {
            auto s = a["status"].get<std::string>();
            if (s == "unavailable")
                status = KeychainStatus::Unavailable;
            else if (s == "failed")
                status = KeychainStatus::Failed;
            else
                return util::make_error("argument status must be unavailable, failed or null");
        }
        self->fail(which, status);
        return Json(nullptr);
    });
}

}  // namespace quillmorne::platform::sim
