/*
 * Follows a question from the engine's request to the answer handed back. A request is validated
 * and stored as a completed tool call, an answer to one of its questions is queued as a follow-up,
 * and the state of each question is worked out from the follow-ups and the run. Requests recorded
 * with engine ids can also be resolved, which gives the engine one reply with all answers. The
 * tests change rows with plain SQL between calls to reach states such as an ended run or an
 * archived thread, and compare the store's revision to tell a write from a call that changed
 * nothing.
 */
#include <kestrova/base/ids.hpp>
#include <kestrova/core/question_responses.hpp>
#include <kestrova/core/questions.hpp>

#include "question_fixtures.hpp"

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

using nlohmann::json;
using testing::failure_text;
using testing::ok;
using testing::QuestionStoreTest;

// The ids are optional, but when given there must be one for each question, distinct and not
// blank. Leaving out the options is allowed while an empty list is not. Options are compared after
// trimming, so "红" and " 红 " count as a repeat.
TEST(ValidateQuestionsTest, Limits) {
  const auto input = [](std::vector<QuestionInput> list) { return QuestionsInput{std::move(list)}; };
  const QuestionInput plain{"标题", std::nullopt};
  const std::string long_title(2001, 'x');
  using Ids = std::optional<std::vector<std::string>>;
  struct Case {
    std::string_view name;
    QuestionsInput questions;
    Ids ids;
    std::string_view refusal;
  };
  // A refusal of "<ok>" stands for success, which lets accepted and refused inputs share one
  // comparison.
  const Case cases[] = {
      {"three pass", input({plain, plain, plain}), std::nullopt, "<ok>"},
      {"none", input({}), std::nullopt, "每次请提出 1 至 3 个问题"},
      {"four", input({plain, plain, plain, plain}), std::nullopt, "每次请提出 1 至 3 个问题"},
      {"ids not one per question", input({plain, plain}), Ids({"a"}), "问题标识数量不匹配"},
      {"repeated ids", input({plain, plain}), Ids({"a", "a"}), "问题标识不能重复"},
      {"blank id", input({plain}), Ids({" "}), "内容为空、过长或包含无效字符"},
      {"title too long", input({{long_title, std::nullopt}}), std::nullopt,
       "内容为空、过长或包含无效字符"},
      {"empty options", input({{"标题", std::vector<std::string>{}}}), std::nullopt,
       "选项数量应为 1 至 6 个，或省略选项"},
      {"seven options", input({{"标题", std::vector<std::string>(7, "a")}}), std::nullopt,
       "选项数量应为 1 至 6 个，或省略选项"},
      {"options equal once trimmed", input({{"标题", std::vector<std::string>{"红", " 红 "}}}),
       std::nullopt, "选项不能重复"},
      {"distinct options", input({{"标题", std::vector<std::string>{"红", "蓝"}}}), Ids({"n1"}), "<ok>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(failure_text(validate_questions(c.questions, c.ids)), c.refusal);
  }
}

// The title is stored as sent, with its spaces. Missing options become an empty array, and
// native_id is null because no engine ids were given. Each question gets a UUID of its own, which
// answers refer to.
TEST_F(QuestionStoreTest, ARequestIsStoredCompletedWithIdsOfItsOwn) {
  const std::int64_t before = revision();
  const json arguments =
      json::parse(R"({"questions":[{"title":" 颜色？ "},{"title":"尺寸","options":["大","小"]}]})");
  ok(ask("call-1", arguments));

  const json stored = record("call-1");
  ASSERT_EQ(stored["questions"].size(), 2u);
  EXPECT_TRUE(base::is_uuid(stored["questions"][0]["id"].get<std::string>()));
  EXPECT_EQ(stored["questions"][0]["title"], " 颜色？ ");
  EXPECT_EQ(stored["questions"][0]["options"], json::array());
  EXPECT_TRUE(stored["questions"][0]["native_id"].is_null());
  EXPECT_EQ(stored["questions"][1]["options"], json({"大", "小"}));
  EXPECT_EQ(testing::query_text(db, "SELECT status||name FROM tool_calls"),
            "completedrequest_user_input_async");
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_items WHERE kind='tool' AND tool_call_id='call-1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM desktop_notifications WHERE kind='question' AND source='call-1'"), 1);
  // The tool call, the conversation item and the notification together raise the revision by one.
  EXPECT_EQ(revision(), before + 1);
}

// Delivering a call again is harmless if its questions and engine ids are the same, whatever the
// key order.
TEST_F(QuestionStoreTest, ARepeatedDeliveryWritesNothing) {
  const json arguments = json::parse(R"({"questions":[{"title":"颜色？","options":["红","蓝"]}]})");
  ok(ask("async", arguments));
  ok(ask("sync", arguments, std::vector<std::string>{"n1"}));
  const std::string first = testing::query_text(db, "SELECT group_concat(result) FROM tool_calls");
  const std::int64_t before = revision();

  const json reordered = json::parse(R"({"questions":[{"options":["红","蓝"],"title":"颜色？"}]})");
  ok(ask("async", reordered));
  ok(ask("sync", reordered, std::vector<std::string>{"n1"}));
  // The stored results hold the generated question ids, so equal text also shows that no new ids
  // were made. New ones would cut off answers that refer to the old.
  EXPECT_EQ(testing::query_text(db, "SELECT group_concat(result) FROM tool_calls"), first);
  EXPECT_EQ(revision(), before);

  constexpr std::string_view kOther = "同一提问标识不能用于不同问题";
  // Engine ids are part of what makes a request the same: changing, adding or dropping them under
  // a known call id is refused, just as another title is.
  EXPECT_EQ(failure_text(ask("sync", arguments, std::vector<std::string>{"n2"})), kOther);
  EXPECT_EQ(failure_text(ask("async", arguments, std::vector<std::string>{"n1"})), kOther);
  EXPECT_EQ(failure_text(ask("sync", arguments)), kOther);
  EXPECT_EQ(failure_text(ask("async", titled({"别的"}))), kOther);
}

TEST_F(QuestionStoreTest, OnlyTheRunningTurnAsks) {
  EXPECT_EQ(failure_text(questions::record_request(store, kRun, "turn-0", "c", titled({"q"}),
                                              std::nullopt)),
            "问题不属于正在执行的轮次");
  // The turn id is right this time, but a run being cancelled no longer takes questions.
  ok(db.execute("UPDATE runs SET status='cancelling'"));
  EXPECT_EQ(failure_text(ask("c", titled({"q"}))), "问题不属于正在执行的轮次");
  // The run must be running again, or the malformed arguments would meet the refusal above instead
  // of the JSON error.
  ok(db.execute("UPDATE runs SET status='running'"));
  const auto malformed = ask("c", json::parse(R"({"questions":[{"text":"q"}]})"));
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().kind(), StoreError::Kind::Json);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tool_calls"), 0);
}

TEST_F(QuestionStoreTest, ARunHoldsTwentyRequests) {
  for (int i = 1; i <= 20; ++i) ok(ask("call-" + std::to_string(i), titled({"q"})));
  EXPECT_EQ(failure_text(ask("call-21", titled({"q"}))), "本轮问题数量已达上限，请根据已有信息继续");
  // A repeat of a stored call is accepted even at the limit, since it adds no request. Otherwise a
  // second delivery of the twentieth would fail.
  ok(ask("call-20", titled({"q"})));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tool_calls"), 20);
}

TEST_F(QuestionStoreTest, AnAnswerBecomesASteerFollowUp) {
  // The queued request is compared below with the workspace and selection of this submission.
  ok(db.execute("INSERT INTO submissions VALUES('req',?1,?2)",
                R"({"client_request_id":"req","thread_id":"thread-1","workspace_id":"workspace-default","prompt":"问题","retry_of":null,"topic_id":null,"selection":{"config_id":"c1","version":"v1","effort":null,"fast":false}})",
                kRun));
  ok(ask("call-1", titled({"第一行\n第二行"})));
  const std::string id = question_id("call-1");

  const auto outcome = ok(answer(id, "  蓝色  "));
  EXPECT_EQ(outcome.status, "pending");
  // Each line of the title is quoted with "> ", then come a blank line and the trimmed answer.
  // Quoting only the first line would let the rest of the title run into the answer.
  EXPECT_EQ(outcome.prompt, "> 第一行\n> 第二行\n\n蓝色");
  const json queued = json::parse(testing::query_text(db, "SELECT request FROM followups"));
  // The question's id serves as the follow-up's request id, which ties a question to its one
  // answer.
  EXPECT_EQ(queued["client_request_id"], id);
  EXPECT_EQ(queued["thread_id"], kThread);
  EXPECT_EQ(queued["workspace_id"], "workspace-default");
  EXPECT_EQ(queued["selection"]["config_id"], "c1");
  EXPECT_EQ(queued["goal"], false);
  EXPECT_EQ(testing::query_text(db, "SELECT anchor_run_id||mode FROM followups"), "run-1steer");

  const std::int64_t before = revision();
  // The first answer had spaces around it and this one has none. They are equal once trimmed, so
  // the stored outcome is returned and nothing is written.
  EXPECT_EQ(ok(answer(id, "蓝色")), outcome);
  EXPECT_EQ(failure_text(answer(id, "红色")), "此问题已提交其他回答");
  EXPECT_EQ(count("SELECT COUNT(*) FROM followups"), 1);
  EXPECT_EQ(revision(), before);
}

TEST_F(QuestionStoreTest, ALateAnswerExpires) {
  ok(ask("async", titled({"q"})));
  ok(ask("sync", titled({"q"}), std::vector<std::string>{"n1"}));
  // Marks the call as resolved while its run is still running, so the expiry that follows cannot
  // come from the run's end.
  ok(db.execute("UPDATE tool_calls SET result=json_set(result,'$.resolved',json('true')) "
                "WHERE call_id='sync'"));
  EXPECT_EQ(ok(answer(question_id("sync"), "a")).status, "expired");
  end_run();
  // An expired outcome still carries the composed prompt, so the caller keeps the text although no
  // follow-up is stored.
  EXPECT_EQ(ok(answer(question_id("async"), "a")), (questions::AnswerOutcome{"expired", "> q\n\na"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM followups"), 0);
}

TEST_F(QuestionStoreTest, AnsweringRefusals) {
  ok(ask("call-1", titled({"q"})));
  const std::string id = question_id("call-1");
  EXPECT_EQ(failure_text(answer(id, " ")), "内容为空、过长或包含无效字符");
  EXPECT_EQ(failure_text(answer("nope", "a")), "问题不存在或不属于此会话");
  ok(db.execute("UPDATE threads SET archived=1"));
  // An unknown question gets the same refusal in an archived thread as in an open one; only a
  // known question reports the archive.
  EXPECT_EQ(failure_text(answer("nope", "a")), "问题不存在或不属于此会话");
  EXPECT_EQ(failure_text(answer(id, "a")), "归档会话不能回答问题");
}

TEST_F(QuestionStoreTest, QuestionStatesFollowTheAnswer) {
  ok(ask("call-1", titled({"q1", "q2"})));
  const std::string first = question_id("call-1", 0);
  ok(answer(first, "a"));
  // The source id "followup/" plus the question's id links this user message to the answer. It is
  // what answer_item_id is found by below.
  ok(db.execute("INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,content,status,"
                "revision) VALUES('item-1',?1,?2,9,'user','a','completed',1)",
                kRun, "followup/" + first));

  ToolCall call{std::string(kRun), "call-1", std::string(kAsyncQuestionTool), nullptr,
                record("call-1"), nullptr, "completed"};
  // question_state fills in the call it is given, in place, through a span of one element.
  ok(question_state(db, std::span(&call, 1)));
  const json& answered = call.result["questions"][0];
  EXPECT_EQ(answered["status"], "pending");
  EXPECT_EQ(answered["answer"], "> q1\n\na");
  // The time is the created_at that enqueue_plain writes to the follow-up.
  EXPECT_EQ(answered["answered_at"], 1234);
  EXPECT_EQ(answered["answer_item_id"], "item-1");
  EXPECT_EQ(call.result["questions"][1]["status"], "open");
  EXPECT_EQ(open_questions(call.result["questions"]).size(), 1u);

  end_run("failed");
  // The earlier pass added states to call.result, so the stored record is read again for a fresh
  // start.
  call.result = record("call-1");
  ok(question_state(db, std::span(&call, 1)));
  // The second question was open and unanswered, and the end of the run closes it.
  EXPECT_EQ(call.result["questions"][1]["status"], "expired");

  // The id is a number instead of a string, and one such question makes the whole record invalid.
  call.result = json::parse(R"({"questions":[{"id":7}]})");
  EXPECT_EQ(failure_text(question_state(db, std::span(&call, 1))), "问题记录无效");
}

class ResolveQuestionsTest : public QuestionStoreTest {
 protected:
  ResolveQuestionsTest() {
    // The base constructor has already inserted the running turn that this request needs. The
    // engine ids n1 and n2 are the keys of the reply that resolve gives.
    ok(ask("sync", titled({"q1", "q2"}), std::vector<std::string>{"n1", "n2"}));
  }
  // An error means a refusal, and an empty optional means that there is nothing to hand over now.
  // Only a value is a reply for the engine.
  StoreResult<std::optional<json>> resolve(std::string_view call_id = "sync") {
    return question_responses::resolve_questions(store, kRun, call_id);
  }
};

TEST_F(ResolveQuestionsTest, HandsOverAllAnswersOnceEveryQuestionHasOne) {
  ok(answer(question_id("sync", 0), "甲"));
  EXPECT_EQ(ok(resolve()), std::nullopt);

  ok(answer(question_id("sync", 1), "乙"));
  const std::int64_t before = revision();
  const auto reply = ok(resolve());
  ASSERT_TRUE(reply.has_value());
  // The reply holds the bare answers, without the quoted titles that the follow-up prompts carry.
  EXPECT_EQ(*reply, json::parse(R"({"answers":{"n1":{"answers":["甲"]},"n2":{"answers":["乙"]}}})"));
  // Handing over moves both follow-ups from 'pending' to 'sending', with one step of the store's
  // revision for the two. The next resolve therefore finds nothing, and the engine is not answered
  // twice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM followups WHERE status='sending' AND revision=2"), 2);
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(ok(resolve()), std::nullopt);
}

TEST_F(ResolveQuestionsTest, RefusalsAndNothingToDo) {
  ok(ask("async", titled({"q"})));
  // "async" was recorded without engine ids, so there is nothing to key a reply by.
  EXPECT_EQ(failure_text(resolve("async")), "同步问题不存在");

  ok(answer(question_id("sync", 0), "甲"));
  ok(answer(question_id("sync", 1), "乙"));
  // Replaces both prompts with a bare "乙". The quoted title in front, as in "> q2", is gone, and
  // the answers are refused.
  ok(db.execute("UPDATE followups SET request=json_set(request,'$.prompt','乙')"));
  EXPECT_EQ(failure_text(resolve()), "回答记录无效");
  end_run();
  // The broken prompts are still there, yet an ended run gives no error: it has nothing to
  // resolve, whatever its answers hold.
  EXPECT_EQ(ok(resolve()), std::nullopt);
}

}  // namespace
}  // namespace kestrova::core
