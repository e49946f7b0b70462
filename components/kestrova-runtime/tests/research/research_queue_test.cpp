#include "kestrova/runtime/research/research_queue.hpp"

#include <gtest/gtest.h>

#include "../profiles/runtime_testing.hpp"
#include "kestrova/base/async/task.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/runtime/profiles/profiles_async.hpp"

namespace kestrova::runtime {
namespace {

using namespace runtime_testing;

class ResearchQueuePass : public ::testing::Test {
 protected:
  void SetUp() override {
    ProfileConfig base = account_config(dir.path());
    base.profile_dir = dir.path() / "root";
    auto made = RuntimeProfiles::create(base, provider_list(), doubles.table(loop));
    ASSERT_TRUE(made) << made.error();
    profiles = *made;
  }
  ProfileUpdateGuard hold() {
    auto guard = loop.run(ProfilesAsync::begin_update(profiles));
    EXPECT_TRUE(guard && *guard);
    return std::move(**guard);
  }

  profiles_testing::TempDir dir;
  Loop loop;
  Doubles doubles;
  base::WorkerPool workers{1};
  std::shared_ptr<RuntimeProfiles> profiles;
};

TEST_F(ResearchQueuePass, EveryEndOfThePassGivesTheProfilesBack) {
  const struct {
    research_queue::Processor processor;
    TextResult<> expected;
  } cases[] = {
      {[](ProfileRuntime&, const nlohmann::json& item) -> TextResult<> {
         if (item != nlohmann::json{{"id", 1}}) return std::unexpected(std::string("wrong item"));
         return {};
       },
       {}},
      {[](ProfileRuntime&, const nlohmann::json&) -> TextResult<> { return std::unexpected(std::string("队列失败")); },
       std::unexpected(std::string("队列失败"))},
      {[](ProfileRuntime&, const nlohmann::json&) -> TextResult<> { throw std::runtime_error("fault"); },
       std::unexpected(std::string("研究队列处理被中断"))},
      // Until the research services fill it in.
      {research_queue::process, std::unexpected(std::string("研究队列处理尚未就绪"))},
  };
  for (const auto& c : cases) {
    ProfileUpdateGuard guard = hold();
    EXPECT_EQ(profiles->lease().error(), kLeaseUpdating);
    auto outcome = loop.run(research_queue::run_pass(workers, std::move(guard), {{"id", 1}}, c.processor));
    EXPECT_EQ(outcome, c.expected);
    EXPECT_FALSE(profiles->is_updating());
    EXPECT_EQ(profiles->lease_count(), 0u);
    EXPECT_TRUE(profiles->lease());
  }
}

// A pass whose wait is aborted while its work still runs keeps the profiles
// held until the work ends: the work still uses them.
TEST_F(ResearchQueuePass, AnAbortedWaitLeavesTheHoldWithTheWorkStillRunning) {
  std::atomic<bool> started{false};
  Release finish;
  research_queue::Processor processor = [&](ProfileRuntime&, const nlohmann::json&) -> TextResult<> {
    started = true;
    while (!finish.set.load()) std::this_thread::sleep_for(5ms);
    return {};
  };
  ProfileUpdateGuard guard = hold();
  auto task = base::spawn_task(loop.executor(), research_queue::run_pass(workers, std::move(guard), {}, processor));
  loop.run([&]() -> asio::awaitable<void> {
    while (!started.load()) co_await sleep_for(5ms);
    task.abort();
    (void)co_await task.join();
  }());
  EXPECT_TRUE(profiles->is_updating()) << "released while the work still runs";
  finish.set = true;
  loop.run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 4000 && profiles->is_updating(); ++i) co_await sleep_for(5ms);
  }());
  EXPECT_FALSE(profiles->is_updating());
  EXPECT_TRUE(profiles->lease());
}

}  // namespace
}  // namespace kestrova::runtime
