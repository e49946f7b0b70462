#pragma once

// The account commands: the phone sign-in (code, sign-in), the sign-out, the
// current account and the session refresh. Each answers its value as JSON,
// or the AccountError object ({"code", "message", "retry_after_seconds"}).
// Every command but `account_send_code` holds `WechatSessions` from its first
// step to its answer; the sign-in and sign-out switch the runtime profile
// with the locked client.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/runtime/account/account_records.hpp"
#include "window/shell.hpp"

namespace kestrova::runtime::account {
class AccountClient;
}

namespace kestrova::desktop::commands {

using AccountAnswer = std::expected<nlohmann::json, nlohmann::json>;

// The AccountError as the front end gets it.
nlohmann::json account_error_value(const runtime::account::AccountError& error);

namespace account_commands {

inline constexpr std::string_view kSignInRequired = "请先登录。";
inline constexpr std::string_view kCredentialNotRemoved = "服务端会话已退出，本机凭据清理失败，请重试。";

// POST "auth/sms" with the phone as given; the SmsChallenge.
base::Awaitable<AccountAnswer> send_code(window::AppHandle& app, runtime::account::AccountClient account,
                                         std::string phone);
// POST "auth/login"; the AccountSession, stored, then the account's runtime.
base::Awaitable<AccountAnswer> login(window::AppHandle& app, std::string challenge_id, std::string code);
// The service session ended (all of the account's with `all_sessions`),
// the stored sign-in removed, the guest's runtime; null.
base::Awaitable<AccountAnswer> logout(window::AppHandle& app, bool all_sessions);
// The stored sign-in checked; the runtime brought in line; the session or null.
base::Awaitable<AccountAnswer> current(window::AppHandle& app);
// POST "auth/session/refresh"; the renewed AccountSession, stored.
base::Awaitable<AccountAnswer> refresh(window::AppHandle& app);

}  // namespace account_commands
}  // namespace kestrova::desktop::commands
