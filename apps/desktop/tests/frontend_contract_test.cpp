// The front end's command contract (frontend/contract/commands.json) against
// the shell: every shell command the front end may call is granted to the
// window "main" and offered by this shell. The application's own commands are
// checked against the dispatcher's table in tests/shell/command_table_test.cpp.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "context/permissions.hpp"
#include "kestrova/base/json.hpp"
#include "window/bridge.hpp"

namespace kestrova::desktop {
namespace {

nlohmann::json frontend_contract() {
  const std::filesystem::path path =
      std::filesystem::path(KESTROVA_SOURCE_DIR) / "apps/desktop/frontend/contract/commands.json";
  std::ifstream in(path, std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  auto value = base::json::read<nlohmann::json>(text);
  EXPECT_TRUE(value.has_value()) << path;
  return value ? *value : nlohmann::json::object();
}

TEST(FrontEndContract, EveryShellCommandIsGrantedAndOffered) {
  const nlohmann::json contract = frontend_contract();
  ASSERT_TRUE(contract.contains("shell"));
  ASSERT_FALSE(contract["shell"].empty());
  const PermissionTable table = PermissionTable::resolved();
  const CommandCaller main_window{"main", "main", true};
  for (const auto& [command, keys] : contract["shell"].items()) {
    EXPECT_TRUE(table.check(command, main_window).has_value()) << command;
    EXPECT_TRUE(window::is_offered_shell_command(command)) << command;
    EXPECT_TRUE(keys.is_array()) << command;
  }
}

TEST(FrontEndContract, ApplicationCommandsAreNotShellCommands) {
  const nlohmann::json contract = frontend_contract();
  ASSERT_TRUE(contract.contains("commands"));
  for (const auto& [command, keys] : contract["commands"].items()) {
    EXPECT_FALSE(command.starts_with("plugin:")) << command;
    EXPECT_TRUE(keys.is_array()) << command;
  }
}

}  // namespace
}  // namespace kestrova::desktop
