// The account, WeChat, phone binding and commerce commands in the command
// table: each reads its arguments in parameter order and hands them to its
// body; a refused argument answers the window shell's text.

#include <boost/asio/awaitable.hpp>

#include <stdexcept>

#include "commands/account_commands.hpp"
#include "commands/commerce_commands.hpp"
#include "commands/registration.hpp"
#include "commands/wechat_commands.hpp"
#include "kestrova/runtime/account/account.hpp"

namespace kestrova::desktop::commands {

namespace asio = boost::asio;
using shell::CommandAnswer;
using shell::CommandCall;

namespace {

// `fresh`: absent or null is false.
shell::Argument<bool> account_registration_fresh(const CommandCall& call) {
  const auto& arguments = call.payload().json;
  if (!arguments.is_object() || !arguments.contains("fresh") || arguments["fresh"].is_null()) return false;
  return call.flag("fresh");
}

// The client copy that the wrapper handed out with the lease.
const runtime::account::AccountClient& account_registration_client(const CommandCall& call) {
  if (!call.account()) throw std::logic_error("the command has no account client");
  return *call.account();
}

}  // namespace

void register_account_commands(shell::CommandRegistry& registry) {
  registry.add_async("account_send_code", [](CommandCall& call) -> asio::awaitable<CommandAnswer> {
    auto phone = call.text("phone");
    if (!phone) co_return std::unexpected(phone.error());
    auto client = call.app().state<runtime::account::AccountClient>();
    if (!client) throw std::logic_error("AccountClient is not registered");
    co_return co_await account_commands::send_code(call.app(), *client, std::move(*phone));
  });
  registry.add_async("account_login", [](CommandCall& call) -> asio::awaitable<CommandAnswer> {
    auto challenge = call.text("challengeId");
    if (!challenge) co_return std::unexpected(challenge.error());
    auto code = call.text("code");
    if (!code) co_return std::unexpected(code.error());
    co_return co_await account_commands::login(call.app(), std::move(*challenge), std::move(*code));
  });
  registry.add_async("account_logout", [](CommandCall& call) -> asio::awaitable<CommandAnswer> {
    auto all = call.flag("allSessions");
    if (!all) co_return std::unexpected(all.error());
    co_return co_await account_commands::logout(call.app(), *all);
  });
  registry.add_async("account_current", [](CommandCall& call) -> asio::awaitable<CommandAnswer> {
    co_return co_await account_commands::current(call.app());
  });
  registry.add_async("account_refresh", [](CommandCall& call) -> asio::awaitable<CommandAnswer> {
    co_return co_await account_commands::refresh(call.app());
  });
}

void register_wechat_commands(shell::CommandRegistry& registry) {
  registry.add_async("wechat_start", [](CommandCall& call) -> asio::awaitable<CommandAnswer> {
    auto fresh = account_registration_fresh(call);
    if (!fresh) co_return std::unexpected(fresh.error());
    co_return co_await wechat_commands::wechat_start(call.app(), *fresh);
  });
  registry.add_async("wechat_poll", [](CommandCall& call) -> asio::awaitable<CommandAnswer> {
    auto id = call.text("id");
    if (!id) co_return std::unexpected(id.error());
    co_return co_await wechat_commands::wechat_poll(call.app(), std::move(*id));
  });
  registry.add_async("wechat_cancel", [](CommandCall& call) -> asio::awaitable<CommandAnswer> {
    auto id = call.text("id");
    if (!id) co_return std::unexpected(id.error());
    co_return co_await wechat_commands::wechat_cancel(call.app(), std::move(*id));
  });
  registry.add_async("wechat_complete", [](CommandCall& call) -> asio::awaitable<CommandAnswer> {
    auto id = call.text("id");
    if (!id) co_return std::unexpected(id.error());
    auto action = call.text("action");
    if (!action) co_return std::unexpected(action.error());
    auto challenge = call.optional_text("challengeId");
    if (!challenge) co_return std::unexpected(challenge.error());
    auto code = call.optional_text("code");
    if (!code) co_return std::unexpected(code.error());
    co_return co_await wechat_commands::wechat_complete(call.app(), std::move(*id), std::move(*action),
                                                        std::move(*challenge), std::move(*code));
  });
  registry.add_async("wechat_send_code", [](CommandCall& call) -> asio::awaitable<CommandAnswer> {
    auto id = call.text("id");
    if (!id) co_return std::unexpected(id.error());
    auto phone = call.text("phone");
    if (!phone) co_return std::unexpected(phone.error());
    co_return co_await wechat_commands::wechat_send_code(call.app(), std::move(*id), std::move(*phone));
  });
  registry.add_async("identity_wechat_start", [](CommandCall& call) -> asio::awaitable<CommandAnswer> {
    co_return co_await wechat_commands::identity_wechat_start(call.app());
  });
  registry.add_async("identity_wechat_poll", [](CommandCall& call) -> asio::awaitable<CommandAnswer> {
    auto id = call.text("id");
    if (!id) co_return std::unexpected(id.error());
    co_return co_await wechat_commands::identity_wechat_poll(call.app(), std::move(*id));
  });
  registry.add_async("identity_wechat_bind", [](CommandCall& call) -> asio::awaitable<CommandAnswer> {
    auto id = call.text("id");
    if (!id) co_return std::unexpected(id.error());
    co_return co_await wechat_commands::identity_wechat_bind(call.app(), std::move(*id));
  });
  registry.add_async("identity_wechat_cancel", [](CommandCall& call) -> asio::awaitable<CommandAnswer> {
    auto id = call.text("id");
    if (!id) co_return std::unexpected(id.error());
    co_return co_await wechat_commands::identity_wechat_cancel(call.app(), std::move(*id));
  });
  registry.add_async("phone_bind", [](CommandCall& call) -> asio::awaitable<CommandAnswer> {
    auto challenge = call.text("challengeId");
    if (!challenge) co_return std::unexpected(challenge.error());
    auto code = call.text("code");
    if (!code) co_return std::unexpected(code.error());
    co_return co_await wechat_commands::phone_bind(call.app(), std::move(*challenge), std::move(*code));
  });
  registry.add_async("phone_bind_code", [](CommandCall& call) -> asio::awaitable<CommandAnswer> {
    auto phone = call.text("phone");
    if (!phone) co_return std::unexpected(phone.error());
    co_return co_await wechat_commands::phone_bind_code(call.app(), account_registration_client(call),
                                                         std::move(*phone));
  });
}

void register_commerce_commands(shell::CommandRegistry& registry) {
  registry.add_async("commerce_request", [](CommandCall& call) -> asio::awaitable<CommandAnswer> {
    auto request = call.value("request");
    if (!request) co_return std::unexpected(request.error());
    co_return co_await commerce_commands::commerce_request(call.app(), account_registration_client(call),
                                                           std::move(*request));
  });
}

}  // namespace kestrova::desktop::commands
