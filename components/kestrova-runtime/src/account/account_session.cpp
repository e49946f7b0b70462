/*
 * Keeps the stored login and the service's session in agreement. persist_login_blocking() stores a
 * new token and then its profile, and undoes the login if either step fails.
 * check_session_blocking() asks the service about the stored token and refreshes, clears or falls
 * back on the local copy depending on the answer. The coroutines at the end run the same blocking
 * functions on the worker pool.
 */
#include "kestrova/runtime/account/account_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdio>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"

namespace kestrova::runtime::account {

namespace account_session {

// Ends a session on the service with its own token; the outcome is dropped.
void revoke_with(const AccountClient& client, const base::SecretText& token) {
  // Without a usable endpoint there is nowhere to send the logout, so the session is left to the
  // service.
  auto endpoint = client.service();
  if (!endpoint) return;
  (void)account_http::send(**endpoint, Method::post, "auth/logout", token.view(), std::nullopt);
}

}  // namespace account_session

// Failures of the request itself are returned unchanged; only a reply that arrived goes on to be
// parsed.
AccountResult<AccountSession> request_session_blocking(const AccountClient& client, Method method,
                                                       std::string_view path,
                                                       const std::optional<nlohmann::json>& body) {
  auto text = request_text_blocking(client, method, path, body);
  if (!text) return std::unexpected(std::move(text.error()));
  return read_reply<AccountSession>(*text, read_account_session);
}

// On success both the token and the profile are stored. On failure the new session is also
// revoked, because no token is kept here with which it could be ended later.
AccountResult<AccountSession> persist_login_blocking(const AccountClient& client, LoginResult login) {
  auto written = client.store().write(client.credential_target(), login.token.view());
  if (!written) {
    std::fprintf(stderr, "Account credential storage failed: %s\n", written.error().c_str());
    // The token is still whole here: only the session part of login is ever moved from, and only
    // on success.
    account_session::revoke_with(client, login.token);
    return std::unexpected(AccountError::local(std::string(kCredentialsNotSaved)));
  }
  // Comes after the token write, so a failure here has to remove that token again, or the next
  // check would find a login the user was told had failed.
  auto saved = save_local_blocking(client, login.session);
  if (!saved) {
    (void)client.store().remove(client.credential_target());
    account_session::revoke_with(client, login.token);
    return std::unexpected(std::move(saved.error()));
  }
  return std::move(login.session);
}

// An empty optional means signed out, which is not an error. An error means the state could not be
// settled.
AccountResult<std::optional<AccountSession>> check_session_blocking(const AccountClient& client) {
  // Tested before service(), so a setup without a service counts as signed out and does not fail.
  if (std::holds_alternative<Unconfigured>(client.service_state())) return std::optional<AccountSession>();
  auto endpoint = client.service();
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  auto token = client.credentials_blocking();
  if (!token) return std::unexpected(std::move(token.error()));
  if (!*token) return std::optional<AccountSession>();
  auto reply = account_http::send(**endpoint, Method::get, "auth/session", (*token)->view(), std::nullopt);
  // Transport failures and error replies end up in one result, so the branches below decide by
  // code alone.
  AccountResult<AccountSession> session = reply ? read_reply<AccountSession>(*reply, read_account_session)
                                                : AccountResult<AccountSession>(std::unexpected(reply.error()));
  if (session) {
    // Refreshes the local copy that the connection_failed branch reads. If the save fails, the
    // check fails too, even though the service confirmed the session.
    auto saved = save_local_blocking(client, *session);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return std::optional<AccountSession>(std::move(*session));
  }
  if (session.error().code == "session_expired") {
    // Must succeed before signed out is reported: a token left in the store would be found again
    // by the next check. The profile removal after it may fail unnoticed.
    if (!client.store().remove(client.credential_target())) {
      return std::unexpected(AccountError::local(std::string(kExpiredNotCleared)));
    }
    (void)client.store().remove(client.credential_target() + "/profile");
    return std::optional<AccountSession>();
  }
  // Offline, the last saved session stands in. With none saved, the caller gets the connection
  // error. The stored token is kept either way.
  if (session.error().code == "connection_failed") {
    auto local = load_local_blocking(client);
    if (!local) return std::unexpected(std::move(local.error()));
    if (!*local) return std::unexpected(std::move(session.error()));
    return std::move(*local);
  }
  // Any other error leaves the token and profile in place, so a passing service fault does not
  // sign the user out.
  return std::unexpected(std::move(session.error()));
}

boost::asio::awaitable<AccountResult<AccountSession>> request_session(base::WorkerPool& pool, AccountClient client,
                                                                      Method method, std::string path,
                                                                      std::optional<nlohmann::json> body) {
  // The task owns its arguments, so nothing on the worker thread refers back to the caller's
  // objects.
  auto work = [client = std::move(client), method, path = std::move(path), body = std::move(body)] {
    return request_session_blocking(client, method, path, body);
  };
  co_return co_await pool.run_blocking(std::move(work));
}

boost::asio::awaitable<AccountResult<AccountSession>> persist_login(base::WorkerPool& pool, AccountClient client,
                                                                    LoginResult login) {
  // mutable lets the task move the login out of its capture; a const capture could not be moved
  // from.
  auto work = [client = std::move(client), login = std::move(login)]() mutable {
    return persist_login_blocking(client, std::move(login));
  };
  co_return co_await pool.run_blocking(std::move(work));
}

boost::asio::awaitable<AccountResult<std::optional<AccountSession>>> check_session(base::WorkerPool& pool,
                                                                                   AccountClient client) {
  auto work = [client = std::move(client)] { return check_session_blocking(client); };
  co_return co_await pool.run_blocking(std::move(work));
}

}  // namespace kestrova::runtime::account
