#pragma once

// The signed-in session: the session request with the stored sign-in, the
// storing of a newly issued sign-in, and the check of the stored one with the
// service (cleared when the service says it expired, the saved account when
// the service cannot be reached).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/runtime/account/account.hpp"

namespace kestrova::base {
class WorkerPool;
}

namespace kestrova::runtime::account {

inline constexpr std::string_view kCredentialsNotSaved = "无法保存登录凭据，请重新登录。";
inline constexpr std::string_view kExpiredNotCleared = "无法清除已失效的登录凭据。";

// One request with the stored sign-in whose reply is an AccountSession.
AccountResult<AccountSession> request_session_blocking(const AccountClient& client, Method method,
                                                       std::string_view path,
                                                       const std::optional<nlohmann::json>& body = std::nullopt);

// Stores a new sign-in: the token, then the local account record. When the
// token cannot be stored, or the record cannot be saved (the token is then
// removed again), the new session is revoked on the service with its own
// token, so no session stays open that no stored token can end.
AccountResult<AccountSession> persist_login_blocking(const AccountClient& client, LoginResult login);

// The stored sign-in checked with "auth/session": none when not configured or
// nothing is stored (no request); the session (its record saved); after an
// expired session none, both credentials removed; without a connection the
// saved record, or the connection error when there is none.
AccountResult<std::optional<AccountSession>> check_session_blocking(const AccountClient& client);

base::Awaitable<AccountResult<AccountSession>> request_session(base::WorkerPool& pool, AccountClient client,
                                                               Method method, std::string path,
                                                               std::optional<nlohmann::json> body = std::nullopt);
base::Awaitable<AccountResult<AccountSession>> persist_login(base::WorkerPool& pool, AccountClient client,
                                                             LoginResult login);
base::Awaitable<AccountResult<std::optional<AccountSession>>> check_session(base::WorkerPool& pool,
                                                                            AccountClient client);

}  // namespace kestrova::runtime::account
