#pragma once

// Whether the held update candidate can be installed now: verified again against its record, and
// this program registered by the installer, its main program as registered, and room on the
// volumes for the candidate's budget.

#include <functional>
#include <string_view>

#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/install/budget.hpp"
#include "kestrova/install/registry_access.hpp"
#include "update/update_commands.hpp"

namespace kestrova::desktop::update {

inline constexpr std::string_view kDownloadFirst = "请先下载更新";
inline constexpr std::string_view kUpdateUnconfigured = "更新未配置";
inline constexpr std::string_view kNotInstalledByInstaller = "请通过安装程序安装客户端后更新。";

// What the check looks at beyond the update state: the user's registry, the volumes and the
// user's folders (the system's, or a test's).
struct InstallEnvironment {
  std::function<install::registry_access::Registry&()> registry;
  install::budget::VolumeQuery volumes = install::budget::VolumeQuery::of_system();
  install::budget::UserFolders folders = install::budget::UserFolders::of_this_user();

  // The user's own registry store (found through `variable`), volumes and folders.
  static InstallEnvironment of_user(const std::function<std::optional<std::string>(std::string_view)>& variable);
};

namespace update_install {

// Without a candidate kDownloadFirst, without a configuration kUpdateUnconfigured, neither
// changing the status. A candidate that fails verification is taken out of the slot (if it is
// still there) and discarded, and the failure recorded ("error"). Otherwise the reason it cannot
// be installed sets "blocked": the candidate gone meanwhile (kDownloadFirst), no registration
// (kNotInstalledByInstaller), the registration's, the installed program's or the space check's
// text. The verification and the registry and disk reads run without the candidate mutex.
core::TextResult<> check_installable(Updates& updates, InstallEnvironment& environment);

}  // namespace update_install
}  // namespace kestrova::desktop::update
