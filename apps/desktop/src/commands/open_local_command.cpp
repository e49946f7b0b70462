// Opening a path of a thread's or workspace's working folder with the
// open-with program of the general settings. The folder is resolved and the
// target made canonical before the launch, which runs on the worker pool.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>

#include "commands/frame_answers.hpp"
#include "commands/registration.hpp"
#include "kestrova/platform/paths.hpp"
#include "kestrova/runtime/profiles/general_settings.hpp"
#include "kestrova/runtime/projects/projects.hpp"

namespace kestrova::desktop::commands {

namespace {

inline constexpr std::string_view kOpenLocalMissing = "本地文件或文件夹不存在";
// The launch of the chosen program belongs to the desktop input's open-with
// launcher, which is not there yet.
inline constexpr std::string_view kOpenLocalLaunchNotReady = "打开方式的程序启动尚未就绪";

base::Awaitable<shell::CommandAnswer> open_local(shell::CommandCall& call) {
  auto thread = call.optional_text("thread");
  if (!thread) co_return std::unexpected(thread.error());
  auto workspace = call.text("workspace");
  if (!workspace) co_return std::unexpected(workspace.error());
  auto path = call.optional_text("path");
  if (!path) co_return std::unexpected(path.error());
  runtime::ProfileRuntime& runtime = call.runtime();
  // 2.
  auto directory = runtime::workspace_paths::open_directory(runtime, *thread, *workspace);
  if (!directory) co_return frame::failure(std::move(directory.error()));
  // 3-4. An absolute path replaces the folder.
  const std::filesystem::path target = *path ? *directory / std::filesystem::path(**path) : *directory;
  auto canonical = platform::canonical_path(target);
  if (!canonical) co_return frame::failure(std::string(kOpenLocalMissing));
  // 5.
  auto settings = runtime::general_settings::load(runtime);
  if (!settings) co_return frame::failure(std::move(settings.error()));
  // 6.
  co_return co_await shell::on_worker(
      call, [](std::optional<runtime::ProfileLease>&) -> shell::CommandAnswer {
        return frame::failure(std::string(kOpenLocalLaunchNotReady));
      });
}

}  // namespace

void register_open_local_command(shell::CommandRegistry& registry) { registry.add_async("open_local", open_local); }

}  // namespace kestrova::desktop::commands
