// Sending and changing follow-ups on a real conversation store.

#include "kestrova/runtime/conversation/followups.hpp"

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "../profiles/runtime_testing.hpp"
#include "conversation_testing.hpp"
#include "kestrova/base/async/notify.hpp"
#include "kestrova/core/drafts.hpp"
#include "kestrova/core/input_attachments.hpp"
#include "kestrova/core/model_catalog.hpp"

namespace kestrova::runtime {
namespace {

using namespace conversation_testing;
using core::FollowupMode;

class FollowupsTest : public ConversationTest {
 protected:
  // Counts the rows of every thread and status, so a follow-up stored in the wrong place or state
  // still shows up in the number.
  std::int64_t stored_followups() { return number("SELECT COUNT(*) FROM followups"); }
};

TEST_F(FollowupsTest, EachSendCheckRefusesInItsOrderAndStoresNothing) {
  const core::Run run = running();
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string text;
  };
  // Each row adds one more refusing cause, so every row also shows that the
  // causes after it are not looked at.
  const std::vector<Row> rows = {
      {"environment failed", [&] { set_environment(ExecutionEnvironmentState::failed); },
       std::string(followups::kEnvironmentNotReady)},
      {"environment checking", [&] { set_environment(ExecutionEnvironmentState::checking); },
       std::string(followups::kEnvironmentNotReady)},
      {"closing", [&] { runtime->set_closing(); }, std::string(followups::kClosing)},
      {"admission", [&] { admission->refuse("请先登录 Kestrova。"); }, "请先登录 Kestrova。"},
      {"busy", [&] { set_busy("模型配置正在测试，请等待完成或取消测试后发送"); },
       "模型配置正在测试，请等待完成或取消测试后发送"},
  };
  // The rows depend on their order because nothing takes a cause back. At the last one the
  // environment is still checking, the runtime is closing and admission refuses, yet the busy text
  // answers. The checks therefore run in the reverse of the table: busy, admission, closing,
  // environment.
  for (const Row& row : rows) {
    row.arrange();
    // Asks both the bare check and a real send, so that a send which skipped the check or put its
    // own text in place of the refusal would fail here.
    EXPECT_EQ(followups::check_can_send(*runtime).error(), row.text) << row.name;
    auto sent = followups::send_followup(*runtime, followup(run, FollowupMode::queue));
    ASSERT_FALSE(sent) << row.name;
    EXPECT_EQ(sent.error(), row.text) << row.name;
  }
  // One count after the loop covers all rows, since a follow-up stored by any of the five sends
  // would still be there.
  EXPECT_EQ(stored_followups(), 0);
}

TEST_F(FollowupsTest, AGoalFlagIsRefusedBeforeAnyLockIsTaken) {
  const core::Run run = running();
  core::FollowupRequest request = followup(run, FollowupMode::queue);
  request.request.goal = true;
  // This thread keeps the gate while the send runs on another one. A send that locked the gate
  // before looking at the goal flag would still be blocked after the five seconds.
  ExecutionGate::Lock held = runtime->execution_gate().lock();
  auto sent = std::async(std::launch::async, [&] { return followups::send_followup(*runtime, request); });
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the send waited for the gate";
  EXPECT_EQ(sent.get().error(), followups::kGoalFlagRefused);
  EXPECT_EQ(stored_followups(), 0);
}

TEST_F(FollowupsTest, ARepeatAnswersTheFirstFollowupAlsoWhileClosing) {
  const core::Run run = running();
  const core::FollowupRequest request = followup(run, FollowupMode::queue);
  const core::Followup first = ok(followups::send_followup(*runtime, request));
  runtime->set_closing();
  // A new send is refused while closing, so getting the first follow-up back shows that a known
  // request id is looked up before that check. A client that lost the first answer can repeat the
  // request at any time.
  EXPECT_EQ(ok(followups::send_followup(*runtime, request)), first);
  // The copy keeps the client request id and changes only the prompt. The answer is the conflict
  // text and not the closing one, so the comparison of contents also comes before the closing
  // check.
  core::FollowupRequest other = request;
  other.request.prompt = "另一条";
  EXPECT_EQ(followups::send_followup(*runtime, other).error(), "同一跟进请求标识不能用于不同的内容或处理方式");
  EXPECT_EQ(stored_followups(), 1);
}

TEST_F(FollowupsTest, AKnownCredentialIsStoredRedacted) {
  // The credential has to be known before the send: the prompt is redacted on its way into the
  // store, and both places where it occurs are replaced.
  runtime->known_secrets().insert("sk-known-credential-1234");
  const core::Run run = running();
  const core::Followup sent = ok(followups::send_followup(
      *runtime, followup(run, FollowupMode::queue, "密钥 sk-known-credential-1234 和 sk-known-credential-1234。")));
  EXPECT_EQ(sent.request.prompt, "密钥 [REDACTED] 和 [REDACTED]。");
  // The row keeps the request as JSON in a column of its own; reading it directly shows that the
  // credential did not stay behind there while the answer looked redacted.
  EXPECT_EQ(text("SELECT json_extract(original,'$.request.prompt') FROM followups"), sent.request.prompt);
}

TEST_F(FollowupsTest, EightThreadsSendingOneRequestStoreOne) {
  const core::Run run = running();
  const core::FollowupRequest request = followup(run, FollowupMode::steer);
  std::vector<std::future<TextResult<core::Followup>>> sends;
  for (int i = 0; i < 8; ++i) {
    // All eight tasks share one request object, which is const and outlives them because every
    // future is read before the test ends. They differ in nothing, so whichever comes first stores
    // the follow-up and the others count as repeats.
    sends.push_back(std::async(std::launch::async, [&] { return followups::send_followup(*runtime, request); }));
  }
  std::set<std::int64_t> revisions;
  for (auto& send : sends) {
    auto sent = send.get();
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->id, request.request.client_request_id);
    // A repeat must not write to the row: if one of the seven later sends raised the revision, the
    // set would hold more than the single value 1.
    revisions.insert(sent->revision);
  }
  EXPECT_EQ(revisions, std::set<std::int64_t>{1});
  EXPECT_EQ(stored_followups(), 1);
}

TEST_F(FollowupsTest, TwentyOneDistinctSendsStopAtTwenty) {
  const core::Run run = running();
  // The helper gives each call a request id of its own, otherwise these would be repeats and the
  // count would stay at one. Sends 1 to 20 pass, and the 21st is refused without pushing out an
  // older one.
  for (int i = 0; i < 20; ++i) ok(followups::send_followup(*runtime, followup(run, FollowupMode::queue)));
  EXPECT_EQ(followups::send_followup(*runtime, followup(run, FollowupMode::queue)).error(), "最多保留 20 条待处理消息");
  EXPECT_EQ(stored_followups(), 20);
}

TEST_F(FollowupsTest, QueueOnAnIdleThreadDispatchesTheOldestPendingOneAndStartsOneTask) {
  const core::Run run = running();
  const core::Followup older = ok(followups::send_followup(*runtime, followup(run, FollowupMode::queue, "第一条")));
  const core::Followup newer = ok(followups::send_followup(*runtime, followup(run, FollowupMode::queue, "第二条")));
  const core::Followup paused = ok(followups::change_followup(*runtime, newer.id, newer.revision, "pause", {}));
  finish(run, core::RunStatus::succeeded);  // the turn ended without taking the queue

  // The change names the second message, but the first one is older and still pending, so that is
  // the one dispatched, and the second only goes back to pending. Each change passes the revision
  // its predecessor answered, as the store refuses an outdated one.
  const core::Followup queued = ok(followups::change_followup(*runtime, newer.id, paused.revision, "queue", {}));
  EXPECT_EQ(queued.status, "pending");
  const core::Followup dispatched = load_followup(older.id);
  EXPECT_EQ(dispatched.status, "dispatched");
  ASSERT_EQ(started().size(), 1u);
  EXPECT_EQ(started()[0].id, *dispatched.run_id);
  EXPECT_EQ(started()[0].prompt, "第一条");
  EXPECT_EQ(started()[0].status, core::RunStatus::queued);

  // The new run is the thread's active run now: queueing again starts nothing.
  const core::Followup again = ok(followups::change_followup(*runtime, newer.id, queued.revision, "pause", {}));
  ok(followups::change_followup(*runtime, newer.id, again.revision, "queue", {}));
  EXPECT_EQ(started().size(), 1u);
}

TEST_F(FollowupsTest, ASendWakesAWaitingTurnAndLeavesTheChangeForTheNextWait) {
  runtime_testing::Loop loop;
  const core::Run run = running();
  base::Notify& notifier = runtime->followup_notifier();
  auto waiting = std::async(std::launch::async, [&] { loop.run(notifier.notified()); });
  // The send may only come once the waiter is registered. Were it earlier, the wait would end
  // through the change left behind, and the test would not show that a send wakes a turn already
  // waiting.
  ASSERT_TRUE(runtime_testing::eventually([&] { return notifier.waiting() == 1; }));
  ok(followups::send_followup(*runtime, followup(run, FollowupMode::steer)));
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // A turn that was between two waits sees the change at its next wait.
  auto next = std::async(std::launch::async, [&] { loop.run(notifier.notified()); });
  // Nothing is sent between the two waits, so this one can only end through what the single send
  // left behind.
  EXPECT_EQ(next.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(FollowupsTest, AChangedStartupModelHoldsEveryPendingFollowupAndStartsNothing) {
  const core::Run run = running();
  const core::Followup first = ok(followups::send_followup(*runtime, followup(run, FollowupMode::queue)));
  const core::Followup second = ok(followups::send_followup(*runtime, followup(run, FollowupMode::queue)));
  // Another start-up model after a restart; the restart paused both.
  open(config("model-2"));
  finish(run, core::RunStatus::succeeded);
  // Read again after the restart, because the change below must name the current revision and the
  // copy in `second` dates from before the pause.
  const core::Followup paused = load_followup(second.id);
  ok(followups::change_followup(*runtime, second.id, paused.revision, "queue", {}));
  const core::Followup held_first = load_followup(first.id);
  const core::Followup held_second = load_followup(second.id);
  EXPECT_EQ(held_second.status, "paused");
  EXPECT_EQ(held_second.error, std::optional<std::string>(followups::kQueuedModelChanged));
  EXPECT_EQ(held_first.status, "paused");
  EXPECT_TRUE(started().empty());
  // The one run is the finished one: the held queue has not left a run in the store that no task
  // would ever pick up.
  EXPECT_EQ(number("SELECT COUNT(*) FROM runs"), 1);
}

TEST_F(FollowupsTest, ANewVersionOfTheSelectedModelHoldsTheQueueWithTheResolutionText) {
  core::model_catalog::ModelEntry entry = save_custom_model("d7f1c0a2-3b4c-4d5e-8f90-123456789abc");
  const core::ModelConfig model = entry.config;
  const core::Run run = running();
  core::FollowupRequest request = followup(run, FollowupMode::queue);
  request.request.selection = core::ModelSelection{model.id, "v1", std::nullopt, false};
  const core::Followup sent = ok(followups::send_followup(*runtime, request));
  // The profile is fixed when the message is sent, which is why a later version of the model can
  // disagree with it.
  EXPECT_EQ(sent.profile.version, "v1");
  EXPECT_EQ(sent.profile.base_url, "https://api.example.com/v1");

  // The save replaces a version and must name the one it expects to find: v1 gives way to v2,
  // while the follow-up's selection still says v1.
  entry.expected_version = "v1";
  entry.config.version = "v2";
  store([&](core::Store& s) { ok(core::model_catalog::save_model_version_entry(s, std::span(&entry, 1), {})); });
  finish(run, core::RunStatus::succeeded);
  const core::Followup pending = load_followup(sent.id);
  // Queueing is what makes the idle thread try to dispatch. The change itself succeeds; the
  // mismatch of v1 and v2 is recorded on the follow-up as its error instead of being returned.
  ok(followups::change_followup(*runtime, sent.id, pending.revision, "queue", {}));
  const core::Followup held = load_followup(sent.id);
  EXPECT_EQ(held.status, "paused");
  EXPECT_EQ(held.error, std::optional<std::string>("模型配置已更新，请重新选择后发送"));
  EXPECT_TRUE(started().empty());
}

// A queued follow-up's inputs have left the draft for the follow-up: when it
// is dispatched they are checked as they are, here against a restart that
// took the managed Python away.
TEST_F(FollowupsTest, ADispatchedFollowupsOwnInputsAreCheckedAgainstTheModelAndEnvironment) {
  struct Row {
    std::string name;
    bool python_after_restart;
    std::optional<std::string> held;
  };
  const std::vector<Row> rows = {
      {"the managed Python is still there", true, std::nullopt},
      {"the managed Python is gone", false, std::string(submission::kNeedsEnvironment)},
  };
  for (const Row& row : rows) {
    // Every row opens with the full configuration, so the managed Python removed by one row is
    // back for the next.
    open(config());
    const core::Run run = running();
    core::FollowupRequest request = followup(run, FollowupMode::queue);
    // The file is staged under the draft key derived from this very request, so that the send
    // finds it in the draft it belongs to.
    const core::DraftAttachment staged = store([&](core::Store& s) {
      return ok(core::add_draft_attachment(s, core::draft_key_of(request.request), "notes.txt", "text", "text/plain",
                                           "收益表"));
    });
    request.request.attachments.push_back(staged.id);
    const core::Followup sent = ok(followups::send_followup(*runtime, request));
    ProfileConfig restarted = config();
    if (!row.python_after_restart) restarted.managed_python.reset();
    open(restarted);  // the restart paused the follow-up
    finish(run, core::RunStatus::succeeded);
    // Taken per row, so that the dispatch of an earlier row is not counted as this row's.
    const std::size_t before = started().size();

    ok(followups::change_followup(*runtime, sent.id, load_followup(sent.id).revision, "queue", {}));
    const core::Followup after = load_followup(sent.id);
    if (row.held) {
      EXPECT_EQ(after.status, "paused") << row.name;
      EXPECT_EQ(after.error, row.held) << row.name;
      EXPECT_EQ(started().size(), before) << row.name;
    } else {
      EXPECT_EQ(after.status, "dispatched") << row.name;
      EXPECT_EQ(started().size(), before + 1) << row.name;
    }
  }
}

TEST_F(FollowupsTest, ChangesFollowTheStoresRulesAndNameTheirRevision) {
  const core::Run run = running();
  const core::Followup sent = ok(followups::send_followup(*runtime, followup(run, FollowupMode::queue)));
  EXPECT_EQ(followups::change_followup(*runtime, "no-such-id", 1, "pause", {}).error(), followups::kFollowupMissing);
  // Any revision but the stored one is refused, also one ahead of it, so a client cannot change a
  // state it has not seen.
  EXPECT_EQ(followups::change_followup(*runtime, sent.id, sent.revision + 5, "pause", {}).error(),
            "消息状态已改变，请刷新后操作");
  runtime->known_secrets().insert("sk-edit-secret-999");
  // An edit goes through the same redaction as a send and leaves the follow-up paused, so changed
  // text does not run until it is queued again.
  const core::Followup edited =
      ok(followups::change_followup(*runtime, sent.id, sent.revision, "edit", "新的 sk-edit-secret-999"));
  EXPECT_EQ(edited.status, "paused");
  EXPECT_EQ(edited.request.prompt, "新的 [REDACTED]");
  // Queueing and steering are new engine work and are checked like a send.
  admission->refuse("等待行情数据就绪");
  EXPECT_EQ(followups::change_followup(*runtime, sent.id, edited.revision, "steer", {}).error(), "等待行情数据就绪");
  // Admission still refuses here, yet deleting works since it asks nothing of the engine. That the
  // edited revision is still accepted shows that the refused steer did not touch the row.
  EXPECT_TRUE(followups::change_followup(*runtime, sent.id, edited.revision, "delete", {}));
}

}  // namespace
}  // namespace kestrova::runtime
