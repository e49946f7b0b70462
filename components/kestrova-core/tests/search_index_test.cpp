// The conversation search through its text indexes answers exactly what the
// same search answers by reading every text (`conversation_search::scan`):
// for queries of every length and kind, after every kind of write that
// changes a searchable text, and after a writer was killed mid-transaction.

#include <kestrova/core/conversation_search.hpp>
#include <kestrova/core/thread_history.hpp>

#include "archive_fixtures.hpp"
#include "conversation_fixtures.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrova::core {
namespace {

using conversation_search::scan;
using conversation_search::search;
using testing::ok;

// Queries of one, two and more characters, Chinese and Latin in any case,
// digits, punctuation, characters with case outside ASCII, terms that the
// index's trigrams split and the characters its queries quote.
const std::vector<std::string> kQueries = {
    "", "   ", "策", "策略", "回测", "因子", "策略回测", "略回", "龙", "龙虎", "龙虎榜", "流式",
    "alpha", "ALPHA", "Alpha strategy", "alpha 因子", "strategy 回测", "mixed", "ca", "e",
    "école", "École", "É", "é", "ß", "İ", "12.5%", "300", "3", "%，", "，", "。", "a-b", "-",
    "（括号）", "括", "donchian", "Donchian 通道", "通道", "量化组", "量化", "动量主题", "动量",
    "追问", "追问因子", "被替换", "继续策略", "归档", "填充", "回测 填充", "填充 策略", "不存在的词",
    "ab", "b,", "5%，最", "\"", "a\"b\"c", "NEAR", "AND", "*", "x*", "\x01", "\x01\x01",
};

class SearchIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { fill(); }

  void fill() {
    rows.workspace("ws", "量化组");
    rows.workspace("old", "旧组");
    ok(db().execute("INSERT INTO topics VALUES('topic','动量主题',1)"));
    ok(db().execute("INSERT INTO topics VALUES('other','反转主题',2)"));

    text_thread("cn", {"策略回测", "因子", "龙"}, 100);
    text_thread("latin", {"Alpha Strategy ALPHA", "École MiXeD CaSe", "alpha 与因子"}, 101);
    text_thread("digits", {"收益 12.5%，最大回撤 18.3%。", "沪深300"}, 102);
    text_thread("punct", {"a-b,c", "（括号）", "a\"b\"c NEAR AND x*"}, 103);
    text_thread("tail", {"结尾是策", "末尾两字龙虎"}, 104);
    // A thread matching in two runs: the hit is the least run id's text.
    text_thread("two-runs", {"乙回测"}, 105, "workspace-default", "z-run");
    add_run("two-runs", "a-run", "回测甲");
    // An active run's answer, rewritten as it streams, not yet in the index.
    rows.thread("active", "workspace-default", "无题", 106);
    conversation.run("active-run", "active", "running");
    ok(db().execute("UPDATE messages SET content='流式龙虎榜答案' WHERE id='active-run-a'"));
    // A user item, an edited run, a goal continuation, archived threads.
    rows.thread("items", "workspace-default", "条", 107);
    conversation.run("items-run", "items");
    ok(db().execute("INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,content,status,revision) "
                    "VALUES('item','items-run','followup/x',1,'user','追问因子','completed',1)"));
    text_thread("edited", {"被替换策略"}, 108);
    conversation.run("edited-new", "edited");
    conversation.edit("edited", "edited-run-0", "edited-new");
    text_thread("goal", {"继续策略"}, 109);
    conversation.goal("g", "goal", "goal-run-0", "active");
    conversation.goal_run("goal-run-0", "g", true);
    text_thread("archived", {"归档策略"}, 110);
    rows.archive_thread("archived", 5);
    text_thread("in-old", {"归档区策略"}, 111, "old");
    rows.archive_workspace("old", 5);
    // Titles and contexts: a workspace's name, a topic's name.
    rows.thread("titled", "ws", "Donchian 通道", 112);
    rows.thread("topical", "workspace-default", "杂谈", 113);
    ok(db().execute("INSERT INTO thread_topics VALUES('topical','topic')"));
    // Two terms in two texts of one thread.
    text_thread("split", {"alpha", "因子"}, 114);
    // A fork carries its parent's texts.
    fork_id = ok(fork_thread_public(store(), "cn", std::nullopt));
    // More matches than a page holds.
    for (int i = 0; i < 45; ++i) {
      text_thread("filler-" + std::to_string(i), {"填充回测", "策略"}, 10 + i);
    }
  }

  // A thread whose runs "<id>-run-<n>" (or `first_run`) have `texts` as their
  // user messages.
  void text_thread(const std::string& id, const std::vector<std::string>& texts, std::int64_t updated_at,
                   std::string_view workspace = "workspace-default", std::string first_run = "") {
    rows.thread(id, workspace, "无题", updated_at);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      add_run(id, i == 0 && !first_run.empty() ? first_run : id + "-run-" + std::to_string(i), texts[i]);
    }
  }

  void add_run(const std::string& thread, const std::string& run, const std::string& text) {
    conversation.run(run, thread);
    ok(db().execute("UPDATE messages SET content=?2 WHERE id=?1||'-u'", run, text));
  }

  // Every query answers the same through the index as by the scan; answers
  // how many found anything.
  int expect_same_as_scan(const std::vector<std::string>& queries) {
    int found = 0;
    for (const std::string& query : queries) {
      const ItemPage indexed = ok(search(store(), query));
      EXPECT_EQ(indexed, ok(scan(store(), query))) << "query: " << query;
      if (!indexed.items.empty()) ++found;
    }
    return found;
  }

  std::vector<std::string> threads_found(std::string_view query) {
    std::vector<std::string> out;
    for (const SearchHit& hit : ok(search(store(), query)).items) out.push_back(hit.thread_id);
    std::sort(out.begin(), out.end());
    return out;
  }

  Store& store() { return *opened_store; }
  Connection& db() { return store().connection(); }

  testing::TempDir dir;
  std::filesystem::path database = dir.path() / "client.sqlite";
  std::optional<Store> opened_store{ok(Store::open(database))};
  testing::ArchiveRows rows{db()};
  testing::ConversationRows conversation{db()};
  std::string fork_id;
};

TEST_F(SearchIndexTest, AnswersAsTheScanOfEveryTextForEveryKindOfQuery) {
  EXPECT_GE(expect_same_as_scan(kQueries), 40);
  // Terms shorter than a trigram, at the very end of a text too, and the
  // texts of an active run that the index does not hold yet.
  std::vector<std::string> dragon = {"active", "cn", fork_id, "tail"};
  std::sort(dragon.begin(), dragon.end());
  EXPECT_EQ(threads_found("龙"), dragon);
  const auto finds_tail = [&](std::string_view query) {
    const auto found = threads_found(query);
    return std::find(found.begin(), found.end(), "tail") != found.end();
  };
  EXPECT_TRUE(finds_tail("策"));
  EXPECT_FALSE(finds_tail("策略"));
  EXPECT_EQ(threads_found("donchian"), std::vector<std::string>{"titled"});
  EXPECT_TRUE(ok(search(store(), "回测")).more);
}

TEST_F(SearchIndexTest, FollowsEveryWriteThatChangesASearchableText) {
  ok(db().execute_batch(R"sql(
    UPDATE topics SET name='套利主题' WHERE id='topic';
    INSERT INTO thread_topics VALUES('titled','other');
    UPDATE thread_topics SET topic_id='other' WHERE thread_id='topical';
    UPDATE workspaces SET name='统计组' WHERE id='ws';
    UPDATE threads SET title='新标题苹果' WHERE id='cn';
    UPDATE messages SET content='改写为香蕉' WHERE id='latin-run-0-u';
    DELETE FROM messages WHERE id='digits-run-1-u';
    UPDATE runs SET status='succeeded' WHERE id='active-run';
    UPDATE messages SET content=content||'完毕' WHERE id='active-run-a';
    UPDATE conversation_items SET content='改过的追问' WHERE id='item';
    UPDATE conversation_items SET kind='message' WHERE id='item';
    UPDATE runs SET status='running' WHERE id='punct-run-1';
    UPDATE messages SET content='运行中括号' WHERE id='punct-run-1-u';
  )sql"));
  ok(db().execute("UPDATE thread_forks SET history=json_set(history,'$.messages[0].content','分叉后改写') "
                  "WHERE thread_id=?1",
                  fork_id));
  ok(db().execute("DELETE FROM thread_topics WHERE thread_id='topical'"));
  ok(db().execute("DELETE FROM topics WHERE id='other'"));

  std::vector<std::string> queries = kQueries;
  for (const char* added : {"套利", "反转", "统计组", "苹果", "香蕉", "完毕", "流式", "改过", "运行中", "分叉后",
                            "杂谈", "主题"}) {
    queries.push_back(added);
  }
  EXPECT_GE(expect_same_as_scan(queries), 40);
  EXPECT_EQ(threads_found("运行中"), std::vector<std::string>{"punct"});
  EXPECT_EQ(threads_found("完毕"), std::vector<std::string>{"active"});
}

TEST_F(SearchIndexTest, AHitNamesTheRunWhoseTextItShows) {
  // Both runs of the thread match; the later run's text sorts first.
  const auto hit = [&](std::string_view query) {
    for (const SearchHit& h : ok(search(store(), query)).items) {
      if (h.thread_id == "two-runs") return h;
    }
    return SearchHit{};
  };
  EXPECT_EQ(hit("回测").run_id, "a-run");
  EXPECT_EQ(hit("回测").snippet, "回测甲");
  EXPECT_EQ(hit("乙").run_id, "z-run");
  EXPECT_EQ(hit("乙").snippet, "乙回测");
}

// A NUL inside a term ends it where the statement reads the terms: the
// index narrows by what comes before it, and finds what the statement finds.
TEST_F(SearchIndexTest, ATermWithANulInsideFindsWhatTheStatementFinds) {
  using namespace std::string_literals;
  text_thread("sharpe", {"夏普 sharpe 比率"}, 120);
  EXPECT_EQ(threads_found("sha\0rpe"s), std::vector<std::string>{"sharpe"});
  EXPECT_EQ(threads_found("SHA\0RPE 比率"s), std::vector<std::string>{"sharpe"});
  EXPECT_EQ(threads_found("比\0x"s), std::vector<std::string>{"sharpe"});
  EXPECT_EQ(expect_same_as_scan({"sha\0rpe"s, "sh\0arpe"s, "a\0r"s, "\0rpe"s, "\0"s, "策\0"s, "策略\0回测"s,
                                 "\0\0\0"s, "xyz\0sharpe"s}),
            8);
}

// A writer killed in the middle of its transactions leaves the index with
// exactly the rows that were committed.
TEST_F(SearchIndexTest, StaysExactAfterAWriterIsKilledMidTransaction) {
  opened_store.reset();
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_ends[0]);
    auto writer = Store::open(database);
    if (!writer) ::_exit(2);
    Connection& c = writer->connection();
    for (int i = 0;; ++i) {
      const std::string n = std::to_string(i);
      bool done = c.execute_batch("BEGIN IMMEDIATE").has_value();
      done = done && c.execute("UPDATE messages SET content=?1 WHERE id='cn-run-0-u'", "断电测试" + n).has_value();
      done = done && c.execute("UPDATE topics SET name=?1 WHERE id='topic'", "断电主题" + n).has_value();
      done = done && c.execute("INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,content,status,"
                               "revision) VALUES(?1,'items-run',?1,?2,'user',?3,'completed',1)",
                               "kill-" + n, i + 10, "断电条目" + n)
                         .has_value();
      done = done && c.execute("UPDATE threads SET title=?1 WHERE id='titled'", "断电标题" + n).has_value();
      done = done && c.execute("UPDATE messages SET content=content||?1 WHERE id='latin-run-1-u'", n).has_value();
      done = done && c.execute_batch("COMMIT").has_value();
      if (!done || ::write(pipe_ends[1], "x", 1) != 1) ::_exit(3);
    }
  }
  ::close(pipe_ends[1]);
  char byte = 0;
  for (int commits = 0; commits < 20; ++commits) ASSERT_EQ(::read(pipe_ends[0], &byte, 1), 1);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(pipe_ends[0]);
  EXPECT_TRUE(WIFSIGNALED(status));

  opened_store.emplace(ok(Store::open(database)));
  std::vector<std::string> queries = kQueries;
  for (const char* added : {"断电", "断电测试", "断", "断电主题", "断电条目", "断电标题", "条目", "19", "1"}) {
    queries.push_back(added);
  }
  EXPECT_GE(expect_same_as_scan(queries), 40);
  EXPECT_FALSE(threads_found("断电测试").empty());
}

}  // namespace
}  // namespace kestrova::core
