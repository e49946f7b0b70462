#include "kestrova/runtime/services/terminal_activity.hpp"

#include <gtest/gtest.h>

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
  struct Row {
    std::vector<std::string> command;
    std::vector<std::string> appended;  // empty: left unchanged
    bool powershell = false;
  };
  const std::vector<Row> rows = {
      {{"cmd.exe"}, {"/K", cmd_prompt}},
      {{"C:\\Windows\\System32\\CMD.EXE", "/d", "/Q"}, {"/K", cmd_prompt}},
      {{"/usr/bin/cmd", "/D"}, {"/K", cmd_prompt}},
      {{"cmd.exe", "/C", "dir"}, {}},
      {{"PowerShell.EXE", "-NOLOGO"}, {}, true},
      {{"pwsh.exe"}, {}, true},
      {{"/usr/bin/pwsh", "-NoLogo", "-noprofile"}, {}, true},
      {{"pwsh.exe", "-NoLogo", ""}, {}},
      {{"powershell.exe", "script.ps1"}, {}},
      {{"/bin/bash", "--login", "-i"}, {}},
      {{"bash.exe"}, {}},
  };
  for (const auto& row : rows) {
    auto command = row.command;
    auto activity = terminal_activity::powershell_prompt_hook(command, kId);
    EXPECT_EQ(activity.pattern, "\x1b]0;" + marker);
    EXPECT_TRUE(activity.busy);
    EXPECT_TRUE(activity.tail.empty());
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
