#pragma once

// Archived threads deleted for good, in three stages. First the deletion is
// queued (the user asks for it, or the archive worker finds threads archived
// for at least seven days: thread_batches). Then the worker takes queued
// deletions in batches, deletes the engine's copy and reports back: a failure
// keeps the row queued with an error, a completion marks the thread deleted
// and takes it off the queue. A deleted thread is invisible to every reader.
// Finally the purge removes the deleted thread with every row that hangs on
// it, one thread per transaction, and the data snapshot files of its runs.
//
// The selection of due threads, purgeable_thread_ids, only reads the rows it
// is given. The store operations are meant for a caller that holds the
// runtime's store lock for each call.

#include <kestrova/core/lib.hpp>
#include <kestrova/core/store_error.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"

namespace kestrova::core {

// How long a thread stays archived before it is purged (seven days).
inline constexpr std::int64_t kArchivePurgeAgeMs = 7LL * 24 * 60 * 60 * 1000;
// The most threads one purge batch takes.
inline constexpr std::size_t kArchivePurgeBatch = 50;

// An entry of the archive listing as the selection reads it: the thread's
// id, its effective archive time (ms since the Unix epoch) and whether its
// deletion is queued.
template <class R>
concept ArchivedThreadRow = requires(const R& row) {
  { row.id } -> std::convertible_to<std::string>;
  { row.archived_at } -> std::convertible_to<std::int64_t>;
  { row.deleting } -> std::convertible_to<bool>;
};

// `now` minus the purge age, held at the smallest time instead of wrapping.
constexpr std::int64_t archive_purge_cutoff(std::int64_t now) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  return now < kMin + kArchivePurgeAgeMs ? kMin : now - kArchivePurgeAgeMs;
}

// The ids of the first `limit` rows, in the rows' order, that are not being
// deleted and were archived at or before archive_purge_cutoff(now); rows
// after the last one taken are not looked at.
template <class Rows>
  requires ArchivedThreadRow<typename Rows::value_type>
std::vector<std::string> purgeable_thread_ids(const Rows& rows, std::int64_t now,
                                              std::size_t limit) {
  std::vector<std::string> due;
  if (limit == 0) return due;
  const std::int64_t cutoff = archive_purge_cutoff(now);
  for (const auto& row : rows) {
    if (row.deleting || row.archived_at > cutoff) continue;
    due.push_back(row.id);
    if (due.size() == limit) break;
  }
  return due;
}

// A queued deletion as it is queued and handed to the worker: the thread,
// and its copy in the agent engine (the engine's thread id and the engine
// home that holds it) when it has one.
struct ArchiveDeletion {
  std::string thread_id;
  std::optional<std::string> engine_id;
  std::optional<std::string> engine_home;

  bool operator==(const ArchiveDeletion&) const = default;
};

// The most deletions one request may queue.
inline constexpr std::size_t kArchiveDeletionRequestLimit = 1000;
// The error a failed attempt leaves on its queue row.
inline constexpr std::string_view kArchiveDeletionRetryError = "删除未完成，将自动重试";

// How much one purge call does: at most `passes` passes, each taking up to
// `pass_size` deleted threads.
struct PurgeLimits {
  std::size_t passes = 128;
  std::size_t pass_size = 50;
};

// The ids of the threads due for automatic deletion at `now`: the archive
// list fed to purgeable_thread_ids with kArchivePurgeBatch. Reads only.
StoreResult<std::vector<std::string>> thread_batches(Store& store, std::int64_t now);

// Queues the deletion of 1 to 1000 archived threads in one transaction and
// raises the revision. Every item must name a live archived thread
// ("只能删除已归档对话") without an active run ("请先停止对话"); the first
// refusal queues nothing; a wrong count is "请选择 1–1000 条归档对话".
// Queueing a queued thread again only clears its error: its engine values
// and its place in the worker's order stay.
StoreResult<void> request_archive_deletion(Store& store, std::span<const ArchiveDeletion> items);

// The worker's next batch: up to kArchivePurgeBatch rows, those never taken
// first, then the longest untouched, ties in queueing order; each returned
// row is stamped with the current time, which moves it behind the others.
// The revision is not raised.
StoreResult<std::vector<ArchiveDeletion>> pending_archive_deletions(Store& store);

// Records a failed attempt on the thread's queue row (kArchiveDeletionRetryError);
// the row stays queued. Raises the revision, also when no row matched.
StoreResult<void> fail_archive_deletion(Store& store, std::string_view thread_id);

// Marks a queued, live thread deleted while its deletion is still queued;
// raises the revision only when it did. Any other thread is left alone.
StoreResult<void> mark_thread_deleted(Store& store, std::string_view thread_id);

// Ends the queued deletion of the thread ("没有待完成的删除" when none is
// queued, and then nothing changes): marks it deleted now, removes its queue
// row and raises the revision in one transaction, then purges. A failure of
// the purge is answered although the deletion stays committed; a later purge
// takes the thread.
StoreResult<void> complete_archive_deletion(Store& store, std::string_view thread_id,
                                            PurgeLimits limits = {});

// Purges the deleted threads that can be purged: not the parent of a fork
// (it waits for its last fork) and without a queue row. Each thread: the
// snapshot files of its runs ("<id>.json", then "<id>.partial"; missing ones
// are skipped) are removed first, then every row of the thread, its runs,
// goals and follow-ups in one transaction; its sources stay without their
// origin run, and draft attachments staged for it are released to the
// clean-up at the next open. The revision is not raised: a deleted thread is
// already invisible. A thread that fails keeps its rows (files already
// removed stay removed) and is left out for the rest of the call; the others
// are purged and the first failure is answered at the end. Stops after
// `limits.passes` passes; the next call goes on.
StoreResult<void> purge_deleted_thread(Store& store, PurgeLimits limits = {});

// Whether the purge has work: a deletion queued, or a deleted thread the
// purge can take now. The second outlives a process killed between the
// completion of a deletion and the commit of its purge: nothing is queued
// any more, yet the thread's rows are still there.
StoreResult<bool> purge_waiting(Store& store);

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::ArchiveDeletion> {
  using T = kestrova::core::ArchiveDeletion;
  static constexpr std::string_view name = "ArchiveDeletion";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("thread_id", &T::thread_id),
      field("engine_id", &T::engine_id),
      field("engine_home", &T::engine_home),
  };
};
