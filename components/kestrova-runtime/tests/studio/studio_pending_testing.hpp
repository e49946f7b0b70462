#pragma once

// The studio project with pending entries made as the landed code makes
// them: commits of the project's own files, reviews stored with their refs,
// and an official update whose real merge conflicts writes conflict.json.

#include <string>
#include <string_view>

#include "kestrova/base/ids.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/project_review.hpp"
#include "kestrova/runtime/studio/studio_repair.hpp"
#include "kestrova/test_support/research_package.hpp"
#include "studio_project_testing.hpp"

namespace kestrova::runtime::studio_testing {

class PendingProject : public StudioProject {
 public:
  // A commit of the project's files with README.md replaced, on `parent`
  // (the account head by default), pointed at by `ref`.
  std::string commit_with(std::string_view readme, std::string_view ref,
                          std::optional<std::string> parent = std::nullopt) {
    auto repository = runtime->managed_git();
    if (!repository) throw std::runtime_error(repository.error());
    const fs::path staging = runtime->config().temp_dir / ("commit-" + base::new_uuid_v4());
    test_support::research_package::copy_source(staging);
    put_file(staging / "README.md", readme);
    auto commit =
        core::project_repository::commit_snapshot(*repository, staging, parent.value_or(project.commit), ref);
    fs::remove_all(staging);
    if (!commit) throw std::runtime_error(commit.error());
    return *commit;
  }

  core::Review store_review(std::string_view kind, const std::string& ours, const std::string& theirs,
                            std::uint64_t created_ms = 1000) {
    auto repository = runtime->managed_git();
    if (!repository) throw std::runtime_error(repository.error());
    core::Review review = core::project_review::new_review(kind, ours, theirs, created_ms);
    if (auto stored = core::project_review::store_review_refs(review, *repository, research()); !stored) {
      throw std::runtime_error(stored.error());
    }
    return review;
  }

  fs::path folder_of(const core::Review& review) {
    auto folder = core::project_review::pending_dir(review, research());
    if (!folder) throw std::runtime_error(folder.error());
    return *folder;
  }

  // An official update whose merge with the account's own change conflicts
  // in README.md; the merge writes the update's conflict.json.
  core::Review conflicted_update(std::uint64_t created_ms = 1000) {
    const std::string ours = commit_with("ours\n", "refs/test/ours-" + base::new_uuid_v4());
    const std::string theirs = commit_with("theirs\n", "refs/test/theirs-" + base::new_uuid_v4());
    core::Review review = store_review("official", ours, theirs, created_ms);
    auto repository = runtime->managed_git();
    auto merged = core::project_repository::merge_versions(*repository, ours, theirs, std::nullopt,
                                                           folder_of(review) / "conflict.json");
    if (merged) throw std::runtime_error("the merge did not conflict");
    return review;
  }
};

}  // namespace kestrova::runtime::studio_testing
