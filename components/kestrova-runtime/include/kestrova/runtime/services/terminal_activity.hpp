#pragma once

// Whether a terminal's shell waits at its prompt. The shell is started with a
// hook that sets the window title to a marker holding the terminal id at
// every prompt; the pseudo-terminal turns that into an escape sequence in the
// output, which the tracker looks for. A line end in the input marks the
// terminal busy again until the next marker; after a marker the process tree
// tells. cmd and PowerShell get the hook on their command line, bash through
// a start-up file that reads the user's own first (or, where none would be
// read, a prompt command in the environment that loads the hook at the first
// prompt and leaves), zsh through start-up files that read the user's, fish
// through a start-up command. Nothing of a hook is exported to what the user
// starts in the terminal.
//
// bash also announces the start of every command (a second marker in PS0):
// from there the terminal is busy until the next prompt marker, whatever runs
// below the shell, unless the shell is seen waiting in its line editor with
// nothing below it (the hook that announced the start is gone: an `exec
// bash`, a start-up file read again that sets its own prompt command).
//
// A hook can stop announcing, and a known shell without a hook (sh, dash,
// ksh, ...) never announces: while no marker came since the last line, and
// that line is older than a short grace, the shell is busy when anything
// runs below it (also a child that came and went during the look), the shell
// itself is not sleeping (a loop of builtins), or it ran since the last look:
// its CPU time and that of its reaped children grew, or it left a processor
// again (a loop of programs too short to be seen, a loop of sleeps); it is
// idle only once looks over a short span found it quiet and not run at all.
// Any other program stays busy.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::codex {
class CodexEngine;
}

namespace kestrova::runtime {

using core::TextResult;

// How a terminal's activity is told.
enum class TerminalTracking {
  prompt_marker,  // the shell announces its prompts; then the process tree
  process_tree,   // a shell without a hook: what runs below it
  none,           // an unknown program: always busy
};

struct TerminalActivity {
  std::string program;  // the shell's file name, ASCII lower-cased
  // The name the process table gives the shell: the file name once links are
  // followed (/bin/sh runs as dash), else `program`.
  std::string process_name;
  std::string pattern;        // ESC "]0;" and the marker; never empty
  std::string start_pattern;  // ESC "]0;" and the start marker, as long as `pattern`
  std::string tail;           // at most pattern.size() - 1 bytes kept between pieces
  // No prompt marker since the last line of input (or since the start).
  bool busy = true;
  // A start marker since the last prompt marker: a command runs.
  bool running = false;
  // When the last line of input was noted; the start counts as one.
  std::chrono::steady_clock::time_point line_at{};
  // How long after a line a shell that has not announced a prompt counts as
  // busy whatever its process tree says: the line is still on its way to the
  // shell, which has yet to start what it names.
  std::chrono::milliseconds grace{1000};
  // How long a shell judged by its process tree must be seen quiet (asleep,
  // nothing below it, its CPU time and its count of context switches
  // unchanged: it has not run at all) before it counts idle.
  std::chrono::milliseconds quiet_span{200};
  struct Quiet {
    std::chrono::steady_clock::time_point since;  // the first quiet look
    std::chrono::steady_clock::time_point last;   // the latest look
    std::uint32_t shell = 0;
    std::uint64_t cpu_ticks = 0;
    std::uint64_t switches = 0;
  };
  std::optional<Quiet> quiet;
  TerminalTracking tracking = TerminalTracking::none;
  // Variables the shell is started with for its hook.
  std::vector<std::pair<std::string, std::string>> environment;
};

namespace terminal_activity {

inline constexpr std::string_view kMarkerPrefix = "kestrova-idle-";
inline constexpr std::string_view kStartMarkerPrefix = "kestrova-busy-";

// The PowerShell prompt script for `marker`, before its encoding.
std::string powershell_script(std::string_view marker);

// The bash start-up file for `marker` (--rcfile): the user's ~/.bashrc, then
// the hook.
std::string bash_startup(std::string_view marker);

// The file that `bootstrap`, the prompt command in the environment of a bash
// that reads no --rcfile, reads at the first prompt: it takes `bootstrap`
// out of the prompt command again (unsetting it when nothing of the user's
// is left) and installs the hook as bash_startup does. `inherited`: this
// program's own environment held a prompt command, which the bootstrap
// follows.
std::string bash_first_prompt(std::string_view marker, std::string_view bootstrap, bool inherited = false);

// zsh's start-up files for `marker` (name, text), for a folder that ZDOTDIR
// names: they read the user's files, then add the marker to the precmd hooks.
std::vector<std::pair<std::string, std::string>> zsh_startup(std::string_view marker);

// Adds the prompt hook to `command` for cmd (only "/d" and "/q" besides),
// PowerShell (only "-noprofile" and "-nologo" besides), by file name with or
// without ".exe", bash (only "-i", "-l", "--login", "--noprofile" and
// "--norc" besides), zsh and fish (only "-i", "-l", "--interactive" and
// "--login" besides), and answers the new tracker (busy, empty tail, the
// start as its last line). The start-up files of bash and zsh are written to
// `startup_dir`; without one (empty, or a write fails) they get no hook and
// are judged as the shells without one.
TerminalActivity powershell_prompt_hook(std::vector<std::string>& command, std::string_view id,
                                        const std::filesystem::path& startup_dir = {});

// One output piece as the engine sent it (base64); a piece that does not
// decode changes nothing.
void feed_output(TerminalActivity& activity, std::string_view piece_base64);

// A carriage return or line feed in `text` marks the terminal busy and
// notes the time of the line.
void note_input(TerminalActivity& activity, std::string_view text);

// After a prompt marker since the last line: what the engine's process tree
// says. After a start marker since: busy, unless the shell waits in its line
// editor with nothing below it. Otherwise (and for a known shell without a
// hook) busy within the grace after the last line, then the shell's looks
// (see above). Any other program: busy. None: not known yet, ask again in a
// moment (a quiet shell not yet seen quiet for long enough).
TextResult<std::optional<bool>> is_busy(TerminalActivity& activity, codex::CodexEngine& engine);

}  // namespace terminal_activity
}  // namespace kestrova::runtime
