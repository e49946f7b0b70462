/*
 * Accepts requests to activate a commit, checks them in the background and passes good candidates
 * to the activation queue. request_activation validates a request, writes its status.json as
 * "checking" and returns while the check goes on. check_request waits its turn at the check gate,
 * prepares a work tree, runs the candidate checks and then either queues the result or stores a
 * failure. Queries come through the same entry point and are answered from status.json. The set of
 * running folders and the epoch in the status tell a live check from one that was cut off.
 */
#include "kestrova/runtime/research/research_requests.hpp"

#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kestrova/base/async/task.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/storage/project_git.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/project_session.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/active_source.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"
#include "kestrova/runtime/research/research_activation.hpp"
#include "kestrova/runtime/research/research_queue.hpp"

namespace kestrova::runtime::research_activation {

namespace fs = std::filesystem;

namespace {

core::ResearchPaths request_paths(const ProfileRuntime& runtime) {
  const ProfileConfig& config = runtime.config();
  return core::ResearchPaths::create(config.profile_dir, config.cache_dir, config.log_dir);
}

TextResult<nlohmann::json> request_parse(TextResult<std::string> text) {
  if (!text) return std::unexpected(std::move(text.error()));
  try {
    return nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// Null stands for a missing key as well as for a value that is no object, so callers can cover
// absent, null and wrongly typed members with one is_string() test.
nlohmann::json request_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nlohmann::json(nullptr) : *found;
}

// What request_prepare hands over to request_enqueue. `files` is the candidate as it was before
// the checks, and `expected` is the active source at that time, passed on to the activation.
struct CheckStart {
  fs::path worktree;
  core::project_files::FileMap expected;
  core::project_files::FileMap files;
  fs::path log;
};

// Up to the checks: the baseline, the work tree, both file maps, the log.
TextResult<CheckStart> request_prepare(ProfileRuntime& runtime, const ActivationRequest& request) {
  auto repository = runtime.managed_git();
  if (!repository) return std::unexpected(std::move(repository.error()));
  auto account = core::project_git::rev_parse_verify(*repository, "refs/heads/account");
  if (!account) return std::unexpected(std::move(account.error()));
  // The request was accepted against this baseline, but it may have waited behind other checks
  // while the account moved. Testing again here avoids running checks for a candidate that is
  // already out of date.
  if (*account != request.baseline) return std::unexpected(std::string(kBaselineMovedBeforeCheck));
  CheckStart start;
  // The work tree sits in a subfolder of the request folder, so the status.json beside it does not
  // appear in the file map of the candidate.
  start.worktree = request.folder / "source";
  if (auto added = core::project_repository::add_worktree(*repository, start.worktree, request.commit); !added) {
    return std::unexpected(std::move(added.error()));
  }
  auto active = studio_context::active_research_source(runtime);
  if (!active) return std::unexpected(std::string(kNoAccountProject));
  auto expected = core::project_files::snapshot_directory(*active);
  if (!expected) return std::unexpected(std::move(expected.error()));
  auto files = core::project_files::snapshot_directory(start.worktree);
  if (!files) return std::unexpected(std::move(files.error()));
  start.expected = std::move(*expected);
  start.files = std::move(*files);
  const fs::path logs = request_paths(runtime).logs;
  std::error_code error;
  fs::create_directories(logs, error);
  if (error) return std::unexpected(core::describe_error(error));
  const std::string name = request.folder.filename().string();
  // A path that ends in a separator has an empty filename. For the folder k3 the log becomes
  // "check-k3.log".
  if (name.empty()) return std::unexpected(std::string(kInvalidRequestFolder));
  start.log = logs / ("check-" + name + ".log");
  return start;
}

// After the checks: the work tree unchanged, the next active record, the queue.
TextResult<> request_enqueue(ProfileRuntime& runtime, const ActivationRequest& request, const CheckStart& start,
                             const fs::path& build) {
  auto after = core::project_files::snapshot_directory(start.worktree);
  if (!after) return std::unexpected(std::move(after.error()));
  // The checks ran inside this tree. If they changed it, the files on disk are no longer those of
  // the commit, and the result would vouch for something else than what gets activated.
  if (*after != start.files) return std::unexpected(std::string(kCandidateChangedDuringCheck));
  auto active = request_parse(
      core::project_files::read_source_file(request_paths(runtime).research, core::project_repository::kActiveStateFile));
  if (!active) return std::unexpected(std::move(active.error()));
  const std::string build_name = build.filename().string();
  if (build_name.empty()) return std::unexpected(std::string(kInvalidBuildFolder));
  // Starts from a copy of the active record, so keys not set below are carried over. With "build"
  // at "b1" and a new build folder b2, the next record has "previous" b1 and "build" b2.
  nlohmann::json next = active->is_object() ? *active : nlohmann::json::object();
  next["previous"] = request_member(*active, "build");
  next["build"] = build_name;
  // The digest can be taken from the earlier map because the comparison above has shown the tree
  // to be the same.
  next["source"] = core::project_files::file_map_digest(start.files);
  const std::string name = request.folder.filename().string();
  if (name.empty()) return std::unexpected(std::string(kInvalidActivationFolder));
  const auto& pending = runtime.functions().pending_source_for;
  if (!pending) return std::unexpected(std::string(kPendingSourceMissing));
  auto review = pending(runtime, request.call);
  if (!review) return std::unexpected(std::move(review.error()));
  // The folder path stored here is where research_queue::write_status later looks for the
  // status.json it updates.
  AgentOrigin origin{request.call.run_id, request.folder.string(), std::nullopt};
  // Without a pending source the origin keeps an empty review, which is not an error.
  if (*review) origin.review = (*review)->string();
  ResearchCandidate candidate{start.worktree, request.commit, request.baseline, start.expected, start.files,
                              std::move(next), start.log, std::move(origin)};
  // For the request folder k3 the id is "agent-k3". The queue cuts off the prefix again to find
  // the request of an entry it cannot read.
  const std::string queue_id = std::string(research_queue::kAgentQueuePrefix) + name;
  return research_queue::enqueue_candidate(runtime, queue_id, std::move(candidate));
}

boost::asio::awaitable<TextResult<>> request_steps(std::shared_ptr<ProfileRuntime> runtime, base::WorkerPool& workers,
                                                   const ActivationRequest& request) {
  auto start = co_await workers.run_blocking([&] { return request_prepare(*runtime, request); });
  if (!start) co_return std::unexpected(std::move(start.error()));
  // The function table may lack the checks. Then the request fails here and nothing is queued
  // unchecked.
  const auto& checks = runtime->functions().run_candidate_checks;
  if (!checks) co_return std::unexpected(std::string(kCandidateChecksMissing));
  auto built = co_await checks(runtime, start->worktree, start->log);
  if (!built) co_return std::unexpected(built.error().display());
  // The blocking file work before and after the checks runs on the worker pool, so the coroutine
  // does not hold up its executor.
  co_return co_await workers.run_blocking([&] { return request_enqueue(*runtime, request, *start, *built); });
}

}  // namespace

// The runtime and the request are taken by value, so they live in the coroutine's own frame after
// request_activation has returned.
boost::asio::awaitable<void> check_request(std::shared_ptr<ProfileRuntime> runtime, base::WorkerPool& workers,
                                           ActivationRequest request) {
  auto& checks = runtime->research_checks();
  // Held until the coroutine ends, so the next check starts after this one has stored its failure
  // and left the running set.
  auto gate = co_await checks.gate.lock();
  {
    std::lock_guard lock(checks.running_mutex);
    // The folder was already added by request_activation; adding it again changes nothing and
    // keeps the set right for a direct call.
    checks.running.insert(request.folder);
  }
  auto outcome = co_await request_steps(runtime, workers, request);
  // Success needs no write here: enqueue_candidate has already changed the same status.json from
  // "checking" to "waiting".
  if (!outcome) {
    request.status["state"] = "failed";
    request.status["error"] = outcome.error();
    // A failed write is tried once more; should both fail, the status says
    // "checking" of a check that no longer runs, which a query answers.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto written = co_await workers.run_blocking(
          [&] { return core::write_json_atomically(request.status_path, request.status); });
      if (written) break;
    }
  }
  {
    std::lock_guard lock(checks.running_mutex);
    // Removed after the status has been saved. In the opposite order a query could read
    // "checking", miss the folder in the set and report a finished check as cut off.
    checks.running.erase(request.folder);
  }
  runtime->publish_revision();
}

// Returns none when there is no status.json yet, meaning the request is new. For a known request
// it returns the stored status, first correcting a "checking" that no longer has a check behind
// it.
TextResult<std::optional<nlohmann::json>> validate_activation_request(ProfileRuntime& runtime,
                                                                      const fs::path& status_path,
                                                                      const nlohmann::json& query,
                                                                      std::string_view epoch) {
  std::error_code error;
  (void)fs::symlink_status(status_path, error);
  if (error == std::errc::no_such_file_or_directory) return std::nullopt;
  if (error) return std::unexpected(core::describe_error(error));
  auto status = request_parse(
      core::project_files::read_source_file(status_path.parent_path(), status_path.filename().string()));
  if (!status) return std::unexpected(std::move(status.error()));
  if (request_member(*status, "state") == "checking") {
    const nlohmann::json recorded = request_member(*status, "epoch");
    std::optional<std::string_view> cut;
    // The epoch is the id of the runtime instance that started the check. A status with epoch "e1"
    // read by instance "e2" belongs to a check that ended with its instance; a missing epoch is
    // treated the same way.
    if (!recorded.is_string() || recorded.get<std::string>() != epoch) {
      cut = kRestarted;
    } else {
      auto& checks = runtime.research_checks();
      std::lock_guard lock(checks.running_mutex);
      // In the same instance the running set decides. The key is the request folder, the same path
      // that request_activation put into the set.
      if (!checks.running.contains(status_path.parent_path())) cut = kCheckEndedUnsaved;
    }
    if (cut) {
      (*status)["state"] = "failed";
      (*status)["error"] = std::string(*cut);
      // The correction is saved before it is returned, so the next query finds "failed" on disk
      // and gives the same answer.
      if (auto written = core::write_json_atomically(status_path, *status); !written) {
        return std::unexpected(std::move(written.error()));
      }
    }
  }
  // A call without a commit merely asks for the status. One that names a commit must match the
  // recorded commit and baseline; leaving out the baseline compares null with the recorded one and
  // is refused.
  if (query.is_object() && query.contains("commit")) {
    if (request_member(query, "commit") != request_member(*status, "commit") ||
        request_member(query, "baseline") != request_member(*status, "baseline")) {
      return std::unexpected(std::string(kOtherVersion));
    }
  }
  return std::move(*status);
}

TextResult<nlohmann::json> request_activation(std::shared_ptr<ProfileRuntime> runtime, const core::Run& run,
                                              const nlohmann::json& arguments) {
  // Held for the whole call. Otherwise two calls with the same request_id could both find no
  // status and start two checks in one folder.
  std::lock_guard activation(runtime->activation_mutex());
  const nlohmann::json request_id = request_member(arguments, "request_id");
  if (!request_id.is_string()) return std::unexpected(std::string(kMissingRequestId));
  const auto paths = request_paths(*runtime);
  auto folder = core::storage_paths::allocate_short_directory(paths.research / "pending" / "operations",
                                                              request_id.get<std::string>());
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::error_code error;
  fs::create_directories(*folder, error);
  if (error) return std::unexpected(core::describe_error(error));
  const fs::path status_path = *folder / "status.json";
  auto existing = validate_activation_request(*runtime, status_path, arguments, runtime->instance_id());
  if (!existing) return std::unexpected(std::move(existing.error()));
  // A known request ends here with its status, before commit and baseline are required. This lets
  // a query carry just the request_id, and a repeated request does not start a second check.
  if (*existing) return std::move(**existing);

  const nlohmann::json commit = request_member(arguments, "commit");
  if (!commit.is_string()) return std::unexpected(std::string(kCommitRequired));
  const nlohmann::json baseline = request_member(arguments, "baseline");
  if (!baseline.is_string()) return std::unexpected(std::string(kBaselineRequired));
  const std::string& candidate = commit.get_ref<const std::string&>();
  const std::string& base = baseline.get_ref<const std::string&>();
  if (auto valid = core::project_git::validate_commit_id(candidate); !valid) return std::unexpected(valid.error());
  if (auto valid = core::project_git::validate_commit_id(base); !valid) return std::unexpected(valid.error());
  auto repository = runtime->managed_git();
  if (!repository) return std::unexpected(std::move(repository.error()));
  auto account = core::project_git::rev_parse_verify(*repository, "refs/heads/account");
  if (!account) return std::unexpected(std::move(account.error()));
  if (*account != base) return std::unexpected(std::string(kBaselineNotCurrent));
  auto resolved = core::project_git::rev_parse_verify(*repository, candidate);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // The commit has to resolve to exactly the id that was given, otherwise the request is refused
  // as naming no such candidate.
  if (*resolved != candidate) return std::unexpected(std::string(kNoSuchCandidate));
  auto merge_base = core::project_git::run_in_repository(*repository, {"merge-base", candidate, base});
  // Commits without a common ancestor make git end with status 1 and say
  // nothing: the baseline is no ancestor then either.
  const std::string no_merge_base = std::string(core::project_git::kIncompletePrefix) + "merge-base" +
                                    std::string(core::project_git::kIncompleteSuffix);
  if (!merge_base && merge_base.error() != no_merge_base) return std::unexpected(std::move(merge_base.error()));
  // The merge base equals the baseline exactly when the baseline is an ancestor of the candidate.
  // With history A, B, C and baseline B, candidate C passes, while a commit branched off at A has
  // merge base A and is refused.
  if (!merge_base || *merge_base != base) return std::unexpected(std::string(kBaselineNotAncestor));
  const AgentCallContext call{run.thread_id, run.id};
  if (auto session = research_session::open_temp(*runtime, call); !session) return std::unexpected(session.error());
  // A candidate need not be on a branch. The ref keeps the commit reachable, so git does not prune
  // it while the request waits for its check and activation.
  auto retained =
      core::project_git::run_in_repository(*repository, {"update-ref", "refs/retained/" + candidate, candidate});
  if (!retained) return std::unexpected(std::move(retained.error()));

  const std::shared_ptr<const codex::LaunchContext> context = runtime->launch_context();
  // Tested before the status is written, so a runtime that cannot run tasks leaves no "checking"
  // without a check.
  if (!context || !context->workers) return std::unexpected(std::string(kNoTaskRuntime));
  nlohmann::json status = nlohmann::json::object();
  status["request_id"] = request_id;
  status["commit"] = candidate;
  status["baseline"] = base;
  status["state"] = "checking";
  status["directory"] = folder->string();
  status["epoch"] = runtime->instance_id();
  // Has to be on disk before the task starts, because the check updates this file and a later
  // write from here could replace its result with "checking".
  if (auto written = core::write_json_atomically(status_path, status); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The request counts as running from here on, also while its check waits
  // for the check gate behind another one: a query in between must not take
  // it for a check that ended without saving its status.
  {
    auto& checks = runtime->research_checks();
    std::lock_guard lock(checks.running_mutex);
    checks.running.insert(*folder);
  }
  ActivationRequest request{*folder, candidate, base, status_path, status, call};
  auto task = base::spawn_task(context->executor, check_request(runtime, *context->workers, std::move(request)));
  // The task is handed to the runtime's execution gate, so its handle does not end with this call.
  runtime->execution_gate().lock().add(make_runtime_task(std::move(task)));
  return status;
}

}  // namespace kestrova::runtime::research_activation

namespace kestrova::runtime::research_session {

// Begins the session of the calling thread and run in the research directory, stamped with the
// current time in milliseconds. A clock set before 1970 gives 0, as a negative count would wrap to
// a huge one.
core::TextResult<> open_temp(ProfileRuntime& runtime, const AgentCallContext& call) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  const std::filesystem::path research = core::storage_paths::research_dir(runtime.config().profile_dir);
  return core::project_session::begin_run(research, call.thread_id, call.run_id,
                                          ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
}

}  // namespace kestrova::runtime::research_session
