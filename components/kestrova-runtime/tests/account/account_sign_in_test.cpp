// The stored sign-in's failures, made real through the in-memory credential
// backend, the pending-scan look-ups and the signed-out check.

#include "kestrova/runtime/account/account.hpp"

#include <gtest/gtest.h>

#include "kestrova/runtime/profiles/credential_store.hpp"

namespace kestrova::runtime::account {
namespace {

using platform::credentials::MemoryBackend;

// Exercises the client's local side with no service configured: what it reads and writes through
// the credential store, and the scan proofs it holds in memory. Failures are set on the shared
// backend state, which the backends made by the store's factory consult, so the production calls
// meet them as real refusals. The client keeps a pointer to the store and is therefore declared
// after it. The signed-out check uses none of this state and depends on its argument alone.
class AccountSignInTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryBackend::Shared> shared_ = std::make_shared<MemoryBackend::Shared>();
  credential_store::CredentialStore store_{[shared = shared_] { return std::make_unique<MemoryBackend>(shared); }};
  AccountClient client_{"instance-1", Unconfigured{}, &store_};
  const AccountSession session_{{"a", "p", "c"}, "e"};
};

TEST_F(AccountSignInTest, StoreFailuresHaveTheirTexts) {
  struct Case {
    const char* name;
    MemoryBackend::Failures failures;
    // A plain function pointer, so the lambdas in the table cannot capture and get the client and
    // session as arguments. They return ok on unexpected success, which then shows up as a
    // mismatch with the expected text.
    std::string (*run)(AccountClient&, const AccountSession&);
    std::string expected;
  };
  // The client identity appears twice because it can fail at two steps: when the store cannot be
  // read, and when reading finds nothing and the new identity cannot be saved. The second case
  // therefore leaves reading intact.
  const std::vector<Case> cases = {
      {"save refused", {.write = 5},
       [](AccountClient& c, const AccountSession& s) {
         auto r = save_local_blocking(c, s);
         return r ? std::string("ok") : r.error().message;
       },
       "无法保存本地账号"},
      {"load unreadable", {.read = 5},
       [](AccountClient& c, const AccountSession&) {
         auto r = load_local_blocking(c);
         return r ? std::string("ok") : r.error().message;
       },
       "无法读取本地账号"},
      {"identity unreadable", {.read = 5},
       [](AccountClient& c, const AccountSession&) {
         auto r = c.client_identity_blocking();
         return r ? std::string("ok") : r.error().message;
       },
       "无法读取客户端标识。"},
      {"identity not stored", {std::nullopt, 5, std::nullopt},
       [](AccountClient& c, const AccountSession&) {
         auto r = c.client_identity_blocking();
         return r ? std::string("ok") : r.error().message;
       },
       "无法保存客户端标识。"},
      {"credential unreadable", {.read = 5},
       [](AccountClient& c, const AccountSession&) {
         auto r = c.credentials_blocking();
         return r ? std::string("ok") : r.error().message;
       },
       "无法读取登录凭据，请稍后重试。"},
  };
  for (const auto& c : cases) {
    shared_->failures = c.failures;
    EXPECT_EQ(c.run(client_, session_), c.expected) << c.name;
    // Cleared within the loop so that one case's failure does not carry over into the next.
    shared_->failures = {};
    // Nothing was written on failure.
    EXPECT_TRUE(shared_->items.empty()) << c.name;
  }
}

TEST_F(AccountSignInTest, ScanProofsComeFromTheirOwnSlot) {
  // Held by shared pointer so that the last check can compare the object itself and not just its
  // text.
  auto proof = std::make_shared<const base::SecretText>(std::string("pf-1"));
  client_.set_sign_in_scan(CreatedScan{proof, WechatScan{"scan-1", "waiting", "t", std::nullopt}});
  EXPECT_EQ((*client_.sign_in_scan_proof("scan-1"))->view(), "pf-1");
  // The scan sits in the sign-in slot, so the binding look-up must miss it even with the right id.
  EXPECT_EQ(client_.binding_scan_proof("scan-1").error(), AccountError::local("二维码已失效，请重新获取。"));
  // Ids are compared exactly; a difference in case counts as another scan.
  EXPECT_EQ(client_.sign_in_scan_proof("SCAN-1").error(), AccountError::local("二维码已失效，请重新获取。"));
  // Copies share the proof and not later changes of the slots.
  AccountClient copy = client_;
  client_.set_sign_in_scan(std::nullopt);
  EXPECT_EQ(client_.sign_in_scan_proof("scan-1").error().message, "二维码已失效，请重新获取。");
  // The copy was made before the slot was cleared and still holds the scan. Equal addresses show
  // that the secret was shared and not duplicated.
  EXPECT_EQ((*copy.sign_in_scan_proof("scan-1")).get(), proof.get());
}

TEST_F(AccountSignInTest, SignedOutOnlyAsTheGuest) {
  EXPECT_TRUE(require_signed_out("guest"));
  // A 64-character name and the capitalised Guest are refused alike, because the comparison with
  // guest is exact.
  EXPECT_EQ(require_signed_out(std::string(64, 'a')).error(), AccountError::local("请先退出当前账号。"));
  EXPECT_EQ(require_signed_out("Guest").error().message, "请先退出当前账号。");
}

}  // namespace
}  // namespace kestrova::runtime::account
