#pragma once

// The official update of the research project: the user's source saved on
// the account branch, the chosen official release merged three ways with it
// inside the project repository (a pending official update under
// "pending/updates/<short>" keeps the commits, the conflict record and the
// merged work tree "source"), and the merged candidate built, checked and
// queued for activation. The user's source folder, the active build and
// "state/active.json" are never touched here; what a merge or check reached
// stays for a retry or a repair.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/records/project_state.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/profiles/research_candidate.hpp"
#include "studio/studio_activation.hpp"

namespace kestrova::base {
class WorkerPool;
}

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::desktop::studio {

inline constexpr std::string_view kUpdateTargetChanged = "工程或官方版本已改变，请重新检查更新。";
inline constexpr std::string_view kUpdateNeedsRepair = "更新需要处理代码问题，原工程和改动已保留。";
inline constexpr std::string_view kConflictUnresolved = "合并冲突尚未处理";
inline constexpr std::string_view kAccountMovedSinceReview = "当前工程已改变，请继续处理保留改动后再合入";
inline constexpr std::string_view kCandidateChangedDuringCheck = "验证期间官方更新候选改变，未激活";
inline constexpr std::string_view kCandidateBuildInvalid = "构建身份无效";
// What a merge answers when its caller stopped waiting for it meanwhile.
inline constexpr std::string_view kUpdateAbandoned = "应用正在关闭";

// The flag of a merge that nobody abandons.
inline const std::atomic<bool> kMergeNeverAbandoned{false};

// The result of merging the chosen official release with the user's source.
struct OfficialMerge {
  std::filesystem::path candidate;  // the merged work tree, "source" in the pending update's folder
  std::string merged;               // the candidate commit
  std::string local;                // the user's commit on refs/heads/account
  core::project_files::FileMap source_files;     // the user's source folder when the merge began
  core::project_files::FileMap candidate_files;  // the candidate folder at the end
};

// A prepared official update candidate, as the activation queue takes it.
struct UpdateCandidate {
  std::filesystem::path path;  // the merged work tree
  std::string commit;          // the merged commit
  std::string baseline;        // the user's commit
  core::project_files::FileMap expected;  // the user's source files
  core::project_files::FileMap files;     // the candidate's files
  std::filesystem::path review;           // the pending official update's folder
};

// A resolved conflict taken up again: the commit of the pending source's
// content and that folder.
struct ResolvedCandidate {
  std::string commit;
  std::filesystem::path source;
};

namespace studio_update {

// Where a queued candidate comes from, shown as the studio revision: an
// official candidate is "release:" and its next record's "baseline" text
// (nothing after the colon without one); any other its commit.
std::string candidate_label(const runtime::ResearchCandidate& candidate);

// The queue identity of an official candidate: "official-<release id>-<commit>".
std::string queue_identity(std::string_view release, std::string_view commit);

// A new pending official update of `ours` against the context's release commit.
core::Review new_official_review(std::string_view ours, const StudioWatchContext& context);

// Saves the user's source on refs/heads/account, finds or records the
// pending official update of that commit and the release's commit (the one
// named `retry` when given), and merges or resumes it. Runs under the studio
// work lock, with no development source bound and the release not yet the
// active baseline. Blocking. Once `abandoned` is raised no further step
// starts: the merge answers kUpdateAbandoned, leaving what it reached as a
// failed step does.
core::TextResult<OfficialMerge> merge_official_update(const StudioWatchContext& context,
                                                      const std::optional<std::string>& retry,
                                                      const std::atomic<bool>& abandoned = kMergeNeverAbandoned);

// The merged source of the official update as a queue candidate, through
// merge_official_update; none when there is nothing to update (a
// development source, or the release already the active baseline). Under
// the studio work lock. Blocking.
core::TextResult<std::optional<UpdateCandidate>> prepare_official_update(
    const StudioWatchContext& context, const std::optional<std::string>& retry,
    const std::atomic<bool>& abandoned = kMergeNeverAbandoned);

// Takes up a pending official update whose conflict was resolved (the record
// has a `candidate`): the pending source "source" (added at the candidate
// when missing) is stored as a commit on refs/pending/<id>/candidate, the
// record updated, and refs/heads/account must still be the record's `ours`.
// Blocking.
core::TextResult<ResolvedCandidate> resolved_candidate(const StudioWatchContext& context, core::Review record);

// Writes "failure.json" of a pending official update's folder: keys
// code_problem, commit, error, log.
core::TextResult<> write_failure(const std::filesystem::path& review, std::string_view commit, std::string_view error,
                                 const std::filesystem::path& log, bool code_problem);

// The whole official update: prepared under the studio work lock, then
// built and checked with the runtime's managed tools, re-snapshotted, and
// queued as "official-<release>-<commit>"; a failed build or check leaves
// "failure.json" beside the candidate and answers its text. Success covers
// both nothing to do and a queued candidate. The context is a copy, so the
// caller may be cancelled meanwhile: a build or check under way then ends
// its children at once, and a merge under way on a worker starts no further
// step.
base::Awaitable<core::TextResult<>> check_update_candidate(base::WorkerPool& workers, StudioWatchContext context,
                                                           std::shared_ptr<runtime::ProfileRuntime> runtime,
                                                           std::optional<std::string> retry,
                                                           std::filesystem::path log);

}  // namespace studio_update

}  // namespace kestrova::desktop::studio
