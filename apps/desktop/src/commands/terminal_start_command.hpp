#pragma once

// The command line of the terminal shell setting.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "input/open_with.hpp"

namespace kestrova::desktop::commands::terminal_shells {

// The shell's program as the open-with look-up finds it, then its fixed
// arguments: "powershell" "-NoLogo", "cmd" "/D" "/Q", "git_bash" "--login"
// "-i", "wsl" none; a found program of another name is "终端 Shell 无效".
// Not found: "powershell" is `pwsh` on PATH, else (like "wsl") the login
// shell the shells file lists; otherwise "所选 Shell 未安装，请在常规设置中重新选择".
std::expected<std::vector<std::string>, std::string> resolve_shell(std::string_view setting,
                                                                   const input::open_with::ProgramSearch& search);

}  // namespace kestrova::desktop::commands::terminal_shells
