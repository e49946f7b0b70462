/*
 * Exercises the JSON reader at two levels: json::read, which turns a whole text into one value,
 * and Reader, which the caller steps through value by value. Errors are mostly compared as full
 * text, so the tests fix the wording as well as the line and column. With Reader, a begin call
 * opens a container, next_element or next_key moves to the next value, and finish confirms that
 * the text ends there. The last test covers the nesting limit and the skip that ignores it.
 */
#include "kestrova/base/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrova/base/json.hpp"

namespace kestrova::base::json {
namespace {

// The decoded string, or the reader's error text.
std::string string_outcome(std::string_view text) {
  const auto value = json::read<std::string>(text);
  return value ? *value : value.error().text();
}

TEST(JsonReader, Strings) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"("plain 中文")", "plain 中文"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00E9\u4e2d")", "éé中"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"\"\x7f\"", "\x7f"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud83dx")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud83d\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xe4\xb8\"", "invalid unicode code point at line 1 column 2"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(string_outcome(c.text), c.expected) << c.text;
  }
}

// Numbers keep their kind in free values.
TEST(JsonReader, NumberKinds) {
  using Type = nlohmann::json::value_t;
  struct Case {
    std::string text;
    Type type;
    std::string written;
  };
  // Whole numbers stay integers from -9223372036854775808 to 18446744073709551615; one step past
  // either end becomes a double and loses digits. A fraction or an exponent makes a double even
  // when the value is whole, so 1e3 is written back as 1000.0. A number too small for a double
  // becomes 0.0 without an error.
  const std::vector<Case> cases = {
      {"0", Type::number_unsigned, "0"},
      {"-0", Type::number_unsigned, "0"},
      {"7", Type::number_unsigned, "7"},
      {"-1", Type::number_integer, "-1"},
      {"-9223372036854775808", Type::number_integer, "-9223372036854775808"},
      {"18446744073709551615", Type::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", Type::number_float, "1.8446744073709552e19"},
      {"-9223372036854775809", Type::number_float, "-9.223372036854776e18"},
      {"1.0", Type::number_float, "1.0"},
      {"1e3", Type::number_float, "1000.0"},
      {"1E+3", Type::number_float, "1000.0"},
      {"-0.0", Type::number_float, "-0.0"},
      {"2.5e-3", Type::number_float, "0.0025"},
      {"1e-400", Type::number_float, "0.0"},
      {"0.0000e999999999999", Type::number_float, "0.0"},
  };
  for (const auto& c : cases) {
    const auto value = json::read<nlohmann::json>(c.text);
    ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error().text();
    EXPECT_EQ(value->type(), c.type) << c.text;
    EXPECT_EQ(json::to_string(*value), c.written) << c.text;
  }
}

TEST(JsonReader, SyntaxErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"[\n1,\n  x]", "expected value at line 3 column 3"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const auto& [text, expected] : cases) {
    const auto value = json::read<nlohmann::json>(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_EQ(value.error().text(), expected) << text;
  }
}

TEST(JsonReader, FreeObjectKeepsTheLastOfRepeatedKeys) {
  const auto value = json::read<nlohmann::json>(
      R"({"b":1,"a":{"x":1,"x":[2]},"b":"last","c":[[1,{"y":2}],"z"],"c":{"d":[]},"c":[{},[]],)"
      R"("\u0062":[1,2,3,4,5],"é":0,"\u00e9":true,"\n":1})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(json::to_string(*value), R"({"\n":1,"a":{"x":[2]},"b":[1,2,3,4,5],"c":[{},[]],"é":true})");
}

TEST(JsonReader, PullReadingAndSkipping) {
  Reader r(R"( [ {"k": [1, "two", {"deep": null}], "n": -5}, true ] )");
  std::vector<std::string> seen;
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(r.next_element());
  ASSERT_TRUE(r.begin_object());
  std::string_view key;
  while (r.next_key(key)) {
    seen.emplace_back(key);
    if (key == "k") {
      ASSERT_TRUE(r.skip_value());
    } else {
      Number n;
      ASSERT_TRUE(r.read_number(n));
      EXPECT_EQ(n.type, Number::Type::negative_integer);
      EXPECT_EQ(n.negative_value, -5);
    }
  }
  // next_key answers false at the closing brace and after a failure alike, so ok is needed to tell
  // the two apart.
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.next_element());
  bool flag = false;
  ASSERT_TRUE(r.read_bool(flag));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(r.next_element());
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(seen, (std::vector<std::string>{"k", "n"}));

  // A failure sticks: later calls answer false and keep the first message.
  Reader bad(R"([1, "\q", 2])");
  ASSERT_TRUE(bad.begin_array());
  ASSERT_TRUE(bad.next_element());
  ASSERT_TRUE(bad.skip_value());
  ASSERT_TRUE(bad.next_element());
  // Skipping still checks the text it passes over, so the unknown escape is found. The q is byte
  // 7, after [1, and a space, the quote and the backslash.
  EXPECT_FALSE(bad.skip_value());
  EXPECT_FALSE(bad.next_element());
  EXPECT_FALSE(bad.finish());
  EXPECT_EQ(bad.error().text(), "invalid escape at line 1 column 7");
}

TEST(JsonReader, ANumberTellsItsMinusSign) {
  // The zero read from -0 is held as an unsigned integer, which has no sign of its own, so minus
  // is what tells it from a plain 0.
  const struct {
    const char* text;
    Number::Type type;
    bool minus;
  } cases[] = {
      {"0", Number::Type::unsigned_integer, false},  {"-0", Number::Type::unsigned_integer, true},
      {"-1", Number::Type::negative_integer, true},  {"-0.0", Number::Type::floating, true},
      {"1.5", Number::Type::floating, false},        {"-18446744073709551616", Number::Type::floating, true},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    Number n;
    ASSERT_TRUE(r.read_number(n)) << c.text;
    EXPECT_EQ(n.type, c.type) << c.text;
    EXPECT_EQ(n.minus, c.minus) << c.text;
  }
  // The integer readers keep reading "-0" as 0.
  EXPECT_EQ(*json::read<std::uint64_t>("-0"), 0u);
}

TEST(JsonReader, SkippingWithoutTheLimitLeavesTheLimitInForce) {
  // The first element is nested 100,000 deep. The 1 after it shows that the skip stopped at the
  // right place.
  const std::string deep = "[" + std::string(100000, '[') + std::string(100000, ']') + ",1]";
  Reader r(deep);
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(r.next_element());
  ASSERT_TRUE(r.skip_value_without_limit()) << r.error().text();
  ASSERT_TRUE(r.next_element());
  Number one;
  ASSERT_TRUE(r.read_number(one));
  EXPECT_FALSE(r.next_element());
  EXPECT_TRUE(r.finish());

  Reader limited(deep);
  ASSERT_TRUE(limited.begin_array());
  ASSERT_TRUE(limited.next_element());
  EXPECT_FALSE(limited.skip_value()) << "the plain skip counts the depth";

  // After an unlimited skip, stored values are limited again.
  const std::string mixed = "[" + std::string(200, '[') + std::string(200, ']') + "," + std::string(127, '[') +
                            std::string(127, ']') + "]";
  // The second element has only 127 levels, but the outer array is still open and makes it 128,
  // one more than is allowed. If the unlimited skip left the depth count too low, this value would
  // be accepted.
  Reader again(mixed);
  ASSERT_TRUE(again.begin_array());
  ASSERT_TRUE(again.next_element());
  ASSERT_TRUE(again.skip_value_without_limit());
  ASSERT_TRUE(again.next_element());
  nlohmann::json value;
  EXPECT_FALSE(again.read_value(value));
  // message holds the bare reason, while text adds the line and column.
  EXPECT_EQ(again.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace kestrova::base::json
