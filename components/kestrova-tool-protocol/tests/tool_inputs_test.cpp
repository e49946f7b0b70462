/*
 * Tests how JSON text turns into the tool input records and back. A search input passes two
 * stages, the reader and then validate(), and a helper folds both outcomes into one string so that
 * a single table covers them. Goal and open-content inputs are tested at the reader alone, as
 * objects and as plain arrays of values. Many rows come in pairs on either side of an edge, so a
 * moved limit shows up as a failing row next to one that still passes.
 */
#include "kestrova/tool_protocol/tool_inputs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::tool_protocol {
namespace {

// What reading a WebSearchInput and checking it gives: "refused" for a reader
// refusal (with its message when it is ours), "ok" for a passing check, or
// the check's message.
std::string search_outcome(const std::string& text) {
  const auto input = base::json::read<WebSearchInput>(text);
  if (!input) {
    // Matching the start is enough, as the reader may put more text after the message. Its other
    // refusals fold into "refused", so their wording is not pinned by the table.
    return input.error().message.starts_with(kMaxResultsAtLeastOne) ? std::string(kMaxResultsAtLeastOne) : "refused";
  }
  // validate() gives a message only on a failure; an empty result is the pass.
  const auto message = input->validate();
  return message ? std::string(*message) : "ok";
}

// Counts pieces, not bytes: 500 times "研" is 1500 bytes of UTF-8, so the rows at 500 and 501 show
// that the query limit counts characters.
std::string repeat(std::string_view piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

TEST(WebSearchInput, ReadsAndChecksByTheTable) {
  const std::string q = R"("query":"a")";
  const std::string ok = "ok";
  const std::string query_message(kSearchQueryMessage);
  const std::string date_message(kSearchDateMessage);
  // A space before 500 characters is refused, so the length is taken before any trimming. 5.0 and
  // 5e0 are refused although they are whole numbers, and 4294967295 is the last value that fits 32
  // unsigned bits. 2000 is a leap year and 2100 is not, hence the two February ends. April 31
  // together with "week" gives the date message, which pins the order: dates are checked before
  // their clash with the time range.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"{" + q + "}", ok},
      {R"({"query":")" + repeat("研", 500) + R"("})", ok},
      {R"({"query":")" + repeat("研", 501) + R"("})", query_message},
      {R"({"query":" )" + repeat("研", 500) + R"("})", query_message},
      {R"({"query":"   "})", query_message},
      {R"({"query":"\u3000\u3000"})", query_message},
      {R"({"query":"a\u0000b"})", query_message},
      {R"({"query":null})", "refused"},
      {R"({})", "refused"},
      {"{" + q + R"(,"max_results":0})", std::string(kMaxResultsAtLeastOne)},
      {"{" + q + R"(,"max_results":9})", ok},
      {"{" + q + R"(,"max_results":null})", ok},
      {"{" + q + R"(,"max_results":5.0})", "refused"},
      {"{" + q + R"(,"max_results":5e0})", "refused"},
      {"{" + q + R"(,"max_results":-1})", "refused"},
      {"{" + q + R"(,"max_results":4294967295})", ok},
      {"{" + q + R"(,"max_results":4294967296})", "refused"},
      {"{" + q + R"(,"start_date":"2024-02-29"})", ok},
      {"{" + q + R"(,"start_date":"2023-02-29"})", date_message},
      {"{" + q + R"(,"start_date":"2000-02-29","end_date":"2100-02-28"})", ok},
      {"{" + q + R"(,"end_date":"2100-02-29"})", date_message},
      {"{" + q + R"(,"start_date":"2024-13-01"})", date_message},
      {"{" + q + R"(,"start_date":"2024-4-01"})", date_message},
      {"{" + q + R"(,"start_date":"2024-04-01T00:00"})", date_message},
      {"{" + q + R"(,"start_date":"2024-04-01","time_range":"week"})", std::string(kSearchRangeMessage)},
      {"{" + q + R"(,"start_date":"2024-04-01","time_range":"any"})", ok},
      {"{" + q + R"(,"start_date":"2024-04-31","time_range":"week"})", date_message},
      {"{" + q + R"(,"start_date":"2024-05-02","end_date":"2024-05-01"})", std::string(kSearchOrderMessage)},
      {"{" + q + R"(,"start_date":"2024-05-01","end_date":"2024-05-01"})", ok},
      {"{" + q + R"(,"time_range":"hour"})", "refused"},
      {"{" + q + R"(,"time_range":{"day":null}})", ok},
      {"{" + q + R"(,"time_range":{"day":null,"week":null}})", "refused"},
      {"{" + q + R"(,"goal_id":"g"})", "refused"},
      {R"(["a",2,true,"day",null,null])", ok},
      {R"(["a",2,true,"day",null,null,null])", "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(search_outcome(c.text), c.expected) << c.text;
}

TEST(WebSearchInput, ReadsDefaultsAndWritesAllSixKeysInKeyOrder) {
  const auto input = base::json::read<WebSearchInput>(R"({"query":"a","max_results":9})");
  ASSERT_TRUE(input);
  // The 9 in the text comes back as 5: a count that is too high is lowered while reading, not
  // refused, whereas 0 is refused.
  EXPECT_EQ(input->max_results.count, 5);
  EXPECT_FALSE(input->fresh);
  EXPECT_EQ(input->time_range, SearchTimeRange::any);
  // Going through to_json sorts the keys by name, so end_date comes first. Dates that were not
  // given are written as null, not left out.
  EXPECT_EQ(base::json::to_string(to_json(*input)),
            R"({"end_date":null,"fresh":false,"max_results":5,"query":"a","start_date":null,"time_range":"any"})");
  // The record itself keeps its field order, as the tool host writes it.
  EXPECT_EQ(base::json::to_string(*input),
            R"({"query":"a","max_results":5,"fresh":false,"time_range":"any","start_date":null,"end_date":null})");
}

TEST(GoalInput, ReadsBothVariantsAndRefusesOtherKeys) {
  // The action picks the variant, and each variant refuses keys or array items beyond its own. The
  // revision is a signed 64-bit number: 9223372036854775807 is read and one more is refused. The
  // status is free text at this stage, as "x" passes.
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {R"({"action":"get"})", true},
      {R"({"action":"get","goal_id":"g"})", false},
      {R"({"action":"update","goal_id":"g","revision":-3,"status":"paused","reason":""})", true},
      {R"({"action":"update","goal_id":"g","revision":9223372036854775807,"status":"x","reason":"r"})", true},
      {R"({"action":"update","goal_id":"g","revision":9223372036854775808,"status":"x","reason":"r"})", false},
      {R"({"action":"update","goal_id":"g","revision":1.0,"status":"x","reason":"r"})", false},
      {R"({"action":"update","goal_id":"g","revision":"1","status":"x","reason":"r"})", false},
      {R"({"action":"update","goal_id":"g","revision":1,"status":"x"})", false},
      {R"({"action":"update","goal_id":"g","revision":1,"status":"x","reason":"r","extra":1})", false},
      {R"({"action":"delete"})", false},
      {R"({"action":1})", false},
      {R"({"goal_id":"g"})", false},
      {R"(["get"])", true},
      {R"(["get","g"])", false},
      {R"(["update","g",2,"complete","done"])", true},
      {R"(["update","g",2,"complete"])", false},
      {R"("get")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::json::read<GoalInput>(c.text).has_value(), c.accepted) << c.text;

  // The array form is read by position but written back as an object with the action first.
  // Reading that object again must give an equal record.
  const auto update = base::json::read<GoalInput>(R"(["update","g",2,"complete","done"])");
  ASSERT_TRUE(update);
  EXPECT_EQ(base::json::to_string(*update),
            R"({"action":"update","goal_id":"g","revision":2,"status":"complete","reason":"done"})");
  EXPECT_EQ(*base::json::read<GoalInput>(base::json::to_string(*update)), *update);
}

TEST(OpenContentInput, TakesOnlyTarget) {
  // A one-item array gives the same target as the object form.
  EXPECT_EQ(base::json::read<OpenContentInput>(R"({"target":"a.md"})")->target, "a.md");
  EXPECT_EQ(base::json::read<OpenContentInput>(R"(["a.md"])")->target, "a.md");
  EXPECT_FALSE(base::json::read<OpenContentInput>(R"({"target":"a.md","tab":1})"));
  EXPECT_FALSE(base::json::read<OpenContentInput>(R"({})"));
}

}  // namespace
}  // namespace kestrova::tool_protocol
