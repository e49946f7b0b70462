/*
 * Reads facts about processes from /proc, with nothing cached between calls. A process can end
 * between two reads, so the readers of a single process return an empty optional when its data is
 * gone, and snapshot_processes leaves such a process out instead of failing. look_at_process puts
 * its readings between two counts of context switches, which shows whether the process was
 * switched out meanwhile. read_process_stat is the shared parser behind both the single look and
 * the full snapshot.
 */
#include "kestrova/platform/process_snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string_view>

namespace kestrova::platform {

namespace {

// Reads to the end because files in /proc do not announce their size. Only a failed open gives
// nullopt; a later read error ends the loop with the text so far, so callers must cope with short
// or empty text.
std::optional<std::string> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

std::string last_component(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Changes A to Z alone, whatever the locale, so the bytes of UTF-8 names stay intact.
std::string ascii_lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Prefers the exe link and falls back to the first argument when the link cannot be read, as for
// another user's process. A kernel thread has neither and gets an empty name.
std::string executable_name(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  char target[4096];
  // readlink writes no terminating zero, so the length it returns bounds the text.
  ssize_t length = ::readlink((base + "/exe").c_str(), target, sizeof target);
  if (length > 0) {
    std::string_view path(target, static_cast<std::size_t>(length));
    constexpr std::string_view deleted = " (deleted)";
    // The kernel adds this suffix once the program file is unlinked: "/opt/App (deleted)" still
    // yields "app".
    if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
    return ascii_lowered(last_component(path));
  }
  auto cmdline = read_small_file(base + "/cmdline");
  if (!cmdline || cmdline->empty()) return {};
  // Arguments are separated by zero bytes, so c_str() ends the view after the first one.
  return ascii_lowered(last_component(std::string_view(cmdline->c_str())));
}

std::optional<pid_t> parse_pid(const char* name) {
  // strtol would accept leading blanks and signs, so the first character is checked here; the end
  // check below turns away names such as "12a".
  if (*name < '0' || *name > '9') return std::nullopt;
  char* end = nullptr;
  long value = std::strtol(name, &end, 10);
  if (*end != '\0' || value <= 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

// The voluntary and involuntary context switches of /proc/<pid>/status.
std::optional<std::uint64_t> context_switches(pid_t pid) {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/status");
  if (!text) return std::nullopt;
  std::uint64_t total = 0;
  int found = 0;
  // The leading newline ties each name to the start of a line. Without it the first name would
  // also match inside "nonvoluntary_ctxt_switches:".
  for (std::string_view name : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
    const auto at = text->find(name);
    if (at == std::string::npos) continue;
    total += std::strtoull(text->c_str() + at + name.size(), nullptr, 10);
    ++found;
  }
  // A zero here would pass for a real count, and two of them would make look_at_process report a
  // steady process.
  if (found == 0) return std::nullopt;
  return total;
}

}  // namespace

// Searching for the last parenthesis copes with odd names: "42 (a) b) S 7 42" gives state S,
// parent 7 and group 42.
std::optional<ProcessStat> read_process_stat(pid_t pid) {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // "pid (comm) state ppid pgrp ...": comm may hold blanks and parentheses.
  auto close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  ProcessStat stat;
  stat.state = (*text)[close + 2];
  const char* rest = text->c_str() + close + 3;
  char* end = nullptr;
  stat.parent = static_cast<pid_t>(std::strtol(rest, &end, 10));
  stat.group = static_cast<pid_t>(std::strtol(end, &end, 10));
  // Fields 6 to 13 (session .. cmajflt), then utime, stime, cutime, cstime.
  for (int field = 6; field <= 13; ++field) (void)std::strtoll(end, &end, 10);
  // The last two fields are the time of children already waited for, so the sum can jump when a
  // child is reaped.
  for (int field = 14; field <= 17; ++field) {
    const long long ticks = std::strtoll(end, &end, 10);
    if (ticks > 0) stat.cpu_ticks += static_cast<std::uint64_t>(ticks);
  }
  return stat;
}

// The order of reads matters: switches, children, state, switches again. Counts of 120 and 120
// make the look steady, 120 and 121 do not.
std::optional<ProcessLook> look_at_process(pid_t pid) {
  const auto before = context_switches(pid);
  if (!before) return std::nullopt;
  ProcessLook look;
  look.switches = *before;
  const std::string id = std::to_string(pid);
  // If the list cannot be read, children gets no entries and the look still succeeds.
  if (auto listed = read_small_file("/proc/" + id + "/task/" + id + "/children")) {
    const char* at = listed->c_str();
    for (char* end = nullptr;; at = end) {
      const long child = std::strtol(at, &end, 10);
      // strtol consumes nothing once no number is left, which ends the list.
      if (end == at) break;
      if (child > 0) look.children.push_back(static_cast<pid_t>(child));
    }
  }
  // The state after the children: one that woke meanwhile is awake here,
  // or has gone to sleep again and counted a switch.
  const auto stat = read_process_stat(pid);
  const auto after = context_switches(pid);
  if (!stat || !after) return std::nullopt;
  look.state = stat->state;
  look.cpu_ticks = stat->cpu_ticks;
  look.steady = *after == *before;
  return look;
}

// Has three answers: nullopt when input cannot be opened or is no terminal, otherwise whether both
// line mode and echo are off. A password prompt that turns off echo alone gives false.
std::optional<bool> input_in_line_editor(pid_t pid) {
  const std::string input = "/proc/" + std::to_string(pid) + "/fd/0";
  // O_NOCTTY keeps the terminal from becoming this process's controlling one, and O_NONBLOCK keeps
  // the open from waiting on a pipe without a writer.
  int fd = ::open(input.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  termios mode{};
  const bool terminal = ::tcgetattr(fd, &mode) == 0;
  ::close(fd);
  if (!terminal) return std::nullopt;
  return (mode.c_lflag & (ICANON | ECHO)) == 0;
}

// Fails only when /proc cannot be opened. The entries are read one after another, so they do not
// describe a single instant.
std::expected<ProcessSnapshot, std::error_code> snapshot_processes() {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return std::unexpected(std::error_code(errno, std::generic_category()));
  ProcessSnapshot snapshot;
  while (dirent* entry = ::readdir(proc.get())) {
    auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    auto stat = read_process_stat(*pid);
    if (!stat) continue;
    snapshot[static_cast<std::uint32_t>(*pid)] =
        ProcessEntry{executable_name(*pid), static_cast<std::uint32_t>(stat->parent), stat->state, stat->cpu_ticks};
  }
  return snapshot;
}

}  // namespace kestrova::platform
