#include "kestrova/core/records/general_settings.hpp"

#include <algorithm>
#include <array>

namespace kestrova::core {
namespace {

constexpr std::array<std::string_view, 5> kOpenWith{"vscode", "cursor", "default", "explorer", "visualstudio"};
constexpr std::array<std::string_view, 4> kTerminalShells{"cmd", "wsl", "git_bash", "powershell"};

}  // namespace

StoreResult<void> GeneralSettings::validate() const {
  if (std::ranges::find(kOpenWith, open_with) == kOpenWith.end() ||
      std::ranges::find(kTerminalShells, terminal_shell) == kTerminalShells.end()) {
    return std::unexpected(StoreError::message(kInvalidOpenWithOrShell));
  }
  return {};
}

}  // namespace kestrova::core
