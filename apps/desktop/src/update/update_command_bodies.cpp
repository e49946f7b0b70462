// The update commands' bodies in the command registry.

#include "commands/frame_answers.hpp"
#include "shell/commands.hpp"
#include "update/update_commands.hpp"
#include "update/update_operations.hpp"

#include <boost/asio/awaitable.hpp>

namespace kestrova::desktop::update::update_commands {

namespace {

// Created by the start-up before the gate opens; a call before that finds none.
inline constexpr std::string_view kUpdatesMissing = "更新状态尚未就绪";

shell::CommandAnswer update_status_command(shell::CommandCall& call) {
  auto updates = call.app().state<Updates>();
  if (!updates) return commands::frame::failure(std::string(kUpdatesMissing));
  return commands::frame::value_of(update_status(*updates));
}

boost::asio::awaitable<shell::CommandAnswer> update_check_command(shell::CommandCall& call) {
  auto manual = call.flag("manual");
  if (!manual) co_return std::unexpected(std::move(manual.error()));
  auto updates = call.app().state<Updates>();
  if (!updates) co_return commands::frame::failure(std::string(kUpdatesMissing));
  auto outcome = co_await run_check(call.app(), *updates, *manual);
  if (!outcome) co_return commands::frame::failure(std::move(outcome.error()));
  co_return nlohmann::json(std::move(*outcome));
}

boost::asio::awaitable<shell::CommandAnswer> update_download_command(shell::CommandCall& call) {
  auto updates = call.app().state<Updates>();
  if (!updates) co_return commands::frame::failure(std::string(kUpdatesMissing));
  auto outcome = co_await download_update(call.app(), *updates);
  if (!outcome) co_return commands::frame::failure(std::move(outcome.error()));
  co_return nlohmann::json(nullptr);
}

}  // namespace

void register_update_commands(shell::CommandRegistry& registry) {
  registry.add_sync("update_status", update_status_command);
  registry.add_async("update_check", update_check_command);
  registry.add_async("update_download", update_download_command);
}

}  // namespace kestrova::desktop::update::update_commands
