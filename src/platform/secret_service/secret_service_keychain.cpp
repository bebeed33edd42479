/*
 * Stores secrets by service and account through libsecret, and in process memory once that store
 * cannot be reached. SystemKeychain tries SecretServiceKeychain first; an Unavailable answer sets
 * memory_only_, and that same call and all later ones go to MemoryKeychain. Other failures return
 * to the caller and change nothing. The loaded function table and the schema are built once, at
 * first use, and shared by the whole process.
 */
#include "platform/secret_service/secret_service_keychain.h"

#include <libsecret/secret.h>

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "util/shared_library.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::secret_service {
namespace {

constexpr const char* kSecretLibrary = "libsecret-1.so.0";

// libsecret's entry points, loaded at the first use of the store: most runs
// never touch it, and it brings GLib, GIO and libgcrypt along. The password
// calls are variadic (attribute name/value pairs ending with nullptr).
struct SecretApi {
    // The pointers below lead into this library, so both are kept in one object.
    util::SharedLibrary library;
    gchar* (*lookup_sync)(const SecretSchema*, GCancellable*, GError**, ...) = nullptr;
    gboolean (*store_sync)(const SecretSchema*, const gchar*, const gchar*, const gchar*,
                           GCancellable*, GError**, ...) = nullptr;
    gboolean (*clear_sync)(const SecretSchema*, GCancellable*, GError**, ...) = nullptr;
    void (*password_free)(gchar*) = nullptr;
    void (*error_free)(GError*) = nullptr;
    GQuark (*dbus_error_quark)() = nullptr;
    GQuark (*io_error_quark)() = nullptr;
    GQuark (*spawn_error_quark)() = nullptr;
};

util::Result<SecretApi> load_secret_api() {
    SecretApi api;
    return util::load_api(api, kSecretLibrary,
                          {{"secret_password_lookup_sync", api.lookup_sync},
                           {"secret_password_store_sync", api.store_sync},
                           {"secret_password_clear_sync", api.clear_sync},
                           {"secret_password_free", api.password_free},
                           {"g_error_free", api.error_free},
                           {"g_dbus_error_quark", api.dbus_error_quark},
                           {"g_io_error_quark", api.io_error_quark},
                           {"g_spawn_error_quark", api.spawn_error_quark}});
}

// nullptr when libsecret cannot be loaded: the store is then unreachable.
const SecretApi* secret_api() {
    // Initialised once even when threads race here; a failed load is remembered too and not tried
    // again in this process.
    static const util::Result<SecretApi> loaded = load_secret_api();
    return loaded ? &*loaded : nullptr;
}

const SecretSchema* schema() {
    static const SecretSchema s = [] {
        // Zeroing the whole struct leaves a null name after the two attributes, which ends the
        // list for libsecret.
        SecretSchema x{};
        x.name = "de.quillmorne.Desktop";
        // Without flags the schema name takes part in matching, so renaming the schema would hide
        // items already stored.
        x.flags = SECRET_SCHEMA_NONE;
        x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        x.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return x;
    }();
    return &s;
}

// A failure to reach the service at all (no bus, nobody owning the name)
// as opposed to one the service answered with.
bool unreachable(const SecretApi& api, const GError* error) {
    // Only the error's domain is compared, not its code. The domains are quarks, numbers handed
    // out at run time, hence the calls instead of constants.
    return error->domain == api.dbus_error_quark() || error->domain == api.io_error_quark() ||
           error->domain == api.spawn_error_quark();
}

// Takes over a non-null error and frees it, so the domain has to be read first.
KeychainStatus status_of(const SecretApi& api, GError* error) {
    const bool gone = unreachable(api, error);
    api.error_free(error);
    return gone ? KeychainStatus::Unavailable : KeychainStatus::Failed;
}

class SecretServiceKeychain final : public Keychain {
  public:
    KeychainRead read(const std::string& service, const std::string& account) override {
        const SecretApi* api = secret_api();
        if (api == nullptr) return {KeychainStatus::Unavailable, {}};
        GError* error = nullptr;
        // The attribute names must match the schema's, and the closing nullptr ends the variadic
        // list. The call blocks, and with a null cancellable nothing can interrupt it.
        gchar* secret = api->lookup_sync(schema(), nullptr, &error, "service", service.c_str(),
                                         "account", account.c_str(), nullptr);
        // A null secret comes back both on failure and when no item matches; checking the error
        // first tells the two apart.
        if (error != nullptr) return {status_of(*api, error), {}};
        if (secret == nullptr) return {KeychainStatus::NotFound, {}};
        // The string copies the secret, so it must be built before libsecret's buffer is freed.
        KeychainRead r{KeychainStatus::Ok, secret};
        api->password_free(secret);  // wipes the copy
        return r;
    }
    KeychainStatus write(const std::string& service, const std::string& account,
                         const std::string& secret) override {
        const SecretApi* api = secret_api();
        if (api == nullptr) return KeychainStatus::Unavailable;
        GError* error = nullptr;
        // Service "sync" with account "main" gives "sync (main)". The label is for display;
        // lookups go by the attributes.
        const std::string label = service + " (" + account + ")";
        // An item with the same attributes is replaced, so writing twice leaves one item.
        const gboolean ok = api->store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                            secret.c_str(), nullptr, &error, "service",
                                            service.c_str(), "account", account.c_str(), nullptr);
        if (error != nullptr) return status_of(*api, error);
        return ok ? KeychainStatus::Ok : KeychainStatus::Failed;
    }
    KeychainStatus remove(const std::string& service, const std::string& account) override {
        const SecretApi* api = secret_api();
        if (api == nullptr) return KeychainStatus::Unavailable;
        GError* error = nullptr;
        const gboolean removed =
            api->clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                            account.c_str(), nullptr);
        if (error != nullptr) return status_of(*api, error);
        // With no error set, false means that nothing matched.
        return removed ? KeychainStatus::Ok : KeychainStatus::NotFound;
    }
};

// For this process only.
class MemoryKeychain final : public Keychain {
  public:
    KeychainRead read(const std::string& service, const std::string& account) override {
        util::MutexLock lock(mutex_);
        auto it = items_.find({service, account});
        if (it == items_.end()) return {KeychainStatus::NotFound, {}};
        return {KeychainStatus::Ok, it->second};
    }
    KeychainStatus write(const std::string& service, const std::string& account,
                         const std::string& secret) override {
        util::MutexLock lock(mutex_);
        items_[{service, account}] = secret;
        return KeychainStatus::Ok;
    }
    KeychainStatus remove(const std::string& service, const std::string& account) override {
        util::MutexLock lock(mutex_);
        return items_.erase({service, account}) > 0 ? KeychainStatus::Ok : KeychainStatus::NotFound;
    }

  private:
    util::Mutex mutex_;
    // Keyed by the pair, not a joined string: ("ab", "c") and ("a", "bc") stay separate entries.
    std::map<std::pair<std::string, std::string>, std::string> items_ QM_GUARDED_BY(mutex_);
};

// The Secret Service while it answers; from the first time it cannot be
// reached, the memory store for the rest of the run.
class SystemKeychain final : public Keychain {
  public:
    KeychainRead read(const std::string& service, const std::string& account) override {
        if (!memory_only_) {
            auto r = secrets_.read(service, account);
            // NotFound and Failed come from a store that was reached, so they are final and do not
            // cause the switch.
            if (r.status != KeychainStatus::Unavailable) return r;
            // The memory store is not filled from the service, so a read that gets here finds only
            // what was written after the switch.
            memory_only_ = true;
        }
        return memory_.read(service, account);
    }
    KeychainStatus write(const std::string& service, const std::string& account,
                         const std::string& secret) override {
        if (!memory_only_) {
            auto s = secrets_.write(service, account, secret);
            if (s != KeychainStatus::Unavailable) return s;
            // The secret goes to memory next and the caller gets Ok; only lasting() then shows
            // that it ends with the process.
            memory_only_ = true;
        }
        return memory_.write(service, account, secret);
    }
    KeychainStatus remove(const std::string& service, const std::string& account) override {
        if (!memory_only_) {
            auto s = secrets_.remove(service, account);
            if (s != KeychainStatus::Unavailable) return s;
            // From here the answer concerns the memory store alone; an item held by the service is
            // left in place.
            memory_only_ = true;
        }
        return memory_.remove(service, account);
    }
    // True until a call has found the service unreachable, so before first use it proves nothing
    // about the service.
    bool lasting() const override { return !memory_only_.load(); }

  private:
    SecretServiceKeychain secrets_;
    MemoryKeychain memory_;
    // Goes from false to true and never back, so threads that find the service gone together can
    // all set it without a lock.
    std::atomic<bool> memory_only_{false};
};

}  // namespace

// Each call gives a store with its own memory items and switch, so callers must share one instance
// to see the same fallback secrets.
std::shared_ptr<Keychain> make_system_keychain() { return std::make_shared<SystemKeychain>(); }

}  // namespace quillmorne::platform::secret_service
