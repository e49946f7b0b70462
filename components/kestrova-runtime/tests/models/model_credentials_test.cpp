/*
 * Checks the rules for a model's key and extra headers, and the JSON forms of the model records.
 * Credentials pass validate as a whole or get one error text; encode turns them into a single text
 * and decode turns that text back into key and headers. The record tests parse literal JSON with
 * base::json::read, then look at the value, the error text or the JSON written back. They share
 * only constant input, so the tests can run in any order.
 */
#include "kestrova/runtime/models/model_credentials.hpp"
#include "kestrova/runtime/models/model_records.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kestrova::runtime {
namespace {

namespace mc = model_credentials;

// The names x-h0, x-h1 and so on are all distinct, so the map ends up with exactly count entries
// and only their number can decide the result.
std::map<std::string, std::string> numbered_headers(int count) {
  std::map<std::string, std::string> headers;
  for (int i = 0; i < count; ++i) headers.emplace("x-h" + std::to_string(i), "v");
  return headers;
}

TEST(ModelCredentials, ValidateRefusesWhatCannotBeSent) {
  struct Case {
    const char* what;
    Credentials credentials;
    std::string error;  // empty: passes
  };
  // 19 characters, above the 16 that a key needs, so the rows that use it pass or fail because of
  // their headers alone.
  const std::string k = "sk-0123456789abcdef";
  // The error names the header between a fixed head and tail, so the expected text is put together
  // the same way.
  const std::string token_header = std::string(mc::kHeaderTooShortHead) + "X-Api-Key" + std::string(mc::kHeaderTooShortTail);
  // Both rows with a control character have 16 characters, so length is not what refuses them. Too
  // many headers yields the key message, not the header message. Authorization is matched without
  // regard to case and is accepted only when the key is empty; even then a short value such as
  // "Bearer x" is refused.
  const std::vector<Case> cases = {
      {"key of 2400 bytes", {std::string(2400, 'k'), {}}, ""},
      {"key of 2401 bytes", {std::string(2401, 'k'), {}}, std::string(mc::kInvalidKeyMessage)},
      {"key with a control character", {"sk-0123456789ab\x7f", {}}, std::string(mc::kInvalidKeyMessage)},
      {"key with U+0085", {"sk-0123456789ab\xC2\x85", {}}, std::string(mc::kInvalidKeyMessage)},
      {"16 headers", {k, numbered_headers(16)}, ""},
      {"17 headers", {k, numbered_headers(17)}, std::string(mc::kInvalidKeyMessage)},
      {"names equal but for case", {k, {{"X-Org", "a"}, {"x-org", "b"}}}, std::string(mc::kInvalidHeaderMessage)},
      {"a tab in a value", {k, {{"X-Org", "a\tb"}}}, std::string(mc::kInvalidHeaderMessage)},
      {"an empty value", {k, {{"X-Org", ""}}}, std::string(mc::kInvalidHeaderMessage)},
      {"a name that is no token", {k, {{"X Org", "a"}}}, std::string(mc::kInvalidHeaderMessage)},
      {"Authorization beside a key", {k, {{"AUTHORIZATION", "Bearer x"}}}, std::string(mc::kInvalidHeaderMessage)},
      {"Authorization without a key", {"", {{"Authorization", "Bearer tok-0123456789"}}}, ""},
      {"a header the gateway sets", {k, {{"Content-Length", "1"}}}, std::string(mc::kInvalidHeaderMessage)},
      {"Chinese value", {k, {{"X-Team", "研究组"}}}, ""},
      // A secret too short to be told apart from ordinary text.
      {"a one-letter key", {"Q", {}}, std::string(mc::kKeyTooShortMessage)},
      {"a word as the key", {"momentum", {}}, std::string(mc::kKeyTooShortMessage)},
      {"a key of 15 characters", {std::string(15, 'k'), {}}, std::string(mc::kKeyTooShortMessage)},
      {"a key of 16 characters", {std::string(16, 'k'), {}}, ""},
      {"a short value of a plain header", {k, {{"X-Api-Version", "2"}}}, ""},
      {"a short value of a credential header", {k, {{"X-Api-Key", "abc123"}}}, token_header},
      {"a short Authorization", {"", {{"Authorization", "Bearer x"}}},
       std::string(mc::kHeaderTooShortHead) + "Authorization" + std::string(mc::kHeaderTooShortTail)},
  };
  for (const auto& c : cases) {
    auto result = mc::validate(c.credentials);
    if (c.error.empty()) {
      // error() may be read only on a failed result, hence the inner choice while the message is
      // built.
      EXPECT_TRUE(result) << c.what << ": " << (result ? "" : result.error());
    } else {
      // Stops the test on an unexpected pass, because the next line reads an error that would not
      // exist.
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), c.error) << c.what;
    }
  }
}

// Without headers the key is written bare; with at least one header the text becomes a prefix
// followed by a JSON record.
TEST(ModelCredentials, EncodeRoundTripsAndCountsEscapesInTheLimit) {
  auto bare = mc::encode({"sk-0123456789abcdef", {}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, "sk-0123456789abcdef");

  // The headers go in as X-B, X-A and come out sorted by name, so equal credentials give equal
  // text whatever order they were listed in.
  auto with_headers = mc::encode({"sk-0123456789abcdef", {{"X-B", "2"}, {"X-A", "1"}}});
  ASSERT_TRUE(with_headers);
  EXPECT_EQ(*with_headers, R"(kestrova-credentials-v1:{"key":"sk-0123456789abcdef","headers":{"X-A":"1","X-B":"2"}})");
  auto back = mc::decode(*with_headers);
  EXPECT_EQ(back.key, "sk-0123456789abcdef");
  EXPECT_EQ(back.headers.size(), 2u);

  // 2400 bytes of '"' pass the key check, but each is escaped as \" in the record.
  Credentials quoted{std::string(1300, '"'), {{"X-A", "1"}}};
  // 1300 quotes take 2600 bytes once escaped and are refused, while 1300 plain letters with the
  // same header still fit. The limit therefore applies to the encoded text, not to the raw key.
  auto too_long = mc::encode(quoted);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), mc::kTooLongMessage);
  Credentials plain{std::string(1300, 'a'), {{"X-A", "1"}}};
  EXPECT_TRUE(mc::encode(plain));
}

// decode has no error result: a prefixed text whose key is a number falls back to being the key
// itself, prefix included, with no headers.
TEST(ModelCredentials, DecodeOfACorruptPrefixedTextIsTheWholeKey) {
  std::string corrupt = "kestrova-credentials-v1:{\"key\":1}";
  auto c = mc::decode(corrupt);
  EXPECT_EQ(c.key, corrupt);
  EXPECT_TRUE(c.headers.empty());
}

// Adjacent literals are joined into one JSON object that the tests embed in larger texts. It
// leaves out members such as caption, which the reader fills with defaults.
const char* kConfigJson =
    R"({"id":"","version":"","name":"n","preset":"custom","protocol":"responses",)"
    R"("base_url":"https://h/v1","model":"m","auth":true,"allow_http":false,"efforts":[],)"
    R"("default_effort":null,"image":false,"fast":false})";

// A draft can be an object, where test_id and headers may be missing and a null key counts as
// absent, or an array, where all four positions must be present even if null.
TEST(ModelRecords, DraftForms) {
  auto only_config = base::json::read<ModelDraft>(std::string(R"({"config":)") + kConfigJson + R"(,"key":null})");
  ASSERT_TRUE(only_config) << only_config.error().text();
  EXPECT_FALSE(only_config->key);
  EXPECT_FALSE(only_config->test_id);
  EXPECT_FALSE(only_config->headers);

  auto four = base::json::read<ModelDraft>(std::string("[") + kConfigJson + ",null,null,null]");
  EXPECT_TRUE(four) << four.error().text();
  auto three = base::json::read<ModelDraft>(std::string("[") + kConfigJson + ",null,null]");
  ASSERT_FALSE(three);
  EXPECT_NE(three.error().text().find("struct ModelDraft with 4 elements"), std::string::npos)
      << three.error().text();

  // Header values must be JSON strings; the number 1 is refused rather than converted to "1".
  auto number_header =
      base::json::read<ModelDraft>(std::string(R"({"config":)") + kConfigJson + R"(,"headers":{"X-A":1}})");
  EXPECT_FALSE(number_header);
  auto string_header =
      base::json::read<ModelDraft>(std::string(R"({"config":)") + kConfigJson + R"(,"headers":{"X-A":"1"}})");
  ASSERT_TRUE(string_header);
  EXPECT_EQ(string_header->headers->at("X-A"), "1");
}

// The same text goes through both types: OptionMapping names the unknown member in its error,
// while ReasoningOption reads on without it, as the text written back shows.
TEST(ModelRecords, OptionMappingRefusesAMemberThatReasoningOptionDrops) {
  const char* text = R"({"id":"high","label":"高","parameters":{},"extra":1})";
  auto mapping = base::json::read<OptionMapping>(text);
  ASSERT_FALSE(mapping);
  EXPECT_NE(mapping.error().text().find("extra"), std::string::npos);
  auto option = base::json::read<core::ReasoningOption>(text);
  ASSERT_TRUE(option);
  EXPECT_EQ(base::json::to_string(*option), R"({"id":"high","label":"高","parameters":{}})");
  EXPECT_FALSE(base::json::read<OptionMapping>(R"({"id":"h","label":"l","parameters":[]})"));
}

TEST(ModelRecords, ActivationOriginForms) {
  auto official = base::json::read<ActivationOrigin>(R"({"Official":{"review":"r.md"}})");
  ASSERT_TRUE(official) << official.error().text();
  EXPECT_EQ(std::get<OfficialOrigin>(*official).review, "r.md");

  // In the object form the unknown member x is skipped and the missing review becomes nullopt,
  // which is written back as an explicit null.
  auto agent = base::json::read<ActivationOrigin>(R"({"Agent":{"run_id":"r1","operation":"ops/1.json","x":1}})");
  ASSERT_TRUE(agent) << agent.error().text();
  EXPECT_EQ(std::get<AgentOrigin>(*agent), (AgentOrigin{"r1", "ops/1.json", std::nullopt}));
  EXPECT_EQ(base::json::to_string(*agent),
            R"({"Agent":{"run_id":"r1","operation":"ops/1.json","review":null}})");

  // An origin must be an object with exactly one known variant name, and Official needs its
  // review.
  EXPECT_FALSE(base::json::read<ActivationOrigin>(R"("Official")"));
  EXPECT_FALSE(base::json::read<ActivationOrigin>(R"({"Official":{}})"));
  EXPECT_FALSE(base::json::read<ActivationOrigin>(R"({"Official":{"review":"a"},"Agent":{}})"));
  EXPECT_FALSE(base::json::read<ActivationOrigin>(R"({"Other":{}})"));
  // The array form is positional and wants all 3 elements, although review may be left out of the
  // object form.
  auto short_agent = base::json::read<ActivationOrigin>(R"({"Agent":["r1"]})");
  ASSERT_FALSE(short_agent);
  EXPECT_NE(short_agent.error().text().find("struct variant ActivationOrigin::Agent with 3 elements"),
            std::string::npos)
      << short_agent.error().text();
}

// The configuration's members stand at the top level of the entry. The brace just before has_key
// closes an object nested in the configuration, not the configuration itself.
TEST(ModelRecords, ListEntryIsTheConfigFlatThenKeyAndTest) {
  auto config = base::json::read<core::ModelConfig>(kConfigJson);
  ASSERT_TRUE(config);
  auto text = base::json::to_string(ModelListEntry::from(*config, true, std::nullopt));
  EXPECT_TRUE(text.starts_with(R"({"id":"","version":"","name":"n","caption":"")")) << text;
  EXPECT_TRUE(text.ends_with(R"("replaces":[]},"has_key":true,"test":null})")) << text;
}

}  // namespace
}  // namespace kestrova::runtime
