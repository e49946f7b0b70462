#include "kestrova/core/storage/cache_directories.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "kestrova/base/ids.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/platform/locks.hpp"
#include "storage/storage_detail.hpp"

namespace kestrova::core {

namespace fs = std::filesystem;

namespace {

using detail::fail;

bool try_exclusive(const platform::File& lease) {
  return platform::lock_file(lease, platform::LockKind::exclusive, platform::LockWait::fail_now).has_value();
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

TextResult<std::uint64_t> size_below(const fs::path& path) {
  std::error_code error;
  fs::file_status status = fs::symlink_status(path, error);
  if (error) return fail(error);
  // A link counts as itself (the length of what it names), never as what it leads to.
  if (fs::is_symlink(status)) {
    fs::path named = fs::read_symlink(path, error);
    if (error) return fail(error);
    return static_cast<std::uint64_t>(named.native().size());
  }
  if (!fs::is_directory(status)) {
    std::uint64_t size = fs::file_size(path, error);
    if (error) return fail(error);
    return size;
  }
  auto entries = detail::list_entries(path);
  if (!entries) return std::unexpected(entries.error());
  std::uint64_t total = 0;
  for (const fs::directory_entry& entry : *entries) {
    auto size = size_below(entry.path());
    if (!size) return size;
    total = saturating_add(total, *size);
  }
  return total;
}

}  // namespace

namespace storage_paths {
namespace {

// The directories of `root` that its map names but that have no whole record: cut short by a
// process killed while making or removing them. Under the registry's lock nobody is making one;
// those whose lease somebody holds (a taker waiting for that lock) are left to the taker. The
// temporary files of records whose writer was killed go too.
TextResult<> clear_unrecorded(const fs::path& root, const std::vector<fs::path>& protected_paths) {
  auto registry = platform::File::open_or_create(root / kDirectoryLockFile);
  if (!registry) return fail(registry.error());
  if (auto locked = platform::lock_file(*registry, platform::LockKind::exclusive, platform::LockWait::block); !locked) {
    return fail(locked.error());
  }
  remove_leftover_temporary_files(root);
  auto entries = detail::list_entries(root);
  if (!entries) return std::unexpected(entries.error());
  std::set<std::string> names;
  for (const fs::directory_entry& entry : *entries) names.insert(entry.path().filename().string());
  // A root whose map cannot be read is left as it is: its owners are unknown.
  auto map = load_directory_map(root, names);
  if (!map) return {};
  std::set<std::string> mapped;
  for (const auto& [identity, name] : *map) mapped.insert(name);
  for (const fs::directory_entry& entry : *entries) {
    std::error_code error;
    const fs::path& path = entry.path();
    if (!mapped.contains(path.filename().string()) || entry.is_symlink(error) || !entry.is_directory(error)) continue;
    bool is_protected = std::ranges::any_of(
        protected_paths, [&](const fs::path& kept) { return detail::starts_with_components(kept, path); });
    if (is_protected) continue;
    bool cut_short = false;
    if (read_cache_record(path, cut_short) || !cut_short) continue;
    auto lease = open_cache_lease(root, path);
    if (!lease) return std::unexpected(lease.error());
    if (!try_exclusive(*lease)) continue;
    auto record_path = cache_record_path(path);
    if (!record_path) return std::unexpected(record_path.error());
    if (auto removed = platform::remove_entry(*record_path); !removed) return fail(removed.error());
    if (auto recycled = project_cleanup::recycle_path(root, path); !recycled) return recycled;
  }
  return {};
}

}  // namespace
}  // namespace storage_paths

CacheLease::CacheLease(fs::path path, fs::path root, Record record, platform::File lease_file)
    : path_(std::move(path)), root_(std::move(root)), record_(std::move(record)), lease_file_(std::move(lease_file)) {}

CacheLease::~CacheLease() { release(); }

CacheLease& CacheLease::operator=(CacheLease&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    root_ = std::move(other.root_);
    record_ = std::move(other.record_);
    lease_file_ = std::move(other.lease_file_);
  }
  return *this;
}

void CacheLease::release() {
  if (!lease_file_.is_open()) return;
  record_.last_used_ms = base::now_ms_unsigned();
  if (auto record_path = storage_paths::cache_record_path(path_)) {
    (void)write_json_atomically(*record_path, record_);
    // Converting the shared lock to an exclusive one is a single step that fails while another
    // lease holds the directory, so nobody can take it in between. The record goes first: a
    // removal cut short leaves a directory without its record, which the next taker or sweep
    // clears, never a part of one that passes for whole.
    if (record_.ephemeral && try_exclusive(lease_file_) && platform::remove_entry(*record_path)) {
      (void)project_cleanup::recycle_path(root_, path_);
    }
  }
  lease_file_.close();
}

namespace project_cleanup {

TextResult<> recycle_entry(CacheLease& lease) {
  // One atomic conversion from the shared to the exclusive lock: when another lease holds the
  // directory the attempt fails and the caller's shared lock stays as it was.
  auto locked = platform::lock_file(lease.lease_file_, platform::LockKind::exclusive, platform::LockWait::fail_now);
  if (!locked) {
    return fail(platform::is_lock_busy(locked.error()) ? "lock acquisition failed because the operation would block"
                                                       : "lock acquisition failed due to I/O error");
  }
  auto recycled = recycle_path(lease.root_, lease.path_);
  // Back to the shared lock the lease stands for; the downgrade is atomic as well.
  (void)platform::lock_file(lease.lease_file_, platform::LockKind::shared, platform::LockWait::block);
  return recycled;
}

}  // namespace project_cleanup

}  // namespace kestrova::core

namespace kestrova::core::storage_paths {

TextResult<fs::path> cache_record_path(const fs::path& path) {
  auto name = detail::final_name(path);
  auto parent = detail::parent_folder(path);
  if (!name || !parent) return fail(kInvalidCachePathMessage);
  return *parent / ("." + *name + ".cache.json");
}

TextResult<Record> read_cache_record(const fs::path& path) {
  bool cut_short = false;
  return read_cache_record(path, cut_short);
}

TextResult<Record> read_cache_record(const fs::path& path, bool& cut_short) {
  cut_short = false;
  auto record_path = cache_record_path(path);
  if (!record_path) return std::unexpected(record_path.error());
  if (auto checked = reject_reparse_points(*record_path); !checked) return std::unexpected(checked.error());
  auto file = platform::File::open_read(*record_path);
  if (!file) {
    cut_short = file.error() == std::errc::no_such_file_or_directory;
    return fail(file.error());
  }
  auto bytes = file->read_to_end();
  if (!bytes) return fail(bytes.error());
  auto record = read_json_text<Record>(*bytes);
  // Not even a whole JSON text (none of the writer's, which renames only complete files).
  if (!record) cut_short = !nlohmann::json::accept(*bytes);
  return record;
}

TextResult<platform::File> open_cache_lease(const fs::path& root, const fs::path& path) {
  auto name = detail::final_name(path);
  if (!name) return fail(kInvalidCachePathMessage);
  fs::path lease_path = root / ("." + *name + ".lease");
  if (auto checked = reject_reparse_points(lease_path); !checked) return std::unexpected(checked.error());
  auto file = platform::File::open_or_create(lease_path);
  if (!file) return fail(file.error());
  return std::move(*file);
}

TextResult<CacheLease> ensure_cache_directory(const fs::path& root, std::string_view identity, bool ephemeral) {
  auto path = allocate_short_directory(root, identity);
  if (!path) return std::unexpected(path.error());
  auto lease = open_cache_lease(root, *path);
  if (!lease) return std::unexpected(lease.error());
  if (auto locked = platform::lock_file(*lease, platform::LockKind::shared, platform::LockWait::block); !locked) {
    return fail(locked.error());
  }
  Record record{.schema = 1, .identity = std::string(identity), .last_used_ms = base::now_ms_unsigned(), .ephemeral = ephemeral};

  // The directory and its record come into being as one step for holders that arrive together: under
  // the registry's lock nobody finds the directory before its record is there.
  auto registry = platform::File::open_or_create(root / kDirectoryLockFile);
  if (!registry) return fail(registry.error());
  if (auto locked = platform::lock_file(*registry, platform::LockKind::exclusive, platform::LockWait::block); !locked) {
    return fail(locked.error());
  }
  auto present = detail::entry_exists(*path);
  if (!present) return std::unexpected(present.error());
  auto record_path = cache_record_path(*path);
  if (!record_path) return std::unexpected(record_path.error());
  if (*present) {
    bool cut_short = false;
    auto existing = read_cache_record(*path, cut_short);
    if (!existing && !cut_short) return std::unexpected(existing.error());
    if (!existing) {
      // A directory whose record is missing or not even whole was never handed out: its
      // record is written before anybody gets the directory, under this same lock, and a
      // removal takes the record first. So it is what a process killed while making or
      // removing it left, and nobody holds it (a holder of its lease is waiting for this lock).
      if (auto recycled = project_cleanup::recycle_path(root, *path); !recycled) {
        return std::unexpected(recycled.error());
      }
      if (auto removed = platform::remove_entry(*record_path); !removed) return fail(removed.error());
    } else if (existing->schema != 1 || existing->identity != identity || existing->ephemeral != ephemeral) {
      return fail(kCacheOwnerMismatchMessage);
    }
  }
  std::error_code error;
  fs::create_directories(*path, error);
  if (error) return fail(error);
  if (auto written = write_json_atomically(*record_path, record); !written) return std::unexpected(written.error());
  return CacheLease(std::move(*path), root, std::move(record), std::move(*lease));
}

TextResult<CacheLease> ensure_cache_path(const fs::path& path) {
  auto parent = detail::parent_folder(path);
  if (!parent) return fail(kInvalidCachePathMessage);
  auto record = read_cache_record(path);
  if (!record) return std::unexpected(record.error());
  return ensure_cache_directory(*parent, record->identity, record->ephemeral);
}

TextResult<std::vector<CacheEntry>> scan_cache_root(const fs::path& root, const std::vector<fs::path>& protected_paths) {
  auto entries = detail::list_entries(root);
  if (!entries) return std::unexpected(entries.error());
  std::vector<CacheEntry> found;
  for (const fs::directory_entry& entry : *entries) {
    std::error_code error;
    bool is_folder = entry.is_directory(error);
    if (error) return fail(error);
    if (!is_folder) continue;
    const fs::path& path = entry.path();
    bool is_protected = std::ranges::any_of(
        protected_paths, [&](const fs::path& kept) { return detail::starts_with_components(kept, path); });
    if (is_protected || !reject_reparse_points(path)) continue;
    auto record = read_cache_record(path);
    if (!record || record->schema != 1) continue;
    auto owned = allocate_short_directory(root, record->identity);
    if (!owned) return std::unexpected(owned.error());
    if (*owned != path) continue;
    auto lease = open_cache_lease(root, path);
    if (!lease) return std::unexpected(lease.error());
    if (!try_exclusive(*lease)) continue;
    auto size = directory_size(path);
    if (!size) return std::unexpected(size.error());
    found.push_back({std::move(*record), path, *size});
  }
  std::ranges::stable_sort(found, {}, [](const CacheEntry& entry) { return entry.record.last_used_ms; });
  return found;
}

TextResult<> sweep_cache_root(const fs::path& root, const std::vector<fs::path>& protected_paths,
                              std::uint64_t max_age_ms, std::uint64_t budget_bytes,
                              const BeforeRemoval& before_removal) {
  std::error_code error;
  if (!fs::exists(fs::status(root, error))) return {};
  if (auto checked = reject_reparse_points(root); !checked) return checked;
  auto entries = scan_cache_root(root, protected_paths);
  if (!entries) return std::unexpected(entries.error());
  std::uint64_t total = 0;
  for (const CacheEntry& entry : *entries) total = saturating_add(total, entry.size_bytes);

  for (const CacheEntry& entry : *entries) {
    std::uint64_t now = base::now_ms_unsigned();
    std::uint64_t age = now > entry.record.last_used_ms ? now - entry.record.last_used_ms : 0;
    bool due = age >= max_age_ms || entry.record.ephemeral || (total > budget_bytes && age >= kBudgetIdleMs);
    if (!due) continue;
    auto lease = open_cache_lease(root, entry.path);
    if (!lease) return std::unexpected(lease.error());
    if (!try_exclusive(*lease)) continue;  // taken into use since the scan
    auto record = read_cache_record(entry.path);
    if (!record) return std::unexpected(record.error());
    if (record->last_used_ms != entry.record.last_used_ms) continue;  // used and let go since the scan
    if (before_removal) {
      if (auto prepared = before_removal(entry); !prepared) return prepared;
    }
    // The record first: a sweep cut short leaves a directory without its record, which is
    // cleared again, never a part of one with a record that passes it for whole.
    auto record_path = cache_record_path(entry.path);
    if (!record_path) return std::unexpected(record_path.error());
    if (auto removed = platform::remove_entry(*record_path); !removed) return fail(removed.error());
    if (auto recycled = project_cleanup::recycle_path(root, entry.path); !recycled) return recycled;
    total = total > entry.size_bytes ? total - entry.size_bytes : 0;
  }
  return clear_unrecorded(root, protected_paths);
}

TextResult<> clear_abandoned(const fs::path& root) {
  constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  return sweep_cache_root(root, {}, kNever, kNever);
}

TextResult<CacheLease> take_ephemeral_directory(const fs::path& root) {
  (void)clear_abandoned(root);
  return ensure_cache_directory(root, base::new_uuid_v4(), true);
}

TextResult<std::uint64_t> directory_size(const fs::path& path) {
  if (auto checked = reject_reparse_points(path); !checked) return std::unexpected(checked.error());
  return size_below(path);
}

}  // namespace kestrova::core::storage_paths
