// The product credential cleanup over the memory backend, for the failures the real service cannot
// be made to give; the real service's cases run under gnome-keyring (apps/setup/tests/keyring).

#include "kestrova/install/credentials.hpp"

#include <gtest/gtest.h>

#include "kestrova/base/hash.hpp"

namespace kestrova::install::credentials {
namespace {

using platform::credentials::MemoryBackend;

// Starts with three items of one instance and one of another. The tests look into the store and
// set its failures through shared_, which the backend works on too.
class MemoryCleanup : public ::testing::Test {
 protected:
  MemoryCleanup() {
    const std::string prefix = credential_target_prefix("fixture-a");
    for (const char* name : {"account/1", "model/2", "provider/3"}) shared_->items[prefix + name] = "secret";
    shared_->items[credential_target_prefix("fixture-b") + "model/1"] = "other";
  }
  std::size_t left_of(std::string_view instance) const {
    std::size_t count = 0;
    // The comparison adds 1 or 0 to the count.
    for (const auto& [target, secret] : shared_->items) count += target.starts_with(credential_target_prefix(instance));
    return count;
  }

  // Must stay declared before backend_, which is built from it.
  std::shared_ptr<MemoryBackend::Shared> shared_ = std::make_shared<MemoryBackend::Shared>();
  MemoryBackend backend_{shared_};
};

TEST(CredentialPrefix, IsTheRootTheInstanceDigestAndASlash) {
  for (std::string_view instance : {"fixture-a", "", "产品-1"}) {
    const std::string prefix = credential_target_prefix(instance);
    // The digest has a fixed length, so the prefix is equally long for an empty, a short or a
    // non-ASCII instance.
    EXPECT_EQ(prefix.size(), kPrefixLength);
    EXPECT_EQ(prefix, "Kestrova/v3/" + base::sha256_hex(instance) + "/");
  }
  // The loop above hashes with the same function on the expecting side and would not notice a
  // change in it, so one digest is written out.
  EXPECT_EQ(credential_target_prefix(""),
            "Kestrova/v3/e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855/");
}

TEST_F(MemoryCleanup, RemovesTheInstancesItemsOnly) {
  ASSERT_TRUE(clean_product_credentials("fixture-a", backend_));
  EXPECT_EQ(left_of("fixture-a"), 0u);
  // The other instance's item has the same form after the prefix, so just the prefix keeps it.
  EXPECT_EQ(left_of("fixture-b"), 1u);
  // Again: nothing left to find.
  EXPECT_TRUE(clean_product_credentials("fixture-a", backend_));
}

TEST_F(MemoryCleanup, AFailedSearchRemovesNothing) {
  // The search comes before the first removal, so a failure there leaves the three items
  // untouched.
  shared_->failures.search = 1;
  EXPECT_EQ(clean_product_credentials("fixture-a", backend_), std::unexpected(std::string(kEnumerationFailed)));
  EXPECT_EQ(left_of("fixture-a"), 3u);
}

TEST_F(MemoryCleanup, AFailedRemovalStopsAndKeepsTheRest) {
  // The first removal, of account/1, succeeds and the second fails; provider/3 is then not tried.
  // The setting is not reset before the later run, which succeeds all the same.
  shared_->failures.failing_removal = 2;
  EXPECT_EQ(clean_product_credentials("fixture-a", backend_), std::unexpected(std::string(kRemovalFailed)));
  const std::string prefix = credential_target_prefix("fixture-a");
  EXPECT_FALSE(shared_->items.contains(prefix + "account/1"));
  EXPECT_TRUE(shared_->items.contains(prefix + "model/2"));
  EXPECT_TRUE(shared_->items.contains(prefix + "provider/3"));
  // A later run finishes the work.
  EXPECT_TRUE(clean_product_credentials("fixture-a", backend_));
  EXPECT_EQ(left_of("fixture-a"), 0u);
}

}  // namespace
}  // namespace kestrova::install::credentials
