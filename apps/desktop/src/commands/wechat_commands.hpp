#pragma once

// The WeChat commands: the sign-in by scan (start, poll, cancel, the SMS code
// of a scan that needs a phone, completion), the binding of a WeChat identity
// to the signed-in account (start, poll, bind, cancel) and the binding of a
// phone number. All but `phone_bind_code` hold `WechatSessions` from their
// first step to their answer; the pending scans live in its client copy, and
// a scan's proof never leaves the desktop.

#include <optional>
#include <string>

#include "commands/account_commands.hpp"

namespace kestrova::desktop::commands::wechat_commands {

base::Awaitable<AccountAnswer> wechat_start(window::AppHandle& app, bool fresh);
base::Awaitable<AccountAnswer> wechat_poll(window::AppHandle& app, std::string id);
base::Awaitable<AccountAnswer> wechat_cancel(window::AppHandle& app, std::string id);
base::Awaitable<AccountAnswer> wechat_send_code(window::AppHandle& app, std::string id, std::string phone);
base::Awaitable<AccountAnswer> wechat_complete(window::AppHandle& app, std::string id, std::string action,
                                               std::optional<std::string> challenge_id,
                                               std::optional<std::string> code);

base::Awaitable<AccountAnswer> identity_wechat_start(window::AppHandle& app);
base::Awaitable<AccountAnswer> identity_wechat_poll(window::AppHandle& app, std::string id);
base::Awaitable<AccountAnswer> identity_wechat_bind(window::AppHandle& app, std::string id);
base::Awaitable<AccountAnswer> identity_wechat_cancel(window::AppHandle& app, std::string id);

// `account` is the copy handed out with the command's lease.
base::Awaitable<AccountAnswer> phone_bind_code(window::AppHandle& app, runtime::account::AccountClient account,
                                               std::string phone);
base::Awaitable<AccountAnswer> phone_bind(window::AppHandle& app, std::string challenge_id, std::string code);

}  // namespace kestrova::desktop::commands::wechat_commands
