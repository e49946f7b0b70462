#pragma once

// The front end's commands as one table of data: each name with its kind,
// its argument keys in parameter order, and the columns that say whether it
// is served while starting, whether the guest may call it, whether a stale
// profile scope lets it through, and which lease its wrapper takes. Routing,
// argument reading and the tests read this table; the access check applies
// its own rules (prefixes and the guest allow-list), which the tests hold
// against the columns here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kestrova::desktop::shell {

enum class CommandKind : std::uint8_t { sync, async };

// none: the wrapper takes no lease; profile: a ProfileLease through
// profile_state::scoped_profiles; account: the lease and a copy of the
// account client through scoped_account.
enum class LeaseKind : std::uint8_t { none, profile, account };

inline constexpr std::size_t kMaxCommandKeys = 5;

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  std::array<std::string_view, kMaxCommandKeys> key_slots;
  std::size_t key_count;
  bool startup;
  bool guest;
  bool scope_exempt;
  LeaseKind lease;

  std::span<const std::string_view> keys() const { return {key_slots.data(), key_count}; }
};

inline constexpr std::size_t kCommandCount = 169;

// Every command, in the table's order (start-up commands first).
std::span<const CommandSpec> command_table();

// The entry of exactly `name` (byte for byte), or none.
const CommandSpec* find_command(std::string_view name);
std::size_t command_index(const CommandSpec& spec);

// The route groups in the order in which their rules are tried; `general`
// takes every name that no earlier rule selects.
enum class RouteGroup : std::uint8_t {
  ui_state,
  predictions,
  data_update_commerce,
  feedback,
  memory_search,
  archive,
  studio,
  goal,
  wechat_phone,
  links,
  reading,
  general,
};
inline constexpr std::size_t kRouteGroupCount = 12;

// The group whose rule selects `name` (every name selects exactly one).
RouteGroup route_group(std::string_view name);
std::string_view route_group_name(RouteGroup group);

// The member of `group` named exactly `name`, or none. A name that the
// group's rule selects but that is not a member is offered to no other group.
const CommandSpec* route_member(RouteGroup group, std::string_view name);

// The five names served in every start-up phase.
bool is_startup_command(std::string_view name);

// The eleven WeChat and phone commands.
bool is_wechat_command(std::string_view name);

// The access check's rules. The guest rule: a name beginning with
// "account_", "wechat_", "appearance_" or "update_", or one of the 28 names
// of the guest allow-list. The switch rule (also the stale-scope exemption):
// a name beginning with "account_" or "wechat_".
bool guest_exempt(std::string_view name);
bool switch_exempt(std::string_view name);
std::span<const std::string_view> guest_allow_list();

}  // namespace kestrova::desktop::shell
