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
#include "kestrova/platform/process_snapshot.hpp"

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

// `text` in single quotes for a POSIX shell.
std::string terminal_activity_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Every "MARKER" of `text` replaced by `marker`.
std::string terminal_activity_with_marker(std::string text, std::string_view marker) {
  constexpr std::string_view placeholder = "MARKER";
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + marker.size())) {
    text.replace(at, placeholder.size(), marker);
  }
  return text;
}

// The prompt command's call of the hook: a group, so that a `set -x` of the
// user's traces none of it (the trace goes where the group's errors go).
constexpr std::string_view kBashCall = "{ __kestrova_idle; } 2>/dev/null";

// The bash hook's functions. `__kestrova_hook` puts the marker where nothing
// of it is exported: an element of an array prompt command (arrays are never
// exported), a line at the end of a prompt command that is not exported, or,
// when the prompt command is exported or read-only or a DEBUG trap is set
// (which would see the call run at every prompt), the front of a prompt
// string that is neither (so that a title the user's prompt sets still comes
// last); else nowhere, and the process tree judges. The start marker goes at
// the front of PS0 (not exported, not read-only) wherever the prompt marker
// went. The DEBUG trap is the one the start-up files set, passed by the
// call that installs the hook (a function sees none). At every prompt the hook
// moves out of a prompt command that has become exported since. Each
// function sets the shell's options back as it found them (`local -`), so
// that a `set -eu` or `set -x` of the user's changes nothing here.
constexpr std::string_view kBashFunctions = R"(__kestrova_idle() {
  local -; set +eux
  if [[ ${PROMPT_COMMAND@a} == *x* && ${PROMPT_COMMAND@a} != *[ar]* ]]; then __kestrova_hook; fi
  printf '\033]0;MARKER\007'
}
__kestrova_strip() {
  local -; set +eux
  local value=$PROMPT_COMMAND token=$1
  if [[ ${PROMPT_COMMAND@a} == *[ar]* ]]; then return 0; fi
  if [[ $value == "$token" ]]; then PROMPT_COMMAND=; return 0; fi
  value=${value//$'\n'"$token"/}; value=${value//"$token"$'\n'/}
  value=${value//"; $token"/}; value=${value//";$token"/}
  value=${value//"$token; "/}; value=${value//"$token;"/}
  PROMPT_COMMAND=${value//"$token"/:}
}
__kestrova_start() {
  local -; set +eux
  if [[ ${PS0@a} != *[xr]* && $PS0 != *START* ]]; then PS0='\e]0;START\a'$PS0; fi
}
__kestrova_hook() {
  local -; set +eux
  local attributes=${PROMPT_COMMAND@a} element
  if (( $# )); then __kestrova_debug=${1:+1}; fi
  if [[ $attributes == *a* ]]; then
    for element in "${PROMPT_COMMAND[@]}"; do [[ $element == 'CALL' ]] && { __kestrova_start; return 0; }; done
    if [[ $attributes != *r* && -z ${__kestrova_debug-} ]]; then
      PROMPT_COMMAND+=('CALL')
      __kestrova_start
      return 0
    fi
  elif [[ $attributes == *[xr]* || -n ${__kestrova_debug-} ]]; then
    if [[ $PROMPT_COMMAND == *__kestrova_idle* ]]; then __kestrova_strip 'CALL'; fi
  else
    if [[ $PROMPT_COMMAND != *__kestrova_idle* ]]; then PROMPT_COMMAND=${PROMPT_COMMAND:+$PROMPT_COMMAND$'\n'}'CALL'; fi
    __kestrova_start
    return 0
  fi
  if [[ ${PS1@a} != *[xr]* ]]; then
    if [[ $PS1 != *MARKER* ]]; then PS1='\[\e]0;MARKER\a\]'$PS1; fi
    __kestrova_start
  fi
}
)";

// Every "CALL" of `text` replaced by the hook's call.
std::string terminal_activity_with_call(std::string text) {
  constexpr std::string_view placeholder = "CALL";
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + kBashCall.size())) {
    text.replace(at, placeholder.size(), kBashCall);
  }
  return text;
}

// The hook's functions for the markers of `marker` (its prompt marker).
std::string terminal_activity_bash_functions(std::string_view marker) {
  std::string text = terminal_activity_with_call(std::string(kBashFunctions));
  const std::string start = std::string(kStartMarkerPrefix) + std::string(marker.substr(kMarkerPrefix.size()));
  constexpr std::string_view placeholder = "START";
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + start.size())) {
    text.replace(at, placeholder.size(), start);
  }
  return terminal_activity_with_marker(std::move(text), marker);
}

// Writes `name` with `text` into `directory`; its path, or none.
std::optional<std::filesystem::path> terminal_activity_write_in(const std::filesystem::path& directory,
                                                                std::string_view name, std::string_view text) {
  if (directory.empty()) return std::nullopt;
  const std::filesystem::path file = directory / name;
  if (!terminal_activity_write(file, text)) return std::nullopt;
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
  // before this one all the same), then the hook after whatever the user's
  // file did. bash keeps $? across the prompt command.
  return "if [ -f ~/.bashrc ]; then . ~/.bashrc; fi\n" + terminal_activity_bash_functions(marker) +
         "{ __kestrova_hook \"$(trap -p DEBUG)\"; } 2>/dev/null\n";
}

std::string bash_first_prompt(std::string_view marker, std::string_view bootstrap, bool inherited) {
  // Run from the prompt command at the first prompt: `bootstrap` goes out of
  // it again with whatever the user's profile joined to it staying, and the
  // variable goes when nothing of the user's is left; then the hook, and
  // this prompt announced. A prompt command made read-only keeps the
  // bootstrap, which then reads this file at every prompt and announces it
  // (and leaves the environment, so that no shell started inside loads it).
  // When the bootstrap alone put the prompt command in the environment, a
  // profile's value that names a function or an alias leaves it again, as
  // it would have stayed out without the bootstrap: a shell started inside
  // has neither.
  const std::string first = R"bash(__kestrova_first() {
  local -; set +eux
  local bootstrap=BOOTSTRAP index word separators=$'\n;&|(){}'
  if [[ ${PROMPT_COMMAND@a} == *r* ]]; then
    if [[ ${PROMPT_COMMAND@a} == *x* && $PROMPT_COMMAND == *"$bootstrap"* ]]; then export -n PROMPT_COMMAND; fi
    __kestrova_start
    printf '\033]0;MARKER\007'
    return 0
  fi
  if [[ ${PROMPT_COMMAND@a} == *a* ]]; then
    for index in "${!PROMPT_COMMAND[@]}"; do
      if [[ ${PROMPT_COMMAND[index]} == "$bootstrap" ]]; then unset 'PROMPT_COMMAND[index]'; fi
    done
  elif [[ $PROMPT_COMMAND == *"$bootstrap"* ]]; then
    __kestrova_strip "$bootstrap"
    if [[ -z $PROMPT_COMMAND ]]; then unset PROMPT_COMMAND; fi
  fi
  if (( ! INHERITED )) && [[ ${PROMPT_COMMAND@a} == *x* && ${PROMPT_COMMAND@a} != *a* ]]; then
    set -f
    for word in ${PROMPT_COMMAND//["$separators"]/ }; do
      if declare -F -- "$word" >/dev/null || alias -- "$word" >/dev/null 2>&1; then
        export -n PROMPT_COMMAND
        break
      fi
    done
  fi
  unset -f __kestrova_first
  __kestrova_hook "$1"
  printf '\033]0;MARKER\007'
}
__kestrova_first "$(trap -p DEBUG)"
)bash";
  std::string text = terminal_activity_bash_functions(marker) + terminal_activity_with_marker(first, marker);
  const auto at = text.find("BOOTSTRAP");
  text.replace(at, std::string_view("BOOTSTRAP").size(), terminal_activity_quote(bootstrap));
  const auto flag = text.find("INHERITED");
  text.replace(flag, std::string_view("INHERITED").size(), inherited ? "1" : "0");
  return text;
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
  activity.line_at = std::chrono::steady_clock::now();
  std::string marker = std::string(kMarkerPrefix) + std::string(id);
  activity.pattern = "\x1b]0;" + marker;
  activity.start_pattern = "\x1b]0;" + std::string(kStartMarkerPrefix) + std::string(id);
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
      if (!terminal_activity_has(command, {"-l", "--login", "--norc"})) {
        // Long options go before the short ones.
        if (auto rcfile = terminal_activity_write_in(startup_dir, "bashrc", bash_startup(marker))) {
          command.insert(command.begin() + 1, {"--rcfile", rcfile->string()});
          hooked();
        }
      } else if (!startup_dir.empty()) {
        // A login shell reads its profile files and no --rcfile, and --norc
        // reads none: the prompt command in the environment only loads the
        // hook at the first prompt, and leaves again there. A prompt command
        // this program was given stays before it.
        // In a group, so that a `set -x` of the profile traces none of it.
        const std::string bootstrap =
            "{ . " + terminal_activity_quote((startup_dir / "bash-hook").string()) + "; } 2>/dev/null";
        const char* inherited = std::getenv("PROMPT_COMMAND");
        if (terminal_activity_write_in(startup_dir, "bash-hook",
                                       bash_first_prompt(marker, bootstrap, inherited && *inherited))) {
          activity.environment.emplace_back(
              "PROMPT_COMMAND", (inherited && *inherited ? std::string(inherited) + "\n" : std::string()) + bootstrap);
          hooked();
        }
      }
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
  // The last marker of either kind tells.
  const auto prompt = activity.tail.rfind(activity.pattern);
  const auto start =
      activity.start_pattern.empty() ? std::string::npos : activity.tail.rfind(activity.start_pattern);
  if (prompt != std::string::npos || start != std::string::npos) {
    const bool started = start != std::string::npos && (prompt == std::string::npos || start > prompt);
    activity.busy = started;
    activity.running = started;
    activity.quiet.reset();
  }
  const std::size_t keep = std::max(activity.pattern.size(), activity.start_pattern.size()) - 1;
  if (activity.tail.size() > keep) activity.tail.erase(0, activity.tail.size() - keep);
}

void note_input(TerminalActivity& activity, std::string_view text) {
  if (text.find_first_of("\r\n") == std::string_view::npos) return;
  activity.busy = true;
  activity.tail.clear();
  activity.line_at = std::chrono::steady_clock::now();
  activity.quiet.reset();
}

TextResult<std::optional<bool>> is_busy(TerminalActivity& activity, codex::CodexEngine& engine) {
  if (activity.tracking == TerminalTracking::none) return true;
  if (activity.tracking == TerminalTracking::prompt_marker && !activity.busy) {
    auto busy = codex::process_activity::engine_busy(engine, activity.process_name);
    if (!busy) return std::unexpected(busy.error().display());
    return *busy;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!activity.running && now - activity.line_at < activity.grace) return true;
  auto look = codex::process_activity::look_at_shell(engine, activity.process_name);
  if (!look) return std::unexpected(look.error().display());
  if (activity.running) {
    // Busy until the prompt is announced; a shell waiting in its line editor
    // with nothing below it is at a prompt its hook no longer announces.
    if (look->busy || platform::input_in_line_editor(static_cast<pid_t>(look->shell)) != true) return true;
    activity.running = false;
    activity.quiet.reset();
  }
  if (look->busy) {
    activity.quiet.reset();
    return true;
  }
  auto& quiet = activity.quiet;
  if (!quiet || quiet->shell != look->shell) {
    quiet = TerminalActivity::Quiet{now, now, look->shell, look->cpu_ticks, look->switches};
    return std::nullopt;
  }
  if (quiet->cpu_ticks != look->cpu_ticks || quiet->switches != look->switches) {
    // It ran since the last look: busy when that look was recent, else only
    // a new span begins.
    const bool recent = now - quiet->last < activity.quiet_span;
    quiet = TerminalActivity::Quiet{now, now, look->shell, look->cpu_ticks, look->switches};
    if (recent) return true;
    return std::nullopt;
  }
  quiet->last = now;
  if (now - quiet->since < activity.quiet_span) return std::nullopt;
  return false;
}

}  // namespace kestrova::runtime::terminal_activity
