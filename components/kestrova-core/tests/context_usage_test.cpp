/*
 * Checks how the context usage a run reports is stored and read back for its thread, against a
 * store opened anew for each test. The fixture seeds one finished and one running run; tests write
 * through save_context_usage or plain SQL and read with latest_context_usage. Comparing the
 * metadata revision before and after shows whether a save changed anything.
 */
#include <kestrova/core/context_usage.hpp>
#include <kestrova/core/runs.hpp>

#include "store_fixtures.hpp"
#include "test_database.hpp"

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

using testing::failure_text;
using testing::ok;
using testing::query_text;

class ContextUsageTest : public ::testing::Test {
 protected:
  testing::OpenedStore opened;
  Store& store = opened.store;
  Connection& db = store.connection();

  void SetUp() override {
    testing::insert_thread(db, "t1");
    testing::insert_run(db, "old", "t1", "succeeded");
    // Starts at sequence 3 because the older run's two messages already hold 1 and 2 in this
    // thread.
    testing::insert_run(db, "new", "t1", "running", 3);
  }

  std::int64_t revision() { return ok(store.metadata_revision()); }
};

TEST_F(ContextUsageTest, EachReportReplacesTheRunsUsage) {
  EXPECT_EQ(ok(latest_context_usage(store, "t1")), std::nullopt);
  const std::int64_t before = revision();
  ok(save_context_usage(store, "new", 1200, 128000));
  ok(save_context_usage(store, "new", 3400, 0));
  // Each accepted save raises the revision by one, including the second, which overwrites the
  // first report.
  EXPECT_EQ(revision(), before + 2);
  // A window of 0 is no window at all.
  EXPECT_EQ(query_text(db, "SELECT value FROM context_usage WHERE run_id='new'"),
            R"({"run_id":"new","model":"m1","used_tokens":3400,"context_window":null})");
  EXPECT_EQ(ok(latest_context_usage(store, "t1")), (ContextUsage{"new", "m1", 3400, std::nullopt}));
}

TEST_F(ContextUsageTest, OnlyTheNewestRunOfTheThreadCounts) {
  // Stored before the old run finished.
  ok(db.execute("INSERT INTO context_usage VALUES('old',?1)",
                R"({"run_id":"old","model":"m1","used_tokens":9,"context_window":100})"));
  // The older run has a row, yet the answer is empty: there is no falling back from a newest run
  // without usage.
  EXPECT_EQ(ok(latest_context_usage(store, "t1")), std::nullopt);
  ok(save_context_usage(store, "new", 10, 100));
  EXPECT_EQ(ok(latest_context_usage(store, "t1")), (ContextUsage{"new", "m1", 10, 100}));

  // Equal creation times: the later insertion is the newer run.
  ok(db.execute("UPDATE runs SET created_at=5"));
  EXPECT_EQ(ok(latest_context_usage(store, "t1"))->run_id, "new");
}

TEST_F(ContextUsageTest, AFinishedRunKeepsItsUsage) {
  ok(save_context_usage(store, "new", 10, 100));
  ok(db.execute("UPDATE runs SET status='cancelled' WHERE id='new'"));
  const std::int64_t before = revision();
  // Saving for an ended run is no error, but it writes nothing: the 10 stays and the revision does
  // not move.
  ok(save_context_usage(store, "new", 20, 100));
  EXPECT_EQ(ok(latest_context_usage(store, "t1"))->used_tokens, 10u);
  EXPECT_EQ(revision(), before);
}

TEST_F(ContextUsageTest, Refusals) {
  EXPECT_EQ(failure_text(save_context_usage(store, "missing", 1, 1)), "执行记录不存在");
  EXPECT_EQ(failure_text(latest_context_usage(store, "missing")), "会话不存在");
  ok(db.execute("UPDATE threads SET deleted_at=1 WHERE id='t1'"));
  EXPECT_EQ(failure_text(latest_context_usage(store, "t1")), "会话不存在");
  // The deletion mark has to go, or the next read would stop at the thread check before reaching
  // the stored JSON.
  ok(db.execute("UPDATE threads SET deleted_at=NULL WHERE id='t1'"));
  // Well-formed JSON of the wrong shape: run_id is a number and the other fields are absent, so
  // reading must fail instead of answering empty.
  ok(db.execute("INSERT INTO context_usage VALUES('new','{\"run_id\":1}')"));
  auto unreadable = latest_context_usage(store, "t1");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), StoreError::Kind::Json);
}

}  // namespace
}  // namespace kestrova::core
