// The command table against its rules: the columns that the access check
// derives from prefixes and the allow-list, the counts, the routing, and the
// front end's contract file.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "kestrova/base/json.hpp"
#include "shell/command_table.hpp"

namespace kestrova::desktop::shell {
namespace {

// One pass over the table recomputes the derived columns and tallies as it goes; the totals are
// compared after the loop. Adding a command or changing a flag therefore means changing the
// matching totals here too. A command counts as either sync or async, so 52 + 117 = 169 is also
// the size the table must have.
TEST(CommandTable, TheRulesGiveExactlyTheGuestAndScopeColumns) {
  std::size_t guests = 0, exempt = 0, sync = 0, async = 0, leases = 0, accounts = 0, startup = 0;
  std::set<std::string_view> names;
  for (const CommandSpec& spec : command_table()) {
    // The second member of insert's result is false for a name already in the set, so a repeated
    // command fails here.
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    EXPECT_EQ(spec.guest, is_startup_command(spec.name) || guest_exempt(spec.name)) << spec.name;
    EXPECT_EQ(spec.scope_exempt, is_startup_command(spec.name) || switch_exempt(spec.name)) << spec.name;
    EXPECT_EQ(spec.startup, is_startup_command(spec.name)) << spec.name;
    // This compares addresses, not contents: the lookup has to return the table's own entry rather
    // than a copy.
    EXPECT_EQ(find_command(spec.name), &spec);
    EXPECT_GE(spec.name.size(), 4u);
    EXPECT_LE(spec.name.size(), 29u);
    guests += spec.guest;
    exempt += spec.scope_exempt;
    startup += spec.startup;
    (spec.kind == CommandKind::sync ? sync : async) += 1;
    // Other lease kinds are not tallied: 115 profile and 5 account leases leave 49 of the 169
    // commands with neither.
    leases += spec.lease == LeaseKind::profile;
    accounts += spec.lease == LeaseKind::account;
  }
  EXPECT_EQ(command_table().size(), kCommandCount);
  EXPECT_EQ(guests, 49u);
  EXPECT_EQ(exempt, 15u);
  EXPECT_EQ(startup, 5u);
  EXPECT_EQ(sync, 52u);
  EXPECT_EQ(async, 117u);
  EXPECT_EQ(leases, 115u);
  EXPECT_EQ(accounts, 5u);
  // Every allow-listed name is a command of the table.
  for (std::string_view name : guest_allow_list()) EXPECT_NE(find_command(name), nullptr) << name;
}

TEST(CommandTable, EachNameReachesOnlyTheGroupItsRuleSelects) {
  // The sizes add up to 164, which is the 169 commands less the 5 start-up commands that the loop
  // skips.
  const std::map<RouteGroup, std::size_t> sizes{
      {RouteGroup::ui_state, 2},      {RouteGroup::predictions, 2}, {RouteGroup::data_update_commerce, 13},
      {RouteGroup::feedback, 4},      {RouteGroup::memory_search, 5}, {RouteGroup::archive, 3},
      {RouteGroup::studio, 26},       {RouteGroup::goal, 1},        {RouteGroup::wechat_phone, 11},
      {RouteGroup::links, 18},        {RouteGroup::reading, 3},     {RouteGroup::general, 76},
  };
  std::map<RouteGroup, std::size_t> counted;
  for (const CommandSpec& spec : command_table()) {
    if (spec.startup) continue;
    const RouteGroup own = route_group(spec.name);
    ++counted[own];
    // Asking every group for the name shows that its own group gives the table entry and the
    // others give null. The cast needs the RouteGroup values to run from 0 to kRouteGroupCount - 1
    // without gaps.
    for (std::size_t g = 0; g < kRouteGroupCount; ++g) {
      const auto group = static_cast<RouteGroup>(g);
      EXPECT_EQ(route_member(group, spec.name), group == own ? &spec : nullptr)
          << spec.name << " in " << route_group_name(group);
    }
  }
  // A group that no command reaches has no key in the counted map, so the comparison fails for it
  // as well as for a wrong count.
  EXPECT_EQ(counted, sizes);
  // A name a rule selects but no member of its group names no command.
  for (std::string_view name : {"goal_x", "data_", "reading_list", "Submit", "submit ", "studio_x"}) {
    // The name is routed first and then looked up in the selected group, so a matching prefix
    // alone is not enough. The capital and the trailing space must not be folded away.
    EXPECT_EQ(route_member(route_group(name), name), nullptr) << name;
  }
  EXPECT_EQ(route_group("identity_wechat_poll"), RouteGroup::wechat_phone);
  EXPECT_EQ(route_group("wechat_x"), RouteGroup::general);
}

TEST(CommandTable, TheFrontEndContractHoldsEveryNameWithItsKeys) {
  std::ifstream in(std::string(KESTROVA_SOURCE_DIR) + "/apps/desktop/frontend/contract/commands.json",
                   std::ios::binary);
  // The empty braces are the end-of-stream iterator. A file that cannot be opened gives an empty
  // text here, not an exception.
  const std::string text(std::istreambuf_iterator<char>(in), {});
  auto contract = base::json::read<nlohmann::json>(text);
  ASSERT_TRUE(contract.has_value());
  ASSERT_TRUE(contract->contains("commands"));
  const nlohmann::json& commands = (*contract)["commands"];
  // Equal sizes, together with the check below that each table name is present, leave no room for
  // extra names in the contract.
  EXPECT_EQ(commands.size(), kCommandCount);
  for (const CommandSpec& spec : command_table()) {
    ASSERT_TRUE(commands.contains(spec.name)) << spec.name;
    // keys() is called twice, so both calls must refer to the same storage. The vectors are
    // compared in order, so reordering keys on one side fails.
    std::vector<std::string> keys(spec.keys().begin(), spec.keys().end());
    EXPECT_EQ(commands[std::string(spec.name)].get<std::vector<std::string>>(), keys) << spec.name;
  }
}

}  // namespace
}  // namespace kestrova::desktop::shell
