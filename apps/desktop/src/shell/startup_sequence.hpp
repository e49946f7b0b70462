#pragma once

// The start-up sequence: the work that makes the desktop usable after its
// main window exists, as one ordered list of steps. Steps whose subsystems
// are not built yet stand at their place as comments; none pretends to run.

#include <chrono>
#include <optional>
#include <string>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/market/data_service.hpp"
#include "kestrova/runtime/gateway/catalog_remote.hpp"
#include "kestrova/runtime/profiles/profile_config.hpp"
#include "window/shell.hpp"

namespace kestrova::desktop::shell {

class DesktopRuntime;

// True when every step succeeded; the failure's text is dropped.
base::Awaitable<bool> startup_sequence(window::AppHandle& app);

// The steps themselves, with the failure's text (for tests).
base::Awaitable<core::TextResult<>> startup_sequence_steps(window::AppHandle& app);

// The runtime's table of calls into the services above it, every entry filled
// (runtime::runtime_functions) with the tasks it starts on the desktop's loop.
runtime::RuntimeFunctions runtime_functions(const DesktopRuntime& desktop);

// The settings the market data service is built with: a registered
// runtime::DataSettings (tests), else the build's.
runtime::DataSettings data_settings(window::AppHandle& app);

// The market data's automatic task: the periodic reconcile, started by the
// start-up with the automatic update tasks and aborted at exit. A registered
// DataTasks sets the interval (tests); the start-up registers one otherwise.
struct DataTasks {
  std::chrono::milliseconds interval = runtime::kReconcileInterval;
  runtime::DataService::Job reconcile;
};

// The provider catalog of the start-up: the local "provider-catalog.json",
// else the catalog of the account service (within its 3 s), its offline
// copy or the built-in catalog; it never fails.
base::Awaitable<runtime::ProviderCatalog> refresh_provider_catalog(const std::filesystem::path& data_dir);
base::Awaitable<runtime::ProviderCatalog> refresh_provider_catalog(
    const std::filesystem::path& data_dir, std::shared_ptr<const runtime::catalog_remote::CatalogSource> source);

}  // namespace kestrova::desktop::shell
