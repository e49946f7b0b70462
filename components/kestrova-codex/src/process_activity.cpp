/*
 * Judges whether an engine's shell is at work, using a snapshot of the system's processes and the
 * list of processes in the engine's job. The basic check follows parent links from each job
 * process to see whether it hangs below the shell. The closer look adds the shell's counters and,
 * if the shell seems idle, reads that process once more on its own. What cannot be determined
 * counts as busy, whereas a failed snapshot or job listing is an error.
 */
#include "kestrova/codex/process_activity.hpp"

#include <algorithm>

#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/process_job.hpp"

namespace kestrova::codex::process_activity {

namespace {

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The name must match exactly, case included, unlike the name of the shell.
bool is_console_host(std::string_view name) { return std::ranges::find(kConsoleHosts, name) != std::end(kConsoleHosts); }

// The engine's child named `shell` among `job`; 0 when there is none.
std::uint32_t find_shell(std::uint32_t engine_pid, std::string_view shell, const std::vector<std::uint32_t>& job,
                         const platform::ProcessSnapshot& snapshot) {
  auto shell_it = std::ranges::find_if(job, [&](std::uint32_t pid) {
    auto entry = snapshot.find(pid);
    return entry != snapshot.end() && entry->second.parent == engine_pid &&
           same_ignoring_ascii_case(entry->second.name, shell);
  });
  return shell_it == job.end() ? 0 : *shell_it;
}

}  // namespace

EngineResult<platform::ProcessSnapshot> snapshot_processes() {
  auto snapshot = platform::snapshot_processes();
  if (!snapshot) return std::unexpected(AgentError::transport(agent::IoError::os(snapshot.error())));
  return std::move(*snapshot);
}

bool tree_busy(std::uint32_t engine_pid, std::string_view shell, const std::vector<std::uint32_t>& job,
               const platform::ProcessSnapshot& snapshot, bool awake_shell_busy) {
  // An empty list says nothing about the tree, so it counts as busy rather than idle.
  if (job.empty() || snapshot.empty()) return true;
  const std::uint32_t shell_pid = find_shell(engine_pid, shell, job, snapshot);
  if (shell_pid == 0) return true;
  // `at` cannot throw here, because find_shell only returns a process it has found in the
  // snapshot.
  if (awake_shell_busy && snapshot.at(shell_pid).state != 'S') return true;
  for (std::uint32_t pid : job) {
    if (pid == engine_pid || pid == shell_pid) continue;
    // Only the console host itself is skipped; a process below it is still followed up through it.
    if (auto entry = snapshot.find(pid); entry != snapshot.end() && is_console_host(entry->second.name)) continue;
    std::uint32_t current = pid;
    std::size_t steps = 0;
    // Climbs from parent to parent until it meets the shell or the engine. With engine 10 and its
    // shell 20, process 30 with parent 20 reaches the shell and means busy, while process 40 with
    // parent 10 reaches the engine and does not count.
    while (current != shell_pid && current != engine_pid) {
      auto entry = snapshot.find(current);
      // A process or ancestor absent from the snapshot leaves its place in the tree unknown, so
      // the answer is busy.
      if (entry == snapshot.end()) return true;
      // A chain without a loop meets each entry at most once and so needs fewer steps than there
      // are entries; with 3 entries the third step gives up.
      if (++steps >= snapshot.size()) return true;  // a loop of parents
      current = entry->second.parent;
    }
    if (current == shell_pid) return true;
  }
  return false;
}

EngineResult<bool> engine_busy(CodexEngine& engine, std::string_view shell, bool awake_shell_busy) {
  // The snapshot is taken before the job is listed. A process started in between is then in the
  // job but not in the snapshot, which tree_busy answers with busy.
  auto snapshot = snapshot_processes();
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto job = process_job::list_process_ids(engine.job());
  if (!job) return std::unexpected(std::move(job.error()));
  return tree_busy(engine.process_id(), shell, *job, *snapshot, awake_shell_busy);
}

ShellLook look_at_shell(std::uint32_t engine_pid, std::string_view shell, const std::vector<std::uint32_t>& job,
                        const platform::ProcessSnapshot& snapshot) {
  ShellLook look;
  look.busy = tree_busy(engine_pid, shell, job, snapshot, true);
  // On both early returns `busy` is already true from tree_busy, and the counters keep their
  // defaults.
  if (job.empty() || snapshot.empty()) return look;
  look.shell = find_shell(engine_pid, shell, job, snapshot);
  if (look.shell == 0) return look;
  look.cpu_ticks = snapshot.at(look.shell).cpu_ticks;
  // An ended child is left out of the job but still names its parent.
  look.busy = look.busy || std::ranges::any_of(snapshot, [&](const auto& entry) {
                return entry.second.parent == look.shell;
              });
  return look;
}

EngineResult<ShellLook> look_at_shell(CodexEngine& engine, std::string_view shell) {
  auto snapshot = snapshot_processes();
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto job = process_job::list_process_ids(engine.job());
  if (!job) return std::unexpected(std::move(job.error()));
  ShellLook look = look_at_shell(engine.process_id(), shell, *job, *snapshot);
  // The second reading is made only when the snapshot shows an idle shell. A busy result keeps the
  // ticks of the snapshot and leaves `switches` at its default.
  if (look.busy || look.shell == 0) return look;
  const auto alone = platform::look_at_process(static_cast<pid_t>(look.shell));
  if (!alone) {
    look.busy = true;  // gone since the snapshot: the tree changed
    return look;
  }
  // Replaces the ticks of the snapshot, so that both counters come from the same reading of the
  // shell.
  look.cpu_ticks = alone->cpu_ticks;
  look.switches = alone->switches;
  // Plain assignment is enough, since `busy` is false whenever this line is reached.
  look.busy = !alone->steady || alone->state != 'S' || !alone->children.empty();
  return look;
}

}  // namespace kestrova::codex::process_activity
