#include "kestrova/runtime/services/terminal_activity.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <ranges>

#include "kestrova/base/base64.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/codex/process_activity.hpp"

namespace kestrova::runtime::terminal_activity {

namespace {

bool terminal_activity_only_flags(const std::vector<std::string>& command,
                                  std::initializer_list<std::string_view> allowed) {
  for (std::size_t i = 1; i < command.size(); ++i) {
    auto lowered = base::ascii_lower(command[i]);
    bool known = false;
    for (auto flag : allowed) known = known || lowered == flag;
    if (!known) return false;
  }
  return true;
}

// The script as UTF-16 little-endian bytes (it is ASCII apart from the id,
// which is ASCII too; other code points are encoded properly all the same).
std::string terminal_activity_utf16le(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0 && i + 3 < text.size()) {
      cp = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) | (text[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < text.size()) {
      cp = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      cp = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
      len = 2;
    }
    i += len;
    auto unit = [&out](std::uint16_t u) {
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>(u >> 8));
    };
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

bool terminal_activity_exact_flags(const std::vector<std::string>& command,
                                   std::initializer_list<std::string_view> allowed) {
  for (std::size_t i = 1; i < command.size(); ++i) {
    if (std::ranges::find(allowed, std::string_view(command[i])) == allowed.end()) return false;
  }
  return true;
}

bool terminal_activity_has(const std::vector<std::string>& command, std::initializer_list<std::string_view> flags) {
  return std::ranges::any_of(command | std::views::drop(1), [&](const std::string& argument) {
    return std::ranges::find(flags, std::string_view(argument)) != flags.end();
  });
}

// Shells that start nothing of their own at a prompt: what runs below one is
// what the user started.
constexpr std::array<std::string_view, 11> kKnownShells = {"bash", "sh",   "dash", "ash",  "ksh", "mksh",
                                                           "ksh93", "zsh", "fish", "tcsh", "csh"};

// The marker's title sequence, as printf writes it.
std::string terminal_activity_printf(std::string_view marker) {
  return "printf '\\033]0;" + std::string(marker) + "\\007'";
}

// Writes `text` as `file`; whether it was written.
bool terminal_activity_write(const std::filesystem::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// Writes bash's start-up file into `directory`; its path, or none.
std::optional<std::filesystem::path> terminal_activity_write_bashrc(const std::filesystem::path& directory,
                                                                    std::string_view marker) {
  if (directory.empty()) return std::nullopt;
  const std::filesystem::path file = directory / "bashrc";
  if (!terminal_activity_write(file, bash_startup(marker))) return std::nullopt;
  return file;
}

// Writes zsh's start-up files into a folder "zsh" of `directory`; that
// folder, or none.
std::optional<std::filesystem::path> terminal_activity_write_zsh(const std::filesystem::path& directory,
                                                                 std::string_view marker) {
  if (directory.empty()) return std::nullopt;
  const std::filesystem::path folder = directory / "zsh";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::nullopt;
  for (const auto& [name, text] : zsh_startup(marker)) {
    if (!terminal_activity_write(folder / name, text)) return std::nullopt;
  }
  return folder;
}

}  // namespace

std::string bash_startup(std::string_view marker) {
  // What an interactive bash reads without --rcfile (the system file is read
  // before this one all the same), then the marker after whatever the user's
  // file put in the prompt command. bash keeps $? across the prompt command.
  return "if [ -f ~/.bashrc ]; then . ~/.bashrc; fi\n"
         "__kestrova_idle() { " + terminal_activity_printf(marker) + "; }\n"
         "if [[ \"$(declare -p PROMPT_COMMAND 2>/dev/null)\" == \"declare -a\"* ]]; then\n"
         "  PROMPT_COMMAND+=(__kestrova_idle)\n"
         "else\n"
         "  PROMPT_COMMAND=\"${PROMPT_COMMAND:+$PROMPT_COMMAND\n}__kestrova_idle\"\n"
         "fi\n";
}

std::vector<std::pair<std::string, std::string>> zsh_startup(std::string_view marker) {
  // zsh reads its files from ZDOTDIR, which points here: each file reads the
  // user's own at top level (so its typeset stays global) with the user's
  // ZDOTDIR in place, which the user's .zshenv may move. The last file of
  // the start (.zshrc, or .zlogin for a login shell) gives ZDOTDIR back,
  // unset again when the user had none.
  const std::string read = R"(ZDOTDIR=$__kestrova_user_dotdir
if [[ -f $ZDOTDIR/FILE ]]; then . $ZDOTDIR/FILE; fi
__kestrova_user_dotdir=$ZDOTDIR
ZDOTDIR=$__kestrova_dotdir
)";
  auto reading = [&read](std::string_view file) {
    std::string text = read;
    for (auto at = text.find("FILE"); at != std::string::npos; at = text.find("FILE", at)) text.replace(at, 4, file);
    return text;
  };
  const std::string give_back = R"(if (( __kestrova_default )) && [[ $__kestrova_user_dotdir == $HOME ]]; then
  unset ZDOTDIR
else
  ZDOTDIR=$__kestrova_user_dotdir
fi
unset __kestrova_dotdir __kestrova_user_dotdir __kestrova_default
)";
  const std::string zshenv = R"(__kestrova_dotdir=$ZDOTDIR
if (( ${+KESTROVA_USER_ZDOTDIR} )); then
  __kestrova_user_dotdir=$KESTROVA_USER_ZDOTDIR
  __kestrova_default=0
else
  __kestrova_user_dotdir=$HOME
  __kestrova_default=1
fi
unset KESTROVA_USER_ZDOTDIR
)";
  const std::string hook = "__kestrova_idle() { " + terminal_activity_printf(marker) +
                           "; }\ntypeset -ga precmd_functions\nprecmd_functions+=(__kestrova_idle)\n";
  return {
      {".zshenv", zshenv + reading(".zshenv")},
      {".zprofile", reading(".zprofile")},
      {".zshrc", reading(".zshrc") + hook + "if [[ ! -o login ]]; then\n" + give_back + "fi\n"},
      {".zlogin", reading(".zlogin") + give_back},
  };
}

std::string powershell_script(std::string_view marker) {
  return "$global:__kestrovaPrompt=$function:prompt; function global:prompt { [Console]::Title='" +
         std::string(marker) + "'+[guid]::NewGuid().ToString('N'); & $global:__kestrovaPrompt }";
}

TerminalActivity powershell_prompt_hook(std::vector<std::string>& command, std::string_view id,
                                        const std::filesystem::path& startup_dir) {
  TerminalActivity activity;
  if (!command.empty()) {
    // The last component after either separator, so that a Windows path
    // names its program on every platform.
    std::string_view first = command.front();
    auto slash = first.find_last_of("/\\");
    activity.program = base::ascii_lower(slash == std::string_view::npos ? first : first.substr(slash + 1));
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(std::filesystem::path(first), error);
    activity.process_name = error || resolved.filename().empty() ? activity.program
                                                                 : base::ascii_lower(resolved.filename().string());
  }
  std::string marker = std::string(kMarkerPrefix) + std::string(id);
  activity.pattern = "\x1b]0;" + marker;
  const auto& program = activity.program;
  auto hooked = [&activity] { activity.tracking = TerminalTracking::prompt_marker; };
  if (program == "cmd.exe" || program == "cmd") {
    if (terminal_activity_only_flags(command, {"/d", "/q"})) {
      command.push_back("/K");
      command.push_back("prompt $E]0;" + marker + "$T$E\\$P$G");
      hooked();
    }
  } else if (program == "powershell.exe" || program == "pwsh.exe" || program == "powershell" ||
             program == "pwsh") {
    if (terminal_activity_only_flags(command, {"-noprofile", "-nologo"})) {
      command.push_back("-NoExit");
      command.push_back("-EncodedCommand");
      command.push_back(base::base64_encode(terminal_activity_utf16le(powershell_script(marker))));
      hooked();
    }
  } else if (program == "bash") {
    if (terminal_activity_exact_flags(command, {"-i", "-l", "--login", "--noprofile", "--norc"})) {
      // A login shell reads its profile files and no --rcfile, and --norc
      // reads none: the prompt command comes from the environment there.
      // Long options go before the short ones.
      std::optional<std::filesystem::path> rcfile;
      if (!terminal_activity_has(command, {"-l", "--login", "--norc"})) {
        rcfile = terminal_activity_write_bashrc(startup_dir, marker);
      }
      if (rcfile) {
        command.insert(command.begin() + 1, {"--rcfile", rcfile->string()});
      } else {
        activity.environment.emplace_back("PROMPT_COMMAND", terminal_activity_printf(marker));
      }
      hooked();
    }
  } else if (program == "zsh") {
    if (terminal_activity_exact_flags(command, {"-i", "-l", "--login", "--interactive"})) {
      if (auto folder = terminal_activity_write_zsh(startup_dir, marker)) {
        activity.environment.emplace_back("ZDOTDIR", folder->string());
        if (const char* own = std::getenv("ZDOTDIR")) activity.environment.emplace_back("KESTROVA_USER_ZDOTDIR", own);
        hooked();
      }
    }
  } else if (program == "fish") {
    if (terminal_activity_exact_flags(command, {"-i", "-l", "--interactive", "--login"})) {
      // Run after the user's configuration; the prompt event comes before
      // every prompt.
      command.push_back("--init-command");
      command.push_back("function __kestrova_idle --on-event fish_prompt; printf '\\e]0;" + marker +
                        "\\a'; end");
      hooked();
    }
  }
  if (activity.tracking == TerminalTracking::none &&
      std::ranges::find(kKnownShells, std::string_view(program)) != kKnownShells.end()) {
    activity.tracking = TerminalTracking::process_tree;
  }
  return activity;
}

void feed_output(TerminalActivity& activity, std::string_view piece_base64) {
  auto bytes = base::base64_decode(piece_base64);
  if (!bytes) return;
  activity.tail += *bytes;
  if (activity.tail.size() >= activity.pattern.size() &&
      activity.tail.find(activity.pattern) != std::string::npos) {
    activity.busy = false;
  }
  std::size_t keep = activity.pattern.size() - 1;
  if (activity.tail.size() > keep) activity.tail.erase(0, activity.tail.size() - keep);
}

void note_input(TerminalActivity& activity, std::string_view text) {
  if (text.find_first_of("\r\n") == std::string_view::npos) return;
  activity.busy = true;
  activity.tail.clear();
}

TextResult<bool> is_busy(const TerminalActivity& activity, codex::CodexEngine& engine) {
  if (activity.tracking == TerminalTracking::none) return true;
  if (activity.tracking == TerminalTracking::prompt_marker && activity.busy) return true;
  auto busy = codex::process_activity::engine_busy(engine, activity.process_name);
  if (!busy) return std::unexpected(busy.error().display());
  return *busy;
}

}  // namespace kestrova::runtime::terminal_activity
