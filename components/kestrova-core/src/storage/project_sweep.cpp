/*
 * Removes the work area, outputs, refs and records of a thread that has been idle long enough,
 * first turning edits the account branch lacks into a pending review. sweep drives this through a
 * job file: build_job records the session and the work tree's files, quarantine_source moves the
 * tree aside if it still matches, and then the rest is deleted. The job is written before anything
 * is deleted and removed near the end, so an interrupted sweep resumes from it. While it exists,
 * project_session::begin_run refuses new runs for the thread.
 */
#include "kestrova/base/ids.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_cleanup.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/project_review.hpp"
#include "kestrova/core/storage/project_session.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "storage/storage_detail.hpp"

namespace kestrova::core::project_cleanup {

namespace fs = std::filesystem;

namespace {

using detail::fail;

TextResult<> sweep_delete_ref(const ProjectRepository& repository, const std::string& ref) {
  if (auto deleted = project_git::run_in_repository(repository, {"update-ref", "-d", ref}); !deleted) {
    return std::unexpected(deleted.error());
  }
  return {};
}

// A file that is already gone counts as removed, so a repeated sweep does not stumble over it.
TextResult<> sweep_remove_file(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  if (error) return fail(error);
  return {};
}

// The job file's path relative to the research root, as the reader of source files takes it.
std::string sweep_job_relative(std::string_view thread) { return "state/cleanup/" + std::string(thread) + ".json"; }

}  // namespace

// Records what the cleanup may delete: the session as it stands and, if there is a work tree, its
// files. Edits missing from the account branch are saved as a review whose id goes into
// job.recovery. Nothing in the work area is deleted here.
TextResult<Job> build_job(const ProjectRepository& repository, const fs::path& root, const Session& session,
                          std::uint64_t now_ms) {
  // 1-2. Without a work tree there is nothing to keep.
  Job job{session, std::nullopt, std::nullopt, false};
  auto area = storage_paths::worktree_dir(root, session.thread);
  if (!area) return std::unexpected(area.error());
  const fs::path source = *area / "source";
  auto exists = detail::entry_exists(source);
  if (!exists) return std::unexpected(exists.error());
  // The job then carries no file list, and quarantine_source will refuse a work tree that turns up
  // later.
  if (!*exists) return job;

  // 3-4. The work tree and the commit it started from.
  if (auto owned = project_repository::verify_worktree_owner(repository, source); !owned) {
    return std::unexpected(owned.error());
  }
  auto work_bytes = project_files::read_source_file(*area, "work.json");
  if (!work_bytes) return std::unexpected(work_bytes.error());
  auto work = base::json::read<nlohmann::json>(*work_bytes);
  if (!work) return std::unexpected(work.error().text());
  auto base_field = work->is_object() ? work->find("base_commit") : work->end();
  // Without the starting commit the snapshot would have no parent, so the cleanup stops and the
  // work tree stays.
  if (base_field == work->end() || !base_field->is_string()) return fail(kMissingBaseCommitMessage);
  auto base = project_git::rev_parse_verify(repository, base_field->get_ref<const std::string&>());
  if (!base) return std::unexpected(base.error());

  // 5. Its files, pinned while they are kept.
  const std::string recovery_id = base::new_uuid_v4();
  // The same id names the review further down, which ties the temporary ref, the review and
  // job.recovery together.
  const std::string recovery_ref = "refs/recovery/" + recovery_id;
  // The ref keeps the new commit reachable until the review's own refs exist.
  auto snapshot = project_repository::commit_snapshot(repository, source, *base, recovery_ref);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto files = project_files::snapshot_directory(source);
  if (!files) return std::unexpected(files.error());

  // 6-7. Edits the account branch lacks become a review that keeps no work tree of its own.
  auto account = project_git::rev_parse_verify(repository, project_repository::kAccountBranch);
  if (!account) return std::unexpected(account.error());
  // Here the exit code is the answer: git gives 0 when the snapshot is an ancestor of the account
  // branch and 1 when it is not.
  auto contained = project_git::run(repository.git, repository.repository,
                                    {"merge-base", "--is-ancestor", *snapshot, *account}, std::nullopt, std::nullopt,
                                    repository.settings);
  if (!contained) return std::unexpected(contained.error());
  // Any code other than 0 is treated as not contained, so a check that git could not complete also
  // leads to a saved review rather than to lost edits.
  if (contained->exit_code != 0) {
    // Checks that the snapshot gives back the recorded files before the job can allow their
    // deletion.
    if (auto verified = project_review::verify_pending_restore(repository, root, *snapshot, *files); !verified) {
      return std::unexpected(verified.error());
    }
    // The starting commit takes the place of `ours` and the snapshot with the edits that of
    // `theirs`.
    Review review = project_review::new_review("work", *base, *snapshot, now_ms);
    review.id = recovery_id;
    review.thread = session.thread;
    // Makes compact_reviews skip its snapshot step, since this review has no work tree to save.
    review.compacted = true;
    if (auto stored = project_review::store_review_refs(review, repository, root); !stored) {
      return std::unexpected(stored.error());
    }
    job.recovery = recovery_id;
  }

  // 8.
  if (auto deleted = sweep_delete_ref(repository, recovery_ref); !deleted) return std::unexpected(deleted.error());
  job.source = std::move(*files);
  return job;
}

// Moves the work tree into the staging folder, notes that in the job file, then deletes it. A
// repeated call finds its place from job.quarantined and from where the tree lies: at `source`,
// already at `staged`, or at neither, in which case there is nothing to compare and the job is
// simply marked.
TextResult<> quarantine_source(const ProjectRepository& repository, const fs::path& root, Job& job,
                               const fs::path& job_file) {
  const std::string& thread = job.session.thread;
  auto area = storage_paths::worktree_dir(root, thread);
  if (!area) return std::unexpected(area.error());
  const fs::path source = *area / "source";
  // Derived from the thread id, because a resumed pass has to find the folder the earlier one
  // used.
  auto staging = storage_paths::allocate_short_directory(root / "state" / "cleanup", thread);
  if (!staging) return std::unexpected(staging.error());
  const fs::path staged = *staging / "source";

  if (!job.quarantined) {
    // a. The staging folder takes only this work tree.
    auto source_exists = detail::entry_exists(source);
    if (!source_exists) return std::unexpected(source_exists.error());
    auto staging_exists = detail::entry_exists(*staging);
    if (!staging_exists) return std::unexpected(staging_exists.error());
    if (*source_exists && *staging_exists) {
      auto entries = detail::list_entries(*staging);
      if (!entries) return std::unexpected(entries.error());
      // An empty folder is fine, as a pass may have stopped between creating it and the move. With
      // contents there and a tree still at `source`, it is unclear whose they are.
      if (!entries->empty()) return fail(kStagingOccupiedMessage);
    }
    // b. The tree where it is now (moved already when an earlier pass stopped after the move),
    // still exactly the files the job recorded.
    const fs::path tree = *source_exists ? source : staged;
    auto tree_exists = detail::entry_exists(tree);
    if (!tree_exists) return std::unexpected(tree_exists.error());
    if (*tree_exists) {
      if (auto owned = project_repository::verify_worktree_owner(repository, tree); !owned) return owned;
      auto files = project_files::snapshot_directory(tree);
      if (!files) return std::unexpected(files.error());
      // Files changed, added or removed since the job was built are in no saved snapshot, so the
      // tree must not go. A tree for which the job has no file list is refused for the same
      // reason.
      if (!job.source || *files != *job.source) return fail(kSourceModifiedMessage);
      if (auto checked = reject_linked_tree(tree); !checked) return checked;
      // Skipped when an earlier pass has already made the move.
      if (*source_exists) {
        if (auto checked = reject_reparse_points(*staging); !checked) return checked;
        std::error_code error;
        fs::create_directories(*staging, error);
        if (error) return fail(error);
        // git makes the move itself so that its registration follows the folder; a plain rename
        // would leave it pointing at the old path.
        if (auto moved =
                project_git::run_in_repository(repository, {"worktree", "move", source.string(), staged.string()});
            !moved) {
          return std::unexpected(moved.error());
        }
      }
    }
    // c.
    job.quarantined = true;
    // Has to be on disk before the deletion begins. Otherwise a pass resumed halfway through it
    // would compare a partly deleted tree with the recorded files and refuse to go on.
    if (auto written = write_json_atomically(job_file, job); !written) return written;
  }

  // 2. Only deletion remains.
  if (auto recycled = recycle_path(root, *staging); !recycled) return recycled;
  return project_repository::remove_worktree(repository, staged);
}

// Cleans up one thread from start to end. After a failure it can be called again with the same
// session: a job on disk is taken up where it stands, and the deletions run again over what is
// left.
TextResult<> sweep(const ProjectRepository& repository, const fs::path& root, const Session& session,
                   std::uint64_t now_ms) {
  // 1-2. Only an idle thread 30 days after its last activity.
  const std::string& thread = session.thread;
  if (auto valid = project_session::validate_activity_id(thread); !valid) return valid;
  const std::uint64_t idle = now_ms > session.last_activity_ms ? now_ms - session.last_activity_ms : 0;
  // An active run blocks the cleanup however old the last activity is. A last activity in the
  // future gives an idle time of 0 and so counts as not expired.
  if (session.active_run || idle < kIdleExpiryMs) return fail(kNotExpiredMessage);

  // 3-4. The job: resumed when there is one, else built and written before anything is touched.
  auto job_file = project_session::cleanup_job_path(root, thread);
  if (!job_file) return std::unexpected(job_file.error());
  if (auto checked = reject_reparse_points(*job_file); !checked) return checked;
  std::error_code error;
  fs::create_directories(job_file->parent_path(), error);
  if (error) return fail(error);
  auto job_exists = detail::entry_exists(*job_file);
  if (!job_exists) return std::unexpected(job_exists.error());
  Job job;
  // A stored job is used as it is. Building it again could save the same edits as a second review,
  // or find the tree already moved and record no files.
  if (*job_exists) {
    auto bytes = project_files::read_source_file(root, sweep_job_relative(thread));
    if (!bytes) return std::unexpected(bytes.error());
    auto stored = read_json_text<Job>(*bytes);
    if (!stored) return std::unexpected(stored.error());
    job = std::move(*stored);
  } else {
    auto built = build_job(repository, root, session, now_ms);
    if (!built) return std::unexpected(built.error());
    job = std::move(*built);
    // From here on begin_run sees the job and refuses the thread.
    if (auto written = write_json_atomically(*job_file, job); !written) return written;
  }

  // 5. The thread must not have moved on: neither as the caller saw it, nor on disk now that the
  // job blocks new runs (a run that began after the caller read the session is on disk).
  if (!base::json::equal(base::json::to_value(session), base::json::to_value(job.session))) {
    return fail(kActivityChangedMessage);
  }
  auto on_disk = project_session::load_session(root, thread);
  if (!on_disk) return std::unexpected(on_disk.error());
  // A session file that has disappeared counts as a change too, as there is nothing left to
  // confirm the plan.
  if (!*on_disk || !base::json::equal(base::json::to_value(**on_disk), base::json::to_value(job.session))) {
    return fail(kActivityChangedMessage);
  }

  // 6-8. The work tree aside, then the work area.
  auto area = storage_paths::worktree_dir(root, thread);
  if (!area) return std::unexpected(area.error());
  if (auto quarantined = quarantine_source(repository, root, job, *job_file); !quarantined) return quarantined;
  // Takes what else the area holds, such as work.json, now that the tree itself is gone.
  if (auto recycled = recycle_path(root, *area); !recycled) return recycled;
  if (auto removed = project_repository::remove_worktree(repository, *area / "source"); !removed) return removed;

  // 9. The output areas of its runs.
  for (const std::string& run : job.session.runs) {
    // These ids come from the job file, so they are checked again before they become paths to
    // delete.
    if (auto valid = project_session::validate_activity_id(run); !valid) return valid;
    auto output = storage_paths::output_worktree_dir(root, run);
    if (!output) return std::unexpected(output.error());
    if (auto recycled = recycle_path(root, *output); !recycled) return recycled;
  }

  // 10-11. The work refs, the job, the session.
  for (std::string_view name : {"base", "edited"}) {
    // For thread T these are refs/work/T/base and refs/work/T/edited.
    if (auto deleted = sweep_delete_ref(repository, "refs/work/" + thread + "/" + std::string(name)); !deleted) {
      return deleted;
    }
  }
  // The job goes before the session. The other way round, a stop in between would leave a job
  // without a session, and begin_run would keep refusing the thread. In this order a stop leaves
  // only the session, and the next sweep builds a job without files and finishes.
  if (auto removed = sweep_remove_file(*job_file); !removed) return removed;
  auto session_file = project_session::session_path(root, thread);
  if (!session_file) return std::unexpected(session_file.error());
  return sweep_remove_file(*session_file);
}

}  // namespace kestrova::core::project_cleanup
