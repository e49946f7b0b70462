// The market-data commands of the status, the automatic-sync setting, the
// development preview of the data tier and the catalog. Each answers the data
// service's status or catalog in its written form (snake_case members) or the
// service's text.

#include <boost/asio/awaitable.hpp>

#include <stdexcept>

#include "commands/registration.hpp"
#include "kestrova/runtime/market/data_local.hpp"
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

// The status in its written form, as a value.
CommandAnswer data_commands_status(runtime::DataServiceStatus status) {
  auto text = runtime::status_text(status);
  if (!text) return std::unexpected(shell::command_error_from_string(std::move(text.error())));
  auto value = base::json::read<nlohmann::json>(*text);
  if (!value) return std::unexpected(shell::command_error_from_string(value.error().text()));
  return std::move(*value);
}

// A record's compact text as a value (members in declaration order).
template <class T>
CommandAnswer data_commands_record(const T& record) {
  auto value = base::json::read<nlohmann::json>(runtime::data_records::compact(record));
  if (!value) return std::unexpected(shell::command_error_from_string(value.error().text()));
  return std::move(*value);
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
