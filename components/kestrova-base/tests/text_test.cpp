#include "kestrova/base/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::base {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct ValidateCase {
  const char* name;
  std::string text;
  std::size_t max;
  std::optional<std::string> expected;  // nullopt: refused
};

TEST(ValidateText, TrimsCountsAndRefuses) {
  const std::vector<ValidateCase> cases = {
      {"60 Chinese characters with max 60", repeat("研", 60), 60, repeat("研", 60)},
      {"61 Chinese characters with max 60", repeat("研", 61), 60, std::nullopt},
      {"spaces around two characters with max 2", "  研究  ", 2, "研究"},
      {"tab and line feed trimmed before counting", "\t研究\n", 2, "研究"},
      {"ideographic space trimmed", "\u3000研究\u3000", 2, "研究"},
      {"other White_Space trimmed", "\r\v\f\u0085\u00A0\u1680研究\u2000\u200A\u2028\u2029\u202F\u205F", 2, "研究"},
      {"inner white space kept and counted", " a b ", 3, "a b"},
      {"inner white space over the limit", " a  b ", 3, std::nullopt},
      {"zero-width space is not white space", "\u200B", 1, "\u200B"},
      {"NUL in the middle", "研\0究"s, 10, std::nullopt},
      {"NUL at the end inside spaces", "研\0 "s, 10, std::nullopt},
      {"spaces only", "   ", 10, std::nullopt},
      {"white space of several kinds only", "\t\u3000\n", 10, std::nullopt},
      {"empty", "", 10, std::nullopt},
      {"ill-formed UTF-8", "a\xFF", 10, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = validate_text(c.text, c.max);
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(*result, *c.expected) << c.name;
    } else {
      EXPECT_FALSE(result.has_value()) << c.name;
    }
  }
}

TEST(ValidateText, AnswersAViewIntoTheGivenText) {
  const std::string text = "  名称 ";
  const auto result = validate_text(text, text_limits::kName);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->data(), text.data() + 2);
  EXPECT_EQ(kInvalidTextMessage, "内容为空、过长或包含无效字符");
}

TEST(WhiteSpace, MatchesIcuOverEveryCodePoint) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(is_white_space(c), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c)))) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(WhiteSpace, EveryWhiteSpaceCharacterIsTrimmedAtBothEnds) {
  for (char32_t c = 0; c < 0x10000; ++c) {
    if (!is_white_space(c)) continue;
    std::string space;
    append_utf8(space, c);
    const std::string text = space + "x" + space + "y" + space;
    EXPECT_EQ(trim_white_space(text), "x" + space + "y") << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_TRUE(is_blank(space + space)) << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_EQ(split_white_space(text), (std::vector<std::string_view>{"x", "y"})) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(WhiteSpace, TrimStopsAtIllFormedBytes) {
  EXPECT_EQ(trim_white_space(" \xE3\x80 "), "\xE3\x80");  // a cut-off U+3000 is no white space
  EXPECT_EQ(trim_white_space("\x80\x80\x80"), "\x80\x80\x80");
  EXPECT_TRUE(split_white_space("").empty());
  EXPECT_TRUE(split_white_space(" \u3000\t").empty());
  EXPECT_FALSE(is_blank("\u200B"));
}

TEST(Utf8, EveryScalarRoundTrips) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string encoded;
    append_utf8(encoded, c);
    const auto decoded = decode_scalar(encoded);
    ASSERT_TRUE(decoded.has_value()) << std::hex << static_cast<std::uint32_t>(c);
    ASSERT_EQ(decoded->scalar, c);
    ASSERT_EQ(decoded->length, encoded.size());
  }
}

TEST(Utf8, IllFormedSequencesAreRefused) {
  const std::vector<std::string_view> ill_formed = {
      "\x80",              // continuation without a lead
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong
      "\xE0\x80\x80",      // overlong three bytes
      "\xF0\x80\x80\x80",  // overlong four bytes
      "\xED\xA0\x80",      // surrogate U+D800
      "\xED\xBF\xBF",      // surrogate U+DFFF
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // lead byte that is never used
      "\xFF",
      "\xE4\xB8",          // cut-off 研
      "\xE4\x41\x80",      // lead followed by ASCII
  };
  for (const auto bytes : ill_formed) {
    EXPECT_FALSE(decode_scalar(bytes).has_value()) << testing::PrintToString(bytes);
    EXPECT_FALSE(is_valid_utf8("ok"s + std::string(bytes)));
  }
  EXPECT_TRUE(is_valid_utf8("研究 😀 \u00E9"));
  EXPECT_TRUE(is_valid_utf8(""));
}

// The fast check agrees with decoding scalar by scalar on every one- and
// two-byte text, on every lead byte with every second byte, and wherever a
// run of ASCII before the sequence ends.
TEST(Utf8, ValidityAgreesWithDecoding) {
  const auto by_decoding = [](std::string_view text) {
    while (!text.empty()) {
      const auto decoded = decode_scalar(text);
      if (!decoded) return false;
      text.remove_prefix(decoded->length);
    }
    return true;
  };
  std::vector<std::string> texts;
  for (int a = 0; a < 256; ++a) {
    texts.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) {
      const std::string two{static_cast<char>(a), static_cast<char>(b)};
      texts.push_back(two);
      if (a >= 0xE0) {
        for (const char c : {'\x41', '\x80', '\xBF', '\xC0'}) {
          texts.push_back(two + c);
          texts.push_back(two + c + '\x80');
          texts.push_back(two + c + '\xBF' + "x");
        }
      }
    }
  }
  for (const auto& text : texts) {
    ASSERT_EQ(is_valid_utf8(text), by_decoding(text)) << testing::PrintToString(text);
    // Short texts are checked byte by byte, from 32 bytes on by blocks of
    // 16, from 64 bytes on by blocks of 32 in two lanes: the sequence sits
    // before, across and at the end of a block or a lane.
    for (std::size_t pad : {7u, 8u, 9u, 15u, 16u, 17u, 30u, 31u, 47u, 48u, 62u, 63u, 64u, 79u, 80u}) {
      if (pad > 17 && static_cast<unsigned char>(text[0]) < 0xC0) continue;
      const std::string padded = std::string(pad, 'a') + text + std::string(pad % 8, 'z');
      ASSERT_EQ(is_valid_utf8(padded), by_decoding(padded)) << pad << testing::PrintToString(text);
      const std::string at_end = std::string(pad, 'a') + text;
      ASSERT_EQ(is_valid_utf8(at_end), by_decoding(at_end)) << pad << testing::PrintToString(text);
    }
  }
  // Long mixed texts (ASCII, Chinese, two- and four-byte scalars), whole and
  // with one byte changed.
  std::mt19937 random(20261217);
  const std::vector<std::string> pieces = {"a", "12.5% ", "研", "究", "\u00E9", "😀", "\n", "。"};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const auto length = random() % 200;
    while (text.size() < length) text += pieces[random() % pieces.size()];
    ASSERT_TRUE(is_valid_utf8(text)) << testing::PrintToString(text);
    if (text.empty()) continue;
    text[random() % text.size()] = static_cast<char>(random() % 256);
    ASSERT_EQ(is_valid_utf8(text), by_decoding(text)) << testing::PrintToString(text);
  }
  EXPECT_TRUE(is_valid_utf8(std::string(1000, 'a') + "研究" + std::string(13, 'b')));
  EXPECT_FALSE(is_valid_utf8(std::string(1000, 'a') + "\xE4\xB8"));
}

TEST(Utf8, CountsAndCutsByScalars) {
  EXPECT_EQ(count_scalars("研究abc😀"), 6u);
  EXPECT_EQ(count_scalars(""), 0u);
  EXPECT_EQ(count_scalars("a\xFF\xE4\xB8"), 4u);  // one per ill-formed byte
  EXPECT_EQ(truncate_to_scalars("研究abc", 2), "研究");
  EXPECT_EQ(truncate_to_scalars("研究abc", 99), "研究abc");
  EXPECT_EQ(skip_scalars("研究abc", 2), "abc");
  EXPECT_EQ(skip_scalars("研究abc", 99), "");
  EXPECT_TRUE(contains_nul("a\0"sv));
  EXPECT_FALSE(contains_nul("研究"));
}

TEST(TruncateAtWord, CutsWhereAWordEndsWithinTheLimit) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string cut;
  };
  const Case cases[] = {
      {"动量因子", 4, "动量因子"},                     // not longer: whole
      {"动量因子在样本外还有效吗", 7, "动量因子在样本"},  // the limit falls where 样本 ends
      {"动量因子在样本外还有效吗", 3, "动量"},            // never "动量因" (因子 is one word)
      {"请对比沪深 300 与中证 500 的结果", 8, "请对比沪深"},  // the number kept whole, the space dropped
      {"momentum factor test", 12, "momentum"},
      {"momentum factor test", 15, "momentum factor"},
      {std::string(45, 'x'), 40, std::string(40, 'x')},  // one word longer than the limit
  };
  for (const Case& c : cases) EXPECT_EQ(truncate_at_word(c.text, c.limit), c.cut) << c.text << " / " << c.limit;
}

TEST(LowerCase, FullMappingWithTheRootLocale) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ÀÉ", "àé"},
      {"İ", "i\u0307"},  // full mapping: two characters, not the Turkish dotted i
      {"I", "i"},        // no Turkish rule either
      {"ΑΣ", "ας"},      // final sigma
      {"ÅNGSTRÖM Ǆ", "ångström ǆ"},
      {"MixedCase 研究", "mixedcase 研究"},
      {"", ""},
      {"A\xFF" "B\xE4\xB8", "a\xFF" "b\xE4\xB8"},  // ill-formed bytes copied through
  };
  for (const auto& [text, lower] : cases) EXPECT_EQ(to_lower_full(text), lower) << text;
}

TEST(LowerCase, AsciiLowerChangesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("ÀBC-Xyz İ"), "Àbc-xyz İ");
}

}  // namespace
}  // namespace kestrova::base
