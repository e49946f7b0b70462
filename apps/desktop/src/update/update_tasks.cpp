/*
 * Runs background update work as coroutines on the desktop runtime's executor and keeps their
 * handles in one shared UpdateTasks. The periodic loops and the one-shot passes after a channel
 * change go into the same list, so a single shutdown path can abort and join both. Once that list
 * has been taken it stays closed, and a pass spawned late is aborted instead of kept. The settings
 * callbacks guard a channel switch first and start the one-shot passes after it.
 */
#include "update/update_tasks.hpp"

#include <iostream>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrova/base/async/interval.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/runtime/market/data_service.hpp"
#include "kestrova/runtime/studio/studio_paths.hpp"
#include "shell/desktop_runtime.hpp"
#include "shell/startup_sequence.hpp"
#include "studio/studio_online.hpp"
#include "update/automatic_updates.hpp"
#include "shell/update_checks.hpp"
#include "update/update_commands.hpp"
#include "update/update_operations.hpp"
#include "window/shell.hpp"

namespace kestrova::desktop::update {

namespace asio = boost::asio;

// Refusal text for a research update that has been requested: it is downloaded, and the user is to
// wait for the idle update to finish before switching.
inline constexpr std::string_view kResearchUpdateWaiting = "研究更新已下载，请等待空闲更新完成后再切换通道。";
inline constexpr std::string_view kSwitchWhileUpdating = "更新正在进行，请完成后切换通道。";

// Shares the mutex with take_all, so a task racing with the exit either lands in the list that is
// taken or is aborted here; none is left running without an owner.
void UpdateTasks::add(base::TaskHandle<void> task) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    task.abort();
    return;
  }
  // Pruning on each add keeps the handles of finished one-shot passes from piling up over repeated
  // channel switches.
  std::erase_if(running_, [](const base::TaskHandle<void>& kept) { return kept.is_finished(); });
  running_.push_back(std::move(task));
}

std::vector<base::TaskHandle<void>> UpdateTasks::take_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  return std::move(running_);
}

namespace automatic_updates {

namespace {

// Creates the state on first use, so periods registered beforehand are kept. Being in an unnamed
// namespace, it is still reachable from update_checks further down in this source.
std::shared_ptr<UpdateTasks> update_tasks_of(window::AppHandle& app) {
  auto tasks = app.state<UpdateTasks>();
  if (!tasks) {
    app.manage(std::make_shared<UpdateTasks>());
    tasks = app.state<UpdateTasks>();
  }
  return tasks;
}

// Drops the pass's result, which gives spawn_task a coroutine of type void.
asio::awaitable<void> update_tasks_research_pass(window::AppHandle& app) {
  (void)co_await research_update_pass(app);
}

}  // namespace

// The callable is taken by value, so the coroutine frame owns it for as long as the loop lives. An
// exception from a pass leaves the loop and ends the task.
asio::awaitable<void> run_periodically(std::chrono::milliseconds period,
                                       std::function<base::Awaitable<void>()> pass) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto first = std::chrono::steady_clock::now();
  for (;;) {
    co_await pass();
    // The tick is worked out from the fixed start and the present time, not from the end of the
    // last pass, and the wait begins after the pass has finished, which rules out overlap.
    timer.expires_at(base::next_tick(first, std::chrono::steady_clock::now(), period));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> desktop_pass(window::AppHandle& app) {
  auto updates = app.state<Updates>();
  auto desktop = app.state<shell::DesktopRuntime>();
  if (!updates || !desktop) co_return;
  // 1. The sweep's outcome, a failure of the worker included, is dropped.
  try {
    // The closure carries the root itself, so the worker thread does not reach into the update
    // state.
    auto sweep = [root = updates->root()] { update_commands::sweep_update_cache(root); };
    co_await desktop->workers().run_blocking(std::move(sweep));
  } catch (const std::exception&) {
  }
  // 2-3.
  auto checked = co_await update_commands::run_check(app, *updates, false);
  // A failed check holds no outcome and must be tested before it is dereferenced; the next tick
  // checks again.
  if (checked && *checked == kOutcomeAvailable) (void)co_await update_commands::download_update(app, *updates);
}

void start_tasks(window::AppHandle& app) {
  auto desktop = app.state<shell::DesktopRuntime>();
  if (!desktop) return;
  auto tasks = update_tasks_of(app);
  const auto executor = desktop->executor();
  // The desktop update task.
  if (tasks->automatic) {
    tasks->add(base::spawn_task(executor, run_periodically(tasks->desktop_period, [&app]() -> base::Awaitable<void> {
                                  return desktop_pass(app);
                                })));
  }
  // The market data's reconcile task, the one the data service runs.
  if (auto data = app.state<runtime::DataService>()) {
    auto data_tasks = app.state<shell::DataTasks>();
    if (!data_tasks) {
      app.manage(std::make_shared<shell::DataTasks>());
      data_tasks = app.state<shell::DataTasks>();
    }
    // An existing handle prevents a second reconcile task. After a failed start the handle stays
    // empty, so a later call tries again. The handle lives in DataTasks, so take_all does not
    // return it.
    if (!data_tasks->reconcile) {
      auto started = data->start_reconcile_task(data_tasks->interval);
      if (started) {
        data_tasks->reconcile = std::move(*started);
      } else {
        std::cerr << started.error() << '\n';
      }
    }
  }
  // The research update task; its failures are dropped.
  if (tasks->automatic) {
    tasks->add(base::spawn_task(executor, run_periodically(tasks->research_period, [&app]() -> base::Awaitable<void> {
                                  return update_tasks_research_pass(app);
                                })));
  }
}

asio::awaitable<void> stop_tasks(window::AppHandle& app) {
  auto tasks = app.state<UpdateTasks>();
  if (!tasks) co_return;
  auto running = tasks->take_all();
  // Abort goes to the whole list before the first join, so the tasks wind down side by side rather
  // than one after another.
  for (auto& task : running) task.abort();
  for (auto& task : running) (void)co_await task.join();
}

}  // namespace automatic_updates

namespace update_checks {

namespace {

asio::awaitable<void> restart_desktop_check(window::AppHandle& app) {
  auto updates = app.state<Updates>();
  if (!updates) co_return;
  (void)co_await update_commands::run_check(app, *updates, false);
}


}  // namespace

// The counters are bumped before the new passes are spawned; the other way round, the bump could
// supersede the very passes meant for the new channel.
void restart_check_tasks(window::AppHandle& app) {
  auto checks = app.state<UpdateChecks>();
  auto desktop = app.state<shell::DesktopRuntime>();
  if (!checks || !desktop) return;
  // 1.
  checks->desktop.bump();
  checks->research.bump();
  // 2.
  auto tasks = automatic_updates::update_tasks_of(app);
  tasks->add(base::spawn_task(desktop->executor(), restart_desktop_check(app)));
  tasks->add(base::spawn_task(desktop->executor(), automatic_updates::update_tasks_research_pass(app)));
}

// The callbacks hold the app by reference and look its state up at call time, so the app must
// outlive the returned channel.
input::general_commands::SettingsChannel settings_channel(window::AppHandle& app) {
  input::general_commands::SettingsChannel channel;
  channel.lock = [&app]() -> std::unique_lock<std::mutex> {
    auto checks = app.state<UpdateChecks>();
    // Without registered checks the caller gets a lock that owns no mutex.
    if (!checks) return {};
    return std::unique_lock<std::mutex>(checks->check_lock);
  };
  channel.refusal = [&app](runtime::ProfileRuntime& runtime) -> std::optional<std::string> {
    // A state file that cannot be read does not hold the switch up.
    const core::ResearchPaths paths = runtime::studio_paths::research_layout(runtime);
    auto before = studio::studio_online::read_online_state(paths);
    if (before && before->requested) return std::string(kResearchUpdateWaiting);
    if (auto updates = app.state<Updates>(); updates && update_commands::update_in_progress(*updates)) {
      return std::string(kSwitchWhileUpdating);
    }
    // The state is read a second time because a download may have begun after the first read,
    // while the desktop update was being examined.
    auto after = studio::studio_online::read_online_state(paths);
    if (after && after->phase == "downloading") return std::string(kSwitchWhileUpdating);
    return std::nullopt;
  };
  channel.switched = [&app](bool preview) {
    // The reset comes first, so the passes spawned next start after the state has been set to the
    // new channel.
    if (auto updates = app.state<Updates>()) update_commands::reset(*updates, preview);
    restart_check_tasks(app);
  };
  return channel;
}

}  // namespace update_checks
}  // namespace kestrova::desktop::update
