/*
 * Checks how a shell is given a prompt hook and how the hook's output moves the activity flags.
 * powershell_prompt_hook edits the command in place and returns a record with the marker pattern,
 * the kind of tracking and the environment to add. The first test compares these for many command
 * lines and for start-up files in a folder, and the second starts a real bash with them and reads
 * its output. The last feeds output pieces and typed input to one record and follows busy, running
 * and tail.
 */
#include "kestrova/runtime/services/terminal_activity.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>

#include "kestrova/base/base64.hpp"

namespace kestrova::runtime {
namespace {

// One fixed id for the markers and the temporary folder names, so the expected strings can be
// written out by hand.
constexpr std::string_view kId = "0b8f4c1e-3a55-4d71-9e0f-2f5a7c6b9d10";

// Keeps the low byte of each pair and expects the high byte to be zero: 70 00 72 00 gives "pr". A
// single byte left at the end is dropped.
std::string activity_utf16le_to_ascii(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    EXPECT_EQ(bytes[i + 1], '\0');
    out.push_back(bytes[i]);
  }
  return out;
}

TEST(TerminalActivityTest, PromptHookVectors) {
  ::unsetenv("PROMPT_COMMAND");  // one this program was given would stay before the login bash's
  const std::string marker = "kestrova-idle-" + std::string(kId);
  // $E, $T, $P and $G are cmd's prompt codes for escape, time, path and the greater-than sign. The
  // title becomes the marker plus the time, and the visible prompt still reads like C:\>.
  const std::string cmd_prompt = "prompt $E]0;" + marker + "$T$E\\$P$G";
  const std::string fish_hook = "function __kestrova_idle --on-event fish_prompt; printf '\\e]0;" + marker + "\\a'; end";
  using Tracking = TerminalTracking;
  struct Row {
    std::vector<std::string> command;
    std::vector<std::string> appended;  // empty: left unchanged
    Tracking tracking;
    // Set where the added arguments are encoded; they are decoded and checked separately instead
    // of being listed in appended.
    bool powershell = false;
  };
  // The program is matched by its file name, ignoring case, after either kind of slash. For cmd
  // and PowerShell, an argument that names something to run, or an empty one, means no hook and no
  // tracking. Unix shells without a hook fall back to the process tree, even with -c, while
  // bash.exe and programs that are not shells get none.
  const std::vector<Row> rows = {
      {{"cmd.exe"}, {"/K", cmd_prompt}, Tracking::prompt_marker},
      {{"C:\\Windows\\System32\\CMD.EXE", "/d", "/Q"}, {"/K", cmd_prompt}, Tracking::prompt_marker},
      {{"/usr/bin/cmd", "/D"}, {"/K", cmd_prompt}, Tracking::prompt_marker},
      {{"cmd.exe", "/C", "dir"}, {}, Tracking::none},
      {{"PowerShell.EXE", "-NOLOGO"}, {}, Tracking::prompt_marker, true},
      {{"pwsh.exe"}, {}, Tracking::prompt_marker, true},
      {{"/usr/bin/pwsh", "-NoLogo", "-noprofile"}, {}, Tracking::prompt_marker, true},
      {{"pwsh.exe", "-NoLogo", ""}, {}, Tracking::none},
      {{"powershell.exe", "script.ps1"}, {}, Tracking::none},
      // Without a folder for its start-up files bash gets no hook.
      {{"/bin/bash"}, {}, Tracking::process_tree},
      {{"/bin/bash", "--login", "-i"}, {}, Tracking::process_tree},
      {{"/bin/bash", "-c", "make"}, {}, Tracking::process_tree},
      {{"/bin/bash", "--LOGIN"}, {}, Tracking::process_tree},
      {{"/usr/bin/fish", "-l"}, {"--init-command", fish_hook}, Tracking::prompt_marker},
      {{"/usr/bin/fish", "-c", "ls"}, {}, Tracking::process_tree},
      {{"/bin/sh"}, {}, Tracking::process_tree},
      {{"/usr/bin/dash", "-i"}, {}, Tracking::process_tree},
      {{"/usr/bin/zsh"}, {}, Tracking::process_tree},
      {{"bash.exe"}, {}, Tracking::none},
      {{"/bin/sleep", "60"}, {}, Tracking::none},
  };
  for (const auto& row : rows) {
    // The call edits its argument, so it gets a copy and row.command stays available for the
    // comparison.
    auto command = row.command;
    auto activity = terminal_activity::powershell_prompt_hook(command, kId);
    // The pattern is filled in even for commands that get no hook. A terminal counts as busy until
    // its first prompt marker is seen.
    EXPECT_EQ(activity.pattern, "\x1b]0;" + marker);
    EXPECT_TRUE(activity.busy);
    EXPECT_TRUE(activity.tail.empty());
    EXPECT_EQ(activity.tracking, row.tracking) << row.command.front();
    EXPECT_TRUE(activity.environment.empty()) << row.command.front();
    if (row.powershell) {
      ASSERT_EQ(command.size(), row.command.size() + 3) << row.command.front();
      EXPECT_EQ(command[row.command.size()], "-NoExit");
      EXPECT_EQ(command[row.command.size() + 1], "-EncodedCommand");
      // PowerShell takes -EncodedCommand as base64 over UTF-16LE. The script keeps the existing
      // prompt function and calls it after setting the title, so the user's prompt still appears;
      // the fresh GUID makes each title different.
      auto decoded = base::base64_decode(command.back());
      ASSERT_TRUE(decoded);
      EXPECT_EQ(activity_utf16le_to_ascii(*decoded),
                "$global:__kestrovaPrompt=$function:prompt; function global:prompt { [Console]::Title='" + marker +
                    "'+[guid]::NewGuid().ToString('N'); & $global:__kestrovaPrompt }");
    } else {
      auto expected = row.command;
      expected.insert(expected.end(), row.appended.begin(), row.appended.end());
      EXPECT_EQ(command, expected) << row.command.front();
    }
  }
  // An empty command has no program name to read; it must stay empty and yield no tracking.
  std::vector<std::string> empty;
  auto none = terminal_activity::powershell_prompt_hook(empty, kId);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(none.program, "");
  EXPECT_EQ(none.tracking, Tracking::none);

  // With a folder, an interactive bash reads a start-up file there in place
  // of ~/.bashrc (long options first); an unwritable folder falls back.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("activity-" + std::string(kId));
  // Created by the test because the hook does not make this folder itself: the "missing" case
  // further down falls back instead.
  std::filesystem::create_directories(folder);
  std::vector<std::string> bash{"/bin/bash", "-i"};
  auto hooked = terminal_activity::powershell_prompt_hook(bash, kId, folder);
  EXPECT_EQ(bash, (std::vector<std::string>{"/bin/bash", "--rcfile", (folder / "bashrc").string(), "-i"}));
  EXPECT_TRUE(hooked.environment.empty());
  std::ifstream written(folder / "bashrc", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), terminal_activity::bash_startup(marker));
  // zsh reads its start-up files from there, the marker's hook in its .zshrc.
  std::vector<std::string> zsh{"/usr/bin/zsh", "-l"};
  auto zsh_hooked = terminal_activity::powershell_prompt_hook(zsh, kId, folder);
  EXPECT_EQ(zsh, (std::vector<std::string>{"/usr/bin/zsh", "-l"}));
  EXPECT_EQ(zsh_hooked.tracking, TerminalTracking::prompt_marker);
  // Guards the front() below. Just the first variable is pinned, so others may follow it.
  ASSERT_FALSE(zsh_hooked.environment.empty());
  EXPECT_EQ(zsh_hooked.environment.front(), (std::pair<std::string, std::string>{"ZDOTDIR", (folder / "zsh").string()}));
  for (const auto& [name, text] : terminal_activity::zsh_startup(marker)) {
    std::ifstream file(folder / "zsh" / name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), text) << name;
    // The comparison works both ways: .zshrc must contain the marker, and the other start-up files
    // must not.
    EXPECT_EQ(text.find(marker) != std::string::npos, name == ".zshrc") << name;
  }
  // A login bash, and one that reads no start-up file, load the hook from a
  // prompt command in the environment.
  for (std::vector<std::string> login : {std::vector<std::string>{"/bin/bash", "--login", "-i"},
                                         std::vector<std::string>{"/bin/bash", "--norc", "--noprofile"}}) {
    const auto given = login;
    auto bootstrapped = terminal_activity::powershell_prompt_hook(login, kId, folder);
    EXPECT_EQ(login, given);
    EXPECT_EQ(bootstrapped.tracking, TerminalTracking::prompt_marker);
    // The braces put the redirection around the whole sourcing, so neither an error from the hook
    // file nor a trace of its lines reaches the terminal.
    EXPECT_EQ(bootstrapped.environment,
              (std::vector<std::pair<std::string, std::string>>{
                  {"PROMPT_COMMAND", "{ . '" + (folder / "bash-hook").string() + "'; } 2>/dev/null"}}));
  }
  std::vector<std::string> elsewhere{"/bin/bash"};
  // The folder does not exist, so the start-up file cannot be written: the command stays as given
  // and tracking falls back to the process tree.
  auto fallback = terminal_activity::powershell_prompt_hook(elsewhere, kId, folder / "missing");
  EXPECT_EQ(elsewhere, std::vector<std::string>{"/bin/bash"});
  EXPECT_EQ(fallback.tracking, TerminalTracking::process_tree);
  EXPECT_TRUE(fallback.environment.empty());
  std::filesystem::remove_all(folder);
}

// Quotes text for a POSIX shell. A single quote cannot be escaped inside single quotes, so it
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string activity_quoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A file that cannot be opened reads as an empty string, so a missing output shows up as failed
// searches in the caller.
std::string activity_read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where the hook goes in a real bash after the user's start-up files, and
// that nothing of it reaches the environment of what the user starts there,
// the user's trace or the user's DEBUG trap: the shell reads its lines from
// a pipe (interactive all the same, so its prompts and prompt command run).
TEST(TerminalActivityTest, BashKeepsItsHookOutOfTheExportedEnvironment) {
  if (!std::filesystem::exists("/bin/bash")) GTEST_SKIP() << "no bash";
  ::unsetenv("PROMPT_COMMAND");
  const std::string marker = "kestrova-idle-" + std::string(kId);
  const std::string title = "\x1b]0;" + marker + "\x07";
  const std::string start = "\x1b]0;kestrova-busy-" + std::string(kId) + "\x07";
  // The old value is appended just when it is set and not empty. A hook left in the variable would
  // therefore be copied into the user's exported value, and these rows check that it is not.
  const std::string prepend = "export PROMPT_COMMAND=\"history -a${PROMPT_COMMAND:+; $PROMPT_COMMAND}\"\n";
  // The hook's form inside the prompt string. \[ and \] tell bash that the title takes no width on
  // the line; the backslashes are doubled once for C++ and once more because declare -p prints
  // them escaped.
  const std::string in_ps1 = "declare -- PS1=\"\\\\[\\\\e]0;" + marker + "\\\\a\\\\]p> \"";
  // Sending standard error away around the call keeps set -x from tracing the hook's own commands
  // into the user's output.
  const std::string call = "{ __kestrova_idle; } 2>/dev/null";
  // A command timer on the DEBUG trap, as such timers are written.
  const std::string timer = "trap 'seen+=\"[$BASH_COMMAND]\"' DEBUG\n";
  struct Row {
    const char* name;
    bool login;
    std::string bashrc;
    std::string profile;             // ~/.bash_profile of a login shell
    std::string typed;               // after the start, before the checks
    // Each is searched for with its line end, so a value with something extra at its end does not
    // match.
    std::vector<std::string> shown;  // lines `declare -p PROMPT_COMMAND PS1` prints
    bool announces;
  };
  // The hook joins a prompt command that is the shell's own, string or array. If that variable is
  // exported, read-only or watched by a DEBUG trap, it goes into PS1 instead, and with both
  // exported it goes nowhere. A login shell first receives PROMPT_COMMAND through its environment,
  // so a profile that overwrites it loses the hook, and the variable stays exported with the
  // user's value.
  const std::vector<Row> rows = {
      {"an exported prompt command that adds to itself", false, prepend + "PS1='p> '\n", "", "",
       {"declare -x PROMPT_COMMAND=\"history -a\"", in_ps1}, true},
      {"a prompt command of the shell's own", false, "PROMPT_COMMAND='history -a'\nPS1='p> '\n", "", "",
       {"declare -- PROMPT_COMMAND=$'history -a\\n" + call + "'", "declare -- PS1=\"p> \""}, true},
      {"exported later: the hook moves out at the next prompt", false, "PROMPT_COMMAND='history -a'\nPS1='p> '\n", "",
       "export PROMPT_COMMAND\n", {"declare -x PROMPT_COMMAND=\"history -a\"", in_ps1}, true},
      {"an array", false, "PROMPT_COMMAND=('history -a')\nPS1='p> '\n", "", "",
       {"declare -a PROMPT_COMMAND=([0]=\"history -a\" [1]=\"" + call + "\")", "declare -- PS1=\"p> \""}, true},
      {"both exported: no hook", false, prepend + "export PS1='p> '\n", "", "",
       {"declare -x PROMPT_COMMAND=\"history -a\"", "declare -x PS1=\"p> \""}, false},
      {"a read-only prompt command", false, "readonly PROMPT_COMMAND='history -a'\nPS1='p> '\n", "", "",
       {"declare -r PROMPT_COMMAND=\"history -a\"", in_ps1}, true},
      {"a trace of every command", false, "set -x\nPS1='p> '\n", "", "",
       {"declare -- PROMPT_COMMAND=\"" + call + "\""}, true},
      {"a DEBUG trap", false, timer + "PROMPT_COMMAND='history -a'\nPS1='p> '\n", "", "printf 'debug-%s:%s\\n' saw \"$seen\"\n",
       {"declare -- PROMPT_COMMAND=\"history -a\"", in_ps1}, true},
      {"a login shell whose profile adds to the prompt command", true, "PS1='p> '\n", prepend + ". ~/.bashrc\n", "",
       {"declare -x PROMPT_COMMAND=\"history -a\"", in_ps1}, true},
      {"a login shell whose profile leaves it alone", true, "PS1='p> '\n", ". ~/.bashrc\n", "",
       {"declare -- PROMPT_COMMAND=\"" + call + "\"", "declare -- PS1=\"p> \""}, true},
      {"a login shell whose profile overwrites it", true, "PS1='p> '\n", "PROMPT_COMMAND='history -a'\n. ~/.bashrc\n",
       "", {"declare -x PROMPT_COMMAND=\"history -a\"", "declare -- PS1=\"p> \""}, false},
      {"a login shell whose profile sets a prompt function", true, "PS1='p> '\n",
       "myprompt() { :; }\nPROMPT_COMMAND=\"myprompt${PROMPT_COMMAND:+; $PROMPT_COMMAND}\"\n. ~/.bashrc\n", "",
       {"declare -- PROMPT_COMMAND=$'myprompt\\n" + call + "'", "declare -- PS1=\"p> \""}, true},
      {"a login shell whose ~/.bashrc makes it read-only", true, "readonly PROMPT_COMMAND\nPS1='p> '\n",
       ". ~/.bashrc\n", "", {"declare -- PS1=\"p> \""}, true},
      {"a login shell traced", true, "PS1='p> '\n", "set -x\n. ~/.bashrc\n", "",
       {"declare -- PROMPT_COMMAND=\"" + call + "\""}, true},
  };
  const std::filesystem::path root = std::filesystem::temp_directory_path() / ("activity-bash-" + std::string(kId));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts with an empty tree, also when a failed ASSERT in an earlier run skipped the
    // removal at the end.
    std::filesystem::remove_all(root);
    const std::filesystem::path home = root / "home";
    const std::filesystem::path folder = root / "terminal";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(folder);
    std::ofstream(home / ".bashrc") << row.bashrc;
    std::ofstream(home / ".bash_profile") << row.profile;
    std::vector<std::string> command{"/bin/bash"};
    if (row.login) command.insert(command.end(), {"--login", "-i"});
    auto activity = terminal_activity::powershell_prompt_hook(command, kId, folder);
    ASSERT_EQ(activity.tracking, TerminalTracking::prompt_marker);
    // Input comes from a file and not a terminal, so bash must be told to be interactive. Login
    // rows already carry -i.
    if (!row.login) command.push_back("-i");
    // The nested shell reads the same ~/.bashrc; its prompt would name a
    // missing hook or function.
    std::ofstream(root / "typed") << row.typed << "declare -p PROMPT_COMMAND PS1\n"
                                  << "bash -i\necho nested-env-$(env | grep -c -e __kestrova -e kestrova-idle -e bash-hook)\nexit\n";
    // env -i drops the variables of the test program, so the shell sees just these three and the
    // ones the hook asked for. The cd comes first because typed and shown are relative names.
    std::string line = "cd " + activity_quoted(root.string()) + " && env -i HOME=" + activity_quoted(home.string()) +
                       " PATH=/usr/bin:/bin TERM=dumb";
    for (const auto& [name, value] : activity.environment) line += " " + name + "=" + activity_quoted(value);
    for (const auto& argument : command) line += " " + activity_quoted(argument);
    // Interactive prompts and set -x traces go to standard error, so it has to be captured along
    // with the output.
    line += " <typed >shown 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0);
    const std::string shown = activity_read(root / "shown");
    for (const auto& expected : row.shown) EXPECT_NE(shown.find(expected + "\n"), std::string::npos) << expected << "\n" << shown;
    // The nested bash reads on from the same input and runs the echo itself, so the count covers
    // its own environment. Zero means that none of the three names was passed on.
    EXPECT_NE(shown.find("nested-env-0"), std::string::npos) << shown;
    // "readonly variable" would appear if the hook tried to assign to a PROMPT_COMMAND that the
    // user's files had locked.
    for (std::string_view error : {"not found", "readonly variable"}) {
      EXPECT_EQ(shown.find(error), std::string::npos) << error << "\n" << shown;
    }
    EXPECT_EQ(shown.find(title) != std::string::npos, row.announces) << shown;
    // Commands start announced wherever prompts are, at every command.
    EXPECT_EQ(shown.find(start) != std::string::npos, row.announces) << shown;
    // Traced lines are the user's own; the DEBUG trap sees the user's commands only.
    std::istringstream lines(shown);
    for (std::string text; std::getline(lines, text);) {
      // With set -x bash starts a traced line with PS4, by default a plus sign, repeated for
      // deeper levels. The cleared environment keeps that default.
      if (text.starts_with("+")) {
        for (std::string_view hook : {"__kestrova_", "printf"}) EXPECT_EQ(text.find(hook), std::string::npos) << text;
      }
    }
    // The typed printf builds this word from a format and an argument, so the command's own text,
    // as the trap records it, does not contain it. Finding it means the printf really ran.
    EXPECT_EQ(shown.find("debug-saw:") != std::string::npos, row.typed.starts_with("printf"));
    if (auto saw = shown.rfind("debug-saw:"); saw != std::string::npos) {
      // What it saw from the first prompt on (the start-up's own lines before).
      const std::string seen = shown.substr(saw, shown.find('\n', saw) - saw);
      // The timer puts brackets around each command it sees, so this is the user's prompt command
      // running at the first prompt.
      const auto prompt = seen.find("[history -a]");
      ASSERT_NE(prompt, std::string::npos) << seen;
      EXPECT_EQ(seen.find("kestrova", prompt), std::string::npos) << seen;
    }
  }
  std::filesystem::remove_all(root);
}

TEST(TerminalActivityTest, OutputAndInputMoveTheBusyFlag) {
  std::vector<std::string> command{"cmd.exe"};
  auto activity = terminal_activity::powershell_prompt_hook(command, kId);
  // The literal is split after \x07 because C is a hex digit and would otherwise be read as part
  // of the escape.
  const std::string title = activity.pattern + "12:00:00\x07" "C:\\>";
  // Split inside the marker: still found across the pieces.
  terminal_activity::feed_output(activity, base::base64_encode("output\r\n" + title.substr(0, 20)));
  EXPECT_TRUE(activity.busy);
  // The pattern is 4 + 14 + 36 = 54 bytes long, so at most 53 need to be kept: a complete marker
  // would already have been found.
  EXPECT_LT(activity.tail.size(), activity.pattern.size());
  terminal_activity::feed_output(activity, base::base64_encode(title.substr(20)));
  EXPECT_FALSE(activity.busy);
  // Input without a line end changes nothing; with one it is busy again.
  terminal_activity::note_input(activity, "dir");
  EXPECT_FALSE(activity.busy);
  terminal_activity::note_input(activity, "\r");
  EXPECT_TRUE(activity.busy);
  // A line end also drops the kept bytes, so half a marker from before the input cannot be
  // completed by later output.
  EXPECT_TRUE(activity.tail.empty());
  // A piece that is not base64 is ignored, tail included.
  terminal_activity::feed_output(activity, base::base64_encode(title.substr(0, 10)));
  auto tail = activity.tail;
  terminal_activity::feed_output(activity, "not base64!");
  EXPECT_EQ(activity.tail, tail);
  EXPECT_TRUE(activity.busy);
  // These bytes complete the 10 fed before the bad piece, which shows that the tail survived it.
  terminal_activity::feed_output(activity, base::base64_encode(title.substr(10)));
  EXPECT_FALSE(activity.busy);

  // A command's start marker: busy and running until the next prompt; in one
  // piece the last marker tells, also split across pieces.
  const std::string start = activity.start_pattern + "\x07";
  ASSERT_EQ(start, "\x1b]0;kestrova-busy-" + std::string(kId) + "\x07");
  // The first 9 bytes of the start marker reach as far as "kestr", which both markers share, so
  // the kept tail cannot yet tell which one is coming. The complete prompt marker before it
  // decides for now.
  terminal_activity::feed_output(activity, base::base64_encode(title + "ls\r\n" + start.substr(0, 9)));
  EXPECT_FALSE(activity.busy);
  terminal_activity::feed_output(activity, base::base64_encode(start.substr(9) + "out"));
  EXPECT_TRUE(activity.busy);
  EXPECT_TRUE(activity.running);
  terminal_activity::feed_output(activity, base::base64_encode("done\r\n" + title));
  EXPECT_FALSE(activity.busy);
  EXPECT_FALSE(activity.running);
  // Both markers arrive complete in one piece; the later one wins, so the command counts as
  // running despite the prompt before it.
  terminal_activity::feed_output(activity, base::base64_encode(title + start));
  EXPECT_TRUE(activity.running);
}

}  // namespace
}  // namespace kestrova::runtime
