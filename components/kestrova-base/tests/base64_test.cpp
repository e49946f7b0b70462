/*
 * Checks Base64 encoding and strict decoding against fixed pairs, round trips and malformed input.
 * The plain decoder only has to refuse bad text, while the checked one must also give the exact
 * reason and, for a bad symbol, its code and offset.
 */
#include "kestrova/base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrova::base {
namespace {

TEST(Base64, Rfc4648Vectors) {
  // The last pair reaches the two symbols outside letters and digits: FB FF splits into 62, 63 and
  // 60, which gives "+/8=".
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},       {"fo", "Zm8="},     {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // The lengths are 0, 85, 170 and 255. Divided by 3, the last three leave 1, 2 and 0, so each
  // form of padding occurs.
  for (std::size_t length = 0; length <= bytes.size(); length += 85) {
    const std::string piece = bytes.substr(0, length);
    EXPECT_EQ(base64_decode(base64_encode(piece)), piece) << length;
  }
}

TEST(Base64, DecodingIsStrict) {
  const std::vector<std::string> refused = {
      "Zg",        // padding missing
      "Zg=",       // length not a multiple of 4
      "Zh==",      // unused bits of the last digit set
      "Zm9=",      // same with one pad
      "Z===",      // three pads
      "====",
      "=Zg=",      // pad at the front
      "Zg==Zg==",  // pad before the end
      "Zm=v",
      "Zm9v\n",
      "Zm9v\r\nZm9v",
      "Zm-v",      // URL-safe alphabet
      "Zm_v",
      "Zm9v YmFy",
      std::string("Zm\0v", 4),
  };
  // PrintToString shows line feeds and NUL bytes as escapes, so the failing input can be told from
  // its neighbours.
  for (const auto& text : refused) EXPECT_FALSE(base64_decode(text).has_value()) << testing::PrintToString(text);
}

TEST(Base64, ARefusalSaysWhy) {
  // In "Zh==" the 'h' stands for 33, binary 100001. One byte uses only its top two bits, so the
  // set low bit is refused, with the character code 104 and offset 1. A single leftover symbol, as
  // in "Zm9vY", holds just 6 bits and is reported as a bad length, not as missing padding.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"====", "Invalid padding"},
      {"Zm9vY", "Invalid input length."},
      {"Z===", "Invalid input length."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"=Zg=", "Invalid symbol 61, offset 0."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {std::string("Zm\0v", 4), "Invalid symbol 0, offset 2."},
  };
  for (const auto& [text, reason] : cases) {
    auto decoded = base64_decode_checked(text);
    ASSERT_FALSE(decoded) << testing::PrintToString(text);
    EXPECT_EQ(decoded.error(), reason) << testing::PrintToString(text);
  }
  EXPECT_EQ(base64_decode_checked("Zm9vYg==").value_or("?"), "foob");
  EXPECT_EQ(base64_decode_checked("").value_or("?"), "");
}

}  // namespace
}  // namespace kestrova::base
