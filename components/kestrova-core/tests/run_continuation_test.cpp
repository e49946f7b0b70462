/*
 * Checks how a thread is tied to an engine thread, how a run follows its latest engine turn, and
 * how work in flight is settled when a connection drops. The tests write fixture rows straight
 * into the database, call the function under test and read the rows back. They also compare the
 * metadata revision: a call that changes something moves it by one, while a refusal or a repeat
 * leaves it alone. Direct SQL does not move it, so a test can set a status between two readings.
 */
#include <kestrova/core/run_continuation.hpp>

#include "store_fixtures.hpp"
#include "test_database.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrova::core {
namespace {

using testing::failure_text;
using testing::ok;
using testing::query_text;

class RunContinuationTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so the opened store must come before the two
  // references taken from it.
  testing::OpenedStore opened;
  Store& store = opened.store;
  Connection& db = store.connection();

  void SetUp() override { testing::insert_thread(db, "t1"); }

  std::int64_t revision() { return ok(store.metadata_revision()); }
};

TEST_F(RunContinuationTest, AThreadIsBoundOnceAndNeverSilentlyReplaced) {
  const EngineBinding binding{"t1", "engine-1", "0.164.0", "t1"};
  EXPECT_EQ(ok(engine_binding(db, "t1")), std::nullopt);
  const std::int64_t before = revision();
  ok(bind_engine_thread(store, binding));
  // The identical second call succeeds without writing, so the revision ends at before + 1, not
  // before + 2.
  ok(bind_engine_thread(store, binding));
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(ok(engine_binding(db, "t1")), binding);

  struct Case {
    EngineBinding binding;
    std::string expected;
  };
  // Each case departs from the stored binding in one field. The last field must equal the thread
  // id, 201 characters are too long for an engine thread id, and white space alone counts as
  // empty.
  const Case cases[] = {
      {{"t1", "engine-2", "0.164.0", "t1"}, "原会话上下文不能静默替换，请新建会话"},
      {{"t1", "engine-1", "0.165.0", "t1"}, "原会话上下文不能静默替换，请新建会话"},
      {{"t1", "engine-1", "0.164.0", "elsewhere"}, "引擎目录必须由会话标识决定"},
      {{"t1", std::string(201, 'e'), "0.164.0", "t1"}, "内容为空、过长或包含无效字符"},
      {{"t1", "  ", "0.164.0", "t1"}, "内容为空、过长或包含无效字符"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_text(bind_engine_thread(store, c.binding)), c.expected)
        << c.binding.engine_thread_id << " " << c.binding.engine_version;
  }
  EXPECT_EQ(ok(engine_binding(db, "t1")), binding);
  EXPECT_EQ(revision(), before + 1);
}

TEST_F(RunContinuationTest, AnUpgradeFromAStaleReadIsRefused) {
  testing::insert_thread(db, "t0");
  // The upgrade compares the caller's copy with the stored binding. This copy says 0.1, so it is
  // good for the step to 0.2 and stale from then on.
  const EngineBinding read{"t1", "engine-1", "0.1", "t1"};
  ok(bind_engine_thread(store, read));
  ok(bind_engine_thread(store, EngineBinding{"t0", "engine-0", "0.1", "t0"}));
  // t1 was bound first, yet t0 leads the list: the ids come back sorted, not in binding order.
  EXPECT_EQ(ok(bound_thread_ids(store)), (std::vector<std::string>{"t0", "t1"}));

  const std::int64_t before = revision();
  ok(upgrade_engine_binding(store, read, "0.2"));
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(failure_text(upgrade_engine_binding(store, read, "0.3")),
            "会话引擎绑定已变化，不能执行版本升级");
  EXPECT_EQ(failure_text(upgrade_engine_binding(store, EngineBinding{"t9", "e", "0.1", "t9"}, "0.3")),
            "会话引擎绑定已变化，不能执行版本升级");
  // The copy is stale here as well, but the empty version is what gets reported, so the text check
  // runs before the comparison.
  EXPECT_EQ(failure_text(upgrade_engine_binding(store, read, "")), "内容为空、过长或包含无效字符");
  EXPECT_EQ(ok(engine_binding(db, "t1"))->engine_version, "0.2");
  EXPECT_EQ(revision(), before + 1);
}

TEST_F(RunContinuationTest, TheCurrentTurnIsTheLatestContinuation) {
  testing::insert_run(db, "r1", "t1", "running");
  EXPECT_EQ(ok(current_engine_turn(db, "r1")), std::nullopt);
  EXPECT_EQ(failure_text(run_engine_turn(db, "r1")), "无法确认原轮次的模型上下文，未修改原问答");
  EXPECT_EQ(failure_text(set_run_continuation(store, "r1", "turn-1", "turn-2")),
            "接续的引擎轮次已变化");

  testing::insert_turn(db, "t1", "r1", "turn-1");
  EXPECT_EQ(ok(current_engine_turn(db, "r1")), "turn-1");
  std::int64_t before = revision();
  EXPECT_TRUE(ok(set_run_continuation(store, "r1", "turn-1", "turn-2")));
  EXPECT_EQ(ok(current_engine_turn(db, "r1")), "turn-2");
  // The caller's view of the current turn must be the latest one.
  EXPECT_EQ(failure_text(set_run_continuation(store, "r1", "turn-1", "turn-3")),
            "接续的引擎轮次已变化");
  EXPECT_TRUE(ok(set_run_continuation(store, "r1", "turn-2", "turn-3")));
  EXPECT_EQ(ok(current_engine_turn(db, "r1")), "turn-3");
  // The run keeps its first turn here; continuations move only the current one.
  EXPECT_EQ(ok(run_engine_turn(db, "r1")), "turn-1");
  EXPECT_EQ(revision(), before + 2);

  before = revision();
  // The expected turn is right in these calls, so the status alone turns them down, with false and
  // not an error.
  for (const char* status : {"queued", "cancelling", "succeeded"}) {
    ok(db.execute("UPDATE runs SET status=?1 WHERE id='r1'", status));
    EXPECT_FALSE(ok(set_run_continuation(store, "r1", "turn-3", "turn-4"))) << status;
  }
  EXPECT_EQ(ok(current_engine_turn(db, "r1")), "turn-3");
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(failure_text(set_run_continuation(store, "missing", "a", "b")), "执行记录不存在");
}

class InterruptActivityTest : public RunContinuationTest {
 protected:
  void SetUp() override {
    RunContinuationTest::SetUp();
    testing::insert_run(db, "r1", "t1", "running");
    testing::insert_tool_call(db, "r1", "c-running", "running");
    testing::insert_tool_call(db, "r1", "c-done", "completed");
    testing::insert_item(db, "r1", "turn/a", 1, "streaming");
    for (const char* status : {"sending", "pending"}) {
      // The status is bound once and used twice, so the follow-up's id is also its first status.
      ok(db.execute(
          "INSERT INTO followups(id,thread_id,anchor_run_id,original,request,profile,mode,status) "
          "VALUES(?1,'t1','r1','{}','{}',?2,'steer',?1)",
          status, testing::kProfileJson));
    }
  }

  std::vector<std::string> activity() {
    std::vector<std::string> rows = testing::table_rows(db, "tool_calls", {"call_id", "status"});
    for (auto& row : testing::table_rows(db, "conversation_items", {"status", "revision"})) rows.push_back(row);
    for (auto& row : testing::table_rows(db, "followups", {"id", "status", "error", "revision"})) {
      rows.push_back(row);
    }
    return rows;
  }
};

TEST_F(InterruptActivityTest, ALostConnectionSettlesWhatWasInFlightAndTheRunGoesOn) {
  const std::int64_t before = revision();
  EXPECT_TRUE(ok(interrupt_run_activity(store, "r1")));
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(query_text(db, "SELECT status FROM runs WHERE id='r1'"), "running");
  // Rows come back sorted, as quoted values. The message being sent cannot be confirmed and
  // becomes uncertain, while the pending one and the finished call stay as they were. Item and
  // follow-up revisions rise from 1 to 2 just where the row changed.
  EXPECT_EQ(activity(), (std::vector<std::string>{
                            "'c-done'|'completed'",
                            "'c-running'|'interrupted'",
                            "'interrupted'|2",
                            "'pending'|'pending'|NULL|1",
                            "'sending'|'uncertain'|'连接中断，追加消息接收尚未确认'|2",
                        }));
}

TEST_F(InterruptActivityTest, ARunThatIsEndingIsLeftAlone) {
  const std::vector<std::string> untouched = activity();
  const std::int64_t before = revision();
  for (const char* status : {"cancelling", "failed"}) {
    ok(db.execute("UPDATE runs SET status=?1 WHERE id='r1'", status));
    EXPECT_FALSE(ok(interrupt_run_activity(store, "r1"))) << status;
  }
  EXPECT_EQ(activity(), untouched);
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(failure_text(interrupt_run_activity(store, "missing")), "执行记录不存在");
}

}  // namespace
}  // namespace kestrova::core
