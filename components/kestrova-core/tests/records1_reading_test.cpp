/*
 * Checks the records used for reading back conversations and for rating replies, by their exact
 * JSON text. Shared text fragments are joined into a complete chunk, which the tests then read as
 * it is or alter in one place to provoke one error. The feedback tests build a record in C++
 * instead, and compare two written forms of it, one in field order and one in key order. Unknown
 * keys are treated differently by the two groups: chunks and entries drop them, feedback refuses
 * them.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrova/base/text.hpp"
#include "kestrova/core/records/reading.hpp"
#include "kestrova/core/records/reply_feedback.hpp"
#include "records1_testing.hpp"

namespace kestrova::core {
namespace {

using testing::expect_outcomes;

// These fragments are already in the writer's field order and spacing, so the same text serves as
// input and as part of the expected output.
constexpr const char* kRun =
    R"({"id":"r1","thread_id":"t1","client_request_id":"q1","status":"succeeded","profile":{"model":"m","provider":"p","base_url":"http://127.0.0.1:9/v1","reasoning_effort":"high","version":"v1"},"prompt":"问题","error":null,"retry_of":null,"created_at":1000,"content_schema":1,"finished_at":2000})";
constexpr const char* kMessages =
    R"([{"id":"m1","run_id":"r1","role":"user","content":"问题","partial":false},{"id":"m2","run_id":"r1","role":"assistant","content":"回答","partial":false}])";
constexpr const char* kItems =
    R"([{"id":"i1","run_id":"r1","sequence":1,"kind":"tool","phase":null,"content":"","status":null,"tool_call_id":"c1","revision":1},{"id":"i2","run_id":"r1","sequence":2,"kind":"message","phase":"final_answer","content":"回答","status":"completed","tool_call_id":null,"revision":3}])";
// The arguments have b before a on purpose, and b is 1.0 so that a writer shortening it to 1 would
// be noticed.
constexpr const char* kTools =
    R"([{"run_id":"r1","call_id":"c1","name":"read_file","arguments":{"b":1.0,"a":"x"},"result":[1,"y"],"error":null,"status":"completed"}])";
// kTools as written: members of free objects in key order.
constexpr const char* kToolsWritten =
    R"([{"run_id":"r1","call_id":"c1","name":"read_file","arguments":{"a":"x","b":1.0},"result":[1,"y"],"error":null,"status":"completed"}])";

// Joins the fragments into one chunk. Without the order the item_order key is left out completely,
// not set to an empty list. Passing kToolsWritten as tools turns the same function into a source
// of expected output.
std::string chunk_text(bool with_order, const char* tools = kTools) {
  // The order given, i2 then i1, is the reverse of the items list, so a reader that sorted it or
  // rebuilt it from the items would be caught.
  return std::string(R"({"version":4,"run":)") + kRun + R"(,"messages":)" + kMessages + R"(,"items":)" + kItems +
         (with_order ? R"(,"item_order":["i2","i1"])" : "") + R"(,"tools":)" + tools +
         R"(,"process_deferred":true,"tools_deferred":false})";
}

// A missing item_order reads as an empty list and is then written as [], so the output has one key
// more than the input. Reading that output again must give an equal chunk.
TEST(Records1ReadingChunk, GoldenTextWithoutItemOrder) {
  const auto chunk = base::json::read<ReadingChunk>(chunk_text(false));
  ASSERT_TRUE(chunk) << chunk.error().text();
  EXPECT_TRUE(chunk->item_order.empty());
  EXPECT_EQ(chunk->run.status, RunStatus::succeeded);
  const std::string written = base::json::to_string(*chunk);
  EXPECT_EQ(written,
            std::string(R"({"version":4,"run":)") + kRun + R"(,"messages":)" + kMessages + R"(,"items":)" + kItems +
                R"(,"item_order":[],"tools":)" + kToolsWritten + R"(,"process_deferred":true,"tools_deferred":false})");
  EXPECT_EQ(base::json::to_string(*chunk), written);  // the same text every time
  const auto again = base::json::read<ReadingChunk>(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *chunk);
}

TEST(Records1ReadingChunk, ReaderTable) {
  // Each variant starts from a complete chunk and changes one thing, so the error can come only
  // from that change.
  std::string without_tools = chunk_text(true);
  // Removes the key together with its value and leading comma, which leaves valid JSON: the
  // failure has to be about the missing field, not the syntax.
  without_tools.erase(without_tools.find(R"(,"tools":)"), std::string(R"(,"tools":)").size() + std::string(kTools).size());
  std::string with_extra = chunk_text(true);
  // Position 1 is just after the opening brace, so the inserted member brings its own trailing
  // comma.
  with_extra.insert(1, R"("page":{"next":[1]},)");
  std::string bad_run = chunk_text(true);
  bad_run.replace(bad_run.find(R"("succeeded")"), 11, R"("done")");
  std::string fractional = chunk_text(true);
  // The first 4 in the text is the version number, so this makes it 4.0. The row below expects a
  // refusal, since a whole value written with a fraction is not taken as an integer.
  fractional.replace(fractional.find("4"), 1, "4.0");
  expect_outcomes<ReadingChunk>({
      {"with item order", chunk_text(true), chunk_text(true, kToolsWritten)},
      {"without tools", without_tools, "missing field `tools`"},
      {"unknown key skipped", with_extra, chunk_text(true, kToolsWritten)},
      {"run status unknown", bad_run,
       "unknown variant `done`, expected one of `queued`, `running`, `cancelling`, `succeeded`, `failed`, "
       "`cancelled`, `interrupted`"},
      {"version with a fraction", fractional, "invalid type: floating point `4.0`, expected i64"},
  });
}

// Unknown keys are dropped in the entry and in its messages, so data with added keys still reads.
// version is signed and may be -3, while bytes is unsigned and refuses -1. Numbers are not taken
// from strings, and messages must be present even when it is empty.
TEST(Records1ReadingEntry, ReaderTable) {
  expect_outcomes<ReadingEntry>({
      {"no messages", R"({"id":"r1","version":1,"messages":[]})", R"({"id":"r1","version":1,"messages":[]})"},
      {"later version's extra keys", R"({"id":"r1","version":2,"messages":[{"id":"m","run_id":"r1","role":"user","preview":"p","bytes":1,"lang":"zh"}],"pinned":true})",
       R"({"id":"r1","version":2,"messages":[{"id":"m","run_id":"r1","role":"user","preview":"p","bytes":1}]})"},
      {"positional", R"(["r1",-3,[["m","r1","assistant","",0]]])",
       R"({"id":"r1","version":-3,"messages":[{"id":"m","run_id":"r1","role":"assistant","preview":"","bytes":0}]})"},
      {"bytes negative", R"({"id":"r1","version":1,"messages":[{"id":"m","run_id":"r1","role":"user","preview":"","bytes":-1}]})",
       "invalid value: integer `-1`, expected u64"},
      {"bytes with a fraction", R"({"id":"r1","version":1,"messages":[{"id":"m","run_id":"r1","role":"user","preview":"","bytes":1.5}]})",
       "invalid type: floating point `1.5`, expected u64"},
      {"version a string", R"({"id":"r1","version":"1","messages":[]})",
       R"(invalid type: string "1", expected i64)"},
      {"messages missing", R"({"id":"r1","version":1})", "missing field `messages`"},
  });
}

// The preview is cut by characters but bytes counts the full content. With 200 characters of three
// bytes each, the preview keeps 180 (540 bytes) and bytes stays 600. Cutting at 180 bytes would
// leave only 60 characters here. Content under the limit is kept unchanged.
TEST(Records1ReadingMessage, PreviewKeepsTheFirst180Characters) {
  std::string content;
  for (int i = 0; i < 200; ++i) content += "研";
  const ReadingMessage long_one = reading_message(Message{"m1", "r1", "assistant", content, false});
  EXPECT_EQ(base::count_scalars(long_one.preview), 180u);
  EXPECT_EQ(long_one.bytes, 600u);
  EXPECT_EQ(long_one.id, "m1");
  EXPECT_EQ(long_one.run_id, "r1");
  EXPECT_EQ(long_one.role, "assistant");
  const ReadingMessage short_one = reading_message(Message{"m2", "r1", "user", "短", false});
  EXPECT_EQ(short_one.preview, "短");
  EXPECT_EQ(short_one.bytes, 3u);
}

// One record with different values in neighbouring fields, so a mix-up shows in the text. The
// second pair has no finish time, which exercises the null case. Designated initializers must
// follow the declaration order of the struct.
ReplyFeedback submitted_feedback() {
  return ReplyFeedback{
      .schema_version = 1,
      .submission_id = "s1",
      .reply_id = "m2",
      .rating = "negative",
      .reason = "incorrect",
      .details = "数字不对",
      .target_index = 1,
      .context = {FeedbackPair{"问一", "答一", "m", "p", "high", 1000, 2000},
                  FeedbackPair{"问二", "答二", "m", "p", "low", 3000, std::nullopt}},
      .submitted_at = 5000,
      .client_version = "0.3.3",
  };
}

// The same record has two texts. Written directly, its keys follow the field order and start with
// schema_version; turned into a JSON value first, they are sorted and start with client_version,
// in the nested pairs too. Code that compares or stores these texts must not swap one for the
// other.
TEST(Records1ReplyFeedback, StoredTextAndRequestBody) {
  const ReplyFeedback feedback = submitted_feedback();
  const std::string stored = base::json::to_string(feedback);
  EXPECT_EQ(stored,
            R"({"schema_version":1,"submission_id":"s1","reply_id":"m2","rating":"negative","reason":"incorrect","details":"数字不对","target_index":1,"context":[{"question":"问一","answer":"答一","model":"m","provider":"p","reasoning_effort":"high","started_at":1000,"finished_at":2000},{"question":"问二","answer":"答二","model":"m","provider":"p","reasoning_effort":"low","started_at":3000,"finished_at":null}],"submitted_at":5000,"client_version":"0.3.3"})");
  const nlohmann::json body = base::json::to_value(feedback);
  std::string body_text;
  // The writer puts its output into the string it was given, so body_text is complete after this
  // call.
  base::json::Writer(body_text).write_value(body);
  EXPECT_EQ(body_text,
            R"({"client_version":"0.3.3","context":[{"answer":"答一","finished_at":2000,"model":"m","provider":"p","question":"问一","reasoning_effort":"high","started_at":1000},{"answer":"答二","finished_at":null,"model":"m","provider":"p","question":"问二","reasoning_effort":"low","started_at":3000}],"details":"数字不对","rating":"negative","reason":"incorrect","reply_id":"m2","schema_version":1,"submission_id":"s1","submitted_at":5000,"target_index":1})");
  const auto read = base::json::read<ReplyFeedback>(stored);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, feedback);
  // The null in the stored text must come back as an empty optional, not as a time of zero.
  EXPECT_FALSE(read->context[1].finished_at);
}

TEST(Records1ReplyFeedback, ReaderTable) {
  const std::string draft =
      R"({"schema_version":1,"submission_id":"s1","reply_id":"m2","rating":"","reason":null,"details":"","target_index":0,"context":[],"submitted_at":0,"client_version":""})";
  // Only reason may be left out, and it then equals null. Several rows hold a single key and still
  // expect an error about that key, because a bad or unknown key is reported before the missing
  // ones. schema_version is an 8-bit number, so 256 is just past its limit of 255. The text 1e3
  // counts as floating point, although its value is whole, and shows up as 1000.0 in the message.
  // An empty rating is accepted, so a record that reads correctly may still be an unfinished
  // draft.
  expect_outcomes<ReplyFeedback>({
      {"draft", draft, draft},
      {"reason missing",
       R"({"schema_version":1,"submission_id":"s1","reply_id":"m2","rating":"","details":"","target_index":0,"context":[],"submitted_at":0,"client_version":""})",
       draft},
      {"one key more", R"({"extra":1,"schema_version":1})",
       "unknown field `extra`, expected one of `schema_version`, `submission_id`, `reply_id`, `rating`, `reason`, "
       "`details`, `target_index`, `context`, `submitted_at`, `client_version`"},
      {"schema_version 256", R"({"schema_version":256})", "invalid value: integer `256`, expected u8"},
      {"target_index negative", R"({"target_index":-1})", "invalid value: integer `-1`, expected u64"},
      {"target_index with a fraction", R"({"target_index":0.5})",
       "invalid type: floating point `0.5`, expected u64"},
      {"submitted_at with a fraction", R"({"submitted_at":1e3})",
       "invalid type: floating point `1000.0`, expected i64"},
      {"details null", R"({"details":null})", "invalid type: null, expected a string"},
      {"client_version missing",
       R"({"schema_version":1,"submission_id":"s1","reply_id":"m2","rating":"","details":"","target_index":0,"context":[],"submitted_at":0})",
       "missing field `client_version`"},
      {"pair with an extra key", R"({"context":[{"question":"q","model_id":"m"}]})",
       "unknown field `model_id`, expected one of `question`, `answer`, `model`, `provider`, `reasoning_effort`, "
       "`started_at`, `finished_at`"},
      {"pair with started_at null", R"({"context":[["q","a","m","p","e",null,null]]})",
       "invalid type: null, expected i64"},
      {"positional", R"([1,"s1","m2","",null,"",0,[["q","a","m","p","e",1,null]],0,""])",
       R"({"schema_version":1,"submission_id":"s1","reply_id":"m2","rating":"","reason":null,"details":"","target_index":0,"context":[{"question":"q","answer":"a","model":"m","provider":"p","reasoning_effort":"e","started_at":1,"finished_at":null}],"submitted_at":0,"client_version":""})"},
  });
}

// The rating is matched exactly, so an empty or capitalised one gives an empty list, not an error.
// Both lists end with other.
TEST(Records1ReplyFeedback, ReasonsByRating) {
  const auto positive = reply_feedback_reasons("positive");
  const auto negative = reply_feedback_reasons("negative");
  // The sizes are asserted first because front, back and index 5 below are not valid on a list
  // that is too short.
  ASSERT_EQ(positive.size(), 6u);
  ASSERT_EQ(negative.size(), 7u);
  EXPECT_EQ(positive.front(), "solved");
  EXPECT_EQ(negative[5], "off_topic");
  EXPECT_EQ(positive.back(), "other");
  EXPECT_EQ(negative.back(), "other");
  EXPECT_TRUE(reply_feedback_reasons("").empty());
  EXPECT_TRUE(reply_feedback_reasons("Positive").empty());
}

}  // namespace
}  // namespace kestrova::core
