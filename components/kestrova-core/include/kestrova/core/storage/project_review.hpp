#pragma once

// Pending reviews: changes that wait for the user's decision, one folder each under the project
// root — pending/reviews/<short> for the user's own work set aside ("work"), pending/updates/
// <short> for merged official updates ("official") — with the record source-state.json, the
// commits pinned by refs/pending/<id>/{ours,theirs,candidate,base}, and while open a work tree
// "source" and the records that say why it waits (conflict.json, failure.json). Two verified
// materialisations of a stored commit check out into temporary work trees under
// pending/verifications and pending/restores. No lock of its own: the studio holds its
// research-state lock around these calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/core/records/project_state.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::core::project_review {

inline constexpr std::string_view kInvalidKindMessage = "待处理工程类型无效";
inline constexpr std::string_view kForeignReviewMessage = "待处理工程身份不一致";
inline constexpr std::string_view kRestoreCheckFailedMessage = "保留源码恢复校验失败";
inline constexpr std::string_view kRestoreMismatchMessage = "恢复材料校验失败";
inline constexpr std::string_view kSourceStateFile = "source-state.json";
inline constexpr std::uint64_t kCompactAfterMs = 2'592'000'000;  // 30 days

// A new review (fresh id, nothing optional set, neither resolved nor compacted); nothing written.
Review new_review(std::string_view kind, std::string_view ours, std::string_view theirs, std::uint64_t created_ms);

// The review's folder: pending/updates (official) or pending/reviews (work) / short(id).
TextResult<std::filesystem::path> pending_dir(const Review& review, const std::filesystem::path& root);

// The review recorded in `directory`/source-state.json.
TextResult<Review> read_source_state(const std::filesystem::path& directory);

// Creates the review's folder, pins its refs (ours, theirs, candidate, base; the set ones) and
// writes its record. Refs written before a failure stay; storing again rewrites them all.
TextResult<> store_review_refs(const Review& review, const ProjectRepository& repository,
                               const std::filesystem::path& root);

// Every pending review, oldest first (ties: reviews before updates, then listing order). Entries
// without a regular source-state.json are passed over; a record found in a folder that is not its
// own fails the listing.
TextResult<std::vector<Review>> load_pending(const std::filesystem::path& root);

// Removes what killed writers left in the review folders: the temporary files beside a review's
// records that no writer holds, also in a folder whose record was never written (a store killed
// before its rename). For the studio's start, before any review is stored.
void clear_leftovers(const std::filesystem::path& root);

// The base commit to show beside the review, or none.
TextResult<std::optional<std::string>> review_base(const Review& review, const ProjectRepository& repository,
                                                   const std::filesystem::path& root);

// Marks an open review resolved (and stores it) once its incoming side, and its candidate when it
// has one, are in the account branch.
TextResult<> verify_pending_refs(Review& review, const ProjectRepository& repository,
                                 const std::filesystem::path& root);

// Marks the review stored in `directory` resolved.
TextResult<> resolve_review(const ProjectRepository& repository, const std::filesystem::path& root,
                            const std::filesystem::path& directory);

// Once a review is 30 days old: folds its work tree into a candidate commit, marks it compacted,
// deletes the work tree, and drops its refs when it is resolved with ours and theirs in the
// account branch. An interrupted compaction is finished by the next call.
TextResult<> compact_reviews(Review& review, const ProjectRepository& repository, const std::filesystem::path& root,
                             std::uint64_t now_ms);

// Nothing when `commit` checks out to exactly `expected`.
TextResult<> verify_pending_restore(const ProjectRepository& repository, const std::filesystem::path& root,
                                    std::string_view commit, const project_files::FileMap& expected);

// Writes `commit`'s files into `target` and checks that the target then holds exactly them.
TextResult<> prepare_restore(const ProjectRepository& repository, const std::filesystem::path& root,
                             std::string_view commit, const std::filesystem::path& target);

}  // namespace kestrova::core::project_review
