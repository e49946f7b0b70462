// Accepting composer requests as runs exactly once per request id, their
// attachments, goals and retries, and abandoned ids.

#include <kestrova/core/followups.hpp>
#include <kestrova/core/input_attachments.hpp>
#include <kestrova/core/submissions.hpp>

#include <kestrova/base/ids.hpp>
#include <kestrova/base/json.hpp>

#include "store_fixtures.hpp"

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

using testing::failure_text;
using testing::ok;

// Members initialise in declaration order, and store, db and the calls in the tests all lead back
// to opened, so opened has to stay first. GoogleTest builds a new fixture object per test, and the
// absolute row counts below (one run, one thread) rely on starting without earlier submissions.
class SubmissionsTest : public ::testing::Test {
 protected:
  testing::OpenedStore opened;
  Store& store = opened.store;
  Connection& db = store.connection();
  ModelProfile profile = *base::json::read<ModelProfile>(testing::kProfileJson);

  // A minimal request for a thread that does not exist yet: no thread, topic or draft id is set.
  // The request id is new on each call, so two calls give two separate submissions; a test that
  // wants a repeat must reuse or copy the returned object.
  ComposerRequest new_thread(std::string prompt = "研究一下") {
    ComposerRequest r;
    r.client_request_id = base::new_uuid_v4();
    r.workspace_id = "workspace-default";
    r.prompt = std::move(prompt);
    return r;
  }
  // Stores a text attachment in the draft named by key and returns its id. The key must be the one
  // acceptance works out from the request that later lists the id, otherwise the attachment is
  // refused as not belonging there.
  std::string stage(std::string_view key, std::string_view content = "x") {
    return ok(add_draft_attachment(store, key, base::new_uuid_v4(), "text", "text/plain", content)).id;
  }
  // A table name cannot be bound as an SQL parameter, so it is joined into the text; callers pass
  // literal table names.
  std::int64_t count(std::string_view table) {
    return testing::query_int(db, "SELECT count(*) FROM " + std::string(table));
  }
  // Rows of the tables an acceptance writes, to show that a refusal wrote none.
  std::int64_t written() {
    // A single sum is enough for a refusal check: take it before the call, compare after.
    // Abandoned ids and draft attachments are not part of it.
    return count("threads") + count("runs") + count("submissions") + count("run_attachments") +
           count("thread_topics");
  }
};

TEST_F(SubmissionsTest, AcceptedOnceAndComparedFieldByField) {
  const ComposerRequest request = new_thread();
  const CreatedRun first = ok(accept_submission(store, request, profile));
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.run.status, RunStatus::queued);
  // The repeat is not an error: it answers the run made the first time with created false, so a
  // client can resend after losing a reply.
  const CreatedRun again = ok(accept_submission(store, request, profile));
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.run.id, first.run.id);
  EXPECT_EQ(count("runs"), 1);
  EXPECT_EQ(count("threads"), 1);
  // Two layers are opened here: ok() unwraps the store result, and the arrow reads the optional
  // run inside it.
  EXPECT_EQ(ok(run_for_request(db, request.client_request_id))->id, first.run.id);

  const std::int64_t before = written();
  // The copy keeps the request id, so the changed prompt is the single difference and must be
  // refused, not treated as a repeat.
  ComposerRequest other = request;
  other.prompt = "别的";
  EXPECT_EQ(failure_text(accept_submission(store, other, profile)), kSubmissionReusedMessage);
  // Starts again from the accepted request, so that the model selection is tested without the
  // changed prompt.
  other = request;
  other.selection = ModelSelection{.config_id = "c", .version = "v", .effort = "high", .fast = false};
  EXPECT_EQ(failure_text(accept_submission(store, other, profile)), kSubmissionReusedMessage);
  EXPECT_EQ(written(), before);
}

TEST_F(SubmissionsTest, PayloadIsTheRequestAsReceived) {
  ComposerRequest request = new_thread("  留白  ");
  ok(accept_submission(store, request, profile));
  const std::string payload = testing::query_text(db, "SELECT payload FROM submissions");
  // Unset fields are not written alike: an unset draft_id is left out of the payload, while an
  // unset topic_id appears as null.
  EXPECT_EQ(payload.find("draft_id"), std::string::npos);
  EXPECT_NE(payload.find(R"("topic_id":null)"), std::string::npos);
  EXPECT_NE(payload.find(R"("prompt":"  留白  ")"), std::string::npos);
  // The surrounding blanks survive in the payload but are trimmed from the run's prompt.
  EXPECT_EQ(testing::query_text(db, "SELECT prompt FROM runs"), "留白");
}

TEST_F(SubmissionsTest, Refusals) {
  testing::insert_thread(db, "t1");
  // The second workspace really exists, so the case using it is refused for the mismatch with the
  // thread and not for an unknown workspace.
  ok(db.execute("INSERT INTO workspaces(id,name,created_at) VALUES('w2','二',1)"));
  struct Case {
    std::string name;
    std::function<void(ComposerRequest&)> change;
    std::string expected;
  };
  // A case alters an otherwise acceptable request just enough to meet one refusal, whose exact
  // text is compared.
  const std::vector<Case> cases = {
      {"blank id", [](ComposerRequest& r) { r.client_request_id = " "; }, "内容为空、过长或包含无效字符"},
      {"thread with draft id",
       [](ComposerRequest& r) {
         r.thread_id = "t1";
         r.draft_id = "8d0f3c2a-1b2c-4d5e-8f90-123456789abc";
       },
       std::string(kThreadWithDraftIdMessage)},
      {"thread of another workspace",
       [](ComposerRequest& r) {
         r.thread_id = "t1";
         r.workspace_id = "w2";
       },
       std::string(kThreadOtherWorkspaceMessage)},
      {"missing topic", [](ComposerRequest& r) { r.topic_id = "nope"; }, "主题不存在"},
      {"blank prompt", [](ComposerRequest& r) { r.prompt = " "; }, "内容为空、过长或包含无效字符"},
      {"too long", [](ComposerRequest& r) { r.prompt = std::string(16001, 'a'); }, "内容为空、过长或包含无效字符"},
      {"eleven attachments", [](ComposerRequest& r) { r.attachments.assign(11, "x"); }, "最多发送 10 个附件"},
  };
  // Taken after t1 is inserted, because that thread is counted too.
  const std::int64_t before = written();
  for (const Case& c : cases) {
    ComposerRequest r = new_thread();
    c.change(r);
    EXPECT_EQ(failure_text(accept_submission(store, r, profile)), c.expected) << c.name;
  }
  EXPECT_EQ(written(), before);
  // The upper edge of the prompt length: 16000 letters pass, while the 16001 in the table above
  // are refused.
  ok(accept_submission(store, new_thread(std::string(16000, 'a')), profile));
}

TEST_F(SubmissionsTest, AbandonedAndFollowupIds) {
  const ComposerRequest request = new_thread();
  // No run exists for this id, so the answer is an empty optional. Abandoning twice is allowed and
  // gives the same answer.
  EXPECT_FALSE(ok(abandon_submission(store, request.client_request_id)));
  EXPECT_FALSE(ok(abandon_submission(store, request.client_request_id)));
  EXPECT_EQ(failure_text(accept_submission(store, request, profile)), kRequestAbandonedMessage);

  const ComposerRequest accepted = new_thread();
  const CreatedRun run = ok(accept_submission(store, accepted, profile));
  // An id that already became a run cannot be abandoned; the caller gets that run back instead.
  EXPECT_EQ(ok(abandon_submission(store, accepted.client_request_id))->id, run.run.id);
  // The one row comes from the first id: its second abandon added none, and neither did the
  // accepted id.
  EXPECT_EQ(count("abandoned_submissions"), 1);

  const std::string thread = run.run.thread_id;
  ok(db.execute("INSERT INTO followups(id,thread_id,anchor_run_id,original,request,profile,mode,status) "
                "VALUES('f-1',?1,?2,'{}',?3,?4,'queue','pending')",
                thread, run.run.id, serialize_submission(accepted), testing::kProfileJson));
  // Follow-ups and submissions share one space of ids, so a request may not take the id of a
  // stored follow-up.
  ComposerRequest clash = new_thread();
  clash.client_request_id = "f-1";
  EXPECT_EQ(failure_text(accept_submission(store, clash, profile)), kRequestIsFollowupMessage);
}

TEST_F(SubmissionsTest, NewThreadInTopicTakesTheDraftsAttachments) {
  ok(db.execute("INSERT INTO topics VALUES('topic-1','主题',1)"));
  // A blank prompt is acceptable here because attachments come with it; the run then gets a fixed
  // text as its prompt.
  ComposerRequest request = new_thread(" ");
  request.topic_id = "topic-1";
  request.draft_id = "8d0f3c2a-1b2c-4d5e-8f90-123456789abc";
  // The draft's key spells out workspace, topic and draft id in this order, matching the three
  // fields set on the request.
  const std::string key = "new:workspace-default:topic:topic-1:draft:8d0f3c2a-1b2c-4d5e-8f90-123456789abc";
  // Staged as "b" then "a", so the check of the first sent id follows the request's order, not the
  // order of the contents.
  request.attachments = {stage(key, "b"), stage(key, "a")};
  const CreatedRun created = ok(accept_submission(store, request, profile));
  EXPECT_EQ(created.run.prompt, kEmptyPromptRunText);
  EXPECT_EQ(testing::query_text(db, "SELECT topic_id FROM thread_topics"), "topic-1");
  const auto sent = ok(run_attachments(store, created.run.id));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].id, request.attachments[0]);
  EXPECT_TRUE(ok(draft_attachments(store, key)).empty());

  // A goal needs text even with attachments.
  ComposerRequest goal = new_thread(" ");
  goal.goal = true;
  goal.attachments = {stage("new:workspace-default")};
  EXPECT_EQ(failure_text(accept_submission(store, goal, profile)), "内容为空、过长或包含无效字符");
  // The refusal leaves the staged file in its draft, ready for a corrected request.
  EXPECT_EQ(ok(draft_attachments(store, "new:workspace-default")).size(), 1u);
}

TEST_F(SubmissionsTest, AttachmentTotalsAndOwnership) {
  constexpr std::size_t kMiB = 1048576;
  const std::string key = "new:workspace-default";
  ComposerRequest exact = new_thread();
  // Three files of 16 MiB and one of 2 MiB make exactly 50 MiB, the largest total accepted. The
  // letter varies with i so that the contents differ.
  for (int i = 0; i < 3; ++i) exact.attachments.push_back(stage(key, std::string(16 * kMiB, 'a' + i)));
  exact.attachments.push_back(stage(key, std::string(2 * kMiB, 'z')));
  ok(accept_submission(store, exact, profile));

  EXPECT_EQ(count("run_attachments"), 4);

  // Only a retry can carry more than a draft holds: the retried run's files
  // count towards the same bound.
  const core::Run sent_run = ok(run_for_request(db, exact.client_request_id)).value();
  const CreatedRun sent{.run = sent_run, .created = false};
  ok(db.execute("UPDATE runs SET status='failed' WHERE id=?1", sent.run.id));
  ComposerRequest over;
  over.client_request_id = base::new_uuid_v4();
  over.thread_id = sent.run.thread_id;
  over.workspace_id = "workspace-default";
  over.prompt = "重试";
  over.retry_of = sent.run.id;
  // The three old files hold 48 MiB and the new one 2 MiB plus one byte, so the total passes the
  // bound by a single byte. The new file is staged under the thread's id, the draft key of an
  // existing thread.
  over.attachments = {exact.attachments[0], exact.attachments[1], exact.attachments[2],
                      stage(sent.run.thread_id, std::string(2 * kMiB + 1, 'y'))};
  const std::int64_t before = written();
  EXPECT_EQ(failure_text(accept_submission(store, over, profile)), "附件总量超过 50 MiB");
  EXPECT_EQ(written(), before);
  EXPECT_EQ(ok(draft_attachments(store, sent.run.thread_id)).size(), 1u);

  ComposerRequest foreign = new_thread();
  // This key names a draft id while the request carries none, so the file belongs to another draft
  // of the same workspace.
  foreign.attachments = {stage("new:workspace-default:draft:8d0f3c2a-1b2c-4d5e-8f90-123456789abc")};
  EXPECT_EQ(failure_text(accept_submission(store, foreign, profile)), kAttachmentNotSentHereMessage);
}

TEST_F(SubmissionsTest, RetrySendsTheRetriedRunsAttachmentsAgain) {
  ComposerRequest first = new_thread("第一次");
  first.attachments = {stage("new:workspace-default", "a")};
  const CreatedRun original = ok(accept_submission(store, first, profile));
  ok(db.execute("UPDATE runs SET status='failed' WHERE id=?1", original.run.id));

  ComposerRequest retry;
  retry.client_request_id = base::new_uuid_v4();
  retry.thread_id = original.run.thread_id;
  retry.workspace_id = "workspace-default";
  retry.prompt = "第一次";
  retry.retry_of = original.run.id;
  // These ids have already left the draft with the first run. They are accepted because retry_of
  // names the run that sent them.
  retry.attachments = first.attachments;
  const CreatedRun again = ok(accept_submission(store, retry, profile));
  // The new run lists the same attachment id, so two runs now refer to one attachment. at() throws
  // on an empty list, which fails the test instead of reading past the end.
  EXPECT_EQ(ok(run_attachments(store, again.run.id)).at(0).id, first.attachments[0]);
}

}  // namespace
}  // namespace kestrova::core
