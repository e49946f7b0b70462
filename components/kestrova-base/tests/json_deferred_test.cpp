#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kestrova/base/json_deferred.hpp"

namespace {

using kestrova::base::json::check_value_text;
using kestrova::base::json::DeferredValue;
using nlohmann::json;
namespace bj = kestrova::base::json;

// The check must take exactly what reading the text as a free value takes,
// and refuse the rest with the very same error.
TEST(JsonDeferred, CheckAgreesWithTheReaderOnEveryText) {
  const std::string deep_ok = std::string(100, '[') + std::string(100, ']');
  const std::string too_deep = std::string(200, '[') + std::string(200, ']');
  std::vector<std::string> texts = {
      // taken
      R"x({"command":["python3","-c","print(1)"],"workdir":"/tmp/研究","timeout_ms":60000})x",
      " \t\r\n{ \"a\" : [ 1 , -2.5 , true , false , null , \"x\\\"\\\\\\/\\b\\f\\n\\r\\t\" ] }\n",
      R"({"a":1,"a":2})", "null", "0", "-0", "\"\"", "[]", "{}", "[[],[{}]]", R"("\u6536\u76ca")",
      R"("\ud83d\ude00")", "18446744073709551615", "18446744073709551616", "-9223372036854775809",
      "123456789012345678901234567890", "1e5", "1E-400", "0.12345678901234567890", deep_ok,
      // refused
      "", " ", "nul", "tru", "{", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "[1 2]", "01", "-", "1.", ".5",
      "+1", "1e", "1e400", "-1e400", "\"\\x\"", "\"\\u12\"", R"("\ud83d")", R"("\ude00")", "\"a\nb\"",
      "\"\xff\"", "\"\xe6\x94\"", "\"\xed\xa0\x80\"", "[1]x", "[1] [2]", "\"abc", too_deep, "\xef\xbb\xbf{}",
      std::string("[\0]", 3), std::string("\"\0\"", 3),
  };
  // Long strings with a special character at every position, so that the
  // scan of plain characters eight at a time meets it anywhere in a word.
  for (std::size_t at = 0; at < 20; ++at) {
    for (const std::string special : {"\x01", "\x1f", "\\n", "\\x", "\"", "\x7f", "收"}) {
      std::string text = "\"" + std::string(20, 'a') + "\"";
      text.insert(1 + at, special);
      texts.push_back(text);
      texts.push_back("[" + text + "," + text + "]");
    }
  }
  for (const std::string& text : texts) {
    const auto read = bj::read<json>(text);
    const auto checked = check_value_text(text);
    ASSERT_EQ(checked.has_value(), read.has_value()) << text;
    if (!read) {
      EXPECT_EQ(checked.error().text(), read.error().text()) << text;
    }
  }
}

TEST(JsonDeferred, ActsAsItsValueAndWritesItInTheWritersForm) {
  const auto deferred = DeferredValue::from_checked_text(R"( {"b":[1,2.0],"a":"旧","a":"新"} )");
  EXPECT_TRUE(deferred.deferred());
  const DeferredValue copy = deferred;
  EXPECT_TRUE(copy.deferred()) << "a copy keeps the text";

  EXPECT_EQ(bj::to_string(deferred), R"({"a":"新","b":[1,2.0]})");
  EXPECT_FALSE(deferred.deferred());
  EXPECT_EQ(copy, deferred);
  EXPECT_EQ(copy["a"], "新");
  EXPECT_TRUE(bj::equal(copy, json::parse(R"({"a":"新","b":[1,2.0]})")));

  // nlohmann values made from it are its value, not an array of its members.
  const json wrapped = copy;
  EXPECT_TRUE(wrapped.is_object());
  const json nested = {{"result", copy}};
  EXPECT_EQ(nested["result"]["b"][1].dump(), "2.0");

  // A mutable access makes the value the truth.
  DeferredValue changed = copy;
  changed["a"] = "改";
  EXPECT_EQ(bj::to_string(changed), R"({"a":"改","b":[1,2.0]})");
  EXPECT_EQ(copy["a"], "新");

  DeferredValue moved = DeferredValue::from_checked_text("[1]");
  const DeferredValue target = std::move(moved);
  EXPECT_EQ(target, json::array({1}));
  EXPECT_TRUE(moved.is_null());  // NOLINT(bugprone-use-after-move): a moved-from value is null
}

TEST(JsonDeferred, ManyThreadsReadingFirstAllSeeOneValue) {
  std::string text = "[";
  for (int i = 0; i < 2000; ++i) text += (i ? "," : "") + std::to_string(i);
  text += "]";
  for (int round = 0; round < 20; ++round) {
    const auto deferred = DeferredValue::from_checked_text(text);
    std::vector<const json*> seen(8);
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < seen.size(); ++t) {
      readers.emplace_back([&, t] { seen[t] = &deferred.value(); });
    }
    for (auto& reader : readers) reader.join();
    for (const json* value : seen) {
      ASSERT_EQ(value, seen[0]);
      ASSERT_EQ(value->size(), 2000u);
    }
  }
}

}  // namespace
