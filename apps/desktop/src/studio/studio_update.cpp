/*
 * Carries an official release into the user's research source as a checked candidate. The source
 * is first committed to the account branch, then merged with the release in a work tree under a
 * pending review record, or an earlier merge of the same two commits is taken up again. That tree
 * is built and checked, compared with the files it had before, and queued together with the active
 * state it should lead to. The review record is stored after each stage, so a later attempt
 * resumes from what is already there. Git and file work runs in blocking jobs on the worker pool,
 * and only the merge job takes the studio work lock.
 */
#include "studio/studio_update.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_git.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/project_review.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/studio_work.hpp"
#include "kestrova/runtime/projects/research_checks.hpp"
#include "kestrova/runtime/research/research_queue.hpp"
#include "studio/studio_download.hpp"

namespace kestrova::desktop::studio {

// "failure.json" of a pending official update, keys in byte order.
struct UpdateFailureRecord {
  // True only when a step of the candidate's checks failed. Other build errors, and a candidate
  // that changed during its checks, are recorded with false.
  bool code_problem = false;
  std::string commit;
  std::string error;
  // The path of the log, not its contents.
  std::string log;
};

// "update-review.json": what the last fresh merge made.
struct UpdateReviewRecord {
  // The path of the work tree, while the three members below are commits: the user's, the merged
  // one and the release's. All four are strings filled by position in update_fresh_merge, so a
  // changed order would compile and mix them up.
  std::string candidate;
  std::string local;
  std::string merged;
  std::string upstream;
};

}  // namespace kestrova::desktop::studio

// Sits at global scope because a specialization has to be declared in a namespace that encloses
// its template, which the studio namespace does not. It must also come before the first write of
// the record as JSON.
template <>
struct kestrova::base::json::Describe<kestrova::desktop::studio::UpdateFailureRecord> {
  using T = kestrova::desktop::studio::UpdateFailureRecord;
  static constexpr std::string_view name = "UpdateFailureRecord";
  static constexpr auto fields = std::tuple{
      field("code_problem", &T::code_problem),
      field("commit", &T::commit),
      field("error", &T::error),
      field("log", &T::log),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::desktop::studio::UpdateReviewRecord> {
  using T = kestrova::desktop::studio::UpdateReviewRecord;
  static constexpr std::string_view name = "UpdateReviewRecord";
  static constexpr auto fields = std::tuple{
      field("candidate", &T::candidate),
      field("local", &T::local),
      field("merged", &T::merged),
      field("upstream", &T::upstream),
  };
};

namespace kestrova::desktop::studio::studio_update {

namespace fs = std::filesystem;
namespace project_repository = core::project_repository;
namespace project_review = core::project_review;
namespace project_files = core::project_files;

namespace {

// Folder of the merged tree inside a record's pending folder. The fresh merge creates it and
// resolved_candidate looks for it there, so both have to use the same name.
constexpr std::string_view kWorkTree = "source";
constexpr std::string_view kFailureFile = "failure.json";
// Written to the cache folder under one fixed name, unlike the failure file, which lies in the
// folder of its own record.
constexpr std::string_view kReviewFile = "update-review.json";

// A record with id "a1" gives "refs/pending/a1/candidate". It is the ref under which
// resolved_candidate commits the record's work tree.
std::string update_pending_ref(const core::Review& record) { return "refs/pending/" + record.id + "/candidate"; }

// What a merge answers at its next git step once it was abandoned.
std::unexpected<std::string> update_abandoned() { return std::unexpected(std::string(kUpdateAbandoned)); }

// The merge of a record, new or taken up again, from its first store to the
// work tree of the merged commit.
core::TextResult<OfficialMerge> update_fresh_merge(const StudioWatchContext& context, core::Review record,
                                                   project_files::FileMap source_files,
                                                   const std::atomic<bool>& abandoned) {
  const fs::path& root = context.paths.research;
  // 1.
  auto folder = project_review::pending_dir(record, root);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // 2.
  if (abandoned.load()) return update_abandoned();
  // Set for a resumed record too: the search matches on the release's commit, not its id, so the
  // record may still carry another id.
  record.release = context.release.id;
  // Stored before any merging, so that an attempt which stops later leaves a record the next one
  // can match.
  if (auto stored = project_review::store_review_refs(record, context.git, root); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // 3.
  auto installed = core::storage_paths::release_dir(context.paths, context.active.baseline);
  if (!installed) return std::unexpected(std::move(installed.error()));
  // The manifest of the release the active state is based on supplies the old release commit, one
  // of the three commits from which the common base is found.
  auto old_release = studio_download::read_release_manifest(*installed);
  if (!old_release) return std::unexpected(std::move(old_release.error()));
  // 4.
  if (abandoned.load()) return update_abandoned();
  auto base = project_repository::find_common_baseline(context.git, record.ours, context.release.commit,
                                                       old_release->commit);
  if (!base) return std::unexpected(std::move(base.error()));
  record.base = *base;
  // From here the record names its merge base, even if the merge below fails.
  if (auto stored = project_review::store_review_refs(record, context.git, root); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // 5.
  if (abandoned.load()) return update_abandoned();
  auto merged = project_repository::merge_versions(context.git, record.ours, context.release.commit, record.base,
                                                   *folder / "conflict.json");
  // The record still has no candidate at this point, so while that stays so a later attempt merges
  // again instead of going to resolved_candidate.
  if (!merged) return std::unexpected(std::move(merged.error()));
  // 6.
  if (abandoned.load()) return update_abandoned();
  record.candidate = *merged;
  // The merged commit is stored before its work tree exists. If the work ends between the two,
  // resolved_candidate finds no tree and creates it from this commit.
  if (auto stored = project_review::store_review_refs(record, context.git, root); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // 7.
  const fs::path work_tree = *folder / kWorkTree;
  if (abandoned.load()) return update_abandoned();
  if (auto added = project_repository::add_worktree(context.git, work_tree, *merged); !added) {
    // A record with a candidate is taken up from its work tree; without
    // one of ours in place it goes back to its merged base, so that no later
    // attempt takes whatever stands there for the merge.
    record.candidate.reset();
    (void)project_review::store_review_refs(record, context.git, root);
    // The answer is the work tree's error; the result of the store above is dropped so that it
    // cannot hide the cause.
    return std::unexpected(std::move(added.error()));
  }
  // 8.
  const UpdateReviewRecord review{work_tree.string(), record.ours, *merged, context.release.commit};
  if (auto written = core::write_json_atomically(context.paths.cache / kReviewFile, review); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // 9.
  auto candidate_files = project_files::snapshot_directory(work_tree);
  // Taken from the tree as checked out. check_update_candidate later compares the tree with this
  // snapshot.
  if (!candidate_files) return std::unexpected(std::move(candidate_files.error()));
  return OfficialMerge{work_tree, *merged, record.ours, std::move(source_files), std::move(*candidate_files)};
}

// A failure of the build or the checks stays beside the candidate; the
// answer is its text, or the write's own failure.
boost::asio::awaitable<core::TextResult<>> update_record_failure(base::WorkerPool& workers,
                                                                 std::shared_ptr<const UpdateCandidate> candidate,
                                                                 fs::path log, std::string text, bool code_problem) {
  // The text is copied into the job because it is needed again below as the answer. Since that
  // answer is an error even after a good write, callers can return it directly.
  auto failure_job = [candidate, log, text, code_problem]() {
    return write_failure(candidate->review, candidate->commit, text, log, code_problem);
  };
  auto written = co_await workers.run_blocking(std::move(failure_job));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return std::unexpected(std::move(text));
}

}  // namespace

// An official candidate is labelled by the baseline it leads to, any other by its commit. With
// "baseline" set to "r7" in `next` the label is "release:r7"; with the key absent or not a string
// it stays "release:".
std::string candidate_label(const runtime::ResearchCandidate& candidate) {
  if (!std::holds_alternative<runtime::OfficialOrigin>(candidate.origin)) return candidate.commit;
  std::string label = "release:";
  if (candidate.next.is_object()) {
    auto baseline = candidate.next.find("baseline");
    if (baseline != candidate.next.end() && baseline->is_string()) label += baseline->get<std::string>();
  }
  return label;
}

// Release "r7" and commit "ab12" give "official-r7-ab12", so the same merge of the same release
// has the same identity on every attempt.
std::string queue_identity(std::string_view release, std::string_view commit) {
  std::string identity = "official-";
  identity += release;
  identity += '-';
  identity += commit;
  return identity;
}

// The kind and the release's commit are what the search in merge_official_update compares. A
// different value here would leave the new record unmatched by the next attempt.
core::Review new_official_review(std::string_view ours, const StudioWatchContext& context) {
  return project_review::new_review("official", ours, context.release.commit, base::now_ms_unsigned());
}

// Reads the flag between git steps only, so a step already running is finished before the merge
// stops. With `retry` set, just the record of that id may be taken up.
core::TextResult<OfficialMerge> merge_official_update(const StudioWatchContext& context,
                                                      const std::optional<std::string>& retry,
                                                      const std::atomic<bool>& abandoned) {
  const fs::path& root = context.paths.research;
  // 1.
  auto source_files = project_files::snapshot_directory(context.source);
  if (!source_files) return std::unexpected(std::move(source_files.error()));
  // 2. (Before each step that runs git: an abandoned merge stops there.)
  if (abandoned.load()) return update_abandoned();
  auto account = core::project_git::rev_parse_verify(context.git, project_repository::kAccountBranch);
  if (!account) return std::unexpected(std::move(account.error()));
  // 3.
  if (abandoned.load()) return update_abandoned();
  // The user's present files become a commit on the account branch, with the branch's former
  // commit passed as its parent. Records are matched against this commit, so one made for another
  // state of the source is passed over.
  auto user = project_repository::commit_snapshot(context.git, context.source, *account,
                                                  project_repository::kAccountBranch);
  if (!user) return std::unexpected(std::move(user.error()));
  // 4-5.
  auto pending = project_review::load_pending(root);
  if (!pending) return std::unexpected(std::move(pending.error()));
  const core::Review* found = nullptr;
  for (const core::Review& record : *pending) {
    // The first record that is unresolved, official and made for exactly this pair of commits
    // wins. If the source was at commit A when the record was made and is now at B, the record is
    // skipped although the release is the same.
    if (record.resolved || record.kind != "official" || record.theirs != context.release.commit ||
        record.ours != *user || (retry && record.id != *retry)) {
      continue;
    }
    // Points into `pending`, which therefore has to stay alive and unchanged until the function
    // returns.
    found = &record;
    break;
  }
  // 6.
  if (!found) {
    // A retry names one record and never starts another: if that record is resolved, gone or made
    // for other commits, the attempt ends here.
    if (retry) return std::unexpected(std::string(kUpdateTargetChanged));
    return update_fresh_merge(context, new_official_review(*user, context), std::move(*source_files), abandoned);
  }
  if (abandoned.load()) return update_abandoned();
  if (!retry) {
    // Only an attempt without `retry` is held back by a record that needs repair; naming the
    // record's id skips this check.
    auto repair = project_review::review_base(*found, context.git, root);
    if (!repair) return std::unexpected(std::move(repair.error()));
    if (*repair) return std::unexpected(std::string(kUpdateNeedsRepair));
  }
  // 7.
  if (!found->candidate) return update_fresh_merge(context, *found, std::move(*source_files), abandoned);
  if (abandoned.load()) return update_abandoned();
  auto resumed = resolved_candidate(context, *found);
  if (!resumed) return std::unexpected(std::move(resumed.error()));
  auto candidate_files = project_files::snapshot_directory(resumed->source);
  if (!candidate_files) return std::unexpected(std::move(candidate_files.error()));
  return OfficialMerge{resumed->source, resumed->commit, *user, std::move(*source_files),
                       std::move(*candidate_files)};
}

core::TextResult<std::optional<UpdateCandidate>> prepare_official_update(const StudioWatchContext& context,
                                                                         const std::optional<std::string>& retry,
                                                                         const std::atomic<bool>& abandoned) {
  // An empty optional means there is nothing to update, which callers must keep apart from an
  // error.
  if (context.development || context.active.baseline == context.release.id) return std::nullopt;
  auto merged = merge_official_update(context, retry, abandoned);
  if (!merged) return std::unexpected(std::move(merged.error()));
  UpdateCandidate candidate;
  // The review folder is the parent of the work tree and has to be read before the next line moves
  // that path away.
  candidate.review = merged->candidate.parent_path();
  candidate.path = std::move(merged->candidate);
  candidate.commit = std::move(merged->merged);
  candidate.baseline = std::move(merged->local);
  candidate.expected = std::move(merged->source_files);
  candidate.files = std::move(merged->candidate_files);
  return candidate;
}

// Turns a record's work tree, with whatever was edited in it, into a new commit on top of the
// stored candidate. The record is a copy, so the caller's own keeps its old candidate.
core::TextResult<ResolvedCandidate> resolved_candidate(const StudioWatchContext& context, core::Review record) {
  const fs::path& root = context.paths.research;
  // 1.
  if (!record.candidate) return std::unexpected(std::string(kConflictUnresolved));
  // 2.
  auto folder = project_review::pending_dir(record, root);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // 3.
  const fs::path source = *folder / kWorkTree;
  // Comes before the existence test, so that a tree removed here as unfinished is created anew
  // below.
  if (auto cleared = project_repository::clear_unfinished_worktree(context.git, source); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  std::error_code error;
  // The status of the entry itself is read, not of a link's target, so a dangling symbolic link
  // counts as present and no tree is added over it.
  if (!fs::exists(fs::symlink_status(source, error))) {
    if (auto added = project_repository::add_worktree(context.git, source, *record.candidate); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  // 4.
  auto commit = project_repository::commit_snapshot(context.git, source, record.candidate, update_pending_ref(record));
  if (!commit) return std::unexpected(std::move(commit.error()));
  // 5.
  record.candidate = *commit;
  record.compacted = false;
  // Stored before the account is compared, so the new commit stays in the record even when the
  // answer is a refusal.
  if (auto stored = project_review::store_review_refs(record, context.git, root); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // 6.
  auto account = core::project_git::rev_parse_verify(context.git, project_repository::kAccountBranch);
  if (!account) return std::unexpected(std::move(account.error()));
  // The merge was made from `ours`. If the account branch has since moved, the candidate lacks the
  // newer work and is not handed out.
  if (*account != record.ours) return std::unexpected(std::string(kAccountMovedSinceReview));
  // 7.
  return ResolvedCandidate{std::move(*commit), source};
}

core::TextResult<> write_failure(const fs::path& review, std::string_view commit, std::string_view error,
                                 const fs::path& log, bool code_problem) {
  const UpdateFailureRecord record{code_problem, std::string(commit), std::string(error), log.string()};
  return core::write_json_atomically(review / kFailureFile, record);
}

// Success means either that no update was due or that the candidate was queued. Nothing is
// activated here.
boost::asio::awaitable<core::TextResult<>> check_update_candidate(base::WorkerPool& workers,
                                                                  StudioWatchContext context,
                                                                  std::shared_ptr<runtime::ProfileRuntime> runtime,
                                                                  std::optional<std::string> retry, fs::path log) {
  using Outcome = core::TextResult<>;
  // 1.
  if (context.development || context.active.baseline == context.release.id) co_return Outcome();
  // 2. Every job owns what it works on: the caller may be cancelled while
  // one runs. Then the merge's job, which runs on, is told so however this
  // ends, and starts no further git step.
  auto shared = std::make_shared<const StudioWatchContext>(std::move(context));
  // Shared because the merge job can outlive this coroutine and still has to read the flag.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // The destructor runs on each return and also when the coroutine is destroyed while suspended,
  // which no plain statement at the end would cover.
  struct Abandon {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Abandon() { flag->store(true); }
  } abandon{abandoned};
  auto prepare_job = [shared, runtime, retry, abandoned]() -> core::TextResult<std::optional<UpdateCandidate>> {
        // Held until the job returns, so the long build and checks below run without it.
        auto lock = runtime::studio_work::lock_work(*runtime);
        if (!lock) return std::unexpected(std::move(lock.error()));
        return prepare_official_update(*shared, retry, *abandoned);
      };
  auto prepared = co_await workers.run_blocking(std::move(prepare_job));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // The outer result holds the error, the inner optional says whether there is an update at all.
  if (!*prepared) co_return Outcome();
  auto candidate = std::make_shared<const UpdateCandidate>(std::move(**prepared));

  // 3-7.
  auto built = co_await runtime::research_checks::run_candidate_checks(runtime, candidate->path, log);
  if (!built) {
    // Only a failed step is put down to the project's code.
    const bool project = built.error().kind == runtime::ResearchBuildError::Kind::StepFailed;
    std::string text = built.error().display();
    co_return co_await update_record_failure(workers, candidate, log, std::move(text), project);
  }
  const fs::path build = *built;
  // 8.
  auto settle_job = [candidate, build]() -> Outcome {
    if (auto written = studio_activation::write_build_manifest(build); !written) return written;
    auto files = project_files::snapshot_directory(candidate->path);
    if (!files) return std::unexpected(std::move(files.error()));
    // The checks hold for the files they ran on. If one was edited, added or removed meanwhile,
    // the snapshots differ and the build no longer stands for the tree.
    if (*files != candidate->files) return std::unexpected(std::string(kCandidateChangedDuringCheck));
    return {};
  };
  auto settled = co_await workers.run_blocking(std::move(settle_job));
  if (!settled) {
    std::string text = std::move(settled.error());
    co_return co_await update_record_failure(workers, candidate, log, std::move(text), false);
  }
  // 9.
  const std::string name = build.filename().string();
  // A path that ends in a separator has an empty file name: "builds/b1" gives "b1", "builds/b1/"
  // gives nothing.
  if (name.empty()) co_return std::unexpected(std::string(kCandidateBuildInvalid));
  // The digest is taken from the snapshot the settle job has just confirmed, and the last value is
  // the build active when the update began.
  const core::Active next{name, project_files::file_map_digest(candidate->files), shared->release.id,
                          shared->active.build};
  // Filled by position: `baseline` is the user's commit that was merged and `expected` the source
  // files as they were before the merge.
  runtime::ResearchCandidate queued{candidate->path,  candidate->commit, candidate->baseline,
                                    candidate->expected, candidate->files, next.to_value(),
                                    log,              runtime::OfficialOrigin{candidate->review.string()}};
  const std::string identity = queue_identity(shared->release.id, candidate->commit);
  // Mutable so that the candidate with its two file maps can be moved into the queue; a const
  // capture would be copied. The job can therefore run only once.
  auto queue_job = [runtime, identity, queued = std::move(queued)]() mutable -> Outcome {
    return runtime::research_queue::enqueue_candidate(*runtime, identity, std::move(queued));
  };
  // A failure to queue goes back to the caller without being written to the failure file.
  co_return co_await workers.run_blocking(std::move(queue_job));
}

}  // namespace kestrova::desktop::studio::studio_update
