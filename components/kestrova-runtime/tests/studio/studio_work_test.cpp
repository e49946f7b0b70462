// The studio work lock and the repair lock of a runtime: one holder per
// profile, none across profiles, the damage a throwing holder leaves, and the
// one lock order.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "../profiles/runtime_testing.hpp"
#include "kestrova/runtime/profiles/studio_work.hpp"

namespace kestrova::runtime {
namespace {

using namespace runtime_testing;
using namespace std::chrono_literals;

class StudioLocks : public ::testing::Test {
 protected:
  std::shared_ptr<ProfileRuntime> open(std::string_view name) {
    auto runtime = ProfileRuntime::open(account_config(dir.path(), name), provider_list(), doubles.table(loop));
    if (!runtime) throw std::runtime_error(runtime.error());
    return *runtime;
  }

  profiles_testing::TempDir dir;
  // A death test's child runs the test again from its start and dies without
  // removing the folder it made: its temporary folders go inside this one.
  // Set before the loop's threads start, put back after they end.
  struct TemporaryFoldersInside {
    explicit TemporaryFoldersInside(const std::filesystem::path& folder) {
      if (const char* value = std::getenv("TMPDIR")) before = value;
      ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TemporaryFoldersInside() {
      if (before) {
        ::setenv("TMPDIR", before->c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
    }
    std::optional<std::string> before;
  } temporary_folders{dir.path()};
  Loop loop;
  Doubles doubles;
};

// Each of `count` threads takes the work lock of its runtime, notes how many
// holders are inside at once, and stays a moment.
int most_holders_at_once(const std::vector<ProfileRuntime*>& runtimes) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::latch start(static_cast<std::ptrdiff_t>(runtimes.size()));
  std::vector<std::future<void>> done;
  for (ProfileRuntime* runtime : runtimes) {
    done.push_back(std::async(std::launch::async, [&, runtime] {
      start.arrive_and_wait();
      for (int round = 0; round < 20; ++round) {
        auto guard = studio_work::lock_work(*runtime);
        ASSERT_TRUE(guard) << guard.error();
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(1ms);
        --inside;
      }
    }));
  }
  for (auto& one : done) one.get();
  return most.load();
}

TEST_F(StudioLocks, WorkOfOneProfileRunsOneAfterTheOtherAndOfTwoProfilesAtOnce) {
  auto first = open("first");
  auto second = open("second");
  EXPECT_EQ(most_holders_at_once({first.get(), first.get(), first.get()}), 1);

  // Each profile's holder waits inside its lock until the other profile's
  // holder is inside too: this finishes only when the two do not wait for
  // each other.
  std::latch both(2);
  auto hold = [&](ProfileRuntime& runtime) {
    auto guard = studio_work::lock_work(runtime);
    if (!guard) return false;
    both.arrive_and_wait();
    return true;
  };
  auto a = std::async(std::launch::async, hold, std::ref(*first));
  auto b = std::async(std::launch::async, hold, std::ref(*second));
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

TEST_F(StudioLocks, ARepairHolderWaitingForTheWorkLockAndAWorkHolderBothFinish) {
  auto runtime = open("profile");
  std::promise<void> work_taken;
  std::promise<void> repair_waiting;
  // The work holder (a retention pass) never asks for the repair lock.
  auto work = std::async(std::launch::async, [&] {
    auto guard = studio_work::lock_work(*runtime);
    work_taken.set_value();
    repair_waiting.get_future().wait();
    std::this_thread::sleep_for(5ms);
    return guard.has_value();
  });
  work_taken.get_future().wait();
  // The repair holder (a repair submission) asks for the work lock in its
  // preflight.
  auto repair = std::async(std::launch::async, [&] {
    auto repair_guard = runtime->slots().repair_lock.lock();
    repair_waiting.set_value();
    auto work_guard = studio_work::lock_work(*runtime);
    return repair_guard.has_value() && work_guard.has_value();
  });
  ASSERT_EQ(work.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(repair.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(work.get());
  EXPECT_TRUE(repair.get());
  EXPECT_TRUE(runtime->slots().repair_lock.try_lock());
}

TEST_F(StudioLocks, AThrowUnderTheWorkLockDamagesItAndLaterTakesAnswerAtOnce) {
  auto runtime = open("profile");
  auto other = open("other");
  // A second holder is already waiting when the first one throws.
  std::promise<void> taken;
  auto thrower = std::async(std::launch::async, [&] {
    auto guard = studio_work::lock_work(*runtime);
    taken.set_value();
    std::this_thread::sleep_for(20ms);
    throw std::runtime_error("failed inside");
  });
  taken.get_future().wait();
  auto waiter = std::async(std::launch::async, [&] { return studio_work::lock_work(*runtime); });
  EXPECT_THROW(thrower.get(), std::runtime_error);
  auto waited = waiter.get();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), kPoisonedGate);

  auto later = std::async(std::launch::async, [&] { return studio_work::lock_work(*runtime); });
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
  auto answer = later.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kPoisonedGate);
  EXPECT_FALSE(runtime->slots().studio_work_lock.try_lock());
  // The repair lock and the other profile's work lock are untouched.
  EXPECT_TRUE(runtime->slots().repair_lock.lock());
  EXPECT_TRUE(studio_work::lock_work(*other));
}

#ifndef NDEBUG
TEST_F(StudioLocks, ATakeAgainstTheLockOrderAbortsNamingBothLocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto runtime = open("profile");
  EXPECT_DEATH(
      {
        auto work = studio_work::lock_work(*runtime);
        auto repair = runtime->slots().repair_lock.lock();
      },
      "repair lock taken while studio work lock is held");
  EXPECT_DEATH(
      {
        auto gate = runtime->execution_gate().lock();
        auto work = studio_work::lock_work(*runtime);
      },
      "studio work lock taken while execution gate is held");
  EXPECT_DEATH(runtime->with_store([&](core::Store&) { return studio_work::lock_work(*runtime).has_value(); }),
               "studio work lock taken while store lock is held");
  // The order itself passes.
  auto repair = runtime->slots().repair_lock.lock();
  auto work = studio_work::lock_work(*runtime);
  auto gate = runtime->execution_gate().lock();
  EXPECT_TRUE(runtime->with_store([](core::Store&) { return true; }));
}
#endif

}  // namespace
}  // namespace kestrova::runtime
