/*
 * Answers a thread's latest context usage and takes one run's next-message prediction from
 * eligibility check to stored outcome. prediction_get answers a finished record straight from the
 * store; only a run without one goes on to the lock, its own record, the model call and the save.
 * Each step relies on those before it: the record is created under the lock, and the model is
 * called only once the record exists. Store failures come back as text, and each other early exit
 * is a JSON null.
 */
#include "input/predictions.hpp"

#include <boost/asio/this_coro.hpp>

#include "kestrova/base/async/notify.hpp"
#include "kestrova/base/async/task.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/context_usage.hpp"
#include "kestrova/core/message_predictions.hpp"
#include "kestrova/runtime/models/prediction_model.hpp"

namespace kestrova::desktop::input::predictions {

namespace asio = boost::asio;
namespace mp = runtime::message_predictions;
using Answer = std::expected<nlohmann::json, std::string>;

// Two layers are unpacked: the outer result fails when the store does, while an empty optional
// inside it means no usage record and answers null.
std::expected<nlohmann::json, std::string> context_usage(runtime::ProfileRuntime& runtime, const std::string& thread) {
  auto usage = runtime.with_store([&](core::Store& store) { return core::latest_context_usage(store, thread); });
  if (!usage) return std::unexpected(usage.error().display());
  if (!*usage) return nlohmann::json(nullptr);
  return base::json::to_written_value(**usage);
}

// The runtime, ids and settings are taken by value, so the coroutine's frame owns them across
// every suspension.
asio::awaitable<Answer> prediction_get(std::shared_ptr<runtime::ProfileRuntime> runtime, std::string thread, std::string run,
                                       PredictionSettings settings) {
  const nlohmann::json none(nullptr);
  // 2.
  // Named awaitables: a call with copied arguments inside the co_await breaks this compiler.
  auto eligible = mp::prediction_source_on_workers(runtime, thread, run);
  if (!co_await std::move(eligible)) co_return none;
  // 3.
  auto stored = runtime->with_store([&](core::Store& store) { return core::message_predictions::suggestion(store, run); });
  // A run with a stored outcome ends here, with or without a suggestion, so asking again does not
  // reach the model.
  if (!stored) co_return std::unexpected(stored.error().display());
  if (stored->state == core::PredictionState::suggested) co_return nlohmann::json(stored->suggestion);
  if (stored->state == core::PredictionState::without_suggestion) co_return none;
  // 4. Held until the answer, on every path.
  auto lock = mp::try_prediction_lock(*runtime);
  if (!lock) co_return none;
  // 5.
  auto qualifies = runtime->with_store([&](core::Store& store) { return core::reply_qualifies_for_prediction(store, thread, run); });
  if (!qualifies) co_return std::unexpected(qualifies.error().display());
  if (!*qualifies) co_return none;
  // 6.
  auto loaded = runtime->with_store([&](core::Store& store) { return core::load_run(store, run); });
  if (!loaded) co_return std::unexpected(loaded.error().display());
  // 7.
  auto source = mp::current(*runtime, thread);
  if (!source) co_return none;
  // Shared, because the model call holds the source too and step 12 still needs its engine
  // afterwards.
  auto kept = std::make_shared<const runtime::PredictionSource>(std::move(*source));
  // 8.
  auto created = runtime->with_store([&](core::Store& store) { return core::message_predictions::create(store, run); });
  if (!created) co_return std::unexpected(created.error().display());
  if (!*created) co_return none;

  // Stays empty when the model fails, is cancelled or runs out of time; step 15 saves that as
  // well, so the run ends with an outcome.
  std::optional<std::string> text;
  {
    // 9.
    auto running = mp::start_running(runtime, run);
    // 10.
    auto stop = std::make_shared<base::Notify>();
    auto model = settings.model ? settings.model : PredictionModel(runtime::prediction_model::predict);
    auto call = base::spawn_task(co_await asio::this_coro::executor, model(runtime, *loaded, stop, kept));
    auto outcome = co_await mp::await_prediction(call, settings.timings.wait, running.cancel(), runtime, thread, run,
                                                 settings.timings.eligibility_interval);
    if (outcome.ending == mp::Ending::result) {
      if (outcome.result && *outcome.result) text = **outcome.result;
    } else {
      // 11.
      stop->notify_waiters();
      stop->notify_one();
      // After the stop signal the call may end by itself within the grace time; it is aborted only
      // if it does not.
      if (!co_await mp::poll_prediction_model(call, settings.timings.grace)) call.abort();
    }
    // 12.
    if (kept->engine) (void)co_await kept->engine->shutdown();
    // 13. `running` clears the slot as it goes.
  }
  // 14.
  if (text) {
    // The thread can change while the model works, so eligibility is asked again and a text that
    // no longer fits is dropped before saving.
    auto still = mp::prediction_source_on_workers(runtime, thread, run);
    if (!co_await std::move(still)) text.reset();
  }
  // 15.
  auto saved = runtime->with_store([&](core::Store& store) { return core::message_predictions::set_suggestion(store, run, text); });
  if (!saved) co_return std::unexpected(saved.error().display());
  // 16.
  if (!text) co_return none;
  co_return nlohmann::json(*text);
}

void prediction_cancel(runtime::ProfileRuntime& runtime, const std::string& run) { mp::cancel_for_run(runtime, run); }

}  // namespace kestrova::desktop::input::predictions
