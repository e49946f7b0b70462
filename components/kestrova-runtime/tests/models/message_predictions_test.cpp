// The running prediction, its lock and its wait, and the kept prediction
// sources, on a runtime with a real store and engine doubles.

#include "kestrova/runtime/models/message_predictions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "../profiles/runtime_testing.hpp"
#include "prediction_testing.hpp"
#include "kestrova/base/async/notify.hpp"
#include "kestrova/base/async/timeout.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/runtime/services/memories.hpp"

namespace kestrova::runtime {
namespace {

using namespace runtime_testing;
using profiles_testing::TempDir;
using engine_double::EngineDouble;
using engine_double::EngineRecord;
namespace mp = message_predictions;

using Predictions = prediction_testing::PredictionRuntime;

// The lock is held for as long as the returned object lives. A second attempt gives an empty value
// instead of waiting, which matters here because the holder is on the same thread and a blocking
// acquire would never return.
TEST_F(Predictions, TheLockRefusesASecondHolderAtOnce) {
  auto first = mp::try_prediction_lock(*runtime_);
  ASSERT_TRUE(first);
  EXPECT_FALSE(mp::try_prediction_lock(*runtime_));
  // Resetting the holder frees the lock, so the next attempt succeeds. Its result is a temporary,
  // so that hold ends with the statement.
  first.reset();
  EXPECT_TRUE(mp::try_prediction_lock(*runtime_));
}

TEST_F(Predictions, ANewRunInTheThreadEndsTheWaitAsNoLongerEligible) {
  core::Run run = finished_run();
  // The run has to be a valid source before the wait starts; otherwise not_eligible could come
  // back for a reason unrelated to the new run.
  ASSERT_TRUE(mp::prediction_source(*runtime_, run.thread_id, run.id));
  auto never = []() -> asio::awaitable<prediction_model::PredictionResult> {
    co_await sleep_for(std::chrono::hours(1));
    co_return prediction_model::Prediction{};
  };
  // The call sleeps for an hour and the wait's own limit is an hour too, so neither can end the
  // wait within the five seconds checked below.
  auto call = base::spawn_task(loop_.executor(), never());
  auto running = mp::start_running(runtime_, run.id);
  // A separate thread is needed because loop_.run keeps this one busy until the wait ends. The 100
  // ms pause gives the wait time to begin, so the new run arrives in the middle of it. The lambda
  // captures locals by reference, hence the join before they go out of scope.
  std::thread sender([&] {
    std::this_thread::sleep_for(100ms);
    finished_run(run.thread_id);
  });
  const auto started = std::chrono::steady_clock::now();
  auto outcome = loop_.run(mp::await_prediction(call, std::chrono::hours(1), running.cancel(), runtime_, run.thread_id,
                                                run.id, std::chrono::milliseconds(20)));
  sender.join();
  EXPECT_EQ(outcome.ending, mp::Ending::not_eligible);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(mp::prediction_source(*runtime_, run.thread_id, run.id));

  // The call was only borrowed: it still runs and can be polled.
  EXPECT_FALSE(call.is_finished());
  EXPECT_FALSE(loop_.run(mp::poll_prediction_model(call, std::chrono::milliseconds(10))));
  // Ends the sleeper, which would otherwise stay on the loop for the rest of its hour.
  call.abort();
}

// Three waits share one running entry and its cancel signal. The cancel case comes last because a
// signal, once given, is kept and would end a later wait.
TEST_F(Predictions, TheWaitEndsWithTheResultTheTimerOrTheCancelSignal) {
  core::Run run = finished_run();
  auto answer = []() -> asio::awaitable<prediction_model::PredictionResult> {
    co_return prediction_model::Prediction{"下一步"};
  };
  auto call = base::spawn_task(loop_.executor(), answer());
  auto running = mp::start_running(runtime_, run.id);
  auto done = loop_.run(mp::await_prediction(call, std::chrono::hours(1), running.cancel(), runtime_, run.thread_id,
                                             run.id));
  ASSERT_EQ(done.ending, mp::Ending::result);
  // *done.result is the PredictionResult, which tests true on success. A second dereference
  // reaches the Prediction, itself an optional string, so the comparison also covers an empty
  // prediction.
  ASSERT_TRUE(*done.result);
  EXPECT_EQ(**done.result, std::optional<std::string>("下一步"));

  auto never = []() -> asio::awaitable<prediction_model::PredictionResult> {
    co_await sleep_for(std::chrono::hours(1));
    co_return prediction_model::Prediction{};
  };
  auto slow = base::spawn_task(loop_.executor(), never());
  // Running into the 30 ms limit leaves the call alone, so the same `slow` task serves the next
  // wait as well.
  auto timed = loop_.run(mp::await_prediction(slow, std::chrono::milliseconds(30), running.cancel(), runtime_,
                                              run.thread_id, run.id));
  EXPECT_EQ(timed.ending, mp::Ending::timed_out);
  // A cancel for another run changes nothing; one for this run is kept until waited for.
  mp::cancel_for_run(*runtime_, "another-run");
  // The signal is given before anyone waits on it. If it were lost, the wait below would last its
  // full hour.
  mp::cancel_for_run(*runtime_, run.id);
  auto cancelled = loop_.run(mp::await_prediction(slow, std::chrono::hours(1), running.cancel(), runtime_,
                                                  run.thread_id, run.id));
  EXPECT_EQ(cancelled.ending, mp::Ending::cancelled);
  slow.abort();
}

TEST_F(Predictions, CancelRunningReturnsOnlyOnceThePredictionLetGoOfTheLock) {
  std::atomic<bool> released{false};
  std::atomic<bool> holding{false};
  // The coroutine reads its captures through this lambda object, so the lambda is a named local
  // that outlives the task rather than a temporary.
  auto prediction = [&]() -> asio::awaitable<void> {
    auto lock = mp::try_prediction_lock(*runtime_);
    EXPECT_TRUE(lock);
    // Declared after the lock and so destroyed before it: once the lock is free, the running entry
    // is already cleared, as the check under running_mutex expects.
    auto running = mp::start_running(runtime_, "run-1");
    holding = true;
    co_await running.cancel()->notified();
    co_await sleep_for(150ms);  // its grace, engine shutdown and storing
    released = true;
  };
  auto task = base::spawn_task(loop_.executor(), prediction());
  // Without this wait cancel_running could find nothing running and return at once, with
  // `released` still false.
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  loop_.run(mp::cancel_running(runtime_));
  EXPECT_TRUE(released.load());
  {
    std::lock_guard lock(runtime_->predictions().running_mutex);
    EXPECT_FALSE(runtime_->predictions().running);
  }
  // Nothing running: it returns at once.
  loop_.run(mp::cancel_running(runtime_));
}

// Dropping destroys the engines, so `alive` turns false, but the shutdown count stays at 0.
TEST_F(Predictions, ClearAllDropsEverySourceWithoutShutdownAndSignalsTheRunningOne) {
  auto a = std::make_shared<EngineRecord>();
  auto b = std::make_shared<EngineRecord>();
  keep(source("t1", a));
  keep(source("t2", b));
  auto running = mp::start_running(runtime_, "run-1");
  mp::clear_all(*runtime_);
  EXPECT_EQ(kept(), 0u);
  EXPECT_FALSE(a->alive || b->alive);
  EXPECT_EQ(a->shutdowns + b->shutdowns, 0);
  // clear_all has already signalled when this wait begins, so true within two seconds shows that
  // the signal was kept. The Notify is passed by value so that the coroutine frame shares
  // ownership of it.
  auto woke = loop_.run([](std::shared_ptr<base::Notify> cancel) -> asio::awaitable<bool> {
    co_return co_await base::with_timeout(cancel->notified(), std::chrono::seconds(2));
  }(running.cancel()));
  EXPECT_TRUE(woke);
}

TEST_F(Predictions, ADeleteOfAModelConfigurationDropsTheKeptSourcesFirst) {
  auto record = std::make_shared<EngineRecord>();
  keep(source("t1", record));
  // The delete itself does not succeed, since no such configuration exists, yet the sources are
  // gone: dropping them does not depend on the outcome.
  EXPECT_FALSE(models::delete_model(*runtime_, "no-such-configuration", "v1"));
  EXPECT_EQ(kept(), 0u);
  EXPECT_EQ(record->shutdowns, 0);
}

TEST_F(Predictions, CurrentTakesTheFirstSourceOfTheThreadAndKeepsTheOrderOfTheOthers) {
  auto records = std::vector{std::make_shared<EngineRecord>(), std::make_shared<EngineRecord>(),
                             std::make_shared<EngineRecord>()};
  keep(source("t1", records[0]));
  keep(source("t2", records[1]));
  keep(source("t1", records[2]));
  // Taking moves the source out of the kept list. With t1, t2, t1 kept, the first t1 leaves and
  // t2, t1 remain in that order.
  auto taken = mp::current(*runtime_, "t1");
  ASSERT_TRUE(taken);
  // `taken` was the last owner, so letting go of it destroys the first engine, while the later
  // source of the same thread stays alive.
  taken.reset();
  EXPECT_FALSE(records[0]->alive);
  EXPECT_TRUE(records[2]->alive);
  EXPECT_FALSE(mp::current(*runtime_, "t3"));
  std::lock_guard lock(runtime_->prediction_sources_mutex());
  ASSERT_EQ(runtime_->prediction_sources().size(), 2u);
  EXPECT_EQ(runtime_->prediction_sources()[0].thread_id, "t2");
}

TEST_F(Predictions, TheExpiryShutsTheEngineDownAndKeepsNoDroppedRuntimeAlive) {
  auto expired = std::make_shared<EngineRecord>();
  keep(source("t1", expired));
  mp::schedule_prediction(runtime_, "t1", loop_.executor(), std::chrono::milliseconds(30));
  // Waits for the engine's destruction, by which time its shutdown has been counted and can be
  // compared exactly.
  ASSERT_TRUE(eventually([&] { return !expired->alive.load(); }));
  EXPECT_EQ(expired->shutdowns, 1);
  EXPECT_EQ(kept(), 0u);

  auto dropped = std::make_shared<EngineRecord>();
  keep(source("t2", dropped));
  mp::schedule_prediction(runtime_, "t2", loop_.executor(), std::chrono::milliseconds(200));
  // Only a weak reference is kept, so `expired` proves that the pending 200 ms expiry does not own
  // the runtime.
  std::weak_ptr<ProfileRuntime> weak = runtime_;
  runtime_.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(dropped->alive);  // dropped with the runtime, never shut down
  // Sleeps past the 200 ms so that the expiry comes due with the runtime already gone; it must
  // then do nothing.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(dropped->shutdowns, 0);
}

TEST_F(Predictions, StopBackgroundWorkAnswersTheFirstShutdownErrorAndDropsTheRest) {
  auto records = std::vector{std::make_shared<EngineRecord>(), std::make_shared<EngineRecord>(),
                             std::make_shared<EngineRecord>()};
  keep(source("t1", records[0]));
  keep(source("t2", records[1], "进程未退出"));
  keep(source("t3", records[2]));
  // Engines are shut down in the kept order until one fails: t1 succeeds, t2 fails, and t3 is
  // destroyed without a shutdown, giving counts of 1, 1 and 0. The failure still leaves the list
  // empty, so a second call has nothing to shut down and succeeds.
  auto stopped = loop_.run(memories::stop_background_work(runtime_));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), codex::AgentError::config("进程未退出").display());
  EXPECT_EQ(records[0]->shutdowns, 1);
  EXPECT_EQ(records[1]->shutdowns, 1);
  EXPECT_EQ(records[2]->shutdowns, 0);
  EXPECT_FALSE(records[2]->alive);
  EXPECT_EQ(kept(), 0u);
  EXPECT_TRUE(loop_.run(memories::stop_background_work(runtime_)));
}

}  // namespace
}  // namespace kestrova::runtime
