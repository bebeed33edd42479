// The app's credential store without a reachable Secret Service: the sign-in
// is kept for the process only.

#include <gtest/gtest.h>

#include "platform/secret_service/secret_service_keychain.h"
#include "support/scoped_env.h"

namespace quillmorne::platform::secret_service {
namespace {

TEST(SystemKeychain, WithoutASecretServiceKeepsSecretsInMemory) {
    testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS",
                           std::string("unix:path=/nonexistent/qm-bus"));
    testing::ScopedEnv display("DISPLAY", std::nullopt);
    auto keychain = make_system_keychain();
    EXPECT_TRUE(keychain->lasting());  // nothing tried yet
    EXPECT_EQ(keychain->read("quillmorne Desktop", "a").status, KeychainStatus::NotFound);
    // The account page says so: the sign-in lasts for this run only.
    EXPECT_FALSE(keychain->lasting());
    EXPECT_EQ(keychain->write("quillmorne Desktop", "a", "secret-one"), KeychainStatus::Ok);
    EXPECT_EQ(keychain->write("quillmorne Desktop", "a", "secret-two"), KeychainStatus::Ok);
    EXPECT_EQ(keychain->write("quillmorne Desktop", "b", "other"), KeychainStatus::Ok);
    auto read = keychain->read("quillmorne Desktop", "a");
    EXPECT_EQ(read.status, KeychainStatus::Ok);
    EXPECT_EQ(read.secret, "secret-two");
    EXPECT_EQ(keychain->remove("quillmorne Desktop", "a"), KeychainStatus::Ok);
    EXPECT_EQ(keychain->remove("quillmorne Desktop", "a"), KeychainStatus::NotFound);
    EXPECT_EQ(keychain->read("quillmorne Desktop", "b").secret, "other");
    // A new process (a new store) starts empty: nothing went to a file.
    EXPECT_EQ(make_system_keychain()->read("quillmorne Desktop", "b").status,
              KeychainStatus::NotFound);
}

}  // namespace
}  // namespace quillmorne::platform::secret_service
