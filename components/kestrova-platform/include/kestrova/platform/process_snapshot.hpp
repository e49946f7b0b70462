#pragma once

// A snapshot of every process of the system, read from /proc.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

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

// One look at a single process, for a judgement that a snapshot cannot
// give: the table is read one process after another from a listing taken
// first, so a child that started after the listing and one that ended before
// it was read are both missing from it, which on a busy machine happens
// often. The count of the times the process left a processor is read
// before and after the rest: a process seen asleep with the same count at
// both ends slept throughout, so its children were exactly those listed.
struct ProcessLook {
  char state = '?';
  // As the kernel lists them, ended ones not yet reaped included; empty
  // where the kernel keeps no such list.
  std::vector<pid_t> children;
  std::uint64_t cpu_ticks = 0;  // as ProcessEntry's
  std::uint64_t switches = 0;   // voluntary and involuntary context switches, at the start
  bool steady = false;          // the count was the same at the end
};
// nullopt when the process is gone.
std::optional<ProcessLook> look_at_process(pid_t pid);

// Whether the terminal on the standard input of `pid` is set for a line
// editor: neither canonical input nor echo, as a shell's line editor sets it
// while it waits for a line (a shell running a command, or reading with its
// plain `read`, has both on). nullopt when the input is no terminal or
// cannot be opened.
std::optional<bool> input_in_line_editor(pid_t pid);

}  // namespace kestrova::platform
