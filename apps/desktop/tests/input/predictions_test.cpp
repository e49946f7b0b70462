// The predicted next message on a runtime with a real store and engine
// doubles: one computation per runtime, the bounded wait and its stored
// outcome, an early cancellation, and a newer run ending the wait.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "../../../../components/kestrova-runtime/tests/models/prediction_testing.hpp"
#include "input/predictions.hpp"
#include "kestrova/base/async/notify.hpp"
#include "kestrova/core/message_predictions.hpp"

namespace kestrova::desktop::input::testing {
namespace {

namespace mp = runtime::message_predictions;
namespace pm = runtime::prediction_model;
using namespace std::chrono_literals;

// The model is passed in through the settings, so these tests decide when it answers and count how
// often it is called. The engine double serves only as part of the kept source, and its record
// shows whether it was shut down.
class DesktopPredictions : public runtime::prediction_testing::PredictionRuntime {
 protected:
  // A finished run whose reply is long enough, with a kept source.
  core::Run qualifying_run() {
    core::Run run = finished_run();
    runtime_->with_store([&](core::Store& store) {
      // `finished_run` leaves the reply empty, which does not qualify; this item supplies 400
      // characters. It must be stored before the command is called.
      EXPECT_TRUE(store.connection().execute(
          "INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,phase,content,status,revision) "
          "VALUES(?1,?2,?1,1,'message','final_answer',?3,'completed',1)",
          run.id + "/1", run.id, std::string(400, 'a')));
    });
    // A fresh record for each qualifying run, so its shutdown count starts anew.
    record_ = std::make_shared<runtime::engine_double::EngineRecord>();
    keep(source(run.thread_id, record_));
    return run;
  }
  predictions::PredictionSettings settings(predictions::PredictionModel model) const {
    predictions::PredictionSettings s;
    // A model that never answers costs a test 600 ms plus 200 ms. Where the limit must not be the
    // cause of the answer, the test sets `wait` to 20 s.
    s.timings.wait = 600ms;
    s.timings.grace = 200ms;
    s.timings.eligibility_interval = 20ms;
    s.model = std::move(model);
    return s;
  }
  std::expected<nlohmann::json, std::string> get(const core::Run& run, const predictions::PredictionSettings& s) {
    return loop_.run(predictions::prediction_get(runtime_, run.thread_id, run.id, s));
  }
  core::PredictionLookup stored(const core::Run& run) {
    return runtime_->with_store([&](core::Store& store) { return *core::message_predictions::suggestion(store, run.id); });
  }
  // Shared with the engine double, so the counts can still be read after the engine is shut down.
  std::shared_ptr<runtime::engine_double::EngineRecord> record_;
};

// Answers `text` once `release` is signalled; counts its calls.
predictions::PredictionModel held_model(std::shared_ptr<base::Notify> release, std::shared_ptr<std::atomic<int>> calls,
                                        std::string text) {
  // Captures live in the lambda object and not in the coroutine's frame, so the called model
  // object has to stay alive until its coroutine ends. The stop signal is left unnamed: like
  // `silent_model`, this model does not react to it.
  return [=](std::shared_ptr<runtime::ProfileRuntime>, core::Run, std::shared_ptr<base::Notify>,
             std::shared_ptr<const runtime::PredictionSource>) -> base::Awaitable<pm::PredictionResult> {
    // Counted before the first suspension, so a count of 1 tells a test that the model has started
    // and is now held.
    ++*calls;
    co_await release->notified();
    co_return pm::Prediction{text};
  };
}

// Never answers and ignores its stop signal.
base::Awaitable<pm::PredictionResult> silent_model(std::shared_ptr<runtime::ProfileRuntime>, core::Run,
                                                   std::shared_ptr<base::Notify>, std::shared_ptr<const runtime::PredictionSource>) {
  // An hour is far beyond any limit used here, so the result below is not reached within a test.
  co_await runtime::runtime_testing::sleep_for(std::chrono::hours(1));
  co_return pm::Prediction{};
}

TEST_F(DesktopPredictions, TwoAtOnceOneComputesAndLaterCallsAnswerTheStoredText) {
  core::Run run = qualifying_run();
  auto release = std::make_shared<base::Notify>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto s = settings(held_model(release, calls, "下一步做什么？"));
  s.timings.wait = 20s;
  auto first = base::spawn_task(loop_.executor(), predictions::prediction_get(runtime_, run.thread_id, run.id, s));
  // The first call must have reached the model before the second is made, or the two could swap
  // roles.
  ASSERT_TRUE(runtime::runtime_testing::eventually([&] { return calls->load() == 1; }));
  // The second finds the row under way.
  EXPECT_EQ(get(run, s), nlohmann::json(nullptr));
  // Released only after the second call has been answered, which proves that the second did not
  // wait for the first one's result.
  release->notify_one();
  auto answer = loop_.run(first.join());
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer);
  EXPECT_EQ(**answer, "下一步做什么？");
  EXPECT_EQ(calls->load(), 1);
  EXPECT_EQ(record_->shutdowns.load(), 1);  // the source's engine is shut down
  // Answered from the stored row: the model, asked again, would raise the count to 2.
  EXPECT_EQ(get(run, s), nlohmann::json("下一步做什么？"));
  EXPECT_EQ(calls->load(), 1);
}

TEST_F(DesktopPredictions, ALockHeldElsewhereAnswersNullAndCreatesNoRow) {
  core::Run run = qualifying_run();
  // Held by this local until the test ends, so the command below finds the lock taken.
  auto lock = mp::try_prediction_lock(*runtime_);
  ASSERT_TRUE(lock);
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The notify is never signalled, so a model started by mistake would show up as a call count of
  // 1.
  EXPECT_EQ(get(run, settings(held_model(std::make_shared<base::Notify>(), calls, "x"))), nlohmann::json(nullptr));
  // `not_attempted` means that no row exists, unlike `without_suggestion`, which is a stored
  // outcome.
  EXPECT_EQ(stored(run).state, core::PredictionState::not_attempted);
  EXPECT_EQ(calls->load(), 0);
}

TEST_F(DesktopPredictions, ASilentModelAnswersNullAfterTheLimitAndTheGraceAndStoresNull) {
  core::Run run = qualifying_run();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(get(run, settings(silent_model)), nlohmann::json(nullptr));
  const auto took = std::chrono::steady_clock::now() - started;
  // 800 ms at the least: the model ignores the stop signal sent at the limit, so the grace is used
  // up as well.
  EXPECT_GE(took, 600ms + 200ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(stored(run).state, core::PredictionState::without_suggestion);
  // A repeat is null too, this time with a row already present.
  EXPECT_EQ(get(run, settings(silent_model)), nlohmann::json(nullptr));
  // The lock and the running slot are free again.
  EXPECT_TRUE(mp::try_prediction_lock(*runtime_));
}

TEST_F(DesktopPredictions, ACancelBeforeTheWaitHoldsAndOneForAnotherRunDoesNot) {
  core::Run run = qualifying_run();
  // `run` is captured by copy so that the id is at hand inside the model. Both cancels are issued
  // from the model's first step, before it suspends, so the cancel has to be remembered and not
  // merely wake somebody already waiting.
  auto model = [this, run](std::shared_ptr<runtime::ProfileRuntime> rt, core::Run, std::shared_ptr<base::Notify>,
                           std::shared_ptr<const runtime::PredictionSource>) -> base::Awaitable<pm::PredictionResult> {
    predictions::prediction_cancel(*rt, "another-run");
    predictions::prediction_cancel(*rt, run.id);
    co_await runtime::runtime_testing::sleep_for(std::chrono::hours(1));
    co_return pm::Prediction{"late"};
  };
  auto s = settings(model);
  // With the 5 s bound below, this rules out the limit as the reason for the null.
  s.timings.wait = 20s;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(get(run, s), nlohmann::json(nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(stored(run).state, core::PredictionState::without_suggestion);
}

TEST_F(DesktopPredictions, ANewRunEndsTheWaitAtTheNextEligibilityCheck) {
  core::Run run = qualifying_run();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<base::Notify>();
  auto s = settings(held_model(release, calls, "旧的建议"));
  s.timings.wait = 20s;
  auto pending = base::spawn_task(loop_.executor(), predictions::prediction_get(runtime_, run.thread_id, run.id, s));
  // The newer run must arrive during the wait; added earlier, it would make the run ineligible
  // from the start and no row would be created.
  ASSERT_TRUE(runtime::runtime_testing::eventually([&] { return calls->load() == 1; }));
  const auto started = std::chrono::steady_clock::now();
  // `release` is never signalled and the model ignores its stop signal, so the wait can end only
  // through the eligibility check and the grace.
  finished_run(run.thread_id);
  auto answer = loop_.run(pending.join());
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, nlohmann::json(nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(stored(run).state, core::PredictionState::without_suggestion);
}

TEST_F(DesktopPredictions, NotEligibleOrNotQualifyingCreatesNoRow) {
  // This run meets the conditions on reply and source, so being superseded is the one thing that
  // disqualifies it.
  core::Run old_run = qualifying_run();
  finished_run(old_run.thread_id);  // no longer the latest
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto s = settings(held_model(std::make_shared<base::Notify>(), calls, "x"));
  EXPECT_EQ(get(old_run, s), nlohmann::json(nullptr));
  EXPECT_EQ(stored(old_run).state, core::PredictionState::not_attempted);
  core::Run short_reply = finished_run();  // its reply is empty
  EXPECT_EQ(get(short_reply, s), nlohmann::json(nullptr));
  EXPECT_EQ(stored(short_reply).state, core::PredictionState::not_attempted);
  // One count covers both calls, since they share the settings: neither got as far as the model.
  EXPECT_EQ(calls->load(), 0);

  EXPECT_EQ(predictions::context_usage(*runtime_, old_run.thread_id), nlohmann::json(nullptr));
}

}  // namespace
}  // namespace kestrova::desktop::input::testing
