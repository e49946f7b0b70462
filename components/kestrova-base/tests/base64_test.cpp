#include "kestrova/base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrova::base {
namespace {

TEST(Base64, Rfc4648Vectors) {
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
  for (const auto& text : refused) EXPECT_FALSE(base64_decode(text).has_value()) << testing::PrintToString(text);
}

}  // namespace
}  // namespace kestrova::base
