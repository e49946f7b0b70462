#pragma once

// The access check that every command passes after the start-up gate, and
// the extractors that give a command body its lease on the active profile.
// All state read here belongs to RuntimeProfiles; nothing is kept.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/runtime/profiles/profiles.hpp"
#include "shell/commands.hpp"

namespace kestrova::desktop::shell {

inline constexpr std::string_view kScopeSwitched = "账户已切换，请重新操作。";
inline constexpr std::string_view kLoginRequired = "请先登录 Kestrova。";

// The front-end scope of a call: a non-empty string under `profileScope` of
// an argument object; anything else carries none.
std::optional<std::string> front_end_scope(const CommandPayload& payload);

namespace command_access {
// Pass, or the failure text. The guest rule emits "login-required".
std::expected<void, std::string> check(AppHandle& app, std::string_view name, const CommandPayload& payload);
}  // namespace command_access

namespace profile_state {
std::expected<runtime::ProfileLease, std::string> scoped_profiles(AppHandle& app, const CommandPayload& payload);

struct ScopedAccount {
  std::shared_ptr<runtime::account::AccountClient> client;
  runtime::ProfileLease lease;
};
std::expected<ScopedAccount, std::string> scoped_account(AppHandle& app, const CommandPayload& payload);

// The active profile's "preview_updates" general setting, for the update
// commands and tasks; the lease's or the load's text when it cannot be read.
std::expected<bool, std::string> preview_updates(AppHandle& app);
}  // namespace profile_state

}  // namespace kestrova::desktop::shell
