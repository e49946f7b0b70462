// The market-data commands of the status, the automatic-sync setting, the
// development preview of the data tier, the catalog, the sync and its
// reconciling, and the choice and change of the market-data location. Each
// answers the data service's status or catalog in its written form
// (snake_case members), a plain value, or the service's text.

#include <boost/asio/awaitable.hpp>

#include <stdexcept>

#include "commands/body_answers.hpp"
#include "commands/frame_answers.hpp"
#include "commands/registration.hpp"
#include "kestrova/runtime/market/data_local.hpp"
#include "kestrova/runtime/market/market_maintenance.hpp"
#include "kestrova/runtime/profiles/profiles_async.hpp"
#include "kestrova/runtime/services/terminals.hpp"
#include "kestrova/runtime/market/data_service.hpp"
#include "kestrova/runtime/market/data_sync.hpp"
#include "shell/desktop_runtime.hpp"
#include "shell/host.hpp"
#include "shell/runtime_config.hpp"

namespace kestrova::desktop::commands {

namespace asio = boost::asio;
using shell::CommandAnswer;
using shell::CommandCall;

namespace {

std::shared_ptr<runtime::DataService> data_commands_service(const CommandCall& call) {
  auto service = call.app().state<runtime::DataService>();
  if (!service) throw std::logic_error("DataService is not registered");
  return service;
}

bool data_commands_preview_enabled(const CommandCall& call) {
  auto host = call.app().state<shell::DesktopHost>();
  if (!host) throw std::logic_error("DesktopHost is not registered");
  return shell::development_preview::enabled(*host);
}

// The status in its written form, as the answer.
CommandAnswer data_commands_status(runtime::DataServiceStatus status) {
  auto text = runtime::status_text(status);
  if (!text) return std::unexpected(shell::command_error_from_string(std::move(text.error())));
  return base::json::written(*text);
}

// A record's compact text as the answer (members in declaration order).
template <class T>
CommandAnswer data_commands_record(const T& record) {
  return base::json::written(runtime::data_records::compact(record));
}

inline constexpr std::string_view kDataPickTitle = "选择行情数据目录";
inline constexpr std::string_view kDataPickNotLocal = "请选择本地目录";

// The folder dialog blocks a worker while it is open; a cancel answers null.
asio::awaitable<CommandAnswer> data_commands_pick_location(CommandCall& call) {
  auto work = [&app = call.app()]() -> CommandAnswer {
    auto chosen = app.dialogs().pick_folder(std::string(kDataPickTitle));
    if (!chosen) return frame::failure(std::move(chosen.error()));
    if (!*chosen) return nlohmann::json(nullptr);
    if (!(*chosen)->is_absolute()) return frame::failure(std::string(kDataPickNotLocal));
    // The answer's writer replaces bytes that are not UTF-8 by U+FFFD.
    return nlohmann::json((*chosen)->string());
  };
  co_return co_await answers::on_workers(call, std::move(work));
}

inline constexpr std::string_view kDataNoProgramFolder = "程序位置不可用";
inline constexpr std::string_view kDataLocationBusy = "请等待当前对话和研究任务结束后更改行情位置";
inline constexpr std::string_view kDataTerminalOpen = "请关闭集成终端后更改行情位置";

// Moves the market data to `path` under the exclusive research-update guard,
// which goes with the move to the worker and is given back when it ends.
asio::awaitable<CommandAnswer> data_commands_location(CommandCall& call) {
  auto path = call.text("path");
  if (!path) co_return std::unexpected(path.error());
  auto service = data_commands_service(call);
  auto profiles = call.app().state<runtime::RuntimeProfiles>();
  if (!profiles) throw std::logic_error("RuntimeProfiles is not registered");
  auto host = call.app().state<shell::DesktopHost>();
  if (!host) throw std::logic_error("DesktopHost is not registered");
  // 1.
  auto executable = host->executable ? host->executable()
                                     : std::expected<std::filesystem::path, std::string>(std::unexpected(std::string()));
  if (!executable) co_return frame::failure(std::move(executable.error()));
  const std::filesystem::path program_folder = executable->parent_path();
  if (program_folder.empty()) co_return frame::failure(std::string(kDataNoProgramFolder));
  // 2.
  auto began = co_await runtime::ProfilesAsync::begin_update(profiles);
  if (!began) co_return frame::failure(std::move(began.error()));
  if (!*began) co_return frame::failure(std::string(kDataLocationBusy));
  auto guard = std::make_shared<std::optional<runtime::ProfileUpdateGuard>>(std::move(*began));
  // 3. A running or starting terminal blocks the move.
  if (co_await runtime::terminals::any_active((*guard)->runtime().terminals())) {
    guard->reset();
    co_return frame::failure(std::string(kDataTerminalOpen));
  }
  // 4-6.
  auto work = [guard, service = std::move(service), target = std::filesystem::path(*path),
               program_folder](std::optional<runtime::ProfileLease>&) -> CommandAnswer {
    struct Release {
      std::shared_ptr<std::optional<runtime::ProfileUpdateGuard>> guard;
      ~Release() { guard->reset(); }
    } release{guard};
    auto changed = runtime::market_maintenance::change_location(target, program_folder, (*guard)->runtime(), service);
    if (!changed) return frame::failure(std::move(changed.error()));
    return nlohmann::json(nullptr);
  };
  // The work resets the guard when it ends; a pool that drops it unrun gives
  // it back with the last copy of `guard`.
  co_return co_await shell::on_worker(call, std::move(work));
}

}  // namespace

void register_data_commands(shell::CommandRegistry& registry) {
  registry.add_sync("data_status", [](CommandCall& call) -> CommandAnswer {
    auto status = data_commands_service(call)->state();
    status.preview_available = data_commands_preview_enabled(call);
    return data_commands_status(std::move(status));
  });
  // The setting is a file write: on the worker pool.
  registry.add_worker("data_preferences", [](CommandCall& call) -> std::expected<shell::WorkerJob, nlohmann::json> {
    auto enabled = call.flag("enabled");
    if (!enabled) return std::unexpected(enabled.error());
    return [service = data_commands_service(call), enabled = *enabled]() -> CommandAnswer {
      if (auto set = runtime::data_local::set_auto_sync(*service, enabled); !set) {
        return std::unexpected(shell::command_error_from_string(std::move(set.error())));
      }
      return nlohmann::json(nullptr);
    };
  });
  registry.add_async("data_subscription_preview", [](CommandCall& call) -> asio::awaitable<CommandAnswer> {
    auto mode = call.record<runtime::SubscriptionPreview>("mode");
    if (!mode) co_return std::unexpected(mode.error());
    if (!data_commands_preview_enabled(call)) {
      co_return std::unexpected(shell::command_error_from_string(std::string(runtime::kPreviewDisabled)));
    }
    auto service = data_commands_service(call);
    co_await service->set_preview_mode(*mode);
    auto status = service->state();
    status.preview_available = true;
    co_return data_commands_status(std::move(status));
  });
  // Whether a new sync job was started; a failed start is the status's error.
  registry.add_async("data_sync", [](CommandCall& call) -> asio::awaitable<CommandAnswer> {
    const bool started = co_await data_commands_service(call)->sync();
    co_return nlohmann::json(started);
  });
  registry.add_async("data_reconcile", [](CommandCall& call) -> asio::awaitable<CommandAnswer> {
    auto reconciled = co_await data_commands_service(call)->reconcile();
    if (!reconciled) co_return frame::failure(std::move(reconciled.error()));
    co_return nlohmann::json(nullptr);
  });
  registry.add_async("data_pick_location", data_commands_pick_location);
  registry.add_async("data_location", data_commands_location);
  registry.add_async("data_catalog", [](CommandCall& call) -> asio::awaitable<CommandAnswer> {
    auto service = data_commands_service(call);
    auto desktop = call.app().state<shell::DesktopRuntime>();
    if (!desktop) throw std::logic_error("DesktopRuntime is not registered");
    auto catalog = co_await runtime::data_sync::fetch_catalog(desktop->workers(), std::move(service));
    if (!catalog) co_return std::unexpected(shell::command_error_from_string(std::move(catalog.error())));
    co_return data_commands_record(*catalog);
  });
}

}  // namespace kestrova::desktop::commands
