#include "platform/secret_service/secret_service_keychain.h"

#include <libsecret/secret.h>

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace quillmorne::platform::secret_service {
namespace {

const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema x{};
        x.name = "de.quillmorne.Desktop";
        x.flags = SECRET_SCHEMA_NONE;
        x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        x.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return x;
    }();
    return &s;
}

// A failure to reach the service at all (no bus, nobody owning the name)
// as opposed to one the service answered with.
bool unreachable(const GError* error) {
    return error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
           error->domain == G_SPAWN_ERROR;
}

KeychainStatus status_of(GError* error) {
    const bool gone = unreachable(error);
    g_error_free(error);
    return gone ? KeychainStatus::Unavailable : KeychainStatus::Failed;
}

class SecretServiceKeychain final : public Keychain {
  public:
    KeychainRead read(const std::string& service, const std::string& account) override {
        GError* error = nullptr;
        gchar* secret =
            secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(),
                                        "account", account.c_str(), nullptr);
        if (error != nullptr) return {status_of(error), {}};
        if (secret == nullptr) return {KeychainStatus::NotFound, {}};
        KeychainRead r{KeychainStatus::Ok, secret};
        secret_password_free(secret);  // wipes the copy
        return r;
    }
    KeychainStatus write(const std::string& service, const std::string& account,
                         const std::string& secret) override {
        GError* error = nullptr;
        const std::string label = service + " (" + account + ")";
        const gboolean ok = secret_password_store_sync(
            schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
            "service", service.c_str(), "account", account.c_str(), nullptr);
        if (error != nullptr) return status_of(error);
        return ok ? KeychainStatus::Ok : KeychainStatus::Failed;
    }
    KeychainStatus remove(const std::string& service, const std::string& account) override {
        GError* error = nullptr;
        const gboolean removed =
            secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(),
                                       "account", account.c_str(), nullptr);
        if (error != nullptr) return status_of(error);
        return removed ? KeychainStatus::Ok : KeychainStatus::NotFound;
    }
};

// For this process only.
class MemoryKeychain final : public Keychain {
  public:
    KeychainRead read(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        auto it = items_.find({service, account});
        if (it == items_.end()) return {KeychainStatus::NotFound, {}};
        return {KeychainStatus::Ok, it->second};
    }
    KeychainStatus write(const std::string& service, const std::string& account,
                         const std::string& secret) override {
        std::lock_guard lock(mutex_);
        items_[{service, account}] = secret;
        return KeychainStatus::Ok;
    }
    KeychainStatus remove(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        return items_.erase({service, account}) > 0 ? KeychainStatus::Ok : KeychainStatus::NotFound;
    }

  private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
};

// The Secret Service while it answers; from the first time it cannot be
// reached, the memory store for the rest of the run.
class SystemKeychain final : public Keychain {
  public:
    KeychainRead read(const std::string& service, const std::string& account) override {
        if (!memory_only_) {
            auto r = secrets_.read(service, account);
            if (r.status != KeychainStatus::Unavailable) return r;
            memory_only_ = true;
        }
        return memory_.read(service, account);
    }
    KeychainStatus write(const std::string& service, const std::string& account,
                         const std::string& secret) override {
        if (!memory_only_) {
            auto s = secrets_.write(service, account, secret);
            if (s != KeychainStatus::Unavailable) return s;
            memory_only_ = true;
        }
        return memory_.write(service, account, secret);
    }
    KeychainStatus remove(const std::string& service, const std::string& account) override {
        if (!memory_only_) {
            auto s = secrets_.remove(service, account);
            if (s != KeychainStatus::Unavailable) return s;
            memory_only_ = true;
        }
        return memory_.remove(service, account);
    }

  private:
    SecretServiceKeychain secrets_;
    MemoryKeychain memory_;
    std::atomic<bool> memory_only_{false};
};

}  // namespace

std::shared_ptr<Keychain> make_system_keychain() { return std::make_shared<SystemKeychain>(); }

}  // namespace quillmorne::platform::secret_service
