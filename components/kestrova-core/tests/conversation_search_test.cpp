/*
 * Runs search against one database whose threads stand for different ways to match or to stay
 * hidden, and checks hits, order, excerpts and limits. SetUp writes them anew for each test, with
 * distinct updated_at values that the expected order relies on. The helper found reduces a hit to
 * its thread and run, so a title match and a text match of the same thread are told apart.
 */
#include <kestrova/core/conversation_search.hpp>

#include <kestrova/base/json.hpp>
#include <kestrova/core/thread_history.hpp>

#include "archive_fixtures.hpp"
#include "conversation_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::core {
namespace {

using conversation_search::search;
using testing::failure_text;
using testing::ok;
using testing::query_int;

// One database with a thread for every way of matching or not matching.
class ConversationSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rows.workspace("ws", "量化组");
    rows.workspace("old", "旧组");
    ok(db.execute("INSERT INTO topics VALUES('topic','动量主题',1)"));

    rows.thread("topic-thread", "workspace-default", "杂谈", 10);
    ok(db.execute("INSERT INTO thread_topics VALUES('topic-thread','topic')"));
    thread_with_text("content-new", "研究动量因子的回测", 100);
    rows.thread("group-thread", "ws", "分组", 20);
    rows.thread("default-thread", "workspace-default", "默认", 30);
    thread_with_text("split", "alpha", 40);
    // The two words now sit in different messages of one thread, so a search for both must not
    // find it; "joint" has them in one text.
    ok(db.execute("UPDATE messages SET content='beta' WHERE id='split-run-a'"));
    thread_with_text("joint", "alpha and BETA together", 41);
    thread_with_text("edited", "被替换的文字", 50);
    conversation.run("edited-new", "edited");
    // edited-new takes the place of edited-run, which leaves the searched words only in a hidden
    // run.
    conversation.edit("edited", "edited-run", "edited-new");
    thread_with_text("goal", "继续目标文字", 60);
    conversation.goal("g", "goal", "goal-run", "active");
    // Marking the run as a goal continuation hides its prompt from the search.
    conversation.goal_run("goal-run", "g", true);
    thread_with_text("archived", "归档文字", 70);
    rows.archive_thread("archived", 5);
    thread_with_text("in-old", "归档区文字", 80, "old");
    // The thread in here is not archived itself; its workspace alone must hide it.
    rows.archive_workspace("old", 5);
    thread_with_text("accent", "École de données", 90);
    rows.thread("items", "workspace-default", "条", 95);
    conversation.run("items-run", "items");
    ok(db.execute("INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,content,status,revision) "
                  "VALUES('i','items-run','followup/x',1,'user','条目文字','completed',1)"));
    thread_with_text("fork-parent", "分叉历史文字", 5);
    fork_id = ok(fork_thread_public(store, "fork-parent", std::nullopt));
    // The fork's time is pinned just above its parent's 5, so the fork comes first in the expected
    // hits whenever the test runs.
    ok(db.execute("UPDATE threads SET updated_at=6 WHERE id=?1", fork_id));
  }

  // A thread whose one run "<id>-run" has `text` as its user message.
  void thread_with_text(const std::string& id, std::string_view text, std::int64_t updated_at,
                        std::string_view workspace = "workspace-default") {
    rows.thread(id, workspace, "无题", updated_at);
    conversation.run(id + "-run", id);
    // The run helper has already written the message, under the run id plus "-u"; for "joint" the
    // row is "joint-run-u".
    ok(db.execute("UPDATE messages SET content=?2 WHERE id=?1||'-run-u'", id, text));
  }

  // The hits as "thread@run" ("thread@-" for a title match).
  std::vector<std::string> found(std::string_view query) {
    std::vector<std::string> out;
    for (const SearchHit& hit : ok(search(store, query)).items) {
      out.push_back(hit.thread_id + "@" + hit.run_id.value_or("-"));
    }
    return out;
  }

  testing::OpenedStore opened;
  Store& store = opened.store;
  Connection& db = store.connection();
  testing::ArchiveRows rows{db};
  testing::ConversationRows conversation{db};
  std::string fork_id;
};

TEST_F(ConversationSearchTest, FindsTitlesAndTextsOfVisibleThreadsOnly) {
  struct Case {
    std::string query;
    std::vector<std::string> hits;
  };
  // Built inside the test because fork_id is known only after SetUp. With "动量 回测" the topic thread
  // drops out: its topic has the first term, but nothing of it has the second.
  const std::vector<Case> cases = {
      // A topic name makes a title match, before newer content matches.
      {"动量", {"topic-thread@-", "content-new@content-new-run"}},
      {"动量 回测", {"content-new@content-new-run"}},
      {"量化组", {"group-thread@-"}},
      // The default workspace's name is no context.
      {"我的研究", {}},
      // Every term in one text; upper-case ASCII is lowered by the statement.
      {"alpha beta", {"joint@joint-run"}},
      {"ALPHA Beta", {"joint@joint-run"}},
      {"被替换", {}},
      {"继续目标", {}},
      {"归档", {}},
      {"条目", {"items@items-run"}},
      // The fork is found by its history, with the parent's run.
      {"分叉历史", {fork_id + "@fork-parent-run", "fork-parent@fork-parent-run"}},
      // A non-ASCII capital in a text is not lowered, so it never matches.
      {"école", {}},
      {"ÉCOLE", {}},
      {"cole", {"accent@accent-run"}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.query), c.hits) << c.query;
}

TEST_F(ConversationSearchTest, AHitCarriesItsContextAndExcerpt) {
  const ItemPage page = ok(search(store, "动量\u3000因子"));
  ASSERT_EQ(page.items.size(), 1u);
  // Comparing the full JSON text pins field names and order too. The context is empty although the
  // thread has a workspace, since that is the default one.
  EXPECT_EQ(base::json::to_string(page),
            R"({"items":[{"thread_id":"content-new","workspace_id":"workspace-default","title":"无题",)"
            R"("context":"","updated_at":100,"run_id":"content-new-run","snippet":"研究动量因子的回测"}],)"
            R"("more":false})");
  // One term comes from the title and the other from the workspace name, so a title match may
  // combine both. It has no text to quote and the snippet stays empty.
  const ItemPage group = ok(search(store, "分组 量化"));
  ASSERT_EQ(group.items.size(), 1u);
  EXPECT_EQ(group.items[0].context, "量化组");
  EXPECT_EQ(group.items[0].snippet, "");
  // The term starts at character 51, beyond the 35 characters kept before a match, so the excerpt
  // drops 16 and opens with an ellipsis.
  const std::string long_text = std::string(50, 'x') + " 目标词 " + std::string(200, 'y');
  ok(db.execute("UPDATE messages SET content=?1 WHERE id='joint-run-a'", long_text));
  const ItemPage deep = ok(search(store, "目标词"));
  ASSERT_EQ(deep.items.size(), 1u);
  EXPECT_EQ(deep.items[0].snippet,
            conversation_search::snippet(long_text, "目标词"));
  EXPECT_TRUE(deep.items[0].snippet.starts_with("…"));
}

TEST_F(ConversationSearchTest, QueryLengthAndTermCountAreLimited) {
  struct Case {
    std::string query;
    std::string expected;
  };
  const std::string ideographic = "\u3000";
  std::string eight, nine;
  for (int i = 0; i < 9; ++i) {
    // Eight terms run from t0 to t7, nine to t8. Even nine take just 26 characters, so the length
    // limit cannot be what refuses them.
    if (i < 8) eight += (i ? ideographic : "") + std::string("t") + char('0' + i);
    nine += (i ? ideographic : "") + std::string("t") + char('0' + i);
  }
  // This is 160 characters but 480 bytes in UTF-8, so a limit counted in bytes would refuse it.
  const std::string chinese_160 = [] {
    std::string s;
    for (int i = 0; i < 160; ++i) s += "动";
    return s;
  }();
  // Length is measured before trimming: 160 letters and one trailing space are refused, and so are
  // 161 spaces, which would otherwise hold no term at all.
  const Case cases[] = {
      {std::string(160, 'a'), "<ok>"},
      {std::string(161, 'a'), "搜索内容不能超过 160 个字符"},
      {std::string(160, 'a') + " ", "搜索内容不能超过 160 个字符"},
      {std::string(161, ' '), "搜索内容不能超过 160 个字符"},
      {chinese_160, "<ok>"},
      {chinese_160 + "动", "搜索内容不能超过 160 个字符"},
      {eight, "<ok>"},
      {nine, "请使用不超过 8 个关键词"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_text(search(store, c.query)), c.expected) << c.query;
}

TEST_F(ConversationSearchTest, NoTermsListTheMostRecentlyUpdatedThreads) {
  const auto eligible = [&] {
    return query_int(db,
                     "SELECT COUNT(*) FROM threads t JOIN workspaces w ON w.id=t.workspace_id "
                     "WHERE t.deleted_at IS NULL AND t.archived=0 AND w.archived=0");
  };
  // The page holds 40 threads. Filling up to exactly 40 eligible ones checks that a full page does
  // not by itself report more.
  for (int i = 0; eligible() < 40; ++i) rows.thread("filler" + std::to_string(i));
  // A deleted thread is never listed.
  rows.thread("deleted", "workspace-default", "无题", 1000);
  // Its time of 1000 would put it ahead of content-new at 100, so a listing that kept deleted
  // threads would fail on the first item.
  rows.delete_thread("deleted");

  for (const std::string query : {"", " \t\u3000 "}) {
    const ItemPage page = ok(search(store, query));
    EXPECT_EQ(page.items.size(), 40u);
    EXPECT_FALSE(page.more);
    EXPECT_EQ(page.items[0].thread_id, "content-new");
    for (const SearchHit& hit : page.items) {
      EXPECT_EQ(hit.run_id, std::nullopt);
      EXPECT_EQ(hit.snippet, "");
    }
  }
  // The 41st eligible thread turns more on; with a time of 0 it must stay off the page.
  rows.thread("one-more", "workspace-default", "无题", 0);
  const ItemPage page = ok(search(store, ""));
  EXPECT_EQ(page.items.size(), 40u);
  EXPECT_TRUE(page.more);
  EXPECT_NE(page.items.back().thread_id, "one-more");
}

}  // namespace
}  // namespace kestrova::core
