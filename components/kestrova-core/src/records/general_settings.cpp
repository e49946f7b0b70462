/*
 * Checks the chosen editor and terminal shell against fixed lists, while letting a value that is
 * already stored pass unchanged.
 */
#include "kestrova/core/records/general_settings.hpp"

#include <algorithm>
#include <array>

namespace kestrova::core {
namespace {

constexpr std::array<std::string_view, 5> kOpenWith{"vscode", "cursor", "default", "explorer", "visualstudio"};
constexpr std::array<std::string_view, 4> kTerminalShells{"cmd", "wsl", "git_bash", "powershell"};

template <std::size_t N>
bool accepted(const std::array<std::string_view, N>& names, const std::string& choice, const std::string& kept) {
  // With "other" already kept, saving "other" again passes, but changing from "cmd" to "other"
  // fails.
  return choice == kept || std::ranges::find(names, choice) != names.end();
}

}  // namespace

StoreResult<void> GeneralSettings::validate(const GeneralSettings& kept) const {
  if (!accepted(kOpenWith, open_with, kept.open_with) || !accepted(kTerminalShells, terminal_shell, kept.terminal_shell)) {
    return std::unexpected(StoreError::message(kInvalidOpenWithOrShell));
  }
  return {};
}

// With nothing stored to compare, the default settings serve as the kept values.
StoreResult<void> GeneralSettings::validate() const { return validate(GeneralSettings{}); }

}  // namespace kestrova::core
