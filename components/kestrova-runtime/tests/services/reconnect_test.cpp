/*
 * Checks how a reconnect message becomes notice text, and how that notice is kept for a run and
 * laid over the loaded views. The table test calls notice_text alone. The fixture opens a
 * ProfileRuntime in a temporary folder, waits until its environment is ready and sends one
 * request, so the other tests have a live run to record against. They follow record_reconnect
 * through the change notices it publishes to the run that load_thread_messages returns.
 */
#include "kestrova/runtime/services/reconnect.hpp"

#include <gtest/gtest.h>

#include "../profiles/runtime_testing.hpp"

namespace kestrova::runtime {
namespace {

using namespace runtime_testing;
using profiles_testing::TempDir;

TEST(ReconnectTest, NoticeTextAcceptsOnlyTheCounterShape) {
  const std::string prefix = "Reconnecting... ";
  const std::string plain = "正在重新连接";
  struct Row {
    std::string message;
    std::string expected;
  };
  // The count before the slash has to fit an unsigned 64-bit number: 18446744073709551615 is 2^64
  // - 1 and passes, while one more drops the counter and leaves the plain text. The two numbers
  // are not compared, so 7/5 passes, and the digits are copied as written, leading plus included.
  const std::vector<Row> rows = {
      {prefix + "2/5", plain + " 2/5"},
      {prefix + "+2/5", plain + " +2/5"},
      {prefix + "7/5", plain + " 7/5"},
      {prefix + "0/0", plain + " 0/0"},
      {prefix + "18446744073709551615/5", plain + " 18446744073709551615/5"},
      {prefix + "18446744073709551616/5", plain},
      {"Reconnecting...2/5", plain},
      {"reconnecting... 2/5", plain},
      {prefix + "2/5 ", plain},
      {prefix + "2/", plain},
      {prefix + "/5", plain},
      {prefix + "-1/5", plain},
      {prefix + "2/5/7", plain},
      {prefix + "99999999999999999999/5", plain},
      {prefix, plain},
      {prefix + "+/5", plain},
      {prefix + "2/+", plain},
      {"", plain},
  };
  for (const auto& row : rows) EXPECT_EQ(reconnect::notice_text(row.message), row.expected) << row.message;
}

class ReconnectRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = ProfileRuntime::open(account_config(dir.path()), provider_list(), doubles.table(loop));
    ASSERT_TRUE(opened) << opened.error();
    runtime = *opened;
    runtime->set_research_data(std::make_shared<ReadyData>());
    doubles.tasks_end.set = true;
    ASSERT_TRUE(environment::check(*runtime, false));
    ASSERT_TRUE(eventually([&] { return environment::status(*runtime).status == ExecutionEnvironmentState::ready; }));
    // The check's task publishes its revision after the state reads ready: wait for the task itself.
    ASSERT_TRUE(eventually([&] { return !runtime->execution_gate().lock().any_running(); }));
    // Lowered before the send, so the run's task does not end by itself and the run stays active
    // while a test looks at it.
    doubles.tasks_end.set = false;
    auto sent = runtime->send(new_thread_request());
    ASSERT_TRUE(sent) << sent.error();
    run = *sent;
  }
  // Lets the task held since SetUp end before the fixture's members are destroyed.
  void TearDown() override { doubles.tasks_end.set = true; }

  // Drains the receiver, so each call counts just the changes since the call before.
  std::size_t published(base::Broadcast<std::uint64_t>::Receiver& changes) {
    std::size_t count = 0;
    while (changes.try_recv()) ++count;
    return count;
  }

  // Members are destroyed in reverse order: the runtime handle goes before the doubles, the loop
  // and the folder it was opened with.
  TempDir dir;
  Loop loop;
  Doubles doubles;
  std::shared_ptr<ProfileRuntime> runtime;
  core::Run run;
};

TEST_F(ReconnectRuntimeTest, RecordPublishesOnlyChangesAndViewsDecorateActiveRuns) {
  auto changes = subscribe_changes(*runtime);
  // A queued run without entries shows both fields empty.
  auto view = reconnect::load_thread_messages(*runtime, run.thread_id);
  ASSERT_TRUE(view) << view.error();
  ASSERT_EQ(view->runs.size(), 1u);
  EXPECT_FALSE(view->runs[0].reconnecting);
  EXPECT_FALSE(view->runs[0].recovery);

  // Clearing a run that has no entry succeeds and publishes nothing, even for an unknown id.
  EXPECT_TRUE(reconnect::record_reconnect(*runtime, "no-such-run", std::nullopt));
  EXPECT_EQ(published(changes), 0u);
  ASSERT_TRUE(reconnect::record_reconnect(*runtime, run.id, "Reconnecting... 2/5"));
  ASSERT_TRUE(reconnect::record_reconnect(*runtime, run.id, "Reconnecting... 2/5"));
  EXPECT_EQ(published(changes), 1u);
  {
    std::lock_guard lock(runtime->recovery_mutex());
    runtime->recoveries()[run.id] = core::RunRecovery{"wait-1", 42, "连接中断"};
  }
  view = reconnect::load_thread_messages(*runtime, run.thread_id);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->runs[0].reconnecting, "正在重新连接 2/5");
  EXPECT_EQ(view->runs[0].recovery, (core::RunRecovery{"wait-1", 42, "连接中断"}));
  auto reading = reconnect::load_reading_view(*runtime, run.thread_id);
  ASSERT_TRUE(reading) << reading.error();
  ASSERT_EQ(reading->state.runs.size(), 1u);
  EXPECT_EQ(reading->state.runs[0].reconnecting, "正在重新连接 2/5");

  // A cancelling run is left as loaded.
  ASSERT_TRUE(runtime->with_store([&](core::Store& store) {
    // Written straight to the table, so the status changes while both recorded entries stay in
    // memory.
    return store.connection().execute("UPDATE runs SET status='cancelling' WHERE id=?", run.id);
  }));
  view = reconnect::load_thread_messages(*runtime, run.thread_id);
  ASSERT_TRUE(view) << view.error();
  EXPECT_FALSE(view->runs[0].reconnecting);
  EXPECT_FALSE(view->runs[0].recovery);

  ASSERT_TRUE(reconnect::record_reconnect(*runtime, run.id, std::nullopt));
  // Counts from the previous drain on: the direct map write and the SQL update published nothing,
  // the removal published once.
  EXPECT_EQ(published(changes), 1u);
  EXPECT_TRUE(runtime->reconnect_progress().empty());
  EXPECT_EQ(reconnect::load_thread_messages(*runtime, "missing").error(), "会话不存在");
}

TEST_F(ReconnectRuntimeTest, AFailedBumpAnswersTheStoreTextAndKeepsTheProgress) {
  auto changes = subscribe_changes(*runtime);
  // The trigger makes updates of metadata fail with a known word, which must come back inside the
  // error text.
  ASSERT_TRUE(runtime->with_store([](core::Store& store) {
    return store.connection().execute_batch(
        "CREATE TEMP TRIGGER reconnect_block BEFORE UPDATE ON metadata BEGIN SELECT RAISE(ABORT, 'blocked'); END");
  }));
  auto recorded = reconnect::record_reconnect(*runtime, run.id, "Reconnecting... 3/5");
  ASSERT_FALSE(recorded);
  EXPECT_TRUE(recorded.error().starts_with("研究记录读写失败：")) << recorded.error();
  EXPECT_NE(recorded.error().find("blocked"), std::string::npos) << recorded.error();
  EXPECT_EQ(published(changes), 0u);
  auto view = reconnect::load_thread_messages(*runtime, run.thread_id);
  ASSERT_TRUE(view) << view.error();
  // The entry in memory is not rolled back when the store write fails, so the view still shows it.
  EXPECT_EQ(view->runs[0].reconnecting, "正在重新连接 3/5");
}

}  // namespace
}  // namespace kestrova::runtime
