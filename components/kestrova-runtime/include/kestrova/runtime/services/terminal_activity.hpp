#pragma once

// Whether a terminal's shell waits at its prompt. The shell is started with a
// hook that sets the window title to a marker holding the terminal id at
// every prompt; the pseudo-terminal turns that into an escape sequence in the
// output, which the tracker looks for. A line end in the input marks the
// terminal busy again. Shells without the hook stay busy.

#include <string>
#include <string_view>
#include <vector>

#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::codex {
class CodexEngine;
}

namespace kestrova::runtime {

using core::TextResult;

struct TerminalActivity {
  std::string program;  // the shell's file name, ASCII lower-cased
  std::string pattern;  // ESC "]0;" and the marker; never empty
  std::string tail;     // at most pattern.size() - 1 bytes kept between pieces
  bool busy = true;
};

namespace terminal_activity {

inline constexpr std::string_view kMarkerPrefix = "kestrova-idle-";

// The PowerShell prompt script for `marker`, before its encoding.
std::string powershell_script(std::string_view marker);

// Appends the prompt hook to `command` for cmd (only "/d" and "/q" besides)
// and PowerShell (only "-noprofile" and "-nologo" besides), by file name with
// or without ".exe", and answers the new tracker (busy, empty tail).
TerminalActivity powershell_prompt_hook(std::vector<std::string>& command, std::string_view id);

// One output piece as the engine sent it (base64); a piece that does not
// decode changes nothing.
void feed_output(TerminalActivity& activity, std::string_view piece_base64);

// A carriage return or line feed in `text` marks the terminal busy.
void note_input(TerminalActivity& activity, std::string_view text);

// Busy while no prompt was seen since the last line of input; otherwise what
// the engine's process tree says.
TextResult<bool> is_busy(const TerminalActivity& activity, codex::CodexEngine& engine);

}  // namespace terminal_activity
}  // namespace kestrova::runtime
