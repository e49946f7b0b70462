// The product credential cleanup against the real Secret Service (gnome-keyring in a private
// session, tests/support/with-keyring): the items are stored by the runtime's credential store
// under the targets the runtime itself builds, and cleaned in-process and through the program.

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include "kestrova/install/credentials.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/gateway/provider_connections.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/platform/credentials.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/test_support/keyring_lock.hpp"
#include "kestrova/test_support/setup_fixture.hpp"

namespace kestrova::setup {
namespace {

namespace fs = std::filesystem;
namespace credential_store = runtime::credential_store;
using install::credentials::credential_target_prefix;

// A schema of another type of credential, with the same attribute.
const SecretSchema* other_schema() {
  // Static, because callers keep using the pointer after the return. The entry with the null name
  // ends the attribute list.
  static const SecretSchema schema = {
      "app.kestrova.desktop.Other",
      SECRET_SCHEMA_NONE,
      {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Stores an item that shares the attribute name with the product's items but not their schema. The
// error's message is read only when the assertion fails, so a null `error` is never dereferenced.
// A fatal failure here leaves this helper alone; the caller goes on with the test marked as
// failed.
void store_other(const std::string& target) {
  GError* error = nullptr;
  secret_password_store_sync(other_schema(), SECRET_COLLECTION_DEFAULT, "other", "secret", nullptr, &error, "target",
                             target.c_str(), nullptr);
  ASSERT_EQ(error, nullptr) << error->message;
}

// Looks up with the other schema, so a product item with the same target would not be taken for
// this one. The text found is not compared: being there is enough.
bool other_stored(const std::string& target) {
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(other_schema(), nullptr, &error, "target", target.c_str(), nullptr);
  const bool stored = found != nullptr;
  secret_password_free(found);
  return stored;
}

// A read that fails is reported as a test failure as well as answered with false. Otherwise an
// EXPECT_FALSE(stored(...)) after a cleanup would pass on a broken keyring.
bool stored(const std::string& target) {
  auto read = credential_store::read(target);
  EXPECT_TRUE(read) << read.error();
  return read && read->has_value();
}

// The targets the runtime stores for `instance`: the account token and its companions, a model key
// and a provider connection.
std::vector<std::string> runtime_targets(const std::string& instance) {
  // The client is left unconfigured, since it is only asked for the name of its target.
  const runtime::account::AccountClient account(instance, runtime::account::Unconfigured{});
  return {account.credential_target(), account.credential_target() + "/profile",
          runtime::models::credential_target(instance, "profile-1", "model-1", "v1"),
          runtime::provider_connections::credential_target(instance, "scope-1", "provider-1")};
}

class KeyringCleanup : public ::testing::Test {
 protected:
  // Stores four product items for each of two instances, then two decoys for fixture-a. The items
  // of fixture-b show whether a cleanup goes beyond its instance, the decoys whether it goes by
  // more than a loose match of the target.
  void SetUp() override {
    targets_a_ = runtime_targets("fixture-a");
    targets_b_ = runtime_targets("fixture-b");
    for (const auto* targets : {&targets_a_, &targets_b_}) {
      for (const std::string& target : *targets) ASSERT_TRUE(credential_store::write(target, "secret"));
    }
    // Under fixture-a's prefix but not its items: another type, and another letter case.
    const std::string prefix = credential_target_prefix("fixture-a");
    // The target does begin with the prefix, so only the schema tells this item from a product
    // one.
    foreign_ = prefix + "other/1";
    store_other(foreign_);
    std::string upper = prefix;
    // The lambda takes unsigned char because toupper is undefined for negative values other than
    // EOF.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    cased_ = upper + "model/1";
    ASSERT_TRUE(credential_store::write(cased_, "cased"));
  }
  // The tests share one keyring, so whatever SetUp stored has to go again. The two cleanups cannot
  // reach the decoys, which is the very thing the tests check, so each decoy is removed by its own
  // target. Results are dropped, as a test may have removed the items already.
  void TearDown() override {
    (void)install::credentials::clean_product_credentials("fixture-a");
    (void)install::credentials::clean_product_credentials("fixture-b");
    (void)credential_store::remove(cased_);
    // Needs the schema the item was stored with. The error is freed only when one was set, since
    // g_error_free expects a real error.
    GError* error = nullptr;
    secret_password_clear_sync(other_schema(), nullptr, &error, "target", foreign_.c_str(), nullptr);
    if (error != nullptr) g_error_free(error);
  }

  // The full outcome of cleaning fixture-a: its four items gone, the four of fixture-b and both
  // decoys still there. It reads the items, so the keyring must be unlocked when it is called.
  void expect_only_fixture_a_gone() {
    for (const std::string& target : targets_a_) EXPECT_FALSE(stored(target)) << target;
    for (const std::string& target : targets_b_) EXPECT_TRUE(stored(target)) << target;
    EXPECT_TRUE(stored(cased_));
    EXPECT_TRUE(other_stored(foreign_));
  }

  // The provider connection's target carries a fresh id: built once.
  std::vector<std::string> targets_a_, targets_b_;
  // Stored under the other schema, so it is checked with other_stored; `cased_` is a product item
  // and is checked with stored.
  std::string foreign_;
  std::string cased_;
};

// Cleanup finds items by this prefix alone, so a target built by the runtime without it would stay
// behind after an uninstall.
TEST(KeyringPrefix, BeginsEveryTargetTheRuntimeBuilds) {
  for (const std::string& target : runtime_targets("fixture-a")) {
    EXPECT_TRUE(target.starts_with(credential_target_prefix("fixture-a"))) << target;
  }
  // Pins the length, so that a change in the prefix's form fails here even if the runtime's
  // targets change along with it.
  EXPECT_EQ(credential_target_prefix("fixture-a").size(), 77u);
}

// An empty instance name is accepted in the same way as one without items.
TEST(KeyringPrefix, NothingStoredIsSuccess) {
  EXPECT_TRUE(install::credentials::clean_product_credentials("fixture-nothing"));
  EXPECT_TRUE(install::credentials::clean_product_credentials(""));
}

TEST_F(KeyringCleanup, RemovesTheInstancesProductItemsOnly) {
  ASSERT_TRUE(install::credentials::clean_product_credentials("fixture-a"));
  expect_only_fixture_a_gone();
}

// The first run differs from the second only in the capital F. Because it must leave all four
// items in place, the second run's removals can be put down to the exact name.
TEST_F(KeyringCleanup, TheProgramCleansAnAcceptanceInstanceOnly) {
  test_support::TemporaryFolder work;
  const test_support::SetupRunner runner(KESTROVA_SETUP_PATH, work.path());
  const auto refused = runner.run_with_result({"fixture-credentials", "--instance", "Fixture-a"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.result()->at("error"), "仅允许清理明确的验收实例");
  for (const std::string& target : targets_a_) EXPECT_TRUE(stored(target)) << target;

  const auto cleaned = runner.run_with_result({"fixture-credentials", "--instance", "fixture-a"});
  ASSERT_EQ(cleaned.exit_code, 0) << cleaned.err;
  EXPECT_EQ(cleaned.result()->at("status"), "ok");
  expect_only_fixture_a_gone();
}

// The items the service lists under a prefix, locked or not: the search unlocks nothing.
std::vector<std::string> listed(const std::string& prefix) {
  // Sorted so that two listings compare equal whatever order the service answers in. A failed
  // search is reported and gives an empty list.
  auto targets = platform::credentials::secret_service()->targets_with_prefix(prefix);
  EXPECT_TRUE(targets);
  if (!targets) return {};
  std::ranges::sort(*targets);
  return *targets;
}

// While the keyring is locked the items are compared through listed, not stored. The count of four
// before the lock also shows that neither decoy is listed under the prefix.
TEST_F(KeyringCleanup, ALockedKeyringThatCannotBeUnlockedFailsAndKeepsTheItems) {
  const std::string prefix = credential_target_prefix("fixture-a");
  const auto before = listed(prefix);
  ASSERT_EQ(before.size(), targets_a_.size());
  ASSERT_EQ(test_support::keyring_lock::lock_default(), "");
  // Comparing the whole result checks both that the call failed and which message it gave.
  EXPECT_EQ(install::credentials::clean_product_credentials("fixture-a"),
            install::credentials::TextResult<>(std::unexpected(std::string("部分本产品凭据未能清除，请重试"))));
  test_support::TemporaryFolder work;
  const test_support::SetupRunner runner(KESTROVA_SETUP_PATH, work.path());
  const auto refused = runner.run_with_result({"fixture-credentials", "--instance", "fixture-a"});
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_EQ(refused.result()->at("error"), "部分本产品凭据未能清除，请重试");
  // Taken after both the in-process and the program's attempt: neither may have removed a part of
  // the items before failing.
  EXPECT_EQ(listed(prefix), before);

  // Unlocked, the same command removes them.
  ASSERT_EQ(test_support::keyring_lock::unlock_default(), "");
  const auto cleaned = runner.run_with_result({"fixture-credentials", "--instance", "fixture-a"});
  ASSERT_EQ(cleaned.exit_code, 0) << cleaned.err;
  expect_only_fixture_a_gone();
}

}  // namespace
}  // namespace kestrova::setup
