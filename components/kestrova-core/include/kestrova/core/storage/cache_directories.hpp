#pragma once

// Cache directories: rebuildable material kept in short directories below a cache root, each with
// two sibling files named after it: its record ("." + name + ".cache.json": owner, last use,
// ephemeral flag) and its lease file ("." + name + ".lease", empty, never deleted).
//
// Users of a directory hold shared, waiting locks on the lease file; sweeps try exclusive locks that
// fail at once, so a sweep never deletes a directory somebody uses, and the record's last-use time
// tells it when a user came and went between its scan and the deletion. The locks are
// open-file-description locks: threads of one process exclude each other as processes do.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "kestrova/core/storage/project_cleanup.hpp"
#include "kestrova/core/storage/storage_records.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/platform/files.hpp"

namespace kestrova::core {

inline constexpr std::string_view kCacheOwnerMismatchMessage = "缓存归属不一致，原文件已保留";
inline constexpr std::string_view kInvalidCachePathMessage = "缓存路径无效";

// A cache directory in use: its path, its root, its record as last written, and the open lease file
// with a shared lock on it. Letting go of the lease (destruction or release()) rewrites the record
// with a fresh last-use time and, for an ephemeral directory nobody else holds, deletes the
// directory and its record. Move-only.
class CacheLease {
 public:
  CacheLease(std::filesystem::path path, std::filesystem::path root, Record record, platform::File lease_file);
  ~CacheLease();
  CacheLease(CacheLease&&) noexcept = default;
  CacheLease& operator=(CacheLease&& other) noexcept;
  CacheLease(const CacheLease&) = delete;
  CacheLease& operator=(const CacheLease&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& root() const { return root_; }
  const Record& record() const { return record_; }

  // Gives the lease back now; failures are ignored. Does nothing the second time.
  void release();

 private:
  friend TextResult<> project_cleanup::recycle_entry(CacheLease& lease);

  std::filesystem::path path_;
  std::filesystem::path root_;
  Record record_;
  platform::File lease_file_;
};

// One idle cache directory found by a scan.
struct CacheEntry {
  Record record;
  std::filesystem::path path;
  std::uint64_t size_bytes = 0;
};

}  // namespace kestrova::core

namespace kestrova::core::storage_paths {

// Over budget, a directory idle for at least this long may go even before its maximum age.
inline constexpr std::uint64_t kBudgetIdleMs = 300'000;

// A lease on root/short(identity), created when missing, its record refreshed. An existing
// directory is taken only when its record names the same identity, flag and schema 1.
TextResult<CacheLease> ensure_cache_directory(const std::filesystem::path& root, std::string_view identity,
                                              bool ephemeral);

// A lease on an existing cache directory, with the identity and flag of its record.
TextResult<CacheLease> ensure_cache_path(const std::filesystem::path& path);

// The record file beside the cache directory `path`.
TextResult<std::filesystem::path> cache_record_path(const std::filesystem::path& path);

TextResult<Record> read_cache_record(const std::filesystem::path& path);
// The same; `cut_short` tells, on failure, whether the record is missing or not even a whole JSON
// text, as a process killed while making the directory or removing it leaves it.
TextResult<Record> read_cache_record(const std::filesystem::path& path, bool& cut_short);

// Opens the lease file of `path` below `root` (created when missing, never truncated), unlocked.
TextResult<platform::File> open_cache_lease(const std::filesystem::path& root, const std::filesystem::path& path);

// The idle cache directories of `root`, oldest first (equal times in listing order). Directories
// that are or contain a path of `protected_paths`, that are in use, or that carry no valid record
// of their own short name are left out.
TextResult<std::vector<CacheEntry>> scan_cache_root(const std::filesystem::path& root,
                                                    const std::vector<std::filesystem::path>& protected_paths);

// What a sweep does to a directory it is about to delete, under the directory's exclusive lease
// and after its record was read again: a failure fails the sweep and keeps the directory.
using BeforeRemoval = std::function<TextResult<>(const CacheEntry&)>;

// Deletes, oldest first, the idle directories that are at least `max_age_ms` old, ephemeral, or
// (while the total exceeds `budget_bytes`) idle for five minutes, each after `before_removal`
// when one is given. A missing root is done.
TextResult<> sweep_cache_root(const std::filesystem::path& root,
                              const std::vector<std::filesystem::path>& protected_paths, std::uint64_t max_age_ms,
                              std::uint64_t budget_bytes, const BeforeRemoval& before_removal = {});

// What holders that died left in `root`: ephemeral directories nobody holds, and directories cut
// short while they were made or removed. Nothing else, whatever its age; a missing root is done.
// The owners of roots whose identities are new each time (a guest, a check) call it before they
// take a new one, so that a killed process's leftovers do not wait for the next retention sweep.
TextResult<> clear_abandoned(const std::filesystem::path& root);

// A lease on a new ephemeral directory of `root` under a fresh identity, for the owners of such
// roots (a guest, a check): what dead holders left there goes first (clear_abandoned), so that a
// leftover that the sweep at the runtime's opening could not take (a tool of the killed process
// still ending, a removal that failed) goes with the next such job at the latest. A failure to
// clear does not refuse the new directory.
TextResult<CacheLease> take_ephemeral_directory(const std::filesystem::path& root);

// The total size of the file `path`, or of all files below the folder `path`; saturates at 2^64-1.
TextResult<std::uint64_t> directory_size(const std::filesystem::path& path);

}  // namespace kestrova::core::storage_paths
