// The commands of an open terminal through the dispatcher, on a shell that
// the real engine runs (the terminal itself is opened by the terminals
// service, as `terminal_start` does).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <regex>

#include "command_modules_testing.hpp"
#include "kestrova/base/base64.hpp"
#include "kestrova/runtime/services/terminals.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

using nlohmann::json;

// Whether `pid` is a process that still runs: gone, or a zombie nobody has
// reaped yet, counts as ended.
bool terminal_io_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

class TerminalIoCommandsTest : public CommandModuleTest {
 protected:
  void SetUp() override {
    if (!fs::exists(fs::path(KESTROVA_SOURCE_DIR) / "runtime/codex/bin/codex")) GTEST_SKIP() << "no engine";
    start();
  }
  std::string open_shell() {
    fs::create_directories(folder.root / "work");
    auto started = boost::asio::co_spawn(
        desktop.runtime().executor(),
        runtime::terminals::start(rt, {"/bin/bash", "--norc", "--noprofile"}, folder.root / "work", 80, 24),
        boost::asio::use_future);
    auto id = started.get();
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }
  static std::string text_of(const json& info) {
    std::string text;
    for (const auto& chunk : info["chunks"]) text += base::base64_decode(chunk["data"].get<std::string>()).value_or("");
    return text;
  }
  // Reads from 0 until the output matches `pattern`; answers the last answer.
  json wait_for(const std::string& id, const std::regex& pattern) {
    json info;
    for (int i = 0; i < 400; ++i) {
      info = call("terminal_read", {{"id", id}, {"after", 0}}).value;
      const std::string text = text_of(info);
      if (std::regex_search(text, pattern)) break;
      std::this_thread::sleep_for(50ms);
    }
    return info;
  }
};

TEST_F(TerminalIoCommandsTest, TypingReadingAndClosingARealShell) {
  const std::string id = open_shell();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(call("terminal_write", {{"id", id}, {"text", "echo hi; echo pid=$$\r"}}).value, nullptr);
  // The shell echoes the typed line first; its output follows on lines of its own.
  const std::regex printed("hi\r?\npid=[0-9]+\r?\n");
  const json info = wait_for(id, printed);
  const std::string text = text_of(info);
  ASSERT_TRUE(std::regex_search(text, printed)) << text;
  EXPECT_EQ(info["id"], id);
  EXPECT_EQ(info["status"], "running");
  EXPECT_EQ(info["truncated"], false);
  const std::uint64_t last = info["chunks"].back()["sequence"];
  const InvokeOutcome read_again = call("terminal_read", {{"id", id}, {"after", last}});
  const json again = read_again.value;
  EXPECT_EQ(again["chunks"], json::array());
  // The members in their order, byte for byte.
  EXPECT_EQ(read_again.text, "{\"id\":" + json(id).dump() + ",\"cwd\":" + again["cwd"].dump() +
                                 ",\"status\":\"running\",\"error\":null,\"chunks\":[],\"truncated\":false}");
  EXPECT_EQ(again["truncated"], false);
  EXPECT_EQ(call("terminal_resize", {{"id", id}, {"cols", 100}, {"rows", 30}}).value, nullptr);

  std::smatch found;
  ASSERT_TRUE(std::regex_search(text, found, std::regex("pid=([0-9]+)\r?\n"))) << text;
  const pid_t shell = std::stoi(found[1]);
  EXPECT_TRUE(terminal_io_alive(shell));

  const InvokeOutcome closed = call("terminal_close", {{"id", id}});
  EXPECT_TRUE(closed.ok);
  EXPECT_EQ(closed.value, nullptr);
  EXPECT_EQ(call("terminal_close", {{"id", id}}).value, nullptr);
  EXPECT_TRUE(eventually([&] { return !terminal_io_alive(shell); })) << "the shell outlived its terminal";

  // Argument checks come before the lookup of the closed id.
  EXPECT_EQ(call("terminal_write", {{"id", id}, {"text", std::string(65537, 'x')}}).value, "单次终端输入过长");
  EXPECT_EQ(call("terminal_resize", {{"id", id}, {"cols", 501}, {"rows", 24}}).value, "终端尺寸无效");
  EXPECT_EQ(call("terminal_read", {{"id", id}, {"after", 0}}).value, "终端已经关闭");
  EXPECT_EQ(call("terminal_write", {{"id", id}, {"text", "x"}}).value, "终端已经关闭");
  for (const json& after : {json(-1), json(1.5), json("1")}) {
    const json refused = call("terminal_read", {{"id", id}, {"after", after}}).value;
    ASSERT_TRUE(refused.is_string()) << after.dump();
    EXPECT_TRUE(refused.get<std::string>().starts_with("invalid args `after` for command `terminal_read`: "))
        << refused.dump();
  }
  const json wide = call("terminal_resize", {{"id", id}, {"cols", 65536}, {"rows", 24}}).value;
  EXPECT_TRUE(wide.get<std::string>().starts_with("invalid args `cols` for command `terminal_resize`: ")) << wide;
  EXPECT_EQ(settled_leases(*profiles, 0), 0u);
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
