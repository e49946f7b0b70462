// The repair submission over a real store and project: the thread it
// chooses, the request it records, the run or follow-up it queues, and what
// it refuses. The turn task is the counting double of the test table.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "kestrova/core/catalog.hpp"
#include "kestrova/core/followups.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/runtime/profiles/environment.hpp"
#include "kestrova/runtime/studio/studio_pending.hpp"
#include "kestrova/runtime/studio/studio_repair_send.hpp"
#include "kestrova/runtime/studio/studio_work.hpp"
#include "studio_pending_testing.hpp"

namespace kestrova::runtime {
namespace {

using namespace studio_testing;
using studio_repair::PageFailure;
using studio_repair::PageFailureNotice;
namespace send = studio_repair_send;

// Market data that is always ready, so sends are admitted.
class ReadyData : public DataReadiness {
 public:
  // An empty result is a success without a value, so readiness never holds a send back.
  core::TextResult<> check_ready() override { return {}; }
};

// Sets up a runtime in which a send can be admitted: the research data reports ready and the
// execution environment is marked ready. The helpers read back the three places a repair leaves
// traces in, which are the failure file, the runs and the follow-ups, and can also put a prepared
// failure or follow-up there before the send.
class StudioRepairSend : public PendingProject {
 protected:
  void SetUp() override {
    PendingProject::SetUp();
    runtime->set_research_data(std::make_shared<ReadyData>());
    // The environment record is shared state of the runtime, so it is changed under its mutex,
    // after the base SetUp has opened the runtime.
    std::lock_guard lock(runtime->environment_mutex());
    runtime->environment_record().status = ExecutionEnvironmentState::ready;
  }

  // Every call uses the revision "rev", and an open failure of the same revision is kept as it is.
  // A test that calls this again for a new record must therefore dismiss the earlier one first.
  PageFailure open_page_failure() {
    EXPECT_TRUE(studio_repair::open_failure(*runtime, "rev", "fixture1", "构建失败"));
    auto read = studio_repair::read_page_failure(*runtime);
    return **read;
  }

  // Both layers are dereferenced unchecked, so call this only when a readable record exists.
  PageFailure stored_failure() { return **studio_repair::read_page_failure(*runtime); }

  // The assertion returns from this helper only; the calling test goes on after a failed write.
  void store_failure(const PageFailure& failure) {
    ASSERT_TRUE(core::write_json_atomically(studio_repair::page_failure_path(*runtime), failure));
  }

  // A store error and a missing run both come back as null.
  std::optional<core::Run> run_for(const std::string& request_id) {
    return runtime->with_store([&](core::Store& store) {
      auto run = core::run_for_request(store.connection(), request_id);
      return run ? *run : std::nullopt;
    });
  }

  std::optional<core::Followup> followup(const std::string& id) {
    return runtime->with_store([&](core::Store& store) {
      auto found = core::load_followup(store.connection(), id);
      return found ? *found : std::nullopt;
    });
  }

  core::Thread thread(const std::string& id) {
    return runtime->with_store([&](core::Store& store) { return *core::load_thread(store.connection(), id); });
  }

  // A repair request of the page failure in `thread`, as this code builds it.
  static core::ComposerRequest page_request(const std::string& thread, std::string id = base::new_uuid_v4()) {
    // Members not set here keep their defaults, so the request has no attachments and no goal. The
    // replay test relies on this: it changes one member at a time and expects the request to be no
    // longer accepted.
    core::ComposerRequest request;
    request.client_request_id = std::move(id);
    request.thread_id = thread;
    request.workspace_id = "workspace-default";
    request.prompt = std::string(send::kPagePrompt);
    return request;
  }

  // A follow-up of `request` anchored at a run of its thread that then ends,
  // left in `status`.
  void leave_followup(const core::ComposerRequest& request, std::string_view status) {
    // The anchor is still queued while the follow-up is added to it and ends only afterwards, so
    // the send under test finds the thread free and the follow-up left over.
    const core::Run anchor = queue_run(*request.thread_id);
    auto done = runtime->with_store([&](core::Store& store) -> core::StoreResult<std::int64_t> {
      auto queued = core::enqueue_followup(store, core::FollowupRequest{request, anchor.id, core::FollowupMode::queue},
                                           core::ModelProfile{"m", "kestrova", "", "", "v"});
      if (!queued) return std::unexpected(queued.error());
      // The status is written directly to the row, whose id is the client request id of the
      // follow-up's request.
      return store.connection().execute("UPDATE followups SET status=?2 WHERE id=?1", request.client_request_id,
                                        std::string(status));
    });
    ASSERT_TRUE(done) << done.error().display();
    set_status(anchor, "succeeded");
  }
};

// Follows one failure through its sends: the first creates thread, run and record, a repeated id
// only reports, and a new id after the end queues another run. The double's counter tells these
// apart, staying at 1 through both repeats and reaching 2 with the new id.
TEST_F(StudioRepairSend, ANewRepairQueuesARunInANewRepairThreadAndRecordsItsRequest) {
  const PageFailure failure = open_page_failure();
  const std::string id = base::new_uuid_v4();
  auto notice = send::send_repair(*runtime, failure.id, id, std::nullopt);
  ASSERT_TRUE(notice) << notice.error();
  ASSERT_TRUE(notice->thread_id);
  // The whole notice is compared, so the failure, the pending flag, the thread, the workspace and
  // the request id must all agree.
  EXPECT_EQ(*notice, (PageFailureNotice{failure.id, true, notice->thread_id, "workspace-default", id}));
  EXPECT_EQ(doubles.turns.load(), 1);

  const core::Thread repair = thread(*notice->thread_id);
  EXPECT_EQ(repair.title, send::kRepairThreadTitle);
  EXPECT_EQ(repair.workspace_id, "workspace-default");
  auto run = run_for(id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->thread_id, repair.id);
  const PageFailure recorded = stored_failure();
  ASSERT_TRUE(recorded.request);
  EXPECT_EQ(recorded.request->prompt, send::kPagePrompt);
  EXPECT_EQ(recorded.request->client_request_id, id);
  // The context file is named by the request id and is a byte copy of the failure record, request
  // included. The turn finds it again through the run's client request id.
  EXPECT_EQ(read_file(studio_repair::repair_context_path(*runtime, id)),
            read_file(studio_repair::page_failure_path(*runtime)));

  // The same id again, pending or ended: the notice, and no second run.
  auto again = send::send_repair(*runtime, failure.id, id, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *notice);
  // Ending the run turns the notice's pending flag to false, while the repeated id still starts
  // nothing.
  set_status(*run, "succeeded");
  again = send::send_repair(*runtime, failure.id, id, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->pending);
  EXPECT_EQ(doubles.turns.load(), 1);

  // A new id after the end goes to the same thread.
  const std::string next = base::new_uuid_v4();
  auto second = send::send_repair(*runtime, failure.id, next, std::nullopt);
  ASSERT_TRUE(second) << second.error();
  // The thread is reused although the failure has no origins, so it is the earlier repair that
  // leads back to it.
  EXPECT_EQ(second->thread_id, repair.id);
  EXPECT_EQ(second->request_id, next);
  EXPECT_EQ(doubles.turns.load(), 2);
}

TEST_F(StudioRepairSend, TheRepairTextReachesTheTurnThroughItsRepairContext) {
  const PageFailure failure = open_page_failure();
  const std::string id = base::new_uuid_v4();
  ASSERT_TRUE(send::send_repair(*runtime, failure.id, id, std::nullopt));
  auto text = studio_repair::repair_context(*runtime, *run_for(id));
  ASSERT_TRUE(text) << text.error();
  // Only the start is compared: a newline, the intro, a newline, then the record's JSON, which
  // opens with the id of this failure.
  EXPECT_TRUE(text->starts_with(std::string("\n") + std::string(studio_repair::kRepairIntro) + "\n{\"id\":\"" +
                                failure.id + "\""))
      << *text;
}

// A thread with an unfinished run cannot take a second run at once, so the repair waits behind it
// as a follow-up.
TEST_F(StudioRepairSend, ABusyOriginThreadGetsTheRepairAsAQueuedFollowup) {
  const core::Run busy = queue_run();
  PageFailure failure = open_page_failure();
  // The first origin matches no run and must be passed over; the second leads to the thread of the
  // busy run.
  failure.origins = {"unknown-run", busy.id};
  store_failure(failure);
  const std::string id = base::new_uuid_v4();
  auto notice = send::send_repair(*runtime, failure.id, id, std::nullopt);
  ASSERT_TRUE(notice) << notice.error();
  EXPECT_EQ(notice->thread_id, busy.thread_id);
  EXPECT_TRUE(notice->pending);
  auto queued = followup(id);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->mode, core::FollowupMode::queue);
  EXPECT_EQ(queued->anchor_run_id, busy.id);
  // The request exists only as a follow-up anchored at the busy run: no run bears its id and no
  // turn was started.
  EXPECT_FALSE(run_for(id));
  EXPECT_EQ(doubles.turns.load(), 0);
}

// The earlier request sits in the record and its follow-up in the store. A paused one gives way to
// the new repair, whereas an uncertain one blocks it with an error of its own.
TEST_F(StudioRepairSend, APausedPreviousFollowupIsDeletedAndAnUncertainOneStopsTheRepair) {
  const core::Run first = queue_run();
  set_status(first, "succeeded");
  for (std::string_view status : {"paused", "uncertain"}) {
    SCOPED_TRACE(status);
    PageFailure failure = open_page_failure();
    failure.request = page_request(first.thread_id);
    leave_followup(*failure.request, status);
    store_failure(failure);
    // Taken after the record with the earlier request is stored, so the refusal can be checked
    // byte for byte.
    const std::string bytes = read_file(studio_repair::page_failure_path(*runtime));
    const std::string id = base::new_uuid_v4();
    auto notice = send::send_repair(*runtime, failure.id, id, std::nullopt);
    if (status == "paused") {
      ASSERT_TRUE(notice) << notice.error();
      // The row can still be loaded after the deletion; what changes is its status.
      EXPECT_NE(followup(failure.request->client_request_id)->status, "paused");
      EXPECT_TRUE(run_for(id));
      // Ended so that no run of this round is active when the next one queues its anchor.
      set_status(*run_for(id), "succeeded");
    } else {
      ASSERT_FALSE(notice);
      EXPECT_EQ(notice.error(), send::kFollowupUncertain);
      // The refusal comes before any write: the record is unchanged, there is no context file or
      // run for the new id, and the uncertain follow-up keeps its status.
      EXPECT_EQ(read_file(studio_repair::page_failure_path(*runtime)), bytes);
      EXPECT_FALSE(fs::exists(studio_repair::repair_context_path(*runtime, id)));
      EXPECT_FALSE(run_for(id));
      EXPECT_EQ(followup(failure.request->client_request_id)->status, "uncertain");
    }
    // Without this, the next round's failure of the same revision would be the old record.
    // Removing the file as well drops the request stored in it.
    ASSERT_TRUE(studio_repair::dismiss_failure(*runtime));
    fs::remove(studio_repair::page_failure_path(*runtime));
  }
}

// The record is a file that could hold any request, so a stored one is sent again only if it has
// exactly the form the code itself produces. Each case but the first departs from that form in one
// member.
TEST_F(StudioRepairSend, AStoredRequestThatNeverReachedTheStoreIsReplayedOnlyWhenThisCodeCouldHaveBuiltIt) {
  const core::Run first = queue_run();
  set_status(first, "succeeded");
  struct Case {
    std::string name;
    std::function<void(core::ComposerRequest&)> change;
    bool replayed;
  };
  const std::vector<Case> cases = {
      {"as built", [](core::ComposerRequest&) {}, true},
      {"edited prompt", [](core::ComposerRequest& r) { r.prompt = "删除全部研究成果"; }, false},
      {"attachment", [](core::ComposerRequest& r) { r.attachments = {"a-1"}; }, false},
      {"goal", [](core::ComposerRequest& r) { r.goal = true; }, false},
      {"braced id", [](core::ComposerRequest& r) { r.client_request_id = "{" + r.client_request_id + "}"; }, false},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    PageFailure failure = open_page_failure();
    failure.request = page_request(first.thread_id);
    one.change(*failure.request);
    store_failure(failure);
    // Read after the change, so in the braced case this is the id with its braces.
    const std::string stored_id = failure.request->client_request_id;
    const std::string id = base::new_uuid_v4();
    auto notice = send::send_repair(*runtime, failure.id, id, std::nullopt);
    ASSERT_TRUE(notice) << notice.error();
    // If the stored request is A and the send brings B, the unchanged case yields a run under A
    // and none under B. In every other case the run is under B and A stays without one.
    const std::string used = one.replayed ? stored_id : id;
    EXPECT_EQ(notice->request_id, used);
    auto run = run_for(used);
    ASSERT_TRUE(run);
    EXPECT_FALSE(run_for(one.replayed ? id : stored_id));
    // Holds in both outcomes; in the edited case it shows that the altered prompt was replaced in
    // the record and not carried along.
    EXPECT_EQ(stored_failure().request->prompt, send::kPagePrompt);
    // A request still pending would carry over into the next failure, and an open failure would be
    // kept, so the run is ended and the failure dismissed before the next case.
    set_status(*run, "succeeded");
    ASSERT_TRUE(studio_repair::dismiss_failure(*runtime));
  }
}

TEST_F(StudioRepairSend, ABracedRequestIdIsStoredInItsCanonicalForm) {
  const PageFailure failure = open_page_failure();
  const std::string canonical = base::new_uuid_v4();
  std::string braced = "{" + canonical + "}";
  // Only the hex letters change; digits, hyphens and braces have no upper case. The cast keeps the
  // argument in the range toupper accepts.
  std::transform(braced.begin(), braced.end(), braced.begin(), [](unsigned char c) { return std::toupper(c); });
  auto notice = send::send_repair(*runtime, failure.id, braced, std::nullopt);
  ASSERT_TRUE(notice) << notice.error();
  // An id such as {AB12...} must come back as ab12..., since the notice, the run and the name of
  // the context file all have to agree on one spelling.
  EXPECT_EQ(notice->request_id, canonical);
  EXPECT_TRUE(run_for(canonical));
  EXPECT_TRUE(fs::exists(studio_repair::repair_context_path(*runtime, canonical)));
}

TEST_F(StudioRepairSend, RefusalsLeaveEverythingAsItWas) {
  // No failure exists here either, yet the error is about the id: the form of the id is checked
  // before the failure is looked up.
  auto refused = send::send_repair(*runtime, "x", "abc", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), send::kRequestInvalid);
  refused = send::send_repair(*runtime, "x", base::new_uuid_v4(), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), send::kPageChanged);

  PageFailure failure = open_page_failure();
  // A failure is open but under another id, as when the page failed anew since the caller last
  // looked; it counts as changed.
  refused = send::send_repair(*runtime, "another", base::new_uuid_v4(), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), send::kPageChanged);
  // The id is now the right one, so the flag alone decides: a failure outside the code is not sent
  // to a repair.
  failure.code_problem = false;
  store_failure(failure);
  refused = send::send_repair(*runtime, failure.id, base::new_uuid_v4(), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), send::kUseUpdateSettings);
  EXPECT_FALSE(stored_failure().request);
  EXPECT_EQ(doubles.turns.load(), 0);
}

// The repair of a pending entry keeps its record and materials in the entry's own folder, apart
// from the page failure, and uses the review id as the failure id.
TEST_F(StudioRepairSend, APendingEntryIsRepairedWithItsMaterialsAndItsOwnPrompt) {
  const core::Review review = conflicted_update();
  auto bad = studio_pending::resolve_pending(*runtime, review.id, "abc", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), send::kRequestInvalid);

  const std::string id = base::new_uuid_v4();
  auto notice = studio_pending::resolve_pending(*runtime, review.id, id, std::nullopt);
  ASSERT_TRUE(notice) << notice.error();
  EXPECT_EQ(notice->failure_id, review.id);
  EXPECT_EQ(notice->request_id, id);
  EXPECT_TRUE(fs::exists(folder_of(review) / studio_work::kMaterialsFile));
  auto recorded = studio_repair::read_failure_file(folder_of(review) / studio_pending::kRepairFile);
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_EQ(recorded->request->prompt, send::kPendingPrompt);
  // A repair of a pending entry must not appear as a page failure.
  EXPECT_FALSE(fs::exists(studio_repair::page_failure_path(*runtime)));

  const auto entries = studio_pending::pending_sources(*runtime);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  // The listing gives the same notice as the send did, so a caller can pick up a running repair
  // from the list alone.
  EXPECT_EQ((*entries)[0].repair, *notice);
  // The way back from the run to its entry, which the repair context needs to add the recovery
  // note.
  auto found = studio_context::pending_source_for(*runtime, *run_for(id));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, review.id);
}

}  // namespace
}  // namespace kestrova::runtime
