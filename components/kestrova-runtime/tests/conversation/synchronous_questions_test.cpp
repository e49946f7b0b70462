// Synchronous question requests of the engine: the records they carry, their
// registration in the turn's pending table and their end.

#include "kestrova/runtime/conversation/synchronous_questions.hpp"

#include "conversation_testing.hpp"
#include "kestrova/core/question_responses.hpp"
#include "kestrova/runtime/conversation/questions.hpp"

namespace kestrova::runtime {
namespace {

using namespace conversation_testing;
namespace sq = synchronous_questions;
using agent::RequestId;
using nlohmann::json;

// ---- the engine's question records -------------------------------------------

TEST(NativeQuestionRecords, ReadBothFormsStrictly) {
  // One input text and what reading it must give. The table keeps accepted and refused spellings
  // side by side, so a change in strictness shows up as a single row.
  struct Row {
    std::string text;
    std::optional<sq::NativeQuestion> read;  // none: refused
  };
  const sq::NativeQuestion plain{"q1", "哪个？", false, std::nullopt};
  // Records come as objects or as arrays. Unknown object keys are ignored, a missing isSecret
  // means false and null options mean none. An array needs exactly its four elements, so two or
  // five are refused. isSecret has to be a real boolean when present: null, "false" and 0 all
  // fail. Every option needs both label and description, and an empty option list stays distinct
  // from no list.
  const std::vector<Row> rows = {
      {R"({"id":"q1","question":"哪个？"})", plain},
      {R"({"id":"q1","question":"哪个？","options":null,"isSecret":false})", plain},
      {R"({"id":"q1","question":"哪个？","header":{"x":[1]},"isOther":true})", plain},
      {R"(["q1","哪个？",false,null])", plain},
      {R"({"id":"q1","question":"哪个？","options":[]})", sq::NativeQuestion{"q1", "哪个？", false, {{}}}},
      {R"({"id":"q1","question":"q","isSecret":true,"options":[{"label":"A","description":"","extra":1},["B","b"]]})",
       sq::NativeQuestion{"q1", "q", true, {{{"A", ""}, {"B", "b"}}}}},
      {R"(["q1","哪个？"])", std::nullopt},
      {R"(["q1","哪个？",false,null,1])", std::nullopt},
      {R"({"id":"q1","question":"哪个？","isSecret":null})", std::nullopt},
      {R"({"id":"q1","question":"哪个？","isSecret":"false"})", std::nullopt},
      {R"({"id":"q1","question":"哪个？","isSecret":0})", std::nullopt},
      {R"({"id":"q1","question":"哪个？","question":"又一个"})", std::nullopt},
      {R"({"id":1,"question":"哪个？"})", std::nullopt},
      {R"({"question":"哪个？"})", std::nullopt},
      {R"({"id":"q1","question":"q","options":[{"label":"A"}]})", std::nullopt},
      {R"({"id":"q1","question":"q","options":[["A"]]})", std::nullopt},
  };
  for (const Row& row : rows) {
    // Reads the raw text, not a parsed json value: nlohmann keeps only one of two equal keys, so
    // the row with "question" twice could not be refused after parsing.
    auto read = base::json::read<sq::NativeQuestion>(row.text);
    if (row.read) {
      ASSERT_TRUE(read) << row.text << ": " << read.error().text();
      EXPECT_EQ(*read, *row.read) << row.text;
    } else {
      EXPECT_FALSE(read) << row.text;
    }
  }
  for (const json& value : {json::object(), json("x"), json(1), json(true), json(nullptr)}) {
    EXPECT_FALSE(sq::read_questions(value)) << value.dump();
  }
  // An empty array reads without error. The limit of one to three questions is enforced later, at
  // registration.
  EXPECT_EQ(sq::read_questions(json::array())->size(), 0u);
}

TEST(NativeQuestionRecords, ConvertToTheStoredForm) {
  // Missing options leave the key out, while an empty list is written as []. A description is
  // joined to its label with a full-width colon unless it is blank. "B" has only a space, an
  // ideographic space and a newline, so the label stands alone; "C" keeps the spaces around its
  // description.
  std::vector<sq::NativeQuestion> questions = {
      {"a", "没有选项", false, std::nullopt},
      {"b", "空选项", false, {{}}},
      {"c", "有选项", false, {{{"A", ""}, {"B", " \u3000\n"}, {"C", "  说明 "}}}},
  };
  EXPECT_EQ(sq::question_input(std::move(questions)),
            json::parse(R"([{"title":"没有选项"},{"options":[],"title":"空选项"},
                            {"options":["A","B","C：  说明 "],"title":"有选项"}])"));
}

// ---- registration and the end of a request -----------------------------------

class SynchronousQuestionsTest : public ConversationTest {
 protected:
  // turn is built from run.id, so run must be initialised first. Members are initialised in the
  // order of their declaration, and run therefore has to stay declared above turn.
  SynchronousQuestionsTest() : run(running()), turn("turn-" + run.id) {}

  // Builds the parameters the engine sends, by default with one valid question. json::array is
  // spelled out because nlohmann may turn a bare brace list of string-led pairs into an object.
  json request(std::string_view item_id, json questions = json::array({{{"id", "n1"}, {"question", "哪个市场？"}}})) {
    return {{"threadId", "engine"}, {"turnId", turn}, {"itemId", item_id}, {"questions", std::move(questions)}};
  }
  TextResult<> registered(RequestId id, const json& params) {
    return sq::register_question(*runtime, pending, run.id, turn, std::move(id), params);
  }
  std::int64_t calls() { return number("SELECT COUNT(*) FROM tool_calls"); }
  // Reads the question's id back from the recorded call, found under the prefix plus the item id.
  // Answers are given under this id, and the follow-up holding the answer is loaded by it too.
  std::string question_id(std::string_view item_id) {
    return text("SELECT json_extract(result,'$.questions[0].id') FROM tool_calls WHERE call_id=?1",
                std::string(sq::kCallPrefix) + std::string(item_id));
  }

  core::Run run;
  std::string turn;
  // Shared by registration and record_answer, as one turn would hold it. An entry stays until its
  // request is reported resolved.
  sq::PendingQuestions pending;
};

TEST_F(SynchronousQuestionsTest, RefusedRequestsRecordNothing) {
  // One valid request is registered first. The final counts are therefore one and not zero, and id
  // 9 is taken for the clash checked at the end.
  ok(registered(RequestId(std::uint64_t{9}), request("item-9")));
  struct Row {
    std::string name;
    json params;
    std::string text;
  };
  json no_item = request("x");
  no_item.erase("itemId");
  json numeric_item = request("x");
  numeric_item["itemId"] = 5;
  json no_questions = request("item-2");
  no_questions.erase("questions");
  // A secret question anywhere refuses the whole request, here the second of three, so the other
  // two are not asked either. The empty list is well formed and fails only on the number of
  // questions.
  const std::vector<Row> rows = {
      {"no itemId", no_item, std::string(sq::kNoItemId)},
      {"numeric itemId", numeric_item, std::string(sq::kNoItemId)},
      {"questions missing", no_questions, std::string(sq::kInvalidQuestions)},
      {"questions an object", request("item-2", json::object()), std::string(sq::kInvalidQuestions)},
      {"a question without text", request("item-2", json::array({{{"id", "n1"}}})), std::string(sq::kInvalidQuestions)},
      {"one secret among three",
       request("item-2", json::array({{{"id", "a"}, {"question", "1"}},
                                      {{"id", "b"}, {"question", "2"}, {"isSecret", true}},
                                      {{"id", "c"}, {"question", "3"}}})),
       std::string(sq::kSecretRefused)},
      {"no questions", request("item-2", json::array()), "每次请提出 1 至 3 个问题"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(registered(RequestId(std::uint64_t{2}), row.params).error(), row.text) << row.name;
  }
  // Id 9 is still pending for item-9. Accepting it for another item would leave it unclear which
  // call an answer belongs to.
  EXPECT_EQ(registered(RequestId(std::uint64_t{9}), request("item-other")).error(), sq::kOtherCall);
  EXPECT_EQ(calls(), 1);
  EXPECT_EQ(pending.size(), 1u);
}

TEST_F(SynchronousQuestionsTest, RequestIdsKeepTheirJsonKind) {
  // The number 1, the floating-point 1.0 and the string "1" are three different ids. Treating them
  // as equal would let the end of one request settle another. Repeating the first one with the
  // same item adds neither a pending entry nor a tool call.
  ok(registered(RequestId(std::uint64_t{1}), request("item-a")));
  ok(registered(RequestId(1.0), request("item-b")));
  ok(registered(RequestId(std::string("1")), request("item-c")));
  ok(registered(RequestId(std::uint64_t{1}), request("item-a")));  // the same request again
  EXPECT_EQ(pending.size(), 3u);
  EXPECT_EQ(calls(), 3);
  EXPECT_EQ(pending.at(RequestId(1.0)).tool_call_key, "user-input/item-b");
  EXPECT_EQ(text("SELECT name||'|'||arguments FROM tool_calls WHERE call_id='user-input/item-a'"),
            R"(request_user_input|{"questions":[{"title":"哪个市场？"}]})");
}

TEST_F(SynchronousQuestionsTest, ResolvedBeforeTheAnswersWereSentPausesThem) {
  ok(registered(RequestId(std::uint64_t{4}), request("item-4")));
  const std::string question = question_id("item-4");
  // The answer is recorded, but answer_sent stays false on the pending entry. That is what makes
  // the end of this request pause the answer.
  ok(questions::answer_question(*runtime, run.id, question, "A股"));
  // A boolean can never be a request id, so this is an error. A well-formed id that is not
  // pending, as in the next call, is ignored without one.
  EXPECT_EQ(sq::record_answer(*runtime, pending, run.id, turn, {{"requestId", true}}).error(), sq::kInvalidReceipt);
  ok(sq::record_answer(*runtime, pending, run.id, turn, {{"requestId", "4"}}));  // not this turn's
  EXPECT_EQ(pending.size(), 1u);
  // The literal 4 is a signed json integer, yet it matches the id registered as unsigned 4. The
  // kinds kept apart are integer, floating point and string, not signedness.
  ok(sq::record_answer(*runtime, pending, run.id, turn, {{"threadId", "engine"}, {"requestId", 4}}));
  EXPECT_TRUE(pending.empty());
  const core::Followup answer = load_followup(question);
  EXPECT_EQ(answer.status, "paused");
  EXPECT_EQ(answer.error, std::optional<std::string>(core::followup_errors::kAnswerNotSent));
  // SQLite's json_extract gives 1 for a JSON true, hence the comparison with a number.
  EXPECT_EQ(number("SELECT json_extract(result,'$.resolved') FROM tool_calls WHERE call_id='user-input/item-4'"), 1);
}

TEST_F(SynchronousQuestionsTest, SentAnswersAreDeliveredIntoTheTurnWhenTheRequestEnds) {
  runtime->known_secrets().insert("sk-sync-secret-11");
  ok(registered(RequestId(std::string("r-1")),
                request("item-5", json::array({{{"id", "n1"}, {"question", "用 sk-sync-secret-11 吗？"}}}))));
  // The question text comes from the engine and may quote a secret, so it is masked before the
  // call is recorded.
  EXPECT_EQ(text("SELECT arguments FROM tool_calls WHERE call_id='user-input/item-5'"),
            R"({"questions":[{"title":"用 [REDACTED] 吗？"}]})");
  const std::string question = question_id("item-5");
  ok(questions::answer_question(*runtime, run.id, question, "是"));
  // The turn's part: the store gathers the answers once all are there.
  const auto response = store([&](core::Store& s) {
    return ok(core::question_responses::resolve_questions(s, run.id, "user-input/item-5"));
  });
  ASSERT_TRUE(response);
  // The response uses the engine's own question id "n1", not the one the answer was given under,
  // because the engine matches answers by the ids it sent.
  EXPECT_EQ(*response, json::parse(R"({"answers":{"n1":{"answers":["是"]}}})"));
  // Set by hand in place of the turn that would pass the response on. With the flag set, the same
  // record_answer call that paused the answer in the previous test marks it delivered.
  pending.at(RequestId(std::string("r-1"))).answer_sent = true;
  ok(sq::record_answer(*runtime, pending, run.id, turn, {{"requestId", "r-1"}}));
  EXPECT_EQ(load_followup(question).status, "delivered");
}

}  // namespace
}  // namespace kestrova::runtime
