/*
 * Forks a conversation in a real store and checks what the copy takes over, what it leaves behind
 * and what it shows when loaded. Each test starts from a parent "p" with two ended runs, forks it,
 * and then reads the result either through load_conversation or straight from the tables. A fork
 * stores its parent's history as JSON, and loading puts that history ahead of the fork's own runs.
 * Later tests add runs, edits, goals or an engine copy to see how these pass through the same
 * path.
 */
#include <kestrova/core/thread_history.hpp>

#include <kestrova/base/json.hpp>
#include <kestrova/core/conversation_loading.hpp>
#include <kestrova/core/run_continuation.hpp>
#include <kestrova/core/storage/storage_paths.hpp>

#include "conversation_fixtures.hpp"

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

using testing::failure_text;
using testing::ok;
using testing::query_int;
using testing::query_text;
using Strings = std::vector<std::string>;

class ThreadForkTest : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, although they are declared further down, so
  // `rows` can already be used. Both runs count as ended, since a running one would block the
  // fork.
  ThreadForkTest() {
    rows.thread("p", "研究");
    rows.run("p1", "p");
    rows.run("p2", "p");
  }

  std::string fork(std::string_view parent, const std::optional<EngineCopy>& copy = std::nullopt) {
    return ok(fork_thread_public(store, parent, copy));
  }
  std::string title_of(std::string_view thread) {
    return query_text(db, "SELECT title FROM threads WHERE id='" + std::string(thread) + "'");
  }

  // The order matters: `store` comes from `opened`, `db` from `store`, and `rows` writes through
  // `db`.
  testing::OpenedStore opened;
  Store& store = opened.store;
  Connection& db = store.connection();
  testing::ConversationRows rows{db};
};

TEST_F(ThreadForkTest, TitlesCountUpAndADeletedCopyKeepsItsNumber) {
  const std::string first = fork("p");
  EXPECT_EQ(title_of(first), "研究 副本1");
  // A deletion sets `deleted_at` and keeps the row, so the number 1 stays taken and the next copy
  // gets 2.
  ok(db.execute("UPDATE threads SET deleted_at=1 WHERE id=?1", first));
  const std::string second = fork("p");
  EXPECT_EQ(title_of(second), "研究 副本2");
  // A "manual" title is one that title generation does not claim, so the numbered name is kept.
  EXPECT_EQ(query_text(db, "SELECT title_state FROM threads WHERE id='" + second + "'"), "manual");
  EXPECT_EQ(query_text(db, "SELECT parent_title FROM thread_forks WHERE thread_id='" + second + "'"),
            "研究");
}

TEST_F(ThreadForkTest, TheForkShowsTheHistoryFirstAndItsOriginFollowsTheParent) {
  const std::string id = fork("p");
  rows.run("own", id);

  Conversation c = ok(load_conversation(store, id));
  EXPECT_EQ(testing::run_ids(c), (Strings{"p1", "p2", "own"}));
  EXPECT_EQ(testing::message_ids(c), (Strings{"p1-u", "p1-a", "p2-u", "p2-a", "own-u", "own-a"}));
  EXPECT_EQ(c.thread.id, id);
  ASSERT_TRUE(c.origin.has_value());
  // The origin counts inherited messages alone: p1 and p2 with two each make 4, and the two of
  // "own" are left out.
  EXPECT_EQ(*c.origin, (ConversationOrigin{"p", "研究", 4}));

  // While the parent exists, its current title is shown. Once it is deleted, the title recorded at
  // the time of the fork comes back, "研究" and not the later "新题", and the history stays complete.
  ok(db.execute("UPDATE threads SET title='新题' WHERE id='p'"));
  EXPECT_EQ(ok(load_conversation(store, id)).origin->title, "新题");
  ok(db.execute("UPDATE threads SET deleted_at=1 WHERE id='p'"));
  c = ok(load_conversation(store, id));
  EXPECT_EQ(c.origin->title, "研究");
  EXPECT_EQ(testing::run_ids(c), (Strings{"p1", "p2", "own"}));
}

TEST_F(ThreadForkTest, AForkOfAForkCountsTheGrandparentsMessages) {
  const std::string child = fork("p");
  rows.run("c1", child);
  const std::string grandchild = fork(child);
  // The suffix is added to the direct parent's title, which already ends in one.
  EXPECT_EQ(title_of(grandchild), "研究 副本1 副本1");

  const Conversation c = ok(load_conversation(store, grandchild));
  EXPECT_EQ(testing::run_ids(c), (Strings{"p1", "p2", "c1"}));
  // The origin names the direct parent, but the count covers everything inherited: p1, p2 and c1
  // with two messages each make 6.
  EXPECT_EQ(*c.origin, (ConversationOrigin{child, "研究 副本1", 6}));
}

TEST_F(ThreadForkTest, AReplacedHistoryRunLowersTheMessageCount) {
  const std::string id = fork("p");
  rows.run("own1", id);
  rows.run("own2", id);
  // The two edits form a chain, p2 to own1 to own2, so own2 ends up in the place of p2. The count
  // falls from 4 to 2 for p2; own1 was never part of it.
  rows.edit(id, "p2", "own1");  // inherited: its two messages go
  rows.edit(id, "own1", "own2");  // the fork's own: no change of the count

  const Conversation c = ok(load_conversation(store, id));
  EXPECT_EQ(testing::run_ids(c), (Strings{"p1", "own2"}));
  EXPECT_EQ(c.origin->message_count, 2u);
  EXPECT_EQ(testing::message_ids(c), (Strings{"p1-u", "p1-a", "own2-u", "own2-a"}));
}

TEST_F(ThreadForkTest, TheHistoryKeepsCompleteGoalsOnlyAndNoFollowups) {
  rows.goal("done", "p", "p1", "complete");
  rows.goal("open", "p", "p2", "paused");
  rows.followup("f", "p", "p2", "paused");

  const std::string id = fork("p");
  // Reads the stored JSON directly, to show that the open goal and the follow-up are left out when
  // the fork is written and not just hidden on loading.
  const auto history = base::json::read<Conversation>(
      query_text(db, "SELECT history FROM thread_forks WHERE thread_id='" + id + "'"));
  ASSERT_TRUE(history) << history.error().text();
  EXPECT_TRUE(history->followups.empty());
  ASSERT_EQ(history->goals.size(), 1u);
  EXPECT_EQ(history->goals[0].id, "done");

  const Conversation c = ok(load_conversation(store, id));
  ASSERT_EQ(c.goals.size(), 1u);
  EXPECT_TRUE(c.followups.empty());
  // Both inherited runs set goals in the parent.
  EXPECT_EQ(std::set<std::string>(c.goal_sources.begin(), c.goal_sources.end()),
            (std::set<std::string>{"p1", "p2"}));
}

TEST_F(ThreadForkTest, CopiesProjectTopicAndEngineCopyAndFreezesTheReadingView) {
  ok(db.execute("INSERT INTO thread_projects VALUES('p')"));
  ok(db.execute("INSERT INTO topics VALUES('topic','主题',1)"));
  ok(db.execute("INSERT INTO thread_topics VALUES('p','topic')"));
  // Read after the setup rows are in place. The fork writes to several tables yet raises the
  // revision by exactly one.
  const std::int64_t before = ok(store.metadata_revision());

  const std::string id = fork("p", EngineCopy{"fork-engine", "engine-thread-9", "0.2"});
  // With an engine copy, the fork takes the copy's thread id instead of getting a new one.
  EXPECT_EQ(id, "fork-engine");
  EXPECT_EQ(ok(store.metadata_revision()), before + 1);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM thread_projects WHERE thread_id='fork-engine'"), 1);
  EXPECT_EQ(query_text(db, "SELECT topic_id FROM thread_topics WHERE thread_id='fork-engine'"),
            "topic");
  const auto binding = ok(engine_binding(db, id));
  ASSERT_TRUE(binding.has_value());
  // The binding's last field is the fork's own id, as for a thread that was not copied from
  // another.
  EXPECT_EQ(*binding, (EngineBinding{id, "engine-thread-9", "0.2", id}));
  // Both inherited runs are frozen in the order of the history, with ordinals counted from 0.
  EXPECT_EQ(query_text(db, "SELECT group_concat(run_id||':'||ordinal) FROM "
                           "(SELECT run_id,ordinal FROM reading_frozen WHERE thread_id='fork-engine' "
                           "ORDER BY ordinal)"),
            "p1:0,p2:1");
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM reading_frozen_meta WHERE thread_id='fork-engine'"), 1);
  EXPECT_TRUE(query_text(db, "SELECT path FROM thread_workdirs WHERE thread_id='fork-engine'")
                  .starts_with("conversations/"));

  // Without an engine copy the fork is still made, but it has no engine binding.
  const std::string plain = fork("p");
  EXPECT_FALSE(ok(engine_binding(db, plain)).has_value());
}

TEST_F(ThreadForkTest, RefusalsWriteNothing) {
  // One running run is enough to block the fork, even though the two before it have ended.
  rows.run("busy", "p", "running");
  const auto rows_before = testing::all_rows(db);
  EXPECT_EQ(failure_text(fork_thread_public(store, "p", std::nullopt)), "请等待当前执行结束后创建副本");
  EXPECT_EQ(failure_text(fork_thread_public(store, "nope", std::nullopt)), "会话不存在");
  EXPECT_EQ(testing::all_rows(db), rows_before);

  ok(db.execute("UPDATE runs SET status='succeeded' WHERE id='busy'"));
  ok(db.execute_batch("INSERT INTO workspaces(id,name,archived,created_at) VALUES('w','旧',1,1);"
                      "UPDATE threads SET workspace_id='w' WHERE id='p'"));
  EXPECT_EQ(failure_text(fork_thread_public(store, "p", std::nullopt)), "工作区不存在或已归档");
  ok(db.execute("UPDATE workspaces SET archived=0 WHERE id='w'"));
  // Still number 1: the refused attempts used up no number.
  EXPECT_EQ(title_of(fork("p")), "研究 副本1");
}

TEST_F(ThreadForkTest, AGivenWorkingFolderMustBeTheForksOwn) {
  const std::filesystem::path folder = opened.database.parent_path();
  // The folder is derived from the fork's id, so the caller can work it out before the fork
  // exists. It is stored relative to the database's folder.
  const auto own = storage_paths::conversation_dir(folder, "fork-a");
  ASSERT_TRUE(own) << own.error();
  ok(fork_thread(store, "p", EngineCopy{"fork-a", "e-a", "0.1"}, *own));
  EXPECT_EQ(query_text(db, "SELECT path FROM thread_workdirs WHERE thread_id='fork-a'"),
            own->lexically_relative(folder).generic_string());

  // An absolute folder that belongs to another place is refused, and the thread row is not left
  // behind.
  const auto other = fork_thread(store, "p", EngineCopy{"fork-b", "e-b", "0.1"}, folder / "elsewhere");
  EXPECT_EQ(failure_text(other), "副本目录不属于此对话");
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM threads WHERE id='fork-b'"), 0);
  // A relative path is not the fork's folder either, yet it gets its own message, so the form of
  // the path is checked before its owner.
  EXPECT_EQ(failure_text(fork_thread(store, "p", EngineCopy{"fork-c", "e-c", "0.1"},
                                     std::filesystem::path("relative"))),
            "请选择本地磁盘中的专用完整目录，不能使用磁盘根目录");
}

}  // namespace
}  // namespace kestrova::core
