// Data snapshots, their receipts and the questions of the question tools: all
// strict records, read from text and from parsed values.

#include "records2_testing.hpp"

#include <kestrova/core/records/question_input.hpp>
#include <kestrova/core/records/share_snapshot.hpp>

#include <string>

namespace kestrova::core {
namespace {

using base::json::to_string;
using testing::expect_round_trip;
using testing::read_failure;
using testing::read_ok;

// The values follow the field order, from schema to rows, and each row is a date with its share
// count. The exact text in the first test repeats them, so both change together.
ShareSnapshot synthetic_sample() {
  return {"etf_shares.v1", "fixture/etf_shares_v1", "MOCK_ETF", true, "shares", 5,
          {{"2026-08-31", 1000000}, {"2026-09-01", 1020000}, {"2026-09-02", 1030000},
           {"2026-09-03", 1060000}, {"2026-09-04", 1080000}, {"2026-09-07", 1100000}}};
}

// Holds the first five keys and stops after a comma; whoever uses it adds window and rows and
// closes the object.
const std::string kHead =
    R"({"schema":"etf_shares.v1","dataset":"fixture/etf_shares_v1","symbol":"MOCK_ETF","synthetic":true,"unit":"shares",)";

TEST(Records2ShareSnapshot, FixedSampleIsWrittenExactly) {
  const std::string text = to_string(synthetic_sample());
  EXPECT_EQ(text, kHead + R"("window":5,"rows":[{"date":"2026-08-31","shares":1000000},)"
                          R"({"date":"2026-09-01","shares":1020000},{"date":"2026-09-02","shares":1030000},)"
                          R"({"date":"2026-09-03","shares":1060000},{"date":"2026-09-04","shares":1080000},)"
                          R"({"date":"2026-09-07","shares":1100000}]})");
  EXPECT_EQ(read_ok<ShareSnapshot>(text), synthetic_sample());
  // A window of 5 with no rows at all is read, so the reader does not compare the two. The blank
  // after the closing brace is also accepted.
  EXPECT_EQ(read_ok<ShareSnapshot>(kHead + R"("window":5,"rows":[]} )").rows.size(), 0u);
}

TEST(Records2ShareSnapshot, ReaderRefusals) {
  // The limits are tested one step beyond: 4294967296 is 2^32, one more than a u32 holds, and is
  // reported as an invalid value. 18446744073709551616 is one more than a u64 holds; it no longer
  // fits an integer, is parsed as a float and is therefore refused by type. A record with two keys
  // names them with "or", longer ones with "one of".
  const std::pair<std::string, std::string> cases[] = {
      {kHead + R"("window":5.0,"rows":[]})", "invalid type: floating point `5.0`, expected u32"},
      {kHead + R"("window":-5,"rows":[]})", "invalid value: integer `-5`, expected u32"},
      {kHead + R"("window":4294967296,"rows":[]})", "invalid value: integer `4294967296`, expected u32"},
      {kHead + R"("window":5})", "missing field `rows`"},
      {kHead + R"("window":5,"rows":null})", "invalid type: null, expected a sequence"},
      {kHead + R"("window":5,"rows":[{"date":"d","shares":1,"note":""}]})",
       "unknown field `note`, expected `date` or `shares`"},
      {kHead + R"("window":5,"rows":[{"date":"d","shares":18446744073709551616}]})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {kHead + R"("window":5,"rows":[],"source":"x"})",
       "unknown field `source`, expected one of `schema`, `dataset`, `symbol`, `synthetic`, `unit`, `window`, `rows`"},
      {R"({"schema":"s","dataset":"d","symbol":"x","synthetic":"true","unit":"u","window":5,"rows":[]})",
       "invalid type: string \"true\", expected a boolean"},
      {"[]", "invalid length 0, expected struct ShareSnapshot with 7 elements"},
      {"true", "invalid type: boolean `true`, expected struct ShareSnapshot"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_failure<ShareSnapshot>(text), message) << text;
  // The largest u64 is still read exactly, one below the number refused above.
  EXPECT_EQ(read_ok<ShareObservation>(R"({"date":"d","shares":18446744073709551615})").shares,
            18446744073709551615u);
}

TEST(Records2ArtifactReceipt, StrictFromTextAndFromParsedValues) {
  const ArtifactReceipt receipt{"a1", std::string(64, 'f'), 512};
  EXPECT_EQ(to_string(receipt), R"({"id":"a1","sha256":")" + std::string(64, 'f') + R"(","byte_count":512})");
  expect_round_trip(receipt);
  // This path goes from record to parsed value and back without any text in between, so it tests a
  // different reader input from the round trip above.
  auto from_value = base::json::from_value<ArtifactReceipt>(base::json::to_value(receipt));
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(*from_value, receipt);

  // An unknown key is refused on the parsed-value path too, with the same kind of message as from
  // text.
  auto extra = base::json::from_value<ArtifactReceipt>(
      nlohmann::json::parse(R"({"id":"a","sha256":"s","byte_count":1,"path":"/x"})"));
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().message, "unknown field `path`, expected one of `id`, `sha256`, `byte_count`");
  EXPECT_EQ(read_failure<ArtifactReceipt>(R"({"id":"a","sha256":"s","byte_count":null})"),
            "invalid type: null, expected u64");

  // Both parts are nested in exactly the form they have on their own, and the receipt goes under
  // the key "artifact".
  EXPECT_EQ(to_string(SnapshotWithReceipt{synthetic_sample(), receipt}),
            R"({"snapshot":)" + to_string(synthetic_sample()) + R"(,"artifact":)" + to_string(receipt) + "}");
}

TEST(Records2QuestionsInput, OptionsMayBeMissingNullOrEmpty) {
  auto read = base::json::from_value<QuestionsInput>(nlohmann::json::parse(
      R"({"questions":[{"title":"选哪个？","options":["甲","乙"]},{"title":"为什么"},{"title":"t","options":null},)"
      R"({"title":" 原样 ","options":[]}]})"));
  ASSERT_TRUE(read.has_value()) << read.error().text();
  // Absent and null options both become an empty optional, while [] becomes a filled one with no
  // entries. The vector type is spelled out for that last case because a bare {} would give an
  // empty optional instead. The title with blanks around it is expected untrimmed.
  const QuestionsInput expected{{{"选哪个？", std::vector<std::string>{"甲", "乙"}},
                                 {"为什么", std::nullopt},
                                 {"t", std::nullopt},
                                 {" 原样 ", std::vector<std::string>{}}}};
  EXPECT_EQ(*read, expected);
  // A list without questions is accepted; the reader sets no minimum.
  EXPECT_EQ(read_ok<QuestionsInput>(R"({"questions":[]})"), QuestionsInput{});
}

TEST(Records2QuestionsInput, ReaderRefusals) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"questions":[],"mode":"sync"})", "unknown field `mode`, expected `questions`"},
      {R"({"questions":[{"title":"t","hint":"h"}]})", "unknown field `hint`, expected `title` or `options`"},
      {R"({"questions":[{"title":1}]})", "invalid type: integer `1`, expected a string"},
      {R"({"questions":[{"title":"t","options":["a",2]}]})", "invalid type: integer `2`, expected a string"},
      {R"({"questions":{}})", "invalid type: map, expected a sequence"},
      {R"({"questions":[{}]})", "missing field `title`"},
      {"{}", "missing field `questions`"},
  };
  for (const auto& [text, message] : cases) {
    // The parser throws on malformed text before the record reader is reached, so each case has to
    // be well-formed JSON that is wrong only in shape.
    auto read = base::json::from_value<QuestionsInput>(nlohmann::json::parse(text));
    // The error is looked at only after this check. It ends the test at the first text that is
    // wrongly accepted, so later cases are then not run.
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message, message) << text;
  }
}

}  // namespace
}  // namespace kestrova::core
