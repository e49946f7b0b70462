/*
 * Exercises the life of a RuntimeProfiles object: guest start, account activation, leases,
 * updates, suspension and switching. Leases are counted, and both begin_update and deactivate wait
 * for them up to a bound taken from ProfileTimings. A switch begun by deactivate or a suspension
 * refuses leases until activate or restore_after_update installs a runtime. Coroutines run on the
 * fixture's two-thread loop: loop.run blocks the test thread for a result, while co_spawn with a
 * future lets a test release leases or start a second operation meanwhile. Calls into other
 * services land in Doubles, whose counters and flags the tests read and set.
 */
#include "kestrova/runtime/profiles/profiles.hpp"

#include <gtest/gtest.h>

#include "kestrova/core/runs.hpp"
#include "kestrova/core/submissions.hpp"
#include "kestrova/runtime/profiles/profiles_async.hpp"
#include "runtime_testing.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using namespace runtime_testing;
using profiles_testing::TempDir;

// The table that make() passes on captures the doubles and the loop by address, so each test keeps
// its profiles in locals, which end before these members. The folder is declared first and so is
// removed last, after the loop has joined its threads.
class RuntimeProfilesTest : public ::testing::Test {
 protected:
  // The profile_dir given here is the data root: a guest gets a folder below it, and the root
  // itself shows up as the runtime's device_root.
  std::shared_ptr<RuntimeProfiles> make(ProfileTimings timings = fast_timings()) {
    ProfileConfig base = account_config(dir.path());
    base.profile_dir = dir.path() / "root";
    auto profiles = RuntimeProfiles::create(base, provider_list(), doubles.table(loop), timings);
    EXPECT_TRUE(profiles) << profiles.error();
    return *profiles;
  }
  static ProfileTimings fast_timings() {
    // The waiting tests measure against these bounds. A test that passes its own ProfileTimings
    // replaces all three, so entries it does not name fall back to the struct's defaults.
    return ProfileTimings{.update_wait = 2000ms, .suspend_wait = 250ms, .deactivate_wait = 2000ms};
  }

  TempDir dir;
  Loop loop;
  Doubles doubles;
  std::shared_ptr<AccountClient> client = std::make_shared<FakeAccountClient>("Kestrova/v3/ns/account/cfg");
};

TEST_F(RuntimeProfilesTest, GuestGetsANewEmptyFolderAtEveryStart) {
  auto first = make();
  EXPECT_EQ(first->scope(), "guest");
  EXPECT_EQ(first->lease()->runtime().config().profile_dir, first->guest_directory());
  EXPECT_EQ(first->lease()->runtime().config().device_root, dir.path() / "root");
  EXPECT_FALSE(first->lease()->runtime().config().startup_model);
  // Taken as a copy, since the object that answers is released on the next line.
  const fs::path earlier = first->guest_directory();
  first.reset();
  auto second = make();
  EXPECT_NE(second->guest_directory(), earlier);
  EXPECT_EQ(second->guest_directory().parent_path(), dir.path() / "root" / "temp" / "guests");
  EXPECT_EQ(environment::status(second->lease()->runtime()).status, ExecutionEnvironmentState::disabled);
}

TEST_F(RuntimeProfilesTest, ScopeOfAnAccount) {
  const std::string scope = profiles::scope_of(*client, "user-1");
  // The key is the SHA-256 of namespace, a bar and user id, so the same user id under another
  // namespace gets another scope.
  EXPECT_EQ(scope, base::sha256_hex("Kestrova/v3/ns/account/cfg|user-1"));
  EXPECT_NE(scope, profiles::scope_of(FakeAccountClient("Kestrova/v3/other/account/cfg"), "user-1"));
}

TEST_F(RuntimeProfilesTest, LeaseRefusalsInOrder) {
  auto profiles = make(ProfileTimings{.deactivate_wait = 100ms});
  // An update guard refuses leases with the update text...
  auto guard = loop.run(ProfilesAsync::begin_update(profiles));
  // Two layers: the outer result carries an error text, the inner optional is empty when no guard
  // was granted.
  ASSERT_TRUE(guard && *guard);
  EXPECT_EQ(profiles->lease().error(), kLeaseUpdating);
  // ...and a switch outranks it; a missing runtime comes last.
  loop.run(ProfilesAsync::deactivate(profiles));  // ends at its bound: the guard is a lease
  EXPECT_EQ(profiles->lease().error(), kLeaseSwitching);
  // Releases the guard. The runtime has gone by now too, yet the switch is still the reason given.
  guard->reset();
  EXPECT_EQ(profiles->lease().error(), kLeaseSwitching);
  // A refusal during a switch is a successful result with an empty optional, not an error.
  EXPECT_EQ(loop.run(ProfilesAsync::begin_update(profiles))->has_value(), false);
  // No user id means the guest, who needs no account client. Activation also ends the switch, so
  // leases work again.
  ASSERT_TRUE(profiles->activate(std::nullopt, nullptr));
  EXPECT_TRUE(profiles->lease());
}

TEST_F(RuntimeProfilesTest, DeactivateWaitsForTwoLeasesAndThenShutsDown) {
  auto profiles = make();
  // Held by pointer so that each lease can be released at a chosen moment.
  auto first = std::make_unique<ProfileLease>(std::move(*profiles->lease()));
  auto second = std::make_unique<ProfileLease>(std::move(*profiles->lease()));
  // Spawned instead of passed to loop.run, which would block this thread while it still holds the
  // leases that deactivate waits for.
  auto done = asio::co_spawn(asio::make_strand(loop.executor()), ProfilesAsync::deactivate(profiles), asio::use_future);
  ASSERT_TRUE(eventually([&] { return profiles->is_switching(); }));
  // The runtime is marked as closing while leases are still out, so their holders can see it.
  EXPECT_TRUE(first->runtime().closing());
  EXPECT_EQ(profiles->lease().error(), kLeaseSwitching);
  first.reset();
  // One lease is left, and 100 ms is well inside the 2000 ms bound, so a timeout here means
  // deactivate is still waiting.
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(doubles.shutdowns.load(), 0);
  second.reset();
  done.get();
  EXPECT_EQ(doubles.shutdowns.load(), 1);
  EXPECT_EQ(profiles->lease().error(), kLeaseSwitching);
}

TEST_F(RuntimeProfilesTest, ALeakedLeaseEndsDeactivateAtItsBound) {
  auto profiles = make(ProfileTimings{.deactivate_wait = 200ms});
  auto leaked = profiles->lease();
  const auto start = std::chrono::steady_clock::now();
  loop.run(ProfilesAsync::deactivate(profiles));
  // Just the lower limit is checked, since a busy machine may take longer. The shutdown then runs
  // although the lease is still held.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(doubles.shutdowns.load(), 1);
}

TEST_F(RuntimeProfilesTest, DeactivateThenActivateOfOneAccountReopensItsDatabase) {
  auto profiles = make();
  auto account = profiles->activate("user-1", client);
  ASSERT_TRUE(account) << account.error();
  EXPECT_EQ(profiles->scope(), profiles::scope_of(*client, "user-1"));
  EXPECT_TRUE((*account)->web_search_client());
  EXPECT_EQ((*account)->config().log_dir.parent_path(), dir.path() / "root" / "logs");
  EXPECT_EQ(environment::status(**account).status, ExecutionEnvironmentState::checking);
  const fs::path folder = (*account)->config().profile_dir;
  // Drops the test's own reference, which would otherwise keep the old runtime alive beyond
  // deactivate.
  account->reset();
  loop.run(ProfilesAsync::deactivate(profiles));
  auto again = profiles->activate("user-1", client);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)->config().profile_dir, folder);
  EXPECT_FALSE(profiles->is_switching());
  EXPECT_EQ(profiles->activate("user-2", nullptr).error(), kAccountClientMissing);
}

TEST_F(RuntimeProfilesTest, BeginUpdateGivesNoGuardAgainstALongLease) {
  auto profiles = make();
  // The closure owns the lease and gives it up when the thread ends. Its 3 s outlast the 2 s
  // update bound and leave about 1 s for the checks made while it is still held.
  std::thread holder([lease = std::move(*profiles->lease())]() mutable {
    std::this_thread::sleep_for(3s);
  });
  const auto start = std::chrono::steady_clock::now();
  auto guard = loop.run(ProfilesAsync::begin_update(profiles));
  ASSERT_TRUE(guard);
  EXPECT_FALSE(guard->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(profiles->is_updating());
  // The one lease is the holder's: the failed attempt left neither a lease nor the updating flag
  // behind.
  EXPECT_EQ(profiles->lease_count(), 1u);
  holder.join();
  EXPECT_EQ(profiles->lease_count(), 0u);
}

TEST_F(RuntimeProfilesTest, BeginUpdateGivesNoGuardWhenASwitchStartsDuringItsWait) {
  auto profiles = make();
  auto lease = std::make_unique<ProfileLease>(std::move(*profiles->lease()));
  auto strand = asio::make_strand(loop.executor());
  auto update = asio::co_spawn(strand, ProfilesAsync::begin_update(profiles), asio::use_future);
  // The update must be waiting before the switch starts; in the other order it would be refused at
  // once and the wait would go untested.
  ASSERT_TRUE(eventually([&] { return profiles->is_updating(); }));
  auto switched = asio::co_spawn(asio::make_strand(loop.executor()), ProfilesAsync::deactivate(profiles),
                                 asio::use_future);
  const auto start = std::chrono::steady_clock::now();
  auto guard = update.get();
  // The update could wait 2 s for the lease, so an end within 1 s shows that the switch cut it
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(guard);
  EXPECT_FALSE(guard->has_value());
  EXPECT_FALSE(profiles->is_updating());
  lease.reset();
  switched.get();
  EXPECT_EQ(doubles.shutdowns.load(), 1);
}

TEST_F(RuntimeProfilesTest, BeginUpdateRefusesAtOnceForAQueuedRunAndMidProbe) {
  auto profiles = make();
  auto account = profiles->activate("user-1", client);
  ASSERT_TRUE(account);
  std::shared_ptr<ProfileRuntime> runtime = *account;
  // Mid-probe: the probe's handle keeps the runtime busy.
  ASSERT_TRUE(environment::check(*runtime, false));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop.run(ProfilesAsync::begin_update(profiles))->has_value());
  // Well below the 2 s bound: work in progress is refused without waiting, unlike a lease.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Lets the probe double finish. The flag stays set, so later tasks of the doubles end at once.
  doubles.tasks_end.set = true;
  ASSERT_TRUE(eventually([&] { return *is_idle(*runtime); }));
  // A queued run.
  auto queued = runtime->with_store([](core::Store& store) {
    core::ComposerRequest request = new_thread_request();
    return core::accept_submission(store, request, core::ModelProfile{"m", "kestrova", "u", "", "v"});
  });
  ASSERT_TRUE(queued);
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop.run(ProfilesAsync::begin_update(profiles))->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(profiles->is_updating());
  EXPECT_EQ(profiles->lease_count(), 0u);
  // Once the run ends an update may start, and holds the runtime alone.
  ASSERT_TRUE(runtime->with_store([&](core::Store& store) {
    // Ends the run directly in the store; no turn has to be executed for the runtime to count as
    // idle.
    return core::finish_run(store, queued->run.id, core::RunStatus::succeeded, std::nullopt);
  }));
  auto guard = loop.run(ProfilesAsync::begin_update(profiles));
  ASSERT_TRUE(guard && guard->has_value());
  // The count of one is the guard itself, which is held as a lease.
  EXPECT_EQ(profiles->lease_count(), 1u);
}

TEST_F(RuntimeProfilesTest, SuspendForUpdateAndRestore) {
  auto profiles = make();
  {
    auto lease = profiles->lease();
    auto result = loop.run(ProfilesAsync::suspend_for_update(profiles, false, false));
    ASSERT_TRUE(result);
    EXPECT_TRUE(std::holds_alternative<NotIdle>(*result));
    EXPECT_FALSE(profiles->is_switching());
    // With the first flag false, the open lease blocks suspension whatever the second flag says;
    // setting the first overrides it.
    auto busy = loop.run(ProfilesAsync::suspend_for_update(profiles, false, true));
    EXPECT_TRUE(std::holds_alternative<NotIdle>(*busy));
    auto forced = loop.run(ProfilesAsync::suspend_for_update(profiles, true, false));
    ASSERT_TRUE(forced);
    ASSERT_TRUE(std::holds_alternative<Suspended>(*forced));
    EXPECT_TRUE(profiles->is_switching());
    EXPECT_EQ(loop.run(ProfilesAsync::suspend_for_update(profiles, true, false)).error(), kSuspendSwitching);
  }
  // The lease ended with the block above, so deactivate need not wait for it.
  loop.run(ProfilesAsync::deactivate(profiles));
  auto restored = profiles->restore_after_update(client);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ((*restored)->config().profile_dir, profiles->guest_directory());
  EXPECT_FALSE(profiles->is_switching());
  EXPECT_TRUE(profiles->lease());
  // The first restore used up the saved session, so a second finds none.
  EXPECT_EQ(profiles->restore_after_update(client).error(), kNoSavedSession);
}

TEST_F(RuntimeProfilesTest, ABusyTerminalAsksFirstUnlessConfirmedAndAMissingEntryRefuses) {
  auto profiles = make();
  doubles.terminal_busy = true;
  auto asked = loop.run(ProfilesAsync::suspend_for_update(profiles, false, false));
  ASSERT_TRUE(asked);
  EXPECT_TRUE(std::holds_alternative<NotIdle>(*asked));
  EXPECT_FALSE(profiles->is_switching());
  EXPECT_TRUE(profiles->lease());
  auto confirmed = loop.run(ProfilesAsync::suspend_for_update(profiles, true, false));
  ASSERT_TRUE(confirmed);
  EXPECT_TRUE(std::holds_alternative<Suspended>(*confirmed));
  EXPECT_TRUE(profiles->is_switching());

  RuntimeFunctions table = doubles.table(loop);
  // An empty entry must give an error, not pass for an idle terminal, and must leave no switch
  // behind.
  table.terminals_busy = nullptr;
  ProfileConfig base = account_config(dir.path());
  base.profile_dir = dir.path() / "other";
  auto without = RuntimeProfiles::create(base, provider_list(), table, fast_timings());
  ASSERT_TRUE(without);
  EXPECT_EQ(loop.run(ProfilesAsync::suspend_for_update(*without, false, false)).error(), kTerminalsActiveMissing);
  EXPECT_FALSE((*without)->is_switching());
}

TEST_F(RuntimeProfilesTest, APoisonedGateFailsTheIdleTest) {
  auto profiles = make();
  auto lease = profiles->lease();
  ProfileRuntime& runtime = lease->runtime();
  try {
    auto gate = runtime.execution_gate().lock();
    // The exception unwinds through the held lock, which poisons the gate. The idle test then
    // reports an error instead of answering yes or no.
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(is_idle(runtime).error(), kPoisonedGate);
}

}  // namespace
}  // namespace kestrova::runtime
