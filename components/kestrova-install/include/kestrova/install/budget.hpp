#pragma once

// The space check of an installation: the byte needs of up to five places (program, data root,
// market folder, temporary folder, web view runtime), taken from the package's budget and three
// facts of the caller, added up per volume with a margin of 64 MiB per volume and compared with
// what the volume offers the user; and the writability probe of a chosen folder. Nothing is
// measured on disk and nothing is stored.
//
// A volume is named by its key: the folder at which the file system holding the place (its nearest
// existing ancestor) is mounted, as text, letter case kept ("/data"). The key is also what the
// user reads as the volume's designation in the space texts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/install/installation.hpp"
#include "kestrova/install/package.hpp"
#include "kestrova/platform/files.hpp"

namespace kestrova::install::budget {

using core::TextResult;

inline constexpr std::uint64_t kVolumeMarginBytes = 67'108'864;  // 64 MiB, once per volume

inline constexpr std::string_view kBudgetTooLarge = "安装空间预算过大";
inline constexpr std::string_view kVolumeUnknown = "无法确定安装所需磁盘";
inline constexpr std::string_view kNotWritable = "目录不可写，请更改位置";

// One place that needs room; 0 bytes means it needs none and is not looked at.
struct BudgetTarget {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  bool operator==(const BudgetTarget&) const = default;
};

// What the caller knows beyond the budget.
struct BudgetInputs {
  std::uint64_t installed_bytes = 0;  // the size_bytes of the files of the installation replaced
  bool fresh_data = false;            // the market folder holds no "index.json" yet
  bool webview_missing = false;       // the web view runtime must be installed
};

// The two places of the user that the budget counts: the temporary folder, and the folder that
// takes the web view runtime (the user's local application data; none to count it on the data
// root instead).
struct UserFolders {
  std::filesystem::path temporary;
  std::optional<std::filesystem::path> local_app_data;

  // std::filesystem::temp_directory_path() and platform::local_app_data_dir().
  static UserFolders of_this_user();
};

// One volume that needs room.
struct VolumeSpace {
  std::string key;                  // the volume key
  std::filesystem::path path;       // the first target on it (in target order) that needs bytes
  std::uint64_t required_bytes = 0;  // its targets' bytes plus the margin, saturating
  std::uint64_t free_bytes = 0;      // free for the user
  bool operator==(const VolumeSpace&) const = default;
};

// How volumes are found and measured. The system's: platform::mount_point and
// storage_paths::free_disk_space. Tests put volumes and free bytes of their own here.
struct VolumeQuery {
  // The mount folder of the volume that holds the existing entry `existing`.
  std::function<platform::SysResult<std::filesystem::path>(const std::filesystem::path& existing)> mount_point;
  // Bytes free for the user on the volume of `path` (which need not exist), or the failure text.
  std::function<TextResult<std::uint64_t>(const std::filesystem::path& path)> free_bytes;

  static VolumeQuery of_system();
};

// The five targets in their fixed order: program (program_bytes), data root (program_bytes +
// installed_bytes, plus research_bytes for fresh data), market (free_market_bytes for fresh data),
// temporary folder (helper_bytes), web view folder, else the data root (webview_bytes when the
// runtime is missing). Sums saturate at 2^64 - 1. An incomplete budget is
// budget::require_complete's text.
TextResult<std::vector<BudgetTarget>> target_volume_budget(const Budget& budget, const Locations& locations,
                                                           const UserFolders& folders, const BudgetInputs& inputs);

// The commit's change of the targets: the new program is staged inside the data root already, and
// the temporary folder's share is spent. Lowers target 2 by `program_bytes` (not below 0) and
// clears target 4.
void adjust_for_commit(std::vector<BudgetTarget>& targets, std::uint64_t program_bytes);

// The key of the volume that holds `path`: storage_paths::validate_data_directory's checks (its
// texts), then the mount folder of its nearest existing ancestor (kVolumeUnknown when it cannot be
// found).
TextResult<std::string> volume_root(const std::filesystem::path& path, const VolumeQuery& volumes);

// The volumes of the targets that need bytes, in ascending order of key (component by component),
// each with its need plus the margin and its free bytes. A volume whose needs add up past 2^64 - 1
// is kBudgetTooLarge; the first volume with less free than required ends it with the shortage text
// ("空间不足：<key> 需要 <GB> GB，可用 <GB> GB。请释放空间后重新检查。"); later volumes are not
// measured.
TextResult<std::vector<VolumeSpace>> check_space(const std::vector<BudgetTarget>& targets, const VolumeQuery& volumes);

// Whether a file can be made in `location` (or, while it does not exist, in its nearest existing
// ancestor): a probe ".tmp" file is created, flushed and removed. A file that cannot be created is
// kNotWritable; no probe file stays.
TextResult<> check_writable(const std::filesystem::path& location);

// Bytes as decimal gigabytes with two decimals, the nearest hundredth, a tie to the even digit:
// 1,570,000,000 -> "1.57".
std::string gigabytes_text(std::uint64_t bytes);

}  // namespace kestrova::install::budget
