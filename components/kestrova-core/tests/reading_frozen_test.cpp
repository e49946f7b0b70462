/*
 * Checks the reading view of a fork, whose inherited runs are stored as finished texts when the
 * fork is made. Freezing writes an outline, a page body and a full detail for each inherited run,
 * and one row with the inherited goals. Loading a view puts these frozen runs before the fork's
 * own live runs and takes out those the fork has replaced. Opening a store freezes forks that do
 * not have these rows yet. The first group of tests freezes from a history in memory, the second
 * through repeated opens of one database file.
 */
#include <kestrova/base/json.hpp>
#include <kestrova/core/reading.hpp>
#include <kestrova/core/reading_frozen.hpp>
#include <kestrova/core/reading_model.hpp>
#include <kestrova/core/reading_queries.hpp>

#include "reading_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace kestrova::core {
namespace {

using nlohmann::json;
using testing::failure_text;
using testing::ok;
using testing::query_int;
using testing::query_text;

std::vector<std::string> entry_ids(const std::vector<ReadingEntry>& entries) {
  std::vector<std::string> ids;
  for (const ReadingEntry& entry : entries) ids.push_back(entry.id);
  return ids;
}

// A parent "thread-1" titled "母会话" with three succeeded runs, and its fork
// "fork-1" frozen from the parent's history the way the fork operation does.
class FrozenViewTest : public ::testing::Test, public testing::ReadingWorld {
 protected:
  static constexpr std::string_view kFork = "fork-1";

  // The parent exists twice: as live rows here and as the in-memory history. Their run and goal
  // ids must match, since the tests move between the two.
  FrozenViewTest() {
    ok(db.execute("UPDATE threads SET title='母会话' WHERE id=?1", kThread));
    for (const std::string_view id : {"p1", "p2", "p3"}) add_run(id, "succeeded");
    // The parent's goal row, started by p1; the history keeps its copy.
    ok(db.execute("INSERT INTO goals(id,thread_id,objective,status,source_run_id,revision,created_at) "
                  "VALUES('goal-thread-1',?1,'目标','complete','p1',2,1)",
                  kThread));
  }

  // The fork's own rows go in first and the freezing runs in a transaction after them. The
  // parameter hides the member of the same name, so a test can freeze another history.
  void fork(const Conversation& history) {
    testing::insert_fork_rows(db, kFork, kThread, "母会话", base::json::to_string(history));
    ok(in_transaction(db, [&] { return reading_frozen::freeze_history(db, kFork, history); }));
  }

  Conversation history = testing::parent_history(kThread, "母会话", {"p1", "p2", "p3"});
};

TEST_F(FrozenViewTest, AForkOfThreeRunsFreezesThemInOrderBeforeItsOwnRuns) {
  fork(history);

  // Each group reads run, ordinal and the versions of outline, body and detail, so "p2:1:111" is
  // the second run with version 1 in all three. The inner query sorts the rows because
  // group_concat joins them in the order they arrive.
  EXPECT_EQ(query_text(db, "SELECT group_concat(run_id||':'||ordinal||':'||json_extract(outline,'$.version')||"
                           "json_extract(body,'$.version')||json_extract(detail,'$.version'),' ') FROM "
                           "(SELECT * FROM reading_frozen WHERE thread_id='fork-1' ORDER BY ordinal)"),
            "p1:0:111 p2:1:111 p3:2:111");
  EXPECT_EQ(query_text(db, "SELECT goals FROM reading_frozen_meta WHERE thread_id='fork-1'"),
            base::json::to_string(history.goals));

  // The stored forms are those the reading model derives from the detail.
  const auto detail = base::json::read<ReadingChunk>(
                          query_text(db, "SELECT detail FROM reading_frozen WHERE run_id='p2'"))
                          .value();
  EXPECT_EQ(detail.run, history.runs[1]);
  EXPECT_EQ(detail.item_order, (std::vector<std::string>{"p2/1", "p2/2"}));
  ASSERT_EQ(detail.tools.size(), 1u);
  EXPECT_EQ(detail.tools[0], history.tools[1]);
  EXPECT_FALSE(detail.process_deferred || detail.tools_deferred);
  // The texts are compared as stored, so a change in how the model derives a page or an outline
  // entry shows up here.
  EXPECT_EQ(query_text(db, "SELECT body FROM reading_frozen WHERE run_id='p2'"),
            base::json::to_string(reading_model::page_chunk(detail)));
  EXPECT_EQ(query_text(db, "SELECT outline FROM reading_frozen WHERE run_id='p2'"),
            base::json::to_string(reading_model::outline_entry(detail)));

  add_run("f1", "succeeded", "回答", 1, kFork);
  const auto entries = ok(reading_outline(store, kFork));
  EXPECT_EQ(entry_ids(entries), (std::vector<std::string>{"p1", "p2", "p3", "f1"}));
  EXPECT_EQ(entries[0].version, 1);
  // Frozen runs keep version 1, while a live run takes its version from reading_versions.
  EXPECT_EQ(entries[3].version, version("f1"));

  // The frozen page and detail are served from the stored texts.
  const ReadingChunk page = ok(reading_queries::load_chunk(store, kFork, entries[1], false));
  EXPECT_EQ(page.version, 1);
  // The page drops the tool item p2/1 and keeps the final answer p2/2. The assistant message is
  // blanked as well, and the two deferred flags tell the reader that the detail holds more.
  EXPECT_EQ(page.item_order, (std::vector<std::string>{"p2/2"}));
  EXPECT_TRUE(page.process_deferred);
  EXPECT_TRUE(page.tools_deferred);
  EXPECT_EQ(page.messages[1].content, "");
  EXPECT_EQ(ok(read_reading_detail(store, kFork, "p2")), detail);
}

TEST_F(FrozenViewTest, AHistoryWithoutRunsStillFreezesItsGoals) {
  Conversation empty = testing::parent_history(kThread, "母会话", {});
  empty.goals = history.goals;
  // No run rows are written here, so the goals depend on the separate meta row.
  fork(empty);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM reading_frozen"), 0);
  EXPECT_EQ(query_text(db, "SELECT goals FROM reading_frozen_meta"), base::json::to_string(history.goals));
}

TEST_F(FrozenViewTest, TheViewOfAForkWithRunsOfItsOwn) {
  fork(history);
  add_run("f1", "running", "回答", 1, kFork);
  // The stored result has only an id and a title. The "open" status expected below is worked out
  // while the view loads.
  add_tool("f1", "ask", "request_user_input_async", {{"questions", {{{"title", "颜色？"}}}}},
           {{"questions", {{{"id", "q1"}, {"title", "颜色？"}}}}});
  // A call of another tool, which the view must leave out.
  add_tool("f1", "ls", "shell", {{"command", "ls"}}, {{"out", "x"}});
  ok(db.execute("INSERT INTO goals(id,thread_id,objective,status,source_run_id,created_at) "
                "VALUES('own-goal',?1,'自己的目标','active','f1',5)",
                kFork));

  const ReadingOutline view = ok(reading::load_frozen_view(store, kFork));
  EXPECT_EQ(view.order, (std::vector<std::string>{"p1", "p2", "p3", "f1"}));
  EXPECT_EQ(entry_ids(view.entries), view.order);
  const Conversation& state = view.state;
  EXPECT_EQ(state.thread.id, kFork);
  // The view carries the outline and the newest run but no messages or items; those are read run
  // by run as chunks.
  EXPECT_TRUE(state.messages.empty() && state.items.empty());
  ASSERT_EQ(state.runs.size(), 1u);
  EXPECT_EQ(state.runs[0].id, "f1");
  ASSERT_EQ(state.tools.size(), 1u);
  EXPECT_EQ(state.tools[0].name, "request_user_input_async");
  EXPECT_EQ(state.tools[0].arguments, json({{"questions", {{{"title", "颜色？"}}}}}));
  EXPECT_EQ(state.tools[0].result["questions"][0]["status"], "open");
  std::vector<std::string> goal_ids;
  for (const Goal& goal : state.goals) goal_ids.push_back(goal.id);
  // Inherited goals come before the fork's own.
  EXPECT_EQ(goal_ids, (std::vector<std::string>{"goal-thread-1", "own-goal"}));
  // Compared as sets, so the order of the sources is left open.
  EXPECT_EQ(std::set<std::string>(state.goal_sources.begin(), state.goal_sources.end()),
            (std::set<std::string>{"p1", "f1"}));
  EXPECT_EQ(state.revision, ok(store.metadata_revision()));
  // The count covers inherited messages only: three frozen runs with two messages each make 6, and
  // f1 adds none.
  EXPECT_EQ(state.origin, (ConversationOrigin{"thread-1", "母会话", 6}));
  EXPECT_EQ(ok(reading::load_frozen_view_entry(store, kFork))->id, "f1");

  // A frozen run replaced by an edit of the fork leaves the view and the count.
  ok(db.execute("INSERT INTO thread_edits VALUES('edit-1',?1,'p2','f1','{}')", kFork));
  const ReadingOutline edited = ok(reading::load_frozen_view(store, kFork));
  EXPECT_EQ(edited.order, (std::vector<std::string>{"p1", "p3", "f1"}));
  EXPECT_EQ(edited.state.origin->message_count, 4u);
}

TEST_F(FrozenViewTest, TheOriginTitleFollowsTheParentUntilItIsDeleted) {
  fork(history);
  // Loads the view afresh on each call, so every change to the parent's row is seen.
  const auto title = [&] { return ok(reading::load_frozen_view(store, kFork)).state.origin->title; };
  ok(db.execute("UPDATE threads SET title='改名后' WHERE id=?1", kThread));
  EXPECT_EQ(title(), "改名后");
  ok(db.execute("UPDATE threads SET deleted_at=9 WHERE id=?1", kThread));
  // With the parent deleted, the title falls back to the one kept when the fork was made, not to
  // the later rename.
  EXPECT_EQ(title(), "母会话");
  // The inherited runs stay readable without the parent.
  EXPECT_EQ(ok(reading::load_frozen_view(store, kFork)).order, (std::vector<std::string>{"p1", "p2", "p3"}));
}

// A view needs a run to show, so the newest inherited one, p3, stands in. Its shell call is still
// left out of the tools.
TEST_F(FrozenViewTest, AForkWithoutRunsOfItsOwnShowsTheLastFrozenRun) {
  fork(history);
  const ReadingOutline view = ok(reading::load_frozen_view(store, kFork));
  ASSERT_EQ(view.state.runs.size(), 1u);
  EXPECT_EQ(view.state.runs[0], history.runs[2]);  // from the frozen text, an ancestor's run
  EXPECT_TRUE(view.state.tools.empty());
  EXPECT_EQ(ok(reading::load_frozen_view_entry(store, kFork)), history.runs[2]);
}

TEST_F(FrozenViewTest, AThreadThatIsNoForkAndHasNoRuns) {
  testing::insert_thread(db, "plain");
  // The goal names p1, which is no run of this thread. The goal is listed all the same, but its
  // source does not appear in goal_sources.
  ok(db.execute("INSERT INTO goals(id,thread_id,objective,status,source_run_id,created_at) "
                "VALUES('g-plain','plain','目标','complete','p1',1)"));
  const ReadingOutline view = ok(reading::load_frozen_view(store, "plain"));
  EXPECT_TRUE(view.entries.empty() && view.order.empty() && view.state.runs.empty() &&
              view.state.tools.empty() && view.state.goal_sources.empty());
  EXPECT_FALSE(view.state.origin.has_value());
  ASSERT_EQ(view.state.goals.size(), 1u);
  EXPECT_EQ(view.state.goals[0].id, "g-plain");
  // A thread without runs gives an empty result, whereas a thread that does not exist is an error.
  EXPECT_EQ(ok(reading::load_frozen_view_entry(store, "plain")), std::nullopt);
  EXPECT_EQ(failure_text(reading::load_frozen_view(store, "missing")), "会话不存在");
}

// Forks written straight into the database, as forks made before their
// reading view was frozen were, and the opens that back-fill them.
class BackfillTest : public ::testing::Test {
 protected:
  // The forks are inserted after this open, so it cannot freeze them. The store closes at the end
  // of the constructor, and the first open in a test is the one that does the work.
  BackfillTest() {
    Store store = open();
    Connection& db = store.connection();
    testing::insert_thread(db, "parent");
    testing::insert_fork_rows(db, "fork-a", "parent", "母会话",
                              base::json::to_string(testing::parent_history("parent", "母会话", {"a1", "a2"})));
    testing::insert_fork_rows(db, "fork-empty", "parent", "母会话",
                              base::json::to_string(testing::parent_history("parent", "母会话", {})));
    // One history is cut off in the middle of its JSON; the next is valid JSON with a run that
    // lacks most of its fields. Neither may stop the store from opening.
    testing::insert_fork_rows(db, "fork-broken", "parent", "母会话", "{\"runs\":[1,");
    testing::insert_fork_rows(db, "fork-odd", "parent", "母会话", R"({"runs":[{"id":"x"}]})");
  }

  Store open() { return ok(Store::open(database)); }

  std::vector<std::string> frozen_rows(Store& store) {
    return testing::table_rows(store.connection(), "reading_frozen",
                               {"thread_id", "run_id", "ordinal", "outline", "body", "detail"});
  }

  testing::TempDir dir;
  // Built from dir, so it must be declared after it: members are initialised in the order of
  // declaration.
  std::filesystem::path database = dir.path() / "client.sqlite";
};

TEST_F(BackfillTest, AnOpenFreezesForksWithRunsAndSkipsUnreadableHistories) {
  std::vector<std::string> first;
  {
    Store store = open();
    Connection& db = store.connection();
    EXPECT_EQ(query_text(db, "SELECT group_concat(run_id||ordinal) FROM (SELECT * FROM reading_frozen "
                             "WHERE thread_id='fork-a' ORDER BY ordinal)"),
              "a10,a21");
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM reading_frozen WHERE thread_id!='fork-a'"), 0);
    // Back-filling skips the fork without runs entirely, goals included, while freezing such a
    // history directly does write its meta row.
    EXPECT_EQ(query_text(db, "SELECT group_concat(thread_id) FROM reading_frozen_meta"), "fork-a");
    first = frozen_rows(store);
    // Only the run rows go and the meta row stays. The next open must notice the gap from the
    // missing runs and rebuild the same texts.
    ok(db.execute("DELETE FROM reading_frozen WHERE thread_id='fork-a'"));
  }
  {
    Store store = open();
    EXPECT_EQ(frozen_rows(store), first);
    // The triggers count inserts into both tables from here on. They are stored in the database,
    // so they also see what the next open writes.
    ok(store.connection().execute_batch(
        "CREATE TABLE frozen_writes(n INTEGER); INSERT INTO frozen_writes VALUES(0);"
        "CREATE TRIGGER count_frozen AFTER INSERT ON reading_frozen BEGIN UPDATE frozen_writes SET n=n+1; END;"
        "CREATE TRIGGER count_meta AFTER INSERT ON reading_frozen_meta BEGIN UPDATE frozen_writes SET n=n+1; END;"));
  }
  Store store = open();
  // Zero inserts show that forks already frozen are left alone, and that the skipped ones are not
  // written on a later open either.
  EXPECT_EQ(query_int(store.connection(), "SELECT n FROM frozen_writes"), 0);
}

TEST_F(BackfillTest, ADatabaseFailureRollsBackEveryForkAndFailsTheOpen) {
  {
    Store store = open();
    Connection& db = store.connection();
    // Both tables are emptied so that fork-a needs freezing again alongside fork-b. Without this
    // the rollback would have no other fork's rows to undo.
    ok(db.execute("DELETE FROM reading_frozen"));
    ok(db.execute("DELETE FROM reading_frozen_meta"));
    testing::insert_fork_rows(db, "fork-b", "parent", "母会话",
                              base::json::to_string(testing::parent_history("parent", "母会话", {"bad"})));
    ok(db.execute_batch("CREATE TRIGGER refuse_bad BEFORE INSERT ON reading_frozen WHEN NEW.run_id='bad' "
                        "BEGIN SELECT RAISE(ABORT,'refused'); END;"));
  }
  const auto failed = Store::open(database);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::Sqlite);
  {
    // A plain connection, because opening a store would start the back-fill again before the rows
    // could be counted.
    Connection db = testing::open_database(database);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM reading_frozen") +
                  query_int(db, "SELECT COUNT(*) FROM reading_frozen_meta"),
              0);
    ok(db.execute_batch("DROP TRIGGER refuse_bad"));
  }
  Store store = open();
  // With the trigger gone the next open completes the work: a1 and a2 of fork-a and "bad" of
  // fork-b make 3.
  EXPECT_EQ(query_int(store.connection(), "SELECT COUNT(*) FROM reading_frozen"), 3);
}

}  // namespace
}  // namespace kestrova::core
