// The goal and questions planes over a real conversation store: a store file
// opened in a temporary folder, rows written with plain SQL, calls routed as
// the endpoint routes them.

#include "kestrova/runtime/tools/store_tool_adapter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "kestrova/base/json.hpp"
#include "kestrova/core/lib.hpp"
#include "kestrova/core/run_continuation.hpp"
#include "kestrova/core/sqlite.hpp"
#include "kestrova/runtime/tools/goal_plane.hpp"
#include "kestrova/runtime/tools/questions_plane.hpp"
#include "kestrova/runtime/tools/tool_dispatch.hpp"
#include "tool_testing.hpp"

namespace kestrova::runtime {
namespace {

using nlohmann::json;
using testing::error_reply;
using testing::goal_reply;
using testing::kCapability;
using testing::not_shown;
using testing::shown;

// Takes the result by value so that its content can be moved out. A store error becomes a
// std::runtime_error, which GoogleTest reports as a failure of the running test, so setup and
// queries need no checks of their own. For StoreResult<void> there is no value to hand back, and
// `if constexpr` drops the return statement.
template <class T>
T ok(core::StoreResult<T> result) {
  if (!result) throw std::runtime_error("store error: " + result.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A fresh folder under the system's temporary folder, removed with its contents.
class PlaneTempDir {
 public:
  PlaneTempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // and is copied to path_ only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-planes-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~PlaneTempDir() {
    // The overload with an error code does not report a failed removal by throwing, which a
    // destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Two copies would both remove the same folder, the first of them while the other still uses it.
  PlaneTempDir(const PlaneTempDir&) = delete;
  PlaneTempDir& operator=(const PlaneTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The in-memory runtime with its store replaced by the real one.
class StoreRuntime : public testing::FakeToolRuntime {
 public:
  StoreRuntime(base::WorkerPool& pool, core::Store& store) : FakeToolRuntime(pool), adapter_(store) {}

  // Each group of steps runs as a whole under store_mutex, so two calls on different workers of
  // the pool cannot mix their reads and writes of the store.
  void with_store(const std::function<void(ToolStore&)>& steps) override {
    std::lock_guard lock(store_mutex);
    steps(adapter_);
  }

 private:
  StoreToolAdapter adapter_;
};

// Stored as the profile of each run and of the pending follow-up.
constexpr std::string_view kProfileJson =
    R"({"model":"m1","provider":"p1","base_url":"http://127.0.0.1:9","reasoning_effort":"medium","version":"v1"})";

class StorePlanesTest : public ::testing::Test {
 protected:
  // The members are constructed before this body runs, so db_ is open here. The thread comes first
  // because the run row names it, and the turn last because it names both.
  StorePlanesTest() {
    add_thread("thread-1");
    add_run("run-1", "running");
    add_turn("run-1", "turn-1");
  }

  void add_thread(std::string_view thread_id) {
    ok(db_.execute(
        "INSERT INTO threads(id,workspace_id,title,created_at,updated_at,title_state) "
        "VALUES(?1,'workspace-default','新会话',1,1,'manual')",
        thread_id));
  }

  // A run with its two messages, after the runs added before.
  void add_run(std::string_view run_id, std::string_view status, std::string_view thread = "thread-1") {
    // ?1 fills both the id and the client_request_id, so runs with different ids also differ in
    // their request ids. created_at is 1000 for each run; what sets their messages apart is the
    // sequence below.
    ok(db_.execute(
        "INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,created_at,content_schema) "
        "VALUES(?1,?2,?1,?3,?4,'问题',1000,1)",
        run_id, thread, status, kProfileJson));
    // One statement writes both rows: the user's message at the current sequence and an empty,
    // partial assistant message right after it. For run-1 these are run-1-u at 1 and run-1-a at 2;
    // a run added next gets 3 and 4.
    ok(db_.execute(
        "INSERT INTO messages(id,thread_id,run_id,sequence,role,content,partial) "
        "VALUES(?1||'-u',?2,?1,?3,'user','问题',0),(?1||'-a',?2,?1,?3+1,'assistant','',1)",
        run_id, thread, next_sequence_));
    // The counter is shared by all threads of the fixture, so the first run of a second thread
    // does not start at 1 again.
    next_sequence_ += 2;
  }

  // Links the run to an engine turn, binding its thread first when needed.
  void add_turn(std::string_view run_id, std::string_view turn_id, std::string_view thread = "thread-1") {
    // OR IGNORE keeps an existing binding, so a thread can be given several turns. For thread-1
    // the engine's id becomes engine-thread-1.
    ok(db_.execute("INSERT OR IGNORE INTO engine_bindings VALUES(?1,'engine-'||?1,'0.1','state')", thread));
    // No columns are named here, so the values must stay in the column order of run_turns: run,
    // thread, turn.
    ok(db_.execute("INSERT INTO run_turns VALUES(?1,?2,?3)", run_id, thread, turn_id));
  }

  // Goals start at revision 1, on thread-1, with run-1 as their source. created_at is left to the
  // caller because it decides which goal is the newest.
  void add_goal(std::string_view goal_id, std::string_view status, std::int64_t created_at) {
    ok(db_.execute(
        "INSERT INTO goals(id,thread_id,objective,status,source_run_id,revision,created_at) "
        "VALUES(?1,'thread-1','目标',?2,'run-1',1,?3)",
        goal_id, status, created_at));
  }

  // The goal `goal_id` as run-1's, unaccounted since `started_at`.
  void link_goal(std::string_view goal_id, std::int64_t started_at) {
    // Without this row the goal exists on the thread but does not belong to run-1's execution.
    // started_at is what a reply later shows as running_since.
    ok(db_.execute("INSERT INTO goal_runs(run_id,goal_id,continuation,started_at) VALUES('run-1',?1,0,?2)",
                   goal_id, started_at));
  }

  // Reads the first column of the row. Tests join several columns with || to compare them in one
  // go; in SQL a single NULL among them would make the whole joined value NULL.
  std::string text(std::string_view sql) {
    return ok(db_.query_row(sql, [](const core::Row& row) { return row.text(0); }));
  }
  std::int64_t number(std::string_view sql) {
    return ok(db_.query_row(sql, [](const core::Row& row) { return row.integer(0); }));
  }
  // Two readings around a call tell whether the call wrote: the same number after a repeated
  // question, a larger one after a goal report.
  std::int64_t revision() { return ok(store_.metadata_revision()); }

  // The reply as compact text, or "no reply: " and the error text.
  std::string route(const std::string& request, const std::string& run_id = "run-1") {
    // The parsed line is dereferenced unchecked, so `request` must be valid JSON text. A refusal
    // that should be tested has to come from the routing, not from broken input. run() drives the
    // coroutine to its end before the reply is read.
    const auto reply = runner_.run(
        registration::route_request(runtime_, run_id, kCapability, *tool_protocol::wire::parse_line(request)));
    return reply ? base::json::to_string(*reply) : "no reply: " + reply.error();
  }

  // Members are destroyed in reverse order, so the folder, declared first, is removed only after
  // the store in it has been closed.
  PlaneTempDir dir_;
  core::Store store_ = ok(core::Store::open(dir_.path() / "client.sqlite"));
  // A reference into store_, so it has to be declared after it. Rows written through it are on the
  // same connection that the planes' calls reach by way of the adapter.
  core::Connection& db_ = store_.connection();
  std::int64_t next_sequence_ = 1;
  // The runner outlives the pool: a worker that has handed its result to a
  // coroutine may still hold that coroutine's executor until it returns.
  testing::AsyncRunner runner_;
  base::WorkerPool pool_{2};
  std::shared_ptr<StoreRuntime> runtime_ = std::make_shared<StoreRuntime>(pool_, store_);
};


// ---- the goal plane -------------------------------------------------------

class StoreGoalPlaneTest : public StorePlanesTest {
 protected:
  // `input` is pasted in as JSON text, so it must be a complete JSON value; nothing is quoted or
  // escaped here.
  std::string goal(const std::string& input, const std::string& run_id = "run-1") {
    return route(R"({"capability":")" + kCapability + R"(","goal":)" + input + "}", run_id);
  }
  // Reports on g2 as run-1. The caller states the revision it believes to be current, so a stale
  // report is made by passing another number. `reason` is not escaped and must hold neither quotes
  // nor backslashes.
  std::string update(std::int64_t revision, std::string_view status, std::string_view reason = "r") {
    return goal(R"({"action":"update","goal_id":"g2","revision":)" + std::to_string(revision) + R"(,"status":")" +
                std::string(status) + R"(","reason":")" + std::string(reason) + R"("})");
  }
};

TEST_F(StoreGoalPlaneTest, GetAnswersNullThenTheNewestGoalAsStored) {
  EXPECT_EQ(goal(R"({"action":"get"})"), goal_reply(R"({"goal":null})"));
  // The older goal is cleared and the newer one active, with created_at 10 and 20, so the next
  // reply shows that g2 is picked.
  add_goal("g1", "cleared", 10);
  add_goal("g2", "active", 20);
  // running_since in the expected reply is this 1500, taken from the run's link and not from the
  // goal's created_at of 20.
  link_goal("g2", 1500);
  EXPECT_EQ(
      goal(R"({"action":"get"})"),
      goal_reply(
          R"({"goal":{"completed_run_id":null,"created_at":20,"elapsed_ms":0,"id":"g2","idle_turns":0,"objective":"目标","reason":null,"revision":1,"running_since":1500,"source_run_id":"run-1","status":"active","thread_id":"thread-1"}})"));
  // Both reads publish, the one that found no goal included.
  EXPECT_EQ(runtime_->publishes, 2);
}

TEST_F(StoreGoalPlaneTest, BlockedReportIsStoredWithTheRedactedReason) {
  add_goal("g2", "active", 20);
  link_goal("g2", 1500);
  runtime_->secrets = {"sk-secret"};
  // Read after the setup rows are in place, so that a rise can only come from the report itself.
  const std::int64_t before = revision();
  const auto reply = *tool_protocol::wire::parse_line(update(1, "blocked", "need key sk-secret"));
  ASSERT_EQ(reply["isError"], false) << reply.dump();
  EXPECT_EQ(reply["structuredContent"]["goal"]["status"], "blocked");
  EXPECT_EQ(reply["structuredContent"]["goal"]["revision"], 2);
  // The reply alone would not show what was kept, so the row is read back: new status, reason with
  // the mark in place of the secret, and the revision raised from 1 to 2.
  EXPECT_EQ(text("SELECT status||'|'||reason||'|'||revision FROM goals WHERE id='g2'"),
            "blocked|need key " + std::string(testing::kRedacted) + "|2");
  EXPECT_GT(revision(), before);
}

TEST_F(StoreGoalPlaneTest, RefusalsOfTheStoreAreToolErrorsAndLeaveTheGoal) {
  // Neither a goal nor a link exists yet, so the report is refused before its status or revision
  // matters.
  EXPECT_EQ(update(1, "blocked"), error_reply("本轮没有目标"));
  add_goal("g2", "active", 20);
  link_goal("g2", 1500);
  // A pending follow-up on run-1 stands in the way of completion only. The two refusals after the
  // first still give their own messages, for the status and for the revision.
  ok(db_.execute(
      "INSERT INTO followups(id,thread_id,anchor_run_id,original,request,profile,mode,status) "
      "VALUES('f1','thread-1','run-1','{}','{}',?1,'steer','pending')",
      kProfileJson));
  EXPECT_EQ(update(1, "complete"), error_reply("用户追加消息尚未处理，先结束本轮让追加消息执行，再确认目标是否完成"));
  EXPECT_EQ(update(1, "paused"), error_reply("Agent 只能完成目标或报告阻塞"));
  // The stored revision is 1, so a report based on 0 counts as made from an outdated reading.
  EXPECT_EQ(update(0, "blocked"), error_reply("目标或执行已变化，请重新读取目标"));
  // After three refusals the goal has kept both its status and its revision; the successful report
  // below can therefore still use revision 1.
  EXPECT_EQ(text("SELECT status||'|'||revision FROM goals WHERE id='g2'"), "active|1");

  // Once the follow-up is delivered, the same report that was refused above goes through.
  ok(db_.execute("UPDATE followups SET status='delivered'"));
  const auto completed = *tool_protocol::wire::parse_line(update(1, "complete", "done"));
  EXPECT_EQ(completed["structuredContent"]["goal"]["status"], "complete");
  EXPECT_EQ(completed["structuredContent"]["goal"]["completed_run_id"], "run-1");
  // The second of two overlapping reports sees the first one's revision.
  EXPECT_EQ(update(1, "complete", "done"), error_reply("目标或执行已变化，请重新读取目标"));

  // A run that is no longer running and a run that does not exist are refused even for a plain
  // read, each with its own message.
  add_run("run-stopped", "cancelled");
  EXPECT_EQ(goal(R"({"action":"get"})", "run-stopped"), error_reply(goal_plane::kRunStopped));
  EXPECT_EQ(goal(R"({"action":"get"})", "run-missing"), error_reply("执行记录不存在"));
  // Eight goal calls were made: six updates, of which one succeeded, and two reads. A refused goal
  // call publishes as well, unlike a refused question.
  EXPECT_EQ(runtime_->publishes, 8);
}

// ---- the questions plane ----------------------------------------------------

class StoreQuestionsPlaneTest : public StorePlanesTest {
 protected:
  // Both arguments go into the request as they are: `call_key` inside quotes, `questions` as a
  // complete JSON value.
  std::string ask(const std::string& call_key, const std::string& questions, const std::string& run_id = "run-1") {
    return route(R"({"capability":")" + kCapability + R"(","call_key":")" + call_key + R"(","questions":)" +
                     questions + "}",
                 run_id);
  }
  // Counts the rows of the whole table, whatever their run or turn, so zero means that no call of
  // any run was recorded.
  std::int64_t calls() { return number("SELECT COUNT(*) FROM tool_calls"); }
};

TEST_F(StoreQuestionsPlaneTest, SameCallKeyIsRecordedOnceAndCannotChangeItsQuestions) {
  const std::string one = R"({"questions":[{"title":"哪个市场？","options":["A股","基金"]}]})";
  EXPECT_EQ(ask("question:1", one), shown());
  const std::int64_t after_first = revision();
  EXPECT_EQ(ask("question:1", one), shown());
  // The repeated call is answered like the first, but from the existing record, so the store's
  // revision stands still.
  EXPECT_EQ(revision(), after_first) << "the repeated call wrote something";
  EXPECT_EQ(ask("question:1", R"({"questions":[{"title":"别的问题"}]})"), not_shown("同一提问标识不能用于不同问题"));
  EXPECT_EQ(calls(), 1);
  // The record's key is the turn's id, a slash and the call key. The arguments are compared with a
  // parsed and rewritten copy of the request because the stored text has its members in ascending
  // order, options before title.
  EXPECT_EQ(text("SELECT name||'|'||status||'|'||arguments FROM tool_calls WHERE call_id='turn-1/question:1'"),
            "request_user_input_async|completed|" + base::json::to_string(json::parse(one)));
  const json record = json::parse(text("SELECT result FROM tool_calls WHERE call_id='turn-1/question:1'"));
  EXPECT_EQ(record["questions"][0]["title"], "哪个市场？");
  EXPECT_TRUE(record["questions"][0]["native_id"].is_null());
  // Of the three calls, the first and its repetition publish; the one that tried to change the
  // questions does not.
  EXPECT_EQ(runtime_->publishes, 2);
}

TEST_F(StoreQuestionsPlaneTest, RefusalsRecordAndPublishNothing) {
  EXPECT_EQ(ask("question:2", R"({"questions":[{"title":"1"},{"title":"2"},{"title":"3"},{"title":"4"}]})"),
            not_shown("每次请提出 1 至 3 个问题"));
  // An empty list of options is refused, while a question without the member is accepted.
  EXPECT_EQ(ask("question:3", R"({"questions":[{"title":"t","options":[]}]})"),
            not_shown("选项数量应为 1 至 6 个，或省略选项"));
  const auto plain = *tool_protocol::wire::parse_line(ask("question:4", R"("just text")"));
  EXPECT_EQ(plain["isError"], true);
  const std::string plain_text = plain["content"][0]["text"];
  // The reason after the fixed opening is not pinned down, only that there is one.
  EXPECT_TRUE(plain_text.starts_with(questions_plane::kNotDisplayed) &&
              plain_text.size() > questions_plane::kNotDisplayed.size())
      << plain_text;

  // This run is running but has no engine turn, so the question has nothing to be attached to.
  // Adding the turn and then ending the run moves the refusal on to the next check.
  add_thread("thread-2");
  add_run("run-2", "running", "thread-2");
  EXPECT_EQ(ask("question:5", R"({"questions":[{"title":"t"}]})", "run-2"),
            not_shown("无法确认原轮次的模型上下文，未修改原问答"));
  add_turn("run-2", "turn-2", "thread-2");
  ok(db_.execute("UPDATE runs SET status='succeeded',finished_at=2000 WHERE id='run-2'"));
  EXPECT_EQ(ask("question:6", R"({"questions":[{"title":"t"}]})", "run-2"), not_shown("问题不属于正在执行的轮次"));
  // Five refused calls on two runs have left no row behind.
  EXPECT_EQ(calls(), 0);
  EXPECT_EQ(runtime_->publishes, 0);
}

TEST_F(StoreQuestionsPlaneTest, AfterAContinuationQuestionsGoToTheNewTurn) {
  EXPECT_EQ(ask("question:1", R"({"questions":[{"title":"t"}]})"), shown());
  // The new tool host numbers its calls from the start again: the same key
  // is a new question of the new turn, neither refused nor merged.
  ASSERT_TRUE(ok(core::set_run_continuation(store_, "run-1", "turn-1", "turn-1b")));
  EXPECT_EQ(ask("question:1", R"({"questions":[{"title":"另一个问题"}]})"), shown());
  // The first question stays recorded under turn-1 beside the new one under turn-1b, since the
  // turn's id is part of the call_id.
  EXPECT_EQ(calls(), 2);
  EXPECT_EQ(text("SELECT arguments FROM tool_calls WHERE call_id='turn-1b/question:1'"),
            R"({"questions":[{"title":"另一个问题"}]})");
}

TEST_F(StoreQuestionsPlaneTest, TwentyEarlierCallsReachTheLimit) {
  // Keys 0 to 19 are all different, so none of these calls is taken for a repetition and each uses
  // up one of the run's twenty.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(ask("question:" + std::to_string(i), R"({"questions":[{"title":"t)" + std::to_string(i) + R"("}]})"),
              shown());
  }
  EXPECT_EQ(ask("question:20", R"({"questions":[{"title":"t"}]})"),
            not_shown("本轮问题数量已达上限，请根据已有信息继续"));
  EXPECT_EQ(calls(), 20);
}

// The escapes in the request decode to the secret ab"c\d, so redaction has to work on the decoded
// texts. Both columns are checked, since a secret left in either would stay in the store file.
TEST_F(StoreQuestionsPlaneTest, StoredQuestionsHoldTheRedactorsMarkInPlaceOfASecret) {
  runtime_->secrets = {R"(ab"c\d)"};
  EXPECT_EQ(ask("question:1", R"({"questions":[{"title":"key ab\"c\\d?","options":["ab\"c\\d"]}]})"), shown());
  EXPECT_EQ(text("SELECT arguments FROM tool_calls WHERE call_id='turn-1/question:1'"),
            R"({"questions":[{"options":["[已隐藏]"],"title":"key [已隐藏]?"}]})");
  const json record = json::parse(text("SELECT result FROM tool_calls WHERE call_id='turn-1/question:1'"));
  EXPECT_EQ(record["questions"][0]["title"], "key [已隐藏]?");
  EXPECT_EQ(record["questions"][0]["options"], json::array({"[已隐藏]"}));
}

}  // namespace
}  // namespace kestrova::runtime
