#include "commands/commerce_commands.hpp"

#include <boost/asio/awaitable.hpp>

#include <stdexcept>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/account/commerce.hpp"
#include "shell/commands.hpp"
#include "shell/desktop_runtime.hpp"

namespace kestrova::desktop::commands::commerce_commands {

boost::asio::awaitable<AccountAnswer> commerce_request(window::AppHandle& app, runtime::account::AccountClient account,
                                                       nlohmann::json request) {
  auto desktop = app.state<shell::DesktopRuntime>();
  if (!desktop) throw std::logic_error("DesktopRuntime is not registered");
  auto record = runtime::commerce::read_request(request);
  if (!record) {
    co_return std::unexpected(
        shell::command_error_from_string(shell::invalid_args_text("request", "commerce_request", record.error())));
  }
  auto service = runtime::commerce::service_request(*record);
  if (!service) co_return std::unexpected(account_error_value(service.error()));
  auto reply = co_await runtime::account::request_json(desktop->workers(), std::move(account), service->method,
                                                       std::move(service->path), std::move(service->body));
  if (!reply) co_return std::unexpected(account_error_value(reply.error()));
  co_return std::move(*reply);
}

}  // namespace kestrova::desktop::commands::commerce_commands
