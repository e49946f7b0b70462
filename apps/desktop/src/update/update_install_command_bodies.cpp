// The body of `update_install`: the installation of the held update, from the installability
// check to the installer's detached start and the ordered exit, or the runtime's return when the
// installer does not start.

#include "update/update_install.hpp"

#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include "commands/frame_answers.hpp"
#include "kestrova/base/async/mutex.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/platform/process.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/market/data_service.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/runtime/profiles/profiles_async.hpp"
#include "kestrova/runtime/services/shutdown.hpp"
#include "shell/command_access.hpp"
#include "shell/commands.hpp"
#include "shell/desktop_runtime.hpp"
#include "shell/host.hpp"
#include "shell/profile_state.hpp"
#include "shell/startup.hpp"
#include "studio/studio_runtime.hpp"

namespace kestrova::desktop::update::update_install {

namespace {

namespace asio = boost::asio;
using shell::CommandAnswer;
using shell::CommandCall;
namespace fs = std::filesystem;

// Created by the start-up before the gate opens.
inline constexpr std::string_view kInstallStateMissing = "更新状态尚未就绪";

template <class T>
std::shared_ptr<T> install_require(window::AppHandle& app, const char* name) {
  auto state = app.state<T>();
  if (!state) throw std::logic_error(std::string(name) + " is not registered");
  return state;
}

InstallEnvironment install_environment(window::AppHandle& app) {
  if (auto managed = app.state<InstallEnvironment>()) return *managed;
  auto host = install_require<shell::DesktopHost>(app, "DesktopHost");
  return InstallEnvironment::of_user(host->variable);
}

// The installer, executable by its owner only, started on its own.
std::expected<pid_t, std::string> install_start_installer(const fs::path& installer) {
  std::error_code error;
  fs::permissions(installer, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) return std::unexpected(error.message());
  const std::vector<std::string> args{std::string(kUpdateFlag), std::string(kRestartFlag),
                                      std::string(kWaitPidFlag) + std::to_string(::getpid())};
  auto started = platform::spawn_detached(installer, args);
  if (!started) return std::unexpected(started.error().message());
  return *started;
}

// Step 13: the runtime back as it was before the suspension, with what follows it; the message
// that the command fails with.
asio::awaitable<std::string> install_restore(window::AppHandle& app, runtime::RuntimeProfiles& profiles,
                                             const std::string& start_error) {
  auto desktop = install_require<shell::DesktopRuntime>(app, "DesktopRuntime");
  std::shared_ptr<runtime::AccountClient> client;
  if (auto managed = app.state<runtime::account::AccountClient>()) {
    client = std::make_shared<runtime::account::AccountClient>(*managed);
  }
  auto restore = [&profiles, &client] { return profiles.restore_after_update(client); };
  auto restored = co_await desktop->workers().run_blocking(std::move(restore));
  if (!restored) {
    co_return std::string(kStartFailed) + start_error + std::string(kRestoreFailed) + restored.error();
  }
  const bool account = profiles.scope() != runtime::kGuestScope;
  co_await shell::profile_state::attach_runtime(app, *restored, client, account);
  shell::profile_state::resume_market_data(app, account);
  co_return std::string(kStartFailedRetry) + start_error;
}

asio::awaitable<CommandAnswer> update_install_command(CommandCall& call) {
  auto confirmed = call.flag("confirmed");
  if (!confirmed) co_return std::unexpected(confirmed.error());
  window::AppHandle& app = call.app();
  auto updates = app.state<Updates>();
  if (!updates) co_return commands::frame::failure(std::string(kInstallStateMissing));
  auto desktop = install_require<shell::DesktopRuntime>(app, "DesktopRuntime");
  // 1. Only tried; released on every way out.
  std::optional<Updates::Permit> permit = updates->try_operation();
  if (!permit) co_return commands::frame::failure(std::string(kUpdateInProgress));
  // 2. The setting is read (it takes a lease and loads the settings) before the status is looked at.
  // (Named closures: GCC 12 destroys a capturing temporary inside a co_await expression twice.)
  auto read_preview = [&app] { return shell::profile_state::preview_updates(app); };
  auto preview = co_await desktop->workers().run_blocking(std::move(read_preview));
  if (!preview) co_return commands::frame::failure(std::move(preview.error()));
  if (updates->status().preview != *preview) co_return commands::frame::failure(std::string(kChannelChanged));
  // 3. Registry reads and hashing: on a worker.
  auto check = [&app, &updates] {
    InstallEnvironment environment = install_environment(app);
    return check_installable(*updates, environment);
  };
  auto checked = co_await desktop->workers().run_blocking(std::move(check));
  if (!checked) co_return commands::frame::failure(std::move(checked.error()));
  // 4.
  const CandidateHandle candidate = updates->candidate();
  if (!candidate) co_return commands::frame::failure(std::string(kInstallerMissing));
  const fs::path installer = candidate->installer();
  // 5.
  auto profiles = install_require<runtime::RuntimeProfiles>(app, "RuntimeProfiles");
  auto studio = install_require<studio::Studio>(app, "Studio");
  auto data = install_require<runtime::DataService>(app, "DataService");
  bool busy = data->state().running;
  if (!busy) busy = !studio->update_lock().try_lock().has_value();
  // No sign-in or sign-out may switch the profile from the suspension to the start (or the
  // restore's end): sign-ins take no lease.
  auto switch_guard = co_await shell::profile_state::switch_lock(app).lock();
  // 6.
  auto suspended = co_await runtime::ProfilesAsync::suspend_for_update(profiles, *confirmed, busy);
  if (!suspended) co_return commands::frame::failure(std::move(suspended.error()));
  if (std::holds_alternative<runtime::NotIdle>(*suspended)) co_return nlohmann::json(std::string(kConfirmationRequired));
  // The rest of the suspension: the runtime shut down (open runs end interrupted), then taken out
  // once every lease is back.
  {
    std::shared_ptr<runtime::ProfileRuntime> runtime = std::move(std::get<runtime::Suspended>(*suspended).runtime);
    co_await runtime::shutdown::shutdown_runtime(std::move(runtime));
  }
  co_await runtime::ProfilesAsync::deactivate(profiles);
  // 7.
  update_commands::set_phase(*updates, kPhaseInstalling, 100, std::nullopt);
  // 8.
  auto studio_guard = co_await studio->update_lock().lock();
  // 9.
  co_await studio::studio_runtime::stop(*studio);
  // 10.
  co_await data->restart();
  // 11.
  auto started = install_start_installer(installer);
  if (started) {
    // 12. The ordered exit (a bare exit with a code would pass the exit steps by).
    shell::on_exit_requested(app);
    co_return nlohmann::json(std::string(kInstalling));
  }
  // 13.
  std::string message = co_await install_restore(app, *profiles, started.error());
  update_commands::set_phase(*updates, kPhaseBlocked, 100, message);
  co_return commands::frame::failure(std::move(message));
}

}  // namespace

void register_update_install_command(shell::CommandRegistry& registry) {
  registry.add_async("update_install", update_install_command);
}

}  // namespace kestrova::desktop::update::update_install
