/*
 * Checks how stored memories are deleted and switched on or off, using a real runtime and store
 * with a scripted engine, or the installed one in the last test. A deletion is first marked as
 * pending in the store; the reset then launches an engine for each agent folder that exists and
 * clears the mark only if all of them succeed. Tests set up folders, threads and the mark, run the
 * operation on the loop, and compare the mark, the engine's log of starts and the announced
 * changes. The switch and the reset share one maintenance guard, which active runs, a closing
 * runtime or maintenance under way can refuse.
 */
#include "kestrova/runtime/services/memories.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "engine_runtime_fixture.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/test_support/fake_engine.hpp"
#include "kestrova/test_support/real_engine.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace runtime_testing;

class MemoriesTest : public EngineRuntimeTest {
 protected:
  // A runtime whose engines are `program`, started with `environment`.
  void open(fs::path program, const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    open_with_engine(std::move(program), environment);
  }
  // Writes the mark straight to the store, so a test can have a pending deletion without any
  // engine being launched for it.
  void mark_pending() {
    ASSERT_TRUE(runtime->with_store(
        [](core::Store& store) { return core::memory_settings::set_reset_pending(store, true); }));
  }
  // A thread bound to an engine whose agent folder is `folder`.
  void bind_thread(const fs::path& folder) {
    runtime->set_research_data(std::make_shared<ReadyData>());
    {
      // The block releases the mutex before send() is called below.
      std::lock_guard lock(runtime->environment_mutex());
      runtime->environment_record().status = ExecutionEnvironmentState::ready;
    }
    auto sent = runtime->send(new_thread_request());
    ASSERT_TRUE(sent) << sent.error();
    // Adds the binding and ends the run, leaving a bound thread with no queued run behind. Either
    // failure is returned from the lambda and stops the helper.
    ASSERT_TRUE(runtime->with_store([&](core::Store& store) -> core::StoreResult<void> {
      auto bound = store.connection().execute("INSERT INTO engine_bindings VALUES(?1,'engine-thread','0.164.0','s')",
                                              sent->thread_id);
      if (!bound) return std::unexpected(bound.error());
      auto finished = core::finish_run(store, sent->id, core::RunStatus::cancelled, std::nullopt);
      if (!finished) return std::unexpected(finished.error());
      return {};
    }));
    // The runtime's doubles read agent_dirs too, so it is changed only under their mutex.
    std::lock_guard lock(doubles.mutex);
    doubles.agent_dirs[sent->thread_id] = folder;
  }
  // value() throws if the settings cannot be read, so a store error is not mistaken for a cleared
  // mark.
  bool pending() { return memories::settings(*runtime).value().reset_pending; }
  // Counts only starts whose log entry mentions "app-server". The log grows over the whole test,
  // so the counts are totals, not starts per reset.
  std::size_t engine_starts(const test_support::FakeEngineScenario& scenario) {
    std::size_t starts = 0;
    for (const auto& entry : scenario.log()) {
      if (entry["event"] == "start" && entry.dump().find("app-server") != std::string::npos) ++starts;
    }
    return starts;
  }
};

TEST_F(MemoriesTest, AFailureOnTheSecondFolderKeepsTheMarkAndTheRetryRunsBoth) {
  const fs::path profile_agent = dir.path() / "profile" / "agent";
  const fs::path thread_agent = dir.path() / "zz-thread-agent";
  // Both folders must exist, because a reset skips missing ones without a launch.
  fs::create_directories(profile_agent);
  fs::create_directories(thread_agent);
  // The rule limited to the thread's folder stands before the general one, so that folder gets the
  // error and the profile's folder an empty reply.
  json fail_second = {{"rules",
                       {{{"method", "memory/reset"},
                         {"home", "zz-thread-agent"},
                         {"steps", {{{"error", {{"code", -32000}, {"message", "disk busy"}}}}}}},
                        {{"method", "memory/reset"}, {"steps", {{{"reply", json::object()}}}}}}}};
  test_support::FakeEngineScenario scenario(fail_second);
  open(test_support::fake_engine_path(), scenario.environment());
  bind_thread(thread_agent);
  mark_pending();
  auto reset = loop.run(memories::reset_memories(runtime));
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().starts_with("记忆删除未完成，请重试：")) << reset.error();
  EXPECT_NE(reset.error().find("disk busy"), std::string::npos) << reset.error();
  // One folder was reset, yet the mark stays, as the deletion is complete only when both are done.
  EXPECT_TRUE(pending());
  EXPECT_EQ(engine_starts(scenario), 2u);

  // The next attempt launches both again; with the failure gone it clears.
  std::ofstream(scenario.scenario_path(), std::ios::trunc)
      << json{{"rules", {{{"method", "memory/reset"}, {"steps", {{{"reply", json::object()}}}}}}}}.dump();
  auto retried = loop.run(memories::reset_memories(runtime));
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_FALSE(pending());
  // Two starts from the failed attempt and two from the retry: the folder that had succeeded is
  // reset again.
  EXPECT_EQ(engine_starts(scenario), 4u);
}

TEST_F(MemoriesTest, FoldersThatDoNotExistAreSkippedAndAPathThroughAFileFails) {
  test_support::FakeEngineScenario scenario(json::object());
  open(test_support::fake_engine_path(), scenario.environment());
  // Not pending: nothing happens.
  ASSERT_TRUE(loop.run(memories::reset_memories(runtime)));
  mark_pending();
  // No agent folder has been created, so there is nothing to delete and the mark clears with no
  // engine started.
  auto cleared = loop.run(memories::reset_memories(runtime));
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_FALSE(pending());
  EXPECT_EQ(engine_starts(scenario), 0u);

  std::ofstream(dir.path() / "a-file") << "x";
  // The parent of this folder is a regular file. Such a path counts as a failure, not as a missing
  // folder, so the mark must survive.
  bind_thread(dir.path() / "a-file" / "agent");
  mark_pending();
  auto through_file = loop.run(memories::reset_memories(runtime));
  ASSERT_FALSE(through_file);
  EXPECT_TRUE(through_file.error().starts_with("记忆删除未完成，请重试：")) << through_file.error();
  EXPECT_TRUE(pending());
  EXPECT_EQ(engine_starts(scenario), 0u);
}

TEST_F(MemoriesTest, SwitchingIsRefusedWhileARunIsQueuedAndWhileMaintenanceRuns) {
  test_support::FakeEngineScenario scenario(json::object());
  open(test_support::fake_engine_path(), scenario.environment());
  runtime->set_research_data(std::make_shared<ReadyData>());
  {
    std::lock_guard lock(runtime->environment_mutex());
    runtime->environment_record().status = ExecutionEnvironmentState::ready;
  }
  auto changes = subscribe_changes(*runtime);
  auto sent = runtime->send(new_thread_request());
  ASSERT_TRUE(sent) << sent.error();
  // Empties the channel of the changes send() caused, so that a change found later can only come
  // from the refused switch.
  while (changes.try_recv()) {
  }
  auto refused = loop.run(memories::set_enabled(runtime, false));
  EXPECT_EQ(refused.error(), memories::kActiveRun);
  // A refusal must leave no trace: no prediction engine cancelled, no change announced, the
  // setting kept and the maintenance flag down again.
  EXPECT_EQ(doubles.prediction_cancels.load(), 0);
  EXPECT_FALSE(changes.try_recv());
  EXPECT_TRUE(memories::settings(*runtime).value().enabled);
  EXPECT_FALSE(runtime->memory_maintenance().load());

  // Ends the queued run, which would otherwise be the reason for refusal in the checks that
  // follow.
  ASSERT_TRUE(runtime->with_store(
      [&](core::Store& store) { return core::finish_run(store, sent->id, core::RunStatus::cancelled, std::nullopt); }));
  {
    // Maintenance lasts as long as this guard lives. The block ends it, so the last check meets a
    // closing runtime and not a busy one.
    auto guard = memories::begin_maintenance(*runtime);
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_EQ(loop.run(memories::request_reset(runtime)).error(), memories::kMaintenanceBusy);
  }
  runtime->set_closing();
  EXPECT_EQ(memories::begin_maintenance(*runtime).error(), memories::kClosing);
}

TEST_F(MemoriesTest, SetEnabledStopsThePredictionEngines) {
  test_support::FakeEngineScenario scenario(json::object());
  open(test_support::fake_engine_path(), scenario.environment());
  auto changes = subscribe_changes(*runtime);
  auto switched = loop.run(memories::set_enabled(runtime, false));
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_FALSE(switched->enabled);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(memories::reset_state_json(*switched), (json{{"enabled", false}, {"reset_pending", false}}));
  EXPECT_EQ(doubles.prediction_cancels.load(), 1);
  EXPECT_TRUE(changes.try_recv());
  EXPECT_FALSE(runtime->memory_maintenance().load());
  // A pending deletion refuses the switch with the store's text.
  mark_pending();
  // The refusal holds for switching on as well, as long as the deletion is unfinished.
  EXPECT_EQ(loop.run(memories::set_enabled(runtime, true)).error(), core::memory_settings::kResetPendingMessage);
}

TEST_F(MemoriesTest, APendingResetWithTheRealEngineClearsAfterOneLaunch) {
  const fs::path engine = test_support::real_engine_binary();
  if (!fs::exists(engine)) GTEST_SKIP() << "the engine is not installed";
  open(engine);
  // The folder has to exist for the engine to be launched; without it the mark would clear with no
  // launch and prove nothing about the engine.
  fs::create_directories(dir.path() / "profile" / "agent");
  mark_pending();
  auto reset = loop.run(memories::request_reset(runtime));
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_FALSE(reset->reset_pending);
  // Reads the mark from the store again, beside the state that the request returned.
  EXPECT_FALSE(pending());
}

}  // namespace
}  // namespace kestrova::runtime
