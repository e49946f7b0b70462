// Starting a terminal: the shell of the general settings, found as the
// open-with look-up finds it, in the working folder of a thread or
// workspace, on an engine of its own (the runtime's terminals::start). The
// lease is held for the whole start, engine launch included; the terminal
// itself holds none.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/frame_answers.hpp"
#include "commands/registration.hpp"
#include "commands/terminal_start_command.hpp"
#include "input/launcher.hpp"
#include "input/open_with.hpp"
#include "kestrova/runtime/profiles/general_settings.hpp"
#include "kestrova/runtime/projects/projects.hpp"
#include "kestrova/runtime/services/terminals.hpp"

namespace kestrova::desktop::commands {

namespace terminal_shells {

std::expected<std::vector<std::string>, std::string> resolve_shell(std::string_view setting,
                                                                   const input::open_with::ProgramSearch& search) {
  // 1. Detection first: a name no program matches is "not installed".
  auto program = input::open_with::find_program(setting, search);
  if (!program) {
    // PowerShell may be installed without a line in the shells file.
    if (setting == "powershell") {
      if (auto pwsh = input::open_with::find_on_path("pwsh", search)) return std::vector<std::string>{pwsh->string(), "-NoLogo"};
    }
    // Without PowerShell the stored default opens the user's login shell, so
    // a new user's first terminal opens; "wsl" is the login shell here.
    if (setting == "powershell" || setting == "wsl") {
      if (auto shell = input::open_with::listed_login_shell(search)) return std::vector<std::string>{shell->string()};
    }
    return std::unexpected(std::string(runtime::terminals::kShellMissing));
  }
  // 2-3.
  std::vector<std::string> command{program->string()};
  if (setting == "powershell") {
    command.emplace_back("-NoLogo");
  } else if (setting == "cmd") {
    command.emplace_back("/D");
    command.emplace_back("/Q");
  } else if (setting == "git_bash") {
    command.emplace_back("--login");
    command.emplace_back("-i");
  } else if (setting != "wsl") {
    return std::unexpected(std::string(runtime::terminals::kShellInvalid));
  }
  return command;
}

}  // namespace terminal_shells

namespace {

using shell::CommandAnswer;
using shell::CommandCall;

base::Awaitable<CommandAnswer> terminal_start(CommandCall& call) {
  // 1.
  auto thread = call.optional_text("thread");
  if (!thread) co_return std::unexpected(thread.error());
  auto workspace = call.text("workspace");
  if (!workspace) co_return std::unexpected(workspace.error());
  auto cols = call.record<std::uint16_t>("cols");
  if (!cols) co_return std::unexpected(cols.error());
  auto rows = call.record<std::uint16_t>("rows");
  if (!rows) co_return std::unexpected(rows.error());
  auto runtime = call.lease().shared_runtime();
  // 2.
  auto settings = runtime::general_settings::load(*runtime);
  if (!settings) co_return frame::failure(std::move(settings.error()));
  // 3.
  auto command = terminal_shells::resolve_shell(settings->terminal_shell, input::launcher::program_search(call.app()));
  if (!command) co_return frame::failure(std::move(command.error()));
  // 4.
  auto directory = runtime::workspace_paths::open_directory(*runtime, *thread, *workspace);
  if (!directory) co_return frame::failure(std::move(directory.error()));
  // 5.
  if (auto size = runtime::terminals::validate_size(*cols, *rows); !size) co_return frame::failure(size.error());
  // 6-17.
  co_return frame::answer(
      co_await runtime::terminals::start(runtime, std::move(*command), std::move(*directory), *cols, *rows));
}

}  // namespace

void register_terminal_start_command(shell::CommandRegistry& registry) { registry.add_async("terminal_start", terminal_start); }

}  // namespace kestrova::desktop::commands
