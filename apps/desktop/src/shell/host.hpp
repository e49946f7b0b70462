#pragma once

// What the desktop process finds around itself: its environment variables,
// its command line, the path of its own program and the user's local
// application data folder. Registered as an application state object before
// the set-up hook runs; tests register their own, so no test ever changes the
// environment of its process.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/platform/process.hpp"

namespace kestrova::desktop::shell {

inline constexpr std::string_view kLocalDataUnavailable = "无法确定本地应用数据目录";

struct DesktopHost {
  // The value of a variable; none when unset.
  std::function<std::optional<std::string>(std::string_view)> variable;
  // The path of the running program, or why it cannot be determined.
  std::function<std::expected<std::filesystem::path, std::string>()> executable;
  // $XDG_DATA_HOME, else ~/.local/share.
  std::function<std::expected<std::filesystem::path, std::string>()> local_data;
  // The command line, program path first.
  std::vector<std::string> arguments;
  // The same variables as a whole, for what reads "$NAME" substitutions.
  platform::Environment environment = platform::Environment::empty();
  // Set by a test program only: the start-up loads no release configuration,
  // as in a build without an update channel.
  bool without_update_channel = false;
  // Set by a test program only: scripts of a check, run at the start of
  // every document of the main window after the window's own.
  std::vector<std::string> check_scripts;

  static DesktopHost from_process(std::vector<std::string> arguments);
  // A host on exactly the given variables and program path; the local data
  // folder follows the variables as in the process.
  static DesktopHost with(std::map<std::string, std::string> variables, std::filesystem::path executable,
                          std::vector<std::string> arguments = {});

  // A variable that is set and valid UTF-8 (anything else counts as absent).
  std::optional<std::string> text_variable(std::string_view name) const;
  // The folder of the running program (the resource folder).
  std::expected<std::filesystem::path, std::string> program_folder() const;
};

}  // namespace kestrova::desktop::shell
