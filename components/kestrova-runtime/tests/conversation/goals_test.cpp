// Goals: the instructions' goal section, the user's changes with the start
// of work on resume, and the automatic continuation.

#include "kestrova/runtime/conversation/goals.hpp"

#include "conversation_testing.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/core/goal_runs.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/runtime/conversation/followups.hpp"

namespace kestrova::runtime {
namespace {

using namespace conversation_testing;
using core::FollowupMode;
using core::RunStatus;

class GoalsTest : public ConversationTest {
 protected:
  // A thread whose goal is paused and whose first run has ended.
  core::Goal paused_goal(core::Run& run) {
    // The run goes back through the parameter because the callers need it afterwards: they finish
    // or cancel it themselves.
    run = running(std::nullopt, true);
    const core::Goal goal = *goal_of(run.thread_id);
    // The answer carries the revision after the pause, which is the one a following resume has to
    // name.
    return ok(goals::change_goal(*runtime, goal.id, goal.revision, "pause"));
  }
  // For resumes that are accepted, even when the goal comes back paused; refusals are tested on
  // change_goal directly, as `ok` expects a value.
  core::Goal resume(const core::Goal& goal) { return ok(goals::change_goal(*runtime, goal.id, goal.revision, "resume")); }
};

TEST_F(GoalsTest, TheInstructionsHoldTheGuidanceAndTheGoalsCompactJson) {
  // size() counts bytes, not characters, so a change to either text that alters its length fails
  // here and has to be made on purpose.
  EXPECT_EQ(goals::kGoalGuidance.size(), 1252u);
  EXPECT_EQ(goals::kContinuationPrompt.size(), 152u);
  const core::Run run = running(std::nullopt, true);
  const core::Goal goal = *goal_of(run.thread_id);
  // Written out by hand instead of with a JSON library, because the order of the keys, the missing
  // spaces and the nulls that are kept rather than left out are all part of what is compared.
  const std::string json = "{\"id\":\"" + goal.id + "\",\"thread_id\":\"" + run.thread_id +
                           "\",\"objective\":\"研究一下\",\"status\":\"active\",\"source_run_id\":\"" + run.id +
                           "\",\"completed_run_id\":null,\"revision\":" + std::to_string(goal.revision) +
                           ",\"elapsed_ms\":0,\"idle_turns\":0,\"reason\":null,\"created_at\":" +
                           std::to_string(goal.created_at) + ",\"running_since\":" +
                           std::to_string(*goal.running_since) + "}";
  EXPECT_EQ(ok(goals::goal_instructions(*runtime, run.thread_id)), std::string(goals::kGoalGuidance) + json);
  EXPECT_TRUE(goals::kGoalGuidance.ends_with("：")) << "the goal's JSON follows on the heading's line";

  const core::Goal cleared = ok(goals::change_goal(*runtime, goal.id, goal.revision, "clear"));
  EXPECT_EQ(cleared.status, "cleared");
  EXPECT_EQ(ok(goals::goal_instructions(*runtime, run.thread_id)), "");
  // The call inside starts a run without a goal, so a thread that never had one gives the same
  // empty text as a thread whose goal was cleared.
  EXPECT_EQ(ok(goals::goal_instructions(*runtime, running().thread_id)), "");
}

TEST_F(GoalsTest, ACompletedGoalHasNoInstructions) {
  const core::Run run = running(std::nullopt, true);
  const core::Goal goal = *goal_of(run.thread_id);
  // Completes the goal the way the agent does, through the run working on it, and not through a
  // change by the user.
  store([&](core::Store& s) { ok(core::goals::agent_update_goal(s, run.id, goal.id, goal.revision, "complete", "完成")); });
  EXPECT_EQ(ok(goals::goal_instructions(*runtime, run.thread_id)), "");
}

TEST_F(GoalsTest, ResumingOnAnIdleThreadStartsItsQueuedFollowupFirst) {
  const core::Run run = running(std::nullopt, true);
  const core::Followup queued = ok(followups::send_followup(*runtime, followup(run, FollowupMode::queue, "排队的")));
  const core::Goal goal = *goal_of(run.thread_id);
  // The goal is paused before the run ends, so that the resume, and not the end of the turn,
  // decides what starts next.
  const core::Goal paused = ok(goals::change_goal(*runtime, goal.id, goal.revision, "pause"));
  finish(run, RunStatus::succeeded);
  const core::Goal resumed = resume(paused);
  EXPECT_EQ(resumed.status, "active");
  // One task only: the queued message takes the idle thread, and no continuation is started beside
  // it.
  ASSERT_EQ(started().size(), 1u);
  EXPECT_EQ(load_followup(queued.id).run_id, std::optional<std::string>(started()[0].id));
  EXPECT_EQ(started()[0].prompt, "排队的");
}

TEST_F(GoalsTest, ResumingOnAnIdleThreadWithoutFollowupsStartsAContinuation) {
  core::Run run;
  const core::Goal paused = paused_goal(run);
  finish(run, RunStatus::succeeded);
  EXPECT_EQ(resume(paused).status, "active");
  ASSERT_EQ(started().size(), 1u);
  const core::Run continuation = started()[0];
  EXPECT_EQ(continuation.prompt, goals::kContinuationPrompt);
  ASSERT_TRUE(continuation.client_request_id.starts_with(goals::kContinuationRequestPrefix));
  // The 5 is the length of the prefix checked above, so the two must change together; what follows
  // it has to be a UUID.
  EXPECT_TRUE(base::parse_uuid(continuation.client_request_id.substr(5))) << continuation.client_request_id;
  // The mark tells a continuation from a turn of the user, which matters because only
  // continuations add to the idle count.
  EXPECT_EQ(number("SELECT continuation FROM goal_runs WHERE run_id=?1", continuation.id), 1);
}

TEST_F(GoalsTest, ResumingWhileARunIsActiveOnlyLinksIt) {
  core::Run run;
  const core::Goal paused = paused_goal(run);
  finish(run, RunStatus::succeeded);
  // Begins on the same thread while the goal is paused, so the resume meets a thread that is
  // already busy and must not start a second run.
  const core::Run second = running(run.thread_id);
  EXPECT_EQ(resume(paused).status, "active");
  EXPECT_TRUE(started().empty());
  EXPECT_EQ(number("SELECT COUNT(*) FROM goal_runs WHERE run_id=?1 AND goal_id=?2", second.id, paused.id), 1);
}

TEST_F(GoalsTest, ResumingIsRefusedWhileTheRunIsBeingCancelledAndChecksLikeASend) {
  core::Run run;
  const core::Goal paused = paused_goal(run);
  // The run is asked to stop but has not ended, so the thread is neither idle nor has a run the
  // goal could go on with.
  store([&](core::Store& s) { ok(core::request_cancel_run(s, run.id)); });
  EXPECT_EQ(goals::change_goal(*runtime, paused.id, paused.revision, "resume").error(), goals::kRunCancelling);
  admission->refuse("等待行情数据就绪");
  // The run is still being cancelled, but now the admission text answers, so the checks shared
  // with a send come first.
  EXPECT_EQ(goals::change_goal(*runtime, paused.id, paused.revision, "resume").error(), "等待行情数据就绪");
  EXPECT_EQ(goal_of(run.thread_id)->status, "paused");
  // Admission refuses here as well, yet the missing goal is what is reported: the goal is looked
  // up before anything else is checked.
  EXPECT_EQ(goals::change_goal(*runtime, "no-such-goal", 1, "resume").error(), goals::kGoalMissing);
}

TEST_F(GoalsTest, ResumingWithAPausedFollowupPausesTheGoalAgain) {
  const core::Run run = running(std::nullopt, true);
  const core::Followup sent = ok(followups::send_followup(*runtime, followup(run, FollowupMode::queue)));
  ok(followups::change_followup(*runtime, sent.id, sent.revision, "pause", {}));
  const core::Goal goal = *goal_of(run.thread_id);
  const core::Goal paused = ok(goals::change_goal(*runtime, goal.id, goal.revision, "pause"));
  finish(run, RunStatus::succeeded);
  // The resume is not refused, it answers a goal that is paused once more. Callers therefore have
  // to read the status and the reason and cannot take success to mean active.
  const core::Goal again = resume(paused);
  EXPECT_EQ(again.status, "paused");
  EXPECT_EQ(again.reason, std::optional<std::string>(goals::kPendingFollowups));
  EXPECT_TRUE(started().empty());
}

TEST_F(GoalsTest, ThreeIdleContinuationsBlockTheGoalAndAUserTurnBetweenResetsTheCount) {
  core::Run run = running(std::nullopt, true);
  const std::string thread = run.thread_id;
  // Ends `run` and runs what comes next in its engine turn, as the turn task
  // would; answers the next run.
  const auto turn_ends = [&](const core::Run& ended) {
    std::optional<core::Run> next = followups::resume_after_turn(*runtime, ended, RunStatus::succeeded, std::nullopt);
    // The next run has to be in its engine turn before it can be ended in turn by the following
    // call; an empty answer means that nothing follows.
    if (next) start_engine_turn(*next);
    return next;
  };
  auto next = turn_ends(run);  // the user's turn: idle count 0
  ASSERT_TRUE(next);
  next = turn_ends(*next);  // first idle continuation
  ASSERT_TRUE(next);
  EXPECT_EQ(goal_of(thread)->idle_turns, 1);
  // A user message queued during the next continuation runs before the goal
  // goes on, and resets the count.
  const core::Run second_continuation = *next;
  ok(followups::send_followup(*runtime, followup(second_continuation, FollowupMode::queue, "用户插话")));
  // The continuation that ends here is counted first, giving 2, and only then does the queued
  // message run. The reset to 0 comes when the user's turn ends, not when the message is queued or
  // dispatched.
  next = turn_ends(second_continuation);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->prompt, "用户插话");
  EXPECT_EQ(goal_of(thread)->idle_turns, 2);
  next = turn_ends(*next);
  ASSERT_TRUE(next);
  EXPECT_EQ(goal_of(thread)->idle_turns, 0);
  // Counts up from zero again: two more continuations give 1 and 2 and are each followed by
  // another. Without the reset, the first of them would already have been the third and blocked
  // the goal.
  for (int idle = 1; idle <= 2; ++idle) {
    next = turn_ends(*next);
    ASSERT_TRUE(next);
    EXPECT_EQ(goal_of(thread)->idle_turns, idle);
  }
  EXPECT_FALSE(turn_ends(*next));
  const core::Goal blocked = *goal_of(thread);
  EXPECT_EQ(blocked.status, "blocked");
  EXPECT_EQ(blocked.idle_turns, 3);
  EXPECT_EQ(blocked.reason, std::optional<std::string>(core::goal_execution::kIdleTurnsReason));
}

TEST_F(GoalsTest, ARefusedContinuationBecomesTheGoalsReason) {
  core::ModelConfig model;
  model.id = "0f2e3d4c-5b6a-4978-8695-a4b3c2d1e0f9";
  model.version = "v1";
  model.name = "研究模型";
  model.preset = "custom";
  model.base_url = "https://api.example.com/v1";
  model.model = "m";
  // No expected version, since the model is new. The entry stays in use below: its version is what
  // each row selects.
  core::model_catalog::ModelEntry entry{model, std::nullopt};
  store([&](core::Store& s) { ok(core::model_catalog::save_model_version_entry(s, std::span(&entry, 1), {})); });

  struct Row {
    std::string name;
    std::function<void(const core::Run&)> arrange;  // after the goal's first run
    std::function<void()> undo;
    std::string reason;
  };
  // The rows share one runtime, so each takes its cause back in `undo`; a cause left standing
  // could answer in place of the next row's.
  const std::vector<Row> rows = {
      {"market data", [&](const core::Run&) { admission->refuse("等待行情数据就绪"); },
       [&] { admission->refuse(std::nullopt); }, "等待行情数据就绪"},
      {"model busy", [&](const core::Run&) { set_busy("正在维护本地会话或记忆，请稍后再试"); },
       [&] { set_busy(std::nullopt); }, "正在维护本地会话或记忆，请稍后再试"},
      {"environment", [&](const core::Run&) { set_environment(ExecutionEnvironmentState::checking); },
       [&] { set_environment(ExecutionEnvironmentState::disabled); }, std::string(followups::kEnvironmentNotReady)},
      {"paused follow-up",
       [&](const core::Run& run) {
         const core::Followup sent = ok(followups::send_followup(*runtime, followup(run, FollowupMode::queue)));
         // Nothing to undo afterwards: the paused message belongs to this row's thread, and the
         // next row begins a thread of its own.
         ok(followups::change_followup(*runtime, sent.id, sent.revision, "pause", {}));
       },
       [] {}, std::string(goals::kPendingFollowups)},
      {"selected model updated",
       [&](const core::Run&) {
         // Saved after the run was accepted with v1, so the selection is outdated only by the time
         // the goal wants to go on.
         core::model_catalog::ModelEntry next{model, "v1"};
         next.config.version = "v2-" + base::new_uuid_v4();
         store([&](core::Store& s) { ok(core::model_catalog::save_model_version_entry(s, std::span(&next, 1), {})); });
         // Keeps the shared entry at the stored version, so that a row added after this one would
         // select a version that exists.
         entry.config.version = next.config.version;
       },
       [] {}, "模型配置已更新，请重新选择后发送"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    core::ComposerRequest first = request(std::nullopt);
    first.goal = true;
    first.selection = core::ModelSelection{model.id, entry.config.version, std::nullopt, false};
    const core::ModelProfile profile = ok(submission::resolve_profile(*runtime, first));
    // Submitted straight to the store so that the run carries an explicit model selection together
    // with its goal. The cause is arranged only after the run has started, which leaves the
    // continuation as the thing refused.
    const core::Run run =
        store([&](core::Store& s) { return ok(core::accept_submission(s, first, profile)); }).run;
    start_engine_turn(run);
    row.arrange(run);
    // The refusal does not come back as an error, only as no next run; the user learns of it from
    // the reason on the paused goal.
    EXPECT_FALSE(followups::resume_after_turn(*runtime, run, RunStatus::succeeded, std::nullopt));
    const core::Goal goal = *goal_of(run.thread_id);
    EXPECT_EQ(goal.status, "paused");
    EXPECT_EQ(goal.reason, std::optional<std::string>(row.reason));
    row.undo();
  }
}

TEST_F(GoalsTest, AContinuationKeepsTheModelOfTheThreadsNewestRun) {
  const core::Run run = running(std::nullopt, true);
  const std::optional<core::Run> next =
      followups::resume_after_turn(*runtime, run, RunStatus::succeeded, std::nullopt);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->profile, run.profile);
  // The stored submission names no selection: the continuation takes over the profile of the last
  // run as it is, without the user having chosen a model for it.
  EXPECT_EQ(number("SELECT json_extract(payload,'$.selection') IS NULL FROM submissions WHERE run_id=?1", next->id),
            1);
}

}  // namespace
}  // namespace kestrova::runtime
