#pragma once

// What an install of a package into chosen folders would do, and whether it may: the folders it
// settles on (an installed copy keeps its own, a data root keeps its recorded market folder), the
// versions and the install mode, and the room the disks need and offer. The admission check
// `plan_installation` runs for the inspection, the preparation and the commit alike.
//
// The inspection changes nothing on disk or in the registry, apart from an empty
// "config/runtime.lock" that the runtime lock creates where "config" exists; the probe files of the
// writability checks live only during their check, the runtime lock only while the plan runs.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/install/budget.hpp"
#include "kestrova/install/installation.hpp"
#include "kestrova/install/package.hpp"
#include "kestrova/install/registry_access.hpp"
#include "kestrova/install/result_values.hpp"

namespace kestrova::install {

using core::TextResult;

inline constexpr std::string_view kModeInstall = "install";
inline constexpr std::string_view kModeRepair = "repair";
inline constexpr std::string_view kModeUpgrade = "upgrade";
inline constexpr std::string_view kModeNewer = "newer";

inline constexpr std::string_view kFolderNotEmpty = "所选目录包含未登记内容，请选择空目录";
inline constexpr std::string_view kDowngradeRefused = "已安装更新版本，不能降级";
inline constexpr std::string_view kLocationChangeRefused = "升级不能改变安装及资料位置";

// The options of inspect and prepare: the manifest file and the three chosen folders.
struct Inputs {
  std::filesystem::path package;
  std::filesystem::path program;
  std::filesystem::path application;
  std::filesystem::path market;
};

// The package and the folders the install will use.
struct Inspection {
  Package package;
  Locations locations;
};

struct InstallPlan {
  Locations locations;                          // as checked, not normalised
  std::vector<budget::VolumeSpace> volumes;     // ascending by volume key
  std::optional<std::string> previous_version;  // of the installed package, when one is registered
  std::string mode;                             // kModeInstall, kModeRepair or kModeUpgrade
};

// What the inspection and the plan reach outside their arguments. The registry must outlive the
// context.
struct SetupContext {
  registry_access::Registry& registry;
  budget::VolumeQuery volumes = budget::VolumeQuery::of_system();
  budget::UserFolders folders = budget::UserFolders::of_this_user();
  std::function<bool()> webview_installed;  // whether the web view runtime is installed
};

namespace inspection {

// Inserts its report keys into `values` as it goes (those inserted before a failure stay):
// "market_retained", "program", "application", "market", "version", "previous", "mode" (the
// version's), "mode" again (the plan's), "space", "program_space", "market_space".
TextResult<Inspection> inspect_installation(const Inputs& inputs, ResultValues& values, const SetupContext& context);

// The admission check, in order: the package; the three folders apart and acceptable; the data
// root's and the market folder's identities (or emptiness); an empty program folder for a new
// install, else the upgrade mode; each folder writable; no desktop on the data root (the exclusive
// runtime lock, held only while the plan runs); the budget on every volume. `installed` is the
// record of the registered installation; `commit_mode` counts the staged program as in place.
TextResult<InstallPlan> plan_installation(const Package& package, const Locations& locations,
                                          const installation::Record* installed, bool webview_missing,
                                          bool commit_mode, const SetupContext& context);

// The market folder of an install onto `application`: the one recorded in its "config/market.json"
// when the data root already has an identity and that record, else `market`.
TextResult<std::filesystem::path> resolve_market_location(const std::filesystem::path& application,
                                                          const std::filesystem::path& market,
                                                          std::string_view instance);

// kModeRepair or kModeUpgrade over `installed`, which must have the package's instance and the
// same program and data folders (the same folder, letter case included), else
// kLocationChangeRefused; an older package is kDowngradeRefused.
TextResult<std::string> choose_upgrade_mode(const Package& package, const Locations& locations,
                                            const installation::Record& installed);

// The package's version against the installed one's: kModeNewer when the installed is higher,
// kModeRepair when equal, kModeUpgrade when lower (base::semver's order, build metadata last).
TextResult<std::string> version_mode(const Package& package, const installation::Record& installed);

// A folder that does not exist, or exists without any entry; else kFolderNotEmpty (a file there
// gives the system's text of the listing).
TextResult<> require_empty_folder(const std::filesystem::path& folder);

// An existing identity file must be this instance's of `kind` (check_directory_identity's texts);
// without one the folder must be empty.
TextResult<> check_target_identity(const std::filesystem::path& folder, std::string_view identity_file,
                                   std::string_view kind, std::string_view instance);

}  // namespace inspection
}  // namespace kestrova::install
