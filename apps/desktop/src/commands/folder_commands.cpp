// The project folder picker and the memory switch. The picker needs no
// runtime: it blocks a worker while the native dialog is open and answers
// the chosen folders' paths. The memory switch is the memory service's
// change, answered as the memory state.

#include <boost/asio/awaitable.hpp>

#include "commands/body_answers.hpp"
#include "commands/frame_answers.hpp"
#include "commands/registration.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/services/memories.hpp"

namespace kestrova::desktop::commands {

namespace {

namespace asio = boost::asio;
using shell::CommandAnswer;
using shell::CommandCall;

inline constexpr std::string_view kFolderPickerTitle = "添加项目文件夹";

asio::awaitable<CommandAnswer> folder_commands_pick(CommandCall& call) {
  auto work = [&app = call.app()]() -> CommandAnswer {
    auto chosen = app.dialogs().pick_folders(std::string(kFolderPickerTitle));
    // An entry that is not a local folder comes back as the dialog's text.
    if (!chosen) return frame::failure(std::move(chosen.error()));
    nlohmann::json paths = nlohmann::json::array();
    for (const auto& path : *chosen) paths.push_back(path.string());
    return paths;
  };
  co_return co_await answers::on_workers(call, std::move(work));
}

asio::awaitable<CommandAnswer> folder_commands_memory_set(CommandCall& call) {
  auto enabled = call.flag("enabled");
  if (!enabled) co_return std::unexpected(enabled.error());
  // The maintenance flag is the change's guard: it is cleared on every way
  // out once set, a failed session shutdown included.
  auto state = co_await runtime::memories::set_enabled(call.lease().shared_runtime(), *enabled);
  if (!state) co_return frame::failure(std::move(state.error()));
  co_return runtime::memories::reset_state_json(*state);
}

}  // namespace

void register_folder_commands(shell::CommandRegistry& registry) {
  registry.add_async("pick_project_folders", folder_commands_pick);
  registry.add_async("memory_set", folder_commands_memory_set);
}

}  // namespace kestrova::desktop::commands
