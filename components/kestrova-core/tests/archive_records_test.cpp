/*
 * Seeds workspace and thread rows, calls set_archived, restore_archived or archived_threads, and
 * reads the columns archived and archived_at back by SQL. The seeding helper, the queries and the
 * Store share one connection, so each sees the others' writes at once. A table of cases covers
 * single calls, each in a fresh world; the fixture tests cover sequences of calls and the contents
 * of the list. Revision checks in the table tie every outcome to the metadata revision, which
 * moves by one on success and stays put on a refusal.
 */
#include <kestrova/core/archive_records.hpp>

#include <kestrova/base/json.hpp>

#include "archive_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kestrova::core {
namespace {

using testing::ArchiveRows;
using testing::failure_text;
using testing::ok;
using testing::query_int;
using testing::query_text;

// A store with the workspace "ws" holding the threads "a" and "b", and the
// thread "d" in the default workspace.
struct ArchiveWorld {
  // The body runs after the members below are initialised, so rows already has its connection
  // here.
  ArchiveWorld() {
    rows.workspace("ws");
    rows.thread("a", "ws", "甲");
    rows.thread("b", "ws", "乙");
    rows.thread("d");
  }

  // Folds both columns into one string, so a single comparison catches a flag and a time that
  // disagree: "0/null" is not archived, "1/5" is archived at 5. COALESCE is needed because
  // concatenating NULL in SQLite makes the whole result NULL. The id is spliced into the
  // statement, so it must not contain a quote.
  std::string thread_state(std::string_view id) {
    return query_text(db, "SELECT archived||'/'||COALESCE(archived_at,'null') FROM threads WHERE id='" +
                              std::string(id) + "'");
  }
  std::string workspace_state(std::string_view id) {
    return query_text(db,
                      "SELECT archived||'/'||COALESCE(archived_at,'null') FROM workspaces WHERE id='" +
                          std::string(id) + "'");
  }

  // The declaration order counts: store refers into opened, db comes from store, and rows works on
  // db. Moving one of them up would use a member that is not initialised yet.
  testing::OpenedStore opened;
  Store& store = opened.store;
  Connection& db = store.connection();
  ArchiveRows rows{db};
};

// As a base class the world is built anew for each TEST_F. The table test below is a plain TEST
// because it needs a new world per case, not per test.
class ArchiveRecordsTest : public ::testing::Test, public ArchiveWorld {};

TEST(ArchiveSwitchTest, RefusesOrAppliesAndRaisesTheRevisionOnlyOnSuccess) {
  struct Case {
    std::string name;
    std::function<void(ArchiveRows&, Connection&)> setup;
    std::function<StoreResult<void>(Store&)> call;
    std::string expected;  // "<ok>" or the refusal
    // The defaults describe records left unarchived, so a case names a state only where its setup
    // or its call leaves something else behind.
    std::string thread_a = "0/null";  // "archived/archived_at" of "a" afterwards
    std::string workspace = "0/null";  // of "ws" afterwards
  };
  const auto none = [](ArchiveRows&, Connection&) {};
  // The run belongs to "b", so the workspace cases show that a run of one contained thread blocks
  // the switch for the whole workspace.
  const auto queued_run = [](ArchiveRows&, Connection& db) {
    testing::insert_run(db, "r", "b", "queued");
  };
  const Case cases[] = {
      {"archive default workspace", none,
       [](Store& s) { return set_archived(s, "workspace", "workspace-default", true); },
       "默认工作区不能归档"},
      {"restore default workspace", none,
       [](Store& s) { return set_archived(s, "workspace", "workspace-default", false); },
       "默认工作区不能归档"},
      {"archive thread twice keeps the first time",
       [](ArchiveRows& r, Connection&) { r.archive_thread("a", 5); },
       [](Store& s) { return set_archived(s, "thread", "a", true); }, "<ok>", "1/5"},
      {"restore thread clears flag and time",
       [](ArchiveRows& r, Connection&) { r.archive_thread("a", 5); },
       [](Store& s) { return set_archived(s, "thread", "a", false); }, "<ok>"},
      {"archive workspace with a queued run", queued_run,
       [](Store& s) { return set_archived(s, "workspace", "ws", true); }, "请先停止该会话的执行"},
      {"restore workspace with a queued run",
       [&](ArchiveRows& r, Connection& db) {
         queued_run(r, db);
         // Seeding goes around set_archived, which refuses to archive a workspace with a queued
         // run. The case can thus start from an archived one, and the 7 must survive the refusal.
         r.archive_workspace("ws", 7);
       },
       [](Store& s) { return set_archived(s, "workspace", "ws", false); }, "请先停止该会话的执行",
       "0/null", "1/7"},
      {"archive thread with a running run",
       [](ArchiveRows&, Connection& db) { testing::insert_run(db, "r", "a", "running"); },
       [](Store& s) { return set_archived(s, "thread", "a", true); }, "请先停止该会话的执行"},
      {"archive workspace with a thread queued for deletion",
       [](ArchiveRows& r, Connection&) {
         // One thread waiting for deletion is enough to block its workspace. The expected states
         // stay at their defaults because the checks read "a" and "ws", not "b".
         r.archive_thread("b", 3);
         r.queue_deletion("b");
       },
       [](Store& s) { return set_archived(s, "workspace", "ws", true); },
       "对话正在删除，无法更改归档状态"},
      {"restore a queued thread through the switch",
       [](ArchiveRows& r, Connection&) {
         r.archive_thread("a", 3);
         r.queue_deletion("a");
       },
       [](Store& s) { return set_archived(s, "thread", "a", false); },
       "对话正在删除，无法更改归档状态", "1/3"},
      {"restore a thread of an archived workspace through the switch",
       [](ArchiveRows& r, Connection&) {
         r.archive_thread("a", 3);
         r.archive_workspace("ws", 4);
       },
       [](Store& s) { return set_archived(s, "thread", "a", false); }, "工作区不存在或已归档",
       "1/3", "1/4"},
      {"restore that thread from the archive list",
       [](ArchiveRows& r, Connection&) {
         // Same rows as in the case before, but restore_archived also brings the workspace back,
         // so both states end at the default "0/null" instead of being refused.
         r.archive_thread("a", 3);
         r.archive_workspace("ws", 4);
       },
       [](Store& s) { return restore_archived(s, "a"); }, "<ok>"},
      {"restore a queued thread from the archive list",
       [](ArchiveRows& r, Connection&) {
         r.archive_thread("a", 3);
         r.queue_deletion("a");
       },
       [](Store& s) { return restore_archived(s, "a"); }, "对话正在删除，无法恢复", "1/3"},
      {"restore an unarchived thread from the list", none,
       [](Store& s) { return restore_archived(s, "a"); }, "<ok>"},
      {"archive a workspace", none, [](Store& s) { return set_archived(s, "workspace", "ws", true); },
       "<ok>", "0/null", "1/*"},
      {"unknown workspace", none,
       [](Store& s) { return set_archived(s, "workspace", "nope", true); }, "记录不存在"},
      {"unknown thread", none, [](Store& s) { return set_archived(s, "thread", "nope", true); },
       "会话不存在"},
      {"deleted thread",
       [](ArchiveRows& r, Connection&) { r.delete_thread("a"); },
       [](Store& s) { return set_archived(s, "thread", "a", true); }, "会话不存在"},
      {"unknown thread from the list", none, [](Store& s) { return restore_archived(s, "nope"); },
       "会话不存在"},
      {"kind topic", none, [](Store& s) { return set_archived(s, "topic", "a", true); },
       "未知记录类型"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveWorld world;
    c.setup(world.rows, world.db);
    // Read after the setup, so that only the call under test can account for a difference.
    const std::int64_t before = world.rows.revision();
    const auto result = c.call(world.store);
    EXPECT_EQ(failure_text(result), c.expected);
    // Success counts even when there was nothing to change: archiving "a" a second time or
    // restoring a thread that is not archived still raises the revision by one.
    EXPECT_EQ(world.rows.revision(), before + (result ? 1 : 0));
    EXPECT_EQ(world.thread_state("a"), c.thread_a);
    const std::string workspace = world.workspace_state("ws");
    if (c.workspace == "1/*") {
      EXPECT_TRUE(workspace.starts_with("1/") && workspace != "1/null") << workspace;
    } else {
      EXPECT_EQ(workspace, c.workspace);
    }
  }
}

TEST_F(ArchiveRecordsTest, ArchivingAThreadStampsTheTimeAndTheWorkspaceLeavesThreadsAlone) {
  ok(set_archived(store, "thread", "a", true));
  EXPECT_GT(query_int(db, "SELECT archived_at FROM threads WHERE id='a'"), 0);
  ok(set_archived(store, "workspace", "ws", true));
  // Archiving the workspace does not write to its threads: "b" keeps its own flag at 0 while "ws"
  // is archived.
  EXPECT_EQ(thread_state("b"), "0/null");
  ok(set_archived(store, "workspace", "ws", false));
  EXPECT_EQ(workspace_state("ws"), "0/null");
  // "a" was archived by itself before the workspace, so reopening the workspace must not restore
  // it. Only the flag is compared because the time comes from the call.
  EXPECT_EQ(thread_state("a").substr(0, 2), "1/");
}

TEST_F(ArchiveRecordsTest, RestoringOneThreadOfAnArchivedWorkspaceLeavesTheOthersArchived) {
  // The workspace was archived at 100 and holds "a" archived at 50 and "b"
  // never archived itself.
  rows.archive_thread("a", 50);
  rows.archive_workspace("ws", 100);
  // Guards the setup: if seeding the workspace changed the thread's own 50, the checks below would
  // prove nothing.
  ASSERT_EQ(query_int(db, "SELECT archived_at FROM threads WHERE id='a'"), 50);

  ok(restore_archived(store, "a"));
  EXPECT_EQ(thread_state("a"), "0/null");
  // The workspace has to reopen for "a", which would bring "b" back too. The restore therefore
  // hands the workspace's time down, and "b" goes from "0/null" to "1/100".
  EXPECT_EQ(thread_state("b"), "1/100");
  EXPECT_EQ(workspace_state("ws"), "0/null");
  const auto listed = ok(archived_threads(db));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "b");
  EXPECT_EQ(listed[0].archived_at, 100);
}

TEST_F(ArchiveRecordsTest, TheListHasEffectiveTimesNewestFirstTiesByIdAndQueuedDeletions) {
  rows.thread("c", "ws", "丙");
  rows.thread("gone");
  rows.archive_thread("a", 50);  // and the workspace at 100: the earlier counts
  rows.archive_workspace("ws", 100);
  rows.archive_thread("d", 100);
  rows.queue_deletion("d", "删除未完成，将自动重试");
  // With 500 this thread would head the list, so its absence shows that deleted threads are left
  // out.
  rows.archive_thread("gone", 500);
  rows.delete_thread("gone");

  const auto listed = ok(archived_threads(db));
  std::vector<std::string> order;
  for (const ArchiveRecord& record : listed) {
    order.push_back(record.id + "@" + std::to_string(record.archived_at));
  }
  // "b" and "c" have no time of their own and take the workspace's 100, and "d" has its own 100,
  // so the three tie and sort by id. "a" comes last with the earlier of 50 and 100.
  EXPECT_EQ(order, (std::vector<std::string>{"b@100", "c@100", "d@100", "a@50"}));

  const ArchiveRecord& queued = listed[2];
  EXPECT_TRUE(queued.deleting);
  EXPECT_EQ(queued.error, std::optional<std::string>("删除未完成，将自动重试"));
  EXPECT_FALSE(listed[0].deleting);
  // Comparing the text also fixes the order of the keys and that an absent reference or error is
  // written as null, not dropped.
  EXPECT_EQ(base::json::to_string(listed[3]),
            R"({"id":"a","workspace_id":"ws","kind":"thread","reference":null,"summary":"",)"
            R"("title":"甲","archived_at":50,"deleting":false,"error":null})");
}

}  // namespace
}  // namespace kestrova::core
