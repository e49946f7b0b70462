// The update commands' bodies in the command registry.

#include "commands/frame_answers.hpp"
#include "shell/commands.hpp"
#include "update/update_commands.hpp"

namespace kestrova::desktop::update::update_commands {

namespace {

// Created by the start-up before the gate opens; a call before that finds none.
inline constexpr std::string_view kUpdatesMissing = "更新状态尚未就绪";

shell::CommandAnswer update_status_command(shell::CommandCall& call) {
  auto updates = call.app().state<Updates>();
  if (!updates) return commands::frame::failure(std::string(kUpdatesMissing));
  return commands::frame::value_of(update_status(*updates));
}

}  // namespace

void register_update_commands(shell::CommandRegistry& registry) {
  registry.add_sync("update_status", update_status_command);
}

}  // namespace kestrova::desktop::update::update_commands
