#pragma once

// When a predicted next message may be made, and the one that runs. A
// thread's last turn may leave its engine and gateway behind as the
// thread's prediction source; a source is taken by one prediction, shut
// down after the expiry, dropped when the model configurations change, or
// shut down before the next turn (memories::stop_background_work). At most
// one prediction runs per runtime: it holds the runtime's prediction lock
// from its start to the storing of its result, so those who must stop all
// prediction work signal it and then wait for the lock.
//
// Guards: the source list's mutex, the running slot's mutex and the store
// mutex, each held only for a short step and never together; the
// prediction lock is the only one held across waits.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/runtime/models/prediction_model.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::base {
template <class T>
class TaskHandle;
}

namespace kestrova::runtime::message_predictions {

// The times of this module, as parameters.
struct PredictionTimings {
  std::chrono::milliseconds expiry{600'000};               // a kept source
  std::chrono::milliseconds wait{30'000};                  // a running prediction
  std::chrono::milliseconds eligibility_interval{200};     // its eligibility watch
  std::chrono::milliseconds grace{3'000};                  // the call after another outcome
};

// After the turn execution added a source for `thread_id` (engine memory
// off): a detached expire_source on `executor`, holding the runtime weakly.
void schedule_prediction(const std::shared_ptr<ProfileRuntime>& runtime, std::string thread_id,
                         const boost::asio::any_io_executor& executor,
                         std::chrono::milliseconds expiry = PredictionTimings{}.expiry);

// Waits `expiry`; then, if the runtime still exists, takes the thread's
// source and shuts its engine down (outcome ignored). The runtime is not
// kept alive while waiting, nor during the shutdown.
base::Awaitable<void> expire_source(std::weak_ptr<ProfileRuntime> runtime, std::string thread_id,
                                    std::chrono::milliseconds expiry);

// Removes and returns the first source of `thread_id`; the others keep
// their order.
std::optional<PredictionSource> current(ProfileRuntime& runtime, std::string_view thread_id);

// Whether the run may have a prediction now: the runtime is not closing,
// market data is admitted, predicted messages are switched on, and the store
// says the run is its thread's latest, succeeded, and nothing follows it.
// Every failure is false.
bool prediction_source(ProfileRuntime& runtime, std::string_view thread_id, std::string_view run_id);
// prediction_source for coroutines: on the worker pool (runtime_workers::run),
// since its market-data admission and store reads block.
base::Awaitable<bool> prediction_source_on_workers(std::shared_ptr<ProfileRuntime> runtime, std::string thread_id,
                                                   std::string run_id);

// The held prediction lock; dropping it gives the lock back.
class PredictionLock {
 public:
  explicit PredictionLock(std::shared_ptr<void> guard) : guard_(std::move(guard)) {}

 private:
  std::shared_ptr<void> guard_;
};

// The lock when nobody holds it (and nobody waits); none otherwise.
std::optional<PredictionLock> try_prediction_lock(ProfileRuntime& runtime);

// The running slot filled for one prediction; releasing it empties the
// slot (finish_running), on every way out, including an abandoned one.
class RunningGuard {
 public:
  RunningGuard(std::shared_ptr<ProfileRuntime> runtime, std::shared_ptr<base::Notify> cancel);
  RunningGuard(RunningGuard&&) noexcept = default;
  RunningGuard& operator=(RunningGuard&&) = delete;
  ~RunningGuard();
  // The running prediction's cancel signal.
  const std::shared_ptr<base::Notify>& cancel() const { return cancel_; }

 private:
  std::shared_ptr<ProfileRuntime> runtime_;
  std::shared_ptr<base::Notify> cancel_;
};

// Sets the slot to `run_id` and a new cancel signal, replacing what it held.
RunningGuard start_running(const std::shared_ptr<ProfileRuntime>& runtime, std::string run_id);

// Empties the slot, whatever it holds.
void finish_running(ProfileRuntime& runtime);

// The outcome of the wait for a running prediction.
enum class Ending { result, timed_out, cancelled, not_eligible };
struct AwaitOutcome {
  Ending ending = Ending::result;
  std::optional<prediction_model::PredictionResult> result;  // with Ending::result
};

// A prediction call running as a task of its own, so that it can be waited
// for, left, and polled again.
using PredictionCall = base::TaskHandle<prediction_model::PredictionResult>;

// The first of: the call ends (its result); `limit` passes; `cancel` is
// signalled; the eligibility check, asked every `interval` (the first after
// one interval), says no. The call is borrowed: it runs on after the others.
base::Awaitable<AwaitOutcome> await_prediction(PredictionCall& call, std::chrono::milliseconds limit,
                                               std::shared_ptr<base::Notify> cancel,
                                               std::shared_ptr<ProfileRuntime> runtime, std::string thread_id,
                                               std::string run_id,
                                               std::chrono::milliseconds interval = PredictionTimings{}.eligibility_interval);

// The call's result when it ends within `limit`; none otherwise.
base::Awaitable<std::optional<prediction_model::PredictionResult>> poll_prediction_model(PredictionCall& call,
                                                                                         std::chrono::milliseconds limit);

// The body of `prediction_cancel`: signals the running prediction when it is
// for exactly `run_id`.
void cancel_for_run(ProfileRuntime& runtime, std::string_view run_id);

// Signals the running prediction, then waits until the prediction lock is
// free and gives it back: the prediction running at the call has ended.
base::Awaitable<void> cancel_running(std::shared_ptr<ProfileRuntime> runtime);

// cancel_running as the runtime's table entry, started on `executor`.
std::function<RuntimeTask(std::shared_ptr<ProfileRuntime>)> cancel_running_entry(
    const boost::asio::any_io_executor& executor);

// Signals the running prediction and drops every kept source (no shutdown).
// Does not wait.
void clear_all(ProfileRuntime& runtime);

}  // namespace kestrova::runtime::message_predictions
