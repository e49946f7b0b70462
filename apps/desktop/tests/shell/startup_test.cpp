#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrova/base/async/observable.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/lib.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/core/storage/storage_identity.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"
#include "kestrova/base/async/task.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/runtime/services/shutdown.hpp"
#include "shell/events.hpp"
#include "shell/instance.hpp"
#include "shell/startup.hpp"
#include "shell/startup_sequence.hpp"
#include "shell_testing.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

namespace asio = boost::asio;

// A start-up sequence held at its start until the test lets it go on; it
// then runs the real one. `cancelled` is set when it is dropped while held.
struct HeldSequence {
  base::ObservableWriter<bool> release{false};
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  bool then_real = true;

  StartupSequence sequence() {
    auto reader = release.subscribe();
    return StartupSequence{[reader, cancelled = cancelled, real = then_real](AppHandle& app) -> asio::awaitable<bool> {
      struct Mark {
        std::shared_ptr<std::atomic<bool>> flag;
        bool done = false;
        ~Mark() {
          if (!done) flag->store(true);
        }
      } mark{cancelled};
      (void)co_await reader.wait_until([](const bool& go) { return go; });
      mark.done = true;
      if (!real) co_return true;
      co_return co_await startup_sequence(app);
    }};
  }
};

class StartupTest : public ::testing::Test {
 protected:
  HostFolder folder;
  DesktopOnHeadlessShell desktop{folder};
};

TEST_F(StartupTest, LoadingThenReadyAsAGuestWithoutEvents) {
  HeldSequence held;
  HeadlessShell& shell = desktop.make();
  shell.manage(std::make_shared<StartupSequence>(held.sequence()));
  ASSERT_TRUE(shell.start());

  auto first = shell.invoke("startup_wait");
  auto second = shell.invoke("startup_wait");
  EXPECT_EQ(shell_answer(shell.invoke("startup_status")).value, (nlohmann::json{{"phase", "loading"}}));
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);

  held.release.replace(true);
  for (auto* wait : {&first, &second}) {
    auto answer = shell_answer(std::move(*wait));
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_TRUE(answer.value.is_null());
  }
  EXPECT_EQ(shell_answer(shell.invoke("startup_status")).value, (nlohmann::json{{"phase", "ready"}}));
  auto profiles = shell.state<runtime::RuntimeProfiles>();
  ASSERT_TRUE(profiles);
  EXPECT_EQ(profiles->scope(), "guest");
  // A guest start-up emits only its waiting studio.
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "studio-changed");
  const nlohmann::json payload = nlohmann::json::parse(base::json::to_string(events[0].payload));
  EXPECT_EQ(payload["mode"], "guest");
  EXPECT_EQ(payload["phase"], "waiting");
  // Without an account service the built-in provider catalog serves.
  {
    auto state = profiles->lease()->runtime().catalog_state();
    ASSERT_TRUE(std::holds_alternative<std::vector<nlohmann::json>>(state.catalog));
    EXPECT_EQ(std::get<std::vector<nlohmann::json>>(state.catalog).size(), 6u);
  }
  {
    // The runtime's calls upward: what is built is filled, the rest stays empty.
    auto lease = profiles->lease();
    const auto& functions = lease->runtime().functions();
    EXPECT_TRUE(functions.redact_secrets && functions.purge_orphan_credentials && functions.shutdown_runtime &&
                functions.environment_probe && functions.cancel_running && functions.busy_reason &&
                functions.thread_agent_dir);
    EXPECT_TRUE(functions.reconcile_credentials);
    EXPECT_TRUE(functions.run_queued_turn && functions.stop_active_run);
    EXPECT_TRUE(lease->runtime().launch_context());
    EXPECT_EQ(lease->runtime().config().credential_namespace, folder.variables["KESTROVA_INSTANCE_ID"]);
    EXPECT_EQ(lease->runtime().config().tool_host_program, folder.program / "kestrova-tool-host");
    EXPECT_EQ(functions.busy_reason(lease->runtime()), std::nullopt);
  }

  // The main window: the 237-byte script and the data root's own web view folder.
  auto windows = shell.windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].config.label, "main");
  ASSERT_EQ(windows[0].options.init_scripts.size(), 1u);
  EXPECT_EQ(windows[0].options.init_scripts[0].size(), 237u);
  EXPECT_EQ(windows[0].options.data_directory, desktop.data() / "webview");
  EXPECT_TRUE(fs::is_regular_file(desktop.data() / "config" / "runtime.lock"));

  // A second launch of this instance shows and focuses the main window.
  shell.second_launch({"kestrova-desktop", "--notification-activation", "x"});
  shell.on_window_thread([] {});
  EXPECT_EQ(shell.windows()[0].shown, 1);
  EXPECT_EQ(shell.windows()[0].focused, 1);

  auto restart = shell_answer(shell.invoke("startup_restart"));
  EXPECT_TRUE(restart.ok);
  EXPECT_EQ(shell.wait_exit(5s), 0);
  EXPECT_TRUE(shell.restart_requested());
  EXPECT_TRUE(shell.exit_requests().empty()) << "a restart passes by the ordered exit";
}

// The answers whose members the page reads in their record's order, as the page receives them.
TEST_F(StartupTest, StartUpAnswersNameTheirMembersInTheirRecordsOrder) {
  HeadlessShell& shell = desktop.make();
  ASSERT_TRUE(shell.start());
  ASSERT_TRUE(shell_answer(shell.invoke("startup_wait")).ok);
  const struct {
    const char* command;
    std::vector<std::string> keys;
  } cases[] = {
      {"bootstrap",
       {"presentations", "snapshot", "profile", "configuration_error", "execution_enabled", "environment"}},
      {"notification_status", {"error", "app_id"}},
  };
  for (const auto& c : cases) {
    const InvokeOutcome answer = invoke_answer(shell, c.command);
    ASSERT_TRUE(answer.ok) << c.command << ": " << answer.text;
    EXPECT_EQ(shell_top_level_keys(answer.text), c.keys) << c.command << ": " << answer.text;
  }
}

// The data root's checks as the start shows them: a failure of the system in the user's words,
// and a ".." judged alike whether the name before it exists or not.
TEST(StartupDataRoot, TheStartSaysWhyInChineseAndReadsDotDotAlike) {
  struct Case {
    const char* name;
    const char* data_dir;  // below the test's folder
    std::string refused;   // empty: it starts on the folder "data"
  };
  const Case cases[] = {
      {"a loop of links above the root", "loop/data", "路径中的符号链接层级过多，可能存在循环链接"},
      {"a file in the place of config", "data", "路径中的某一级不是文件夹"},
      {"a file above the root", "file/data", std::string(core::storage_paths::kParentNotFolderMessage)},
      {"a missing folder, then ..", "missing/../data", ""},
      {"a present folder, then ..", "present/../data", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostFolder folder;
    DesktopOnHeadlessShell desktop{folder};
    fs::create_symlink(folder.root / "loop", folder.root / "loop");
    fs::create_directories(folder.root / "present");
    shell_write(folder.root / "file", "x");
    if (std::string_view(c.name).find("config") != std::string_view::npos) shell_write(folder.root / "data" / "config", "x");
    folder.variables["KESTROVA_DATA_DIR"] = (folder.root / c.data_dir).string();
    HeldSequence held;
    held.then_real = false;
    HeadlessShell& shell = desktop.make();
    shell.manage(std::make_shared<StartupSequence>(held.sequence()));
    auto started = shell.start();
    if (c.refused.empty()) {
      ASSERT_TRUE(started) << started.error();
      ASSERT_TRUE(shell.state<DesktopStorage>());
      EXPECT_EQ(shell.state<DesktopStorage>()->root, folder.root / "data");
      EXPECT_TRUE(fs::is_regular_file(folder.root / "data" / "config" / "storage.json"));
      held.release.replace(true);
      continue;
    }
    ASSERT_FALSE(started);
    const auto requests = shell.scripted_dialogs().requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto* message = std::get_if<window::MessageRequest>(&requests[0]);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->message, c.refused);
    EXPECT_EQ(shell.wait_exit(1s), 1);
  }
}

TEST_F(StartupTest, ARefusedDataRootShowsTheDialogAndStartsNothing) {
  folder.variables.erase("KESTROVA_INSTANCE_ID");
  desktop.make();
  HeadlessShell& shell = desktop.shell();
  auto started = shell.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kIsolationRefused);
  auto requests = shell.scripted_dialogs().requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto* message = std::get_if<window::MessageRequest>(&requests[0]);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->title, "无法打开 Kestrova 资料目录");
  EXPECT_EQ(message->message, kIsolationRefused);
  EXPECT_FALSE(shell.state<Startup>());
  EXPECT_FALSE(shell.state<DesktopStorage>());
  EXPECT_TRUE(shell.windows().empty());
  EXPECT_EQ(shell.wait_exit(1s), 1);
  EXPECT_FALSE(fs::exists(desktop.data()));
}

// A data directory named through a link: the start reaches the workspace, and what the desktop
// keeps goes below the folder the link leads to.
TEST_F(StartupTest, ADataRootBelowALinkStartsOnItsRealPath) {
  const fs::path real = folder.root / "disk";
  fs::create_directories(real);
  fs::create_directory_symlink(real, folder.root / "link");
  folder.variables["KESTROVA_DATA_DIR"] = (folder.root / "link" / "data").string();
  HeadlessShell& shell = desktop.make();
  auto started = shell.start();
  ASSERT_TRUE(started) << started.error();
  auto answer = shell_answer(shell.invoke("startup_wait"));
  EXPECT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(shell_answer(shell.invoke("startup_status")).value, (nlohmann::json{{"phase", "ready"}}));
  ASSERT_TRUE(shell.state<DesktopStorage>());
  EXPECT_EQ(shell.state<DesktopStorage>()->root, real / "data");
  EXPECT_EQ(shell.windows().at(0).options.data_directory, real / "data" / "webview");
  auto profiles = shell.state<runtime::RuntimeProfiles>();
  ASSERT_TRUE(profiles);
  EXPECT_EQ(profiles->lease()->runtime().config().device_root, std::optional<fs::path>(real / "data"));
  for (const char* stored : {"config/storage.json", "config/runtime.lock"}) {
    EXPECT_TRUE(fs::is_regular_file(real / "data" / stored)) << stored;
  }
}

TEST_F(StartupTest, AGuestRuntimeThatCannotOpenEndsInError) {
  ASSERT_TRUE(core::storage_paths::read_application_identity(desktop.data(), folder.variables["KESTROVA_INSTANCE_ID"]));
  shell_write(desktop.data() / "temp", "a file where the folder must be");
  HeadlessShell& shell = desktop.make();
  ASSERT_TRUE(shell.start());
  auto answer = shell_answer(shell.invoke("startup_wait"));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, std::string(kStartupFailed));
  EXPECT_EQ(shell_answer(shell.invoke("startup_status")).value, (nlohmann::json{{"phase", "error"}}));
  EXPECT_FALSE(shell.state<runtime::RuntimeProfiles>());
  // Closing after a failed start-up still ends with 0.
  shell.close_window("main");
  EXPECT_EQ(shell.wait_exit(10s), 0);
}

TEST_F(StartupTest, ClosingDuringStartupCancelsItAndExitsOnce) {
  HeldSequence held;
  HeadlessShell& shell = desktop.make();
  shell.manage(std::make_shared<StartupSequence>(held.sequence()));
  ASSERT_TRUE(shell.start());
  auto wait = shell.invoke("startup_wait");
  shell.close_window("main");
  shell.close_window("main");
  EXPECT_EQ(shell.wait_exit(10s), 0);
  auto answer = shell_answer(std::move(wait));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, std::string(kApplicationClosing));
  auto startup = shell.state<Startup>();
  EXPECT_EQ(startup->phase(), StartupPhase::closing);
  EXPECT_TRUE(startup->finished());
  EXPECT_TRUE(held.cancelled->load());
  held.release.replace(true);
  EXPECT_EQ(startup->phase(), StartupPhase::closing) << "closing is final";
  EXPECT_FALSE(startup->finish(true));
  // Two closes without a code, one exit with 0: one exit task.
  EXPECT_EQ(shell.exit_requests(), (std::vector<std::optional<int>>{std::nullopt, std::nullopt, 0}));
  // The restart is refused while closing.
  auto restart = shell_answer(shell.invoke("startup_restart"));
  EXPECT_FALSE(restart.ok);
  EXPECT_EQ(restart.value, std::string(kApplicationClosing));
}

// Work that still runs once the exit has ended, on a machine too busy to
// have finished it sooner: a task on the runtime's threads (a revision
// listener woken by a change sent just before) and a job on its workers (a
// research check that the exit cut short). The shell lets go of its state
// only after both, never under them.
TEST_F(StartupTest, TheShellLetsGoOfItsStateOnlyAfterTheWorkStillRunningOnIt) {
  HeldSequence held;
  held.then_real = false;
  HeadlessShell& shell = desktop.make();
  shell.manage(std::make_shared<StartupSequence>(held.sequence()));
  ASSERT_TRUE(shell.start());
  held.release.replace(true);
  shell.close_window("main");
  ASSERT_EQ(shell.wait_exit(10s), 0);

  std::promise<void> task_running;
  std::promise<void> job_running;
  auto task_emitted = std::make_shared<std::atomic<bool>>(false);
  auto job_emitted = std::make_shared<std::atomic<bool>>(false);
  desktop.runtime().spawn([](window::AppHandle& app, std::promise<void>& running,
                             std::shared_ptr<std::atomic<bool>> emitted) -> asio::awaitable<void> {
    running.set_value();
    std::this_thread::sleep_for(300ms);
    events::research_changed(app, 3);
    emitted->store(true);
    co_return;
  }(shell, task_running, task_emitted));
  asio::post(desktop.runtime().workers().executor(), [&app = shell, &job_running, emitted = job_emitted] {
    job_running.set_value();
    std::this_thread::sleep_for(300ms);
    events::research_changed(app, 4);
    emitted->store(true);
  });
  task_running.get_future().wait();
  job_running.get_future().wait();
  desktop.close_shell();
  EXPECT_TRUE(task_emitted->load()) << "a task on the runtime's threads";
  EXPECT_TRUE(job_emitted->load()) << "a job on its workers";
}

TEST_F(StartupTest, ExitEndsAnOpenRunInterruptedAndFreesNothingEarly) {
  HeadlessShell& shell = desktop.make();
  ASSERT_TRUE(shell.start());
  ASSERT_TRUE(shell_answer(shell.invoke("startup_wait")).ok);
  auto profiles = shell.state<runtime::RuntimeProfiles>();
  std::string run_id;
  {
    auto lease = profiles->lease();
    ASSERT_TRUE(lease) << lease.error();
    lease->runtime().with_store([&](core::Store& store) {
      auto thread = core::create_thread(store.connection(), "workspace-default");
      ASSERT_TRUE(thread);
      auto run = core::create_run(store.connection(), core::NewRun{*thread, "request-1", "研究一下", std::nullopt},
                                  core::ModelProfile{"m1", "p1", "http://127.0.0.1:9", "medium", "v1"});
      ASSERT_TRUE(run);
      run_id = run->run.id;
      // Running with no turn task behind it: the exit's stop leaves it
      // cancelling, and nothing can confirm its end (a queued one would be
      // cancelled outright).
      ASSERT_TRUE(store.connection().execute("UPDATE runs SET status='running' WHERE id=?1", run_id));
    });
  }
  std::weak_ptr<runtime::ProfileRuntime> guest;
  {
    auto lease = profiles->lease();
    guest = lease->shared_runtime();
    shell.close_window("main");
    // The lease holds the exit back.
    EXPECT_FALSE(shell.wait_exit(300ms));
  }
  EXPECT_EQ(shell.wait_exit(20s), 0);
  EXPECT_TRUE(guest.expired());
  // The store is closed: read the run back through a new runtime of the same folder.
  auto reopened = core::Store::open(core::storage_paths::conversation_db_path(profiles->guest_directory()));
  ASSERT_TRUE(reopened) << reopened.error().display();
  auto run = core::load_run(*reopened, run_id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, core::RunStatus::interrupted);
  EXPECT_EQ(run->error, runtime::shutdown::kInterruptedAtShutdown);
}

TEST_F(StartupTest, AHungExitStepEndsWithZeroAtTheBound) {
  HeldSequence held;
  held.then_real = false;
  HeadlessShell& shell = desktop.make();
  shell.manage(std::make_shared<StartupSequence>(held.sequence()));
  shell.manage(std::make_shared<ExitSettings>(ExitSettings{300ms}));
  ASSERT_TRUE(shell.start());
  // A runtime profiles whose shutdown never ends.
  runtime::RuntimeFunctions functions;
  functions.shutdown_runtime = [executor = desktop.runtime().executor()](std::shared_ptr<runtime::ProfileRuntime>) {
    auto forever = []() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
    };
    return runtime::make_runtime_task(base::spawn_task(executor, forever()));
  };
  runtime::ProfileConfig config;
  config.profile_dir = desktop.data() / "hung";
  config.cache_dir = config.profile_dir / "cache";
  config.log_dir = config.profile_dir / "logs";
  config.temp_dir = config.profile_dir / "temp";
  auto profiles = runtime::RuntimeProfiles::create(config, runtime::ProviderCatalog{std::string("x"), std::nullopt, false}, functions);
  ASSERT_TRUE(profiles) << profiles.error();
  shell.manage(*profiles);
  held.release.replace(true);
  ASSERT_TRUE(shell_answer(shell.invoke("startup_wait")).ok);
  const auto began = std::chrono::steady_clock::now();
  shell.close_window("main");
  EXPECT_EQ(shell.wait_exit(10s), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
