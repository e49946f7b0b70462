#pragma once

// The installation of the held update: `update_install` makes sure the candidate can be installed
// now, asks for confirmation while work is in progress, then suspends the active runtime, stops the
// studio and the market data service, starts the installer detached with "/UPDATE", "/R" and
// "/WAITPID=<this process>" and asks for the ordered exit. An installer that does not start brings
// the runtime and what follows it back. `check_installable` is the part the update check shares:
// whether the held update candidate can be installed now, verified again against its record, and
// this program registered by the installer, its main program as registered, and room on the
// volumes for the candidate's budget.

#include <functional>
#include <string_view>

#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/install/budget.hpp"
#include "kestrova/install/registry_access.hpp"
#include "update/update_commands.hpp"

namespace kestrova::desktop::shell {
class CommandRegistry;
}

namespace kestrova::desktop::update {

inline constexpr std::string_view kDownloadFirst = "请先下载更新";
inline constexpr std::string_view kUpdateUnconfigured = "更新未配置";
inline constexpr std::string_view kNotInstalledByInstaller = "请通过安装程序安装客户端后更新。";
inline constexpr std::string_view kUpdateInProgress = "更新正在进行";
inline constexpr std::string_view kChannelChanged = "更新通道已改变，请重新检查更新。";
inline constexpr std::string_view kInstallerMissing = "完整更新包丢失";
inline constexpr std::string_view kStartFailedRetry = "安装未能启动，可重试：";
inline constexpr std::string_view kStartFailed = "安装未能启动：";
inline constexpr std::string_view kRestoreFailed = "。会话恢复失败，请重开客户端：";
// The command's two answers.
inline constexpr std::string_view kConfirmationRequired = "confirmation_required";
inline constexpr std::string_view kInstalling = "installing";
// The installer's command line before "/WAITPID=<pid>".
inline constexpr std::string_view kUpdateFlag = "/UPDATE";
inline constexpr std::string_view kRestartFlag = "/R";
inline constexpr std::string_view kWaitPidFlag = "/WAITPID=";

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

// The body of `update_install` (argument `confirmed`). It uses the managed Updates,
// RuntimeProfiles, Studio and DataService, and an InstallEnvironment when one is managed (else the
// user's, from the host's variables).
void register_update_install_command(shell::CommandRegistry& registry);

}  // namespace update_install
}  // namespace kestrova::desktop::update
