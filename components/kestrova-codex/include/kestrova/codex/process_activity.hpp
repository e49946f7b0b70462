#pragma once

// Whether the engine is busy running a command: judged from its job and a
// snapshot of every process of the system. Work that cannot be traced to the
// engine counts as busy, never as idle.

#include <cstdint>
#include <string_view>
#include <vector>

#include "kestrova/codex/engine_result.hpp"
#include "kestrova/platform/process_snapshot.hpp"

namespace kestrova::codex {

class CodexEngine;

namespace process_activity {

// Console hosts run beside a shell and never count as work.
inline constexpr std::string_view kConsoleHosts[] = {"openconsole.exe", "conhost.exe"};

EngineResult<platform::ProcessSnapshot> snapshot_processes();

// Busy unless every process of `job` other than the engine `engine_pid` and
// its shell (its child named `shell`, any letter case) is a console host or a
// program the engine started outside the shell. With `awake_shell_busy`, busy
// also while the shell itself is not sleeping: a loop of its own builtins
// runs in the shell, with nothing below it.
bool tree_busy(std::uint32_t engine_pid, std::string_view shell, const std::vector<std::uint32_t>& job,
               const platform::ProcessSnapshot& snapshot, bool awake_shell_busy = false);

// tree_busy over a fresh snapshot and the engine's job.
EngineResult<bool> engine_busy(CodexEngine& engine, std::string_view shell, bool awake_shell_busy = false);

}  // namespace process_activity
}  // namespace kestrova::codex
