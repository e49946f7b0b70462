/*
 * Decides whether a command may run against the active profile, and gives command bodies a lease
 * on that profile. check tests by name and scope before the body runs, but holds nothing
 * afterwards. The profile_state functions therefore take a lease and, where they receive a
 * payload, compare the scope once more.
 */
#include "shell/command_access.hpp"

#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/profiles/general_settings.hpp"
#include "shell/events.hpp"

namespace kestrova::desktop::shell {

std::optional<std::string> front_end_scope(const CommandPayload& payload) {
  if (payload.bytes || !payload.json.is_object()) return std::nullopt;
  auto it = payload.json.find("profileScope");
  if (it == payload.json.end() || !it->is_string()) return std::nullopt;
  std::string scope = it->get<std::string>();
  if (scope.empty()) return std::nullopt;
  return scope;
}

namespace command_access {

// The first rule that fails decides the answer. A guest call that carries an old account's scope
// is told that the account switched, and "login-required" is not emitted, because the scope rule
// comes before the guest rule. A call without a scope skips the comparison.
std::expected<void, std::string> check(AppHandle& app, std::string_view name, const CommandPayload& payload) {
  // 1.
  auto profiles = app.state<runtime::RuntimeProfiles>();
  if (!profiles) return std::unexpected(std::string(runtime::kNoActiveRuntime));
  // 2.
  if (auto scope = front_end_scope(payload); scope && *scope != profiles->scope() && !switch_exempt(name)) {
    return std::unexpected(std::string(kScopeSwitched));
  }
  // 3.
  if (!guest_exempt(name) && profiles->scope() == runtime::kGuestScope) {
    events::login_required(app);
    return std::unexpected(std::string(kLoginRequired));
  }
  // 4.
  if (profiles->is_switching() && !switch_exempt(name)) return std::unexpected(std::string(runtime::kLeaseSwitching));
  // 5.
  return {};
}

}  // namespace command_access

namespace profile_state {

std::expected<runtime::ProfileLease, std::string> scoped_profiles(AppHandle& app, const CommandPayload& payload) {
  auto profiles = app.state<runtime::RuntimeProfiles>();
  if (!profiles) return std::unexpected(std::string(runtime::kNoActiveRuntime));
  const auto scope = front_end_scope(payload);
  // The lease is taken before the scope is compared, so a switch completed between check and this
  // point is still noticed.
  auto lease = profiles->lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  // The lease is released on return when the scope is stale.
  if (scope && *scope != profiles->scope()) return std::unexpected(std::string(kScopeSwitched));
  return std::move(*lease);
}

std::expected<ScopedAccount, std::string> scoped_account(AppHandle& app, const CommandPayload& payload) {
  auto profiles = app.state<runtime::RuntimeProfiles>();
  if (!profiles) return std::unexpected(std::string(runtime::kNoActiveRuntime));
  const auto scope = front_end_scope(payload);
  auto lease = profiles->lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  // No client is registered while the account service is not configured.
  auto client = app.state<runtime::account::AccountClient>();
  if (!client) return std::unexpected(std::string(runtime::kAccountClientMissing));
  // The caller gets its own client object, separate from the registered one.
  auto copy = std::make_shared<runtime::account::AccountClient>(*client);
  if (scope && *scope != profiles->scope()) return std::unexpected(std::string(kScopeSwitched));
  return ScopedAccount{std::move(copy), std::move(*lease)};
}

// No payload comes in, so no scope is compared. The outer result tells whether the setting could
// be read; a caller must look at the contained bool for the setting itself.
std::expected<bool, std::string> preview_updates(AppHandle& app) {
  auto profiles = app.state<runtime::RuntimeProfiles>();
  if (!profiles) return std::unexpected(std::string(runtime::kNoActiveRuntime));
  auto lease = profiles->lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  // `lease` stays in scope until the function returns, so it is held throughout the load.
  auto settings = runtime::general_settings::load(lease->runtime());
  if (!settings) return std::unexpected(std::move(settings.error()));
  return settings->preview_updates;
}

}  // namespace profile_state

}  // namespace kestrova::desktop::shell
