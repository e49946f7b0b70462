#pragma once

// Whether a terminal's shell waits at its prompt. The shell is started with a
// hook that sets the window title to a marker holding the terminal id at
// every prompt; the pseudo-terminal turns that into an escape sequence in the
// output, which the tracker looks for. A line end in the input marks the
// terminal busy again. cmd and PowerShell get the hook on their command line,
// bash through a start-up file that reads the user's own first (or, where it
// would not be read, its prompt command in the environment), zsh through
// start-up files that read the user's, fish through a start-up command. A known shell without a hook (sh, dash, ksh, ...) is
// judged by the process tree alone; any other program stays busy.

#include <filesystem>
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
  std::string pattern;  // ESC "]0;" and the marker; never empty
  std::string tail;     // at most pattern.size() - 1 bytes kept between pieces
  bool busy = true;
  TerminalTracking tracking = TerminalTracking::none;
  // Variables the shell is started with for its hook.
  std::vector<std::pair<std::string, std::string>> environment;
};

namespace terminal_activity {

inline constexpr std::string_view kMarkerPrefix = "kestrova-idle-";

// The PowerShell prompt script for `marker`, before its encoding.
std::string powershell_script(std::string_view marker);

// The bash start-up file for `marker`: the user's ~/.bashrc, then the marker
// added to the prompt command (an array stays an array).
std::string bash_startup(std::string_view marker);

// zsh's start-up files for `marker` (name, text), for a folder that ZDOTDIR
// names: they read the user's files, then add the marker to the precmd hooks.
std::vector<std::pair<std::string, std::string>> zsh_startup(std::string_view marker);

// Adds the prompt hook to `command` for cmd (only "/d" and "/q" besides),
// PowerShell (only "-noprofile" and "-nologo" besides), by file name with or
// without ".exe", bash (only "-i", "-l", "--login", "--noprofile" and
// "--norc" besides), zsh and fish (only "-i", "-l", "--interactive" and
// "--login" besides), and answers the new tracker (busy, empty tail). The
// start-up files of bash and zsh are written to `startup_dir`; without one
// (empty, or a write fails) bash's prompt command goes in the environment
// and zsh is judged by its process tree.
TerminalActivity powershell_prompt_hook(std::vector<std::string>& command, std::string_view id,
                                        const std::filesystem::path& startup_dir = {});

// One output piece as the engine sent it (base64); a piece that does not
// decode changes nothing.
void feed_output(TerminalActivity& activity, std::string_view piece_base64);

// A carriage return or line feed in `text` marks the terminal busy.
void note_input(TerminalActivity& activity, std::string_view text);

// Busy while no prompt was seen since the last line of input; otherwise what
// the engine's process tree says. Without a hook: the process tree alone for
// a known shell, busy for any other program.
TextResult<bool> is_busy(const TerminalActivity& activity, codex::CodexEngine& engine);

}  // namespace terminal_activity
}  // namespace kestrova::runtime
