#include "shell/profile_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <stdexcept>

#include "input/notifications.hpp"
#include "kestrova/base/async/mutex.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/runtime/account/account_model.hpp"
#include "kestrova/runtime/market/data_service.hpp"
#include "kestrova/runtime/profiles/environment.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/runtime/profiles/profiles_async.hpp"
#include "kestrova/runtime/projects/archives.hpp"
#include "kestrova/runtime/research/research_data.hpp"
#include "shell/desktop_runtime.hpp"
#include "shell/events.hpp"
#include "shell/revisions.hpp"
#include "studio/studio_runtime.hpp"

namespace kestrova::desktop::shell::profile_state {

namespace asio = boost::asio;

namespace {

// The FIFO lock that keeps switches apart.
struct ProfileSwitchLock {
  base::AsyncMutex mutex;
};

std::shared_ptr<ProfileSwitchLock> profile_switch_lock(window::AppHandle& app) {
  // Two first users at once must find the same lock.
  static std::mutex creation;
  std::lock_guard lock(creation);
  if (auto existing = app.state<ProfileSwitchLock>()) return existing;
  app.manage(std::make_shared<ProfileSwitchLock>());
  return app.state<ProfileSwitchLock>();
}

}  // namespace

base::AsyncMutex& switch_lock(window::AppHandle& app) { return profile_switch_lock(app)->mutex; }

asio::awaitable<void> attach_runtime(window::AppHandle& app, const std::shared_ptr<runtime::ProfileRuntime>& active,
                                     const std::shared_ptr<runtime::AccountClient>& client, bool account) {
  auto desktop = app.state<DesktopRuntime>();
  active->set_launch_context(desktop->launch_context());
  // The hosted model's gateway signs in with a copy of the account client.
  if (account) {
    if (const auto* signed_in = dynamic_cast<const runtime::account::AccountClient*>(client.get())) {
      active->set_hosted_account(runtime::account_model::hosted_account(*signed_in));
    }
  }
  // The research data of an account binds to the market data service.
  auto data = app.state<runtime::DataService>();
  if (account && data) runtime::research_data::reset(*active, data);
  spawn_revision_listener(app, runtime::subscribe_changes(*active));
  input::notifications::refresh(app, active);
  // The studio of the runtime (a guest's shows it waiting).
  auto studio = app.state<studio::Studio>();
  if (!studio) throw std::logic_error("Studio is not registered");
  co_await studio::studio_runtime::restart(studio, app, active, !account);
}

asio::awaitable<void> stop_studio_work(window::AppHandle& app) {
  auto studio = app.state<studio::Studio>();
  if (!studio) throw std::logic_error("Studio is not registered");
  co_await studio::studio_runtime::stop(*studio);
}

void resume_market_data(window::AppHandle& app, bool account) {
  auto data = app.state<runtime::DataService>();
  if (!data) return;
  data->set_switch(account);
  data->reset_job();
}

asio::awaitable<std::expected<void, SwitchFailure>> switch_profile(window::AppHandle& app,
                                                                  std::shared_ptr<runtime::AccountClient> client,
                                                                  std::optional<std::string> account_id) {
  auto switch_lock = profile_switch_lock(app);
  auto guard = co_await switch_lock->mutex.lock();
  // 1.
  auto profiles = app.state<runtime::RuntimeProfiles>();
  if (!profiles) throw std::logic_error("RuntimeProfiles is not registered");
  // 2.
  if (account_id && !client) co_return std::unexpected(SwitchFailure{"local_error", std::string(runtime::kAccountClientMissing)});
  const std::string target =
      account_id ? runtime::profiles::scope_of(*client, *account_id) : std::string(runtime::kGuestScope);
  // 3.
  if (profiles->scope() == target && !profiles->is_switching()) co_return std::expected<void, SwitchFailure>();
  // 4. The market data service switched off, its job stopped.
  auto data = app.state<runtime::DataService>();
  if (data) co_await data->restart();
  // 6 before 5: the studio's work ends first, or the deactivation would wait
  // for the lease of an update's build to its end.
  co_await stop_studio_work(app);
  // 5.
  co_await runtime::ProfilesAsync::deactivate(profiles);
  // 7.
  auto desktop = app.state<DesktopRuntime>();
  // The work owns what it uses: an exit that cancels the switch unwinds this
  // frame while the worker goes on.
  auto activate = [profiles, account_id, client] { return profiles->activate(account_id, client); };
  auto activated = co_await desktop->workers().run_blocking(std::move(activate));
  if (!activated) co_return std::unexpected(SwitchFailure{"local_error", activated.error()});
  std::shared_ptr<runtime::ProfileRuntime> active = *activated;
  // 8-11. Research data, revision listener, notifications, studio.
  co_await attach_runtime(app, active, client, account_id.has_value());
  // 12. The environment check, its outcome dropped, then the archive purge
  // worker: the worker's first cycle holds the maintenance mark, under which
  // the check would be refused and the account's environment left
  // "checking" until the user checked again.
  if (account_id) {
    auto check = [active] { (void)runtime::environment::check(*active, false); };
    co_await desktop->workers().run_blocking(std::move(check));
    runtime::archives::wake_purge_worker(active);
  }
  active.reset();
  // 13. The data service on for an account, its job reset for the new profile.
  resume_market_data(app, account_id.has_value());
  // 14-15.
  events::profile_switched(app, profiles->scope());
  co_return std::expected<void, SwitchFailure>();
}

asio::awaitable<void> shutdown_application(window::AppHandle& app) {
  auto profiles = app.state<runtime::RuntimeProfiles>();
  if (!profiles) co_return;
  // A switch under way ends first: none may open a runtime behind the exit.
  auto switch_lock = profile_switch_lock(app);
  auto guard = co_await switch_lock->mutex.lock();
  co_await runtime::ProfilesAsync::deactivate(profiles);
}

}  // namespace kestrova::desktop::shell::profile_state
