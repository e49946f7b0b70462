/*
 * Exercises creating, renaming, listing and marking read for workspaces, threads and runs, and
 * deriving a thread title from text. Where a state needs fixed times or flags, the tests write the
 * rows by SQL, then call the library and compare rows and metadata revision. In the calls checked
 * here a change raises the revision by one, while a refusal or a call with nothing to do leaves it
 * alone. Calls taking the Store and calls taking its connection work on the same database, so they
 * can be mixed freely within a test.
 */
#include <kestrova/base/json_reader.hpp>
#include <kestrova/core/catalog.hpp>
#include <kestrova/core/migrations.hpp>

#include "store_fixtures.hpp"
#include "test_database.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kestrova::core {
namespace {

using testing::failure_text;
using testing::ok;
using testing::query_int;
using testing::query_text;

class CatalogTest : public ::testing::Test {
 protected:
  testing::OpenedStore opened;
  Store& store = opened.store;
  Connection& db = store.connection();

  std::int64_t revision() { return ok(store.metadata_revision()); }
  // A table name cannot be bound as a parameter, so it is spliced into the statement.
  std::int64_t count(std::string_view table) {
    return query_int(db, "SELECT COUNT(*) FROM " + std::string(table));
  }
  // Binds the id twice, as id and as name, and takes created_at from the caller so that a test
  // controls the sorting, ties included.
  void insert_workspace(std::string_view id, std::int64_t created_at, int archived = 0) {
    ok(db.execute("INSERT INTO workspaces(id,name,archived,created_at) VALUES(?1,?1,?2,?3)", id,
                  archived, created_at));
  }
  // insert_thread does not take an update time, so it is overwritten afterwards to fix the
  // thread's place in the list.
  void insert_thread_at(std::string_view id, std::int64_t updated_at) {
    testing::insert_thread(db, id);
    ok(db.execute("UPDATE threads SET updated_at=?2 WHERE id=?1", id, updated_at));
  }
};

TEST_F(CatalogTest, ANewThreadHasItsTitleStateAndAWorkingFolderOfItsOwn) {
  const std::int64_t before = revision();
  const std::string first = ok(create_thread(db, kDefaultWorkspaceId));
  const std::string second = ok(create_thread(db, kDefaultWorkspaceId));
  // Each creation counts once, although it writes a thread row and a working folder row.
  EXPECT_EQ(revision(), before + 2);

  const Thread thread = ok(load_thread(db, first));
  EXPECT_EQ(thread.title, "新会话");
  EXPECT_EQ(thread.workspace_id, kDefaultWorkspaceId);
  EXPECT_FALSE(thread.archived);
  EXPECT_EQ(thread.topic_id, std::nullopt);
  EXPECT_EQ(query_text(db, "SELECT title_state FROM threads WHERE id='" + first + "'"), "pending");
  EXPECT_EQ(count("thread_projects"), 0);  // the default workspace has no folders

  const auto paths = testing::table_rows(db, "thread_workdirs", {"path"});
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_NE(paths[0], paths[1]);
  // table_rows returns text in SQL quotes, hence the quote in the prefix. The stored path is
  // relative: it begins with the folder name and not with a slash.
  for (const std::string& path : paths) EXPECT_TRUE(path.starts_with("'conversations/")) << path;
}

TEST_F(CatalogTest, AThreadIsCreatedOnlyInALiveWorkspace) {
  insert_workspace("w-archived", 5, 1);
  const std::int64_t before = revision();
  for (const std::string_view workspace : {"w-archived", "w-missing"}) {
    EXPECT_EQ(failure_text(create_thread(db, workspace)), "工作区不存在或已归档") << workspace;
  }
  // The refusal comes without leaving a thread row or a raised revision behind.
  EXPECT_EQ(count("threads"), 0);
  EXPECT_EQ(revision(), before);
}

TEST_F(CatalogTest, AFailedWorkingFolderLeavesNoRowOfTheThread) {
  // The workspace has folders, so the thread would also become a project thread.
  insert_workspace("w-project", 5);
  ok(db.execute("INSERT INTO workspace_directories VALUES('w-project','[\"/tmp\"]')"));
  // A regular file takes the name of the folder that holds the working folders, so creating one
  // inside it must fail. The temporary stream closes the file at the end of the statement.
  std::ofstream(opened.dir.path() / "conversations") << "a file where the folder belongs";
  const std::int64_t before = revision();

  auto created = create_thread(db, "w-project");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), StoreError::Kind::Message);
  EXPECT_EQ(count("threads"), 0);
  EXPECT_EQ(count("thread_projects"), 0);
  EXPECT_EQ(count("thread_workdirs"), 0);
  EXPECT_EQ(revision(), before);
  // No transaction may stay open after the failure, or the next one on this connection could not
  // begin.
  EXPECT_TRUE(db.is_autocommit());
}

TEST(CatalogWithoutFileTest, ADatabaseWithoutAFolderGivesThreadsNoWorkingFolder) {
  testing::TempDir dir;
  struct Case {
    std::filesystem::path database;
    std::string_view error;
  };
  // The first two databases have no file and so no folder to put conversations beside. The third
  // has a file, but its name is not valid UTF-8, and that gets a message of its own.
  const Case cases[] = {
      {":memory:", "对话资料目录无效"},
      {"", "对话资料目录无效"},  // a temporary database
      {dir.path() / "\xff\xfe.sqlite", "对话数据库缺少持久路径"},
  };
  for (const Case& c : cases) {
    // Built from a migrated connection instead of Store::open, so that a database without a file
    // can be used. The attachments folder is given separately and does not stand in for the
    // missing one.
    Store store(dir.path() / "attachments", testing::open_migrated(c.database));
    EXPECT_EQ(failure_text(create_thread(store.connection(), kDefaultWorkspaceId)), c.error)
        << c.database;
    EXPECT_EQ(query_int(store.connection(), "SELECT COUNT(*) FROM threads"), 0) << c.database;
  }
}

TEST_F(CatalogTest, CreatingAWorkspaceGivesANewPlainWorkspace) {
  EXPECT_EQ(failure_text(create_workspace(store, " \n ")), "内容为空、过长或包含无效字符");
  const std::int64_t before = revision();
  const std::string id = ok(create_workspace(store, "  因子研究  "));
  // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(revision(), before + 1);
  // Two rows: the default workspace that comes with the store and the new one.
  EXPECT_EQ(testing::table_rows(db, "workspaces", {"id", "name", "is_default", "archived"}).size(), 2u);
  EXPECT_EQ(query_text(db, "SELECT name||'|'||is_default||'|'||archived FROM workspaces WHERE id='" +
                               id + "'"),
            "因子研究|0|0");
  // The new workspace must accept a thread straight away, without further setup.
  ok(create_thread(db, id));
}

TEST_F(CatalogTest, RenamingPicksTheRecordByKindOnly) {
  testing::insert_thread(db, "t1", "pending");
  // The 77 shows that a rename does not touch the update time, and the deletion mark shows that a
  // deleted thread can still be renamed.
  ok(db.execute("UPDATE threads SET updated_at=77, deleted_at=5 WHERE id='t1'"));
  ok(db.execute("INSERT INTO topics VALUES('topic-1','主题',1)"));
  const std::int64_t before = revision();

  ok(rename_record(store, "thread", "t1", "  新的标题  "));
  // The title is trimmed, and title_state moves from "pending" to "manual".
  EXPECT_EQ(query_text(db, "SELECT title||'|'||title_state||'|'||updated_at FROM threads"),
            "新的标题|manual|77");
  ok(rename_record(store, "workspace", kDefaultWorkspaceId, "我的项目"));
  EXPECT_EQ(query_text(db, "SELECT name FROM workspaces"), "我的项目");
  EXPECT_EQ(revision(), before + 2);

  struct Case {
    std::string_view kind, id, name, error;
  };
  // The kind must match exactly: a topic that exists, the table name "threads" and a kind carrying
  // SQL are all unknown. The NUL name is given with its length, because a plain literal would end
  // at the NUL and be empty.
  const Case refused[] = {
      {"topic", "topic-1", "名字", "未知记录类型"},
      {"threads", "t1", "名字", "未知记录类型"},
      {"thread; DROP TABLE threads", "t1", "名字", "未知记录类型"},
      {"thread", "t-missing", "名字", "记录不存在"},
      {"workspace", "w-missing", "名字", "记录不存在"},
      {"thread", "t1", std::string_view("\0", 1), "内容为空、过长或包含无效字符"},
      {"thread", "t1", "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一", "内容为空、过长或包含无效字符"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(failure_text(rename_record(store, c.kind, c.id, c.name)), c.error) << c.kind;
  }
  EXPECT_EQ(query_text(db, "SELECT name FROM topics"), "主题");
  EXPECT_EQ(query_text(db, "SELECT title FROM threads"), "新的标题");
  EXPECT_EQ(revision(), before + 2);
  // None of the refusals may leave a transaction open on the connection.
  EXPECT_TRUE(db.is_autocommit());
}

TEST_F(CatalogTest, TheSnapshotListsWorkspacesThreadsAndRunsInTheirOrder) {
  // The default workspace is the newest, yet comes first.
  ok(db.execute("UPDATE workspaces SET created_at=9000 WHERE id=?1", kDefaultWorkspaceId));
  // "w-b" goes in before "w-a" with the same time, so their order in the result has to come from
  // the id and not from insertion. The two tied threads below are set up likewise.
  insert_workspace("w-b", 10);
  insert_workspace("w-a", 10, 1);
  insert_workspace("w-c", 5);
  insert_thread_at("t-old", 100);
  insert_thread_at("t-new", 300);
  insert_thread_at("t-tie-b", 200);
  insert_thread_at("t-tie-a", 200);
  insert_thread_at("t-deleted", 400);
  ok(db.execute("UPDATE threads SET deleted_at=1 WHERE id='t-deleted'"));
  ok(db.execute("UPDATE threads SET archived=1 WHERE id='t-old'"));
  ok(db.execute("INSERT INTO topics VALUES('topic-z','后',2),('topic-y','先',1)"));
  ok(db.execute("INSERT INTO thread_topics VALUES('t-new','topic-z')"));
  testing::insert_run(db, "r-late", "t-new", "running");
  testing::insert_run(db, "r-early", "t-tie-a", "queued");
  testing::insert_run(db, "r-done", "t-tie-b", "succeeded");
  // "r-early" was inserted after "r-late", so its place in front cannot come from insertion order.
  ok(db.execute("UPDATE runs SET created_at=500 WHERE id='r-early'"));

  const ThreadOverview overview = ok(load_catalog(store));
  std::vector<std::string> workspaces, threads, runs;
  for (const Workspace& w : overview.workspaces) workspaces.push_back(w.id);
  for (const Thread& t : overview.threads) threads.push_back(t.id);
  for (const core::Run& r : overview.active_runs) runs.push_back(r.id);
  // After the default workspace the order is by creation time, 5 before 10, with the tie at 10
  // settled by id. The archived "w-a" is listed too.
  EXPECT_EQ(workspaces, (std::vector<std::string>{"workspace-default", "w-c", "w-a", "w-b"}));
  EXPECT_TRUE(overview.workspaces[0].is_default);
  EXPECT_TRUE(overview.workspaces[2].archived);
  // Newest update first: 300, then the two at 200 by id, then 100. The deleted thread with 400
  // would lead if it were included.
  EXPECT_EQ(threads, (std::vector<std::string>{"t-new", "t-tie-a", "t-tie-b", "t-old"}));
  EXPECT_EQ(overview.threads[0].topic_id, "topic-z");
  EXPECT_TRUE(overview.threads[3].archived);
  EXPECT_EQ(overview.topics, (std::vector<Topic>{{"topic-y", "先"}, {"topic-z", "后"}}));
  EXPECT_EQ(runs, (std::vector<std::string>{"r-early", "r-late"}));
  EXPECT_EQ(overview.revision, revision());
  // Three matches the listed threads that have a run; "t-old" has none.
  ASSERT_EQ(overview.thread_attention.size(), 3u);

  EXPECT_EQ(failure_text(load_thread(db, "t-deleted")), "会话不存在");
  EXPECT_EQ(ok(first_active_run(store))->id, "r-early");
  EXPECT_EQ(ok(active_run_of_thread(db, "t-new"))->id, "r-late");
  // The only run of this thread has succeeded, so there is no active one. That is an empty result
  // and not an error.
  EXPECT_EQ(ok(active_run_of_thread(db, "t-tie-b")), std::nullopt);
  EXPECT_EQ(ok(load_run(store, "r-done")).status, RunStatus::succeeded);
  EXPECT_EQ(failure_text(load_run(store, "r-missing")), "执行记录不存在");
}

TEST_F(CatalogTest, AThreadIsReadOnlyAtItsLatestFinishedRun) {
  testing::insert_thread(db, "t1");
  testing::insert_thread(db, "t2");
  testing::insert_run(db, "old", "t1", "succeeded", 1);
  testing::insert_run(db, "latest", "t1", "failed", 3);
  testing::insert_run(db, "other", "t2", "succeeded", 1);
  // t2's last question was edited: "replaced" gave way to "replacement". They
  // are inserted in this order so that only the edit makes "replacement" the
  // latest run.
  testing::insert_run(db, "replacement", "t2", "running", 3);
  testing::insert_run(db, "replaced", "t2", "succeeded", 5);
  ok(db.execute(
      "INSERT INTO thread_edits VALUES('edit-1','t2','replaced','replacement','{}')"));

  struct Step {
    std::string_view thread, run;
    bool changed;
  };
  const Step steps[] = {
      {"t1", "old", false},       // not the latest
      {"t1", "latest", true},     //
      {"t1", "latest", false},    // already read
      {"t1", "other", false},     // a run of another thread
      {"t2", "replaced", false},  // replaced by an edit
      {"t2", "replacement", false},  // still running
  };
  const std::int64_t before = revision();
  for (const Step& s : steps) {
    // A step that does not apply returns false and is no failure; only a missing or deleted thread
    // is refused, as checked at the end.
    EXPECT_EQ(ok(mark_thread_read(store, s.thread, s.run)), s.changed) << s.thread << " " << s.run;
  }
  // Of the six steps just one changed the receipt, so the revision rose once.
  EXPECT_EQ(revision(), before + 1);

  // A newer run that ends moves the receipt on.
  testing::insert_run(db, "newer", "t1", "cancelled", 5);
  EXPECT_TRUE(ok(mark_thread_read(store, "t1", "newer")));
  EXPECT_EQ(query_text(db, "SELECT run_id FROM thread_read_receipts WHERE thread_id='t1'"), "newer");
  ok(db.execute("UPDATE runs SET status='succeeded' WHERE id='replacement'"));
  // The same run was turned down above while it was running; having ended, it now counts as the
  // latest finished one.
  EXPECT_TRUE(ok(mark_thread_read(store, "t2", "replacement")));
  // One raise from the steps and one for each of the two receipts since. The direct update of the
  // run adds none.
  EXPECT_EQ(revision(), before + 3);

  ok(db.execute("UPDATE threads SET deleted_at=1 WHERE id='t2'"));
  EXPECT_EQ(failure_text(mark_thread_read(store, "t2", "replacement")), "会话不存在");
  EXPECT_EQ(failure_text(mark_thread_read(store, "t-missing", "old")), "会话不存在");
}

TEST(DeriveThreadTitleTest, TakesTheFirstLineThatIsNotBlank) {
  // Exactly at the limit and kept whole. One more character gives 41, which is cut to 40 with an
  // ellipsis that is not counted in the 40.
  const std::string forty(40, 'a');
  struct Case {
    std::string text, title;
  };
  // The limit counts characters, not bytes: the Chinese title keeps 39 of them, 117 bytes in
  // UTF-8, because the 40th would split a word. The English one stops after "factor" at 34, since
  // " across" would reach 41. A run of 45 x has no word end to use and is cut at 40. Control
  // characters are dropped, and "\x7f" "d" is written in two pieces because the escape would
  // otherwise take the d as a hex digit.
  const Case cases[] = {
      {"", "新对话"},
      {" \n\t\r\n\u3000\n", "新对话"},
      {"\x01\x02\n第二行", "新对话"},  // nothing of the first line is left
      {"\n  第一行 \r\n第二行", "第一行"},
      {"a\tb\u0085c\x7f" "d", "abcd"},
      {forty, forty},
      {forty + "b", forty + "…"},
      {std::string(45, 'x') + "\n", std::string(40, 'x') + "…"},
      // A longer line is cut where a word ends within the 40 characters, never inside one.
      {"请帮我检验动量因子在沪深三百成分股中的样本外表现并比较不同持有期下的收益和回撤情况",
       "请帮我检验动量因子在沪深三百成分股中的样本外表现并比较不同持有期下的收益和回撤…"},  // not "…回撤情"
      {"Please compare the momentum factor across sample periods", "Please compare the momentum factor…"},
      // A file, image or skill the composer inserted reads as its label.
      {"[prices.csv](/home/u/data/prices.csv) 分析这个文件的动量", "prices.csv 分析这个文件的动量"},
      {"\n[a\\]b.csv](/tmp/a\\)b.csv)\n第二行", "a]b.csv"},
      {"![图](/tmp/a.png)看图", "图看图"},
      {"[研究技能](kestrova-skill:?name=a&path=%2Fs) 用它", "研究技能 用它"},
      {"[](/tmp/x.csv)\n第二行", "新对话"},
      // Brackets that are no link stay.
      {"[未闭合](/tmp/x 与 [a] (b)", "[未闭合](/tmp/x 与 [a] (b)"},
  };
  for (const Case& c : cases) EXPECT_EQ(derive_thread_title(c.text), c.title) << c.text;
}

}  // namespace
}  // namespace kestrova::core
