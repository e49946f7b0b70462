/*
 * Follows a run from creation to its end: creating it with its two messages, linking it to an
 * engine turn, recording its tool calls, cancelling and finishing it, and the queries that read
 * those tables. Creation works on the bare connection and can sit inside a caller's savepoint; the
 * later steps take the store. A thread accepts one active run at a time, so tests end a run before
 * they create the next in the same thread. Revision differences and row counts show that a
 * refused, late or repeated call writes nothing.
 */
#include <kestrova/base/json.hpp>
#include <kestrova/core/runs.hpp>

#include "store_fixtures.hpp"
#include "test_database.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrova::core {
namespace {

using testing::failure_text;
using testing::ok;
using testing::query_int;
using testing::query_text;

const ModelProfile kProfile{"m1", "p1", "http://127.0.0.1:9", "medium", "v1"};

class RunLifecycleTest : public ::testing::Test {
 protected:
  testing::OpenedStore opened;
  Store& store = opened.store;
  Connection& db = store.connection();

  void SetUp() override { testing::insert_thread(db, "t1", "pending"); }

  std::int64_t revision() { return ok(store.metadata_revision()); }

  std::int64_t count(const std::string& sql) { return query_int(db, sql); }

  // Unwraps the result, so it suits calls that must succeed. Tests of a refusal call create_run
  // directly and inspect the error.
  CreatedRun create(std::string_view request_id, std::string_view prompt,
                    std::optional<std::string> retry_of = std::nullopt,
                    std::string_view thread_id = "t1") {
    return ok(create_run(db, NewRun{std::string(thread_id), std::string(request_id),
                                    std::string(prompt), std::move(retry_of)},
                         kProfile));
  }

  std::string status_of(std::string_view run_id) {
    return query_text(db, "SELECT status FROM runs WHERE id='" + std::string(run_id) + "'");
  }
};

TEST_F(RunLifecycleTest, ANewRunIsQueuedWithItsTwoMessagesAndARepeatWritesNothing) {
  testing::insert_run(db, "old", "t1", "failed");  // messages 1 and 2
  const std::int64_t before = revision();

  // The outer spaces and the newline are trimmed before the prompt is stored, and old can be
  // retried because it failed.
  const CreatedRun first = create("req-1", "  分析 510300 的份额变化 \n", "old");
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.run.status, RunStatus::queued);
  EXPECT_EQ(first.run.prompt, "分析 510300 的份额变化");
  EXPECT_EQ(first.run.client_request_id, "req-1");
  EXPECT_EQ(first.run.retry_of, "old");
  EXPECT_EQ(first.run.profile, kProfile);
  EXPECT_EQ(first.run.content_schema, 1);
  EXPECT_EQ(first.run.id.size(), 36u);
  EXPECT_EQ(revision(), before + 1);
  // old took messages 1 and 2, so the new pair gets 3 and 4. The reply starts empty and partial.
  // Rows are sorted by the first column: a UUID starts with 0-9 or a-f and so comes before old.
  EXPECT_EQ(testing::table_rows(db, "messages", {"run_id", "sequence", "role", "content", "partial"}),
            (std::vector<std::string>{
                "'" + first.run.id + "'|3|'user'|'分析 510300 的份额变化'|0",
                "'" + first.run.id + "'|4|'assistant'|''|1",
                "'old'|1|'user'|'问题'|0",
                "'old'|2|'assistant'|''|1",
            }));

  // Surrounding white space is not part of the prompt.
  const CreatedRun again = create("req-1", "分析 510300 的份额变化", "old");
  // The repeat is matched by its request id and returns the stored run, even though that run is
  // still queued and would block a new one.
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.run, first.run);
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 4);
}

TEST_F(RunLifecycleTest, TheSameRequestIdWithOtherContentIsRefused) {
  testing::insert_run(db, "old", "t1", "failed");
  create("req-1", "问题一");
  const std::int64_t before = revision();
  ModelProfile other_profile = kProfile;
  other_profile.reasoning_effort = "high";
  struct Case {
    std::string prompt;
    std::optional<std::string> retry_of;
    ModelProfile profile;
  };
  // A request id stands for the prompt, the retry target and the profile together, and each case
  // changes one of them. The run of req-1 is still queued, yet the error is about the request id,
  // so that check comes before the one for a busy thread. old failed in this thread, which makes
  // it a valid retry target and leaves the mismatch as the cause.
  for (const Case& c : {Case{"问题二", std::nullopt, kProfile}, Case{"问题一", "old", kProfile},
                        Case{"问题一", std::nullopt, other_profile}}) {
    EXPECT_EQ(failure_text(create_run(db, NewRun{"t1", "req-1", c.prompt, c.retry_of}, c.profile)),
              "同一请求标识不能用于不同内容")
        << c.prompt;
  }
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 2);
}

TEST_F(RunLifecycleTest, OnlyTheFirstMessageOfAPendingTitleNamesTheThread) {
  // Trimming drops the leading newline and spaces, and the title is the first line of what
  // remains.
  const CreatedRun first = create("req-1", "\n  第一行标题\n第二行");
  EXPECT_EQ(query_text(db, "SELECT title FROM threads WHERE id='t1'"), "第一行标题");
  ok(finish_run(store, first.run.id, RunStatus::failed, std::nullopt));
  // With the title put back and its state untouched, a second rename would show. The earlier run
  // has to be what prevents it.
  ok(db.execute("UPDATE threads SET title='新会话' WHERE id='t1'"));  // still 'pending'
  create("req-2", "后来的问题");
  EXPECT_EQ(query_text(db, "SELECT title FROM threads WHERE id='t1'"), "新会话");

  // A thread titled by hand keeps its title even for its first message.
  testing::insert_thread(db, "named", "manual");
  create("req-3", "不改名", std::nullopt, "named");
  EXPECT_EQ(query_text(db, "SELECT title FROM threads WHERE id='named'"), "新会话");
}

TEST_F(RunLifecycleTest, ARunJoinsTheActiveGoalAndCopiesTheProjectFolders) {
  testing::insert_run(db, "src", "t1", "succeeded");
  ok(db.execute(
      "INSERT INTO goals(id,thread_id,objective,status,source_run_id,created_at) "
      "VALUES('g1','t1','目标','active','src',1)"));
  ok(db.execute("INSERT INTO workspace_directories VALUES('workspace-default','[\"/data\"]')"));
  // The folders are copied because the thread has this row. The second half deletes it but keeps
  // the workspace's folders, and then no copy is made.
  ok(db.execute("INSERT INTO thread_projects VALUES('t1')"));
  const CreatedRun active = create("req-1", "推进目标");
  EXPECT_EQ(query_text(db, "SELECT goal_id FROM goal_runs WHERE run_id='" + active.run.id + "'"), "g1");
  EXPECT_EQ(query_text(db, "SELECT directories FROM run_directories WHERE run_id='" + active.run.id + "'"),
            "[\"/data\"]");

  ok(finish_run(store, active.run.id, RunStatus::failed, std::nullopt));
  ok(db.execute("UPDATE goals SET status='paused' WHERE id='g1'"));
  ok(db.execute("DELETE FROM thread_projects"));
  const CreatedRun paused = create("req-2", "目标已暂停");
  EXPECT_EQ(count("SELECT COUNT(*) FROM goal_runs WHERE run_id='" + paused.run.id + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_directories WHERE run_id='" + paused.run.id + "'"), 0);
}

TEST_F(RunLifecycleTest, RefusalsWriteNothing) {
  // Threads are set up with one obstacle apiece: other holds a foreign run, archived and deleted
  // carry their marks, in-w2 sits in an archived workspace, and busy has a running run. t1 itself
  // is free, so its retry cases get as far as the check of the target.
  testing::insert_run(db, "done", "t1", "succeeded");
  testing::insert_thread(db, "other");
  testing::insert_run(db, "foreign", "other", "failed");
  testing::insert_thread(db, "archived");
  ok(db.execute("UPDATE threads SET archived=1,archived_at=5 WHERE id='archived'"));
  testing::insert_thread(db, "deleted");
  ok(db.execute("UPDATE threads SET deleted_at=5 WHERE id='deleted'"));
  ok(db.execute("INSERT INTO workspaces(id,name,archived,created_at) VALUES('w2','旧',1,1)"));
  ok(db.execute(
      "INSERT INTO threads(id,workspace_id,title,created_at,updated_at) VALUES('in-w2','w2','x',1,1)"));
  testing::insert_thread(db, "busy");
  testing::insert_run(db, "running", "busy", "running");

  const std::string invalid = "内容为空、过长或包含无效字符";
  struct Case {
    NewRun request;
    std::string expected;
  };
  // The explicit length 3 keeps the NUL inside the string. The limits are 16000 characters for a
  // prompt and 100 for a request id, exceeded here by one. A deleted thread is reported like a
  // missing one. As retry targets, done fails for its status, and foreign for its thread although
  // its status would do.
  const Case cases[] = {
      {{"t1", "r", " \n ", {}}, invalid},
      {{"t1", "r", std::string(16001, 'x'), {}}, invalid},
      {{"t1", "r", std::string("a\0b", 3), {}}, invalid},
      {{"t1", std::string(101, 'r'), "问题", {}}, invalid},
      {{"t1", "", "问题", {}}, invalid},
      {{"missing", "r", "问题", {}}, "会话不存在"},
      {{"deleted", "r", "问题", {}}, "会话不存在"},
      {{"in-w2", "r", "问题", {}}, "工作区不存在或已归档"},
      {{"archived", "r", "问题", {}}, "请先恢复已归档会话"},
      {{"busy", "r", "问题", {}}, "本会话已有研究正在执行，请追加消息、停止或等待完成"},
      {{"t1", "r", "问题", "nowhere"}, "执行记录不存在"},
      {{"t1", "r", "问题", "done"}, "只能重试本会话中失败、取消或中断的执行"},
      {{"t1", "r", "问题", "foreign"}, "只能重试本会话中失败、取消或中断的执行"},
  };
  const std::int64_t before = revision();
  for (const Case& c : cases) {
    EXPECT_EQ(failure_text(create_run(db, c.request, kProfile)), c.expected)
        << c.request.thread_id << " / " << c.request.prompt.size();
  }
  EXPECT_EQ(revision(), before);
  // These are the three runs inserted above. The cases can share the request id r because a
  // refused call does not store it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 3);
  // The longest texts still pass.
  EXPECT_TRUE(create_run(db, NewRun{"t1", std::string(100, 'r'), std::string(16000, 'x'), {}}, kProfile));
}

TEST_F(RunLifecycleTest, AFailureInsideTheCallersSavepointLeavesNothing) {
  testing::insert_run(db, "src", "t1", "succeeded");
  ok(db.execute(
      "INSERT INTO goals(id,thread_id,objective,status,source_run_id,created_at) "
      "VALUES('g1','t1','目标','active','src',1)"));
  // The trigger fails the insert of the assistant message. RAISE(ABORT) undoes just the statement
  // that hit it, so create_run has to roll back whatever it wrote before that, such as the run or
  // its goal link.
  ok(db.execute_batch(
      "CREATE TEMP TRIGGER refuse_reply BEFORE INSERT ON messages WHEN NEW.role='assistant' "
      "BEGIN SELECT RAISE(ABORT,'refused'); END;"));
  const std::int64_t before = revision();

  auto outer = ok(Savepoint::begin(db, "accept_submission"));
  auto failed = create_run(db, NewRun{"t1", "req-1", "问题", {}}, kProfile);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::Sqlite);
  // Still inside the caller's savepoint, which stays usable.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM goal_runs"), 0);
  EXPECT_EQ(revision(), before);
  ok(db.execute_batch("DROP TRIGGER refuse_reply;"));
  // The same request id now yields a newly created run, so the failed attempt left nothing to
  // match it against.
  EXPECT_TRUE(create_run(db, NewRun{"t1", "req-1", "问题", {}}, kProfile)->created);
  ok(outer.release());
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 2);
  EXPECT_EQ(revision(), before + 1);
}

TEST_F(RunLifecycleTest, CancellingStopsARunningRunAndEndsAQueuedOneAtOnce) {
  const CreatedRun queued = create("req-1", "排队中");
  std::int64_t before = revision();
  EXPECT_EQ(ok(request_cancel_run(store, queued.run.id)), RunStatus::cancelled);
  EXPECT_EQ(revision(), before + 1);
  const core::Run cancelled = ok(load_run_row(db, queued.run.id));
  EXPECT_EQ(cancelled.status, RunStatus::cancelled);
  EXPECT_TRUE(cancelled.finished_at);
  EXPECT_EQ(count("SELECT COUNT(*) FROM desktop_notifications"), 0);
  // The thread is free for the next message.
  const CreatedRun next = create("req-2", "下一个");

  testing::insert_turn(db, "t1", next.run.id, "turn-1");
  ok(db.execute("UPDATE runs SET status='running' WHERE id=?1", next.run.id));
  before = revision();
  // A running run stops in two steps: the request sets cancelling, and a later finish_run sets the
  // final status. A queued run, as above, ends within the request.
  EXPECT_EQ(ok(request_cancel_run(store, next.run.id)), RunStatus::cancelling);
  EXPECT_EQ(revision(), before + 1);
  // Neither a second request nor one for a finished run writes.
  EXPECT_EQ(ok(request_cancel_run(store, next.run.id)), RunStatus::cancelling);
  EXPECT_EQ(ok(request_cancel_run(store, queued.run.id)), RunStatus::cancelled);
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(failure_text(request_cancel_run(store, "missing")), "执行记录不存在");
}

TEST_F(RunLifecycleTest, FinishingEndsTheRunAndItsActivityOnce) {
  testing::insert_run(db, "r1", "t1", "running");
  testing::insert_tool_call(db, "r1", "c-running", "running");
  testing::insert_tool_call(db, "r1", "c-done", "completed");
  testing::insert_item(db, "r1", "turn/a", 1, "streaming");
  testing::insert_item(db, "r1", "turn/b", 2, "completed");
  const std::int64_t before = revision();

  // cancelling still counts as active, so it cannot be the end of a run.
  EXPECT_EQ(failure_text(finish_run(store, "r1", RunStatus::cancelling, std::nullopt)),
            "结束执行需要明确终态");
  EXPECT_EQ(failure_text(finish_run(store, "missing", RunStatus::failed, std::nullopt)),
            "执行记录不存在");
  EXPECT_TRUE(ok(finish_run(store, "r1", RunStatus::failed, std::string("模型不可用"))));
  EXPECT_EQ(revision(), before + 1);

  const core::Run run = ok(load_run_row(db, "r1"));
  EXPECT_EQ(run.status, RunStatus::failed);
  EXPECT_EQ(run.error, "模型不可用");
  EXPECT_TRUE(run.finished_at);
  EXPECT_EQ(testing::table_rows(db, "tool_calls", {"call_id", "status"}),
            (std::vector<std::string>{"'c-done'|'completed'", "'c-running'|'interrupted'"}));
  // The streaming item is closed and its revision goes from 1 to 2; the completed one keeps 1. The
  // reply of a failed run stays partial.
  EXPECT_EQ(testing::table_rows(db, "conversation_items", {"source_id", "status", "revision"}),
            (std::vector<std::string>{"'turn/a'|'interrupted'|2", "'turn/b'|'completed'|1"}));
  EXPECT_EQ(count("SELECT partial FROM messages WHERE run_id='r1' AND role='assistant'"), 1);
  EXPECT_EQ(testing::table_rows(db, "desktop_notifications", {"kind", "run_id", "source"}),
            (std::vector<std::string>{"'turn'|'r1'|'finished'"}));

  // The first ending wins: a later finish returns false, keeps the status failed and does not move
  // the revision.
  EXPECT_FALSE(ok(finish_run(store, "r1", RunStatus::succeeded, std::nullopt)));
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(status_of("r1"), "failed");
}

TEST_F(RunLifecycleTest, OnlyARunTheUserDidNotStopNotifies) {
  struct Case {
    std::string from;
    RunStatus to;
    // The flag expected on the reply afterwards: 0 after success, 1 after the other endings.
    int partial;
    bool notifies;
  };
  // Both ends of the change decide. A run that becomes interrupted notifies when it was queued but
  // not when it was cancelling, and going from running to cancelled stays silent too.
  const Case cases[] = {
      {"running", RunStatus::succeeded, 0, true},   {"running", RunStatus::failed, 1, true},
      {"queued", RunStatus::interrupted, 1, true},  {"running", RunStatus::cancelled, 1, false},
      {"cancelling", RunStatus::interrupted, 1, false}, {"cancelling", RunStatus::failed, 1, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter is raised here and reused for the run id below. A fresh thread per case gives
    // the messages their own numbering.
    const std::string thread = "thread-" + std::to_string(++n);
    const std::string run = "run-" + std::to_string(n);
    testing::insert_thread(db, thread);
    testing::insert_run(db, run, thread, c.from);
    ASSERT_TRUE(ok(finish_run(store, run, c.to, std::nullopt))) << run;
    EXPECT_EQ(status_of(run), run_status_name(c.to));
    EXPECT_EQ(count("SELECT partial FROM messages WHERE role='assistant' AND run_id='" + run + "'"),
              c.partial)
        << run;
    EXPECT_EQ(count("SELECT COUNT(*) FROM desktop_notifications WHERE run_id='" + run + "'"),
              c.notifies ? 1 : 0)
        << run;
  }
}

TEST_F(RunLifecycleTest, ARunIsLinkedToOneEngineTurn) {
  const CreatedRun run = create("req-1", "问题");
  ok(db.execute("INSERT INTO engine_bindings VALUES('t1','engine-t1','0.1','t1')"));
  std::int64_t before = revision();
  // Linking the first turn also moves the run from queued to running. The repeat returns false and
  // a different turn is an error, so the revision moves once.
  EXPECT_TRUE(ok(record_run_turn(store, run.run.id, "turn-1")));
  EXPECT_EQ(status_of(run.run.id), "running");
  EXPECT_FALSE(ok(record_run_turn(store, run.run.id, "turn-1")));
  EXPECT_EQ(failure_text(record_run_turn(store, run.run.id, "turn-2")),
            "同一研究不能关联不同的引擎执行");
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(failure_text(record_run_turn(store, run.run.id, std::string(201, 't'))),
            "内容为空、过长或包含无效字符");

  // A turn of the thread belongs to one run only.
  ok(finish_run(store, run.run.id, RunStatus::succeeded, std::nullopt));
  const CreatedRun second = create("req-2", "第二个");
  // The error kind is Sqlite, so here the database rejects the link instead of a worded check. No
  // status change may survive the failure: the run stays queued.
  auto reused = record_run_turn(store, second.run.id, "turn-1");
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().kind(), StoreError::Kind::Sqlite);
  EXPECT_EQ(status_of(second.run.id), "queued");

  // A cancelling run keeps its status; a finished one takes no link.
  ok(db.execute("UPDATE runs SET status='cancelling' WHERE id=?1", second.run.id));
  EXPECT_TRUE(ok(record_run_turn(store, second.run.id, "turn-2")));
  EXPECT_EQ(status_of(second.run.id), "cancelling");
  // Messages 1 to 4 belong to the two runs above, so this pair starts at 10 to keep clear of them.
  testing::insert_run(db, "ended", "t1", "interrupted", 10);
  before = revision();
  EXPECT_FALSE(ok(record_run_turn(store, "ended", "turn-3")));
  EXPECT_EQ(revision(), before);
}

ToolCall call_of(std::string_view run_id, std::string_view call_id, std::string_view status,
                 nlohmann::json result = nullptr) {
  return ToolCall{std::string(run_id), std::string(call_id), "shell", {{"cmd", "ls"}},
                  std::move(result), nullptr, std::string(status)};
}

TEST_F(RunLifecycleTest, AToolCallChangesOnlyWhileItRuns) {
  testing::insert_run(db, "r1", "t1", "running");
  std::int64_t before = revision();
  EXPECT_TRUE(ok(record_tool_call(store, call_of("r1", "c1", "running"))));
  EXPECT_TRUE(ok(record_tool_call(store, call_of("r1", "c1", "completed", {{"out", "a.txt"}}))));
  EXPECT_EQ(revision(), before + 2);
  // Both records went into one row, and the conversation item named after the call id is at
  // revision 2. A call without an error is stored with the JSON text null, not with SQL NULL.
  EXPECT_EQ(testing::table_rows(db, "tool_calls", {"name", "arguments", "result", "error", "status"}),
            (std::vector<std::string>{
                R"('shell'|'{"cmd":"ls"}'|'{"out":"a.txt"}'|'null'|'completed')"}));
  EXPECT_EQ(testing::table_rows(db, "conversation_items", {"source_id", "kind", "revision"}),
            (std::vector<std::string>{"'tool/c1'|'tool'|2"}));

  // A late running record does not reopen a finished call.
  EXPECT_FALSE(ok(record_tool_call(store, call_of("r1", "c1", "running"))));
  EXPECT_EQ(revision(), before + 2);
  EXPECT_EQ(query_text(db, "SELECT status FROM tool_calls"), "completed");

  EXPECT_EQ(failure_text(record_tool_call(store, call_of("r1", "c2", "done"))), "工具状态无效");
  EXPECT_EQ(failure_text(record_tool_call(store, call_of("r1", "", "running"))),
            "内容为空、过长或包含无效字符");
  EXPECT_EQ(failure_text(record_tool_call(store, call_of("missing", "c2", "running"))),
            "执行记录不存在");
  ok(finish_run(store, "r1", RunStatus::failed, std::nullopt));
  before = revision();
  // A finished run takes no new call; the answer is false, unlike the error for a missing run.
  EXPECT_FALSE(ok(record_tool_call(store, call_of("r1", "c3", "running"))));
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tool_calls"), 1);
}

TEST_F(RunLifecycleTest, AToolCallMayTakeUpTo512KiBOfJson) {
  testing::insert_run(db, "r1", "t1", "running");
  // Size of the record with an empty result. An x needs no escaping and adds one byte, so limit -
  // base of them reach the limit exactly and one more exceeds it. The limit covers the whole
  // record as JSON, not just the result.
  const std::size_t base = base::json::to_string(call_of("r1", "big", "completed", "")).size();
  EXPECT_EQ(failure_text(record_tool_call(
                store, call_of("r1", "big", "completed", std::string(kToolCallJsonLimit - base + 1, 'x')))),
            "工具结果超出保存上限");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tool_calls"), 0);
  const ToolCall largest = call_of("r1", "big", "completed", std::string(kToolCallJsonLimit - base, 'x'));
  // Guards the arithmetic above, so that the next call really tests the boundary.
  ASSERT_EQ(base::json::to_string(largest).size(), kToolCallJsonLimit);
  EXPECT_TRUE(ok(record_tool_call(store, largest)));
}

TEST_F(RunLifecycleTest, AnAnsweredAsynchronousQuestionNotifies) {
  testing::insert_run(db, "r1", "t1", "running");
  auto question = [](std::string_view call_id, std::string_view name, nlohmann::json error) {
    return ToolCall{"r1", std::string(call_id), std::string(name), nlohmann::json::object(),
                    {{"questions", nlohmann::json::array()}}, std::move(error), "completed"};
  };
  ok(record_tool_call(store, question("q-async", "request_user_input_async", nullptr)));
  ok(record_tool_call(store, question("q-sync", "request_user_input", nullptr)));
  ok(record_tool_call(store, question("q-failed", "request_user_input_async", "超时")));
  ok(record_tool_call(store, question("other", "shell", nullptr)));
  // Both question tools notify, with the call id as source. A question that ended in an error does
  // not, nor does another tool with the same result.
  EXPECT_EQ(testing::table_rows(db, "desktop_notifications", {"kind", "source"}),
            (std::vector<std::string>{"'question'|'q-async'", "'question'|'q-sync'"}));
}

TEST_F(RunLifecycleTest, TheSharedQueriesOfRunsAndCalls) {
  testing::insert_run(db, "r1", "t1", "running");
  // Arguments and result are stored as JSON text, and question_call hands both back unparsed.
  ok(db.execute("INSERT INTO tool_calls VALUES('r1','q1','request_user_input','{\"a\":1}','[]','null','completed')"));
  ok(db.execute("INSERT INTO tool_calls VALUES('r1','q2','request_user_input_async','{}','{}','null','completed')"));
  testing::insert_tool_call(db, "r1", "s1", "running");

  EXPECT_EQ(ok(runs::question_call(db, "r1", "q1")),
            (runs::StoredToolCall{"request_user_input", "{\"a\":1}", "[]"}));
  EXPECT_EQ(ok(runs::question_call(db, "r1", "none")), std::nullopt);
  // Skips q1 itself and counts q2; s1 has another tool name. The id new is not stored, so nothing
  // is skipped in the next call and the count becomes 2.
  EXPECT_EQ(ok(runs::count_other_question_calls(db, "r1", "q1", "request_user_input",
                                                "request_user_input_async")),
            1);
  EXPECT_EQ(ok(runs::count_other_question_calls(db, "r1", "new", "request_user_input",
                                                "request_user_input_async")),
            2);

  // The fixture uses the run id as the client request id, which is why r1 is found.
  EXPECT_TRUE(ok(runs::client_request_exists(db, "r1")));
  EXPECT_FALSE(ok(runs::client_request_exists(db, "r2")));

  EXPECT_EQ(ok(submission_for_run(db, "r1")), std::nullopt);
  const std::string payload =
      R"({"draft_id":null,"topic_id":null,"goal":false,"client_request_id":"r1","thread_id":"t1",)"
      R"("workspace_id":"workspace-default","prompt":"问题","retry_of":null,)"
      R"("selection":{"config_id":"c1","version":"v1","effort":null,"fast":true},"attachments":[]})";
  ok(db.execute("INSERT INTO submissions(request_id,run_id,payload) VALUES('r1','r1',?1)", payload));
  EXPECT_EQ(ok(submission_for_run(db, "r1")), (ModelSelection{"c1", "v1", std::nullopt, true}));
  // Invalid stored JSON surfaces as a Json error, while a run without a submission gave an empty
  // answer above.
  ok(db.execute("UPDATE submissions SET payload='{' WHERE run_id='r1'"));
  auto broken = submission_for_run(db, "r1");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), StoreError::Kind::Json);

  // Takes the load result itself, so a run that failed to load counts as not steerable. A loaded
  // run must belong to the given thread, and one that is cancelling is turned down.
  EXPECT_TRUE(runs::steerable_run(load_run_row(db, "r1"), "t1"));
  EXPECT_FALSE(runs::steerable_run(load_run_row(db, "r1"), "t2"));
  EXPECT_FALSE(runs::steerable_run(load_run_row(db, "missing"), "t1"));
  ok(db.execute("UPDATE runs SET status='cancelling' WHERE id='r1'"));
  EXPECT_FALSE(runs::steerable_run(load_run_row(db, "r1"), "t1"));
}

}  // namespace
}  // namespace kestrova::core
