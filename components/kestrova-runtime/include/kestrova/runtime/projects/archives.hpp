#pragma once

// The thread half of the archives: the archive list, the deletion of
// archived threads for good and the purge pass that carries queued
// deletions out. A deletion is queued in the database first and then done
// by a pass, which starts an engine per deletion for the engine's own copy
// ("thread/delete") and completes the thread in the database afterwards; a
// failed attempt stays queued with kArchiveDeletionRetryError for the next
// pass. A deletion holds the runtime's memory-change mark for its whole run,
// so deletions, memory operations and thread copies exclude one another.
//
// Archived publications belong to the research studio's service; while it
// is not there, the list holds threads only and a publication id is not an
// archived record.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/archive_records.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/services/memories.hpp"

namespace kestrova::runtime::archives {

inline constexpr std::string_view kActiveRun = "请等待当前对话完成或停止执行后删除";
inline constexpr std::string_view kCountInvalid = "请选择 1–1000 条归档记录";
inline constexpr std::string_view kNotArchived = "只能删除已归档记录，请刷新后重试";
inline constexpr std::string_view kPartlyDeleted = "部分对话删除未完成，将自动重试";
inline constexpr std::string_view kHomeOutside = "引擎目录不在本地数据目录内";

// The archived threads (kind "thread", no reference, empty summary, the
// queued deletion's `deleting` and `error`), newest archive time first, the
// sort stable.
TextResult<std::vector<core::ArchiveRecord>> list_archives(ProfileRuntime& runtime);

// Under the execution gate: the busy reason of a model test or of a held
// mark, then kActiveRun while a run of the profile is active or the runtime
// closes, then the store's text; otherwise sets the memory-change mark and
// answers the guard that clears it.
TextResult<memories::MaintenanceGuard> ensure_no_active_run(ProfileRuntime& runtime);

// Queues one deletion per thread, each with the thread's engine thread and
// engine home when it has an engine binding, in one transaction (the store's
// refusals: "请选择 1–1000 条归档对话", "只能删除已归档对话", "请先停止对话").
TextResult<> queue_archive_deletions(ProfileRuntime& runtime, const std::vector<std::string>& thread_ids);

// Whether `home` lies inside `data` (both made absolute and normalised, then
// compared by whole components). Pure.
bool home_inside(const std::filesystem::path& home, const std::filesystem::path& data);

struct PurgeOutcome {
  bool failed = false;       // at least one attempt failed
  bool interrupted = false;  // the runtime began closing before the batch was done
  bool left = false;         // queued deletions the pass did not try (more than one batch, or closing)
};

// One purge pass: up to 50 queued deletions (never attempted first, then the
// oldest attempt), the background engine work stopped first, each deletion
// tried on an engine of its engine home (which must lie in the profile's
// folder) and completed or marked failed, a revision published after each;
// then up to 50 deleted threads purged. The store's or the engine's text
// ends the pass where it occurs.
base::Awaitable<TextResult<PurgeOutcome>> purge_pass(std::shared_ptr<ProfileRuntime> runtime);

// The body of `delete_archives`: the mark, the count (1 to 1000 ids in all),
// the ids checked against the list by kind, the threads queued, the
// publications deleted through the research service, one purge pass.
// Nothing is changed before the ids are checked. kPartlyDeleted when an
// attempt of the pass failed or closing cut the pass short; deletions left
// queued beyond the pass's batch wait for the purge worker and are no
// failure.
base::Awaitable<TextResult<>> delete_archives(std::shared_ptr<ProfileRuntime> runtime, std::vector<std::string> ids,
                                              std::vector<std::string> publication_ids);

}  // namespace kestrova::runtime::archives
