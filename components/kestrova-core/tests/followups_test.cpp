// Follow-ups: storing them idempotently with their attachments, the user's
// changes, the steer hand-over, dispatch as a new run, and the pause at
// opening.

#include <kestrova/core/conversation_items.hpp>
#include <kestrova/core/followup_inputs.hpp>
#include <kestrova/core/followups.hpp>
#include <kestrova/core/input_attachments.hpp>

#include <kestrova/base/ids.hpp>
#include <kestrova/base/json.hpp>

#include "store_fixtures.hpp"

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

using testing::failure_text;
using testing::ok;

// Starts from a thread t1 whose run r1 is running in turn-1. That is the state in which a
// follow-up is accepted; the request helper fills in these ids, and the steer hand-over is checked
// against this turn.
class FollowupsTest : public ::testing::Test {
 protected:
  testing::OpenedStore opened;
  Store& store = opened.store;
  Connection& db = store.connection();
  ModelProfile profile = *base::json::read<ModelProfile>(testing::kProfileJson);

  void SetUp() override {
    testing::insert_thread(db, "t1");
    testing::insert_run(db, "r1", "t1", "running");
    testing::insert_turn(db, "t1", "r1", "turn-1");
  }

  // Each call draws a new request id, so two calls make two follow-ups. To repeat a request, a
  // test has to send the same object again.
  FollowupRequest request(std::string prompt = "再看看", FollowupMode mode = FollowupMode::queue,
                          std::vector<std::string> attachments = {}) {
    FollowupRequest r;
    r.request.client_request_id = base::new_uuid_v4();
    r.request.thread_id = "t1";
    r.request.workspace_id = "workspace-default";
    r.request.prompt = std::move(prompt);
    r.request.attachments = std::move(attachments);
    r.run_id = "r1";
    r.mode = mode;
    return r;
  }
  // The key names the draft that owns the attachment: by default the thread's own, or one such as
  // "new:workspace-default" for a thread not yet made.
  std::string stage(std::string_view name, std::string_view content = "x", std::string_view key = "t1") {
    return ok(add_draft_attachment(store, key, name, "text", "text/plain", content)).id;
  }
  std::int64_t revision() { return ok(store.metadata_revision()); }
  std::int64_t count(std::string_view table) {
    return testing::query_int(db, "SELECT count(*) FROM " + std::string(table));
  }
};

TEST_F(FollowupsTest, EnqueueIsIdempotentAndTakesTheAttachments) {
  const std::string a = stage("a.md");
  const FollowupRequest sent = request("看附件", FollowupMode::queue, {a});
  const std::int64_t before = revision();
  const Followup stored = ok(enqueue_followup(store, sent, profile));
  EXPECT_EQ(stored.status, "pending");
  EXPECT_EQ(stored.revision, 1);
  EXPECT_EQ(stored.anchor_run_id, "r1");
  EXPECT_EQ(revision(), before + 1);
  EXPECT_TRUE(ok(draft_attachments(store, "t1")).empty());
  EXPECT_EQ(ok(followup_attachments(store, stored.id)).at(0).name, "a.md");

  // The repeated request still names an attachment that has left the draft, so it must be
  // recognised as a repeat before attachments are taken. It returns the stored row and does not
  // raise the revision.
  EXPECT_EQ(ok(enqueue_followup(store, sent, profile)), stored);
  EXPECT_EQ(revision(), before + 1);
  FollowupRequest changed = sent;
  // The id may not carry anything else: a new mode or a new prompt under it is refused, not
  // treated as an update.
  changed.mode = FollowupMode::steer;
  EXPECT_EQ(failure_text(enqueue_followup(store, changed, profile)),
            "同一跟进请求标识不能用于不同的内容或处理方式");
  changed = sent;
  changed.request.prompt = "别的";
  EXPECT_EQ(failure_text(enqueue_followup(store, changed, profile)),
            "同一跟进请求标识不能用于不同的内容或处理方式");
}

TEST_F(FollowupsTest, EnqueueRefusals) {
  testing::insert_thread(db, "t-idle");
  ok(db.execute("INSERT INTO abandoned_submissions VALUES('5e2b1c3d-0000-4000-8000-000000000001')"));
  struct Case {
    std::string name;
    std::function<void(FollowupRequest&)> change;
    std::string expected;
  };
  // Each case spoils one field of a request that would otherwise be accepted. "r1" is refused as
  // an id just like other text that is not a UUID. The eleven inputs name no staged attachment,
  // yet the count is what gets reported, so it is checked first.
  const std::vector<Case> cases = {
      {"bad id", [](FollowupRequest& r) { r.request.client_request_id = "not-a-uuid"; }, "跟进请求标识无效"},
      {"abandoned", [](FollowupRequest& r) { r.request.client_request_id = "5e2b1c3d-0000-4000-8000-000000000001"; },
       "此请求已放弃，未执行；请使用新的发送请求"},
      {"run id as request id", [](FollowupRequest& r) { r.request.client_request_id = "r1"; }, "跟进请求标识无效"},
      {"no active run", [](FollowupRequest& r) { r.request.thread_id = "t-idle"; }, "本轮已结束，草稿已保留，请再次发送"},
      {"other run", [](FollowupRequest& r) { r.run_id = "r-old"; }, "只能向正在研究的当前会话发送跟进消息"},
      {"other workspace", [](FollowupRequest& r) { r.request.workspace_id = "w2"; }, "跟进消息的会话或项目无效"},
      {"retry", [](FollowupRequest& r) { r.request.retry_of = "r1"; }, "跟进消息的会话或项目无效"},
      {"blank", [](FollowupRequest& r) { r.request.prompt = "  "; }, "内容为空、过长或包含无效字符"},
      {"eleven inputs", [](FollowupRequest& r) { r.request.attachments.assign(11, "x"); }, "最多发送 10 个附件"},
  };
  for (const Case& c : cases) {
    FollowupRequest r = request();
    c.change(r);
    EXPECT_EQ(failure_text(enqueue_followup(store, r, profile)), c.expected) << c.name;
  }
  EXPECT_EQ(count("followups"), 0);

  // An id a run already used.
  FollowupRequest reused = request();
  // A request id may not serve a run and a follow-up at once, because a dispatched follow-up
  // passes its id on as the run's client_request_id.
  ok(db.execute("UPDATE runs SET client_request_id=?1 WHERE id='r1'", reused.request.client_request_id));
  EXPECT_EQ(failure_text(enqueue_followup(store, reused, profile)), "请求标识已用于执行");
  // A cancelling run still counts as the thread's current one, hence not the text for a finished
  // run, but it takes no more messages.
  ok(db.execute("UPDATE runs SET status='cancelling' WHERE id='r1'"));
  EXPECT_EQ(failure_text(enqueue_followup(store, request(), profile)), "只能向正在研究的当前会话发送跟进消息");
}

TEST_F(FollowupsTest, AttachmentsMustComeFromTheThreadDraft) {
  const std::string elsewhere = stage("e.md", "e", "new:workspace-default");
  const std::string own = stage("own.md");
  // The valid attachment is listed first, so the refusal of the second must also undo whatever was
  // done for it.
  EXPECT_EQ(failure_text(enqueue_followup(store, request("看", FollowupMode::queue, {own, elsewhere}), profile)),
            "附件不属于本次草稿");
  // Nothing stays: the follow-up, its inputs and the draft are as before.
  EXPECT_EQ(count("followups"), 0);
  EXPECT_EQ(count("followup_inputs"), 0);
  EXPECT_EQ(ok(draft_attachments(store, "t1")).size(), 1u);
}

TEST_F(FollowupsTest, TwentyUnfinishedAtMost) {
  for (int i = 0; i < 20; ++i) ok(enqueue_followup(store, request(), profile));
  EXPECT_EQ(failure_text(enqueue_followup(store, request(), profile)), "最多保留 20 条待处理消息");
  // Deleting one frees a place, as a cancelled follow-up no longer counts as unfinished.
  const Followup first = ok(pending_followups(db, "t1")).front();
  ok(resend_followup(store, first.id, first.revision, "delete", std::nullopt));
  ok(enqueue_followup(store, request(), profile));
}

TEST_F(FollowupsTest, SteerKeepsTheRunsModel) {
  ModelProfile other = profile;
  other.model = "m2";
  // A steer joins the run in progress and cannot change its model, while a queued message becomes
  // a run of its own and may bring another.
  EXPECT_EQ(failure_text(enqueue_followup(store, request("引导", FollowupMode::steer), other)),
            "引导沿用本轮模型参数，请恢复当前模型后发送");
  ok(enqueue_followup(store, request("排队", FollowupMode::queue), other));
  ok(enqueue_followup(store, request("引导", FollowupMode::steer), profile));
}

TEST_F(FollowupsTest, ResendActions) {
  const Followup f = ok(enqueue_followup(store, request(), profile));
  // The caller must name the revision it last saw. Another number is refused, which keeps one
  // change from overwriting an unseen one.
  EXPECT_EQ(failure_text(resend_followup(store, f.id, f.revision + 1, "pause", std::nullopt)),
            "消息状态已改变，请刷新后操作");
  EXPECT_EQ(failure_text(resend_followup(store, f.id, f.revision, "edit", std::nullopt)), "缺少消息正文");
  EXPECT_EQ(failure_text(resend_followup(store, f.id, f.revision, "jump", std::nullopt)), "跟进消息操作无效");
  // The refused calls left the revision at 1, so this edit makes it 2. An edit also pauses the
  // message; the steer below sets it to pending again.
  const Followup edited = ok(resend_followup(store, f.id, f.revision, "edit", "改过"));
  EXPECT_EQ(edited.status, "paused");
  EXPECT_EQ(edited.request.prompt, "改过");
  EXPECT_EQ(edited.revision, 2);
  const Followup steered = ok(resend_followup(store, f.id, edited.revision, "steer", std::nullopt));
  EXPECT_EQ(steered.mode, FollowupMode::steer);
  EXPECT_EQ(steered.status, "pending");

  // Set by SQL, so the revision stays at steered.revision. An uncertain message may already have
  // reached the engine and sending it again could deliver it twice, so of the actions tried here
  // deletion alone goes through.
  ok(db.execute("UPDATE followups SET status='uncertain' WHERE id=?1", f.id));
  for (const char* action : {"edit", "pause", "queue", "steer"}) {
    EXPECT_EQ(failure_text(resend_followup(store, f.id, steered.revision, action, "x")),
              "引擎接收未确认，不能自动重发；请先核对本轮回复")
        << action;
  }
  EXPECT_EQ(ok(resend_followup(store, f.id, steered.revision, "delete", std::nullopt)).status, "cancelled");
  EXPECT_EQ(failure_text(resend_followup(store, "missing", 1, "delete", std::nullopt)), "跟进消息不存在");
}

TEST_F(FollowupsTest, SteerHandOver) {
  const std::string a = stage("a.md", "a");
  const std::string b = stage("b.md", "b");
  const Followup f = ok(enqueue_followup(store, request("补充", FollowupMode::steer, {a, b}), profile));
  // Taking a steer also marks it as sending, which is why the second call finds nothing although
  // the first has not been confirmed.
  const auto sending = ok(begin_steer_delivery(store, "r1"));
  ASSERT_TRUE(sending);
  EXPECT_EQ(sending->status, "sending");
  EXPECT_FALSE(ok(begin_steer_delivery(store, "r1")));

  // A confirmation for another turn is refused and leaves the message in sending, so the right one
  // can still come.
  EXPECT_EQ(failure_text(finish_steer(store, f.id, "turn-other", std::nullopt, false)), "引导确认不属于当前轮次");
  EXPECT_EQ(ok(load_followup(db, f.id))->status, "sending");

  // Delivery adds the message to the run as an item, its text followed by the attachment names.
  ok(finish_steer(store, f.id, "turn-1", std::nullopt, false));
  EXPECT_EQ(ok(load_followup(db, f.id))->status, "delivered");
  EXPECT_EQ(testing::query_text(db, "SELECT content FROM conversation_items WHERE source_id LIKE 'followup/%'"),
            "补充\n\n附件：a.md、b.md");
  // A repeated confirmation is accepted but must not add a second item.
  ok(finish_steer(store, f.id, "turn-1", std::nullopt, false));
  EXPECT_EQ(count("conversation_items"), 1);

  // The item id leads back to the follow-up's attachments, in the order they were sent.
  const std::string item = testing::query_text(db, "SELECT id FROM conversation_items");
  const auto inputs = ok(user_item_source(store, "r1", item));
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[1].name, "b.md");
}

TEST_F(FollowupsTest, SteerOutcomesAndSettling) {
  const Followup a = ok(enqueue_followup(store, request("一", FollowupMode::steer), profile));
  const Followup b = ok(enqueue_followup(store, request("二", FollowupMode::steer), profile));
  const Followup c = ok(enqueue_followup(store, request("三", FollowupMode::queue), profile));
  // This takes a, the earlier of the two steers; b follows once a is out of the way. The queued c
  // is not taken.
  ok(begin_steer_delivery(store, "r1"));
  // An error text means the steer did not arrive, so it is paused and a later confirmation is
  // refused.
  ok(finish_steer(store, a.id, "turn-1", "没送到", false));
  EXPECT_EQ(ok(load_followup(db, a.id))->status, "paused");
  EXPECT_EQ(failure_text(finish_steer(store, a.id, "turn-1", std::nullopt, false)), "引导消息状态已改变");

  ok(begin_steer_delivery(store, "r1"));  // b is sending now
  const std::int64_t before_settling = revision();
  // The run ends while b is still unconfirmed, so b becomes uncertain. c keeps waiting, as it
  // needs a run of its own.
  ok(settle_followups_after_run(db, "r1"));
  EXPECT_EQ(revision(), before_settling + 1);
  ok(settle_followups_after_run(db, "r1"));  // nothing left to settle
  EXPECT_EQ(revision(), before_settling + 2);
  const Followup settled = *ok(load_followup(db, b.id));
  EXPECT_EQ(settled.status, "uncertain");
  EXPECT_EQ(settled.error, followup_errors::kSteerUnconfirmed);
  EXPECT_EQ(ok(load_followup(db, c.id))->status, "pending");
}

TEST_F(FollowupsTest, DispatchMakesARun) {
  const std::string a = stage("a.md");
  // The empty prompt is accepted because of the attachment, and the run gets a fixed text in its
  // place.
  const Followup f = ok(enqueue_followup(store, request("", FollowupMode::queue, {a}), profile));
  const Followup steer = ok(enqueue_followup(store, request("引导", FollowupMode::steer), profile));
  // Being pending is not enough for dispatch; a steer is refused even so.
  EXPECT_EQ(failure_text(dispatch_followup(store, steer.id)), "消息尚未恢复排队");
  // The run is ended by SQL alone, so nothing settles the follow-ups and f is still pending.
  ok(db.execute("UPDATE runs SET status='succeeded' WHERE id='r1'"));

  const core::Run run = ok(dispatch_followup(store, f.id));
  EXPECT_EQ(run.prompt, kEmptyPromptRunText);
  // The follow-up's id becomes the request id of the run and of its submission, which ties the
  // three rows together.
  EXPECT_EQ(run.client_request_id, f.id);
  EXPECT_EQ(ok(run_attachments(store, run.id)).at(0).id, a);
  EXPECT_EQ(testing::query_text(db, "SELECT run_id FROM submissions WHERE request_id='" + f.id + "'"), run.id);
  const Followup dispatched = *ok(load_followup(db, f.id));
  EXPECT_EQ(dispatched.status, "dispatched");
  EXPECT_EQ(dispatched.run_id, run.id);
  // The status has moved on to dispatched, so a second call cannot start another run.
  EXPECT_EQ(failure_text(dispatch_followup(store, f.id)), "消息尚未恢复排队");
}

TEST_F(FollowupsTest, SynchronousQuestionAnswers) {
  const Followup sent = ok(enqueue_followup(store, request("答一", FollowupMode::steer), profile));
  const Followup waiting = ok(enqueue_followup(store, request("答二", FollowupMode::steer), profile));
  testing::insert_tool_call(db, "r1", "q1", "running");
  // The link is the id: a question in the tool call's result has the same id as the follow-up that
  // answers it.
  ok(db.execute("UPDATE tool_calls SET name='request_user_input',result=?1 WHERE call_id='q1'",
                R"({"questions":[{"id":")" + sent.id + R"("},{"id":")" + waiting.id + R"("}]})"));
  // Answers to a synchronous question are not steered by the polling path.
  EXPECT_FALSE(ok(begin_steer_delivery(store, "r1")));
  // One answer is put in sending by hand and the other left pending, so closing the question shows
  // both outcomes: the first counts as delivered, the second is paused as not sent.
  ok(db.execute("UPDATE followups SET status='sending' WHERE id=?1", sent.id));

  ok(answer_sync_question(store, "r1", "turn-1", "q1", true));
  EXPECT_EQ(ok(load_followup(db, sent.id))->status, "delivered");
  const Followup paused = *ok(load_followup(db, waiting.id));
  EXPECT_EQ(paused.status, "paused");
  EXPECT_EQ(paused.error, followup_errors::kAnswerNotSent);
  const std::int64_t after = ok(store.metadata_revision());
  ok(answer_sync_question(store, "r1", "turn-1", "q1", true));  // already closed
  EXPECT_EQ(ok(store.metadata_revision()), after);

  testing::insert_tool_call(db, "r1", "q2", "running");
  // A result without a questions list gives no follow-ups to match. That is reported as an invalid
  // record, apart from a call id that does not exist.
  ok(db.execute("UPDATE tool_calls SET name='request_user_input',result='{}' WHERE call_id='q2'"));
  EXPECT_EQ(failure_text(answer_sync_question(store, "r1", "turn-1", "q2", true)), "问题记录无效");
  EXPECT_EQ(failure_text(answer_sync_question(store, "r1", "turn-1", "q-none", true)), "同步问题不存在");
}

TEST_F(FollowupsTest, OpeningPausesWhatWasWaiting) {
  const Followup waiting = ok(enqueue_followup(store, request("一", FollowupMode::steer), profile));
  const Followup sending = ok(enqueue_followup(store, request("二", FollowupMode::steer), profile));
  ok(db.execute("UPDATE followups SET status='sending' WHERE id=?1", sending.id));
  // Copied before the store is moved away, since the same database is opened twice more below.
  const auto database = opened.database;
  const std::int64_t at_close = revision();
  { Store closed = std::move(opened.store); }
  // The old store was destroyed at the end of the block above. The fixture's store and the helpers
  // that use it now refer to a moved-from object, so the rest goes through reopened.
  Store reopened = ok(Store::open(database));
  // The repair of the running run raises it once, the follow-up pause once;
  // no goal is active and no artifact waits, so the other steps add nothing.
  EXPECT_EQ(ok(reopened.metadata_revision()), at_close + 2);
  const Followup paused = *ok(load_followup(reopened.connection(), waiting.id));
  EXPECT_EQ(paused.status, "paused");
  EXPECT_EQ(paused.error, followup_errors::kPreviousSessionExited);
  // This one was under way when the store closed and may have arrived, so it is uncertain and not
  // merely paused.
  EXPECT_EQ(ok(load_followup(reopened.connection(), sending.id))->status, "uncertain");

  // An opening that finds nothing waiting still raises the change revision
  // once, and changes no other row.
  const std::int64_t after = ok(reopened.metadata_revision());
  auto before_rows = testing::all_rows(reopened.connection());
  { Store closed = std::move(reopened); }
  Store again = ok(Store::open(database));
  EXPECT_EQ(ok(again.metadata_revision()), after + 1);
  auto after_rows = testing::all_rows(again.connection());
  // The metadata table holds the raised revision, so it is left out of the comparison.
  before_rows.erase("metadata");
  after_rows.erase("metadata");
  EXPECT_EQ(before_rows, after_rows);
}

}  // namespace
}  // namespace kestrova::core
