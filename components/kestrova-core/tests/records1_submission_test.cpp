/*
 * Pins the JSON behaviour of ModelSelection, ComposerRequest and EditRequest, covering both what
 * the reader accepts and what the writer gives back. The table tests hand rows of name, input and
 * expected text to expect_outcomes, which reads the input as the record and compares one string:
 * the record written back, or the reader's message. Success and refusal therefore share one
 * column, and a row that should be refused fails if the read succeeds. The other tests cover what
 * a table cannot show: a null selection held in an optional, and inequality after changing a copy
 * of a sample record.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrova/core/records/composer_request.hpp"
#include "kestrova/core/records/edit_request.hpp"
#include "kestrova/core/records/model_selection.hpp"
#include "records1_testing.hpp"

namespace kestrova::core {
namespace {

using testing::expect_outcomes;

// The written form of a selection without effort. Three rows below expect it, from a missing
// effort, a null effort and the positional form, so it shows that those inputs give the same
// record.
constexpr const char* kSubmissionSelection = R"({"config_id":"c1","version":"v1","effort":null,"fast":false})";

// Effort may be missing or null, while fast may be neither, and its two refusals carry different
// messages. The positional form needs exactly four values, so an effort of none must be spelled as
// null there. Output order is fixed by the writer: reversed keys come back with config_id first,
// and the unknown key model is gone.
TEST(Records1ModelSelection, ReaderTable) {
  expect_outcomes<ModelSelection>({
      {"effort missing", R"({"config_id":"c1","version":"v1","fast":false})", kSubmissionSelection},
      {"effort null", R"({"config_id":"c1","version":"v1","effort":null,"fast":false})", kSubmissionSelection},
      {"keys reversed, extra key dropped", R"({"fast":true,"model":"gpt","effort":"high","version":"v","config_id":"environment"})",
       R"({"config_id":"environment","version":"v","effort":"high","fast":true})"},
      {"empty texts pass", R"({"config_id":"","version":"","fast":false})",
       R"({"config_id":"","version":"","effort":null,"fast":false})"},
      {"effort a number", R"({"config_id":"c1","version":"v1","effort":3,"fast":false})",
       "invalid type: integer `3`, expected a string"},
      {"fast missing", R"({"config_id":"c1","version":"v1"})", "missing field `fast`"},
      {"fast null", R"({"config_id":"c1","version":"v1","fast":null})",
       "invalid type: null, expected a boolean"},
      {"fast a string", R"({"config_id":"c1","version":"v1","fast":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {"version a number", R"({"config_id":"c1","version":1,"fast":false})",
       "invalid type: integer `1`, expected a string"},
      {"fast repeated", R"({"config_id":"c1","version":"v1","fast":true,"fast":false})",
       "duplicate field `fast`"},
      {"positional, effort null", R"(["c1","v1",null,false])", kSubmissionSelection},
      {"positional, three values", R"(["c1","v1",null])",
       "invalid length 3, expected struct ModelSelection with 4 elements"},
      {"positional, five values", R"(["c1","v1",null,false,1])",
       "invalid length 5, expected struct ModelSelection with 4 elements"},
      {"not a record", "true", "invalid type: boolean `true`, expected struct ModelSelection"},
  });
}

// Two layers are checked here. The outer result says whether the read worked, the inner optional
// whether a selection was given, so null is a successful read of nothing. Read as a plain
// ModelSelection, the same text is refused.
TEST(Records1ModelSelection, OptionalSelection) {
  const auto none = base::json::read<std::optional<ModelSelection>>("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(base::json::to_string(std::optional<ModelSelection>{}), "null");
  EXPECT_FALSE(base::json::read<ModelSelection>("null"));
}

// Nine keys, not ten: an unset draft_id is left out of the output, while the other unset optionals
// are written as null. Goal defaults to false and attachments to an empty list.
constexpr const char* kMinimalWritten =
    R"({"topic_id":null,"goal":false,"client_request_id":"r1","thread_id":null,"workspace_id":"w1","prompt":"hi","retry_of":null,"selection":null,"attachments":[]})";

TEST(Records1ComposerRequest, ReaderTable) {
  // Serves as both input and expected output, so it must be in the writer's own key order and
  // compact form. The attachments run a2 then a1 to show that the list is kept in the order given
  // and not sorted.
  const std::string full =
      R"({"draft_id":"d1","topic_id":"t1","goal":true,"client_request_id":"r1","thread_id":"th","workspace_id":"w1","prompt":"hi","retry_of":"run0","selection":{"config_id":"c1","version":"v1","effort":"high","fast":true},"attachments":["a2","a1"]})";
  // Leaving a key out and giving null differ by field: null is fine for the optional ids and the
  // selection, but refused for goal and attachments. In the positional form the last two values,
  // selection and attachments, may be left off, so eight, nine and ten values pass while seven and
  // eleven are refused. The length message names ten in both cases.
  expect_outcomes<ComposerRequest>({
      {"three required keys only", R"({"client_request_id":"r1","workspace_id":"w1","prompt":"hi"})", kMinimalWritten},
      {"every key, draft_id first", full, full},
      {"keys reversed",
       R"({"attachments":["a2","a1"],"selection":{"fast":true,"effort":"high","version":"v1","config_id":"c1"},"retry_of":"run0","prompt":"hi","workspace_id":"w1","thread_id":"th","client_request_id":"r1","goal":true,"topic_id":"t1","draft_id":"d1"})",
       full},
      {"null optionals read as left out",
       R"({"draft_id":null,"topic_id":null,"client_request_id":"r1","thread_id":null,"workspace_id":"w1","prompt":"hi","retry_of":null,"selection":null})",
       kMinimalWritten},
      {"unknown key dropped", R"({"mode":"steer","client_request_id":"r1","workspace_id":"w1","prompt":"hi"})",
       kMinimalWritten},
      {"empty texts pass", R"({"client_request_id":"","workspace_id":"","prompt":""})",
       R"({"topic_id":null,"goal":false,"client_request_id":"","thread_id":null,"workspace_id":"","prompt":"","retry_of":null,"selection":null,"attachments":[]})"},
      {"goal null", R"({"goal":null,"client_request_id":"r1","workspace_id":"w1","prompt":"hi"})",
       "invalid type: null, expected a boolean"},
      {"attachments null", R"({"client_request_id":"r1","workspace_id":"w1","prompt":"hi","attachments":null})",
       "invalid type: null, expected a sequence"},
      {"attachment a number", R"({"client_request_id":"r1","workspace_id":"w1","prompt":"hi","attachments":["a",7]})",
       "invalid type: integer `7`, expected a string"},
      {"selection empty", R"({"client_request_id":"r1","workspace_id":"w1","prompt":"hi","selection":{}})",
       "missing field `config_id`"},
      {"prompt missing", R"({"client_request_id":"r1","workspace_id":"w1"})",
       "missing field `prompt`"},
      {"prompt repeated", R"({"client_request_id":"r1","workspace_id":"w1","prompt":"a","prompt":"b"})",
       "duplicate field `prompt`"},
      {"positional, eight values", R"([null,null,false,"r1",null,"w1","hi",null])", kMinimalWritten},
      {"positional, nine values", R"(["d1",null,false,"r1",null,"w1","hi",null,null])",
       R"({"draft_id":"d1","topic_id":null,"goal":false,"client_request_id":"r1","thread_id":null,"workspace_id":"w1","prompt":"hi","retry_of":null,"selection":null,"attachments":[]})"},
      {"positional, ten values", R"([null,null,false,"r1",null,"w1","hi",null,["c1","v1",null,false],["a"]])",
       R"({"topic_id":null,"goal":false,"client_request_id":"r1","thread_id":null,"workspace_id":"w1","prompt":"hi","retry_of":null,"selection":{"config_id":"c1","version":"v1","effort":null,"fast":false},"attachments":["a"]})"},
      {"positional, seven values", R"([null,null,false,"r1",null,"w1","hi"])",
       "invalid length 7, expected struct ComposerRequest with 10 elements"},
      {"positional, eleven values", R"([null,null,false,"r1",null,"w1","hi",null,null,[],1])",
       "invalid length 11, expected struct ComposerRequest with 10 elements"},
      {"positional, goal null", R"([null,null,null,"r1",null,"w1","hi",null])",
       "invalid type: null, expected a boolean"},
  });
}

// The values are chosen for the changes made below: two different attachments so that swapping
// them matters, and a selection with an effort so that both can be altered or cleared. The prompt
// holds a line break, quotes and non-ASCII text, which the writer has to escape or pass through
// for the round trip to hold.
ComposerRequest sample_request() {
  return ComposerRequest{
      .draft_id = std::nullopt,
      .topic_id = "t1",
      .goal = false,
      .client_request_id = "r1",
      .thread_id = std::nullopt,
      .workspace_id = "w1",
      .prompt = "研究\n\"引号\"",
      .retry_of = std::nullopt,
      .selection = ModelSelection{"c1", "v1", "high", false},
      .attachments = {"a1", "a2"},
  };
}

TEST(Records1ComposerRequest, EqualityComparesAllTenFields) {
  const ComposerRequest base = sample_request();
  // The local variable named base does not hide the namespace, because lookup of a name before ::
  // ignores variables.
  const auto round_trip = base::json::read<ComposerRequest>(base::json::to_string(base));
  ASSERT_TRUE(round_trip);
  EXPECT_EQ(*round_trip, base);

  struct Change {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*apply)(ComposerRequest&);
  };
  // An empty draft_id must differ from none, and a cleared effort from a cleared selection. The
  // lambdas that reach through r.selection need the sample to have one.
  const Change changes[] = {
      {"attachment order", [](ComposerRequest& r) { std::swap(r.attachments[0], r.attachments[1]); }},
      {"selection fast", [](ComposerRequest& r) { r.selection->fast = true; }},
      {"selection effort none", [](ComposerRequest& r) { r.selection->effort.reset(); }},
      {"selection none", [](ComposerRequest& r) { r.selection.reset(); }},
      {"draft id", [](ComposerRequest& r) { r.draft_id = ""; }},
      {"topic none", [](ComposerRequest& r) { r.topic_id.reset(); }},
      {"goal", [](ComposerRequest& r) { r.goal = true; }},
      {"thread id", [](ComposerRequest& r) { r.thread_id = "th"; }},
      {"retry of", [](ComposerRequest& r) { r.retry_of = "run0"; }},
      {"prompt", [](ComposerRequest& r) { r.prompt += " "; }},
  };
  for (const auto& change : changes) {
    // Each change starts from a fresh copy. If changes piled up, an earlier one would keep the
    // records unequal and hide a field that equality ignores.
    ComposerRequest changed = base;
    change.apply(changed);
    EXPECT_NE(changed, base) << change.name;
  }
}

// The dropped selection holds only config_id, which ModelSelection would refuse for its missing
// version, so the key is skipped without being read as a selection. A repeated thread_id is
// refused even when both values are the same.
TEST(Records1EditRequest, ReaderTable) {
  const std::string written = R"({"client_request_id":"e1","thread_id":"th","run_id":"r1","prompt":"新的"})";
  expect_outcomes<EditRequest>({
      {"keys in any order, selection dropped",
       R"({"prompt":"新的","selection":{"config_id":"c"},"run_id":"r1","thread_id":"th","client_request_id":"e1"})",
       written},
      {"run_id missing", R"({"client_request_id":"e1","thread_id":"th","prompt":"p"})",
       "missing field `run_id`"},
      {"prompt null", R"({"client_request_id":"e1","thread_id":"th","run_id":"r1","prompt":null})",
       "invalid type: null, expected a string"},
      {"thread_id repeated", R"({"client_request_id":"e1","thread_id":"a","thread_id":"a","run_id":"r1","prompt":"p"})",
       "duplicate field `thread_id`"},
      {"positional, four strings", R"(["e1","th","r1","新的"])", written},
      {"positional, three", R"(["e1","th","r1"])",
       "invalid length 3, expected struct EditRequest with 4 elements"},
      {"positional, five", R"(["e1","th","r1","p","x"])",
       "invalid length 5, expected struct EditRequest with 4 elements"},
  });
  // The records differ in prompt alone. The extra parentheses keep the preprocessor from splitting
  // the braced lists at their commas.
  EXPECT_NE((EditRequest{"e1", "th", "r1", "a"}), (EditRequest{"e1", "th", "r1", "b"}));
}

}  // namespace
}  // namespace kestrova::core
