/*
 * Sends the repair of a recorded page failure to a thread, either as a new run or as a follow-up
 * queued behind the thread's active run. send_repair takes the repair lock, reads the record and
 * hands it to submit_repair, which checks it, reuses or builds the request, writes that to disk
 * and only then gives it to the store. Because of this order, a send cut off halfway leaves a
 * request that request_known reports as unknown and that can go out again under the same id. The
 * execution gate is held from the send check to the return.
 */
#include "kestrova/runtime/studio/studio_repair_send.hpp"

#include <system_error>
#include <utility>

#include "kestrova/base/async/notify.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/followups.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/submissions.hpp"
#include "kestrova/runtime/profiles/profile_config.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/studio/studio_work.hpp"

namespace kestrova::runtime::studio_repair_send {

namespace fs = std::filesystem;
using core::TextResult;
using studio_repair::PageFailure;
using studio_repair::PageFailureNotice;

namespace {

// The thread a new request goes to and the selection it carries.
struct SendChoice {
  core::Thread thread;
  std::optional<core::ModelSelection> selection;
};

// A thread that cannot be loaded and an archived one look the same to the caller, so send_choose
// moves on to its next candidate instead of failing.
std::optional<core::Thread> send_live_thread(core::Connection& connection, std::string_view id) {
  auto thread = core::load_thread(connection, id);
  if (!thread || thread->archived) return std::nullopt;
  return std::move(*thread);
}

// Candidates in order: the thread of the recorded request, the threads of the origin runs from the
// last listed to the first, then a new thread. With origins r1, r2, r3 and the thread of r3
// archived, the thread of r2 is taken. A selection stored with the candidate wins over the
// caller's.
core::StoreResult<SendChoice> send_choose(core::Store& store, const PageFailure& failure,
                                          const std::optional<core::ModelSelection>& selection) {
  core::Connection& connection = store.connection();
  if (failure.request && failure.request->thread_id) {
    if (auto thread = send_live_thread(connection, *failure.request->thread_id)) {
      return SendChoice{std::move(*thread), failure.request->selection ? failure.request->selection : selection};
    }
  }
  for (auto origin = failure.origins.rbegin(); origin != failure.origins.rend(); ++origin) {
    auto run = core::load_run(store, *origin);
    if (!run) continue;
    auto thread = send_live_thread(connection, run->thread_id);
    if (!thread) continue;
    auto stored = core::submission_for_run(connection, run->id);
    // A failed lookup and a run stored without a selection both fall back to the caller's
    // selection; neither rules the thread out.
    const bool carried = stored && stored->has_value();
    return SendChoice{std::move(*thread), carried ? **stored : selection};
  }
  auto created = core::create_thread(connection, kRepairWorkspace);
  if (!created) return std::unexpected(std::move(created.error()));
  if (auto renamed = core::rename_record(store, "thread", *created, kRepairThreadTitle); !renamed) {
    return std::unexpected(std::move(renamed.error()));
  }
  // Loaded after the rename, so the choice carries the thread as stored, including its workspace,
  // which repair_request copies.
  auto thread = core::load_thread(connection, *created);
  if (!thread) return std::unexpected(std::move(thread.error()));
  return SendChoice{std::move(*thread), selection};
}

// Writes `failure` to `path`, its folder created first.
TextResult<> send_write(const fs::path& path, const PageFailure& failure) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(core::describe_error(error));
  return core::write_json_atomically(path, failure);
}

}  // namespace

// The revision's prefix alone decides. replayable compares a recorded prompt with this result, so
// changing either prompt text makes requests recorded earlier fail that test and be built anew.
std::string_view prompt_for(const PageFailure& failure) {
  return failure.revision.starts_with(studio_repair::kPendingPrefix) ? kPendingPrompt : kPagePrompt;
}

// Accepts just the shape that repair_request builds. Thread, workspace and selection are not
// compared because they differ from send to send. An id that parses but is spelled otherwise than
// its canonical form is refused, since the id also names the context file.
bool replayable(const PageFailure& failure, const core::ComposerRequest& request) {
  const auto canonical = base::parse_uuid(request.client_request_id);
  return canonical && *canonical == request.client_request_id && request.prompt == prompt_for(failure) &&
         request.attachments.empty() && !request.goal && !request.draft_id && !request.topic_id &&
         !request.retry_of;
}

// Tells whether the store has the request at all, as a run or as a follow-up in whatever state.
// Whether it is still in progress is the separate question that notice_for answers.
TextResult<bool> request_known(ProfileRuntime& runtime, std::string_view request_id) {
  return runtime.with_store([&](core::Store& store) -> TextResult<bool> {
    auto run = core::run_for_request(store.connection(), request_id);
    if (!run) return std::unexpected(run.error().display());
    auto followup = core::load_followup(store.connection(), request_id);
    if (!followup) return std::unexpected(followup.error().display());
    return run->has_value() || followup->has_value();
  });
}

// More than a plain build: if no earlier thread can be used, send_choose creates and titles one in
// the store. submit_repair therefore calls this only when the recorded request cannot go again.
TextResult<core::ComposerRequest> repair_request(ProfileRuntime& runtime, const PageFailure& failure,
                                                 std::string_view request_id,
                                                 const std::optional<core::ModelSelection>& selection) {
  auto choice = runtime.with_store([&](core::Store& store) { return send_choose(store, failure, selection); });
  if (!choice) return std::unexpected(choice.error().display());
  core::ComposerRequest request;
  request.client_request_id = std::string(request_id);
  request.workspace_id = choice->thread.workspace_id;
  request.thread_id = choice->thread.id;
  request.prompt = std::string(prompt_for(failure));
  request.selection = std::move(choice->selection);
  return request;
}

// Clears the way for a new request. A paused follow-up of the earlier request is deleted, so it
// cannot resume later beside the new repair. An uncertain one stops the send before the new
// request is recorded. Other states, and a request without a follow-up, need nothing.
TextResult<> settle_previous_followup(ProfileRuntime& runtime, const PageFailure& failure) {
  if (!failure.request) return {};
  const std::string& id = failure.request->client_request_id;
  return runtime.with_store([&](core::Store& store) -> TextResult<> {
    auto followup = core::load_followup(store.connection(), id);
    if (!followup) return std::unexpected(followup.error().display());
    if (!*followup) return {};
    if ((*followup)->status == "paused") {
      auto deleted = core::resend_followup(store, id, (*followup)->revision, "delete", std::nullopt);
      if (!deleted) return std::unexpected(deleted.error().display());
      return {};
    }
    if ((*followup)->status == "uncertain") return std::unexpected(std::string(kFollowupUncertain));
    return {};
  });
}

// The caller holds the repair lock, and `path` is the file that `failure` was read from, since the
// updated record is written back there. Repeating a call with the same request id is harmless once
// the store knows the request: it returns the notice and starts nothing.
TextResult<PageFailureNotice> submit_repair(ProfileRuntime& runtime, PageFailure failure, const fs::path& path,
                                            std::string_view failure_id, std::string_view request_id,
                                            std::optional<core::ModelSelection> selection) {
  // Files and the store see the canonical form of the id only.
  const auto canonical = base::parse_uuid(request_id);
  if (!canonical) return std::unexpected(std::string(kRequestInvalid));
  auto notice = studio_repair::notice_for(runtime, failure);
  if (!notice) return std::unexpected(std::move(notice.error()));
  // Tested before the failure id, so asking during a running repair returns its notice even if the
  // caller's failure id is out of date.
  if (notice->pending) return notice;
  // The same id was sent before. If the store has it, that request has already had its turn and
  // only its notice is returned; if not, the call goes on and may replay it below.
  if (failure.request && failure.request->client_request_id == *canonical) {
    auto known = request_known(runtime, *canonical);
    if (!known) return std::unexpected(std::move(known.error()));
    if (*known) return notice;
  }
  // The page was dismissed, or failed anew under another id, after the caller last saw its status.
  if (failure.resolved || failure.id != failure_id) return std::unexpected(std::string(kPageChanged));
  if (auto staged = studio_work::preflight_repair(runtime, failure); !staged) {
    return std::unexpected(std::move(staged.error()));
  }

  // Held until the function returns, so the send check and the start of the turn fall under one
  // lock. It is taken after the repair lock; code that needs both must keep this order to avoid a
  // deadlock.
  ExecutionGate::Lock gate = runtime.execution_gate().lock();
  const RuntimeFunctions& table = runtime.functions();
  if (!table.check_can_send) return std::unexpected(std::string(kSendCheckMissing));
  if (auto ready = table.check_can_send(runtime); !ready) return std::unexpected(std::move(ready.error()));

  // A replay keeps the recorded id, not the caller's. If R1 was recorded but not stored and this
  // call brings R2, the request goes out as R1 and the notice names R1.
  std::optional<core::ComposerRequest> request;
  if (failure.request) {
    auto known = request_known(runtime, failure.request->client_request_id);
    if (!known) return std::unexpected(std::move(known.error()));
    // A request recorded but never stored goes again as it was, provided it
    // is one this code builds: the file lies where a turn's commands reach.
    if (!*known && replayable(failure, *failure.request)) request = *failure.request;
  }
  if (!request) {
    auto built = repair_request(runtime, failure, *canonical, selection);
    if (!built) return std::unexpected(std::move(built.error()));
    request = std::move(*built);
  }
  // The profile is resolved before the old follow-up is settled and the record rewritten, so an
  // error here leaves both as they were.
  if (!table.resolve_profile) return std::unexpected(std::string(kResolveProfileMissing));
  auto profile = table.resolve_profile(runtime, *request);
  if (!profile) return std::unexpected(std::move(profile.error()));
  if (auto settled = settle_previous_followup(runtime, failure); !settled) return std::unexpected(settled.error());

  // The record comes first, so that an interrupted send can be recognised and replayed. The
  // context file must also exist before the store accepts the request, because repair_context
  // finds it by the request id and gives the run no repair text without it.
  failure.request = *request;
  if (auto written = core::write_json_atomically(path, failure); !written) return std::unexpected(written.error());
  if (auto context = send_write(studio_repair::repair_context_path(runtime, request->client_request_id), failure);
      !context) {
    return std::unexpected(std::move(context.error()));
  }

  // repair_request sets the thread id, but a replayed request comes from the file and may lack
  // one.
  if (!request->thread_id) return std::unexpected(std::string(kThreadMissing));
  // Looking for an active run and storing the request happen in one hold of the store, so the
  // thread cannot gain a run in between. A run comes back only if it was newly created; an
  // existing submission or a queued follow-up gives an empty value and no turn is started here.
  auto queued = runtime.with_store([&](core::Store& store) -> TextResult<std::optional<core::Run>> {
    auto active = core::active_run_of_thread(store.connection(), *request->thread_id);
    if (!active) return std::unexpected(active.error().display());
    if (!*active) {
      auto created = core::accept_submission(store, *request, *profile);
      if (!created) return std::unexpected(created.error().display());
      if (!created->created) return std::optional<core::Run>{};
      return std::optional<core::Run>(std::move(created->run));
    }
    core::FollowupRequest followup{*request, (*active)->id, core::FollowupMode::queue};
    auto enqueued = core::enqueue_followup(store, followup, *profile);
    if (!enqueued) return std::unexpected(enqueued.error().display());
    return std::optional<core::Run>{};
  });
  if (!queued) return std::unexpected(std::move(queued.error()));
  if (*queued) {
    if (!table.run_queued_turn) return std::unexpected(std::string(kTurnRunnerMissing));
    // The turn gets an owning pointer to the runtime, which keeps it alive for as long as the turn
    // holds it. shared_from_this requires that a shared_ptr already owns the runtime and throws
    // otherwise.
    gate.add(table.run_queued_turn(runtime.shared_from_this(), std::move(**queued)));
  }
  // Announced after the store has the request, so whoever wakes up finds the new run or follow-up
  // there.
  runtime.publish_revision();
  runtime.followup_notifier().notify_one();
  // Worked out afresh from the store, since the notice taken at the top predates the request.
  return studio_repair::notice_for(runtime, failure);
}

TextResult<PageFailureNotice> send_repair(ProfileRuntime& runtime, std::string_view failure_id,
                                          std::string_view request_id,
                                          std::optional<core::ModelSelection> selection) {
  // Checked before the lock, so a malformed id does not wait behind another repair. submit_repair
  // parses it again because it needs the canonical form.
  if (!base::parse_uuid(request_id)) return std::unexpected(std::string(kRequestInvalid));
  auto guard = runtime.slots().repair_lock.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto failure = studio_repair::read_page_failure(runtime);
  if (!failure) return std::unexpected(std::move(failure.error()));
  // The caller names a failure, so a missing record means that the page's state has changed since.
  if (!*failure) return std::unexpected(std::string(kPageChanged));
  if (!(*failure)->code_problem) return std::unexpected(std::string(kUseUpdateSettings));
  return submit_repair(runtime, std::move(**failure), studio_repair::page_failure_path(runtime), failure_id,
                       request_id, std::move(selection));
}

}  // namespace kestrova::runtime::studio_repair_send
