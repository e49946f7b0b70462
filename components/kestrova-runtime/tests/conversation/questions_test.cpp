// Asynchronous questions of engine items and the user's answers, on a real
// conversation store.

#include "kestrova/runtime/conversation/questions.hpp"

#include "conversation_testing.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/runtime/conversation/followups.hpp"

namespace kestrova::runtime {
namespace {

using namespace conversation_testing;
using nlohmann::json;

// Feeds engine items to register_questions and user answers to answer_question, then reads the
// effects back from the store. A recorded question is a tool_calls row whose result holds a
// generated question id; an accepted answer becomes a follow-up with that same id, which is why
// load_followup takes the question id here. The order matters: a run must be running before its
// question is asked, and the question recorded before it is answered. Row counts show the cases
// that must leave nothing behind.
class QuestionsTest : public ConversationTest {
 protected:
  json question_item(std::string_view id, json questions) {
    return {{"type", "agentMessage"}, {"delivery", "async"}, {"id", id}, {"questions", std::move(questions)}};
  }
  // Records one question of the run and answers its id.
  std::string ask(const core::Run& run, std::string_view item_id = "item-1") {
    // The explicit json::array keeps the nested braces an array holding one object; plain braces
    // could be read as an object.
    EXPECT_TRUE(ok(questions::register_questions(*runtime, run.id, "turn-" + run.id,
                                                 question_item(item_id, json::array({{{"title", "哪个市场？"}}})))));
    // The question id is made during registration, so it is read from the stored result, found by
    // the call id built from the item id.
    return text("SELECT json_extract(result,'$.questions[0].id') FROM tool_calls WHERE call_id=?1",
                "agent-question/" + std::string(item_id));
  }
  std::int64_t calls() { return number("SELECT COUNT(*) FROM tool_calls"); }
};

TEST_F(QuestionsTest, OnlyAsyncQuestionItemsAreConsumed) {
  const core::Run run = running();
  const std::string turn = "turn-" + run.id;
  const json questions = json::array({{{"title", "t"}}});
  struct Row {
    json item;
    bool consumed;
  };
  // False means "not a question item, handle it elsewhere" and is no error; null questions count
  // like absent ones, and a value that is not an object is tolerated.
  const std::vector<Row> rows = {
      {{{"type", "agentMessage"}, {"delivery", "sync"}, {"id", "i"}, {"questions", questions}}, false},
      {{{"type", "agentMessage"}, {"delivery", "async"}, {"id", "i"}}, false},
      {{{"type", "agentMessage"}, {"delivery", "async"}, {"id", "i"}, {"questions", nullptr}}, false},
      {{{"type", "userMessage"}, {"delivery", "async"}, {"id", "i"}, {"questions", questions}}, false},
      {json::array(), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ok(questions::register_questions(*runtime, run.id, turn, row.item)), row.consumed) << row.item.dump();
  }
  // With type, delivery and questions in place the item is a question, so a missing id is an error
  // rather than a pass.
  EXPECT_EQ(questions::register_questions(*runtime, run.id, turn,
                                          {{"type", "agentMessage"}, {"delivery", "async"}, {"questions", questions}})
                .error(),
            questions::kItemWithoutId);
  EXPECT_EQ(calls(), 0);
}

TEST_F(QuestionsTest, AQuestionItemIsRecordedOnceAndOnlyWhileTheRunRuns) {
  const core::Run run = running();
  const std::string turn = "turn-" + run.id;
  runtime->known_secrets().insert("sk-question-secret-7");
  const json item = question_item("item-1", json::array({{{"title", "密钥 sk-question-secret-7 对吗？"}}}));
  EXPECT_TRUE(ok(questions::register_questions(*runtime, run.id, turn, item)));
  EXPECT_TRUE(ok(questions::register_questions(*runtime, run.id, turn, item)));  // its completion
  EXPECT_EQ(calls(), 1);
  // The secret is already replaced in the stored arguments, so the title never reaches the table
  // in clear.
  EXPECT_EQ(text("SELECT name||'|'||arguments FROM tool_calls WHERE call_id='agent-question/item-1'"),
            R"(request_user_input_async|{"questions":[{"title":"密钥 [REDACTED] 对吗？"}]})");
  // The store's checks refuse what the tool would refuse.
  EXPECT_EQ(questions::register_questions(*runtime, run.id, turn, question_item("item-2", json::array())).error(),
            "每次请提出 1 至 3 个问题");

  // From the cancel request on, a new question item is still consumed but no longer recorded: the
  // count stays at 1.
  store([&](core::Store& s) { ok(core::request_cancel_run(s, run.id)); });
  EXPECT_TRUE(ok(questions::register_questions(*runtime, run.id, turn, question_item("item-3", json::array({{{"title", "t"}}})))));
  EXPECT_EQ(calls(), 1);
}

TEST_F(QuestionsTest, AnAnswerBecomesASteerFollowupAndARepeatGivesItsState) {
  const core::Run run = running();
  const std::string question = ask(run);
  runtime->known_secrets().insert("sk-answer-secret-3");
  // The answer is trimmed and redacted, and the prompt quotes the question's title above it.
  const json first = ok(questions::answer_question(*runtime, run.id, question, "  A股 sk-answer-secret-3  "));
  // As the page receives it: status, then prompt.
  EXPECT_EQ(base::json::to_string(first), R"({"status":"pending","prompt":"> 哪个市场？\n\nA股 [REDACTED]"})");
  const core::Followup answer = load_followup(question);
  EXPECT_EQ(answer.mode, core::FollowupMode::steer);
  EXPECT_EQ(answer.anchor_run_id, run.id);
  // The same answer without the outer spaces counts as a repeat and returns the stored state; a
  // different text is refused, and one follow-up remains.
  EXPECT_EQ(base::json::to_string(ok(questions::answer_question(*runtime, run.id, question, "A股 sk-answer-secret-3"))),
            base::json::to_string(first));
  EXPECT_EQ(questions::answer_question(*runtime, run.id, question, "基金").error(), "此问题已提交其他回答");
  EXPECT_EQ(number("SELECT COUNT(*) FROM followups"), 1);
}

TEST_F(QuestionsTest, ALateAnswerExpiresAndARefusedSendRecordsNothing) {
  const core::Run run = running();
  const std::string question = ask(run);
  // A refused send must leave the question open. Lifting the refusal before the run finishes makes
  // sure the next outcome comes from the ended run.
  admission->refuse("等待行情数据就绪");
  EXPECT_EQ(questions::answer_question(*runtime, run.id, question, "A股").error(), "等待行情数据就绪");
  admission->refuse(std::nullopt);
  finish(run, core::RunStatus::succeeded);
  EXPECT_EQ(base::json::to_string(ok(questions::answer_question(*runtime, run.id, question, "A股"))),
            R"({"status":"expired","prompt":"> 哪个市场？\n\nA股"})");
  // The expired answer still returns its prompt, so the text is not lost, but no follow-up exists
  // for it.
  EXPECT_EQ(number("SELECT COUNT(*) FROM followups"), 0);
}

TEST_F(QuestionsTest, AnAnswerCannotBeEditedButCanBeDeleted) {
  const core::Run run = running();
  const std::string question = ask(run);
  ok(questions::answer_question(*runtime, run.id, question, "A股"));
  const core::Followup answer = load_followup(question);
  // The revision is current, so the refusal is due to the follow-up being an answer, not to a
  // stale edit.
  EXPECT_EQ(followups::change_followup(*runtime, question, answer.revision, "edit", "改了").error(),
            followups::kAnswerNotEditable);
  // Equality covers the revision too, which is why the delete below can use the same one.
  EXPECT_EQ(load_followup(question), answer);
  EXPECT_EQ(ok(followups::change_followup(*runtime, question, answer.revision, "delete", {})).status, "cancelled");
}

}  // namespace
}  // namespace kestrova::runtime
