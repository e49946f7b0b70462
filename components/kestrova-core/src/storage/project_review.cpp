/*
 * Keeps pending reviews in two places: a state file in a folder under root/pending, and git refs
 * under refs/pending/<id> that keep the commits reachable. store_review_refs writes both, and
 * load_pending reads the state files back, refusing one whose id and kind do not lead to the
 * folder it was found in. Over time a review is marked resolved once the account branch holds its
 * commits, and compaction turns its work tree into a commit before deleting it. The restore
 * functions check a commit out in a temporary work tree, under a folder lock, to compare or copy
 * its files.
 */
#include "kestrova/core/storage/project_review.hpp"

#include <algorithm>

#include "kestrova/base/ids.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_cleanup.hpp"
#include "kestrova/core/storage/project_session.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/platform/files.hpp"
#include "kestrova/platform/locks.hpp"
#include "storage/storage_detail.hpp"

namespace kestrova::core::project_review {

namespace fs = std::filesystem;

namespace {

using detail::fail;

// The id is part of the ref name, so reviews never share refs: name "ours" of review X becomes
// refs/pending/X/ours.
std::string review_ref(const Review& review, std::string_view name) {
  return "refs/pending/" + review.id + "/" + std::string(name);
}

// Looks at the entry itself without following links, so a link to a regular file gives false, as
// do a missing path and a failed read.
bool review_is_regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error)) && !error;
}

// Without a newline, find returns npos and substr keeps the whole text. A carriage return before
// the newline goes too: "abc\r\nrest" gives "abc".
std::string review_first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// A temporary detached work tree of `commit` under root/pending/<folder>/short(new id), made,
// used and removed under the folder's lock, which the holder keeps until the work tree is gone.
struct TemporaryWorktree {
  platform::File lock;
  fs::path path;
};

// Lies in the same folder as the work trees. The clearing scan takes directories only, so it
// passes this file over.
constexpr std::string_view kTemporaryWorktreesLock = ".worktrees.lock";

// Under the folder's lock every work tree found there is one whose user was killed before it
// removed it: it goes with its registration.
TextResult<> review_clear_temporary_worktrees(const ProjectRepository& repository, const fs::path& root,
                                              const fs::path& folder) {
  std::error_code error;
  std::vector<fs::path> left;
  // Paths are gathered first and deleted after the loop, because changing a directory while an
  // iterator walks it makes the walk unpredictable.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // Takes real directories with a short name and nothing else, so links and files put there for
    // other purposes stay.
    if (it->is_directory(error) && !it->is_symlink(error) && storage_paths::is_short_name(it->path().filename().string())) {
      left.push_back(it->path());
    }
  }
  // A listing that broke off is reported before anything has been deleted.
  if (error) return fail(error);
  for (const fs::path& path : left) {
    if (auto cleared = project_repository::clear_unfinished_worktree(repository, path); !cleared) return cleared;
    if (auto removed = project_repository::remove_worktree(repository, path); !removed) return removed;
    if (auto recycled = project_cleanup::recycle_path(root, path); !recycled) return recycled;
  }
  return {};
}

// Takes the lock, clears what earlier users left, then adds a new work tree at `commit`. The
// clearing has to come after the lock: before it, a tree found here could still be in use by
// another holder.
TextResult<TemporaryWorktree> review_temporary_worktree(const ProjectRepository& repository, const fs::path& root,
                                                        std::string_view folder, std::string_view commit) {
  const fs::path area = root / "pending" / folder;
  std::error_code error;
  fs::create_directories(area, error);
  if (error) return fail(error);
  auto lock = platform::File::open_or_create(area / kTemporaryWorktreesLock);
  if (!lock) return fail(lock.error());
  // Waits rather than fails, so two restores, or two verifications, run one after the other. The
  // two kinds use different folders and do not hold each other up.
  if (auto locked = platform::lock_file(*lock, platform::LockKind::exclusive, platform::LockWait::block); !locked) {
    return fail(locked.error());
  }
  if (auto cleared = review_clear_temporary_worktrees(repository, root, area); !cleared) {
    return std::unexpected(cleared.error());
  }
  // The new id gives each call its own path, so a checkout does not reuse the path of an earlier
  // one.
  auto path = storage_paths::allocate_short_directory(area, base::new_uuid_v4());
  if (!path) return std::unexpected(path.error());
  if (auto added = project_repository::add_worktree(repository, *path, commit); !added) {
    return std::unexpected(added.error());
  }
  // The lock moves out with the path. Dropping the result before the work tree is removed would
  // let the next caller clear the tree away while it is still being read.
  return TemporaryWorktree{std::move(*lock), std::move(*path)};
}

}  // namespace

// Fills in memory only; nothing is on disk or pinned until store_review_refs runs. The id made
// here may still be replaced before that, as build_job does with its recovery id.
Review new_review(std::string_view kind, std::string_view ours, std::string_view theirs, std::uint64_t created_ms) {
  Review review;
  review.id = base::new_uuid_v4();
  review.kind = kind;
  review.ours = ours;
  review.theirs = theirs;
  review.created_ms = created_ms;
  return review;
}

// Turns kind and id into the review's folder: "official" goes under pending/updates, "work" under
// pending/reviews, and any other kind is an error. The same review must lead to the same path each
// time, because load_pending compares this result with the folder in which it found the state
// file.
TextResult<fs::path> pending_dir(const Review& review, const fs::path& root) {
  if (auto valid = project_session::validate_activity_id(review.id); !valid) return std::unexpected(valid.error());
  std::string_view folder;
  if (review.kind == "official") {
    folder = "updates";
  } else if (review.kind == "work") {
    folder = "reviews";
  } else {
    return fail(kInvalidKindMessage);
  }
  return storage_paths::allocate_short_directory(root / "pending" / folder, review.id);
}

// Does not check that the review belongs to `directory`; load_pending makes that comparison
// itself.
TextResult<Review> read_source_state(const fs::path& directory) {
  auto bytes = project_files::read_source_file(directory, kSourceStateFile);
  if (!bytes) return std::unexpected(bytes.error());
  return read_json_text<Review>(*bytes);
}

// Writes the refs first and the state file last, so a new state reaches the disk only after its
// commits are pinned. A run that stops in between leaves the previous state file, or none, and can
// be repeated with the same review.
TextResult<> store_review_refs(const Review& review, const ProjectRepository& repository, const fs::path& root) {
  auto dir = pending_dir(review, root);
  if (!dir) return std::unexpected(dir.error());
  // Comes before create_directories, so that no folder is created by way of a reparse point.
  if (auto checked = reject_reparse_points(*dir); !checked) return checked;
  std::error_code error;
  fs::create_directories(*dir, error);
  if (error) return fail(error);

  const std::pair<std::string_view, const std::optional<std::string>> sides[] = {
      {"ours", review.ours}, {"theirs", review.theirs}, {"candidate", review.candidate}, {"base", review.base}};
  for (const auto& [name, commit] : sides) {
    // An unset candidate or base is skipped, not deleted: a ref stored earlier under that name
    // stays as it was.
    if (!commit) continue;
    // The ref takes the resolved id rather than the stored text. A commit that does not resolve
    // ends the call before the state file changes.
    auto resolved = project_git::rev_parse_verify(repository, *commit);
    if (!resolved) return std::unexpected(resolved.error());
    if (auto updated = project_git::run_in_repository(repository, {"update-ref", review_ref(review, name), *resolved});
        !updated) {
      return std::unexpected(updated.error());
    }
  }
  return write_json_atomically(*dir / kSourceStateFile, review);
}

// Reads both folders and returns the reviews oldest first. A missing folder counts as empty, but
// one unreadable or misplaced record fails the whole load instead of being dropped silently.
TextResult<std::vector<Review>> load_pending(const fs::path& root) {
  std::vector<Review> reviews;
  for (std::string_view folder : {"reviews", "updates"}) {
    const fs::path listed = root / "pending" / folder;
    if (auto checked = reject_reparse_points(listed); !checked) return std::unexpected(checked.error());
    auto exists = detail::entry_exists(listed);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) continue;
    auto entries = detail::list_entries(listed);
    if (!entries) return std::unexpected(entries.error());
    for (const fs::directory_entry& entry : *entries) {
      if (auto checked = reject_reparse_points(entry.path()); !checked) return std::unexpected(checked.error());
      // store_review_refs creates the folder before it writes the state file, so a folder without
      // one can be the trace of an interrupted store. It is no review yet and is skipped.
      if (!review_is_regular_file(entry.path() / kSourceStateFile)) continue;
      auto review = read_source_state(entry.path());
      if (!review) return std::unexpected(review.error());
      auto own = pending_dir(*review, root);
      if (!own) return std::unexpected(own.error());
      // Trailing separators are cut on both sides, since path comparison would treat "a/b/" and
      // "a/b" as different.
      if (detail::without_trailing_separators(*own) != detail::without_trailing_separators(entry.path())) {
        return fail(kForeignReviewMessage);
      }
      reviews.push_back(std::move(*review));
    }
  }
  // Stable, so reviews with equal times keep the order they were read in, with "reviews" ahead of
  // "updates".
  std::stable_sort(reviews.begin(), reviews.end(),
                   [](const Review& a, const Review& b) { return a.created_ms < b.created_ms; });
  return reviews;
}

// Best effort: it returns nothing, and a folder or entry that cannot be examined is passed over,
// so a caller cannot learn from it whether anything was left.
void clear_leftovers(const fs::path& root) {
  for (std::string_view folder : {"reviews", "updates"}) {
    const fs::path listed = root / "pending" / folder;
    if (!reject_reparse_points(listed)) continue;
    std::error_code error;
    for (fs::directory_iterator it(listed, error), end; !error && it != end; it.increment(error)) {
      std::error_code kind_error;
      // Links are not entered, and an entry whose type cannot be read is skipped while the rest
      // are still visited.
      if (it->is_symlink(kind_error) || !it->is_directory(kind_error)) continue;
      remove_leftover_temporary_files(it->path());
    }
  }
}

// Finds the commit to use as the common base, or an empty optional when none applies. A "work"
// review gets one whenever a stored base or a merge base exists. An "official" review gets one
// only when its record file points to a code problem; without that file it gets none.
TextResult<std::optional<std::string>> review_base(const Review& review, const ProjectRepository& repository,
                                                   const fs::path& root) {
  using None = std::optional<std::string>;
  auto merge_base = project_repository::merge_base(repository, review.ours, review.theirs);
  if (!merge_base) return std::unexpected(merge_base.error());
  auto dir = pending_dir(review, root);
  if (!dir) return std::unexpected(dir.error());
  // With a candidate the record is the failure file, without one the conflict file; the other file
  // is not consulted even if it exists.
  const std::string_view name = review.candidate ? "failure.json" : "conflict.json";
  const bool work = review.kind == "work";

  if (review_is_regular_file(*dir / name)) {
    auto bytes = project_files::read_source_file(*dir, name);
    if (!bytes) return std::unexpected(bytes.error());
    auto record = base::json::read<nlohmann::json>(*bytes);
    if (!record) return std::unexpected(record.error().text());
    bool code_problem = false;
    // find is called only on an object. For any other JSON the iterator is end(), so the record
    // counts as having no flag.
    auto flag = record->is_object() ? record->find("code_problem") : record->end();
    if (flag != record->end() && flag->is_boolean()) {
      // An explicit boolean settles the matter, even when it is false; the diagnostic is then not
      // looked at.
      code_problem = flag->get<bool>();
    } else if (!review.candidate && *merge_base) {
      auto diagnostic = record->is_object() ? record->find("diagnostic") : record->end();
      if (diagnostic != record->end() && diagnostic->is_string()) {
        // Without a flag, a diagnostic whose first line passes as a commit id counts as a code
        // problem. One that starts with ordinary text does not.
        code_problem =
            project_git::validate_commit_id(review_first_line(diagnostic->get_ref<const std::string&>())).has_value();
      }
    }
    if (!work && !code_problem) return None();
  } else if (!work) {
    return None();
  }

  // A base stored with the review wins over the merge base computed now, which may have shifted
  // since or not exist at all.
  const std::optional<std::string>& chosen = review.base ? review.base : *merge_base;
  if (!chosen) return None();
  auto verified = project_git::rev_parse_verify(repository, *chosen);
  if (!verified) return std::unexpected(verified.error());
  return None(std::move(*verified));
}

// Marks the review resolved once the account branch contains `theirs` and, if there is one, the
// candidate. Commits not contained yet are no error: the call succeeds and leaves the review as it
// was, so callers must read `resolved` to learn the outcome.
TextResult<> verify_pending_refs(Review& review, const ProjectRepository& repository, const fs::path& root) {
  if (review.resolved) return {};
  auto theirs = project_repository::is_account_ancestor(repository, review.theirs);
  if (!theirs) return std::unexpected(theirs.error());
  if (!*theirs) return {};
  if (review.candidate) {
    auto candidate = project_repository::is_account_ancestor(repository, *review.candidate);
    if (!candidate) return std::unexpected(candidate.error());
    if (!*candidate) return {};
  }
  review.resolved = true;
  return store_review_refs(review, repository, root);
}

// Settles the review without asking whether the account branch holds its commits. The state is
// read from `directory` but written to the folder that its id and kind give.
TextResult<> resolve_review(const ProjectRepository& repository, const fs::path& root, const fs::path& directory) {
  auto review = read_source_state(directory);
  if (!review) return std::unexpected(review.error());
  review->resolved = true;
  return store_review_refs(*review, repository, root);
}

// Can be called again after an interruption at any step: `compacted` tells whether the work tree
// is already saved as a commit, and a later call then goes straight to the deletion.
TextResult<> compact_reviews(Review& review, const ProjectRepository& repository, const fs::path& root,
                             std::uint64_t now_ms) {
  // 1. Only once it is 30 days old; a time in the future counts as now.
  const std::uint64_t age = now_ms > review.created_ms ? now_ms - review.created_ms : 0;
  // Without the clamp above, created_ms 9000 and now_ms 5000 would wrap round to a huge unsigned
  // age and pass this test.
  if (age < kCompactAfterMs) return {};
  auto dir = pending_dir(review, root);
  if (!dir) return std::unexpected(dir.error());
  const fs::path work = *dir / "source";

  // 2-3. The work tree becomes the candidate; "compacted" is stored before the tree goes, so an
  // interruption after this resumes at the deletion.
  if (!review.compacted) {
    auto exists = detail::entry_exists(work);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) {
      // The tree must belong to this repository before it is committed, and later deleted, in the
      // review's name.
      if (auto owned = project_repository::verify_worktree_owner(repository, work); !owned) return owned;
      // The snapshot builds on an earlier candidate when there is one, so that candidate stays in
      // its history; otherwise it builds on `theirs`.
      const std::string parent = review.candidate.value_or(review.theirs);
      auto candidate = project_repository::commit_snapshot(repository, work, parent, review_ref(review, "candidate"));
      if (!candidate) return std::unexpected(candidate.error());
      review.candidate = *candidate;
      auto files = project_files::snapshot_directory(work);
      if (!files) return std::unexpected(files.error());
      // Checks out the new commit and compares it with the files on disk. If they differ the call
      // ends here, with `compacted` unset and the work tree still in place.
      if (auto verified = verify_pending_restore(repository, root, *candidate, *files); !verified) return verified;
      auto contained = project_repository::is_account_ancestor(repository, *candidate);
      if (!contained) return std::unexpected(contained.error());
      // The work tree held edits the account branch lacks, so a settled review opens again. This
      // also keeps step 5 from dropping the ref that pins those edits.
      if (!*contained) review.resolved = false;
    }
    // Set as well when there was no work tree to save; the review then simply keeps the candidate
    // it had, if any.
    review.compacted = true;
    if (auto stored = store_review_refs(review, repository, root); !stored) return stored;
  }

  // 4. The work tree goes.
  if (auto recycled = project_cleanup::recycle_path(root, work); !recycled) return recycled;
  if (auto removed = project_repository::remove_worktree(repository, work); !removed) return removed;

  // 5. A settled review no longer pins its commits.
  if (!review.resolved) return {};
  // Both sides have to be in the account branch, which then keeps them reachable without the refs.
  // If one is not, the refs stay and the call still succeeds.
  for (const std::string& side : {review.ours, review.theirs}) {
    auto contained = project_repository::is_account_ancestor(repository, side);
    if (!contained) return std::unexpected(contained.error());
    if (!*contained) return {};
  }
  // Only the refs go. The state file stays in its folder, so load_pending goes on listing the
  // review.
  for (std::string_view name : {"ours", "theirs", "candidate", "base"}) {
    if (auto deleted = project_git::run_in_repository(repository, {"update-ref", "-d", review_ref(review, name)});
        !deleted) {
      return std::unexpected(deleted.error());
    }
  }
  return {};
}

// Proves that `commit` gives back exactly the `expected` files by checking it out and reading them
// again. compact_reviews and build_job call this before they let a work tree's only other copy be
// deleted.
TextResult<> verify_pending_restore(const ProjectRepository& repository, const fs::path& root, std::string_view commit,
                                    const project_files::FileMap& expected) {
  auto worktree = review_temporary_worktree(repository, root, "verifications", commit);
  if (!worktree) return std::unexpected(worktree.error());
  auto files = project_files::snapshot_directory(worktree->path);
  // Removed before the results are looked at, so a failed read or a mismatch leaves no work tree
  // behind. Those two errors are reported ahead of one from the removal.
  auto removed = project_repository::remove_worktree(repository, worktree->path);
  if (!files) return std::unexpected(files.error());
  if (*files != expected) return fail(kRestoreCheckFailedMessage);
  return removed;
}

// Copies the files of `commit` into `target` by way of a temporary work tree, then reads `target`
// back. The comparison covers the whole folder, so a file that was already there and that the
// commit lacks counts as a mismatch too.
TextResult<> prepare_restore(const ProjectRepository& repository, const fs::path& root, std::string_view commit,
                             const fs::path& target) {
  auto worktree = review_temporary_worktree(repository, root, "restores", commit);
  if (!worktree) return std::unexpected(worktree.error());
  // Run at once as a lambda so that its early returns end only the copying, and the removal of the
  // work tree below still happens.
  auto restored = [&]() -> TextResult<> {
    auto files = project_files::snapshot_directory(worktree->path);
    if (!files) return std::unexpected(files.error());
    if (auto copied = project_files::copy_file_map(worktree->path, target, *files); !copied) return copied;
    auto written = project_files::snapshot_directory(target);
    if (!written) return std::unexpected(written.error());
    if (*written != *files) return fail(kRestoreMismatchMessage);
    return {};
  }();
  auto removed = project_repository::remove_worktree(repository, worktree->path);
  // The copy's error says more than the removal's, so it is returned first when both failed.
  if (!restored) return restored;
  return removed;
}

}  // namespace kestrova::core::project_review
