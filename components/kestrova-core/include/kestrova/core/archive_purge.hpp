#pragma once

// Which archived threads are due to be purged: those archived for at least
// seven days whose deletion is not queued yet, taken in the order of the
// archive listing (latest archive time first, ties by id), a batch at a time.
// The selection only reads the rows it is given.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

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

}  // namespace kestrova::core
