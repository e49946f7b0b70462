// The credential store against a real Secret Service: gnome-keyring in a
// private D-Bus session (tests/support/with-keyring runs this program).

#include "kestrova/runtime/profiles/credential_store.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace kestrova::runtime::credential_store {
namespace {

// Drives the store's free read, write and remove functions against a running keyring and compares
// what comes back byte for byte. Targets are this prefix plus a name, and the tests use different
// names, since some entries are left in the keyring when a test ends.
constexpr std::string_view kPrefix = "Kestrova/v3/0000000000000000000000000000000000000000000000000000000000000000/";

std::string target(std::string_view name) { return std::string(kPrefix) + std::string(name); }
// Success becomes an empty text, so a comparison with "" prints the store's message when it fails.
std::string write_error(const WriteResult& result) { return result ? "" : result.error(); }

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never against the user's own keyring.
    if (std::getenv("KESTROVA_PRIVATE_KEYRING") == nullptr) GTEST_SKIP() << "runs under tests/support/with-keyring";
  }
};

TEST_F(KeyringTest, SecretsAreKeptByteForByteAndChecked) {
  const std::string longest(kMaxSecretBytes, 'k');
  ASSERT_EQ(write_error(write(target("model/a/b/c"), longest)), "");
  EXPECT_EQ((*read(target("model/a/b/c")))->view(), longest);
  const std::string chinese = "密钥-sk-测试";
  ASSERT_EQ(write_error(write(target("model/a/b/d"), chinese)), "");
  EXPECT_EQ((*read(target("model/a/b/d")))->view(), chinese);

  // One byte over the limit, nothing at all, and three control characters. U+0085 is two bytes in
  // UTF-8, 0xC2 0x85, so looking only for bytes below 0x20 would let it pass.
  for (const std::string& refused : {std::string(kMaxSecretBytes + 1, 'k'), std::string(), std::string("a\tb"),
                                    std::string("a\nb"), std::string("a\u0085b")}) {
    EXPECT_EQ(write_error(write(target("model/a/b/c"), refused)), kInvalidSecretMessage) << refused.size();
  }
  // Five refused writes to this target have left the earlier secret in place.
  EXPECT_EQ((*read(target("model/a/b/c")))->view(), longest);
}

TEST_F(KeyringTest, UnwrittenTargetsReadAsNothingAndDeleteAsDone) {
  auto never = read(target("account/never"));
  ASSERT_TRUE(never) << never.error();
  // Two layers: the read itself succeeded, and the optional inside it is empty.
  EXPECT_FALSE(*never);
  EXPECT_TRUE(remove(target("account/never")));

  ASSERT_TRUE(write(target("account/x"), "first"));
  ASSERT_TRUE(write(target("account/x"), "second"));
  EXPECT_EQ((*read(target("account/x")))->view(), "second");
  EXPECT_TRUE(remove(target("account/x")));
  EXPECT_FALSE(*read(target("account/x")));
}

TEST_F(KeyringTest, BytesThatAreNotUtf8ReadAsABadEncoding) {
  // Planted past the store's own check, straight through the service.
  auto service = platform::credentials::secret_service();
  // The service takes these bytes as they are; 0xFF occurs nowhere in valid UTF-8, so the refusal
  // has to come from the store's read.
  ASSERT_TRUE(service->write(target("provider/x/y/z"), "\xff\xfe"));
  auto stored = read(target("provider/x/y/z"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), kBadEncodingMessage);
}

}  // namespace
}  // namespace kestrova::runtime::credential_store
