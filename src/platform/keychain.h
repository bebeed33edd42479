#pragma once
// The credential store: generic secrets found by service and account. The
// macOS backend is the keychain; here the simulated store, or the desktop's
// Secret Service for the app's own run.
//
// Threads: any thread; every call may block (run it on the blocking pool).

#include <string>

namespace quillmorne::platform {

enum class KeychainStatus {
    Ok,
    NotFound,     // no item for this service and account
    Unavailable,  // the store cannot be reached at all (no entry can be made)
    Failed,       // the store answered with another failure
};

struct KeychainRead {
    KeychainStatus status = KeychainStatus::Failed;
    std::string secret;  // when Ok; never logged
};

class Keychain {
  public:
    virtual ~Keychain() = default;
    virtual KeychainRead read(const std::string& service, const std::string& account) = 0;
    // Replaces the secret of an existing item or adds the item.
    virtual KeychainStatus write(const std::string& service, const std::string& account,
                                 const std::string& secret) = 0;
    // NotFound when there was no item.
    virtual KeychainStatus remove(const std::string& service, const std::string& account) = 0;
    // False once what is written here lasts only as long as this process
    // (no lasting store could be reached).
    virtual bool lasting() const { return true; }
};

}  // namespace quillmorne::platform
