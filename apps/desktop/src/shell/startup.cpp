/*
 * Runs start-up as a background task, publishes how far it has come, and turns the closing of the
 * last window into an ordered exit with a time limit. The start-up task and the exit task meet in
 * the shared Startup state. Setting the phase to closing makes a watcher abort a running sequence,
 * and the finished flag then tells the exit that it may begin stopping services. The front-end
 * commands read the same phase, so start_startup has to register the state before they are used.
 */
#include "shell/startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <stdexcept>

#include "kestrova/base/async/task.hpp"
#include "kestrova/base/async/timeout.hpp"
#include "input/input_actions.hpp"
#include "input/notifications.hpp"
#include "kestrova/runtime/market/data_service.hpp"
#include "shell/desktop_runtime.hpp"
#include "shell/profile_state.hpp"
#include "shell/startup_sequence.hpp"
#include "studio/studio_runtime.hpp"
#include "update/update_tasks.hpp"

namespace kestrova::desktop::shell {

namespace asio = boost::asio;

std::string_view phase_text(StartupPhase phase) {
  switch (phase) {
    case StartupPhase::loading:
      return "loading";
    case StartupPhase::ready:
      return "ready";
    case StartupPhase::error:
      return "error";
    case StartupPhase::closing:
      return "closing";
  }
  return "loading";
}

Startup::Startup() : phase_(StartupPhase::loading), finished_(false) {}

// Test and write share one modify call, so a closing phase set after the caller's own check is
// still not overwritten.
bool Startup::finish(bool success) {
  return phase_.modify([success](StartupPhase& phase) {
    if (phase == StartupPhase::closing) return false;
    phase = success ? StartupPhase::ready : StartupPhase::error;
    return true;
  });
}

namespace {

std::shared_ptr<DesktopRuntime> startup_runtime_of(const AppHandle& app) {
  auto runtime = app.state<DesktopRuntime>();
  if (!runtime) throw std::logic_error("DesktopRuntime is not registered");
  return runtime;
}

// Holds the reader and the task handle by value, because the coroutine outlives the call that
// spawns it. A wait that ends without a value aborts nothing.
asio::awaitable<void> startup_cancel_on_closing(base::ObservableReader<StartupPhase> phase,
                                                std::shared_ptr<base::TaskHandle<bool>> sequence) {
  auto closing = co_await phase.wait_until([](const StartupPhase& p) { return p == StartupPhase::closing; });
  if (closing) sequence->abort();
}

asio::awaitable<bool> startup_run_sequence(AppHandle& app) {
  auto injected = app.state<StartupSequence>();
  // A registered StartupSequence with an empty function falls through to the real sequence. The
  // local pointer keeps the injected one alive while it runs.
  if (injected && injected->run) co_return co_await injected->run(app);
  co_return co_await startup_sequence(app);
}

// During loading the first wait ends in a chain: closing wakes the watcher, the watcher aborts the
// sequence, run_startup_task returns from its join and sets the finished flag. Services are looked
// up only after that, so whatever the sequence managed to register is found, and the optional ones
// are skipped when absent.
asio::awaitable<void> exit_steps(AppHandle& app, std::shared_ptr<Startup> startup) {
  // 1. Nothing is stopped while start-up may still register or start it.
  (void)co_await startup->subscribe_finished().wait_until([](const bool& done) { return done; });
  // The automatic update tasks and the channel change's checks end first: a
  // research pass holds its lease through a whole release download.
  co_await update::automatic_updates::stop_tasks(app);
  // 2. The runtime: deactivated and shut down, open runs marked interrupted.
  co_await profile_state::shutdown_application(app);
  // 3. The toast layer: its activator stops, a fixture's registration goes.
  input::notifications::shutdown(app);
  // 4. The temporary copies of opened inputs.
  if (auto opened = app.state<input::input_actions::OpenedInputs>()) opened->clear();
  // 5. The studio's server and watch stopped and awaited.
  if (auto studio = app.state<studio::Studio>()) co_await studio::studio_runtime::stop(*studio);
  // 6. The market data's periodic reconcile ended, then the service switched
  //    off and its job stopped.
  if (auto tasks = app.state<DataTasks>(); tasks && tasks->reconcile) {
    // Abort only asks the periodic task to end; the join waits until it has, so it no longer runs
    // when the data service is stopped below.
    tasks->reconcile->abort();
    (void)co_await tasks->reconcile->join();
  }
  if (auto data = app.state<runtime::DataService>()) co_await data->restart();
}

}  // namespace

void start_startup(AppHandle& app) {
  // Looked up first, so that a missing runtime throws before any Startup is registered.
  auto runtime = startup_runtime_of(app);
  // Must precede the spawn: the task fetches this state at once and uses it without a null check.
  app.manage(std::make_shared<Startup>());
  runtime->spawn(run_startup_task(app));
}

asio::awaitable<void> run_startup_task(AppHandle& app) {
  auto startup = app.state<Startup>();
  auto runtime = startup_runtime_of(app);
  // Shared because two parties need the handle: this task joins it while the watcher may abort it.
  auto sequence = std::make_shared<base::TaskHandle<bool>>(base::spawn_task(runtime->executor(), startup_run_sequence(app)));
  auto watcher = base::spawn_task(runtime->executor(), startup_cancel_on_closing(startup->subscribe_phase(), sequence));
  auto outcome = co_await sequence->join();
  // After the sequence has ended there is nothing left to cancel, and the watcher would otherwise
  // wait on for a closing phase.
  watcher.abort();
  // A "closing" phase wins: the sequence was cancelled or its outcome is dropped.
  if (startup->phase() != StartupPhase::closing) startup->finish(outcome.has_value() && *outcome);
  // Set on success, failure and cancellation alike, and only after the join. Without it exit_steps
  // would wait until the time limit of the exit runs out.
  startup->set_finished();
}

void handle_run_event(AppHandle& app, const window::RunEvent& event, std::atomic<bool>& exit_requested) {
  if (event.kind != window::RunEvent::Kind::exit_requested || event.code) return;
  // Before the set-up hook has started anything there is nothing to stop.
  if (!app.state<Startup>()) return;
  // Repeated requests are held back too, since the exit started by the first one may still be
  // running.
  if (event.prevent_exit) *event.prevent_exit = true;
  if (!exit_requested.exchange(true)) on_exit_requested(app);
}

void on_exit_requested(AppHandle& app) {
  auto startup = app.state<Startup>();
  if (!startup->begin_exit()) return;
  // Set before the exit task is spawned, since this change is what cancels a sequence still
  // loading; the exit would otherwise wait for it to end by itself.
  startup->set_phase(StartupPhase::closing);
  startup_runtime_of(app)->spawn(exit_task(app));
}

asio::awaitable<void> exit_task(AppHandle& app) {
  auto startup = app.state<Startup>();
  auto settings = app.state<ExitSettings>();
  // Without registered settings the default of 120000 ms applies, that is two minutes for all
  // steps together. Whether the steps complete or time out, the exit is requested next.
  const auto bound = settings ? settings->bound : ExitSettings{}.bound;
  (void)co_await base::with_timeout(exit_steps(app, startup), bound);
  // 7. The run-event handler lets an exit with a code through.
  app.request_exit(0);
}

// Stays pending while the phase is loading. Ready answers with JSON null; the other outcomes
// answer with a text for the user.
asio::awaitable<std::expected<nlohmann::json, std::string>> startup_wait(AppHandle& app) {
  auto startup = app.state<Startup>();
  auto phase = co_await startup->subscribe_phase().wait_until([](const StartupPhase& p) { return p != StartupPhase::loading; });
  if (!phase) co_return std::unexpected(std::string(kStartupAborted));
  switch (*phase) {
    case StartupPhase::ready:
      co_return nlohmann::json(nullptr);
    case StartupPhase::closing:
      co_return std::unexpected(std::string(kApplicationClosing));
    // Only error arrives here, as the wait above has ruled out loading.
    default:
      co_return std::unexpected(std::string(kStartupFailed));
  }
}

nlohmann::json startup_status(const AppHandle& app) {
  auto startup = app.state<Startup>();
  return nlohmann::json{{"phase", std::string(phase_text(startup->phase()))}};
}

std::expected<void, std::string> startup_restart(AppHandle& app) {
  if (app.state<Startup>()->phase() == StartupPhase::closing) return std::unexpected(std::string(kApplicationClosing));
  app.request_restart();
  return {};
}

// True means the command was recognised, even if it was rejected or, for startup_wait, its answer
// is still to come.
bool handle_startup_command(AppHandle& app, window::InvokeRequest& request, window::Responder& responder) {
  if (request.command == "startup_status") {
    responder.resolve(startup_status(app));
    return true;
  }
  if (request.command == "startup_restart") {
    if (auto restarted = startup_restart(app); restarted) {
      responder.resolve(nullptr);
    } else {
      responder.reject(restarted.error());
    }
    return true;
  }
  if (request.command == "startup_wait") {
    // The closure captures nothing and takes app and responder as parameters, which the coroutine
    // frame keeps. Captures would live in the temporary closure, which is gone before the wait
    // ends.
    startup_runtime_of(app)->spawn([](AppHandle& app, window::Responder responder) -> asio::awaitable<void> {
      auto answer = co_await startup_wait(app);
      if (answer) {
        responder.resolve(std::move(*answer));
      } else {
        responder.reject(answer.error());
      }
    }(app, std::move(responder)));
    return true;
  }
  return false;
}

}  // namespace kestrova::desktop::shell
