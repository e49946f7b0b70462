// The statements of a turn reach the rows of their own run or thread through
// an index, so that no step of a turn costs more as the history grows: every
// statement the store's functions run for a whole turn (its start, streamed
// items, tool calls, the end, a cancel, an interruption, the follow-ups and
// the goal after it) is captured from the connection and planned again under
// EXPLAIN QUERY PLAN, and a SCAN of one of the tables that grow with every
// turn fails.

#include <kestrova/base/ids.hpp>
#include <kestrova/base/json.hpp>
#include <kestrova/core/archive_records.hpp>
#include <kestrova/core/artifacts.hpp>
#include <kestrova/core/catalog.hpp>
#include <kestrova/core/context_usage.hpp>
#include <kestrova/core/conversation_loading.hpp>
#include <kestrova/core/conversation_items.hpp>
#include <kestrova/core/followups.hpp>
#include <kestrova/core/goal_runs.hpp>
#include <kestrova/core/goals.hpp>
#include <kestrova/core/input_attachments.hpp>
#include <kestrova/core/model_catalog.hpp>
#include <kestrova/core/reading.hpp>
#include <kestrova/core/reading_queries.hpp>
#include <kestrova/core/run_continuation.hpp>
#include <kestrova/core/sources.hpp>
#include <kestrova/core/runs.hpp>
#include <kestrova/core/submissions.hpp>
#include <kestrova/core/topics.hpp>

#include "store_fixtures.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace kestrova::core {
namespace {

using testing::ok;

// The tables that gain rows with every turn.
const std::set<std::string> kHistoryTables = {"runs", "messages", "conversation_items", "tool_calls"};
// With those that grow with the goals and with the threads.
const std::set<std::string> kGrowingTables = {"runs",  "messages",  "conversation_items", "tool_calls",
                                              "goals", "goal_runs", "threads"};

// Every name a statement gives one of `tables`: the table's own and each
// alias ("runs r", "runs AS latest").
std::set<std::string> names_of_history_tables(const std::string& sql,
                                              const std::set<std::string>& tables = kHistoryTables) {
  static const std::set<std::string> kNotAliases = {
      "where", "join",  "on",    "set",   "left",  "inner", "cross", "order", "group", "using",
      "values", "limit", "union", "and",   "or",    "not",   "indexed", "as",  "select", "do",
      "default", "returning", "natural", "except", "intersect", "window"};
  std::string names_pattern;
  for (const std::string& table : tables) names_pattern += (names_pattern.empty() ? "" : "|") + table;
  const std::regex kTable(R"(\b()" + names_pattern + R"()\b(\s+(?:as\s+)?([a-z_][a-z0-9_]*))?)",
                          std::regex::icase);
  std::set<std::string> names;
  for (std::sregex_iterator at(sql.begin(), sql.end(), kTable), end; at != end; ++at) {
    names.insert((*at)[1].str());
    std::string alias = (*at)[3].str();
    for (char& c : alias) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!alias.empty() && !kNotAliases.contains(alias)) names.insert(alias);
  }
  return names;
}

// Whether `index` is a partial index (its rows are only those its WHERE
// clause admits, the active runs for instance).
bool is_partial_index(sqlite3* db, const std::string& index) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_schema WHERE type='index' AND name=?1 AND sql LIKE '% WHERE %'",
                     -1, &statement, nullptr);
  sqlite3_bind_text(statement, 1, index.c_str(), -1, SQLITE_TRANSIENT);
  const bool partial = sqlite3_step(statement) == SQLITE_ROW;
  sqlite3_finalize(statement);
  return partial;
}

// The lines of the query plan of `sql` that scan a history table, whole or
// by an index of all its rows. A statement that does not prepare answers
// its error as its one line. It is planned without the foreign-key checks:
// the child tables an INSERT of a parent row would search are searched only
// while an earlier violation is outstanding, which the store never leaves.
// The lines of the query plan of `sql` that `keep` keeps, given each line's
// match of `pattern` (whose first group is the table's name or alias, its
// second the index used, if any) when that names one of `tables`.
template <typename Keep>
std::vector<std::string> plan_lines(Connection& connection, const std::string& sql,
                                    const std::set<std::string>& tables, const std::regex& pattern,
                                    Keep keep) {
  sqlite3* db = connection.handle();
  sqlite3_stmt* statement = nullptr;
  const std::string explain = "EXPLAIN QUERY PLAN " + sql;
  // Switching them expires prepared statements: off until the plan is read.
  sqlite3_exec(db, "PRAGMA foreign_keys=OFF", nullptr, nullptr, nullptr);
  if (sqlite3_prepare_v2(db, explain.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    std::vector<std::string> failure{std::string("does not prepare: ") + sqlite3_errmsg(db)};
    sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
    return failure;
  }
  const std::set<std::string> names = names_of_history_tables(sql, tables);
  std::vector<std::string> lines;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const std::string detail = reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
    std::smatch match;
    if (!std::regex_search(detail, match, pattern) || !names.contains(match[1].str())) continue;
    if (match[2].matched && is_partial_index(db, match[2].str())) continue;
    if (keep(detail)) lines.push_back(detail);
  }
  sqlite3_finalize(statement);
  sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
  return lines;
}

std::vector<std::string> history_scans(Connection& connection, const std::string& sql,
                                       const std::set<std::string>& tables = kHistoryTables) {
  static const std::regex kScan(R"(^SCAN (\S+)(?: USING (?:COVERING )?INDEX (\S+))?)");
  return plan_lines(connection, sql, tables, kScan, [](const std::string&) { return true; });
}

// The lines of the query plan of `sql` that read rows of one of `tables`
// itself rather than an index holding every column used: a scan or search of
// the table, or of an index that sends each entry to its row. A partial index
// (the active runs) is let through.
std::vector<std::string> table_row_reads(Connection& connection, const std::string& sql,
                                         const std::set<std::string>& tables) {
  static const std::regex kRead(R"(^(?:SCAN|SEARCH) (\S+)(?: USING (?:COVERING )?INDEX (\S+))?)");
  return plan_lines(connection, sql, tables, kRead, [](const std::string& detail) {
    return detail.find(" USING COVERING INDEX ") == std::string::npos;
  });
}

// Adds to `statements` the text of every statement the connection runs
// while the log lives, without the statements of triggers.
class StatementLog {
 public:
  StatementLog(Connection& connection, std::set<std::string>& statements) : db_(connection.handle()) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementLog::record, &statements);
  }
  ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

 private:
  static int record(unsigned, void* statements, void* statement, void* text) {
    if (std::string_view(static_cast<const char*>(text)).starts_with("--")) return 0;  // a trigger
    static_cast<std::set<std::string>*>(statements)->insert(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
    return 0;
  }

  sqlite3* db_;
};

TEST(HistoryScans, FindScansOfTheHistoryTablesByTheirNamesAndAliases) {
  testing::OpenedStore opened;
  Connection& db = opened.store.connection();
  struct Case {
    std::string sql;
    std::vector<std::string> scans;
  };
  const std::vector<Case> cases = {
      // The statement that ended a run until it found the run's items by
      // the run: it listed every ended run of the store.
      {"UPDATE conversation_items SET status='interrupted',revision=revision+1 WHERE status='streaming' "
       "AND (?1 IS NULL OR run_id=?1) AND run_id IN "
       "(SELECT id FROM runs WHERE status NOT IN ('queued','running','cancelling'))",
       {"SCAN runs USING COVERING INDEX kestrova_runs_thread_state"}},
      {"SELECT r.id FROM runs r JOIN threads t ON t.id=r.thread_id WHERE r.status='failed'",
       {"SCAN r USING COVERING INDEX kestrova_runs_thread_state"}},
      {"SELECT count(*) FROM tool_calls AS calls WHERE name='shell'", {"SCAN calls"}},
      {"SELECT EXISTS(SELECT 1 FROM runs WHERE client_request_id=?1)",
       {"SCAN runs USING COVERING INDEX sqlite_autoindex_runs_2"}},
      // Not history tables, or found through an index, or a partial index
      // of the active runs only.
      {"SELECT id FROM threads WHERE title='x'", {}},
      {"SELECT kind,status FROM conversation_items WHERE run_id=?1 AND source_id=?2", {}},
      {"SELECT id FROM runs WHERE status IN ('queued','running','cancelling')", {}},
      {"SELECT m.content FROM messages m WHERE m.run_id=?1 AND m.role='assistant'", {}},
      {"INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,created_at) "
       "VALUES(?1,?2,?3,'queued','{}','p',1)",
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(history_scans(db, c.sql), c.scans) << c.sql;
}

// A thread with some history (finished runs with items and tool calls, a
// goal, follow-ups), where a whole turn runs through the store's functions.
class TurnQueryPlans : public ::testing::Test {
 protected:
  testing::OpenedStore opened;
  Store& store = opened.store;
  Connection& db = store.connection();
  ModelProfile profile = *base::json::read<ModelProfile>(testing::kProfileJson);

  void SetUp() override {
    testing::insert_thread(db, "t1");
    testing::insert_thread(db, "t2");
    testing::insert_run(db, "old-1", "t1", "succeeded", 1);
    testing::insert_run(db, "old-2", "t2", "interrupted", 1);
    testing::insert_item(db, "old-1", "turn-0/item-1", 1, "completed");
    testing::insert_item(db, "old-2", "turn-9/item-1", 1, "interrupted");
    testing::insert_tool_call(db, "old-1", "call-0", "completed");
  }

  ComposerRequest request(std::string prompt, bool goal = false) {
    ComposerRequest r;
    r.client_request_id = base::new_uuid_v4();
    r.thread_id = "t1";
    r.workspace_id = "workspace-default";
    r.prompt = std::move(prompt);
    r.goal = goal;
    return r;
  }
  FollowupRequest followup(std::string_view run_id, FollowupMode mode) {
    return FollowupRequest{request(mode == FollowupMode::steer ? "换个角度" : "再算一遍"), std::string(run_id), mode};
  }

  // The engine's side of a turn of `run_id` in `turn_id`: items streamed and
  // completed, a tool call started and finished, the context usage.
  void stream(const std::string& run_id, const std::string& turn_id, bool complete) {
    StreamedItem summary{turn_id + "/rs-1", "summary", "先读数据", std::nullopt, false};
    ok(upsert_conversation_item(store, run_id, turn_id, summary));
    summary.completed = true;
    ok(upsert_conversation_item(store, run_id, turn_id, summary));
    ToolCall call{run_id, "call-" + run_id, "shell", nlohmann::json{{"command", "ls"}}, nullptr, nullptr,
                  "running"};
    ok(record_tool_call(store, call));
    call.result = nlohmann::json{{"exit_code", 0}};
    call.status = "completed";
    ok(record_tool_call(store, call));
    StreamedItem answer{turn_id + "/msg-1", "message", "年化", "final_answer", false};
    ok(upsert_conversation_item(store, run_id, turn_id, answer));
    answer.content = "年化收益为百分之十二";
    answer.completed = complete;
    ok(upsert_conversation_item(store, run_id, turn_id, answer));
    ok(save_context_usage(store, run_id, 1200, 200000));
    ok(goals::mark_progressed(store, run_id));
  }

  std::string start(const ComposerRequest& sent, const std::string& turn_id) {
    const core::Run run = ok(accept_submission(store, sent, profile)).run;
    if (!ok(engine_binding(db, "t1"))) {
      ok(bind_engine_thread(store, EngineBinding{"t1", "engine-t1", "0.164.0", "t1"}));
    }
    ok(record_run_turn(store, run.id, turn_id));
    EXPECT_EQ(ok(current_engine_turn(db, run.id)), turn_id);
    return run.id;
  }
};

TEST_F(TurnQueryPlans, NoStatementOfATurnScansTheHistoryTables) {
  std::set<std::string> statements;
  // A goal's turn with a steered and a queued follow-up (sent by the user,
  // not the turn's own statements), ended as the turn loop ends it, and the
  // follow-up's run dispatched after it.
  std::string run_id;
  {
    StatementLog log(db, statements);
    run_id = start(request("比较两个因子", true), "turn-1");
  }
  ok(enqueue_followup(store, followup(run_id, FollowupMode::steer), profile));
  const Followup queued = ok(enqueue_followup(store, followup(run_id, FollowupMode::queue), profile));
  StatementLog log(db, statements);
  stream(run_id, "turn-1", true);
  if (auto steer = ok(begin_steer_delivery(store, run_id))) ok(finish_steer(store, steer->id, "turn-1", std::nullopt, false));
  ok(finish_run(store, run_id, RunStatus::succeeded, std::nullopt));
  ok(goal_execution::account_run(store, run_id));
  ok(settle_followups_after_run(db, run_id));
  ok(pending_followups(db, "t1"));
  const core::Run next = ok(dispatch_followup(store, queued.id));

  // The next turn is reconnected once, then cancelled by the user while an
  // item still streams.
  ok(record_run_turn(store, next.id, "turn-2"));
  stream(next.id, "turn-2", false);
  ok(interrupt_run_activity(store, next.id));
  ok(set_run_continuation(store, next.id, "turn-2", "turn-3"));
  EXPECT_EQ(ok(request_cancel_run(store, next.id)), RunStatus::cancelling);
  ok(finish_run(store, next.id, RunStatus::cancelled, std::nullopt));
  ok(goal_execution::account_run(store, next.id));
  ok(pause_pending_followups(db, std::string("t1"), "本轮未完成"));
  ok(goals::pause_active_goal(store, "t1", "本轮未完成"));

  // A queued run cancelled before it started, and one cut off by an error.
  const std::string third = ok(accept_submission(store, request("再试一次"), profile)).run.id;
  EXPECT_EQ(ok(request_cancel_run(store, third)), RunStatus::cancelled);
  const std::string fourth = start(request("换个数据源"), "turn-4");
  stream(fourth, "turn-4", false);
  ok(finish_run(store, fourth, RunStatus::interrupted, std::string("连接中断")));

  ASSERT_GT(statements.size(), 30u);
  for (const std::string& sql : statements) {
    EXPECT_EQ(history_scans(db, sql), std::vector<std::string>()) << sql;
  }
}

// The reads behind the screens a user opens often: the sidebar with its
// attention marks, a thread opened (its snapshot, reading views, goals,
// follow-ups and context usage), its read receipt, the archive list and the
// model list. The search of contents is not among them: it reads the texts
// of every eligible thread by design.
TEST_F(TurnQueryPlans, NoReadOfTheOftenOpenedScreensScansTheHistoryTables) {
  const std::string run_id = start(request("比较两个因子", true), "turn-1");
  stream(run_id, "turn-1", true);
  ok(finish_run(store, run_id, RunStatus::succeeded, std::nullopt));
  ok(goal_execution::account_run(store, run_id));

  std::set<std::string> statements;
  {
    StatementLog log(db, statements);
    const ThreadOverview overview = ok(load_catalog(store));
    EXPECT_EQ(overview.threads.size(), 2u);
    EXPECT_FALSE(ok(load_conversation(store, "t1")).items.empty());
    ok(reading_outline(store, "t1"));
    ok(reading::load_frozen_view(store, "t1"));
    EXPECT_EQ(ok(thread_goals(db, "t1")).size(), 1u);
    ok(goals::current_goal(db, "t1"));
    ok(pending_followups(db, "t1"));
    EXPECT_TRUE(ok(latest_context_usage(store, "t1")));
    EXPECT_TRUE(ok(mark_thread_read(store, "t1", run_id)));
    ok(archived_threads(db));
    ok(model_catalog::list_model_heads(store));
  }

  ASSERT_GT(statements.size(), 10u);
  // The sidebar lists every thread; the goals are a thread's own.
  const std::set<std::string> tables = {"runs", "messages", "conversation_items", "tool_calls", "goals", "goal_runs"};
  for (const std::string& sql : statements) {
    EXPECT_EQ(history_scans(db, sql, tables), std::vector<std::string>()) << sql;
  }
}

// The sidebar reads every thread with its latest run, topic and read receipt
// from indexes alone: no row of those tables is visited, however large the
// runs table grows. The snapshot itself is unchanged (topic and receipt
// read, the run edited away passed over).
TEST_F(TurnQueryPlans, TheSidebarReadsEveryThreadFromIndexesAlone) {
  const std::string run_id = start(request("比较两个因子"), "turn-1");
  stream(run_id, "turn-1", true);
  ok(finish_run(store, run_id, RunStatus::succeeded, std::nullopt));
  EXPECT_TRUE(ok(mark_thread_read(store, "t1", run_id)));
  ok(save_topic(db, "topic-1", "因子研究", {"t1"}));

  std::set<std::string> statements;
  ThreadOverview overview;
  {
    StatementLog log(db, statements);
    overview = ok(load_catalog(store));
  }
  ASSERT_EQ(overview.threads.size(), 2u);
  for (const Thread& thread : overview.threads) {
    EXPECT_EQ(thread.topic_id, thread.id == "t1" ? std::optional<std::string>("topic-1") : std::nullopt);
  }
  ASSERT_EQ(overview.thread_attention.size(), 2u);
  for (const ThreadAttention& attention : overview.thread_attention) {
    EXPECT_EQ(attention.run_id, attention.thread_id == "t1" ? run_id : "old-2");
    EXPECT_EQ(attention.unread, attention.thread_id == "t2");
  }

  ASSERT_GT(statements.size(), 3u);
  const std::set<std::string> tables = {"runs", "threads", "thread_topics", "thread_read_receipts"};
  for (const std::string& sql : statements) {
    EXPECT_EQ(table_row_reads(db, sql, tables), std::vector<std::string>()) << sql;
  }
}

// The repair at open finds what it repairs through indexes of those rows
// alone: a run left running with its streaming item and running tool call,
// a goal run not booked, a title left being generated.
TEST_F(TurnQueryPlans, TheRepairAtOpenReadsOnlyWhatItRepairs) {
  const std::string run_id = start(request("比较两个因子", true), "turn-1");
  stream(run_id, "turn-1", false);
  ToolCall call{run_id, "call-left", "shell", nlohmann::json{{"command", "ls"}}, nullptr, nullptr, "running"};
  ok(record_tool_call(store, call));
  ok(db.execute("UPDATE threads SET title_state='generating' WHERE id='t2'"));

  std::set<std::string> statements;
  {
    StatementLog log(db, statements);
    ok(store.repair_interrupted());
    ok(goal_execution::pause_unaccounted(store));
    ok(pause_pending_followups(db, std::nullopt, "上次会话已退出"));
    ok(recheck_artifacts(store));
    ok(purge_orphan_draft_attachments(store));
    ok(sweep_source_files(store));
  }
  EXPECT_EQ(testing::query_text(db, "SELECT status FROM tool_calls WHERE call_id='call-left'"), "interrupted");
  EXPECT_EQ(testing::query_text(db, "SELECT title_state FROM threads WHERE id='t2'"), "failed");
  EXPECT_EQ(testing::query_int(db, "SELECT count(*) FROM conversation_items WHERE status='streaming'"), 0);

  ASSERT_GT(statements.size(), 5u);
  for (const std::string& sql : statements) {
    EXPECT_EQ(history_scans(db, sql, kGrowingTables), std::vector<std::string>()) << sql;
  }
}

}  // namespace
}  // namespace kestrova::core
