// The stored sign-in against a real Secret Service: gnome-keyring in a
// private D-Bus session (tests/support/with-keyring runs this program).

#include "kestrova/runtime/account/account.hpp"

#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/base/ids.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"

namespace kestrova::runtime::account {
namespace {

// Uses the real credential store, with no store in memory passed in. The tests share one instance
// name and so the same entries, and they delete nothing. A test that expects an entry to be absent
// therefore has to run before those that write it, or in a keyring of its own.
class AccountKeyringTest : public ::testing::Test {
 protected:
  // Skipping in SetUp also keeps the test body from running, so no entry is read or written
  // outside the private session.
  void SetUp() override {
    // Never against the user's own keyring.
    if (std::getenv("KESTROVA_PRIVATE_KEYRING") == nullptr) GTEST_SKIP() << "runs under tests/support/with-keyring";
  }

  // Unconfigured: the stored sign-in needs no service.
  AccountClient client_ = AccountClient("instance-keyring", Unconfigured{});
  const AccountSession session_{{"a-1", "138****0000", "2026-01-01T00:00:00Z"}, "2026-02-01T00:00:00Z"};
};

TEST_F(AccountKeyringTest, TheLocalRecordIsStoredByteForByteAndReadBack) {
  // A record that was never stored is a success holding no value, not an error; the dereference
  // goes through the result only.
  EXPECT_EQ(*load_local_blocking(client_), std::nullopt);
  ASSERT_TRUE(save_local_blocking(client_, session_));
  auto stored = credential_store::read(client_.credential_target() + "/profile");
  ASSERT_TRUE(stored && *stored);
  // Compares the raw text, so the order of the keys and the absence of spaces are part of the
  // stored format.
  EXPECT_EQ((*stored)->view(),
            R"({"account":{"id":"a-1","phone_masked":"138****0000","created_at":"2026-01-01T00:00:00Z"},)"
            R"("expires_at":"2026-02-01T00:00:00Z"})");
  EXPECT_EQ(*load_local_blocking(client_), session_);

  // A record with a key it does not know still reads.
  ASSERT_TRUE(credential_store::write(client_.credential_target() + "/profile",
                                      R"({"account":{"id":"a-1","phone_masked":"138****0000","created_at":"2026-01-01T00:00:00Z"},)"
                                      R"("expires_at":"2026-02-01T00:00:00Z","extra":true})"));
  EXPECT_EQ(*load_local_blocking(client_), session_);
}

// The text tok-123 is not JSON. The load has to report a damaged record, not treat it as a missing
// one.
TEST_F(AccountKeyringTest, ATokenInTheRecordEntryIsACorruptRecord) {
  ASSERT_TRUE(credential_store::write(client_.credential_target() + "/profile", "tok-123"));
  EXPECT_EQ(load_local_blocking(client_).error(), AccountError::local("本地账号记录损坏，请重新登录"));
  // Left in place for the next sign-in to overwrite.
  EXPECT_EQ((*credential_store::read(client_.credential_target() + "/profile"))->view(), "tok-123");
}

// Eight threads ask for an identity that does not exist yet, and all have to come back with the
// one that was stored.
TEST_F(AccountKeyringTest, SimultaneousFirstCallsStoreOneIdentity) {
  std::vector<std::string> identities(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < identities.size(); ++i) {
    // Each thread has its own copy of the client, so the agreement cannot rest on the state of a
    // single object.
    AccountClient copy = client_;
    threads.emplace_back([copy, &identities, i] {
      auto identity = copy.client_identity_blocking();
      // The vector has its full size before the threads start, so each writes only its own element
      // and needs no lock. An error message stored here would fail the UUID check below.
      identities[i] = identity ? *identity : identity.error().message;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<std::string>(identities.begin(), identities.end()).size(), 1u);
  EXPECT_TRUE(base::is_uuid(identities.front())) << identities.front();
  EXPECT_EQ((*credential_store::read(client_.credential_target() + "/installation"))->view(), identities.front());
  EXPECT_EQ(*client_.client_identity_blocking(), identities.front());
}

// A new identity is made only when no entry exists. The stored "x" is no UUID, yet it is returned
// as it stands.
TEST_F(AccountKeyringTest, AStoredIdentityComesBackUnchecked) {
  ASSERT_TRUE(credential_store::write(client_.credential_target() + "/installation", "x"));
  EXPECT_EQ(*client_.client_identity_blocking(), "x");
}

// The token lies under the credential target itself, while the record and the identity use that
// target with a suffix.
TEST_F(AccountKeyringTest, TheTokenEntryIsTheCredential) {
  EXPECT_EQ(*client_.credentials_blocking(), std::nullopt);
  ASSERT_TRUE(credential_store::write(client_.credential_target(), "tok-abc"));
  EXPECT_EQ((*client_.credentials_blocking())->view(), "tok-abc");
  // Another instance sees none of it.
  EXPECT_EQ(*AccountClient("instance-other", Unconfigured{}).credentials_blocking(), std::nullopt);
}

}  // namespace
}  // namespace kestrova::runtime::account
