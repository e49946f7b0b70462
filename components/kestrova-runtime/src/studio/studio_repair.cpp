/*
 * Keeps the record of a failed studio page in the profile's research folder and turns it into a
 * status notice and into text for a repair run. Opening, dismissing and reporting a failure each
 * hold the repair lock from the read to the end, so a change cannot fall between their read and
 * write. The text for a run comes from a separate copy named after the run's client request id, so
 * a later change of the page record does not alter what that run is told. Where that copy's
 * revision names a pending review, the review is looked up as well. Errors travel as text in the
 * result.
 */
#include "kestrova/runtime/studio/studio_repair.hpp"

#include <cerrno>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

#include "kestrova/base/ids.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/followups.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/project_review.hpp"
#include "kestrova/core/storage/project_session.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/core/submissions.hpp"
#include "kestrova/platform/whole_files.hpp"
#include "kestrova/runtime/profiles/active_source.hpp"
#include "kestrova/runtime/profiles/profile_config.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/studio/studio_origin.hpp"

namespace kestrova::runtime::studio_repair {

namespace fs = std::filesystem;
using core::TextResult;

namespace {

fs::path repair_research(const ProfileRuntime& runtime) {
  return core::storage_paths::research_dir(runtime.config().profile_dir);
}

// With no redaction function in the table, a fixed message stands in for the whole text, so an
// unredacted diagnostic is not written to the record.
std::string repair_redacted(ProfileRuntime& runtime, std::string_view text) {
  const auto& redact = runtime.functions().redact_secrets;
  if (!redact) return std::string(kRedactionMissing);
  return redact(runtime, text);
}

// The whole file; the system's text when it cannot be read.
TextResult<std::string> repair_read_bytes(const fs::path& path) {
  std::error_code error;
  // On POSIX systems a directory can be opened for reading and fails only at the read, which would
  // come out below as a general I/O error. Testing first gives the precise message. If the test
  // itself fails, the open reports the problem.
  if (fs::is_directory(path, error)) {
    return std::unexpected(core::describe_error(std::make_error_code(std::errc::is_a_directory)));
  }
  auto in = platform::File::open_read(path);
  if (!in) return std::unexpected(core::describe_error(std::error_code(in.error().value(), std::generic_category())));
  auto bytes = platform::read_from(*in);
  if (!bytes) return std::unexpected(core::describe_error(std::make_error_code(std::errc::io_error)));
  return std::move(*bytes);
}

}  // namespace

fs::path page_failure_path(const ProfileRuntime& runtime) { return repair_research(runtime) / kPageFailureFile; }

// The id becomes the file name as it stands, so it must hold no path separator. repair_context
// parses it as a UUID before calling, and submit_repair passes a canonical id.
fs::path repair_context_path(const ProfileRuntime& runtime, std::string_view request_id) {
  return repair_research(runtime) / kRepairContextDir / (std::string(request_id) + ".json");
}

// The strict reader: a file that cannot be read or parsed is an error and stays where it is,
// whereas read_page_failure moves a malformed one aside.
TextResult<PageFailure> read_failure_file(const fs::path& path) {
  auto bytes = repair_read_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return core::read_json_text<PageFailure>(*bytes);
}

// Empty when there is no record or when a malformed one was moved aside; bytes that cannot be read
// are still an error. Because reading can move the file, the functions here that call it take the
// repair lock first.
TextResult<std::optional<PageFailure>> read_page_failure(const ProfileRuntime& runtime) {
  const fs::path path = page_failure_path(runtime);
  std::error_code error;
  const auto status = fs::status(path, error);
  if (error || status.type() == fs::file_type::not_found) return std::optional<PageFailure>{};
  auto bytes = repair_read_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto failure = core::read_json_text<PageFailure>(*bytes);
  if (failure) return std::optional<PageFailure>(std::move(*failure));
  // A record that does not read would refuse the studio's start and every repair for good; the
  // next failure of the page records itself anew, so it goes aside, kept as it was.
  if (!core::set_aside_unreadable(path)) return std::unexpected(std::move(failure.error()));
  return std::optional<PageFailure>{};
}

// Takes no repair lock of its own, so it can be called with that lock held, as repair_status and
// open_failure do. The failure id is left out once the failure is resolved, but the thread and
// request ids are still filled in, so a dismissed page can go on showing its repair.
TextResult<PageFailureNotice> notice_for(ProfileRuntime& runtime, const PageFailure& failure) {
  PageFailureNotice notice;
  if (!failure.resolved) notice.failure_id = failure.id;
  if (!failure.request) return notice;
  const core::ComposerRequest& request = *failure.request;
  auto pending = runtime.with_store([&](core::Store& store) -> TextResult<bool> {
    auto run = core::run_for_request(store.connection(), request.client_request_id);
    if (!run) return std::unexpected(run.error().display());
    auto followup = core::load_followup(store.connection(), request.client_request_id);
    if (!followup) return std::unexpected(followup.error().display());
    // submit_repair writes the request to the record before the store accepts it, so a request
    // unknown to the store is possible. It counts as not pending, which lets the next send go
    // ahead.
    if (!*run && !*followup) return false;
    auto active = core::active_run_of_thread(store.connection(), request.thread_id.value_or(""));
    if (!active) return std::unexpected(active.error().display());
    // An active run on the thread is enough, whichever request started it. For example, a finished
    // repair run whose thread is now busy with another run still gives pending.
    if (*active) return true;
    // A follow-up still waits while it is pending or on its way to the
    // engine (the store's name for a steer being delivered is "sending").
    if (*followup) return (*followup)->status == "pending" || (*followup)->status == "sending";
    return false;
  });
  if (!pending) return std::unexpected(std::move(pending.error()));
  notice.pending = *pending;
  notice.thread_id = request.thread_id.value_or("");
  notice.workspace_id = request.workspace_id;
  notice.request_id = request.client_request_id;
  return notice;
}

TextResult<PageFailureNotice> repair_status(ProfileRuntime& runtime) {
  auto guard = runtime.slots().repair_lock.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto failure = read_page_failure(runtime);
  if (!failure) return std::unexpected(std::move(failure.error()));
  // A record without a code problem gives the same empty notice as no record; send_repair refuses
  // such a record with its own message.
  if (!*failure || !(*failure)->code_problem) return PageFailureNotice{};
  return notice_for(runtime, **failure);
}

TextResult<> open_failure(ProfileRuntime& runtime, std::string_view revision, std::string_view previous_build,
                          std::string_view diagnostic) {
  auto guard = runtime.slots().repair_lock.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto previous = read_page_failure(runtime);
  if (!previous) return std::unexpected(std::move(previous.error()));
  // A repeated report keeps the first record with its id and request. Revision A reported twice is
  // written once; if A is dismissed in between, the second report gets a new record and a new id.
  if (*previous && !(*previous)->resolved && (*previous)->code_problem && (*previous)->revision == revision) return {};

  const studio_origin::Origin origin = studio_origin::load_origin(runtime, revision);
  std::string source;
  if (auto active = studio_context::active_research_source(runtime)) {
    auto text = studio_origin::canonical_source_text(*active);
    if (text) source = std::move(*text);
  }
  PageFailure failure;
  failure.id = base::new_uuid_v4();
  failure.revision = std::string(revision);
  failure.previous_build = std::string(previous_build);
  failure.diagnostic = repair_redacted(runtime, diagnostic);
  // The origin's runs count only if it was stored for the source that is active now. send_choose
  // later looks among these runs for a thread, and runs of another source would lead it to the
  // wrong one.
  if (origin.source == source) failure.origins = origin.runs;
  if (*previous) {
    auto notice = notice_for(runtime, **previous);
    // Only a request still in progress moves to the new record, so that submit_repair finds it
    // pending and does not start a second repair beside it. If its state cannot be determined, the
    // new failure is recorded without it.
    if (notice && notice->pending) failure.request = (*previous)->request;
  }
  failure.resolved = false;
  failure.code_problem = true;
  return core::write_json_atomically(page_failure_path(runtime), failure);
}

// The record is marked rather than deleted, which keeps its request for notice_for. With no
// record, or one already resolved, this succeeds without writing.
TextResult<> dismiss_failure(ProfileRuntime& runtime) {
  auto guard = runtime.slots().repair_lock.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto failure = read_page_failure(runtime);
  if (!failure) return std::unexpected(std::move(failure.error()));
  if (!*failure || (*failure)->resolved) return {};
  (*failure)->resolved = true;
  return core::write_json_atomically(page_failure_path(runtime), **failure);
}

// Empty for a run that is not a repair, which shows in an id that is no UUID or in the lack of a
// regular file under that id. Otherwise the text is the intro, the failure as compact JSON and,
// for a pending review, a note naming the `recovery` folder in the run's results.
TextResult<std::string> repair_context(ProfileRuntime& runtime, const core::Run& run) {
  if (!base::parse_uuid(run.client_request_id)) return std::string();
  const fs::path path = repair_context_path(runtime, run.client_request_id);
  std::error_code error;
  if (fs::status(path, error).type() != fs::file_type::regular) return std::string();
  auto failure = read_failure_file(path);
  if (!failure) return std::unexpected(std::move(failure.error()));
  const std::string compact = base::json::to_string(*failure);
  auto review = studio_context::pending_source_for(runtime, run);
  // A named review that is no longer pending fails the whole context; the run is not given the
  // failure without its recovery note.
  if (!review) return std::unexpected(std::move(review.error()));
  std::string note;
  if (*review) {
    auto results = core::storage_paths::output_worktree_dir(repair_research(runtime), run.id);
    if (!results) return std::unexpected(std::move(results.error()));
    note = "\n";
    note += kRecoveryNoteStart;
    note += (*results / "recovery").string();
    note += kRecoveryNoteEnd;
  }
  std::string text = "\n";
  text += kRepairIntro;
  text += "\n";
  text += compact;
  text += note;
  return text;
}

}  // namespace kestrova::runtime::studio_repair

namespace kestrova::runtime::studio_context {

// Empty means that the run has no repair file or that its failure is not about a pending review. A
// revision with the pending prefix must lead to a review: the prefix followed by "r7" looks for
// the id "r7", and finding none is an error.
core::TextResult<std::optional<core::Review>> pending_source_for(ProfileRuntime& runtime, const core::Run& run) {
  namespace fs = std::filesystem;
  using Answer = std::optional<core::Review>;
  // The id goes into a path below, so it is validated first; an invalid one is treated as a run
  // without a repair.
  if (!core::project_session::validate_activity_id(run.client_request_id)) return Answer{};
  const fs::path research = core::storage_paths::research_dir(runtime.config().profile_dir);
  const std::string relative =
      std::string(studio_repair::kRepairContextDir) + "/" + run.client_request_id + ".json";
  std::error_code error;
  // The link itself is examined, not its target, so a symbolic link under this name counts as no
  // repair file.
  if (fs::symlink_status(research / relative, error).type() != fs::file_type::regular) return Answer{};
  auto bytes = core::project_files::read_source_file(research, relative);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto failure = core::read_json_text<studio_repair::PageFailure>(*bytes);
  if (!failure) return std::unexpected(std::move(failure.error()));
  if (!failure->revision.starts_with(studio_repair::kPendingPrefix)) return Answer{};
  // This view points into failure->revision, so `failure` must stay alive and unchanged until the
  // loop is done.
  const std::string_view id = std::string_view(failure->revision).substr(studio_repair::kPendingPrefix.size());
  auto pending = core::project_review::load_pending(research);
  if (!pending) return std::unexpected(std::move(pending.error()));
  for (auto& review : *pending) {
    if (review.id == id) return Answer(std::move(review));
  }
  return std::unexpected(std::string(studio_repair::kPendingSourceGone));
}

}  // namespace kestrova::runtime::studio_context
