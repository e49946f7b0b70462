/*
 * Tests how cache directories are leased, recorded and swept, using real files, locks and
 * processes below cache_. ensure_cache_directory maps an identity to a directory, locks the lease
 * file beside it and refreshes its record; release rewrites that record, or deletes an ephemeral
 * directory once its last lease ends. Sweeps then decide from the record, the lock and the
 * caller's protected paths what may go. To avoid waiting, the tests change ages by rewriting
 * records, and they use child processes as holders that can be killed without releasing anything.
 */
#include <signal.h>

#include <atomic>
#include <optional>
#include <chrono>
#include <thread>
#include <vector>

#include "kestrova/base/time.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/platform/locks.hpp"
#include "storage_testing.hpp"

namespace kestrova::core::storage_paths {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Both constants are in milliseconds, the unit of last_used_ms: 24 * 60 * 60 * 1000 = 86,400,000.
constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kMinute = 60'000;

class CacheDirectoriesTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    // This override hides the base SetUp, so it has to be called explicitly, and before root_ is
    // used.
    StorageTest::SetUp();
    cache_ = root_ / "cache";
  }

  // An idle cache directory holding `bytes` bytes, last used `age_ms` ago.
  fs::path idle_entry(const std::string& identity, std::uint64_t age_ms, std::size_t bytes = 100,
                      bool ephemeral = false) {
    fs::path path;
    {
      auto lease = ensure_cache_directory(cache_, identity, ephemeral);
      EXPECT_TRUE(lease.has_value()) << lease.error();
      path = lease->path();
      write_file(path / "data.bin", std::string(bytes, 'x'));
      // The release must come before backdate, because it writes the record again with a current
      // time and would wipe out the requested age.
      lease->release();
    }
    // Releasing an ephemeral entry has already deleted it; a record written now would describe a
    // directory that is gone.
    if (fs::exists(path)) backdate(path, identity, age_ms, ephemeral);
    return path;
  }

  // Replaces the whole record, so tests also use it to plant another owner or flip the ephemeral
  // flag. The subtraction is unsigned: age_ms must not exceed the current time in milliseconds.
  void backdate(const fs::path& path, const std::string& identity, std::uint64_t age_ms, bool ephemeral = false) {
    Record record{1, identity, base::now_ms_unsigned() - age_ms, ephemeral};
    EXPECT_TRUE(write_json_atomically(*cache_record_path(path), record).has_value());
  }

  // A child process that holds a lease on `identity` until it is killed.
  pid_t hold_in_child(const std::string& identity, bool ephemeral = false) {
    // The child sends one byte through this pipe once it has its lease, and the parent blocks on
    // reading it. Without that handshake a test could sweep before the directory is held.
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_t child = testing::fork_child([&] {
      auto lease = ensure_cache_directory(cache_, identity, ephemeral);
      if (!lease) return 1;
      (void)!::write(ready[1], "x", 1);
      ::pause();
      return 0;
    });
    char byte;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    return child;
  }

  // SIGKILL leaves the child no chance to release its lease: the system drops the lock, but the
  // record and an ephemeral directory stay. Waiting for the child ensures the lock is free when
  // this returns.
  static void end_child(pid_t child) {
    ::kill(child, SIGKILL);
    testing::wait_child(child);
  }

  fs::path cache_;
};

TEST_F(CacheDirectoriesTest, TakingAnIdentityAgainFindsItsDirectoryAndRefreshesTheRecord) {
  auto first = ensure_cache_directory(cache_, "release-1", false);
  ASSERT_TRUE(first.has_value()) << first.error();
  fs::path path = first->path();
  // The same identity gives the same path again. Other tests rely on this to find a directory
  // without taking a lease on it.
  EXPECT_EQ(path, *allocate_short_directory(cache_, "release-1"));
  EXPECT_TRUE(fs::is_directory(path));
  std::string name = path.filename().string();
  // The lease file lies beside the directory, not in it, so it does not go when the directory is
  // deleted.
  EXPECT_TRUE(fs::exists(cache_ / ("." + name + ".lease")));
  write_file(path / "kept.txt", "kept");
  std::uint64_t first_used = first->record().last_used_ms;
  first->release();
  auto released = read_cache_record(path);
  ASSERT_TRUE(released.has_value());
  EXPECT_GE(released->last_used_ms, first_used);  // release rewrites the record

  // last_used_ms counts whole milliseconds, so the strict comparison below needs the clock to move
  // on first.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto second = ensure_cache_directory(cache_, "release-1", false);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->path(), path);
  EXPECT_GT(second->record().last_used_ms, first_used);
  // The record held in memory and the one on disk must agree after taking the lease.
  EXPECT_EQ(read_cache_record(path)->last_used_ms, second->record().last_used_ms);
  EXPECT_EQ(read_file(path / "kept.txt"), "kept");
  EXPECT_EQ(read_file(*cache_record_path(path)),
            "{\n  \"schema\": 1,\n  \"identity\": \"release-1\",\n  \"last_used_ms\": " +
                std::to_string(second->record().last_used_ms) + ",\n  \"ephemeral\": false\n}");
}

TEST_F(CacheDirectoriesTest, HoldersArrivingTogetherAllTakeTheNewDirectory) {
  for (int round = 0; round < 20; ++round) {
    // A new identity in each round makes the four threads compete to create the directory, not
    // just to open an existing one.
    const std::string identity = "together-" + std::to_string(round);
    std::vector<std::thread> holders;
    std::atomic<int> held{0};
    for (int i = 0; i < 4; ++i) {
      holders.emplace_back([&] {
        // The lease ends with its thread, possibly while others are still arriving. Since the
        // entry is not ephemeral, that must not remove the directory under them.
        auto lease = ensure_cache_directory(cache_, identity, false);
        EXPECT_TRUE(lease.has_value()) << lease.error();
        if (lease) ++held;
      });
    }
    for (auto& holder : holders) holder.join();
    EXPECT_EQ(held.load(), 4) << identity;
  }
}

TEST_F(CacheDirectoriesTest, ADirectoryOfAnotherOwnerOrFlagIsNotTakenOver) {
  fs::path path = idle_entry("owner", 0);
  // The identity matches here; the differing ephemeral flag alone is enough for a refusal.
  EXPECT_EQ(ensure_cache_directory(cache_, "owner", true).error(), kCacheOwnerMismatchMessage);
  backdate(path, "somebody-else", 0);
  EXPECT_EQ(ensure_cache_directory(cache_, "owner", false).error(), kCacheOwnerMismatchMessage);
  // The refused attempt must leave the other owner's record as it was.
  EXPECT_EQ(read_cache_record(path)->identity, "somebody-else");

  // A whole record that is not a cache record is somebody else's too.
  write_file(*cache_record_path(path), R"({"schema": 1, "identity": "owner", "ephemeral": false})");
  // This record is complete JSON that lacks a field, so the call reports the error and keeps the
  // data. A record cut off in the middle is treated differently: its directory is made anew, as
  // the next test shows.
  EXPECT_EQ(ensure_cache_directory(cache_, "owner", false).error(), "missing field `last_used_ms` at line 1 column 54");
  EXPECT_TRUE(fs::exists(path / "data.bin"));
  fs::remove(*cache_record_path(path));
  // A path carries no identity, so without the record there is nothing to take the lease with,
  // although the directory exists.
  EXPECT_EQ(ensure_cache_path(path).error(), "系统找不到指定的文件或文件夹");
}

// What a process killed while it made a directory, or removed one, leaves: the directory without
// its record, or with a record cut short, and the record's temporary file. The directory was never
// handed out, so the next taker makes it anew.
TEST_F(CacheDirectoriesTest, ADirectoryLeftWithoutAWholeRecordIsMadeAnew) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"no record", std::nullopt}, {"empty record", ""}, {"record cut short", "{\n  \"schema\": 1,\n  \"ident"}};
  for (const auto& [name, record] : cases) {
    SCOPED_TRACE(name);
    const std::string identity = "cut-" + std::to_string(&name - &cases[0].first);
    fs::path path = *allocate_short_directory(cache_, identity);
    write_file(path / "half.bin", "half");
    // nullopt means that no record file is written at all, while an empty string produces a record
    // file of zero length.
    if (record) write_file(*cache_record_path(path), *record);
    // A writer's temporary file that nobody holds any longer.
    write_file(cache_ / ".tmpAb3xYz", "{\n  \"sch");

    auto lease = ensure_cache_directory(cache_, identity, false);
    ASSERT_TRUE(lease.has_value()) << lease.error();
    EXPECT_EQ(lease->path(), path);
    EXPECT_TRUE(fs::is_directory(path));
    // The old content must be gone: the directory is rebuilt, not adopted with whatever was left
    // in it.
    EXPECT_FALSE(fs::exists(path / "half.bin"));
    auto written = read_cache_record(path);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(written->identity, identity);
    EXPECT_FALSE(fs::exists(cache_ / ".tmpAb3xYz"));
  }
}

// A sweep clears the directories its map names that have no record (their owners never come
// back for a random identity), but not one whose lease somebody holds.
TEST_F(CacheDirectoriesTest, ASweepClearsDirectoriesLeftWithoutARecord) {
  fs::path orphan = *allocate_short_directory(cache_, "orphan");
  write_file(orphan / "half.bin", "half");
  fs::path waited = *allocate_short_directory(cache_, "waited-for");
  write_file(waited / "half.bin", "half");
  auto waiter = open_cache_lease(cache_, waited);
  ASSERT_TRUE(waiter.has_value());
  // Opening the lease file does not lock it, so the shared lock is taken separately. This imitates
  // a taker that holds the lease while no record has been written yet.
  ASSERT_TRUE(platform::lock_file(*waiter, platform::LockKind::shared, platform::LockWait::block).has_value());
  fs::path kept = idle_entry("kept", 0);
  fs::path protected_orphan = *allocate_short_directory(cache_, "protected");
  write_file(protected_orphan / "half.bin", "half");

  // A protected path may point inside a directory and still shields the whole of it. The last two
  // arguments are the age limit in milliseconds and the budget in bytes; kDay as a budget is about
  // 86 MB, far more than is stored here, so size plays no part.
  ASSERT_TRUE(sweep_cache_root(cache_, {protected_orphan / "half.bin"}, kDay, kDay).has_value());
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(waited / "half.bin"));
  EXPECT_TRUE(fs::exists(kept / "data.bin"));
  EXPECT_TRUE(fs::exists(protected_orphan / "half.bin"));
}

TEST_F(CacheDirectoriesTest, EnsuringAPathUsesItsRecord) {
  fs::path path = idle_entry("by-path", 0, 1, true);
  ASSERT_FALSE(fs::exists(path));  // released ephemeral: gone
  auto lease = ensure_cache_directory(cache_, "by-path", true);
  ASSERT_TRUE(lease.has_value());
  // The identity and the ephemeral flag come from the record on disk, which exists because the
  // first lease is still held.
  auto again = ensure_cache_path(lease->path());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->record().ephemeral);
  EXPECT_EQ(ensure_cache_path("/").error(), kInvalidCachePathMessage);
  EXPECT_EQ(cache_record_path("/").error(), kInvalidCachePathMessage);
}

TEST_F(CacheDirectoriesTest, ReleasingTheLastLeaseOfAnEphemeralDirectoryDeletesIt) {
  auto first = ensure_cache_directory(cache_, "guest", true);
  auto second = ensure_cache_directory(cache_, "guest", true);
  ASSERT_TRUE(first.has_value() && second.has_value());
  fs::path path = first->path();
  write_file(path / "client.sqlite", "x");
  // The second lease still covers the directory, so this release must keep both the data and the
  // record.
  first->release();
  EXPECT_TRUE(fs::exists(path / "client.sqlite"));
  EXPECT_TRUE(fs::exists(*cache_record_path(path)));
  second = ensure_cache_directory(cache_, "other", false);  // lets go of the second lease
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(*cache_record_path(path)));
  // The lease file outlives the directory. If it were deleted too, a newcomer could create and
  // lock a fresh file while somebody still held the old one.
  EXPECT_TRUE(fs::exists(cache_ / ("." + path.filename().string() + ".lease")));
}

TEST_F(CacheDirectoriesTest, ALeaseHeldByAnotherProcessKeepsItsDirectory) {
  pid_t child = hold_in_child("in-use", true);
  fs::path held = *allocate_short_directory(cache_, "in-use");
  fs::path idle = idle_entry("idle", 0);
  // With an age limit and a budget of zero every idle entry is due, so the lock of the other
  // process is all that keeps its directory.
  ASSERT_TRUE(sweep_cache_root(cache_, {}, 0, 0).has_value());
  EXPECT_TRUE(fs::exists(held));
  EXPECT_FALSE(fs::exists(idle));
  EXPECT_FALSE(fs::exists(*cache_record_path(idle)));

  end_child(child);  // a killed holder leaves the directory idle
  // Age and size are both far within these limits, so the ephemeral flag is the sole reason for
  // removal.
  ASSERT_TRUE(sweep_cache_root(cache_, {}, kDay, kDay).has_value());
  EXPECT_FALSE(fs::exists(held));  // ephemeral: gone on the next sweep
}

TEST_F(CacheDirectoriesTest, OverBudgetOnlyEntriesIdleForFiveMinutesGoOldestFirst) {
  fs::path four = idle_entry("four", 4 * kMinute);
  fs::path six = idle_entry("six", 6 * kMinute);
  fs::path seven = idle_entry("seven", 7 * kMinute);
  fs::path eight = idle_entry("eight", 8 * kMinute);

  auto scanned = scan_cache_root(cache_, {});
  ASSERT_TRUE(scanned.has_value());
  std::vector<std::string> order;
  for (const CacheEntry& entry : *scanned) order.push_back(entry.record.identity);
  EXPECT_EQ(order, (std::vector<std::string>{"eight", "seven", "six", "four"}));
  // The size covers the 100 data bytes alone, as the record and the lease file lie outside the
  // directory.
  EXPECT_EQ((*scanned)[0].size_bytes, 100u);

  // 400 bytes against a budget of 250: deleting stops once 200 are left.
  ASSERT_TRUE(sweep_cache_root(cache_, {}, kDay, 250).has_value());
  EXPECT_FALSE(fs::exists(eight));
  EXPECT_FALSE(fs::exists(seven));
  EXPECT_TRUE(fs::exists(six));
  EXPECT_TRUE(fs::exists(four));

  // With no budget at all, the four-minute entry is still too fresh.
  ASSERT_TRUE(sweep_cache_root(cache_, {}, kDay, 0).has_value());
  // The six-minute entry was spared before because the budget was met, not because of its age; now
  // it goes as well.
  EXPECT_FALSE(fs::exists(six));
  EXPECT_TRUE(fs::exists(four));
}

TEST_F(CacheDirectoriesTest, ExpiredAndEphemeralEntriesGoProtectedOnesStay) {
  fs::path old = idle_entry("old", 2 * kDay);
  fs::path fresh = idle_entry("fresh", 0);
  fs::path kept = idle_entry("kept", 3 * kDay);
  fs::path young_guest = *allocate_short_directory(cache_, "young-guest");
  // Built by hand, since an ephemeral entry made through idle_entry would vanish on release.
  fs::create_directories(young_guest);
  backdate(young_guest, "young-guest", 0, true);
  // This directory has no record and was not allocated through allocate_short_directory, so the
  // sweep has no claim on it. Compare the orphan in the earlier sweep test, which was allocated
  // and is cleared.
  fs::path stray = cache_ / "no-record";
  fs::create_directories(stray);

  // The protected path does not exist below the kept directory, yet it must still save it from its
  // age of three days.
  ASSERT_TRUE(sweep_cache_root(cache_, {kept / "sub" / "file"}, kDay, kDay).has_value());
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(young_guest));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(stray));
}

// What killed holders left goes, whatever its age; everything else stays however old.
TEST_F(CacheDirectoriesTest, ClearingAbandonedDirectoriesTakesOnlyWhatDeadHoldersLeft) {
  // Created as a normal entry so that the release keeps it, then marked ephemeral, which is the
  // state a killed holder leaves behind.
  fs::path left_ephemeral = idle_entry("left-ephemeral", 0, 10, false);
  backdate(left_ephemeral, "left-ephemeral", 0, true);  // a holder killed before its release
  fs::path cut_short = *allocate_short_directory(cache_, "cut-short");
  write_file(cut_short / "half.bin", "half");
  // A year of idleness does not matter here: this entry has a whole record and is not ephemeral,
  // so it was not abandoned.
  fs::path old = idle_entry("old", 365 * kDay);
  pid_t child = hold_in_child("held", true);
  fs::path held = *allocate_short_directory(cache_, "held");

  ASSERT_TRUE(clear_abandoned(cache_).has_value());
  EXPECT_FALSE(fs::exists(left_ephemeral));
  EXPECT_FALSE(fs::exists(cut_short));
  EXPECT_TRUE(fs::exists(old / "data.bin"));
  EXPECT_TRUE(fs::exists(held));
  end_child(child);
  // A cache root that does not exist counts as success, with nothing to clear.
  EXPECT_TRUE(clear_abandoned(root_ / "absent").has_value());
}

TEST_F(CacheDirectoriesTest, SweepingAMissingRootCreatesNothing) {
  EXPECT_TRUE(sweep_cache_root(root_ / "absent", {}, 0, 0).has_value());
  EXPECT_FALSE(fs::exists(root_ / "absent"));
}

TEST_F(CacheDirectoriesTest, ALinkInsideIsMeasuredAndRemovedAsItselfNeverFollowed) {
  // A virtual environment's interpreter, node_modules/.bin: links to big things outside.
  fs::path path = idle_entry("linked", 2 * kDay);
  write_file(root_ / "outside" / "precious.txt", std::string(4096, 'x'));
  fs::create_directory_symlink(root_ / "outside", path / "out");
  fs::create_symlink(root_ / "outside" / "precious.txt", path / "file-link");
  auto plain = directory_size(path / "data.bin");
  ASSERT_TRUE(plain.has_value());
  // On POSIX systems a symbolic link's own size is the length of the path it stores. The total is
  // therefore the data file plus two path lengths, without the 4096 bytes outside.
  const std::uint64_t links = (root_ / "outside").native().size() + (root_ / "outside" / "precious.txt").native().size();
  EXPECT_EQ(directory_size(path), *plain + links);

  auto lease = ensure_cache_directory(cache_, "linked", false);
  ASSERT_TRUE(lease.has_value());
  EXPECT_TRUE(project_cleanup::recycle_entry(*lease).has_value());
  // symlink_status looks at the entry itself, so a link left in this place would be noticed even
  // if its target were missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(fs::exists(root_ / "outside" / "precious.txt"));

  fs::path swept = idle_entry("swept", 2 * kDay);
  fs::create_directory_symlink(root_ / "outside", swept / "out");
  // kDay * kDay is about 7.5e15 and fits in 64 bits. As a budget it is out of reach, so the entry
  // goes because of its age of two days.
  EXPECT_TRUE(sweep_cache_root(cache_, {}, kDay, kDay * kDay).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(swept)));
  EXPECT_TRUE(fs::exists(root_ / "outside" / "precious.txt"));
}

TEST_F(CacheDirectoriesTest, RecycleEntryWaitsForNobodyAndKeepsTheCallersLease) {
  auto lease = ensure_cache_directory(cache_, "shared", false);
  ASSERT_TRUE(lease.has_value());
  fs::path path = lease->path();
  write_file(path / "data.bin", "x");
  pid_t child = hold_in_child("shared");
  // The child's shared lease blocks the recycling, which reports this at once where waiting would
  // hang the test.
  EXPECT_EQ(project_cleanup::recycle_entry(*lease).error(), "lock acquisition failed because the operation would block");
  EXPECT_TRUE(fs::exists(path / "data.bin"));
  end_child(child);

  // The caller's shared lease is still held: a sweep cannot take the directory.
  backdate(path, "shared", 2 * kDay);
  ASSERT_TRUE(sweep_cache_root(cache_, {}, kDay, kDay).has_value());
  EXPECT_TRUE(fs::exists(path / "data.bin"));

  // With the child gone, the caller's own lease is the last one and does not stand in the way of
  // its own request.
  ASSERT_TRUE(project_cleanup::recycle_entry(*lease).has_value());
  EXPECT_FALSE(fs::exists(path));
  lease->release();
  EXPECT_TRUE(read_cache_record(path).has_value());  // the release writes the record again
}

TEST_F(CacheDirectoriesTest, DirectorySizeAddsUpEveryFile) {
  write_file(root_ / "tree" / "a", std::string(10, 'x'));
  write_file(root_ / "tree" / "b" / "c", std::string(5, 'x'));
  // 10 + 5 = 15: files in subfolders count, and the folders themselves add nothing.
  EXPECT_EQ(*directory_size(root_ / "tree"), 15u);
  EXPECT_EQ(*directory_size(root_ / "tree" / "a"), 10u);
  EXPECT_EQ(directory_size(root_ / "absent").error(), "系统找不到指定的文件或文件夹");
}

}  // namespace
}  // namespace kestrova::core::storage_paths
