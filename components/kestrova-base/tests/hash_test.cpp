/*
 * Checks SHA-256 digests against known test vectors and through three routes: one call on a whole
 * string, a hasher fed in pieces, and a file read from disk. The one-call form is the reference
 * for the large file. File tests work in a temporary folder that the fixture makes before a test
 * and removes after it.
 */
#include "kestrova/base/hash.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kestrova::base {
namespace {

constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), kEmptyDigest);
  EXPECT_EQ(sha256_hex("abc"), kAbcDigest);
  // These 56 bytes leave no room in a 64-byte block for the padding byte and the 8-byte length, so
  // a second block is needed.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, PiecesGiveTheDigestOfTheWholeAndTheHasherCanBeReused) {
  Sha256 hasher;
  hasher.update("a");
  hasher.update("");
  hasher.update("bc");
  EXPECT_EQ(hasher.finish_hex(), kAbcDigest);
  // Finishing also resets the hasher, so a second finish without updates gives the digest of no
  // input.
  EXPECT_EQ(hasher.finish_hex(), kEmptyDigest);
  EXPECT_EQ(to_hex_lower(std::string("\x00\xAB\xFF", 3)), "00abff");
}

class Sha256File : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("kestrova-hash-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
};

TEST_F(Sha256File, DigestsContentLargerThanOneReadBuffer) {
  std::string content;
  // The pattern repeats every 251 bytes, so it does not line up with power-of-two buffers, and a
  // lost or swapped buffer would change the digest.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>(i * 7 % 251);
  const auto path = folder_ / "data.bin";
  // The temporary stream closes at the end of this statement, so the content is flushed before the
  // file is read back.
  std::ofstream(path, std::ios::binary) << content;
  EXPECT_EQ(sha256_file_hex(path), sha256_hex(content));

  const auto empty = folder_ / "empty";
  std::ofstream(empty, std::ios::binary).close();
  EXPECT_EQ(sha256_file_hex(empty), kEmptyDigest);
}

TEST_F(Sha256File, MissingFileOrFolderIsAnError) {
  const auto missing = sha256_file_hex(folder_ / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().empty());

  const auto folder = sha256_file_hex(folder_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_FALSE(folder.error().empty());
}

}  // namespace
}  // namespace kestrova::base
