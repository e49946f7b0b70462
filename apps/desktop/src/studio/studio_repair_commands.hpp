#pragma once

// The studio commands that hand failures to the agent and open the build
// log: "studio_pending_sources", "studio_repair", "studio_repair_status" and
// "studio_open_log". Their work blocks (git, files, the store, a program
// start) and runs on the worker pool.

#include <string>
#include <string_view>

#include "shell/commands.hpp"

namespace kestrova::desktop::studio {

inline constexpr std::string_view kRepairRefused = "暂时无法开始修复，请检查模型和会话状态后重试。";
inline constexpr std::string_view kNoBuildLog = "暂无构建日志";

// What "studio_repair" shows of a failed submission: a repair-material text
// unchanged, any other one replaced by kRepairRefused.
std::string repair_failure_text(std::string text);

void register_studio_repair_commands(shell::CommandRegistry& registry);

}  // namespace kestrova::desktop::studio
