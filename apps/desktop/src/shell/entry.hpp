#pragma once

// The desktop program's entry: the launch modes, the application context on
// a thread with an 8 MiB stack, the instance identity, the toast launch
// arguments, and the window shell assembled with its hooks and handlers. The
// set-up hook settles the data root and opens the main window.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/assets.hpp"
#include "shell/desktop_runtime.hpp"
#include "shell/host.hpp"
#include "window/shell.hpp"

namespace kestrova::desktop::shell {

inline constexpr std::string_view kDataRootDialogTitle = "无法打开 Kestrova 资料目录";
inline constexpr std::string_view kMainWindowMissing = "主窗口配置缺失";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kCannotStart = "无法启动 Kestrova";
inline constexpr std::string_view kContextThreadFailed = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kContextMenuScript =
    "// Installed at document creation in every native frame, and at the browser entry.\n"
    "// Bubble at window level so product context menus handle the event first.\n"
    "globalThis.addEventListener('contextmenu', (event) => event.preventDefault());\n";

// The set-up hook: the data root (refused: the message dialog, then a failed
// set-up), DesktopStorage, the main window with its script and web view
// folder, then Startup. Needs DesktopHost and DesktopRuntime registered.
std::expected<void, std::string> setup(window::AppHandle& app);

// A second launch of this instance: the main window shown and focused.
void on_second_instance(window::AppHandle& app, std::vector<std::string> arguments, std::string working_directory);

// The window shell's configuration for the desktop: `context` with its
// identifier as the entry leaves it, and the four handlers. The runtime and
// the host are registered as state objects before the set-up hook runs.
window::ShellConfig desktop_shell_config(AppContext context, std::shared_ptr<DesktopRuntime> runtime,
                                         std::shared_ptr<DesktopHost> host);

// What only test programs change of the desktop: WebKitWebDriver's
// automation mode, a start as a build without an update channel, and
// scripts of a check in every document of the main window.
struct TestSwitches {
  bool allow_automation = false;
  bool without_update_channel = false;
  std::vector<std::string> check_scripts{};
};

// The whole program; the product passes no switches.
int run_desktop(std::vector<std::string> arguments, const AssetTable& assets, TestSwitches switches = {});

}  // namespace kestrova::desktop::shell
