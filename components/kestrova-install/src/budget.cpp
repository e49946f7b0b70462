/*
 * Turns the install's byte figures into targets, one per folder, adds them up per volume and
 * refuses when a volume has too little free space. target_volume_budget builds the targets,
 * adjust_for_commit lowers them in place by position, and check_space groups them under the key
 * that volume_root gives each path. Mount points and free space are asked through VolumeQuery, so
 * a caller can supply other answers than the system's. check_writable stands apart: it tests a
 * folder by writing to the disk, not by arithmetic.
 */
#include "kestrova/install/budget.hpp"

#include <charconv>
#include <limits>
#include <map>
#include <system_error>

#include "kestrova/base/text.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/data_directories.hpp"
#include "kestrova/install/io_error.hpp"
#include "kestrova/platform/paths.hpp"

namespace kestrova::install::budget {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint64_t>::max();

std::unexpected<std::string> budget_fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The test subtracts instead of adding, so it cannot wrap itself: for a = kMaxBytes and b = 1, a
// is above kMaxBytes - 1 and the result stays kMaxBytes.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxBytes - b ? kMaxBytes : a + b; }

// The nearest existing entry of a place, or storage_paths' text for a disk that is not there.
TextResult<fs::path> existing_entry(const fs::path& path) {
  auto existing = core::storage_paths::nearest_existing_ancestor(path);
  if (!existing) return budget_fail(core::storage_paths::kDiskUnavailableMessage);
  return std::move(*existing);
}

// The need of one volume. `path` is the first target that fell on it and stands for the whole
// volume when its free space is asked.
struct VolumeNeed {
  fs::path path;
  std::uint64_t bytes = 0;
};

// Orders keys as paths, component by component: "/a/b" comes before "/a-b", which byte order would
// reverse. This order also decides which of several short volumes is reported.
struct KeyOrder {
  bool operator()(const std::string& a, const std::string& b) const { return fs::path(a) < fs::path(b); }
};

std::string shortage_text(std::string_view key, std::uint64_t required, std::uint64_t free) {
  return "空间不足：" + std::string(key) + " 需要 " + gigabytes_text(required) + " GB，可用 " + gigabytes_text(free) +
         " GB。请释放空间后重新检查。";
}

}  // namespace

// A missing local_app_data is left unset, not an error: target_volume_budget then charges the web
// view to the application folder.
UserFolders UserFolders::of_this_user() {
  UserFolders folders;
  std::error_code error;
  folders.temporary = fs::temp_directory_path(error);
  if (error) folders.temporary = "/tmp";
  if (auto local = platform::local_app_data_dir()) folders.local_app_data = std::move(*local);
  return folders;
}

VolumeQuery VolumeQuery::of_system() {
  return {
      [](const fs::path& existing) { return platform::mount_point(existing); },
      [](const fs::path& path) { return core::storage_paths::free_disk_space(path); },
  };
}

// The order of the targets is fixed, since adjust_for_commit finds them by index: program,
// application, market, temporary, web view. A target that needs nothing stays in the list with 0
// bytes to hold its place. With program 300, installed 200 and research 100, fresh data gives the
// application target 600, existing data 500.
TextResult<std::vector<BudgetTarget>> target_volume_budget(const Budget& budget, const Locations& locations,
                                                           const UserFolders& folders, const BudgetInputs& inputs) {
  if (auto complete = require_complete(budget); !complete) return std::unexpected(std::move(complete.error()));
  // Sums that are too large stay at the maximum; wrapped, they would become a small need that
  // passes the check.
  std::uint64_t application = saturating_add(budget.program_bytes, inputs.installed_bytes);
  if (inputs.fresh_data) application = saturating_add(application, budget.research_bytes);
  return std::vector<BudgetTarget>{
      {fs::path(locations.program), budget.program_bytes},
      {fs::path(locations.application), application},
      {fs::path(locations.market), inputs.fresh_data ? budget.free_market_bytes : 0},
      {folders.temporary, budget.helper_bytes},
      {folders.local_app_data.value_or(fs::path(locations.application)),
       inputs.webview_missing ? budget.webview_bytes : 0},
  };
}

void adjust_for_commit(std::vector<BudgetTarget>& targets, std::uint64_t program_bytes) {
  // Takes off at most what the target holds: 200 less 300 gives 0, where plain unsigned
  // subtraction would wrap to a huge need.
  if (targets.size() > 1) targets[1].bytes -= std::min(targets[1].bytes, program_bytes);
  if (targets.size() > 3) targets[3].bytes = 0;
}

// A path that does not exist yet is judged by its nearest existing ancestor. The result is text
// for grouping and messages; check_space asks the free space of the target's own path, not of this
// key.
TextResult<std::string> volume_root(const fs::path& path, const VolumeQuery& volumes) {
  if (auto valid = core::storage_paths::validate_data_directory(path); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto existing = existing_entry(path);
  if (!existing) return std::unexpected(std::move(existing.error()));
  auto mount = volumes.mount_point(*existing);
  if (!mount) return budget_fail(kVolumeUnknown);
  return base::lossy_utf8(mount->native());
}

// Needs are summed before any volume is checked, so two targets that each fit alone are still
// refused when they do not fit together. The margin is added once per volume: targets of 3 GB and
// 2 GB on one volume need 5 GB and one margin.
TextResult<std::vector<VolumeSpace>> check_space(const std::vector<BudgetTarget>& targets, const VolumeQuery& volumes) {
  std::map<std::string, VolumeNeed, KeyOrder> needs;
  for (const BudgetTarget& target : targets) {
    if (target.bytes == 0) continue;
    auto key = volume_root(target.path, volumes);
    if (!key) return std::unexpected(std::move(key.error()));
    auto [at, added] = needs.try_emplace(*key, VolumeNeed{target.path, 0});
    // Unlike saturating_add, an overflow here is an error, tested before the sum is made.
    if (at->second.bytes > kMaxBytes - target.bytes) return budget_fail(kBudgetTooLarge);
    at->second.bytes += target.bytes;
  }
  std::vector<VolumeSpace> spaces;
  for (const auto& [key, need] : needs) {
    auto free = volumes.free_bytes(need.path);
    if (!free) return std::unexpected(std::move(free.error()));
    const std::uint64_t required = saturating_add(need.bytes, kVolumeMarginBytes);
    if (*free < required) return std::unexpected(shortage_text(key, required, *free));
    spaces.push_back({key, need.path, required, *free});
  }
  return spaces;
}

// The location need not exist and is not created: the probe goes into its nearest existing
// ancestor.
TextResult<> check_writable(const fs::path& location) {
  if (auto valid = core::storage_paths::validate_data_directory(location); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto existing = existing_entry(location);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (auto checked = core::reject_reparse_points(*existing); !checked) return checked;
  // The probe has no name where the file system allows it, so that a run killed during the check
  // leaves nothing in the chosen folder; elsewhere it is a named temporary file, removed at once.
  auto unnamed = platform::File::create_unnamed(*existing);
  if (unnamed) {
    auto synced = unnamed->sync();
    unnamed->close();
    if (!synced) return std::unexpected(io_error_text(synced.error()));
    return {};
  }
  // Only a file system without unnamed files leads on to the named probe; any other failure
  // already answers that the folder cannot be written.
  if (unnamed.error() != std::errc::operation_not_supported) return budget_fail(kNotWritable);
  auto probe = core::create_temporary_file(*existing);
  if (!probe) return budget_fail(kNotWritable);
  // The outcome of the flush is held back until the probe is closed and removed, so a failed flush
  // does not leave it behind.
  auto synced = probe->file.sync();
  probe->file.close();
  (void)platform::remove_entry(probe->path);
  if (!synced) return std::unexpected(io_error_text(synced.error()));
  return {};
}

// Counts in decimal gigabytes: 1,234,567,890 bytes become "1.23". The largest input gives
// "18446744073.71", well within the buffer, so the conversion's error code needs no test.
std::string gigabytes_text(std::uint64_t bytes) {
  // to_chars rounds the exact value of the double, whatever the locale of the process.
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, static_cast<double>(bytes) / 1'000'000'000.0,
                                     std::chars_format::fixed, 2);
  return std::string(text, written.ptr);
}

}  // namespace kestrova::install::budget
