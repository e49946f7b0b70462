/*
 * Sends JSON requests through route_request over an in-memory runtime and compares what comes back
 * with the exact text expected. Two kinds of outcome are kept apart throughout: a reply, which may
 * itself be a tool error, and an error without reply, shown as "no reply: " and its text. A table
 * covers the choice of the plane and the capability checks; the tests after it follow open
 * content, goals and questions further. They set the runtime's state directly, make calls through
 * small helpers that wrap the input in a request, and then look at what the runtime recorded and
 * how often it published.
 */
#include "kestrova/runtime/tools/tool_dispatch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kestrova/base/json.hpp"
#include "kestrova/runtime/tools/goal_plane.hpp"
#include "kestrova/runtime/tools/questions_plane.hpp"
#include "tool_testing.hpp"

namespace kestrova::runtime {
namespace {

using nlohmann::json;
using testing::FakeToolRuntime;
using testing::error_reply;
using testing::goal_reply;
using testing::kCapability;
using testing::not_shown;
using testing::shown;

// Puts the real capability wherever a request says $CAP, so that requests can stay plain raw
// strings. The search starts from the beginning after each replacement, which ends only because
// the capability does not contain $CAP itself. The text must be valid JSON, as the parsed line is
// dereferenced unchecked.
json parse(std::string text) {
  for (std::size_t at; (at = text.find("$CAP")) != std::string::npos;) text.replace(at, 4, kCapability);
  return *tool_protocol::wire::parse_line(text);
}

class DispatchTest : public ::testing::Test {
 protected:
  // The one running run that route() calls for. Tests that need a run in another state add it
  // themselves.
  DispatchTest() { runtime_->add_run("run-1", core::RunStatus::running); }

  // The reply as compact text, or "no reply: " and the error text.
  std::string route(const std::string& request) {
    // The run is fixed to run-1 here, as the endpoint serves one run; a test about another run has
    // to call route_request directly.
    const auto reply = runner_.run(registration::route_request(runtime_, "run-1", kCapability, parse(request)));
    return reply ? base::json::to_string(*reply) : "no reply: " + reply.error();
  }

  base::WorkerPool pool_{2};
  std::shared_ptr<FakeToolRuntime> runtime_ = std::make_shared<FakeToolRuntime>(pool_);
  testing::AsyncRunner runner_;
};

// Builds the same text that route() gives for an error. It cannot be confused with a reply, which
// is a JSON object and starts with a brace.
std::string no_reply(std::string_view text) { return "no reply: " + std::string(text); }

TEST_F(DispatchTest, RoutesByTheFirstPlaneKeyAndChecksEveryCapability) {
  // Same length as the right capability but with another last character, so a check of length or
  // of a prefix alone would let it through. This relies on kCapability not ending in b. The table
  // also tries the capability without its first character, to cover a wrong length.
  std::string wrong = kCapability;
  wrong.back() = 'b';
  // The first row carries both research and open_content and is answered by research, which shows
  // the order of precedence. A member counts by its presence: source is refused as withdrawn even
  // when it is null. The search row asks for 9 results and is passed on with 5, its absent members
  // filled in with defaults. The last rows are valid JSON but no object, and end as unknown
  // operations instead of failing on the lookup of a key.
  const struct {
    std::string request;
    // The complete outcome as route() writes it, so a change in the order of members or in a
    // message fails the row.
    std::string expected;
  } cases[] = {
      // research: checked by the frame on the top-level capability; its outcome is wrapped
      {R"({"capability":"$CAP","research":{"name":"data_catalog"},"open_content":{"target":"a.md"},"extra":1})",
       R"({"content":[{"text":"{\"research\":{\"name\":\"data_catalog\"},\"run\":\"run-1\"}","type":"text"}],"structuredContent":{"research":{"name":"data_catalog"},"run":"run-1"}})"},
      {R"({"capability":"$CAP","research":{"name":"fail"}})", error_reply("研究操作失败")},
      // any research value reaches the plane, which names no tool for a name that is not a text
      {R"({"capability":"$CAP","research":{"name":{"a":1}}})", error_reply(kUnknownResearchTool)},
      {R"({"capability":"$CAP","research":{"name":7}})", error_reply(kUnknownResearchTool)},
      {R"({"capability":"$CAP","research":["data_catalog"]})", error_reply(kUnknownResearchTool)},
      {R"({"capability":")" + wrong + R"(","research":{}})", no_reply(registration::kResearchCapabilityInvalid)},
      {R"({"capability":")" + kCapability.substr(1) + R"(","research":{}})",
       no_reply(registration::kResearchCapabilityInvalid)},
      {R"({"capability":7,"research":{}})", no_reply(registration::kResearchCapabilityInvalid)},
      {R"({"research":{}})", no_reply(registration::kResearchCapabilityInvalid)},
      // open content: the plane answers a wrong capability
      {R"({"capability":")" + wrong + R"(","open_content":{"target":"a.md"}})", error_reply("展示凭证无效")},
      {R"({"capability":"$CAP","open_content":{"target":"a.md"},"call_key":"k"})", no_reply("展示请求格式无效")},
      {R"({"open_content":{"target":"a.md"}})", no_reply("展示请求格式无效")},
      {R"({"capability":"$CAP","open_content":{"target":"missing.md"}})",
       error_reply("待展示文件不存在或不是普通文件")},
      // questions: the plane refuses without a reply
      {R"({"capability":")" + wrong + R"(","call_key":"question:1","questions":{}})", no_reply("提问凭证无效")},
      {R"({"capability":"$CAP","questions":{}})", no_reply("提问请求格式无效")},
      // goal: the frame reads the record, then the capability
      {R"({"capability":"$CAP","goal":{"action":"get"},"search":{"query":"q"}})",
       no_reply(registration::kGoalRequestInvalid)},
      {R"({"capability":"$CAP","goal":{"action":"delete"}})", no_reply(registration::kGoalRequestInvalid)},
      {R"({"capability":")" + wrong + R"(","goal":{"action":"get"}})", no_reply(registration::kGoalCapabilityInvalid)},
      // search: likewise; a failure of the plane is a tool error
      {R"({"capability":"$CAP","search":{"query":"q"}})", no_reply(registration::kSearchRequestInvalid)},
      {R"({"capability":1,"call_key":"mcp:1","search":{"query":"q"}})", no_reply(registration::kSearchRequestInvalid)},
      {R"({"capability":")" + wrong + R"(","call_key":"mcp:1","search":{"query":"q"}})",
       no_reply(registration::kSearchCapabilityInvalid)},
      {R"({"capability":"$CAP","call_key":"mcp:1","search":{"query":"q","max_results":9}})",
       R"({"arguments":{"end_date":null,"fresh":false,"max_results":5,"query":"q","start_date":null,"time_range":"any"},"call_key":"mcp:1"})"},
      {R"({"capability":"$CAP","call_key":"mcp:1","search":{"query":"  "}})",
       error_reply(tool_protocol::kSearchQueryMessage)},
      // withdrawn and unknown
      {R"({"capability":"$CAP","source":null})", no_reply(registration::kSourceWithdrawn)},
      {R"({"capability":"$CAP"})", no_reply(registration::kUnknownOperation)},
      {R"(["research"])", no_reply(registration::kUnknownOperation)},
      {R"("goal")", no_reply(registration::kUnknownOperation)},
      {R"(5)", no_reply(registration::kUnknownOperation)},
  };
  // EXPECT lets the remaining rows run after a failure, and the request is printed because all
  // rows fail on this same line. The rows share one runtime, so what one of them records is still
  // there for the next.
  for (const auto& c : cases) EXPECT_EQ(route(c.request), c.expected) << c.request;
  // Holds for the whole table: wrong capability, malformed request, missing file, and the first
  // row, where research took precedence over an otherwise good target.
  EXPECT_TRUE(runtime_->presented.empty()) << "a refused presentation reached the presentation step";
}

TEST_F(DispatchTest, OpenContentQueuesAndAnswersWithItsStructuredAnswer) {
  // The two accepted shapes of open_content are used here: an object with a target, and a bare
  // list with a reference. The second reply is also kept as text, because the order of members has
  // to be checked on the line that is sent.
  const auto first = *tool_protocol::wire::parse_line(route(R"({"capability":"$CAP","open_content":{"target":"a.md"}})"));
  const std::string second_line = route(R"({"capability":"$CAP","open_content":["kestrova://artifact/x"]})");
  const auto second = *tool_protocol::wire::parse_line(second_line);
  // As the engine receives it: the reference's members, like the answer's, in ascending order.
  EXPECT_NE(second_line.find(R"("reference":{"id":"s1","kind":"study","version":"v2"})"), std::string::npos) << second_line;
  for (const auto* reply : {&first, &second}) {
    // A successful presentation has no isError member at all, whereas a goal reply carries it as
    // false.
    ASSERT_FALSE(reply->contains("isError"));
    // The text content is the structured answer once more, written as a JSON string. It is parsed
    // and compared as a value, so only the content has to agree.
    EXPECT_TRUE(base::json::equal(*tool_protocol::wire::parse_line((*reply)["content"][0]["text"].get<std::string>()),
                                  (*reply)["structuredContent"]));
    EXPECT_EQ((*reply)["structuredContent"]["status"], "queued");
  }
  // The answer names the target by its kind: a file with its path, or a publication with its
  // reference and title.
  EXPECT_EQ(base::json::to_string(first["structuredContent"]["target"]), R"({"kind":"file","path":"a.md"})");
  EXPECT_EQ(base::json::to_string(second["structuredContent"]["target"]),
            R"({"kind":"publication","reference":{"id":"s1","kind":"study","version":"v2"},"title":"研究标题"})");
  // Each call queues a presentation of its own, so the ids have to differ.
  EXPECT_NE(first["structuredContent"]["request_id"], second["structuredContent"]["request_id"]);
}

// ---- the goal plane -------------------------------------------------------

class GoalPlaneTest : public DispatchTest {
 protected:
  // Pastes `input` in as JSON text, so it has to be a complete JSON value.
  std::string goal(const std::string& input) { return route(R"({"capability":"$CAP","goal":)" + input + "}"); }
};

TEST_F(GoalPlaneTest, GetAnswersNullOrTheThreadsLastGoal) {
  EXPECT_EQ(goal(R"({"action":"get"})"), goal_reply(R"({"goal":null})"));
  // Goals are kept in the order in which they are added, and the last one is the one answered: g2,
  // not the cleared g1.
  runtime_->add_goal("thread-1", "g1", "cleared");
  runtime_->add_goal("thread-1", "g2");
  EXPECT_EQ(
      goal(R"({"action":"get"})"),
      goal_reply(
          R"({"goal":{"completed_run_id":null,"created_at":1000,"elapsed_ms":0,"id":"g2","idle_turns":0,"objective":"objective g2","reason":null,"revision":1,"running_since":null,"source_run_id":"run-0","status":"active","thread_id":"thread-1"}})"));
  // Each of the two reads publishes once, also the one that found no goal.
  EXPECT_EQ(runtime_->publishes, 2);
  // Publishing has to wait until the store's lock is released.
  EXPECT_EQ(runtime_->published_under_lock, 0);
}

TEST_F(GoalPlaneTest, UpdateReportsWithTheRedactedReason) {
  runtime_->add_goal("thread-1", "g1");
  // The secret is registered after the goal is added but before the report, since it is the
  // report's reason that has to be redacted.
  runtime_->secrets = {"sk-secret"};
  const auto reply = *tool_protocol::wire::parse_line(
      goal(R"({"action":"update","goal_id":"g1","revision":1,"status":"blocked","reason":"need key sk-secret"})"));
  EXPECT_EQ(reply["isError"], false);
  EXPECT_EQ(reply["structuredContent"]["goal"]["status"], "blocked");
  EXPECT_EQ(reply["structuredContent"]["goal"]["revision"], 2);
  // Looks at the goal kept by the runtime and not at the reply, so a reason redacted only on its
  // way out would fail here.
  EXPECT_EQ(runtime_->goals["thread-1"].back().reason, "need key " + std::string(testing::kRedacted));
}

TEST_F(GoalPlaneTest, FailuresAreToolErrorsAndStillPublish) {
  runtime_->add_goal("thread-1", "g1");
  runtime_->add_run("run-stopped", core::RunStatus::cancelled);
  // Ends inside the status string, so each use supplies the rest: the status, the closing quote,
  // the reason and the closing braces.
  const std::string update = R"({"action":"update","goal_id":"g1","revision":1,"status":")";
  // Stays set for the whole test. Only the report of completion is refused because of it; the
  // paused status and the outdated revision get their own messages all the same.
  runtime_->followup_waiting = true;
  EXPECT_EQ(goal(update + R"(complete","reason":"done"})"),
            error_reply("用户追加消息尚未处理，先结束本轮让追加消息执行，再确认目标是否完成"));
  EXPECT_EQ(goal(update + R"(paused","reason":"r"})"), error_reply("Agent 只能完成目标或报告阻塞"));
  EXPECT_EQ(goal(R"({"action":"update","goal_id":"g1","revision":0,"status":"blocked","reason":"r"})"),
            error_reply("目标或执行已变化，请重新读取目标"));
  // Three refused reports have left the goal active.
  EXPECT_EQ(runtime_->goals["thread-1"].back().status, "active");
  // Routed by hand because route() is tied to run-1. A cancelled run may not even read its goal.
  const auto stopped = runner_.run(registration::route_request(
      runtime_, "run-stopped", kCapability, parse(R"({"capability":"$CAP","goal":{"action":"get"}})")));
  EXPECT_EQ(base::json::to_string(*stopped), error_reply(goal_plane::kRunStopped));
  // Three refused updates and one refused read make four: a goal call publishes whatever its
  // outcome.
  EXPECT_EQ(runtime_->publishes, 4);
}

// ---- the questions plane ----------------------------------------------------

class QuestionsPlaneTest : public DispatchTest {
 protected:
  // `questions` is the complete value of the member, including the inner object that holds the
  // list, or any other JSON value to test a refusal.
  std::string ask(const std::string& call_key, const std::string& questions) {
    return route(R"({"capability":"$CAP","call_key":")" + call_key + R"(","questions":)" + questions + "}");
  }
};

TEST_F(QuestionsPlaneTest, SameCallKeyIsRecordedOnceAndCannotChangeItsQuestions) {
  const std::string one = R"({"questions":[{"title":"哪个市场？","options":["A股","基金"]}]})";
  EXPECT_EQ(ask("question:1", one), shown());
  // The same key with the same questions gets the same answer as the first time, so a tool host
  // may repeat a call without asking the user twice.
  EXPECT_EQ(ask("question:1", one), shown());
  EXPECT_EQ(runtime_->question_calls.size(), 1u);
  EXPECT_EQ(ask("question:1", R"({"questions":[{"title":"别的问题"}]})"), not_shown("同一提问标识不能用于不同问题"));
  // The repetition publishes although it adds no record; the refused change of questions does not
  // publish.
  EXPECT_EQ(runtime_->publishes, 2);
}

TEST_F(QuestionsPlaneTest, RefusalsRecordAndPublishNothing) {
  // Four questions, one more than a call may hold. The whole call is refused; the first three are
  // not recorded.
  EXPECT_EQ(ask("question:2", R"({"questions":[{"title":"1"},{"title":"2"},{"title":"3"},{"title":"4"}]})"),
            not_shown("每次请提出 1 至 3 个问题"));
  // A plain string is refused by the reading of the questions input, with its message.
  const auto plain = *tool_protocol::wire::parse_line(ask("question:3", R"("just text")"));
  EXPECT_EQ(plain["isError"], true);
  const std::string text = plain["content"][0]["text"];
  // Checks the fixed opening and that a reason follows it, without pinning down the wording of
  // that reason.
  EXPECT_TRUE(text.starts_with(questions_plane::kNotDisplayed) && text.size() > questions_plane::kNotDisplayed.size())
      << text;
  // The run itself keeps running and loses only its engine turn, so this refusal is about the
  // missing turn and not about the run's state.
  runtime_->engine_turns.erase("run-1");
  EXPECT_EQ(ask("question:4", R"({"questions":[{"title":"t"}]})"),
            not_shown("无法确认原轮次的模型上下文，未修改原问答"));
  // Covers all three refusals above, since the records and the publish count belong to the one
  // runtime of this test.
  EXPECT_TRUE(runtime_->question_calls.empty());
  EXPECT_EQ(runtime_->publishes, 0);
}

TEST_F(QuestionsPlaneTest, TwentyEarlierCallsReachTheLimit) {
  // Each round uses a new key, because a repeated one would be answered from its record and add
  // nothing towards the limit. ASSERT stops at the first refused call, so a lower limit shows up
  // at its own number.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(ask("question:" + std::to_string(i), R"({"questions":[{"title":"t)" + std::to_string(i) + R"("}]})"),
              shown());
  }
  // The twenty-first call has a valid question and a new key, which leaves the number of earlier
  // calls as the only reason to refuse it.
  EXPECT_EQ(ask("question:20", R"({"questions":[{"title":"t"}]})"),
            not_shown("本轮问题数量已达上限，请根据已有信息继续"));
}

TEST_F(QuestionsPlaneTest, SecretsAreRemovedFromTheTextsEvenWhereJsonEscapesThem) {
  // In JSON text this secret stands as ab\"c\\d, where a search for the secret
  // itself would not find it.
  runtime_->secrets = {R"(ab"c\d)"};
  EXPECT_EQ(ask("question:1", R"({"questions":[{"title":"key ab\"c\\d?","options":["ab\"c\\d"]}]})"), shown());
  // ASSERT, because the next check reads the first element and needs it to exist.
  ASSERT_EQ(runtime_->question_calls.size(), 1u);
  // The mark replaces only the secret within a title, and the whole of an option that consists of
  // nothing else.
  EXPECT_EQ(base::json::to_string(runtime_->question_calls[0].questions),
            R"({"questions":[{"options":["[已隐藏]"],"title":"key [已隐藏]?"}]})");
}

}  // namespace
}  // namespace kestrova::runtime
