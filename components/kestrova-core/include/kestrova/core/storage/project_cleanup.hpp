#pragma once

// Guarded removal: the one way whole directory trees below a root are deleted. A deletion never
// touches the root itself or anything outside it: the path to the target may hold no link, and a
// link below the target is removed as itself, never followed.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "kestrova/core/records/project_state.hpp"
#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::core {
class CacheLease;
struct ProjectRepository;
}

namespace kestrova::core::project_cleanup {

inline constexpr std::string_view kOutsideRootMessage = "回收目标超出账号研究目录";

// Deletes `target` with everything inside it when it lies strictly inside `root` (compared on the
// canonical forms, component by component). A missing target is done. A link on the way to the
// target, or the target itself being one, is refused; links inside the tree go as themselves. A
// failure of the deletion itself may leave part of the tree, which the next call removes.
TextResult<> recycle_path(const std::filesystem::path& root, const std::filesystem::path& target);

// Refuses `path` when it, an ancestor, or anything inside it is a link.
TextResult<> reject_linked_tree(const std::filesystem::path& path);

// Deletes the directory of `lease` now, unless another lease also holds it: then fails with "lock
// acquisition failed because the operation would block" and leaves the directory alone. Either way
// the caller still holds its lease and releases it later (which rewrites the record).
TextResult<> recycle_entry(CacheLease& lease);

// ---------------------------------------------------------------------------------------------
// Reclaiming the work areas of a thread idle for 30 days: worktrees/short(thread) with its work
// tree "source" and work.json, and worktrees/outputs/short(run) of each run. Edits that are not in
// the account branch are kept first as a compacted "work" review; the progress is recorded in the
// job file state/cleanup/<thread>.json, written before anything is touched, which also blocks new
// runs of the thread until the cleanup is done. A sweep that finds the job resumes from it.

inline constexpr std::uint64_t kIdleExpiryMs = 2'592'000'000;  // 30 days

inline constexpr std::string_view kNotExpiredMessage = "工程尚未到期或仍在执行";
inline constexpr std::string_view kActivityChangedMessage = "回收期间工程活动改变，材料已保留";
inline constexpr std::string_view kMissingBaseCommitMessage = "临时工程缺少固定版本";
inline constexpr std::string_view kStagingOccupiedMessage = "回收暂存目录已被占用";
inline constexpr std::string_view kSourceModifiedMessage = "回收期间临时源码被修改，已停止删除";

// Reclaims the areas of `session`'s thread; afterwards its areas, work refs, job and session file
// are gone. The caller's session, and the session file read again once the job is written, must
// both equal the job's; otherwise nothing is deleted.
TextResult<> sweep(const ProjectRepository& repository, const std::filesystem::path& root, const Session& session,
                   std::uint64_t now_ms);

// The job of a new cleanup; keeps unmerged edits as a review first.
TextResult<Job> build_job(const ProjectRepository& repository, const std::filesystem::path& root,
                          const Session& session, std::uint64_t now_ms);

// Moves the work tree (still exactly the job's files) into the thread's staging folder, records
// that in the job, then deletes the staging folder.
TextResult<> quarantine_source(const ProjectRepository& repository, const std::filesystem::path& root, Job& job,
                               const std::filesystem::path& job_file);

}  // namespace kestrova::core::project_cleanup
