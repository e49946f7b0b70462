// `update_install` on the headless shell with the real start-up and runtime: an installation
// registered by the installation component's writers, a held candidate whose installer is a copy
// of the fixture installer that only records how it was started.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "kestrova/base/async/mutex.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/run_continuation.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/install/registry_access.hpp"
#include "kestrova/platform/credentials.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/market/data_local.hpp"
#include "kestrova/runtime/market/data_service.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"
#include "shell/profile_state.hpp"
#include "kestrova/runtime/services/shutdown.hpp"
#include "kestrova/runtime/services/terminals.hpp"
#include "kestrova/test_support/data_service.hpp"
#include "kestrova/test_support/installed_copy.hpp"
#include "kestrova/test_support/setup_fixture.hpp"
#include "kestrova/test_support/update_fixture.hpp"
#include "shell_testing.hpp"
#include "studio/studio_runtime.hpp"
#include "update/update_candidate.hpp"
#include "update/update_commands.hpp"
#include "update/update_install.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

class UpdateInstallClient : public runtime::AccountClient {
 public:
  std::string account_namespace() const override { return "Kestrova/v3/test/update-install"; }
  std::shared_ptr<runtime::AccountClient> clone() const override { return std::make_shared<UpdateInstallClient>(); }
};

class UpdateInstall : public ::testing::Test {
 protected:
  UpdateInstall() {
    folder.variables["HOME"] = folder.root.string();
    folder.variables["XDG_CONFIG_HOME"] = (folder.root / "config").string();
    // The terminals run on the installed engine.
    folder.variables["KESTROVA_CODEX_BIN"] = engine().string();
    // An acceptance instance, as an installer package names it.
    folder.variables["KESTROVA_INSTANCE_ID"] = "fixture-" + folder.variables["KESTROVA_INSTANCE_ID"];
    ::setenv("KESTROVA_FIXTURE_INSTALLER_RECORD", record_path().c_str(), 1);
  }
  ~UpdateInstall() override { ::unsetenv("KESTROVA_FIXTURE_INSTALLER_RECORD"); }

  static fs::path engine() { return fs::path(KESTROVA_SOURCE_DIR) / "runtime/codex/bin/codex"; }
  std::string instance() { return folder.variables["KESTROVA_INSTANCE_ID"]; }
  fs::path record_path() const { return folder.root / "installer-record.json"; }

  // The recording installer of `version`; `relocatable` makes its ELF type one that no exec takes.
  void save_candidate(std::string version, bool relocatable = false) {
    const fs::path program = folder.root / "installer";
    test_support::write_fixture_installer(
        test_support::installer_description("Kestrova Acceptance", version, instance(),
                                            test_support::complete_budget_text()),
        program);
    std::string bytes = test_support::read_file(program).value();
    if (relocatable) bytes[16] = 1, bytes[17] = 0;
    auto saved = update::update_candidate::save(
        desktop.data(), update::CandidateRelease{std::nullopt, instance(), version, key.sign(bytes), key.public_key(), false},
        bytes);
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }

  // Installed and registered, a candidate held, the desktop started with it "ready".
  // `before` runs on the shell before its start-up (states a test puts in place).
  void start(bool relocatable = false, const std::function<void(HeadlessShell&)>& before = {}) {
    auto registry = install::registry_access::store_registry(folder.root / "config" / "kestrova");
    test_support::install_with_writers(test_support::setup_package_v1(instance()), folder.root / "installed",
                                       desktop.data(), registry.get());
    test_support::write_file(folder.program / "desktop-release.json",
                             R"({"update_endpoint":"https://127.0.0.1:8443/desktop/update/{{target}}",)"
                             R"("update_public_key":")" + key.public_key() + "\"}");
    save_candidate("0.3.4", relocatable);
    HeadlessShell& shell = desktop.make();
    if (before) before(shell);
    ASSERT_TRUE(shell.start());
    ASSERT_TRUE(shell_answer(shell.invoke("startup_wait")).ok);
    ASSERT_EQ(status().at("phase"), "ready");
    profiles = shell.state<runtime::RuntimeProfiles>();
    ASSERT_TRUE(no_leases());
  }

  // Once no lease is held. The start-up's last steps, and every revision,
  // start a pass of the notification task that holds a lease while it reads:
  // held past the installation's 250 ms, the installation asks to confirm.
  bool no_leases() {
    for (int i = 0; i < 2000; ++i) {
      if (profiles->lease_count() == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << profiles->lease_count() << " leases still held";
    return false;
  }

  nlohmann::json status() { return shell_answer(desktop.shell().invoke("update_status")).value; }
  HeadlessShell::Answer install(bool confirmed) {
    return shell_answer(desktop.shell().invoke("update_install", {{"confirmed", confirmed}}), 60s);
  }
  template <class T>
  T on_runtime(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(desktop.runtime().executor(), std::move(work), boost::asio::use_future).get();
  }
  nlohmann::json record() {
    auto text = test_support::read_file(record_path());
    if (!text) return nullptr;
    return nlohmann::json::parse(*text, nullptr, false);
  }
  // A run queued on the active runtime, active until it ends.
  core::Run queue_run() {
    auto lease = profiles->lease();
    core::ComposerRequest request;
    request.client_request_id = base::new_uuid_v4();
    request.workspace_id = "workspace-default";
    request.prompt = "研究一下";
    auto queued = lease->runtime().with_store([&](core::Store& store) {
      return core::accept_submission(store, request, core::ModelProfile{"m", "kestrova", "u", "", "v"});
    });
    EXPECT_TRUE(queued) << queued.error().display();
    return queued->run;
  }

  std::string shell_at_prompt(const std::shared_ptr<runtime::ProfileRuntime>& rt) {
    return shell_terminal_at_prompt(desktop.runtime().executor(), rt, folder.root / "terminal");
  }

  // The detached installer has written its record (it runs on its own: polled, 30 s at most).
  bool eventually_record() {
    for (int i = 0; i < 3000; ++i) {
      if (record().is_object()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The profile is usable at once: not switching, a lease granted.
  void expect_usable() {
    EXPECT_FALSE(profiles->is_switching());
    EXPECT_TRUE(profiles->lease());
  }

  test_support::TemporaryFolder keys;
  test_support::MinisignKey key{keys / "key"};
  HostFolder folder;
  DesktopOnHeadlessShell desktop{folder};
  std::shared_ptr<runtime::RuntimeProfiles> profiles;
};

TEST_F(UpdateInstall, WorkInProgressAsksForConfirmationAndLeavesTheProfileUsable) {
  start();
  {  // A lease held past the 250 ms.
    auto lease = profiles->lease();
    ASSERT_TRUE(lease);
    EXPECT_EQ(install(false).value, "confirmation_required");
    EXPECT_FALSE(profiles->is_switching());
  }
  expect_usable();
  {  // The studio busy with an operation of its own.
    auto studio = desktop.shell().state<studio::Studio>();
    auto held = studio->update_lock().try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(install(false).value, "confirmation_required");
    expect_usable();
  }
  // An active run.
  std::shared_ptr<runtime::ProfileRuntime> rt = profiles->lease()->shared_runtime();
  const core::Run queued = queue_run();
  EXPECT_EQ(install(false).value, "confirmation_required");
  expect_usable();
  ASSERT_TRUE(rt->with_store([&](core::Store& store) {
    return core::finish_run(store, queued.id, core::RunStatus::succeeded, std::nullopt);
  }));
  // A command running in a terminal (the login shell on the real engine's
  // pseudo-terminal).
  if (fs::exists(engine())) {
    const std::string id = shell_at_prompt(rt);
    ASSERT_TRUE(on_runtime(runtime::terminals::write(rt->terminals(), id, "sleep 60\r")));
    EXPECT_EQ(install(false).value, "confirmation_required");
    expect_usable();
    ASSERT_TRUE(on_runtime(runtime::terminals::close(rt->terminals(), id)));
  }
  rt.reset();
  EXPECT_EQ(status().at("phase"), "ready");
  EXPECT_EQ(record(), nullptr) << "no installer was started";
}

TEST_F(UpdateInstall, ASyncingDataServiceAsksForConfirmationAndKeepsSyncing) {
  // The desktop's market data on the fixture data service, signed in (a memory credential store),
  // its free plan's answer held until the test opens the gate.
  test_support::FixtureAccountService account;
  test_support::FixtureDataService data_service{account};
  data_service.set_free({test_support::FixtureDataset{"raw/market/calendar",
                                                      {test_support::FixtureDataService::bytes("calendar", 30)}}});
  data_service.queue("GET", "data/free/plan", test_support::DataRouteAnswer::held_until(1));
  auto shared = std::make_shared<platform::credentials::MemoryBackend::Shared>();
  runtime::credential_store::CredentialStore store{
      [shared] { return std::make_unique<platform::credentials::MemoryBackend>(shared); }};
  auto endpoint = runtime::account::service_endpoint(account.base_url(), std::nullopt);
  ASSERT_TRUE(endpoint) << endpoint.error();
  const runtime::account::AccountClient client(instance(), *endpoint, &store);
  shared->items[client.credential_target()] = account.sign_in("13800000005");
  runtime::DataSettings settings;
  settings.hosts = runtime::ObjectHosts{data_service.dataset_host(), data_service.object_suffix()};
  settings.transfer = runtime::account_http::TransferSettings{data_service.ca_file(), data_service.connect_to()};
  std::shared_ptr<runtime::DataService> data;
  start(false, [&](HeadlessShell& shell) {
    data = runtime::data_local::init(desktop.data(), client, settings);
    // Off until an account's profile is active, as the start-up leaves its own: switched on from
    // the start, the periodic reconcile's first pass could start a sync that took the held plan
    // answer, and the switch below stopped that sync; the test's own then got its plan at once.
    data->set_switch(false);
    data->attach_runtime(desktop.runtime().executor(), desktop.runtime().workers());
    ASSERT_TRUE(shell.manage(data));
  });
  ASSERT_EQ(desktop.shell().state<runtime::DataService>(), data);
  // An account's profile switches the market data on; its sync waits for the plan.
  auto switched = on_runtime(profile_state::switch_profile(desktop.shell(), std::make_shared<UpdateInstallClient>(),
                                                           "account-1"));
  ASSERT_TRUE(switched);
  ASSERT_EQ(shell_answer(desktop.shell().invoke("data_sync")).value, true);
  ASSERT_TRUE(data->state().running);

  EXPECT_EQ(install(false).value, "confirmation_required") << data->state().error.value_or("");
  expect_usable();
  EXPECT_EQ(status().at("phase"), "ready");
  EXPECT_EQ(record(), nullptr) << "no installer was started";
  // The sync was left alone: it finishes once the plan is answered.
  EXPECT_TRUE(data->state().running) << data->state().error.value_or("");
  data_service.open_gate(1);
  bool settled = false;
  for (int i = 0; i < 6000 && !settled; ++i) {
    settled = !data->state().running;
    if (!settled) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(settled);
  EXPECT_EQ(data->state().error, std::nullopt);
  // Nothing else held it back: with the sync over (and the account's notification pass), the
  // installation proceeds.
  ASSERT_TRUE(no_leases());
  const auto answer = install(false);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, "installing");
  EXPECT_EQ(desktop.shell().wait_exit(60s), 0);
  EXPECT_TRUE(eventually_record());
}

TEST_F(UpdateInstall, ABusyOperationOrAChangedChannelRefusesWithoutTouchingTheRuntime) {
  start();
  auto updates = desktop.shell().state<update::Updates>();
  {
    auto permit = updates->try_operation();
    ASSERT_TRUE(permit);
    auto answer = install(true);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "更新正在进行");
  }
  updates->change_status([](update::UpdateStatus& status) { status.preview = true; });
  auto answer = install(true);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "更新通道已改变，请重新检查更新。");
  expect_usable();
  EXPECT_EQ(record(), nullptr);
}

TEST_F(UpdateInstall, NothingRunningStartsTheInstallerAndExitsInOrder) {
  start();
  // A shell waiting at its prompt after a command is nothing running.
  if (fs::exists(engine())) (void)shell_at_prompt(profiles->lease()->shared_runtime());
  const auto answer = install(false);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, "installing");
  EXPECT_EQ(desktop.shell().wait_exit(60s), 0);
  // One exit request, with code 0, made by the exit steps.
  EXPECT_EQ(desktop.shell().exit_requests(), (std::vector<std::optional<int>>{0}));
  EXPECT_EQ(shell_answer(desktop.shell().invoke("startup_status")).value, (nlohmann::json{{"phase", "closing"}}));
  ASSERT_TRUE(eventually_record());
  const nlohmann::json started = record();
  const auto updates = desktop.shell().state<update::Updates>();
  ASSERT_TRUE(updates->candidate());
  EXPECT_EQ(started.at("argv"), (nlohmann::json{updates->candidate()->installer().string(), "/UPDATE", "/R",
                                                "/WAITPID=" + std::to_string(::getpid())}));
  EXPECT_EQ(started.at("cwd"), fs::current_path().string());
  EXPECT_EQ(updates->status().phase, "installing");
  EXPECT_EQ(fs::status(updates->candidate()->installer()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(profiles->lease()) << "the profiles stay switching without a runtime";
}

TEST_F(UpdateInstall, AnInstallerThatCannotStartBringsTheRuntimeBackAndALaterCallProceeds) {
  start(true);
  const auto failed = install(false);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "安装未能启动，可重试：Exec format error");
  EXPECT_EQ(status().at("phase"), "blocked");
  EXPECT_EQ(status().at("error"), failed.value);
  expect_usable();
  // The revision listener runs for the restored runtime.
  const std::size_t before = desktop.shell().events().size();
  profiles->lease()->runtime().publish_revision();
  EXPECT_TRUE(desktop.shell().wait_events(
      [before](const std::vector<HeadlessShell::Event>& events) {
        for (std::size_t i = before; i < events.size(); ++i) {
          if (events[i].name == "research-changed" && events[i].payload.get<std::int64_t>() >= 0) return true;
        }
        return false;
      },
      20s));
  EXPECT_EQ(record(), nullptr);
  // The revision's notification pass done too.
  ASSERT_TRUE(no_leases());
  // A good installer now: the next call proceeds.
  save_candidate("0.3.4");
  auto updates = desktop.shell().state<update::Updates>();
  auto loaded = update::update_candidate::load(desktop.data(), instance(), key.public_key(), "0.3.3");
  ASSERT_TRUE(loaded && *loaded);
  updates->set_candidate(std::make_shared<update::UpdateCandidate>(std::move(**loaded)));
  const auto answer = install(false);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, "installing");
  EXPECT_EQ(desktop.shell().wait_exit(60s), 0);
  EXPECT_TRUE(eventually_record());
}

TEST_F(UpdateInstall, ConfirmedItProceedsPastAnActiveRunWhichEndsInterrupted) {
  start();
  const core::Run queued = queue_run();
  {  // Its engine turn under way.
    auto lease = profiles->lease();
    ASSERT_TRUE(lease->runtime().with_store([&](core::Store& store) {
      return core::bind_engine_thread(store, {queued.thread_id, "engine-" + queued.thread_id, "0.164.0", queued.thread_id});
    }));
    ASSERT_TRUE(lease->runtime().with_store(
        [&](core::Store& store) { return core::record_run_turn(store, queued.id, "turn-" + queued.id); }));
    auto running = lease->runtime().with_store([&](core::Store& store) { return core::load_run(store, queued.id); });
    ASSERT_EQ(running->status, core::RunStatus::running);
  }
  const fs::path database = profiles->lease()->runtime().config().profile_dir / "client.sqlite";
  const auto answer = install(true);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, "installing");
  EXPECT_EQ(desktop.shell().wait_exit(60s), 0);
  ASSERT_TRUE(eventually_record());
  auto store = core::Store::open(database);
  ASSERT_TRUE(store) << store.error().display();
  auto run = core::load_run(*store, queued.id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, core::RunStatus::interrupted);
  EXPECT_EQ(run->error, std::string(runtime::shutdown::kInterruptedAtShutdown));
}

TEST_F(UpdateInstall, ForASignedInAccountTheFailedStartBringsBackItsRuntimeDataSwitchAndStudio) {
  start(true);
  auto client = std::make_shared<UpdateInstallClient>();
  auto switched = on_runtime(profile_state::switch_profile(desktop.shell(), client, "account-1"));
  ASSERT_TRUE(switched);
  const std::string scope = runtime::profiles::scope_of(*client, "account-1");
  ASSERT_EQ(profiles->scope(), scope);
  auto data = desktop.shell().state<runtime::DataService>();
  ASSERT_TRUE(data->signed_in());
  // The account's notification task has made its first pass.
  ASSERT_TRUE(no_leases());
  const std::size_t before = desktop.shell().events().size();
  const auto failed = install(false);
  EXPECT_EQ(failed.value, "安装未能启动，可重试：Exec format error");
  // The account's runtime is back and leasable, the market data switched on again, the studio
  // restarted for it and the revision listener running.
  EXPECT_EQ(profiles->scope(), scope);
  expect_usable();
  EXPECT_TRUE(data->signed_in());
  const auto events = desktop.shell().events();
  EXPECT_TRUE(std::any_of(events.begin() + static_cast<std::ptrdiff_t>(before), events.end(),
                          [](const HeadlessShell::Event& event) { return event.name == "studio-changed"; }));
  const std::size_t listened = desktop.shell().events().size();
  profiles->lease()->runtime().publish_revision();
  EXPECT_TRUE(desktop.shell().wait_events(
      [listened](const std::vector<HeadlessShell::Event>& all) {
        for (std::size_t i = listened; i < all.size(); ++i) {
          if (all[i].name == "research-changed" && all[i].payload.get<std::int64_t>() >= 0) return true;
        }
        return false;
      },
      20s));
}

TEST_F(UpdateInstall, WhenTheRuntimeCannotComeBackTheFailureSaysSoAndNoRuntimeIsActive) {
  start(true);
  const fs::path database = profiles->lease()->runtime().config().profile_dir / "client.sqlite";
  // The studio is busy: the confirmed installation goes on, and waits for the studio after the
  // runtime is down.
  auto studio = desktop.shell().state<studio::Studio>();
  auto held = studio->update_lock().try_lock();
  ASSERT_TRUE(held);
  auto pending = desktop.shell().invoke("update_install", {{"confirmed", true}});
  bool waiting = false;
  for (int i = 0; i < 3000 && !waiting; ++i) {
    waiting = studio->update_lock().waiting() == 1;
    if (!waiting) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(waiting);
  // The database cannot be opened again: a folder stands where it was.
  fs::remove(database);
  fs::remove(fs::path(database).concat("-wal"));
  fs::remove(fs::path(database).concat("-shm"));
  fs::create_directories(database);
  held.reset();
  const auto answer = shell_answer(std::move(pending), 60s);
  EXPECT_FALSE(answer.ok);
  const std::string text = answer.value.get<std::string>();
  EXPECT_TRUE(text.starts_with("安装未能启动：Exec format error。会话恢复失败，请重开客户端：")) << text;
  EXPECT_GT(text.size(), std::string("安装未能启动：Exec format error。会话恢复失败，请重开客户端：").size());
  const update::UpdateStatus blocked = desktop.shell().state<update::Updates>()->status();
  EXPECT_EQ(blocked.phase, "blocked");
  EXPECT_EQ(blocked.error, text);
  EXPECT_TRUE(profiles->is_switching());
  EXPECT_EQ(profiles->lease().error(), runtime::kLeaseSwitching);
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
