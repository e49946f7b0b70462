#include "commands/account_commands.hpp"

#include <boost/asio/awaitable.hpp>

#include <stdexcept>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/json_value.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/account/account_session.hpp"
#include "kestrova/runtime/market/data_service.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/runtime/profiles/profiles_async.hpp"
#include "shell/account_state.hpp"
#include "shell/desktop_runtime.hpp"
#include "shell/profile_state.hpp"

namespace kestrova::desktop::commands {

namespace asio = boost::asio;
namespace account = runtime::account;
using account::AccountError;
using account::AccountResult;
using account::Method;

nlohmann::json account_error_value(const AccountError& error) {
  return base::json::written(account::write_account_error(error));
}

namespace account_commands {

namespace {

template <class T>
std::shared_ptr<T> account_commands_state(window::AppHandle& app, const char* name) {
  auto state = app.state<T>();
  if (!state) throw std::logic_error(std::string(name) + " is not registered");
  return state;
}

base::WorkerPool& account_commands_workers(window::AppHandle& app) {
  return account_commands_state<shell::DesktopRuntime>(app, "DesktopRuntime")->workers();
}

AccountAnswer account_commands_refused(const AccountError& error) {
  return std::unexpected(account_error_value(error));
}

nlohmann::json account_commands_session(const account::AccountSession& session) {
  return base::json::written(account::write_account_session(session));
}

// Sends `path` with `token` (or none) and reads the reply as a LoginResult.
asio::awaitable<AccountResult<account::LoginResult>> account_commands_login_request(
    base::WorkerPool& pool, const account::AccountClient& client, std::optional<base::SecretText> token,
    std::string path, std::optional<nlohmann::json> body) {
  auto endpoint = client.service();
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto text = co_await account::request_anonymous(pool, std::move(*endpoint), std::move(token), Method::post,
                                                  std::move(path), std::move(body));
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return account::read_reply<account::LoginResult>(*text, account::read_login_result);
}

}  // namespace

asio::awaitable<AccountAnswer> send_code(window::AppHandle& app, account::AccountClient client, std::string phone) {
  auto& pool = account_commands_workers(app);
  auto endpoint = client.service();
  if (!endpoint) co_return account_commands_refused(endpoint.error());
  nlohmann::json body = nlohmann::json::object();
  body["phone"] = std::move(phone);
  auto text = co_await account::request_anonymous(pool, std::move(*endpoint), std::nullopt, Method::post,
                                                  std::string("auth/sms"), std::move(body));
  if (!text) co_return account_commands_refused(text.error());
  auto challenge = account::read_reply<account::SmsChallenge>(*text, account::read_sms_challenge);
  if (!challenge) co_return account_commands_refused(challenge.error());
  co_return base::json::written(account::write_sms_challenge(*challenge));
}

asio::awaitable<AccountAnswer> login(window::AppHandle& app, std::string challenge_id, std::string code) {
  auto sessions = account_commands_state<shell::WechatSessions>(app, "WechatSessions");
  auto& pool = account_commands_workers(app);
  // 1.
  auto guard = co_await sessions->lock.lock();
  // 2.
  auto profiles = account_commands_state<runtime::RuntimeProfiles>(app, "RuntimeProfiles");
  if (auto guest = account::require_signed_out(*profiles); !guest) co_return account_commands_refused(guest.error());
  // 3-4.
  nlohmann::json body = nlohmann::json::object();
  body["challenge_id"] = std::move(challenge_id);
  body["code"] = std::move(code);
  auto login = co_await account_commands_login_request(pool, sessions->client, std::nullopt,
                                                       std::string("auth/login"), std::move(body));
  if (!login) co_return account_commands_refused(login.error());
  // 5.
  auto session = co_await account::persist_login(pool, sessions->client, std::move(*login));
  if (!session) co_return account_commands_refused(session.error());
  // 6.
  sessions->client.set_sign_in_scan(std::nullopt);
  sessions->client.set_binding_scan(std::nullopt);
  // 7.
  auto switched = co_await shell::account_state::switch_to(app, sessions->client, session->account.id);
  if (!switched) co_return account_commands_refused(switched.error());
  // 8.
  co_return account_commands_session(*session);
}

asio::awaitable<AccountAnswer> logout(window::AppHandle& app, bool all_sessions) {
  auto sessions = account_commands_state<shell::WechatSessions>(app, "WechatSessions");
  auto& pool = account_commands_workers(app);
  // 1.
  auto guard = co_await sessions->lock.lock();
  const account::AccountClient& client = sessions->client;
  // 2. The market data service's work stopped and waited for (none
  // registered: nothing to stop).
  if (auto data = app.state<runtime::DataService>()) co_await data->restart();
  // 3. The studio's work first, as the exit ends it: an update's build
  // would otherwise hold its lease, and so the sign-out, to its end.
  co_await shell::profile_state::stop_studio_work(app);
  auto profiles = account_commands_state<runtime::RuntimeProfiles>(app, "RuntimeProfiles");
  co_await runtime::ProfilesAsync::deactivate(profiles);
  // 4-7.
  // Named, not a temporary of the co_await expression (GCC 12).
  auto sign_out = [&]() -> asio::awaitable<AccountResult<>> {
    auto token = co_await account::credentials(pool, client);
    if (!token) co_return std::unexpected(std::move(token.error()));
    if (*token) {
      auto endpoint = client.service();
      if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
      auto ended = co_await account::request_anonymous(pool, std::move(*endpoint), std::move(*token), Method::post,
                                                       std::string(all_sessions ? "auth/logout-all" : "auth/logout"));
      if (!ended && all_sessions) co_return std::unexpected(std::move(ended.error()));
    }
    const bool removed = co_await pool.run_blocking([&] { return client.store().remove(client.credential_target()); });
    if (!removed) co_return std::unexpected(AccountError::local(std::string(kCredentialNotRemoved)));
    // 8.
    co_await pool.run_blocking([&] { (void)client.store().remove(client.credential_target() + "/profile"); });
    co_return AccountResult<>();
  };
  auto signed_out = co_await sign_out();
  if (!signed_out) {
    // The runtime is shut down already: the account's again while its
    // sign-in still holds, else the guest's.
    auto checked = co_await account::check_session(pool, client);
    std::optional<std::string> account_id;
    if (checked && *checked) account_id = (*checked)->account.id;
    auto switched = co_await shell::account_state::switch_to(app, client, account_id);
    if (!switched) co_return account_commands_refused(switched.error());
    co_return account_commands_refused(signed_out.error());
  }
  // 9.
  sessions->client.set_sign_in_scan(std::nullopt);
  sessions->client.set_binding_scan(std::nullopt);
  // 10.
  auto switched = co_await shell::account_state::switch_to(app, client, std::nullopt);
  if (!switched) co_return account_commands_refused(switched.error());
  // 11.
  co_return nlohmann::json(nullptr);
}

asio::awaitable<AccountAnswer> current(window::AppHandle& app) {
  auto sessions = account_commands_state<shell::WechatSessions>(app, "WechatSessions");
  auto& pool = account_commands_workers(app);
  // 1.
  auto guard = co_await sessions->lock.lock();
  // 2-3.
  auto checked = co_await account::check_session(pool, sessions->client);
  if (!checked) co_return account_commands_refused(checked.error());
  // 4.
  std::optional<std::string> account_id;
  if (*checked) account_id = (*checked)->account.id;
  auto switched = co_await shell::account_state::switch_to(app, sessions->client, account_id);
  if (!switched) co_return account_commands_refused(switched.error());
  // 5.
  if (!*checked) co_return nlohmann::json(nullptr);
  co_return account_commands_session(**checked);
}

asio::awaitable<AccountAnswer> refresh(window::AppHandle& app) {
  auto sessions = account_commands_state<shell::WechatSessions>(app, "WechatSessions");
  auto& pool = account_commands_workers(app);
  // 1.
  auto guard = co_await sessions->lock.lock();
  // 2.
  auto token = co_await account::credentials(pool, sessions->client);
  if (!token) co_return account_commands_refused(token.error());
  if (!*token) co_return account_commands_refused(AccountError::local(std::string(kSignInRequired)));
  // 3-4.
  auto login = co_await account_commands_login_request(pool, sessions->client, std::move(*token),
                                                       std::string("auth/session/refresh"), std::nullopt);
  if (!login) co_return account_commands_refused(login.error());
  // 5.
  auto session = co_await account::persist_login(pool, sessions->client, std::move(*login));
  if (!session) co_return account_commands_refused(session.error());
  // 6.
  co_return account_commands_session(*session);
}

}  // namespace account_commands
}  // namespace kestrova::desktop::commands
