// The start-up commands and profile_scope.

#include <boost/asio/awaitable.hpp>

#include "commands/registration.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "shell/startup.hpp"

namespace kestrova::desktop::commands {

namespace asio = boost::asio;

// `startup_wait` is added as async because it suspends until the start-up wait returns. The other
// two answer directly from a plain function call, so they are added as sync commands.
void register_startup_commands(shell::CommandRegistry& registry) {
  registry.add_async("startup_wait", [](shell::CommandCall& call) -> asio::awaitable<shell::CommandAnswer> {
    auto waited = co_await shell::startup_wait(call.app());
    // The start-up functions fail with a plain string, which has to become a command error before
    // it can be the unexpected side of a CommandAnswer.
    if (!waited) co_return std::unexpected(shell::command_error_from_string(std::move(waited.error())));
    co_return std::move(*waited);
  });
  registry.add_sync("startup_status", [](shell::CommandCall& call) -> shell::CommandAnswer {
    return shell::startup_status(call.app());
  });
  registry.add_sync("startup_restart", [](shell::CommandCall& call) -> shell::CommandAnswer {
    if (auto restarted = shell::startup_restart(call.app()); !restarted) {
      return std::unexpected(shell::command_error_from_string(std::move(restarted.error())));
    }
    // A restart has no result of its own, so success is answered as JSON null.
    return nlohmann::json(nullptr);
  });
}

void register_profile_commands(shell::CommandRegistry& registry) {
  registry.add_sync("profile_scope", [](shell::CommandCall& call) -> shell::CommandAnswer {
    auto profiles = call.app().state<runtime::RuntimeProfiles>();
    // The profiles are looked up on each call, and an empty pointer becomes the error text
    // kNoActiveRuntime instead of being dereferenced below.
    if (!profiles) return std::unexpected(shell::command_error_from_string(std::string(runtime::kNoActiveRuntime)));
    return profiles->scope();
  });
}

}  // namespace kestrova::desktop::commands
