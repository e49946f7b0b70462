// What happens around a turn on the real engine: the engine of a succeeded
// turn is kept (with a second lease of its run's directory) exactly when
// memories or message predictions want it, a pending memory reset runs
// before the turn's engine starts, and a queued follow-up is carried on in
// the same task.

#include <gtest/gtest.h>

#include <atomic>

#include "kestrova/core/memory_settings.hpp"
#include "kestrova/runtime/conversation/followups.hpp"
#include "kestrova/runtime/profiles/general_settings.hpp"
#include "kestrova/runtime/turn/queued_turn.hpp"
#include "real_turn_testing.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;

class TurnLifecycleEngine : public real_turn_testing::RealTurnTest {
 protected:
  void settings(bool memories, bool predictions) {
    store([&](core::Store& s) { conversation_testing::ok(core::memory_settings::set_enabled(s, memories)); });
    core::GeneralSettings general = conversation_testing::ok(general_settings::load(*runtime));
    general.predicted_messages = predictions;
    conversation_testing::ok(general_settings::save(*runtime, general));
  }
  std::size_t kept() {
    std::lock_guard lock(runtime->prediction_sources_mutex());
    return runtime->prediction_sources().size();
  }
  bool reset_pending() {
    return store([](core::Store& s) { return conversation_testing::ok(core::memory_settings::load(s)); }).reset_pending;
  }
};

TEST_F(TurnLifecycleEngine, AnEngineIsKeptWithItsRunDirectoryOnlyForMemoriesOrPredictions) {
  struct Case {
    bool memories;
    bool predictions;
    bool keep;
  };
  for (const Case c : {Case{false, false, false}, Case{true, false, true}, Case{false, true, true},
                       Case{true, true, true}}) {
    SCOPED_TRACE(std::to_string(c.memories) + "/" + std::to_string(c.predictions));
    settings(c.memories, c.predictions);
    provider_.push(real_turn_testing::answer("回答"));
    core::Run run = queued(request(std::nullopt, "回测一下"));
    loop_.run(execute::run_queued_turn(runtime, run));
    EXPECT_EQ(stored_run(run.id).status, core::RunStatus::succeeded) << stored_run(run.id).error.value_or("");
    EXPECT_EQ(kept(), c.keep ? 1U : 0U);
    const fs::path directory = conversation_testing::ok(run_directory(*runtime, run.id));
    // The continuation's own lease is gone; only a kept engine's holds the folder.
    EXPECT_EQ(fs::exists(directory), c.keep);
    ASSERT_TRUE(loop_.run(memories::stop_background_work(runtime)));
    EXPECT_EQ(kept(), 0U);
    EXPECT_FALSE(fs::exists(directory));
  }
}

TEST_F(TurnLifecycleEngine, APendingMemoryResetRunsBeforeTheLaunchAndAFailedOneKeepsTheFlag) {
  settings(false, false);
  provider_.push(real_turn_testing::answer("第一答"));
  core::Run first = queued(request(std::nullopt, "第一问"));
  loop_.run(execute::run_queued_turn(runtime, first));
  ASSERT_EQ(stored_run(first.id).status, core::RunStatus::succeeded);

  // The thread's engine home cannot be looked at: the reset fails, the run
  // fails while still queued and no engine asks the provider.
  const fs::path blocker = config().profile_dir / "not-a-folder";
  std::ofstream(blocker) << "x";
  reopen([&](RuntimeFunctions& table) {
    table.thread_agent_dir = [blocker](ProfileRuntime&, std::string_view) -> TextResult<fs::path> {
      return blocker / "agent";
    };
  });
  store([](core::Store& s) { conversation_testing::ok(core::memory_settings::set_reset_pending(s, true)); });
  const std::size_t requests = provider_.requests().size();
  core::Run refused = queued(request(first.thread_id, "第二问"));
  loop_.run(execute::run_queued_turn(runtime, refused));
  const core::Run failed = stored_run(refused.id);
  EXPECT_EQ(failed.status, core::RunStatus::failed);
  EXPECT_NE(failed.error.value_or("").find("not-a-folder"), std::string::npos) << failed.error.value_or("");
  EXPECT_TRUE(reset_pending());
  EXPECT_EQ(provider_.requests().size(), requests);

  // With the homes readable the reset runs first, then the turn.
  reopen();
  provider_.push(real_turn_testing::answer("第三答"));
  core::Run third = queued(request(first.thread_id, "第三问"));
  loop_.run(execute::run_queued_turn(runtime, third));
  EXPECT_EQ(stored_run(third.id).status, core::RunStatus::succeeded) << stored_run(third.id).error.value_or("");
  EXPECT_FALSE(reset_pending());
  EXPECT_GT(provider_.requests().size(), requests);
}

TEST_F(TurnLifecycleEngine, AQueuedFollowupIsCarriedOnInTheSameTask) {
  settings(false, false);
  provider_.push(real_turn_testing::answer("第一答"));
  core::Run first = queued(request(std::nullopt, "第一问"));
  core::FollowupRequest next = followup(first, core::FollowupMode::queue, "接着回测 followup-two");
  ASSERT_TRUE(followups::send_followup(*runtime, next));
  // From here every market-data admission is one of the task's: the
  // continuations, the turns and the follow-up taken next.
  std::atomic<int> checks{0};
  std::atomic<int> off_workers{0};
  admission->observe([&] {
    ++checks;
    if (!workers_.executor().running_in_this_thread()) ++off_workers;
  });

  loop_.run(execute::run_queued_turn(runtime, first));
  admission->observe(nullptr);

  EXPECT_EQ(stored_run(first.id).status, core::RunStatus::succeeded);
  const auto runs = store([&](core::Store& s) {
    return conversation_testing::ok(s.connection().query_all(
        "SELECT id, status FROM runs WHERE thread_id=?1 ORDER BY created_at, id",
        [](const core::Row& row) -> core::StoreResult<std::pair<std::string, std::string>> {
          return std::pair{*row.text(0), *row.text(1)};
        },
        first.thread_id));
  });
  ASSERT_EQ(runs.size(), 2U);
  EXPECT_EQ(runs[1].second, "succeeded");
  // The runner started no task of its own for it: the same task ran it.
  EXPECT_TRUE(started().empty());
  EXPECT_NE(real_turn_testing::body_text(provider_.requests().back().body).find("followup-two"), std::string::npos);
  // Two continuations, two turns and the follow-up's dispatch, all on the
  // worker pool, none on the threads that run the task.
  EXPECT_GE(checks.load(), 5);
  EXPECT_EQ(off_workers.load(), 0);
}

}  // namespace
}  // namespace kestrova::runtime
