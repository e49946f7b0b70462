// The commands of the table that have no body yet, and so answer "该功能尚未提供："
// with their name: exactly these, each with the issue that builds it. A
// command that gains a body leaves the list, and a built command that loses
// its body fails here.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/registration.hpp"
#include "kestrova/runtime/profiles/product_skills.hpp"
#include "shell/commands.hpp"
#include "shell_testing.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

TEST(CommandBodies, EveryCommandOfTheTableHasABody) {
  const auto registry = commands::desktop_command_registry();
  std::vector<std::string> without_body;
  for (const CommandSpec& spec : command_table()) {
    if (registry->slot(spec).empty()) without_body.emplace_back(spec.name);
  }
  EXPECT_EQ(without_body, std::vector<std::string>{});
}

TEST(CommandBodies, ProductManualAnswersTheManualBuiltIntoTheProgram) {
  HostFolder folder;
  DesktopOnHeadlessShell desktop{folder};
  HeadlessShell& shell = desktop.make();
  ASSERT_TRUE(shell.start());
  ASSERT_TRUE(shell_answer(shell.invoke("startup_wait")).ok);
  auto answer = shell_answer(shell.invoke("product_manual"));
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, std::string(runtime::product_skills::manual_text()));
  EXPECT_FALSE(runtime::product_skills::manual_text().empty());
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
