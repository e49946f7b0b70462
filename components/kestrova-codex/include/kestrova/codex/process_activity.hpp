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

// One look at the shell of the engine's job.
struct ShellLook {
  // tree_busy with `awake_shell_busy`; also busy while a child of the shell
  // has ended and waits to be reaped (the shell is about to go on).
  bool busy = true;
  std::uint32_t shell = 0;  // its process id; 0 when none was found
  std::uint64_t cpu_ticks = 0;  // the shell's and its reaped children's CPU time
  std::uint64_t switches = 0;   // how often the shell left a processor
};
ShellLook look_at_shell(std::uint32_t engine_pid, std::string_view shell, const std::vector<std::uint32_t>& job,
                        const platform::ProcessSnapshot& snapshot);
// The same over the engine's job and a fresh snapshot; a shell that looks
// quiet there is looked at alone once more (platform::look_at_process), since
// the snapshot misses a child that came and went while it was read: quiet
// only while it slept throughout that look with no child at all.
EngineResult<ShellLook> look_at_shell(CodexEngine& engine, std::string_view shell);

}  // namespace process_activity
}  // namespace kestrova::codex
