/*
 * Checks a resolved permission table from both sides: what it holds and what its check answers.
 * Every test builds its own table, so no state passes between them. The first walks the grants
 * themselves, the next feeds the granted names back through the check with four callers, and the
 * last two try fixed lists of refused and allowed names.
 */
#include <gtest/gtest.h>

#include <set>

#include "context/permissions.hpp"

namespace kestrova::desktop {
namespace {

// The caller that the grants are made for; the refusal cases below change its names or its local
// flag.
const CommandCaller kMainLocal{"main", "main", true};

TEST(PermissionTable, HoldsTheNinetyEightGrantedCommandsOnce) {
  const PermissionTable table = PermissionTable::resolved();
  EXPECT_EQ(table.allowed().size(), 98u);
  std::map<std::string, int> per_plugin;
  for (const auto& [name, grants] : table.allowed()) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    // The plugin's name lies between the seven characters of "plugin:" and the bar: for
    // "plugin:window|show" the bar is at 13, so substr(7, 6) gives "window".
    per_plugin[name.substr(7, name.find('|') - 7)]++;
    // Must be an ASSERT, since the next lines index grants[0].
    ASSERT_EQ(grants.size(), 1u) << name;
    EXPECT_EQ(grants[0].context, ExecutionContext::local);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8}, {"clipboard-manager", 1}, {"event", 4}, {"image", 5}, {"menu", 22}, {"path", 8},
                                                      {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 33}}));
}

TEST(PermissionTable, EveryGrantedCommandIsAllowedOnlyForLocalContentOfMain) {
  const PermissionTable table = PermissionTable::resolved();
  int allowed = 0;
  for (const auto& [name, grants] : table.allowed()) {
    EXPECT_TRUE(table.check(name, kMainLocal).has_value()) << name;
    // Counted as well as expected, so that a table with no entries, over which the loop checks
    // nothing, still fails at the end.
    allowed += table.check(name, kMainLocal).has_value() ? 1 : 0;
    const std::string refused = "Command " + name + " not allowed by ACL";
    EXPECT_EQ(table.check(name, {"main", "main", false}).error(), refused);
    EXPECT_EQ(table.check(name, {"other", "other", true}).error(), refused);
    // A label that merely begins with "main" is refused, so labels are not matched by prefix.
    EXPECT_EQ(table.check(name, {"mainx", "mainx", true}).error(), refused);
  }
  EXPECT_EQ(allowed, 98);
}

TEST(PermissionTable, RefusesWhatTheGrantLeavesOut) {
  const PermissionTable table = PermissionTable::resolved();
  // The last name differs from a granted one by its trailing space alone, so names are compared
  // without trimming; "startup_wait" has no plugin prefix at all.
  for (std::string_view command :
       {"plugin:window|set_title", "plugin:window|show", "plugin:window|set_size", "plugin:window|set_position",
        "plugin:window|set_decorations", "plugin:window|set_focus", "plugin:window|hide", "plugin:dialog|open",
        "plugin:dialog|save", "plugin:dialog|message", "plugin:dialog|ask", "plugin:updater|check",
        "plugin:updater|download_and_install", "plugin:shell|open", "startup_wait", "plugin:window|minimize "}) {
    auto result = table.check(command, kMainLocal);
    ASSERT_FALSE(result.has_value()) << command;
    EXPECT_EQ(result.error(), "Command " + std::string(command) + " not allowed by ACL");
  }
}

TEST(PermissionTable, TitleBarOperationsAreAllowed) {
  const PermissionTable table = PermissionTable::resolved();
  for (std::string_view command : {"plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close",
                                   "plugin:window|is_maximized", "plugin:window|destroy", "plugin:window|start_dragging",
                                   "plugin:window|internal_toggle_maximize", "plugin:app|version", "plugin:event|listen"}) {
    EXPECT_TRUE(table.check(command, kMainLocal).has_value()) << command;
  }
  // A name nobody handles has its own wording, distinct from the refusal by the access list.
  EXPECT_EQ(command_not_found_text("plugin:image|from_path"), "Command plugin:image|from_path not found");
}

}  // namespace
}  // namespace kestrova::desktop
