// How the queued turn runner ends a run, from the continuation's result and
// a failure of the steps after it, on a real conversation store.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../conversation/conversation_testing.hpp"
#include "kestrova/runtime/turn/queued_turn.hpp"

namespace kestrova::runtime {
namespace {

using execute::QueuedTurnEnd;
using execute::TurnOutcome;

// Checks a table of turn results against the end the runner derives from each, without running a
// turn. A row pairs a run, queued or running, with the continuation's outcome or error and an
// optional side failure. An error ends a queued run as failed and a running one as interrupted,
// and a side failure overrides even a success.
class QueuedTurnEndTest : public conversation_testing::ConversationTest {};

TEST_F(QueuedTurnEndTest, TheEndFollowsTheRunsStateAndEveryTextIsRedacted) {
  constexpr std::string_view kSecret = "sk-known-run-secret-4242";
  // The last three rows expect [REDACTED] where this value stood, so it is registered before any
  // end is computed.
  runtime->known_secrets().insert(kSecret);
  const core::Run queued_run = queued(request(std::nullopt));
  const core::Run running_run = running();
  // The interrupted rows depend on this run having really started in the store.
  ASSERT_EQ(load_run(running_run.id).status, core::RunStatus::running);
  const std::string secret(kSecret);
  struct Row {
    std::string name;
    const core::Run& run;
    TextResult<TurnOutcome> result;
    std::optional<std::string> side;
    QueuedTurnEnd end;
  };
  // A side failure is appended to an earlier text: succeeded with 引擎清理失败 plus 写入失败 gives
  // interrupted with both, joined by ；工程活动记录未能收尾：. Without an earlier text it stands alone, as in
  // the cancelled row.
  const std::vector<Row> rows = {
      {"a success", running_run, TurnOutcome{core::RunStatus::succeeded, std::nullopt}, std::nullopt,
       {core::RunStatus::succeeded, std::nullopt}},
      {"a failure before the run started", queued_run, std::unexpected(std::string("引擎未能启动")), std::nullopt,
       {core::RunStatus::failed, "引擎未能启动"}},
      {"a failure of a running run", running_run, std::unexpected(std::string("连接中断")), std::nullopt,
       {core::RunStatus::interrupted, "连接中断"}},
      {"a side failure after a failure", running_run, std::unexpected(std::string("连接中断")), "写入失败",
       {core::RunStatus::interrupted, "连接中断；工程活动记录未能收尾：写入失败"}},
      {"a side failure after a notice", running_run, TurnOutcome{core::RunStatus::succeeded, "引擎清理失败"}, "写入失败",
       {core::RunStatus::interrupted, "引擎清理失败；工程活动记录未能收尾：写入失败"}},
      {"a side failure of a queued run", queued_run, TurnOutcome{core::RunStatus::cancelled, std::nullopt}, "写入失败",
       {core::RunStatus::failed, "写入失败"}},
      {"a notice keeps the outcome and is redacted", running_run,
       TurnOutcome{core::RunStatus::succeeded, "引擎清理失败：" + secret}, std::nullopt,
       {core::RunStatus::succeeded, "引擎清理失败：[REDACTED]"}},
      {"a failure is redacted", queued_run, std::unexpected("密钥 " + secret + " 无效"), std::nullopt,
       {core::RunStatus::failed, "密钥 [REDACTED] 无效"}},
      {"a side failure is redacted", running_run, std::unexpected(std::string("连接中断")), "写入 " + secret,
       {core::RunStatus::interrupted, "连接中断；工程活动记录未能收尾：写入 [REDACTED]"}},
  };
  for (const Row& row : rows) {
    // Rows share the two runs, so they rely on one call not altering what the next sees.
    EXPECT_EQ(execute::queued_turn_end(*runtime, row.run, row.result, row.side), row.end) << row.name;
  }
}

}  // namespace
}  // namespace kestrova::runtime
