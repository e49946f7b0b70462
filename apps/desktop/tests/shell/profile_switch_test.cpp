/*
 * Runs profile switches, the application's exit and revision forwarding against real runtime
 * profiles, and checks the events that a headless shell records. The coroutines run on the desktop
 * runtime's executor while the test thread waits on a future or polls, so a test can act in the
 * middle of a switch. A held lease is the lever for that: the switch stays pending until the lease
 * is given back. The names, order and payloads of the recorded events then show what the switch or
 * the listener did.
 */
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrova/base/async/task.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/runtime/profiles/profiles_async.hpp"
#include "kestrova/runtime/services/shutdown.hpp"
#include "shell/profile_state.hpp"
#include "shell/revisions.hpp"
#include "shell/startup_sequence.hpp"
#include "shell_testing.hpp"
#include "studio/studio_idle.hpp"
#include "studio/studio_runtime.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

namespace asio = boost::asio;

// Of the account client only its namespace is read.
class NamespaceOnlyClient : public runtime::AccountClient {
 public:
  // scope_of takes this client together with an account id, so the scopes the tests expect are
  // computed from the same namespace the switch sees.
  std::string account_namespace() const override { return "Kestrova/v3/test/account"; }
  std::shared_ptr<runtime::AccountClient> clone() const override { return std::make_shared<NamespaceOnlyClient>(); }
};

// Runtime profiles on a real data root, on a headless shell with the
// desktop's runtime registered.
class ProfileSwitchTest : public ::testing::Test {
 protected:
  // A fatal assertion in here makes GoogleTest skip the test body but still run TearDown, which
  // calls runtime->stop(). The runtime is therefore made first, ahead of the assertion.
  void SetUp() override {
    runtime = std::make_shared<DesktopRuntime>(3, 3);
    window::ShellConfig config;
    config.context = *build_app_context(AssetTable{});
    shell = std::make_unique<HeadlessShell>(std::move(config));
    // The switch and the exit are handed the shell, not the runtime, the profiles or the studio,
    // so these have to be managed by it before the first switch starts.
    shell->manage(runtime);
    runtime::ProfileConfig base;
    base.profile_dir = folder.root / "data";
    base.cache_dir = base.profile_dir / "cache";
    base.log_dir = base.profile_dir / "logs";
    base.temp_dir = base.profile_dir / "temp";
    auto made = runtime::RuntimeProfiles::create(base, runtime::ProviderCatalog{std::string("目录"), std::nullopt, false},
                                                 runtime_functions(*runtime));
    ASSERT_TRUE(made) << made.error();
    profiles = *made;
    shell->manage(profiles);
    // The switch stops and restarts the studio; without a release folder an
    // account's start fails at once.
    shell->manage(studio::Studio::create(folder.program, {}));
    shell->manage(std::make_shared<studio::Views>());
  }
  // Coroutines on the executor hold a reference to *shell, so the runtime stops before the shell
  // is destroyed.
  void TearDown() override {
    runtime->stop();
    shell.reset();
  }

  // Blocks the test thread until the switch ends and rethrows what the coroutine threw. There is
  // no time limit, so a caller must not hold a lease here; the tests that hold one spawn the
  // coroutine themselves.
  std::expected<void, SwitchFailure> run_switch(std::optional<std::string> account) {
    return asio::co_spawn(runtime->executor(), profile_state::switch_profile(*shell, client, std::move(account)),
                          asio::use_future)
        .get();
  }
  // Copies in recorded order, so index 0 is the earliest event of that name.
  std::vector<HeadlessShell::Event> events_named(std::string_view name) const {
    std::vector<HeadlessShell::Event> named;
    for (auto& event : shell->events()) {
      if (event.name == name) named.push_back(event);
    }
    return named;
  }
  // Inserts, publishes, then reads the revision back in a second store call. The result equals the
  // published revision only while nothing else writes to this store in between.
  std::uint64_t write_thread(runtime::ProfileRuntime& rt) {
    rt.with_store([](core::Store& store) { (void)core::create_thread(store.connection(), "workspace-default"); });
    rt.publish_revision();
    return rt.with_store([](core::Store& store) { return static_cast<std::uint64_t>(*store.metadata_revision()); });
  }

  HostFolder folder;
  std::shared_ptr<DesktopRuntime> runtime;
  std::unique_ptr<HeadlessShell> shell;
  std::shared_ptr<runtime::RuntimeProfiles> profiles;
  std::shared_ptr<runtime::AccountClient> client = std::make_shared<NamespaceOnlyClient>();
};

TEST_F(ProfileSwitchTest, ToAnAccountThenTheSameAccountAgain) {
  // The temporary lease ends with this statement and a weak pointer owns nothing, so neither holds
  // up the switch or keeps the guest runtime alive.
  std::weak_ptr<runtime::ProfileRuntime> guest = profiles->lease()->shared_runtime();
  ASSERT_TRUE(run_switch("account-1"));
  const std::string scope = runtime::profiles::scope_of(*client, "account-1");
  EXPECT_EQ(scope.size(), 64u);
  EXPECT_EQ(profiles->scope(), scope);
  auto events = shell->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "studio-changed");
  EXPECT_EQ(nlohmann::json::parse(base::json::to_string(events[0].payload))["phase"], "error")
      << "no release folder beside the program";
  EXPECT_EQ(events[1].name, "profile-changed");
  EXPECT_EQ(events[1].payload, scope);
  EXPECT_EQ(events[2].name, "research-changed");
  // Not a revision number: the burst test expects the same -1 in place of revisions that were
  // dropped.
  EXPECT_EQ(events[2].payload, -1);
  EXPECT_TRUE(guest.expired()) << "the guest runtime was shut down and released";

  ASSERT_TRUE(run_switch("account-1"));
  EXPECT_EQ(shell->events().size(), 3u) << "the active account again: nothing happens";

  // The listener of the account's runtime carries its writes.
  auto lease = profiles->lease();
  const std::uint64_t revision = write_thread(lease->runtime());
  // Three events from the switch plus one for this write make four.
  EXPECT_TRUE(shell->wait_events([&](const auto& all) { return all.size() == 4; }, 5s));
  EXPECT_EQ(shell->events().back().payload, revision);
}

TEST_F(ProfileSwitchTest, AHeldLeaseDelaysTheSwitch) {
  auto lease = profiles->lease();
  ASSERT_TRUE(lease);
  auto pending = asio::co_spawn(runtime->executor(), profile_state::switch_profile(*shell, client, "account-2"),
                                asio::use_future);
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  // Not even studio-changed is out, so the switch waits for the lease before it emits anything.
  EXPECT_TRUE(shell->events().empty());
  { auto released = std::move(*lease); }
  // The block above moved the lease into a local that ended there, which lets the switch go on.
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(pending.get());
  EXPECT_EQ(events_named("profile-changed").size(), 1u);
}

TEST_F(ProfileSwitchTest, TheExitWaitsForASwitchUnderWayAndLeavesNoRuntimeOpen) {
  // Held so that the switch is still under way when the exit arrives.
  auto lease = profiles->lease();
  auto switching = asio::co_spawn(runtime->executor(), profile_state::switch_profile(*shell, client, "account-4"),
                                  asio::use_future);
  // Polls for at most 4000 × 5 ms = 20 s; the assertion after it tells a real start from a
  // timeout.
  for (int i = 0; i < 4000 && !profiles->is_switching(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(profiles->is_switching());
  auto exiting = asio::co_spawn(runtime->executor(), profile_state::shutdown_application(*shell), asio::use_future);
  EXPECT_EQ(exiting.wait_for(200ms), std::future_status::timeout);
  { auto released = std::move(*lease); }
  ASSERT_EQ(switching.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(switching.get());
  ASSERT_EQ(exiting.wait_for(20s), std::future_status::ready);
  exiting.get();
  // The switch succeeded, yet no lease can be had: the exit deactivated after it. In the other
  // order the switch would leave account-4's runtime open.
  auto after = profiles->lease();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), runtime::kLeaseSwitching) << "the exit's deactivation is the last word";
}

TEST_F(ProfileSwitchTest, AnAccountFolderThatCannotBeMadeFailsWithoutEvents) {
  // A regular file under this name makes it impossible to create a directory below it, whatever
  // rights the test runs with.
  shell_write(folder.root / "data" / "accounts", "a file where the accounts folder must be");
  auto failed = run_switch("account-3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "local_error");
  EXPECT_FALSE(failed.error().message.empty());
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(ProfileSwitchTest, TwoConcurrentSwitchesEndInTheLaterScope) {
  // The first switch waits for a lease inside its deactivation when the
  // second one arrives.
  auto lease = profiles->lease();
  auto first = asio::co_spawn(runtime->executor(), profile_state::switch_profile(*shell, client, "account-a"),
                              asio::use_future);
  for (int i = 0; i < 4000 && !profiles->is_switching(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(profiles->is_switching());
  auto second = asio::co_spawn(runtime->executor(), profile_state::switch_profile(*shell, client, "account-b"),
                               asio::use_future);
  // Gives the second switch time to start while the lease still holds up the first.
  std::this_thread::sleep_for(50ms);
  { auto released = std::move(*lease); }
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  EXPECT_EQ(profiles->scope(), runtime::profiles::scope_of(*client, "account-b"));
  auto changed = events_named("profile-changed");
  // Two events, not one: the first switch completes and is announced even though another is
  // already waiting.
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].payload, runtime::profiles::scope_of(*client, "account-a"));
  EXPECT_EQ(changed[1].payload, runtime::profiles::scope_of(*client, "account-b"));
}

TEST_F(ProfileSwitchTest, TheListenerCarriesEveryRevisionInOrderAndEndsWithItsRuntime) {
  std::shared_ptr<runtime::ProfileRuntime> guest = profiles->lease()->shared_runtime();
  // Spawned directly rather than through spawn_revision_listener, because the task handle is
  // needed to see the listener end.
  auto listener = base::spawn_task(runtime->executor(), forward_revisions(*shell, runtime::subscribe_changes(*guest)));
  std::vector<std::uint64_t> written;
  for (int i = 0; i < 3; ++i) written.push_back(write_thread(*guest));
  ASSERT_TRUE(shell->wait_events([](const auto& all) { return all.size() == 3; }, 5s));
  auto events = shell->events();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].name, "research-changed");
    EXPECT_EQ(events[i].payload, written[i]);
  }
  EXPECT_LT(written[0], written[1]);
  EXPECT_LT(written[1], written[2]);

  // Its runtime goes: the listener ends.
  EXPECT_FALSE(listener.is_finished());
  // This returns while guest is still set: a shared pointer to the runtime is not a lease and does
  // not delay the deactivation. It is reset afterwards so that the test does not keep the runtime
  // alive.
  asio::co_spawn(runtime->executor(), runtime::ProfilesAsync::deactivate(profiles), asio::use_future).get();
  guest.reset();
  for (int i = 0; i < 2000 && !listener.is_finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(listener.is_finished());
}

TEST_F(ProfileSwitchTest, ABurstOverTheCapacityGivesOneMinusOneThenTheKeptRevisions) {
  std::shared_ptr<runtime::ProfileRuntime> guest = profiles->lease()->shared_runtime();
  spawn_revision_listener(*shell, runtime::subscribe_changes(*guest));
  // Emits are held before the first write, so the listener gets stuck on that one and the later
  // revisions pile up in its subscription.
  shell->hold_emits();
  std::vector<std::uint64_t> written;
  written.push_back(write_thread(*guest));
  // The listener holds the first and waits in its emit.
  for (int i = 0; i < 4000 && shell->held_emits() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(shell->held_emits(), 1);
  for (int i = 0; i < 80; ++i) written.push_back(write_thread(*guest));
  shell->release_emits();
  // 81 revisions are written. The first is already in the listener's hands, the subscription keeps
  // the last 64 of the other 80, and one -1 stands for the 16 lost: 1 + 1 + 64 = 66.
  ASSERT_TRUE(shell->wait_events([](const auto& all) { return all.size() == 66; }, 10s));
  // Leaves time for a surplus event to show up before the exact count is checked.
  std::this_thread::sleep_for(100ms);
  auto events = shell->events();
  ASSERT_EQ(events.size(), 66u);
  EXPECT_EQ(events[0].payload, written[0]);
  EXPECT_EQ(events[1].payload, -1);
  // With 81 written, the kept ones start at index 81 - 64 = 17, so events[2] carries written[17]
  // and events[65] carries written[80].
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(events[2 + i].payload, written[written.size() - 64 + i]) << i;
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
