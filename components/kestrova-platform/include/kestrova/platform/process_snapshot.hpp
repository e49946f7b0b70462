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
};
std::optional<ProcessStat> read_process_stat(pid_t pid);

}  // namespace kestrova::platform
