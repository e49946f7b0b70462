#pragma once

// The archives of a profile: archived threads from the database and archived
// research publications from the research service, listed together; the
// deletion of archived entries for good; the purge pass that carries queued
// thread deletions out; and the purge worker, which also runs the profile's
// periodic maintenance.
//
// A thread deletion is queued in the database first and then done by a
// pass, which starts an engine per deletion for the engine's own copy
// ("thread/delete") and completes the thread in the database afterwards; a
// failed attempt stays queued with kArchiveDeletionRetryError for the next
// pass. A deletion holds the runtime's maintenance mark for its whole run,
// so deletions, worker cycles, memory operations and thread copies exclude
// one another. Publications are deleted by the research service on request.

#include <chrono>
#include <cstdint>
#include <functional>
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
inline constexpr std::string_view kHomeOutside = "引擎目录超出本地数据范围";

// The archived threads (kind "thread", no reference, empty summary, the
// queued deletion's `deleting` and `error`), followed by the publications the
// research service answers to "archives" (asked only while a research source
// is in use and the runtime has a managed Python), newest archive time
// first, the sort stable. Any failure, or any element of the reply that is no
// archive record, fails the whole list. Blocking.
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

// How a pass goes on after an engine that cannot be started: the command's
// pass tries every deletion of its batch; the worker's stops there and leaves
// the rest of the batch as it was, so that a missing engine costs a cycle one
// start, not fifty.
enum class EngineStartFailure { continue_batch, end_batch };

// One purge pass: up to 50 queued deletions (never attempted first, then the
// oldest attempt), the background engine work stopped first, each deletion
// tried on an engine of its engine home (which must lie in the profile's
// folder) and completed or marked failed, a revision published after each;
// then up to 50 deleted threads purged. The store's or the engine's text
// ends the pass where it occurs.
base::Awaitable<TextResult<PurgeOutcome>> purge_pass(
    std::shared_ptr<ProfileRuntime> runtime, EngineStartFailure on_start_failure = EngineStartFailure::continue_batch);

// The body of `delete_archives`: the mark, the count (1 to 1000 ids in all),
// the ids checked against the list by kind, the threads queued, the
// publications deleted through the research service ("delete" with {"ids"},
// on the launch context's workers), one purge pass.
// Nothing is changed before the ids are checked. kPartlyDeleted when an
// attempt of the pass failed or closing cut the pass short; deletions left
// queued beyond the pass's batch wait for the purge worker and are no
// failure.
base::Awaitable<TextResult<>> delete_archives(std::shared_ptr<ProfileRuntime> runtime, std::vector<std::string> ids,
                                              std::vector<std::string> publication_ids);

// The purge worker's settings: its cycle interval, and the clock of its
// retention times (ms since the Unix epoch; none: the system's).
struct PurgeWorkerSettings {
  std::chrono::milliseconds interval{60'000};
  std::function<std::int64_t()> clock;
};

// Starts the purge worker of `runtime` on its launch context's executor (none
// without a launch context) and puts it into the runtime's purge slot, with
// the slot's wake-up ending it. A slot that holds a worker still running
// keeps it and nothing starts: one worker per runtime, the one the shutdown
// waits for.
//
// The worker holds the runtime only weakly. Its first cycle comes at once,
// then one every interval; ticks missed during a long cycle are dropped. It
// ends when woken, when the runtime is gone or closing. A cycle takes the
// maintenance mark (skipped when refused: a run is active, a deletion or a
// memory operation holds it, a model test runs), queues up to 50 threads
// archived for 7 days, runs one purge pass (ending at the first engine that
// cannot start), applies the studio retention, lets go of the mark, runs
// the cache retention pass unless a terminal is starting or running, asks
// the research service to "expire" when the library exists and the runtime
// has a managed Python, and publishes the revision. Every outcome is dropped.
void wake_purge_worker(const std::shared_ptr<ProfileRuntime>& runtime, PurgeWorkerSettings settings = {});

}  // namespace kestrova::runtime::archives
