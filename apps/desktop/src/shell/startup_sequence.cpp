#include "shell/startup_sequence.hpp"

#include <boost/asio/awaitable.hpp>

#include <iostream>
#include <stdexcept>

#include "kestrova/base/async/task.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/account/account_session.hpp"
#include "kestrova/runtime/gateway/provider_catalog.hpp"
#include "kestrova/runtime/market/data_local.hpp"
#include "kestrova/runtime/gateway/provider_connections.hpp"
#include "kestrova/runtime/gateway/catalog_remote.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/runtime/turn/runtime_functions.hpp"
#include "input/input_actions.hpp"
#include "input/notifications.hpp"
#include "shell/account_state.hpp"
#include "shell/desktop_runtime.hpp"
#include "shell/host.hpp"
#include "shell/instance.hpp"
#include "shell/profile_state.hpp"
#include "shell/runtime_config.hpp"
#include "studio/studio_idle.hpp"
#include "studio/studio_runtime.hpp"
#include "update/release_config.hpp"
#include "update/update_commands.hpp"
#include "shell/release_service.hpp"
#include "shell/update_checks.hpp"
#include "update/update_tasks.hpp"

namespace kestrova::desktop::shell {

namespace asio = boost::asio;

namespace {

template <class T>
std::shared_ptr<T> sequence_require(const window::AppHandle& app, const char* name) {
  auto state = app.state<T>();
  if (!state) throw std::logic_error(std::string(name) + " is not registered");
  return state;
}

}  // namespace

runtime::RuntimeFunctions runtime_functions(const DesktopRuntime& desktop) {
  return runtime::runtime_functions(desktop.executor());
}

runtime::DataSettings data_settings(window::AppHandle& app) {
  if (auto settings = app.state<runtime::DataSettings>()) return *settings;
  runtime::DataSettings settings;
  // The object downloads' development settings, kept only for a loopback
  // target.
  if (auto host = app.state<DesktopHost>(); host && host->variable) {
    runtime::account_http::TransferSettings transfer;
    if (auto ca = host->variable("KESTROVA_DATA_CA_FILE"); ca && !ca->empty()) transfer.ca_file = *ca;
    transfer.connect_to = host->variable("KESTROVA_DATA_CONNECT_TO");
    settings.transfer = runtime::account_http::loopback_transfer_settings(transfer);
  }
  return settings;
}

asio::awaitable<runtime::ProviderCatalog> refresh_provider_catalog(const std::filesystem::path& data_dir) {
  // Without an account client: the local file, the offline cache or the
  // built-in catalog.
  co_return co_await refresh_provider_catalog(data_dir, runtime::catalog_remote::unconfigured_source());
}

asio::awaitable<runtime::ProviderCatalog> refresh_provider_catalog(
    const std::filesystem::path& data_dir, std::shared_ptr<const runtime::catalog_remote::CatalogSource> source) {
  auto refreshed = co_await runtime::catalog_remote::refresh(*source, data_dir);
  co_return runtime::provider_catalog::to_profile_catalog(refreshed);
}

asio::awaitable<core::TextResult<>> startup_sequence_steps(window::AppHandle& app) {
  auto desktop = sequence_require<DesktopRuntime>(app, "DesktopRuntime");
  auto host = sequence_require<DesktopHost>(app, "DesktopHost");
  // 1.
  auto storage = sequence_require<DesktopStorage>(app, "DesktopStorage");
  const std::filesystem::path root = storage->root;
  const std::string instance = storage->instance;
  // 2.
  auto program_folder = host->program_folder();
  if (!program_folder) co_return std::unexpected(program_folder.error());
  // 3.
  auto config = runtime_config(*host, root, *program_folder);
  if (!config) co_return std::unexpected(config.error());
  config->product = instance;
  // 4-5. The toast identity and the notification delivery.
  input::notifications::start_service(app, config->data_dir);
  // 6. The release configuration of the program folder, else the built-in one
  //    (none for a test program's build without an update channel).
  core::TextResult<std::optional<update::ReleaseConfig>> release = std::optional<update::ReleaseConfig>();
  if (!host->without_update_channel) release = update::release_config::load(*program_folder);
  if (!release) co_return std::unexpected(release.error());
  if (!*release && !host->without_update_channel) {
    auto built_in = update::release_config::parse(update::release_config::built_in_text(), std::filesystem::path());
    if (!built_in) co_return std::unexpected(built_in.error());
    *release = std::move(*built_in);
  }
  // 7. Updates, with the candidate of an earlier run (which hashes its
  //    installer: on the worker pool).
  {
    auto create_updates = [root, instance, config = std::move(*release),
                           version = version_text(app.context().package.version)]() mutable {
      return update::Updates::create(root, instance, std::move(config), std::move(version));
    };
    app.manage(co_await desktop->workers().run_blocking(std::move(create_updates)));
  }
  // 8. UpdateChecks (self-update), and the way the general settings reach
  //    them.
  app.manage(std::make_shared<update::UpdateChecks>());
  app.manage(std::make_shared<input::general_commands::SettingsChannel>(update::update_checks::settings_channel(app)));
  // 9.
  app.manage(std::make_shared<input::input_actions::OpenedInputs>());
  // 10-11.
  const runtime::account::AccountClient account =
      account_state::load_client(*host, config->product, *program_folder);
  // 12. The market data service, with a copy of the account client (file
  //     work: on the worker pool; the work owns what it reads, since a
  //     cancelled start-up stops only the wait).
  //     (A named closure: GCC 12 destroys a capturing temporary inside a
  //     co_await expression twice.)
  auto open_data = [data_dir = config->data_dir, copy = account, settings = data_settings(app)] {
    return runtime::data_local::init(data_dir, copy, settings);
  };
  auto data = co_await desktop->workers().run_blocking(std::move(open_data));
  // Its tasks run on this runtime: the sync job, the start-up check and the
  // periodic reconcile.
  data->attach_runtime(desktop->executor(), desktop->workers());
  // 13.
  app.manage(std::make_shared<update::ReleaseService>(account));
  // 14. The data service stays switched off until an account's profile is active.
  data->set_switch(false);
  // 15.
  runtime::ProviderCatalog catalog =
      co_await refresh_provider_catalog(config->data_dir, runtime::account::catalog_source(account, desktop->workers()));
  // 16. Any failure counts as no account.
  std::optional<std::string> signed_in;
  {
    auto checked = co_await runtime::account::check_session(desktop->workers(), account);
    if (checked && *checked) signed_in = (*checked)->account.id;
  }
  // 17.
  account_state::register_client(app, account);
  // 18. The market-data resume task: the start-up check, spawned from a
  //     worker (it reads the market location) and left to run on its own.
  {
    auto spawn_check = [data] { (void)data->spawn_startup_check(); };
    co_await desktop->workers().run_blocking(std::move(spawn_check));
  }
  // 19.
  app.manage(data);
  // 20. Studio and Views.
  app.manage(studio::Studio::create(*program_folder, host->variable));
  app.manage(std::make_shared<studio::Views>());
  // 21.
  auto profiles = co_await desktop->workers().run_blocking(
      [&] { return runtime::RuntimeProfiles::create(profile_template(*config), catalog, runtime_functions(*desktop)); });
  if (!profiles) co_return std::unexpected(profiles.error());
  if (auto lease = (*profiles)->lease()) lease->runtime().set_launch_context(desktop->launch_context());
  app.manage(*profiles);
  // 22. An account whose runtime cannot be opened leaves the guest's active;
  // its sign-in stays stored, so that it can still be signed out.
  auto switched = co_await account_state::switch_to(app, account, signed_in);
  if (!switched) {
    // Only the guest's failure fails the start-up: with the guest active the
    // account's failure goes to standard error, and the page learns it from
    // `account_current`.
    if ((*profiles)->is_switching()) co_return std::unexpected(switched.error().message);
    std::cerr << "无法切换到已登录的账号：" << switched.error().message << '\n';
  }
  // 23. The guest's studio shows it waiting; an account's was restarted by
  //     its switch.
  if ((*profiles)->scope() == runtime::kGuestScope) {
    auto lease = (*profiles)->lease();
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    auto studio = app.state<studio::Studio>();
    if (!studio) throw std::logic_error("Studio is not registered");
    co_await studio::studio_runtime::restart(studio, app, lease->shared_runtime(), true);
  }
  // 24. The automatic tasks: the desktop update task, the market data's
  //     periodic reconcile and the research update task.
  update::automatic_updates::start_tasks(app);
  // 25. The guest's notification task (an account's was started by its
  // switch), then a toast activation from the command line.
  if ((*profiles)->scope() == runtime::kGuestScope) {
    if (auto lease = (*profiles)->lease()) input::notifications::refresh(app, lease->shared_runtime());
  }
  input::notifications::handle_launch_arguments(app, host->arguments);
  // 26.
  co_return core::TextResult<>();
}

asio::awaitable<bool> startup_sequence(window::AppHandle& app) {
  auto outcome = co_await startup_sequence_steps(app);
  // The page shows the start-up's own text; why it failed goes to standard error.
  if (!outcome) std::cerr << "kestrova: the start-up failed: " << outcome.error() << '\n';
  co_return outcome.has_value();
}

}  // namespace kestrova::desktop::shell
