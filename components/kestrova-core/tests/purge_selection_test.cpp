/*
 * Checks which archived threads a purge takes. A cut-off is derived from the current time, and the
 * entries archived at or before it and not already being deleted are returned in list order, up to
 * a limit. The time is an argument, so the results do not depend on the clock.
 */
#include <kestrova/core/archive_purge.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kestrova::core {
namespace {

// The three fields of an archive listing entry that the selection reads.
struct Entry {
  std::string id;
  std::int64_t archived_at = 0;
  bool deleting = false;
};

constexpr std::int64_t kPurgeNow = 1'800'000'000'000;
constexpr std::int64_t kPurgeDay = 24 * 60 * 60 * 1000;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(PurgeSelectionTest, ThreadsArchivedSevenDaysAgoAndNotBeingDeletedAreDue) {
  // "fresh" is one millisecond too young and "exactly" lies on the cut-off, which shows that the
  // comparison includes it. "queued" is old enough but already being deleted.
  const std::vector<Entry> rows = {
      {"fresh", kPurgeNow - kArchivePurgeAgeMs + 1},
      {"exactly", kPurgeNow - kArchivePurgeAgeMs},
      {"queued", kPurgeNow - 30 * kPurgeDay, true},
      {"workspace", kPurgeNow - 9 * kPurgeDay},
      {"future", kPurgeNow + kPurgeDay},
  };
  EXPECT_EQ(purgeable_thread_ids(rows, kPurgeNow, kArchivePurgeBatch),
            (std::vector<std::string>{"exactly", "workspace"}));
  EXPECT_EQ(purgeable_thread_ids(rows, kPurgeNow, 0), std::vector<std::string>{});
  EXPECT_EQ(purgeable_thread_ids(std::vector<Entry>{}, kPurgeNow, 50), std::vector<std::string>{});
  // Nothing changes between calls.
  EXPECT_EQ(purgeable_thread_ids(rows, kPurgeNow, 1), std::vector<std::string>{"exactly"});
  // The same id comes back because selecting a thread does not mark it.
  EXPECT_EQ(purgeable_thread_ids(rows, kPurgeNow, 1), std::vector<std::string>{"exactly"});
}

TEST(PurgeSelectionTest, ABatchTakesTheFirstFiftyDueInListOrder) {
  std::vector<Entry> rows;
  std::vector<std::string> expected;
  // Latest archive first; young and deleting threads mixed in count for nothing.
  rows.push_back({"young", kPurgeNow - kPurgeDay});
  for (int i = 0; i < 60; ++i) {
    const std::string id = "due-" + std::to_string(100 + i);
    // Each thread is a millisecond older than the one before, so the batch is due-100 to due-149,
    // the most recently archived of those due.
    rows.push_back({id, kPurgeNow - 8 * kPurgeDay - i});
    // If these rows used up places in the batch, fewer than fifty ids would come back.
    if (i % 7 == 0) rows.push_back({"deleting-" + std::to_string(i), kPurgeNow - 8 * kPurgeDay - i, true});
    if (expected.size() < 50) expected.push_back(id);
  }
  EXPECT_EQ(purgeable_thread_ids(rows, kPurgeNow, kArchivePurgeBatch), expected);
}

TEST(PurgeSelectionTest, TheCutOffSaturatesAtTheSmallestTime) {
  EXPECT_EQ(archive_purge_cutoff(kPurgeNow), kPurgeNow - 604800000);
  EXPECT_EQ(archive_purge_cutoff(kMin + kArchivePurgeAgeMs), kMin);
  // Subtracting the age here would pass the smallest value by one, and signed overflow is
  // undefined in C++, so the cut-off stays at the minimum.
  EXPECT_EQ(archive_purge_cutoff(kMin + kArchivePurgeAgeMs - 1), kMin);
  EXPECT_EQ(archive_purge_cutoff(kMin), kMin);
  const std::vector<Entry> rows = {{"smallest", kMin}, {"next", kMin + 1}};
  // The cut-off for this time is the minimum itself, so an entry one millisecond later is not due.
  EXPECT_EQ(purgeable_thread_ids(rows, kMin + 5, 50), std::vector<std::string>{"smallest"});
}

}  // namespace
}  // namespace kestrova::core
