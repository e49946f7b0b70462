/*
 * Checks how model configurations, their adapters and test results are read from JSON and written
 * back. Most cases are table rows passed to expect_outcomes: a label, the input text, then either
 * the exact text written back or the exact error message. The remaining tests cover what a text
 * table cannot show, namely equality, reading from an already parsed value and direct field
 * access. The adapter text in kEmptyAdapter is reused inside the configuration texts, so a change
 * to the adapter's fields or their order affects both groups of tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrova/core/records/model_adapter.hpp"
#include "kestrova/core/records/model_config.hpp"
#include "kestrova/core/records/model_test.hpp"
#include "records1_testing.hpp"

namespace kestrova::core {
namespace {

using testing::expect_outcomes;

// An adapter with its eight fields at their defaults, in the order the writer puts them out. It is
// compared as text, so key order and the absence of spaces matter.
constexpr const char* kEmptyAdapter =
    R"({"service":"","catalog":"","revision":"","options":[],"parameters":{},"headers":[],"metadata":{},"replaces":[]})";

TEST(Records1ModelAdapter, ReaderTable) {
  // In object form a missing key takes its default and an unknown key is dropped, but a key that
  // is present must have the right kind: null does not stand for an empty string or map. The array
  // form fills fields from the left, so two values set service and catalog and the other six stay
  // at their defaults, while a ninth value is an error. An option is stricter, since it needs its
  // three fields in both forms. Inside free maps a repeated key is no error: b ends as the later
  // object, and its x is written before y.
  expect_outcomes<ModelAdapter>({
      {"empty object", "{}", kEmptyAdapter},
      {"catalog only", R"({"catalog":"kestrova-managed"})",
       R"({"service":"","catalog":"kestrova-managed","revision":"","options":[],"parameters":{},"headers":[],"metadata":{},"replaces":[]})"},
      {"unknown key dropped", R"({"comment":{"a":[1]}})", kEmptyAdapter},
      {"parameters in key order, repeated key keeps the later",
       R"({"parameters":{"b":1,"a":2,"b":{"y":1.0,"x":null}},"metadata":{"z":[],"a":"t"}})",
       R"({"service":"","catalog":"","revision":"","options":[],"parameters":{"a":2,"b":{"x":null,"y":1.0}},"headers":[],"metadata":{"a":"t","z":[]},"replaces":[]})"},
      {"options", R"({"options":[{"id":"high","label":"高","parameters":{"reasoning_effort":"high"}},["low","低",{}]]})",
       R"({"service":"","catalog":"","revision":"","options":[{"id":"high","label":"高","parameters":{"reasoning_effort":"high"}},{"id":"low","label":"低","parameters":{}}],"parameters":{},"headers":[],"metadata":{},"replaces":[]})"},
      {"service null", R"({"service":null})", "invalid type: null, expected a string"},
      {"headers a single string", R"({"headers":"X-Key"})",
       R"(invalid type: string "X-Key", expected a sequence)"},
      {"header not a string", R"({"headers":["a",1]})", "invalid type: integer `1`, expected a string"},
      {"parameters an array", R"({"parameters":[]})", "invalid type: sequence, expected a map"},
      {"option without label", R"({"options":[{"id":"high","parameters":{}}]})",
       "missing field `label`"},
      {"option parameters null", R"({"options":[{"id":"high","label":"高","parameters":null}]})",
       "invalid type: null, expected a map"},
      {"option of two values", R"({"options":[["high","高"]]})",
       "invalid length 2, expected struct ReasoningOption with 3 elements"},
      {"positional, two values", R"(["svc","cat"])",
       R"({"service":"svc","catalog":"cat","revision":"","options":[],"parameters":{},"headers":[],"metadata":{},"replaces":[]})"},
      {"positional, nine values", R"(["","","",[],{},[],{},[],1])",
       "invalid length 9, expected struct ModelAdapter with 8 elements"},
      {"null", "null", "invalid type: null, expected struct ModelAdapter"},
  });
}

// The reader puts no limit of its own on the number of options, at least up to thirteen. A limit,
// if wanted, cannot be assumed to hold for an adapter that has merely been read.
TEST(Records1ModelAdapter, ThirteenOptionsPassTheForm) {
  std::string text = R"({"options":[)";
  // Builds positional options ["e0","l",{}] to ["e12","l",{}]. The comma goes before each element
  // except the first, so the list has no trailing comma, which JSON would refuse.
  for (int i = 0; i < 13; ++i) text += (i ? "," : "") + std::string(R"(["e)") + std::to_string(i) + R"(","l",{}])";
  text += "]}";
  const auto adapter = base::json::read<ModelAdapter>(text);
  ASSERT_TRUE(adapter) << adapter.error().text();
  EXPECT_EQ(adapter->options.size(), 13u);
}

// Numbers in free values must match in kind as well as size: 1 and 1.0 differ at the top level,
// inside an option and inside a nested array. The comparison built into nlohmann::json treats
// those two as equal, so replacing the adapter's equality with it would break the first three
// checks. Member order in objects is ignored at every depth tried here, but the order of headers
// counts.
TEST(Records1ModelAdapter, EqualityIsKindAwareAndIgnoresMemberOrder) {
  const auto read = [](std::string_view text) { return base::json::read<ModelAdapter>(text).value(); };
  EXPECT_NE(read(R"({"parameters":{"temperature":1}})"), read(R"({"parameters":{"temperature":1.0}})"));
  EXPECT_NE(read(R"({"options":[["h","H",{"t":1}]]})"), read(R"({"options":[["h","H",{"t":1.0}]]})"));
  EXPECT_NE(read(R"({"metadata":{"m":[1]}})"), read(R"({"metadata":{"m":[1.0]}})"));
  EXPECT_EQ(read(R"({"metadata":{"a":1,"b":{"c":2,"d":3}}})"), read(R"({"metadata":{"b":{"d":3,"c":2},"a":1}})"));
  EXPECT_EQ(read(R"({"parameters":{"n":-1}})"), read(R"({"parameters":{"n":-1}})"));
  EXPECT_NE(read(R"({"headers":["a","b"]})"), read(R"({"headers":["b","a"]})"));
}

// The twelve required keys of a configuration.
constexpr const char* kRequired =
    R"("id":"m1","version":"v1","name":"模型","preset":"custom","protocol":"responses","base_url":"http://127.0.0.1:1/v1","model":"qwen","auth":true,"allow_http":false,"efforts":["low","high"],"image":false,"fast":true)";

// Puts extra straight after the last required key, so a non-empty extra must start with its own
// comma. Nothing is checked here, which lets a caller repeat a key or add an unknown one on
// purpose.
std::string config_object(std::string_view extra = "") {
  return "{" + std::string(kRequired) + std::string(extra) + "}";
}

TEST(Records1ModelConfig, ReaderTable) {
  // The written form has fifteen keys: the twelve required ones plus caption as an empty string,
  // default_effort as null and a default adapter. Optional fields are written even when the input
  // left them out.
  const std::string minimal_written = std::string(
      R"({"id":"m1","version":"v1","name":"模型","caption":"","preset":"custom","protocol":"responses","base_url":"http://127.0.0.1:1/v1","model":"qwen","auth":true,"allow_http":false,"efforts":["low","high"],"default_effort":null,"image":false,"fast":true,"adapter":)") +
      kEmptyAdapter + "}";
  // Fourteen values in written order, with the closing bracket left off so that rows can end the
  // array after 14, 15 or 16 values.
  const std::string positional14 =
      R"(["m1","v1","模型","","custom","responses","http://127.0.0.1:1/v1","qwen",true,false,["low","high"],null,false,true)";
  // Only adapter, the last field, may be left out of the array form; caption and default_effort
  // hold a place there although they are optional as keys. Thirteen values therefore fail and
  // fourteen pass. Null is accepted for default_effort and means the same as leaving it out, but
  // it is refused for adapter. A repeated field such as model is an error, unlike a repeated key
  // in an adapter's free map. The fifteen-value row swaps the 12 characters of the empty catalog
  // member for one holding c. Empty strings and an empty efforts list pass the reader.
  expect_outcomes<ModelConfig>({
      {"twelve required keys", config_object(), minimal_written},
      {"extra keys dropped", config_object(R"(,"api_key":"sk-1","color":"#fff")"), minimal_written},
      {"default_effort null", config_object(R"(,"default_effort":null)"), minimal_written},
      {"chat_completions, empty texts",
       R"({"id":"","version":"","name":"","preset":"vllm","protocol":"chat_completions","base_url":"","model":"","auth":false,"allow_http":true,"efforts":[],"image":true,"fast":false})",
       std::string(
           R"({"id":"","version":"","name":"","caption":"","preset":"vllm","protocol":"chat_completions","base_url":"","model":"","auth":false,"allow_http":true,"efforts":[],"default_effort":null,"image":true,"fast":false,"adapter":)") +
           kEmptyAdapter + "}"},
      {"default_effort a number", config_object(R"(,"default_effort":2)"),
       "invalid type: integer `2`, expected a string"},
      {"model repeated", config_object(R"(,"model":"other")"), "duplicate field `model`"},
      {"adapter null", config_object(R"(,"adapter":null)"),
       "invalid type: null, expected struct ModelAdapter"},
      {"positional, fourteen values", positional14 + "]", minimal_written},
      {"positional, fifteen values", positional14 + R"(,{"catalog":"c"}])",
       std::string(minimal_written).replace(minimal_written.find(R"("catalog":"")"), 12, R"("catalog":"c")")},
      {"positional, thirteen values", R"(["m1","v1","模型","","custom","responses","u","qwen",true,false,[],null,false])",
       "invalid length 13, expected struct ModelConfig with 15 elements"},
      {"positional, sixteen values", positional14 + R"(,{},1])",
       "invalid length 16, expected struct ModelConfig with 15 elements"},
  });
}

// Runs the refusals through from_value, on a parsed JSON value instead of text, and expects the
// same style of message. The last part checks the one unusual spelling of protocol that is
// accepted.
TEST(Records1ModelConfig, RefusedKinds) {
  // Each case replaces one required key's value, or removes the key.
  struct Case {
    const char* key;
    const char* value;  // nullptr: the key is removed
    const char* message;
  };
  // Variant names must match exactly, so a capital letter or a hyphen in place of the underscore
  // is refused. A variant may also be given as an object with one member, but that member's value
  // must be null, which is why {"responses":1} fails on the 1 and not on the name.
  const Case cases[] = {
      {"auth", nullptr, "missing field `auth`"},
      {"allow_http", "\"true\"", R"(invalid type: string "true", expected a boolean)"},
      {"image", nullptr, "missing field `image`"},
      {"fast", "\"false\"", R"(invalid type: string "false", expected a boolean)"},
      {"efforts", nullptr, "missing field `efforts`"},
      {"efforts", "null", "invalid type: null, expected a sequence"},
      {"protocol", "\"Responses\"",
       "unknown variant `Responses`, expected `responses` or `chat_completions`"},
      {"protocol", "\"chat-completions\"",
       "unknown variant `chat-completions`, expected `responses` or `chat_completions`"},
      {"protocol", R"({"responses":1})", "invalid type: integer `1`, expected null"},
      {"base_url", "null", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    // Parsed afresh for each case, so a key removed or replaced by one case does not carry over
    // into the next.
    nlohmann::json object = nlohmann::json::parse(config_object());
    if (c.value) {
      // The value is JSON text and is parsed before it is stored. A string therefore needs its own
      // quotes, and "null" gives a key holding null, which is a different case from the removed
      // key below.
      object[c.key] = nlohmann::json::parse(c.value);
    } else {
      object.erase(c.key);
    }
    const auto config = base::json::from_value<ModelConfig>(object);
    // This has to stop the test when a case is wrongly accepted, because the next line reads
    // error(), which exists only on a failed result.
    ASSERT_FALSE(config) << c.key;
    EXPECT_EQ(config.error().message, c.message) << c.key;
  }
  // Each call builds the same text, so a position found in one copy is valid in the other. The 11
  // characters replaced are the word responses with its two quotes.
  const auto one_member = base::json::read<ModelConfig>(config_object().replace(
      config_object().find(R"("responses")"), 11, R"({"chat_completions":null})"));
  ASSERT_TRUE(one_member) << one_member.error().text();
  EXPECT_EQ(one_member->protocol, ModelProtocol::chat_completions);
}

TEST(Records1ModelConfig, RoundTripAndEquality) {
  // Sets the three optional fields to something other than their defaults, so a field lost on the
  // way out or in would show up as a difference.
  const ModelConfig config = base::json::read<ModelConfig>(config_object(
      R"(,"caption":"说明","default_effort":"high","adapter":{"service":"s","parameters":{"t":0.5},"metadata":{"context_window":128000}})")).value();
  const auto again = base::json::read<ModelConfig>(base::json::to_string(config));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, config);
  // The catalog store queries this path in the stored text.
  EXPECT_EQ(base::json::to_value(config)["adapter"]["service"], "s");

  // Works on a copy so that config stays unchanged as the reference for both comparisons.
  ModelConfig other = config;
  // The text already gave t the value 0.5, so storing the same number from C++ must leave the two
  // equal.
  other.adapter.parameters["t"] = 0.5;
  EXPECT_EQ(other, config);
  // Same two efforts in reverse order: the list is compared as a sequence, not as a set.
  other.efforts = {"high", "low"};
  EXPECT_NE(other, config);
}

// All four fields are required, in object and array form alike. checked_at is signed and may be
// -1, while elapsed_ms is unsigned: -1 is refused and 18446744073709551615, the largest 64-bit
// value, must survive without turning negative or losing digits. Output follows the field order
// whatever the input order was.
TEST(Records1ModelTestResult, ReaderTable) {
  expect_outcomes<ModelTestResult>({
      {"round trip", R"({"passed":true,"message":"连接成功","checked_at":1700000000000,"elapsed_ms":0})",
       R"({"passed":true,"message":"连接成功","checked_at":1700000000000,"elapsed_ms":0})"},
      {"negative time, extra key dropped", R"({"extra":1,"elapsed_ms":5,"checked_at":-1,"message":"","passed":false})",
       R"({"passed":false,"message":"","checked_at":-1,"elapsed_ms":5})"},
      {"elapsed_ms missing", R"({"passed":true,"message":"","checked_at":1})",
       "missing field `elapsed_ms`"},
      {"passed a string", R"({"passed":"true","message":"","checked_at":1,"elapsed_ms":1})",
       R"(invalid type: string "true", expected a boolean)"},
      {"checked_at with a fraction", R"({"passed":true,"message":"","checked_at":1.5,"elapsed_ms":1})",
       "invalid type: floating point `1.5`, expected i64"},
      {"elapsed_ms negative", R"({"passed":true,"message":"","checked_at":1,"elapsed_ms":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"message null", R"({"passed":true,"message":null,"checked_at":1,"elapsed_ms":1})",
       "invalid type: null, expected a string"},
      {"positional", R"([false,"测试已取消",0,18446744073709551615])",
       R"({"passed":false,"message":"测试已取消","checked_at":0,"elapsed_ms":18446744073709551615})"},
      {"positional, three", R"([false,"",0])",
       "invalid length 3, expected struct ModelTestResult with 4 elements"},
      {"positional, five", R"([false,"",0,0,0])",
       "invalid length 5, expected struct ModelTestResult with 4 elements"},
  });
  // An absent result is written as the JSON word null, not as an empty object or empty text.
  EXPECT_EQ(base::json::to_string(std::optional<ModelTestResult>{}), "null");
}

}  // namespace
}  // namespace kestrova::core
