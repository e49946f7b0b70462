#pragma once

// A snapshot of every process of the system, read from /proc.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <system_error>

namespace kestrova::platform {

struct ProcessEntry {
  // The executable's file name, ASCII letters lowered: the last component of
  // /proc/<pid>/exe, or of the first command-line argument when the link
  // cannot be read (kernel threads and zombies have neither and get "").
  std::string name;
  std::uint32_t parent = 0;
  // The state letter of /proc/<pid>/stat: 'S' sleeping, 'R' running, ...
  char state = '?';
  // Clock ticks of CPU time the process used itself and its children used
  // once reaped (utime + stime + cutime + cstime): it grows while the
  // process runs anything, also programs too short to be seen running.
  std::uint64_t cpu_ticks = 0;
};

using ProcessSnapshot = std::map<std::uint32_t, ProcessEntry>;

// A process that ends during the walk is left out. Fails only when /proc
// itself cannot be read.
std::expected<ProcessSnapshot, std::error_code> snapshot_processes();

// The fields of /proc/<pid>/stat that jobs and snapshots use; nullopt when the
// process is gone.
struct ProcessStat {
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  std::uint64_t cpu_ticks = 0;  // as ProcessEntry's
};
std::optional<ProcessStat> read_process_stat(pid_t pid);

// Whether the terminal on the standard input of `pid` is set for a line
// editor: neither canonical input nor echo, as a shell's line editor sets it
// while it waits for a line (a shell running a command, or reading with its
// plain `read`, has both on). nullopt when the input is no terminal or
// cannot be opened.
std::optional<bool> input_in_line_editor(pid_t pid);

}  // namespace kestrova::platform
