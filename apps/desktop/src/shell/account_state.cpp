/*
 * Builds the account client from the host's variables, registers it with the application, and
 * moves the active profile between an account and the guest. load_client only gathers inputs and
 * leaves the reading to load_service_config. switch_to reports both kinds of switch failure as an
 * AccountError and falls back to the guest when an account cannot be opened.
 */
#include "shell/account_state.hpp"

#include <boost/asio/awaitable.hpp>

#include "shell/host.hpp"
#include "shell/profile_state.hpp"

namespace kestrova::desktop::shell::account_state {

namespace fs = std::filesystem;

runtime::account::AccountClient load_client(const DesktopHost& host, std::string instance,
                                            const fs::path& program_folder,
                                            runtime::credential_store::CredentialStore* store) {
  const auto address = host.text_variable("KESTROVA_SERVER_URL");
  auto path_variable = [&](std::string_view name) -> std::optional<fs::path> {
    // An unset `host.variable` counts as an unset variable, since calling an empty function would
    // throw. A variable set to empty text still yields a path, an empty one.
    auto value = host.variable ? host.variable(name) : std::nullopt;
    if (!value) return std::nullopt;
    return fs::path(*value);
  };
  const auto ca_file = path_variable("KESTROVA_SERVER_CA_FILE");
  const auto settings_file =
      runtime::account::choose_settings_file(path_variable("KESTROVA_ENV_FILE"), program_folder);
  const runtime::account::EnvironmentVariables environment = host.environment.variables();
  return runtime::account::load_service_config(std::move(instance), settings_file, address, ca_file, environment,
                                               store);
}

void register_client(window::AppHandle& app, const runtime::account::AccountClient& client) {
  app.manage(std::make_shared<runtime::account::AccountClient>(client));
  app.manage(std::make_shared<WechatSessions>(client));
}

// `app` and `client` are references, so the caller keeps both alive until the awaitable has
// finished.
boost::asio::awaitable<runtime::account::AccountResult<>> switch_to(window::AppHandle& app,
                                                                    const runtime::account::AccountClient& client,
                                                                    std::optional<std::string> account_id) {
  using runtime::account::AccountError;
  if (!account_id) {
    auto guest = co_await profile_state::switch_profile(app, nullptr, std::nullopt);
    if (!guest) co_return std::unexpected(AccountError{guest.error().code, guest.error().message, 0});
    co_return runtime::account::AccountResult<>();
  }
  auto switched = co_await profile_state::switch_profile(
      app, std::make_shared<runtime::account::AccountClient>(client), std::move(account_id));
  if (switched) co_return runtime::account::AccountResult<>();
  AccountError failure{switched.error().code, switched.error().message, 0};
  auto guest = co_await profile_state::switch_profile(app, nullptr, std::nullopt);
  // When the fallback fails too, its error takes the place of the account's, which is dropped.
  if (!guest) co_return std::unexpected(AccountError{guest.error().code, guest.error().message, 0});
  co_return std::unexpected(std::move(failure));
}

}  // namespace kestrova::desktop::shell::account_state
