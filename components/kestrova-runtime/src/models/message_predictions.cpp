/*
 * Keeps the state around message predictions: a list of sources by thread, one slot for the
 * running prediction, and a lock that a prediction can hold. start_running fills the slot and
 * hands back a guard that empties it, while await_prediction races the call against a time limit,
 * a cancel signal and a repeated eligibility check. Cancelling goes through the notify object in
 * the slot, and cancel_running then waits for the lock as well. The slot and the source list each
 * have their own mutex, and sources leave the list by being taken, by expiring or through
 * clear_all.
 */
#include "kestrova/runtime/models/message_predictions.hpp"

#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrova/base/async/mutex.hpp"
#include "kestrova/base/async/notify.hpp"
#include "kestrova/base/async/task.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/core/conversation_loading.hpp"
#include "kestrova/runtime/profiles/data_admission.hpp"
#include "kestrova/runtime/profiles/general_settings.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"
#include "kestrova/runtime/profiles/runtime_workers.hpp"

namespace kestrova::runtime::message_predictions {

namespace asio = boost::asio;
using prediction_model::PredictionResult;

namespace {

asio::awaitable<void> predictions_sleep(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::use_awaitable);
}

// Signals the prediction in the slot whichever run it belongs to; cancel_for_run does the same for
// one run. With an empty slot it does nothing. The mutex stays held during the notify, so
// finish_running cannot empty the slot in between.
void predictions_signal_running(ProfileRuntime& runtime) {
  auto& predictions = runtime.predictions();
  std::lock_guard lock(predictions.running_mutex);
  if (predictions.running && predictions.running->cancel) predictions.running->cancel->notify_one();
}

// Ends when the eligibility check first says no.
asio::awaitable<void> predictions_watch(std::shared_ptr<ProfileRuntime> runtime, std::string thread_id,
                                        std::string run_id, std::chrono::milliseconds interval) {
  for (;;) {
    // Sleeping first puts the first check one interval after the start. With 500 ms it runs at
    // about 500 ms, and the next one 500 ms after that check has finished.
    co_await predictions_sleep(interval);
    // A named awaitable: a call with copied arguments inside the co_await breaks this compiler.
    auto checking = prediction_source_on_workers(runtime, thread_id, run_id);
    const bool eligible = co_await std::move(checking);
    if (!eligible) co_return;
  }
}

// Turns a call that ended abnormally into an ordinary error result, so await_prediction reports it
// with Ending::result like any other failed prediction.
asio::awaitable<PredictionResult> predictions_join(PredictionCall& call) {
  auto joined = co_await call.join();
  if (!joined) co_return std::unexpected(std::string("预测调用异常结束"));
  co_return std::move(*joined);
}

}  // namespace

void schedule_prediction(const std::shared_ptr<ProfileRuntime>& runtime, std::string thread_id,
                         const asio::any_io_executor& executor, std::chrono::milliseconds expiry) {
  // Detached: dropping the handle leaves the task running.
  (void)base::spawn_task(executor, expire_source(runtime, std::move(thread_id), expiry));
}

// Holds the runtime weakly, so a long expiry does not keep a profile alive. A source that was
// taken or cleared in the meantime is gone from the list, and then nothing is shut down.
asio::awaitable<void> expire_source(std::weak_ptr<ProfileRuntime> runtime, std::string thread_id,
                                    std::chrono::milliseconds expiry) {
  co_await predictions_sleep(expiry);
  std::optional<PredictionSource> source;
  {
    // The strong pointer ends with this block, before the engine shutdown is awaited, so a slow
    // shutdown does not prolong the life of the runtime.
    auto held = runtime.lock();
    if (!held) co_return;
    source = current(*held, thread_id);
  }
  if (!source) co_return;
  if (source->engine) (void)co_await source->engine->shutdown();
}

// Removes the first source of the thread from the list and gives it to the caller, so a second
// call does not find the same entry. Whoever takes a source also takes over its engine, as
// expire_source does.
std::optional<PredictionSource> current(ProfileRuntime& runtime, std::string_view thread_id) {
  std::lock_guard lock(runtime.prediction_sources_mutex());
  auto& sources = runtime.prediction_sources();
  for (auto it = sources.begin(); it != sources.end(); ++it) {
    if (it->thread_id != thread_id) continue;
    // Moved out before the erase, which destroys the element and invalidates the iterator.
    PredictionSource taken = std::move(*it);
    sources.erase(it);
    return taken;
  }
  return std::nullopt;
}

// Any failure on the way counts as not eligible: settings that cannot be loaded and a store error
// both give false. The store is asked last, after the checks that can settle the answer without
// it.
bool prediction_source(ProfileRuntime& runtime, std::string_view thread_id, std::string_view run_id) {
  if (runtime.closing()) return false;
  if (!data_admission::admitted(runtime)) return false;
  auto settings = general_settings::load(runtime);
  if (!settings || !settings->predicted_messages) return false;
  auto context = runtime.with_store(
      [&](core::Store& store) { return core::prediction_context(store, thread_id, run_id); });
  return context && *context;
}

asio::awaitable<bool> prediction_source_on_workers(std::shared_ptr<ProfileRuntime> runtime, std::string thread_id,
                                                   std::string run_id) {
  auto source = std::make_shared<bool>(false);
  // The closure owns copies of its inputs and shares the result cell. If await_prediction drops
  // the wait because another branch won, work still running on a worker writes to memory that is
  // still alive.
  std::function<void()> check = [runtime, thread_id = std::move(thread_id), run_id = std::move(run_id), source]() {
    *source = prediction_source(*runtime, thread_id, run_id);
  };
  auto running = runtime_workers::run(std::move(runtime), std::move(check));
  co_await std::move(running);
  co_return *source;
}

// Does not wait: an empty result means the lock is taken. The guard moves under shared ownership,
// so it lives as long as its last owner.
std::optional<PredictionLock> try_prediction_lock(ProfileRuntime& runtime) {
  auto guard = runtime.predictions().lock.try_lock();
  if (!guard) return std::nullopt;
  return PredictionLock(std::make_shared<base::AsyncMutex::Guard>(std::move(*guard)));
}

RunningGuard::RunningGuard(std::shared_ptr<ProfileRuntime> runtime, std::shared_ptr<base::Notify> cancel)
    : runtime_(std::move(runtime)), cancel_(std::move(cancel)) {}

// A guard without a runtime, such as one whose pointer was moved away, leaves the slot alone.
RunningGuard::~RunningGuard() {
  if (runtime_) finish_running(*runtime_);
}

// The slot holds a single entry, so starting replaces whatever was there. The entry and the
// returned guard share one notify object, which lets a cancel reach the waiting side.
RunningGuard start_running(const std::shared_ptr<ProfileRuntime>& runtime, std::string run_id) {
  auto cancel = std::make_shared<base::Notify>();
  {
    auto& predictions = runtime->predictions();
    std::lock_guard lock(predictions.running_mutex);
    predictions.running = RunningPrediction{std::move(run_id), cancel};
  }
  return RunningGuard(runtime, std::move(cancel));
}

void finish_running(ProfileRuntime& runtime) {
  // Declared before the lock, so the old entry is destroyed after the mutex is released.
  std::optional<RunningPrediction> held;
  auto& predictions = runtime.predictions();
  std::lock_guard lock(predictions.running_mutex);
  held = std::exchange(predictions.running, std::nullopt);
}

asio::awaitable<AwaitOutcome> await_prediction(PredictionCall& call, std::chrono::milliseconds limit,
                                               std::shared_ptr<base::Notify> cancel,
                                               std::shared_ptr<ProfileRuntime> runtime, std::string thread_id,
                                               std::string run_id, std::chrono::milliseconds interval) {
  using namespace asio::experimental::awaitable_operators;
  // The operator cancels the losing branches once one has succeeded. The index follows the order
  // of the operands, so the switch below must change with this expression.
  auto first = co_await (predictions_join(call) || predictions_sleep(limit) || cancel->notified() ||
                         predictions_watch(std::move(runtime), std::move(thread_id), std::move(run_id), interval));
  switch (first.index()) {
    case 0: co_return AwaitOutcome{Ending::result, std::move(std::get<0>(first))};
    case 1: co_return AwaitOutcome{Ending::timed_out, std::nullopt};
    case 2: co_return AwaitOutcome{Ending::cancelled, std::nullopt};
    default: co_return AwaitOutcome{Ending::not_eligible, std::nullopt};
  }
}

// Separates three cases: no value when the limit passes first, an error result when the call ended
// abnormally, and otherwise the prediction's own result.
asio::awaitable<std::optional<PredictionResult>> poll_prediction_model(PredictionCall& call,
                                                                       std::chrono::milliseconds limit) {
  auto joined = co_await call.join_for(limit);
  if (!joined) co_return std::nullopt;
  if (!*joined) co_return PredictionResult(std::unexpected(std::string("预测调用异常结束")));
  co_return std::move(**joined);
}

void cancel_for_run(ProfileRuntime& runtime, std::string_view run_id) {
  auto& predictions = runtime.predictions();
  std::lock_guard lock(predictions.running_mutex);
  if (predictions.running && predictions.running->run_id == run_id && predictions.running->cancel) {
    predictions.running->cancel->notify_one();
  }
}

asio::awaitable<void> cancel_running(std::shared_ptr<ProfileRuntime> runtime) {
  predictions_signal_running(*runtime);
  // Getting the lock means that whoever held it has let go. It is given back at once because the
  // wait is the whole purpose.
  auto guard = co_await runtime->predictions().lock.lock();
  guard.unlock();
}

std::function<RuntimeTask(std::shared_ptr<ProfileRuntime>)> cancel_running_entry(
    const asio::any_io_executor& executor) {
  return [executor](std::shared_ptr<ProfileRuntime> runtime) {
    return make_runtime_task(base::spawn_task(executor, cancel_running(std::move(runtime))));
  };
}

void clear_all(ProfileRuntime& runtime) {
  predictions_signal_running(runtime);
  // The sources are swapped out under the mutex and destroyed after it is released, so their
  // cleanup does not run while the list is locked.
  std::vector<PredictionSource> dropped;
  {
    std::lock_guard lock(runtime.prediction_sources_mutex());
    dropped.swap(runtime.prediction_sources());
  }
}

}  // namespace kestrova::runtime::message_predictions
