/*
 * Connects six named studio commands to the functions that carry them out, turning each result
 * into a command answer through commands::frame. Quick reads and records run as plain handlers,
 * update checks and installs as coroutines, and blocking work as jobs for a worker. Handlers that
 * take arguments read them first and return the argument's error before any studio work starts.
 */
#include "studio/studio_commands.hpp"

#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/frame_answers.hpp"
#include "studio/studio_idle.hpp"
#include "studio/studio_online.hpp"
#include "studio/studio_retry.hpp"
#include "studio/studio_runtime.hpp"

namespace kestrova::desktop::studio {

namespace {

using shell::CommandAnswer;
using shell::CommandCall;

inline constexpr std::string_view kStudioMissing = "研究工作台尚未就绪";

CommandAnswer studio_status_command(CommandCall& call) {
  auto studio = call.app().state<Studio>();
  if (!studio) return commands::frame::failure(std::string(kStudioMissing));
  return commands::frame::value_of(studio_runtime::status(*studio));
}

CommandAnswer studio_view_command(CommandCall& call) {
  auto id = call.text("id");
  if (!id) return std::unexpected(id.error());
  auto mounted = call.flag("mounted");
  if (!mounted) return std::unexpected(mounted.error());
  return commands::frame::answer(studio_idle::set_view_mounted(call.app(), *id, *mounted));
}

// The job runs after this handler has returned, so it captures the shared runtime by value to keep
// its own hold on it. The call itself must not be captured: only the app reference and the runtime
// go along.
std::expected<shell::WorkerJob, nlohmann::json> studio_online_status_command(CommandCall& call) {
  return [&app = call.app(), runtime = call.lease().shared_runtime()]() -> CommandAnswer {
    return commands::frame::answer(studio_online::online_status(app, *runtime));
  };
}

boost::asio::awaitable<CommandAnswer> studio_check_update_command(CommandCall& call) {
  co_return commands::frame::answer(co_await studio_online::check_release(call.app(), call.runtime(), true));
}

boost::asio::awaitable<CommandAnswer> studio_install_update_command(CommandCall& call) {
  auto version = call.text("version");
  if (!version) co_return std::unexpected(version.error());
  co_return commands::frame::answer(
      co_await studio_online::download_release(call.app(), call.runtime(), std::move(*version)));
}

// The id is read here, not in the job, so a bad argument fails without a job being made. It is
// then moved into the closure, which owns it for the later run.
std::expected<shell::WorkerJob, nlohmann::json> studio_retry_update_command(CommandCall& call) {
  auto id = call.text("id");
  if (!id) return std::unexpected(std::move(id.error()));
  return [&app = call.app(), runtime = call.lease().shared_runtime(), id = std::move(*id)]() -> CommandAnswer {
    return commands::frame::answer(studio_retry::retry_update(app, *runtime, id));
  };
}

}  // namespace

// The add function has to match the handler's form: a direct answer, a worker job or an awaitable.
// The strings are the names callers use, so renaming one breaks them.
void register_studio_commands(shell::CommandRegistry& registry) {
  registry.add_sync("studio_status", studio_status_command);
  registry.add_sync("studio_view", studio_view_command);
  registry.add_worker("studio_online_status", studio_online_status_command);
  registry.add_async("studio_check_update", studio_check_update_command);
  registry.add_async("studio_install_update", studio_install_update_command);
  registry.add_worker("studio_retry_update", studio_retry_update_command);
}

}  // namespace kestrova::desktop::studio
