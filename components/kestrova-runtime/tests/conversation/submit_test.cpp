// Submitting a composed message on a real store: refusals store nothing and
// settle the request id, repeats answer the first run, and the hooks the
// user reaches a running continuation with.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "conversation_testing.hpp"
#include "kestrova/core/submissions.hpp"
#include "kestrova/runtime/conversation/continuation.hpp"
#include "kestrova/runtime/conversation/submission.hpp"

namespace kestrova::runtime {
namespace {

using conversation_testing::ConversationTest;

// The tests drive submission::submit and the continuation hooks, then count rows and started
// tasks, because a returned error alone would not show that nothing was written or launched.
class Submit : public ConversationTest {
 protected:
  std::int64_t rows(std::string_view table) { return number("SELECT count(*) FROM " + std::string(table)); }
};

TEST_F(Submit, EachRefusalStoresNothingIsRejectedAndTheSameRequestIsThenRefusedAsAbandoned) {
  // arrange brings about one reason to refuse and undo lifts it, so the second attempt in the loop
  // can only fail because of the request id.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string text;
  };
  // The closing case has no switch back and opens a new runtime instead. Its second attempt is
  // still refused as abandoned, so that mark outlives the runtime that made it.
  const std::vector<Case> cases = {
      {"busy", [&] { set_busy("模型配置正在测试，请等待完成或取消测试后发送"); }, [&] { set_busy(std::nullopt); },
       "模型配置正在测试，请等待完成或取消测试后发送"},
      {"admission", [&] { admission->refuse("等待行情数据就绪"); }, [&] { admission->refuse(std::nullopt); },
       "等待行情数据就绪"},
      {"closing", [&] { runtime->set_closing(); }, [&] { open(config()); }, "应用正在关闭，草稿已保留"},
      {"checking", [&] { set_environment(ExecutionEnvironmentState::checking); },
       [&] { set_environment(ExecutionEnvironmentState::disabled); }, "执行环境尚未就绪，草稿已保留，请重新检查"},
      {"failed", [&] { set_environment(ExecutionEnvironmentState::failed); },
       [&] { set_environment(ExecutionEnvironmentState::disabled); }, "执行环境尚未就绪，草稿已保留，请重新检查"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts are taken anew for each case and compared afterwards, so rows from an earlier case
    // would not disturb a later one.
    const auto runs = rows("runs");
    const auto threads = rows("threads");
    core::ComposerRequest r = request(std::nullopt);
    c.arrange();
    auto refused = submission::submit(*runtime, r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.text);
    EXPECT_EQ(rows("runs"), runs);
    EXPECT_EQ(rows("threads"), threads);
    // mark decides by whether a run exists for the id. There is none here, so the id is settled as
    // rejected and the user may send the text again under a new id.
    auto failure = submission_failure::mark(*runtime, r.client_request_id, refused.error());
    EXPECT_EQ(failure, (submission_failure::SubmissionFailure{"rejected", c.text}));
    c.undo();
    // The same request with the obstacle gone. Running it now would contradict the rejection
    // already reported, so it must stay refused.
    auto again = submission::submit(*runtime, r);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "此请求已放弃，未执行；请使用新的发送请求");
    EXPECT_EQ(submission_failure::mark(*runtime, r.client_request_id, again.error()).kind, "rejected");
  }
  EXPECT_TRUE(started().empty());
}

TEST_F(Submit, ARepeatAnswersTheFirstRunAndStartsOneTaskEvenWhileClosing) {
  core::ComposerRequest r = request(std::nullopt, "回测一下");
  auto first = submission::submit(*runtime, r);
  ASSERT_TRUE(first) << first.error();
  // Either state refuses a new request. The repeat gets through because a request id that already
  // has a run is answered before these states matter.
  set_busy("正在维护本地会话或记忆，请稍后再试");
  runtime->set_closing();
  auto second = submission::submit(*runtime, r);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(started().size(), 1U);

  // The same id with other content is refused; a run exists, so unconfirmed.
  core::ComposerRequest changed = r;
  // Only the prompt changes. Returning the first run here would hide that the new text was never
  // executed.
  changed.prompt = "回测另一个";
  auto refused = submission::submit(*runtime, changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "同一请求标识不能用于不同的内容、附件或模型参数");
  EXPECT_EQ(submission_failure::mark(*runtime, r.client_request_id, refused.error()).kind, "unconfirmed");
  // With an empty id no run can be ruled out, so the outcome is reported as unconfirmed and not as
  // rejected.
  EXPECT_EQ(submission_failure::mark(*runtime, "", "x").kind, "unconfirmed");
}

TEST_F(Submit, APromptHoldingTheStartupKeyIsStoredRedactedAndARepeatStillMatches) {
  ProfileConfig keyed = config();
  keyed.startup_model->api_key = "sk-submit-0123456789abcdef0123456789";
  open(keyed);
  core::ComposerRequest r = request(std::nullopt, "我的密钥是 sk-submit-0123456789abcdef0123456789 请勿泄露");
  auto run = submission::submit(*runtime, r);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->prompt.find("sk-submit"), std::string::npos);
  EXPECT_NE(run->prompt.find("[REDACTED]"), std::string::npos);
  // The payload kept for recognising repeats must not hold the key either. The unmasked request
  // below still has to match it, so a repeat is compared in its masked form.
  EXPECT_EQ(text("SELECT payload FROM submissions WHERE run_id=?1", run->id).find("sk-submit"), std::string::npos);
  auto again = submission::submit(*runtime, r);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id, run->id);
  // The id was never submitted. Masking the failure text does not depend on finding a run or a
  // request.
  auto failure = submission_failure::mark(*runtime, "other-id", "失败：sk-submit-0123456789abcdef0123456789");
  EXPECT_EQ(failure.message.find("sk-submit"), std::string::npos);
}

TEST_F(Submit, EightThreadsSubmittingOneRequestMakeOneRunAndOneTask) {
  core::ComposerRequest r = request(std::nullopt, "并发提交");
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::set<std::string> ids;
  // All eight threads share one request and race on its id. The run and task counts below show
  // that only one of them created anything, whichever came first.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto run = submission::submit(*runtime, r);
      std::lock_guard lock(mutex);
      // A failed submit adds no id; the set collapses equal ids, so one entry means that the
      // successful calls agreed on the run.
      if (run) ids.insert(run->id);
    });
  }
  // After the joins no thread writes any more, so ids can be read without the mutex.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ids.size(), 1U);
  EXPECT_EQ(rows("runs"), 1);
  EXPECT_EQ(started().size(), 1U);
}

TEST_F(Submit, StopAndRetryHooks) {
  // should_stop: closing, cancelling and finished stop; queued goes on.
  core::Run queued_run = queued(request(std::nullopt));
  EXPECT_EQ(continuation::should_stop(*runtime, queued_run.id), TextResult<bool>(false));
  core::Run running_run = running();
  // Stopping a running run only moves it to cancelling. The terminal status cancelled is set
  // separately by finish, and should_stop is true in both.
  ASSERT_TRUE(continuation::stop_active_run(*runtime, running_run.id));
  EXPECT_EQ(load_run(running_run.id).status, core::RunStatus::cancelling);
  EXPECT_EQ(continuation::should_stop(*runtime, running_run.id), TextResult<bool>(true));
  finish(running_run, core::RunStatus::cancelled);
  EXPECT_EQ(continuation::should_stop(*runtime, running_run.id), TextResult<bool>(true));
  runtime->set_closing();
  // The queued run answered false at the start and has not changed. Closing the runtime alone
  // turns the answer to true.
  EXPECT_EQ(continuation::should_stop(*runtime, queued_run.id), TextResult<bool>(true));
}

TEST_F(Submit, StoppingAFinishedRunStillPausesItsGoalAndARetryWithAStaleIdLeavesTheFlag) {
  core::Run run = running(std::nullopt, true);
  // The run has ended before the stop, so there is no turn left to interrupt. The goal belongs to
  // the thread and could start further work, which is why the stop must still pause it.
  finish(run, core::RunStatus::succeeded);
  ASSERT_TRUE(continuation::stop_active_run(*runtime, run.id));
  ASSERT_TRUE(goal_of(run.thread_id));
  EXPECT_EQ(goal_of(run.thread_id)->status, "paused");

  core::Run active = running();
  {
    // One mutex covers both maps. The block ends before retry_now is called, so the lock is not
    // held across that call.
    std::lock_guard lock(runtime->recovery_mutex());
    runtime->recoveries()[active.id] = core::RunRecovery{"recovery-1", 1, "模型连接中断"};
    runtime->recovery_retries()[active.id] = false;
  }
  // The pending recovery is "recovery-1", so "recovery-0" names an earlier one. The call succeeds
  // without setting the flag: a late click must not trigger a retry of a newer interruption.
  ASSERT_TRUE(continuation::retry_now(*runtime, active.id, "recovery-0"));
  {
    std::lock_guard lock(runtime->recovery_mutex());
    EXPECT_FALSE(runtime->recovery_retries()[active.id]);
  }
  ASSERT_TRUE(continuation::retry_now(*runtime, active.id, "recovery-1"));
  std::lock_guard lock(runtime->recovery_mutex());
  EXPECT_TRUE(runtime->recovery_retries()[active.id]);
}

}  // namespace
}  // namespace kestrova::runtime
