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

bool is_console_host(std::string_view name) { return std::ranges::find(kConsoleHosts, name) != std::end(kConsoleHosts); }

}  // namespace

EngineResult<platform::ProcessSnapshot> snapshot_processes() {
  auto snapshot = platform::snapshot_processes();
  if (!snapshot) return std::unexpected(AgentError::transport(agent::IoError::os(snapshot.error())));
  return std::move(*snapshot);
}

bool tree_busy(std::uint32_t engine_pid, std::string_view shell, const std::vector<std::uint32_t>& job,
               const platform::ProcessSnapshot& snapshot, bool awake_shell_busy) {
  if (job.empty() || snapshot.empty()) return true;
  auto shell_it = std::ranges::find_if(job, [&](std::uint32_t pid) {
    auto entry = snapshot.find(pid);
    return entry != snapshot.end() && entry->second.parent == engine_pid &&
           same_ignoring_ascii_case(entry->second.name, shell);
  });
  if (shell_it == job.end()) return true;
  const std::uint32_t shell_pid = *shell_it;
  if (awake_shell_busy && snapshot.at(shell_pid).state != 'S') return true;
  for (std::uint32_t pid : job) {
    if (pid == engine_pid || pid == shell_pid) continue;
    if (auto entry = snapshot.find(pid); entry != snapshot.end() && is_console_host(entry->second.name)) continue;
    std::uint32_t current = pid;
    std::size_t steps = 0;
    while (current != shell_pid && current != engine_pid) {
      auto entry = snapshot.find(current);
      if (entry == snapshot.end()) return true;
      if (++steps >= snapshot.size()) return true;  // a loop of parents
      current = entry->second.parent;
    }
    if (current == shell_pid) return true;
  }
  return false;
}

EngineResult<bool> engine_busy(CodexEngine& engine, std::string_view shell, bool awake_shell_busy) {
  auto snapshot = snapshot_processes();
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto job = process_job::list_process_ids(engine.job());
  if (!job) return std::unexpected(std::move(job.error()));
  return tree_busy(engine.process_id(), shell, *job, *snapshot, awake_shell_busy);
}

}  // namespace kestrova::codex::process_activity
