// The repair materials of studio_work: staged before a repair of a pending
// review is submitted, installed before every turn of its run.

#include <system_error>
#include <utility>

#include "kestrova/base/ids.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/project_git.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/project_review.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/active_source.hpp"
#include "kestrova/runtime/profiles/profile_config.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/studio/studio_origin.hpp"
#include "kestrova/runtime/studio/studio_repair.hpp"
#include "kestrova/runtime/studio/studio_work.hpp"

namespace kestrova::runtime::studio_work {

namespace fs = std::filesystem;
using core::TextResult;

namespace {

fs::path materials_research(const ProfileRuntime& runtime) {
  return core::storage_paths::research_dir(runtime.config().profile_dir);
}

TextResult<> materials_fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Steps 1 to 11 of the preflight, under the studio work lock.
TextResult<> materials_stage(ProfileRuntime& runtime, const studio_repair::PageFailure& failure) {
  // Every failure passes the checks down to the source snapshot, and only a pending review goes on
  // to staging. The record file is written as the last step, so a failure on the way leaves an
  // earlier record of the review as it was.
  const fs::path research = materials_research(runtime);
  auto repository = runtime.managed_git();
  if (!repository) return std::unexpected(std::move(repository.error()));
  // The head and the snapshot below serve as probes: neither value is used again, but an error in
  // either ends the preflight.
  auto head = core::project_git::rev_parse_verify(*repository, core::project_repository::kAccountBranch);
  if (!head) return std::unexpected(std::move(head.error()));
  const auto source = studio_context::active_research_source(runtime);
  if (!source) return materials_fail(kNoAccountProject);
  if (auto files = core::project_files::snapshot_directory(*source); !files) {
    return std::unexpected(std::move(files.error()));
  }
  // A revision without the pending prefix names no review, so the preflight succeeds here with
  // nothing staged.
  if (!failure.revision.starts_with(studio_repair::kPendingPrefix)) return {};

  const std::string_view id = std::string_view(failure.revision).substr(studio_repair::kPendingPrefix.size());
  auto reviews = core::project_review::load_pending(research);
  if (!reviews) return std::unexpected(std::move(reviews.error()));
  // Points into `*reviews`, which therefore has to stay alive and unchanged until the end of the
  // function.
  const core::Review* review = nullptr;
  for (const core::Review& one : *reviews) {
    if (one.id == id && !one.resolved) {
      review = &one;
      break;
    }
  }
  if (!review) return materials_fail(kReviewChanged);
  // Two layers: the outer error is a failed lookup, while an empty inner value means there is no
  // base to hand over, which gets its own refusal.
  auto base = core::project_review::review_base(*review, *repository, research);
  if (!base) return std::unexpected(std::move(base.error()));
  if (!*base) return materials_fail(kNotForAgent);

  auto folder = core::storage_paths::allocate_short_directory(research / kMaterialsRoot, base::new_uuid_v4());
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::vector<std::pair<std::string_view, std::string>> trees = {
      {"base", **base}, {"previous", review->ours}, {"incoming", review->theirs}};
  // With a candidate four trees are restored, without one three; the stored `candidate` stays
  // empty then.
  if (review->candidate) trees.emplace_back("candidate", *review->candidate);
  for (const auto& [name, commit] : trees) {
    if (auto restored = core::project_review::prepare_restore(*repository, research, commit, *folder / name);
        !restored) {
      return restored;
    }
  }
  // Taken after the last restore, so that it covers all the trees; `prepare_repair_materials`
  // compares the staged folder and its copy with this map.
  auto files = core::project_files::snapshot_directory(*folder);
  if (!files) return std::unexpected(std::move(files.error()));
  auto review_dir = core::project_review::pending_dir(*review, research);
  if (!review_dir) return std::unexpected(std::move(review_dir.error()));
  const Materials materials{folder->string(), review->ours, review->theirs, review->candidate, std::move(*files)};
  return core::write_json_atomically(*review_dir / kMaterialsFile, materials);
}

// Whether `directory` is a folder directly inside `root`, compared component
// by component: its parent is `root` and its own name is neither "." nor "..".
bool materials_directly_inside(const fs::path& directory, const fs::path& root) {
  // Drops a trailing separator: `a/b/` has an empty file name and becomes `a/b`. A bare root such
  // as `/` has no relative part and stays as it is.
  auto plain = [](fs::path path) {
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
  };
  const fs::path folder = plain(directory);
  const fs::path name = folder.filename();
  // `root/..` has `root` as its parent too, so the parent test alone would let it through although
  // it names the folder above.
  if (name.empty() || name == "." || name == "..") return false;
  return folder.parent_path() == plain(root);
}

}  // namespace

TextResult<> preflight_repair(ProfileRuntime& runtime, const studio_repair::PageFailure& failure) {
  auto guard = lock_work(runtime);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto staged = materials_stage(runtime, failure);
  if (staged) return {};
  // Without a redactor a fixed text is stored in place of the error, so the raw text does not
  // reach the file.
  const auto& redact = runtime.functions().redact_secrets;
  nlohmann::json record = nlohmann::json::object();  // keys in byte order: diagnostic, id
  record["diagnostic"] = redact ? redact(runtime, staged.error()) : std::string(kRedactionMissing);
  record["id"] = failure.id;
  const fs::path target = materials_research(runtime) / kPreflightErrorFile;
  std::error_code error;
  // Recording is best effort: errors of both calls are dropped, and the caller gets the same
  // refusal whether or not the file was written.
  fs::create_directories(target.parent_path(), error);
  (void)core::write_json_atomically(target, record);
  return materials_fail(kPreflightFailed);
}

// Installs the trees that `preflight_repair` staged. The checks on the review, the record and the
// staged folder all come before the recovery folder is cleared, so materials that fail one of them
// do not cost the run what an earlier turn installed.
TextResult<> prepare_repair_materials(ProfileRuntime& runtime, const core::Run& run) {
  auto review = studio_context::pending_source_for(runtime, run);
  if (!review) return std::unexpected(std::move(review.error()));
  if (!*review) return {};
  if ((*review)->resolved) return materials_fail(kReviewSettled);
  if (auto work = prepare_work(runtime, run); !work) return std::unexpected(std::move(work.error()));

  auto guard = lock_work(runtime);
  if (!guard) return std::unexpected(std::move(guard.error()));
  const fs::path research = materials_research(runtime);
  auto results = core::storage_paths::output_worktree_dir(research, run.id);
  if (!results) return std::unexpected(std::move(results.error()));
  const fs::path recovery = *results / kRecoveryFolder;
  auto review_dir = core::project_review::pending_dir(**review, research);
  if (!review_dir) return std::unexpected(std::move(review_dir.error()));
  auto bytes = core::project_files::read_source_file(*review_dir, kMaterialsFile);
  if (!bytes) return materials_fail(kMaterialsMissing);
  auto materials = core::read_json_text<Materials>(*bytes);
  if (!materials) return std::unexpected(std::move(materials.error()));
  // The record counts only for the review state it was staged from. A candidate added since then
  // differs from the stored empty one and is refused, even with `ours` and `theirs` unchanged.
  if (materials->ours != (*review)->ours || materials->theirs != (*review)->theirs ||
      materials->candidate != (*review)->candidate) {
    return materials_fail(kMaterialsChanged);
  }
  // The staged folder lies directly in the materials root, named plainly
  // and reached without a link.
  const fs::path directory = materials->directory;
  if (!materials_directly_inside(directory, research / kMaterialsRoot)) return materials_fail(kMaterialsChanged);
  if (!core::reject_reparse_points(directory)) return materials_fail(kMaterialsChanged);
  auto staged = core::project_files::snapshot_directory(directory);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (*staged != materials->files) return materials_fail(kMaterialsChanged);

  // What an earlier attempt left in recovery goes first; a link in it is
  // removed, never followed.
  std::error_code error;
  // A missing folder is no error for `remove_all`, so the first turn passes here too.
  fs::remove_all(recovery, error);
  if (error) return std::unexpected(core::describe_error(error));
  fs::create_directories(recovery, error);
  if (error) return std::unexpected(core::describe_error(error));
  if (auto copied = core::project_files::copy_file_map(directory, recovery, materials->files); !copied) {
    return copied;
  }
  // Read back from disk, so that success rests on what stands in the folder and not just on the
  // copy's return value.
  auto installed = core::project_files::snapshot_directory(recovery);
  if (!installed) return std::unexpected(std::move(installed.error()));
  if (*installed != materials->files) return materials_fail(kMaterialsMismatch);
  return {};
}

}  // namespace kestrova::runtime::studio_work
