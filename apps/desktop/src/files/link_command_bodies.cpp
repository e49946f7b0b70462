// The link commands: the link resolved in the command's task, the file work
// on the worker pool with the lease moved along.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>

#include "commands/frame_answers.hpp"
#include "files/link_commands.hpp"
#include "input/file_save.hpp"
#include "input/launcher.hpp"
#include "kestrova/platform/file_info.hpp"
#include "kestrova/runtime/turn/presentation.hpp"
#include "window/dialogs.hpp"

namespace kestrova::desktop::link_commands {

namespace fs = std::filesystem;

namespace {

inline constexpr std::string_view kLinkUnsupportedOpen = "不支持的打开操作";
inline constexpr std::string_view kLinkSaveTitle = "文件另存为";
inline constexpr std::string_view kLinkNotLocal = "请选择本地保存位置";
inline constexpr std::string_view kLinkSourceUnopened = "原文件无法打开";
inline constexpr std::string_view kLinkTargetInvalid = "保存路径无效";
inline constexpr std::string_view kLinkTemporaryFailed = "无法创建保存文件";
inline constexpr std::string_view kLinkCopyFailed = "文件复制失败";

struct LinkArguments {
  std::optional<std::string> thread;
  std::string workspace;
  std::string path;
};

shell::Argument<LinkArguments> link_arguments(shell::CommandCall& call) {
  auto thread = call.optional_text("thread");
  if (!thread) return std::unexpected(std::move(thread.error()));
  auto workspace = call.text("workspace");
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto path = call.text("path");
  if (!path) return std::unexpected(std::move(path.error()));
  return LinkArguments{std::move(*thread), std::move(*workspace), std::move(*path)};
}

// Resolves a link read by link_arguments; the resolved path, or the answer to give.
std::expected<fs::path, shell::CommandAnswer> link_resolve(shell::CommandCall& call,
                                                           const shell::Argument<LinkArguments>& arguments) {
  if (!arguments) return std::unexpected(shell::CommandAnswer(std::unexpected(arguments.error())));
  auto resolved = resolve_path(call.runtime(), arguments->thread, arguments->workspace, arguments->path);
  if (!resolved) return std::unexpected(commands::frame::failure(std::move(resolved.error())));
  return std::move(*resolved);
}

// An optional flag: absent or null is false.
shell::Argument<bool> link_optional_flag(shell::CommandCall& call, std::string_view key) {
  const auto& json = call.payload().json;
  if (!json.is_object()) return call.flag(key);
  auto found = json.find(key);
  if (found == json.end() || found->is_null()) return false;
  return call.flag(key);
}

base::Awaitable<shell::CommandAnswer> link_info_command(shell::CommandCall& call) {
  auto arguments = link_arguments(call);
  auto check_text = arguments ? link_optional_flag(call, "checkText") : false;
  if (!check_text) co_return std::unexpected(std::move(check_text.error()));
  auto path = link_resolve(call, arguments);
  if (!path) co_return std::move(path.error());
  // A named work: a temporary in the co_await would be destroyed twice.
  shell::LeasedWork work = [path = std::move(*path), check = *check_text](auto&) -> shell::CommandAnswer {
    return commands::frame::value_of(link_info(path, check));
  };
  co_return co_await shell::on_worker(call, std::move(work));
}

shell::CommandAnswer link_acknowledge_command(shell::CommandCall& call) {
  auto id = call.text("id");
  if (!id) return std::unexpected(std::move(id.error()));
  runtime::presentation::acknowledge(call.runtime(), *id);
  call.release_lease();
  return nlohmann::json(nullptr);
}

base::Awaitable<shell::CommandAnswer> link_open_command(shell::CommandCall& call) {
  auto arguments = link_arguments(call);
  auto action = arguments ? call.text("action") : std::string();
  if (!action) co_return std::unexpected(std::move(action.error()));
  auto path = link_resolve(call, arguments);
  if (!path) co_return std::move(path.error());
  window::AppHandle* app = &call.app();
  // A named work: a temporary in the co_await would be destroyed twice.
  shell::LeasedWork work = [app, path = std::move(*path), action = std::move(*action)](auto&) -> shell::CommandAnswer {
    std::error_code error;
    const auto status = fs::status(path, error);
    if (error || !fs::exists(status)) return commands::frame::failure(std::string(kPathMissing));
    if (action == "default") {
      if (status.type() != fs::file_type::regular || is_link(path)) {
        return commands::frame::failure(std::string(kLinkUnsupportedOpen));
      }
    } else if (action != "explorer") {
      return commands::frame::failure(std::string(kLinkUnsupportedOpen));
    }
    return commands::frame::answer(input::launcher::launch(*app, path, action));
  };
  co_return co_await shell::on_worker(call, std::move(work));
}

// Steps after the dialog: the source checked, copied into a temporary file
// beside the target, committed over it.
std::expected<bool, std::string> link_save_copy(const fs::path& source, const fs::path& target) {
  // A folder does not open for reading, and a pipe or device is not copied:
  // only a regular file, tested on the open file that is then copied.
  auto input = platform::File::open_regular(source);
  if (!input) return std::unexpected(std::string(kLinkSourceUnopened));
  if (!platform::file_info(*input)) return std::unexpected(std::string(kMetadataUnreadable));
  if (is_link(source)) return std::unexpected(std::string(kNotRegular));
  const fs::path folder = target.parent_path();
  if (folder.empty() || !target.has_filename()) return std::unexpected(std::string(kLinkTargetInvalid));
  auto temporary = file_save::create_temporary(folder);
  if (!temporary) return std::unexpected(std::string(kLinkTemporaryFailed));
  if (!platform::copy_contents(*input, temporary->file)) {
    temporary->file.close();
    (void)platform::remove_entry(temporary->path);
    return std::unexpected(std::string(kLinkCopyFailed));
  }
  auto committed = file_save::commit(std::move(*temporary), target);
  if (!committed) return std::unexpected(std::move(committed.error()));
  return true;
}

base::Awaitable<shell::CommandAnswer> link_save_file_command(shell::CommandCall& call) {
  auto path = link_resolve(call, link_arguments(call));
  if (!path) co_return std::move(path.error());
  window::AppHandle* app = &call.app();
  // A named work: a temporary in the co_await would be destroyed twice.
  shell::LeasedWork work = [app, source = std::move(*path)](auto&) -> shell::CommandAnswer {
    auto chosen = app->dialogs().save_file(std::string(kLinkSaveTitle), path_text(source.filename()));
    if (!chosen) return commands::frame::failure(std::move(chosen.error()));
    if (!*chosen) return nlohmann::json(false);
    if (!(*chosen)->is_absolute()) return commands::frame::failure(std::string(kLinkNotLocal));
    return commands::frame::answer(link_save_copy(source, **chosen));
  };
  co_return co_await shell::on_worker(call, std::move(work));
}

base::Awaitable<shell::CommandAnswer> link_copy_content_command(shell::CommandCall& call) {
  auto path = link_resolve(call, link_arguments(call));
  if (!path) co_return std::move(path.error());
  // A named work: a temporary in the co_await would be destroyed twice.
  shell::LeasedWork work = [path = std::move(*path)](auto&) -> shell::CommandAnswer {
    return commands::frame::answer(copy_content(path));
  };
  co_return co_await shell::on_worker(call, std::move(work));
}

base::Awaitable<shell::CommandAnswer> link_preview_command(shell::CommandCall& call) {
  auto path = link_resolve(call, link_arguments(call));
  if (!path) co_return std::move(path.error());
  // A named work: a temporary in the co_await would be destroyed twice.
  shell::LeasedWork work = [path = std::move(*path)](auto&) -> shell::CommandAnswer {
    return commands::frame::answer(preview(path));
  };
  co_return co_await shell::on_worker(call, std::move(work));
}

}  // namespace

void register_link_commands(shell::CommandRegistry& registry) {
  registry.add_async("link_info", link_info_command);
  registry.add_sync("link_acknowledge_presentation", link_acknowledge_command);
  registry.add_async("link_open", link_open_command);
  registry.add_async("link_save_file", link_save_file_command);
  registry.add_async("link_copy_content", link_copy_content_command);
  registry.add_async("link_preview", link_preview_command);
}

}  // namespace kestrova::desktop::link_commands
