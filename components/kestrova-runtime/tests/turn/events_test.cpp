/*
 * Feeds engine notifications into a running turn and checks what they leave behind: stored
 * messages and tool calls, the turn's notice, token usage, reconnect progress and goal progress. A
 * test either plays a jsonl script with drive or sends single notifications through apply and
 * apply_ok. An applied notification yields an empty status while the turn goes on, a run status
 * when it ends, or an error text. Effects add up within a test, so the order of the calls matters.
 */
#include "kestrova/runtime/turn/events.hpp"

#include <string>
#include <utility>
#include <vector>

#include "kestrova/core/goals.hpp"
#include "kestrova/runtime/services/reconnect.hpp"
#include "turn_testing.hpp"

namespace kestrova::runtime {
namespace {

using turn_testing::json;
using turn_testing::kSecret;

class EventsTest : public turn_testing::TurnTest {
 protected:
  // Empty when the run has no entry, which is how the tests see that reconnecting is over. The
  // lock covers both the lookup and the copy.
  std::optional<std::string> reconnect_notice() {
    std::lock_guard lock(runtime->reconnect_mutex());
    auto found = runtime->reconnect_progress().find(run.id);
    if (found == runtime->reconnect_progress().end()) return std::nullopt;
    return found->second;
  }
  // Empty when no row was written for the run, so an ignored usage report can be told from a
  // stored one.
  std::optional<json> context_usage() {
    auto value = store([&](core::Store& s) {
      return conversation_testing::ok(s.connection().query_optional(
          "SELECT value FROM context_usage WHERE run_id=?1", [](const core::Row& row) { return row.text(0); },
          run.id));
    });
    if (!value) return std::nullopt;
    return json::parse(*value);
  }
  json agent_message(std::string id, std::string text) {
    return own({{"item", {{"id", id}, {"type", "agentMessage"}, {"text", text}}}});
  }
};

TEST_F(EventsTest, OnlyNotificationsOfTheRunningTurnApply) {
  auto outcome = drive("filter.jsonl");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(*outcome) << "the other turn's completion is ignored";
  struct Case {
    const char* item;
    bool stored;
  };
  // Of these six messages just one is expected in the store. Each is looked up by its id behind a
  // prefix, "own" as message/own.
  for (const Case& c : {Case{"own", true}, Case{"thread", false}, Case{"turn", false}, Case{"none", false},
                        Case{"half", false}, Case{"number", false}}) {
    EXPECT_EQ(item(std::string("message/") + c.item).has_value(), c.stored) << c.item;
  }
  EXPECT_EQ(turn().notice, "没有标识的错误") << "a notification without ids passes the turn filter";
  EXPECT_FALSE(context_usage()) << "token usage needs both ids";
}

TEST_F(EventsTest, ARetriedErrorShowsReconnectingUntilTheEngineWritesAgain) {
  ASSERT_TRUE(drive("reconnect_retry.jsonl"));
  EXPECT_EQ(reconnect_notice(), "正在重新连接 2/5");
  EXPECT_FALSE(turn().notice) << "a retried error is no notice";
  ASSERT_TRUE(drive("reconnect_output.jsonl"));
  EXPECT_FALSE(reconnect_notice());

  // Puts a reconnect entry back, so that the next error has something to clear; without this step
  // the check after it would hold anyway.
  apply_ok("error", own({{"error", {{"message", "Reconnecting... 1/5"}}}, {"willRetry", true}}));
  // An error without a message gets the general notice.
  apply_ok("error", own({{"error", {{"code", 1}}}}));
  EXPECT_FALSE(reconnect_notice()) << "an error without retry clears it";
  EXPECT_EQ(turn().notice, "模型执行失败，请稍后重试或新建会话");
  // Here the error is a bare string instead of an object; its text becomes the notice, with the
  // secret replaced.
  apply_ok("error", own({{"error", "用量超限 " + std::string(kSecret)}}));
  EXPECT_EQ(turn().notice, "用量超限 [REDACTED]");
}

TEST_F(EventsTest, McpToolCallsAreStoredFromTheRedactedItem) {
  auto outcome = drive("mcp_calls.jsonl");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, core::RunStatus::succeeded);

  const auto replaced = tool_call("t1").value();
  EXPECT_EQ(replaced.status, "completed");
  EXPECT_EQ(replaced.name, "行情查询");
  EXPECT_EQ(replaced.arguments, (json{{"symbol", "600000"}}));
  EXPECT_EQ(replaced.result["structuredContent"], (json{{"close", 10.2}})) << "a second completion changes nothing";

  const auto failed = tool_call("t2").value();
  EXPECT_EQ(failed.status, "failed");
  // The error of t2 is a list of content blocks, while that of t4 below is an object with a
  // message; both shapes are stored as they are.
  EXPECT_EQ(failed.error, (json::array({{{"type", "text"}, {"text", "服务不可用"}}})));

  EXPECT_FALSE(tool_call("t3")) << "asynchronous questions are never a tool call";
  const auto unnamed = tool_call("t4").value();
  EXPECT_EQ(unnamed.name, "数据查询");
  EXPECT_EQ(unnamed.status, "failed");
  EXPECT_EQ(unnamed.error, (json{{"message", "超时"}}));
  // These are t1, t2 and t4: the second completion of t1 adds no row, and t3 has none.
  EXPECT_EQ(count("tool_calls"), 3);
}

TEST_F(EventsTest, AnMcpItemIsRedactedStringByStringKeysIncluded) {
  const std::string key(kSecret);
  const json item = {{"id", "t1"},
                     {"type", "mcpToolCall"},
                     {"server", "market"},
                     {"tool", "行情查询"},
                     {"status", "inProgress"},
                     {"arguments", {{"quoted \"" + key + "\"", "a\\" + key}}}};
  apply_ok("item/started", own({{"item", item}}));
  EXPECT_EQ(tool_call("t1")->arguments, (json{{"quoted \"[REDACTED]\"", "a\\[REDACTED]"}}));

  // An item without an id is an error, not something to skip.
  auto missing = apply("item/started", own({{"item", {{"type", "mcpToolCall"}, {"status", "inProgress"}}}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "工具结果缺少标识");
}

TEST_F(EventsTest, AResultTheCheckRefusesEndsTheEventWithNothingStored) {
  // The call says it completed, but its structuredContent holds only a status, which the check for
  // this tool does not accept.
  const json presented = {{"id", "p1"},
                          {"type", "mcpToolCall"},
                          {"server", "kestrova"},
                          {"tool", "open_content"},
                          {"status", "completed"},
                          {"result", {{"content", json::array()}, {"structuredContent", {{"status", "done"}}}}}};
  auto refused = apply("item/completed", own({{"item", presented}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "展示工具返回格式无效");
  EXPECT_FALSE(tool_call("p1"));
}

TEST_F(EventsTest, TokenUsageNeedsANonNegativeIntegerAndAWindowOfZeroIsAbsent) {
  ASSERT_TRUE(drive("token_fractional.jsonl"));
  EXPECT_FALSE(context_usage());
  // Reading the publish count also resets it, so the 1 expected at the end comes from the second
  // script alone.
  published();
  ASSERT_TRUE(drive("token_window_zero.jsonl"));
  const auto usage = context_usage().value();
  EXPECT_EQ(usage["used_tokens"], 1200);
  // Absent may mean a missing key or a null; a stored 0 would fail.
  EXPECT_TRUE(!usage.contains("context_window") || usage["context_window"].is_null()) << usage.dump();
  EXPECT_EQ(published(), 1);
}

TEST_F(EventsTest, NothingIsWrittenAfterTheRunEnded) {
  // Applied while the run is still live, this is the one tool call expected at the end; another
  // one stored by the late events would make the count 2.
  apply_ok("item/started", own({{"item", {{"id", "c0"}, {"type", "commandExecution"}, {"status", "inProgress"}}}}));
  finish(run, core::RunStatus::cancelled);
  const auto before = count("conversation_items");
  // Clears the publishes of the steps above, so the 0 below speaks for the late events alone.
  published();
  auto outcome = drive("after_end.jsonl");
  // Late events are dropped without an error.
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(count("conversation_items"), before);
  EXPECT_EQ(count("tool_calls"), 1);
  EXPECT_TRUE(turn().public_items.empty());
  EXPECT_EQ(published(), 0);
}

TEST_F(EventsTest, GoalProgressCountsWorkThatCompleted) {
  core::Run goal_run = running(std::nullopt, /*goal=*/true);
  // The goal run has a thread and turn of its own, so its events go straight to apply_event with
  // this second state, and params writes the matching ids into each notification.
  execute::TurnState goal_turn(goal_run.id, "engine-" + goal_run.thread_id, "turn-" + goal_run.id);
  auto progressed = [&] { return number("SELECT progressed FROM goal_runs WHERE run_id=?1", goal_run.id); };
  auto params = [&](json item) {
    return json{{"threadId", goal_turn.thread_id}, {"turnId", goal_turn.turn_id}, {"item", std::move(item)}};
  };
  ASSERT_EQ(progressed(), 0);
  struct Case {
    const char* method;
    json item;
  };
  // None of these is completed work: a message of white space only (U+3000 is the ideographic
  // space), a message that has merely started, a failed command and a failed tool call.
  const Case idle[] = {
      {"item/completed", {{"id", "m1"}, {"type", "agentMessage"}, {"text", " \n\u3000"}}},
      {"item/started", {{"id", "m2"}, {"type", "agentMessage"}, {"text", "开始时不算"}}},
      {"item/completed", {{"id", "c1"}, {"type", "commandExecution"}, {"status", "failed"}}},
      {"item/completed",
       {{"id", "g1"}, {"type", "mcpToolCall"}, {"server", "kestrova"}, {"tool", "get_goal"}, {"status", "failed"},
        {"result", {{"content", json::array()}, {"isError", true}}}}},
  };
  // All cases act on the same run, so progress is read after each one to show which raised it, and
  // the message that does count has to come last.
  for (const auto& c : idle) {
    ASSERT_TRUE(events::apply_event(goal_turn, *runtime, c.method, params(c.item))) << c.item.dump();
    EXPECT_EQ(progressed(), 0) << c.item.dump();
  }
  ASSERT_TRUE(events::apply_event(goal_turn, *runtime, "item/completed",
                                  params({{"id", "m3"}, {"type", "agentMessage"}, {"text", "有结论了"}})));
  EXPECT_EQ(progressed(), 1);
}

TEST_F(EventsTest, TheTurnEndsWithItsOwnCompletionAndAnUnknownEndFails) {
  // A completion with another turn's id gives no status, so the turn goes on.
  EXPECT_FALSE(apply_ok("turn/completed", own({{"turn", {{"id", "other"}, {"status", "completed"}}}})));
  // With refused set, even a "completed" from the engine ends the run as failed.
  turn().refused = true;
  EXPECT_EQ(apply_ok("turn/completed", own({{"turn", {{"id", turn().turn_id}, {"status", "completed"}}}})),
            core::RunStatus::failed);
  // The refused flag is still set here, yet an unknown status gives an error and not a failed run.
  auto unknown = apply("turn/completed", own({{"turn", {{"id", turn().turn_id}, {"status", "weird"}}}}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "引擎返回未知终态");
}

TEST_F(EventsTest, TheEnginesReportOfAGatewayRefusalKeepsTheGatewaysTextAlone) {
  const std::string gateway = ", url: http://127.0.0.1:35081/v1/responses";
  const std::string duplicate = "模型请求已记录，请在账户页检查用量；本次未重复调用。";
  // Pairs of engine message and expected notice; an empty second part means the message comes back
  // unchanged. The gateway's text is cut out only when the status prefix, words known as the
  // gateway's and its loopback address are all there, and a request id after the address is
  // dropped too. Each case in the second group breaks at least one of these conditions: "stream
  // error" has the wrong prefix, for example.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unexpected status 409 Conflict: " + duplicate + gateway, duplicate},
      {"unexpected status 401 Unauthorized: 本地连接认证失败" + gateway, "本地连接认证失败"},
      {"unexpected status 404 Not Found: 模型或协议地址不存在，请检查模型名称与 Base URL" + gateway,
       "模型或协议地址不存在，请检查模型名称与 Base URL"},
      {"unexpected status 400 Bad Request: 当前兼容模式仅支持函数工具" + gateway + ", request id: req-1",
       "当前兼容模式仅支持函数工具"},
      // Not the gateway's words, or not its address: as the engine said it.
      {"unexpected status 413 Payload Too Large: Payload Too Large" + gateway, ""},
      {"unexpected status 409 Conflict: 别的服务的说法" + gateway, ""},
      {"unexpected status 409 Conflict: " + duplicate + ", url: https://api.example.com/v1/responses", ""},
      {"unexpected status 409 Conflict: " + duplicate, ""},
      {"stream error: " + duplicate + gateway, ""},
      {duplicate, ""},
  };
  for (const auto& [message, text] : cases) {
    const std::string expected = text.empty() ? message : text;
    // The result must not depend on where the message stands: in an object, as a bare string, or
    // inside an error notification.
    EXPECT_EQ(events::error_message(json{{"message", message}}), expected) << message;
    EXPECT_EQ(events::error_message(json(message)), expected) << message;
    apply_ok("error", own({{"error", {{"message", message}}}}));
    EXPECT_EQ(turn().notice, expected) << message;
  }
  apply_ok("turn/completed", own({{"turn", {{"id", turn().turn_id}, {"status", "failed"},
                                            {"error", {{"message", cases[0].first}}}}}}));
  EXPECT_EQ(turn().notice, duplicate) << "the turn's own error is read the same way";
}

}  // namespace
}  // namespace kestrova::runtime
