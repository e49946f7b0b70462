// The follow-up, question and goal commands through the dispatcher, on a
// real store whose turn runner only records the runs it is handed.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "command_modules_testing.hpp"
#include "kestrova/base/async/notify.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/core/followups.hpp"
#include "kestrova/core/goals.hpp"
#include "kestrova/agent/request_id.hpp"
#include "kestrova/runtime/conversation/questions.hpp"
#include "kestrova/runtime/conversation/synchronous_questions.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

using nlohmann::json;
using module_testing::ok;

// Checks follow-up, question and goal commands by their answers, the rows they leave in the store
// and the runs handed to the recording runner. The base fixture supplies the store and the helpers
// that start and finish runs; this class adds builders for follow-up requests and changes, and the
// question fixture below builds on it. Changes to follow-ups and goals carry the revision the
// caller last saw, so the tests pass on the revision from an earlier answer. A run must be
// finished before a test can expect a queued message to start a new one.
class FollowupCommandsTest : public CommandModuleTest {
 protected:
  void SetUp() override { start(); }

  // The outer "request" is the command's argument name, the inner one the composer request itself.
  // Without an id the request keeps the one composer() gave it; a test that looks the follow-up up
  // again passes its own.
  json followup_request(const core::Run& run, std::string mode = "queue", std::string prompt = "再看一下",
                        std::optional<std::string> id = std::nullopt) {
    core::ComposerRequest request = composer(run.thread_id, std::move(prompt));
    if (id) request.client_request_id = *id;
    return {{"request", {{"request", base::json::to_value(request)}, {"mode", mode}, {"run_id", run.id}}}};
  }
  // A request id (a UUID) per name, the same for the whole test.
  std::string fid(const std::string& name) {
    // A UUID is made only when the name is new, so fid("followup-1") gives the same id in the
    // send, the repeat and the lookup.
    auto [it, added] = ids.try_emplace(name);
    if (added) it->second = base::new_uuid_v4();
    return it->second;
  }
  std::map<std::string, std::string> ids;
  std::int64_t stored_followups() { return number("SELECT COUNT(*) FROM followups"); }
  json stored(const std::string& id) { return call("followup_get", {{"requestId", id}}).value; }
  json change(const std::string& id, std::int64_t revision, std::string action,
              std::optional<std::string> prompt = std::nullopt) {
    // The prompt member is left out, not sent as null, when no prompt is given.
    json args{{"id", id}, {"revision", revision}, {"action", std::move(action)}};
    if (prompt) args["prompt"] = *prompt;
    return call("followup_change", std::move(args)).value;
  }
};

TEST_F(FollowupCommandsTest, ASendIsIdempotentAndARefusalSaysWhetherItCanStillRun) {
  const core::Run run = running();
  const json request = followup_request(run, "queue", "再看一下", fid("followup-1"));
  const InvokeOutcome first = call("followup_send", request);
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["id"], fid("followup-1"));
  EXPECT_EQ(first.value["thread_id"], run.thread_id);
  EXPECT_EQ(first.value["status"], "pending");
  const InvokeOutcome again = call("followup_send", request);
  EXPECT_TRUE(again.ok);
  // The repeat answers the whole stored follow-up, equal in every member, and the count below
  // shows that no second row was made.
  EXPECT_EQ(again.value, first.value);
  EXPECT_EQ(stored_followups(), 1);

  // The same id with other content may have run: the client keeps asking.
  const InvokeOutcome other = call("followup_send", followup_request(run, "queue", "另一条", fid("followup-1")));
  // Same id, other prompt. The kind tells the client what it may conclude: "unconfirmed" here,
  // since the id is already taken by a stored message, but "rejected" further down, where nothing
  // ran.
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.value, (json{{"kind", "unconfirmed"}, {"message", "同一跟进请求标识不能用于不同的内容或处理方式"}}));

  // An abandoned id never runs.
  EXPECT_EQ(call("followup_abandon", {{"requestId", fid("followup-2")}}).value, nullptr);
  // This id was abandoned before any send, so the first send under it is already refused.
  const InvokeOutcome abandoned = call("followup_send", followup_request(run, "queue", "再看一下", fid("followup-2")));
  EXPECT_FALSE(abandoned.ok);
  EXPECT_EQ(abandoned.value, (json{{"kind", "rejected"}, {"message", "此请求已放弃，未执行；请使用新的发送请求"}}));

  // Abandoning a stored one answers it and abandons nothing.
  EXPECT_EQ(call("followup_abandon", {{"requestId", fid("followup-1")}}).value, first.value);
  EXPECT_EQ(stored(fid("followup-1")), first.value);
  // An unknown id is a successful lookup with a null value, not an error text.
  EXPECT_EQ(stored("no-such-followup"), nullptr);
  EXPECT_EQ(stored_followups(), 1);

  // Argument failures are plain texts.
  const json refused = call("followup_send", {{"request", json::array()}}).value;
  ASSERT_TRUE(refused.is_string());
  EXPECT_TRUE(refused.get<std::string>().starts_with("invalid args `request` for command `followup_send`: "))
      << refused.dump();
  // Refused and failed commands must also give back their profile lease; none may remain at the
  // end.
  EXPECT_EQ(settled_leases(*profiles, 0), 0u);
}

TEST_F(FollowupCommandsTest, ChangesCheckTheRevisionAndAnUncertainOneCanOnlyBeDeleted) {
  const core::Run run = running();
  const json sent = call("followup_send", followup_request(run, "queue", "再看一下", fid("followup-3"))).value;
  const std::int64_t revision = sent["revision"];
  // The revision is deliberately one the message never had. The lookup after it shows that the
  // refused change wrote nothing.
  EXPECT_EQ(change(fid("followup-3"), revision + 4, "pause"), "消息状态已改变，请刷新后操作");
  EXPECT_EQ(stored(fid("followup-3")), sent);
  EXPECT_EQ(change(fid("followup-3"), revision, "jump"), "跟进消息操作无效");
  EXPECT_EQ(change("no-such-followup", 1, "pause"), "消息不存在");
  // 1.5 is no whole revision, so the call fails while its arguments are read and the text names
  // the argument.
  const json fractional = call("followup_change", {{"id", fid("followup-3")}, {"revision", 1.5}, {"action", "pause"}}).value;
  ASSERT_TRUE(fractional.is_string());
  EXPECT_TRUE(fractional.get<std::string>().starts_with("invalid args `revision` for command `followup_change`: "))
      << fractional.dump();

  // Sets the status straight in the store, as no command used here leads to it.
  store([&](core::Store& s) { ok(s.connection().execute("UPDATE followups SET status='uncertain' WHERE id=?1", fid("followup-3"))); });
  // Read back so that the checks below start from the row as it now stands, and can show that each
  // refused action left it unchanged.
  const json uncertain = stored(fid("followup-3"));
  for (const char* action : {"pause", "queue", "steer"}) {
    EXPECT_EQ(change(fid("followup-3"), uncertain["revision"], action), "引擎接收未确认，不能自动重发；请先核对本轮回复")
        << action;
  }
  EXPECT_EQ(change(fid("followup-3"), uncertain["revision"], "edit", "改一下"), "引擎接收未确认，不能自动重发；请先核对本轮回复");
  EXPECT_EQ(stored(fid("followup-3")), uncertain);
  // Deleting keeps the row: it becomes cancelled and its revision goes up by one, for example from
  // 3 to 4.
  const json deleted = change(fid("followup-3"), uncertain["revision"], "delete");
  EXPECT_EQ(deleted["status"], "cancelled");
  EXPECT_EQ(deleted["revision"], uncertain["revision"].get<std::int64_t>() + 1);
}

TEST_F(FollowupCommandsTest, QueueingAPausedOneOnAnIdleThreadStartsItsRun) {
  const core::Run run = running();
  const json sent = call("followup_send", followup_request(run, "queue", "排队的", fid("followup-4"))).value;
  const json paused = change(fid("followup-4"), sent["revision"], "pause");
  ASSERT_EQ(paused["status"], "paused") << paused.dump();
  finish(run, core::RunStatus::succeeded);
  // The only follow-up is paused, so the end of the run starts nothing. The run counted below
  // therefore comes from the queue action alone.
  EXPECT_EQ(runs->count(), 0u);
  const json queued = change(fid("followup-4"), paused["revision"], "queue");
  ASSERT_TRUE(queued.is_object()) << queued.dump();
  ASSERT_EQ(runs->count(), 1u);
  const json dispatched = stored(fid("followup-4"));
  EXPECT_EQ(dispatched["status"], "dispatched");
  // The follow-up records the id of the run it became, which ties the stored message to the run
  // handed to the runner.
  EXPECT_EQ(dispatched["run_id"], runs->runs[0].id);
  EXPECT_EQ(runs->runs[0].prompt, "排队的");
}

// Adds questions and goals to the follow-up fixture. It inherits from it because answers are
// stored as follow-ups and a resumed goal must give way to a queued one.
class QuestionCommandsTest : public FollowupCommandsTest {
 protected:
  // One asynchronous question of the run; answers its id.
  std::string ask(const core::Run& run, std::string_view item = "item-1") {
    // Registers the question as an agent message would and reads the generated question id from
    // the tool call's stored result. The call id is the item id with a prefix: "item-1" is found
    // under "agent-question/item-1". Two questions in one test therefore need different items.
    const json questions = json::array({{{"title", "哪个市场？"}}});
    auto recorded = runtime::questions::register_questions(
        *rt, run.id, "turn-" + run.id,
        {{"type", "agentMessage"}, {"delivery", "async"}, {"id", item}, {"questions", questions}});
    EXPECT_TRUE(recorded && *recorded);
    return store([&](core::Store& s) {
      return ok(s.connection().query_row("SELECT json_extract(result,'$.questions[0].id') FROM tool_calls WHERE call_id=?1",
                                         [](const core::Row& row) { return row.text(0); },
                                         "agent-question/" + std::string(item)));
    });
  }
  // Takes the last goal listed for the thread. The thread must have one, since back() on an empty
  // list is undefined; the tests start such runs with running(std::nullopt, true).
  core::Goal goal_of(const std::string& thread) {
    auto goals = store([&](core::Store& s) { return ok(core::thread_goals(s.connection(), thread)); });
    return goals.back();
  }
  json goal_change(const core::Goal& goal, std::int64_t revision, std::string action) {
    return call("goal_change", {{"id", goal.id}, {"revision", revision}, {"action", std::move(action)}}).value;
  }
};

TEST_F(QuestionCommandsTest, AnAnswerIsTakenOnceAndALateOneExpires) {
  const core::Run run = running();
  const std::string question = ask(run);
  const InvokeOutcome first = call("question_answer", {{"run", run.id}, {"question", question}, {"answer", "A股"}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  // The prompt quotes the question's title after "> ", then has an empty line and the answer, so
  // the text makes sense on its own as a message.
  EXPECT_EQ(first.value, (json{{"status", "pending"}, {"prompt", "> 哪个市场？\n\nA股"}}));
  EXPECT_EQ(call("question_answer", {{"run", run.id}, {"question", question}, {"answer", "基金"}}).value,
            "此问题已提交其他回答");

  const core::Run other = running();
  const std::string late = ask(other, "item-2");
  // The run ends before its question is answered, which turns the answer into an expired one. The
  // prompt is still composed and returned.
  finish(other, core::RunStatus::succeeded);
  EXPECT_EQ(call("question_answer", {{"run", other.id}, {"question", late}, {"answer", "港股"}}).value,
            (json{{"status", "expired"}, {"prompt", "> 哪个市场？\n\n港股"}}));
  // Three answers were given but one follow-up exists: the differing second answer and the expired
  // one stored nothing.
  EXPECT_EQ(number("SELECT COUNT(*) FROM followups"), 1);
}

TEST_F(QuestionCommandsTest, AWaitingSynchronousTurnWakesOnTheAnswer) {
  const core::Run run = running();
  runtime::synchronous_questions::PendingQuestions pending;
  const json params{{"threadId", "engine-" + run.thread_id},
                    {"turnId", "turn-" + run.id},
                    {"itemId", "call-1"},
                    {"questions", json::array({{{"id", "q1"}, {"question", "哪个市场？"}}})}};
  // The synchronous form of a question: it is registered with a pending set and the engine's
  // request id. Its tool call is stored under "user-input/" plus the item id, which is how the
  // question id is read below.
  auto registered = runtime::synchronous_questions::register_question(*rt, pending, run.id, "turn-" + run.id,
                                                                       agent::RequestId(std::uint64_t{7}), params);
  ASSERT_TRUE(registered) << registered.error();
  const std::string question = store([&](core::Store& s) {
    return ok(s.connection().query_row("SELECT json_extract(result,'$.questions[0].id') FROM tool_calls WHERE call_id=?1",
                                       [](const core::Row& row) { return row.text(0); }, "user-input/call-1"));
  });
  // The turn waits on the follow-up notifier, as the turn loop does.
  auto woken = boost::asio::co_spawn(desktop.runtime().executor(), rt->followup_notifier().notified(),
                                     boost::asio::use_future);
  // Waits until the coroutine is really parked on the notifier. Without this the answer could come
  // before the wait began, and the test would not show that it wakes a turn already waiting.
  ASSERT_TRUE(eventually([&] { return rt->followup_notifier().waiting() == 1; }));
  const InvokeOutcome answered = call("question_answer", {{"run", run.id}, {"question", question}, {"answer", "A股"}});
  ASSERT_TRUE(answered.ok) << answered.value.dump();
  // The wait is bounded, so a missing wake-up fails the test after five seconds instead of hanging
  // it.
  EXPECT_EQ(woken.wait_for(5s), std::future_status::ready);
}

TEST_F(QuestionCommandsTest, GoalChangesCheckTheirRevisionAndARepeatIsAnsweredUnchanged) {
  const core::Run run = running(std::nullopt, true);
  const core::Goal goal = goal_of(run.thread_id);
  // The revision is the current one, so the refusal can only be about the action's name.
  EXPECT_EQ(goal_change(goal, goal.revision, "finish"), "未知目标操作");
  EXPECT_EQ(goal_change(goal, goal.revision + 3, "pause"), "目标已变化，请刷新后重试");
  const json paused = goal_change(goal, goal.revision, "pause");
  ASSERT_TRUE(paused.is_object()) << paused.dump();
  EXPECT_EQ(paused["status"], "paused");
  EXPECT_EQ(paused["revision"], goal.revision + 1);
  const std::int64_t store_revision = number("SELECT revision FROM metadata WHERE id=1");
  // Repeats the pause with the revision from before it. If the goal went from 1 to 2, this sends 1
  // again and still gets the paused goal at 2, not the "changed" text, so a client that missed the
  // first answer can simply retry.
  EXPECT_EQ(goal_change(goal, goal.revision, "pause"), paused);
  // The store's own revision has not moved, so the repeat wrote no change.
  EXPECT_EQ(number("SELECT revision FROM metadata WHERE id=1"), store_revision);
  EXPECT_EQ(call("goal_change", {{"id", "no-such-goal"}, {"revision", 1}, {"action", "pause"}}).value, "目标不存在");
}

TEST_F(QuestionCommandsTest, ResumingRunsAQueuedFollowupFirstAndABlockedGoalCanBeCleared) {
  const core::Run run = running(std::nullopt, true);
  const json queued = call("followup_send", followup_request(run, "queue", "排队的", fid("followup-5"))).value;
  ASSERT_EQ(queued["status"], "pending") << queued.dump();
  const core::Goal goal = goal_of(run.thread_id);
  const json paused = goal_change(goal, goal.revision, "pause");
  finish(run, core::RunStatus::succeeded);
  // The goal object is the one read before the pause and supplies only the id; the revision must
  // come from the pause's answer.
  const json resumed = goal_change(goal, paused["revision"], "resume");
  EXPECT_EQ(resumed["status"], "active") << resumed.dump();
  // Exactly one run starts, and it carries the queued message's prompt: the user's waiting message
  // goes ahead of a run for the goal itself.
  ASSERT_EQ(runs->count(), 1u);
  EXPECT_EQ(runs->runs[0].prompt, "排队的");
  EXPECT_EQ(call("followup_get", {{"requestId", fid("followup-5")}}).value["run_id"], runs->runs[0].id);

  const core::Run second = running();
  const core::Run third = running(std::nullopt, true);
  const core::Goal active = goal_of(third.thread_id);
  // The goal is blocked by calling the agent's update on the store directly, in the name of the
  // run that works on it; goal_change is only used for the step under test.
  const core::Goal blocked = store([&](core::Store& s) {
    return ok(core::goals::agent_update_goal(s, third.id, active.id, active.revision, "blocked", "卡住了"));
  });
  ASSERT_EQ(blocked.status, "blocked");
  // Uses the revision returned by the blocking update, because the one read before it may be out
  // of date.
  const json cleared = goal_change(blocked, blocked.revision, "clear");
  EXPECT_EQ(cleared["status"], "cleared") << cleared.dump();
  (void)second;
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
