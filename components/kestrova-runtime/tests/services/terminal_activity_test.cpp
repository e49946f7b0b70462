#include "kestrova/runtime/services/terminal_activity.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kestrova/base/base64.hpp"

namespace kestrova::runtime {
namespace {

constexpr std::string_view kId = "0b8f4c1e-3a55-4d71-9e0f-2f5a7c6b9d10";

std::string activity_utf16le_to_ascii(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    EXPECT_EQ(bytes[i + 1], '\0');
    out.push_back(bytes[i]);
  }
  return out;
}

TEST(TerminalActivityTest, PromptHookVectors) {
  const std::string marker = "kestrova-idle-" + std::string(kId);
  const std::string cmd_prompt = "prompt $E]0;" + marker + "$T$E\\$P$G";
  const std::string bash_prompt = "printf '\\033]0;" + marker + "\\007'";
  const std::string fish_hook = "function __kestrova_idle --on-event fish_prompt; printf '\\e]0;" + marker + "\\a'; end";
  using Tracking = TerminalTracking;
  struct Row {
    std::vector<std::string> command;
    std::vector<std::string> appended;  // empty: left unchanged
    Tracking tracking;
    bool powershell = false;
    bool prompt_command = false;  // bash's hook in the environment
  };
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
      // Without a folder for its start-up file, and as a login shell, bash
      // takes its hook from the environment.
      {{"/bin/bash"}, {}, Tracking::prompt_marker, false, true},
      {{"/bin/bash", "--login", "-i"}, {}, Tracking::prompt_marker, false, true},
      {{"/bin/bash", "--norc", "--noprofile"}, {}, Tracking::prompt_marker, false, true},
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
    auto command = row.command;
    auto activity = terminal_activity::powershell_prompt_hook(command, kId);
    EXPECT_EQ(activity.pattern, "\x1b]0;" + marker);
    EXPECT_TRUE(activity.busy);
    EXPECT_TRUE(activity.tail.empty());
    EXPECT_EQ(activity.tracking, row.tracking) << row.command.front();
    using Environment = std::vector<std::pair<std::string, std::string>>;
    const Environment expected_environment =
        row.prompt_command ? Environment{{"PROMPT_COMMAND", bash_prompt}} : Environment{};
    EXPECT_EQ(activity.environment, expected_environment) << row.command.front();
    if (row.powershell) {
      ASSERT_EQ(command.size(), row.command.size() + 3) << row.command.front();
      EXPECT_EQ(command[row.command.size()], "-NoExit");
      EXPECT_EQ(command[row.command.size() + 1], "-EncodedCommand");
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
  std::vector<std::string> empty;
  auto none = terminal_activity::powershell_prompt_hook(empty, kId);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(none.program, "");
  EXPECT_EQ(none.tracking, Tracking::none);

  // With a folder, an interactive bash reads a start-up file there in place
  // of ~/.bashrc (long options first); an unwritable folder falls back.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("activity-" + std::string(kId));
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
  ASSERT_FALSE(zsh_hooked.environment.empty());
  EXPECT_EQ(zsh_hooked.environment.front(), (std::pair<std::string, std::string>{"ZDOTDIR", (folder / "zsh").string()}));
  for (const auto& [name, text] : terminal_activity::zsh_startup(marker)) {
    std::ifstream file(folder / "zsh" / name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), text) << name;
    EXPECT_EQ(text.find(marker) != std::string::npos, name == ".zshrc") << name;
  }
  std::vector<std::string> elsewhere{"/bin/bash"};
  auto fallback = terminal_activity::powershell_prompt_hook(elsewhere, kId, folder / "missing");
  EXPECT_EQ(elsewhere, std::vector<std::string>{"/bin/bash"});
  EXPECT_EQ(fallback.environment.size(), 1u);
  std::filesystem::remove_all(folder);
}

TEST(TerminalActivityTest, OutputAndInputMoveTheBusyFlag) {
  std::vector<std::string> command{"cmd.exe"};
  auto activity = terminal_activity::powershell_prompt_hook(command, kId);
  const std::string title = activity.pattern + "12:00:00\x07" "C:\\>";
  // Split inside the marker: still found across the pieces.
  terminal_activity::feed_output(activity, base::base64_encode("output\r\n" + title.substr(0, 20)));
  EXPECT_TRUE(activity.busy);
  EXPECT_LT(activity.tail.size(), activity.pattern.size());
  terminal_activity::feed_output(activity, base::base64_encode(title.substr(20)));
  EXPECT_FALSE(activity.busy);
  // Input without a line end changes nothing; with one it is busy again.
  terminal_activity::note_input(activity, "dir");
  EXPECT_FALSE(activity.busy);
  terminal_activity::note_input(activity, "\r");
  EXPECT_TRUE(activity.busy);
  EXPECT_TRUE(activity.tail.empty());
  // A piece that is not base64 is ignored, tail included.
  terminal_activity::feed_output(activity, base::base64_encode(title.substr(0, 10)));
  auto tail = activity.tail;
  terminal_activity::feed_output(activity, "not base64!");
  EXPECT_EQ(activity.tail, tail);
  EXPECT_TRUE(activity.busy);
  terminal_activity::feed_output(activity, base::base64_encode(title.substr(10)));
  EXPECT_FALSE(activity.busy);
}

}  // namespace
}  // namespace kestrova::runtime
