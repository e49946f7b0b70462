/*
 * Checks how the data service controls its background job, its single permit and its status. The
 * fixture runs a job that never ends by itself on a separate loop thread, while the test thread
 * calls the service and waits for the coroutine calls to finish. Because the job holds the permit,
 * a free permit afterwards shows that the job has really let go. The generation number is compared
 * before and after to see which calls count as a restart.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "kestrova/base/async/task.hpp"
#include "kestrova/runtime/market/data_local.hpp"
#include "kestrova/runtime/market/data_service.hpp"
#include "market_testing.hpp"

namespace kestrova::runtime {
namespace {

namespace asio = boost::asio;
using namespace market_testing;
using namespace std::chrono_literals;

// An io_context on one thread of its own.
class MarketLoop {
 public:
  // The thread starts running `io_` at once, so `thread_` has to be declared after `io_` and
  // `work_`. The work guard keeps `run` from returning while nothing is queued yet.
  MarketLoop() : thread_([this] { io_.run(); }) {}
  // The stop makes `run` return even with a timer still pending, and the join must come before the
  // members are destroyed, since the thread uses `io_` until then.
  ~MarketLoop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  // Blocks the calling thread until the coroutine ends and rethrows what it threw. Calling it from
  // the loop thread would deadlock, as that thread is the one that has to run the coroutine.
  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(io_, std::move(op), asio::use_future).get();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
};

// A job that holds the permit and loops on a timer until it is aborted.
asio::awaitable<void> market_looping_job(DataPermit permit, std::shared_ptr<std::atomic<int>> rounds) {
  // Held as a local, the permit is released as soon as the body unwinds. The loop has no exit of
  // its own: a cancelled wait throws out of it, or the frame is destroyed.
  auto hold = std::move(permit);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
    ++*rounds;
  }
}

class MarketServiceTest : public ::testing::Test {
 protected:
  // `dir_` is declared before `service_`, so the folder exists when the service is created in it
  // and outlives the fixture's reference to it.
  MarketServiceTest() : service_(data_local::init(dir_.path(), unconfigured_client())) {}

  // Puts a looping job into the slot, the permit with it, and waits until it runs.
  DataService::Job start_job() {
    // The permit is taken on the test thread before the spawn, so a caller can rely on it being in
    // use once this returns. A failure throws, because ASSERT cannot be used in a function that
    // returns a value.
    auto permit = service_->try_permit();
    if (!permit) throw std::runtime_error("the permit is taken");
    auto rounds = std::make_shared<std::atomic<int>>(0);
    auto job = std::make_shared<base::TaskHandle<void>>(
        base::spawn_task(loop_.executor(), market_looping_job(std::move(*permit), rounds)));
    // The slot and the caller share one handle, so a test can still ask `is_finished` after the
    // service has emptied the slot. The wait for two rounds makes sure the job is past its first
    // suspension.
    service_->with_job([&](DataService::Job& slot) { slot = job; });
    while (rounds->load() < 2) std::this_thread::sleep_for(1ms);
    return job;
  }

  // Gives these members non-default values, so a test can tell what a call cleared from what it
  // left.
  void set_progress() {
    service_->with_state([](DataServiceStatus& status) {
      status.running = true;
      status.phase = DataServicePhase::downloading;
      status.completed_bytes = 10;
      status.total_bytes = 20;
      status.error = "earlier";
      status.catalog = DataCatalog{};
    });
  }

  TempDir dir_;
  MarketLoop loop_;
  std::shared_ptr<DataService> service_;
};

TEST_F(MarketServiceTest, RestartReturnsOnlyAfterTheJobHasEnded) {
  auto job = start_job();
  set_progress();
  EXPECT_FALSE(service_->try_permit().has_value()) << "the job holds the permit";
  const auto generation = service_->generation();
  loop_.run(service_->restart());
  // Checked without any waiting: `restart` itself must wait for the job to end, not merely ask it
  // to stop.
  EXPECT_TRUE(job->is_finished());
  EXPECT_TRUE(service_->try_permit().has_value()) << "the permit is free again";
  EXPECT_FALSE(service_->signed_in());
  EXPECT_EQ(service_->generation(), generation + 1);
  EXPECT_FALSE(service_->with_job([](DataService::Job& slot) { return static_cast<bool>(slot); }));
  const auto status = service_->state();
  EXPECT_FALSE(status.running);
  EXPECT_FALSE(status.catalog.has_value());
  EXPECT_EQ(status.phase, DataServicePhase::downloading) << "the phase, error and counters stay";
  EXPECT_EQ(status.error, "earlier");
  EXPECT_EQ(status.completed_bytes, 10u);

  // Without a job: only the switch, running, catalog and the generation.
  service_->set_switch(true);
  loop_.run(service_->restart());
  EXPECT_FALSE(service_->signed_in());
  EXPECT_EQ(service_->generation(), generation + 2);
}

TEST_F(MarketServiceTest, PreviewFreeStopsTheJobAndZeroesTheProgress) {
  auto job = start_job();
  set_progress();
  const auto generation = service_->generation();
  // Only the mode changes here; the job, the generation and the permission to sync online stay as
  // they were.
  loop_.run(service_->set_preview_mode(SubscriptionPreview::subscribed));
  EXPECT_FALSE(job->is_finished()) << "subscribed leaves the job alone";
  EXPECT_EQ(service_->generation(), generation);
  EXPECT_EQ(service_->state().subscription_preview, SubscriptionPreview::subscribed);
  EXPECT_TRUE(service_->check_online_sync().has_value());

  // Unlike `restart`, this also clears the error and both counters but leaves the switch on. Both
  // end the job, clear `running`, keep the phase and raise the generation by one.
  loop_.run(service_->set_preview_mode(SubscriptionPreview::free));
  EXPECT_TRUE(job->is_finished());
  EXPECT_TRUE(service_->signed_in()) << "the switch is not touched";
  EXPECT_EQ(service_->generation(), generation + 1);
  const auto status = service_->state();
  EXPECT_EQ(status.subscription_preview, SubscriptionPreview::free);
  EXPECT_FALSE(status.running);
  EXPECT_FALSE(status.error.has_value());
  EXPECT_EQ(status.completed_bytes, 0u);
  EXPECT_EQ(status.total_bytes, 0u);
  EXPECT_EQ(status.phase, DataServicePhase::downloading);
  EXPECT_EQ(service_->check_online_sync().error(), kOnlineSyncPaused);

  // A plain call, not a coroutine. It puts the mode back to `actual`, drops the catalog and raises
  // the generation once more.
  service_->reset_job();
  EXPECT_EQ(service_->state().subscription_preview, SubscriptionPreview::actual);
  EXPECT_EQ(service_->generation(), generation + 2);
  EXPECT_FALSE(service_->state().catalog.has_value());
}

TEST_F(MarketServiceTest, ReadinessNeedsTheSwitchAndInstalledData) {
  EXPECT_EQ(service_->check_ready().error(), kDataNotReady);
  // The store is still empty, so both conditions now fail; the sign-in error is the one reported,
  // which means the switch is looked at first.
  service_->set_switch(false);
  EXPECT_EQ(service_->check_ready().error(), kDataSignInRequired);
  EXPECT_FALSE(service_->state().preview_available);
}

// A second attempt returns empty at once instead of waiting. Destroying the permit gives it back,
// which is also why the checks on a temporary permit elsewhere do not keep it.
TEST_F(MarketServiceTest, ThePermitIsOnlyTried) {
  auto first = service_->try_permit();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(service_->try_permit().has_value());
  first.reset();
  EXPECT_TRUE(service_->try_permit().has_value());
}

}  // namespace
}  // namespace kestrova::runtime
