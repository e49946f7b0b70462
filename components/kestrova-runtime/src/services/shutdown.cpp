/*
 * Takes a profile runtime down in a fixed order: refuse new work, end the background services,
 * then the terminals, the tasks and the engines, and last settle the runs in the store. The
 * helpers share the runtime's slots. Each takes what it needs out of a slot under that slot's
 * mutex and waits only after letting go, so a task that needs the same mutex to finish can get it.
 * Tasks with a time limit are joined first and aborted only when it runs out.
 */
#include "kestrova/runtime/services/shutdown.hpp"

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrova/codex/engine.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"
#include "kestrova/runtime/research/research_service.hpp"
#include "kestrova/runtime/services/memories.hpp"
#include "kestrova/runtime/services/path_search.hpp"
#include "kestrova/runtime/services/terminals.hpp"

namespace kestrova::runtime::shutdown {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Waits for the task until `deadline`; past it, aborts and waits until it
// has stopped. A task without a handle counts as finished.
asio::awaitable<void> shutdown_join_until(RuntimeTask task, Clock::time_point deadline) {
  auto& state = task.state();
  if (!state) co_return;
  auto left = deadline - Clock::now();
  // A shared deadline may have passed while an earlier task was joined, so the wait is held at
  // zero instead of going negative.
  if (left < Clock::duration::zero()) left = Clock::duration::zero();
  auto joined = co_await state->handle.join_for(left);
  if (joined) co_return;
  // The deadline bounds the wait before the abort, not the call: the join after it has no limit,
  // so on return the task no longer runs.
  state->handle.abort();
  (void)co_await state->handle.join();
}

asio::awaitable<void> shutdown_abort_and_join(RuntimeTask task) {
  if (!task.state()) co_return;
  task.state()->handle.abort();
  (void)co_await task.state()->handle.join();
}

// A store that fails to list its runs gives an empty list, so the shutdown goes on without asking
// any run to stop.
std::vector<core::Run> shutdown_active_runs(ProfileRuntime& runtime) {
  auto listed = runtime.with_store([](core::Store& store) { return core::active_runs(store.connection()); });
  if (!listed) return {};
  return std::move(*listed);
}

// Returns a copy of the ids, since the caller suspends in each cleanup and can't hold this lock
// meanwhile.
std::vector<std::string> shutdown_session_ids(ServiceSlots& slots) {
  std::vector<std::string> ids;
  std::lock_guard lock(slots.path_search_mutex);
  for (const auto& entry : slots.path_search_sessions) ids.push_back(entry.first);
  return ids;
}

void shutdown_report_session(const std::optional<std::string>& failure) {
  if (failure) std::cerr << kPathSearchStopFailed << *failure << '\n';
}

}  // namespace

asio::awaitable<void> stop_purge_worker(std::shared_ptr<ProfileRuntime> runtime, Clock::duration limit) {
  auto& slots = runtime->slots();
  std::optional<RuntimeTask> task;
  {
    std::lock_guard lock(slots.purge_mutex);
    if (slots.purge_wake) slots.purge_wake();
    // The exchange empties the slot, which a plain move out of the optional would not do; a second
    // call then finds no task to join.
    task = std::exchange(slots.purge_task, std::nullopt);
  }
  if (task) co_await shutdown_join_until(std::move(*task), Clock::now() + limit);
}

asio::awaitable<void> stop_all_path_searches(std::shared_ptr<ProfileRuntime> runtime) {
  for (const auto& id : shutdown_session_ids(runtime->slots())) {
    auto cleaned = co_await search_cleanup::cleanup(runtime, id);
    // A failed cleanup is only printed, so the remaining sessions still get theirs.
    shutdown_report_session(cleaned ? std::nullopt : std::optional<std::string>(cleaned.error()));
  }
}

asio::awaitable<void> stop_model_test(std::shared_ptr<ProfileRuntime> runtime, Clock::duration limit) {
  auto& slots = runtime->slots();
  {
    std::lock_guard lock(slots.model_test_mutex);
    // Cancelling comes before the join, so the limit is spent on a test already told to stop. The
    // two mutexes are taken one after the other, not nested.
    if (slots.model_test_cancel) slots.model_test_cancel();
  }
  std::optional<RuntimeTask> task;
  {
    std::lock_guard lock(slots.model_test_task_mutex);
    task = std::exchange(slots.model_test_task, std::nullopt);
  }
  if (task) co_await shutdown_join_until(std::move(*task), Clock::now() + limit);
}

asio::awaitable<void> shutdown_runtime(std::shared_ptr<ProfileRuntime> runtime, ShutdownLimits limits) {
  auto& slots = runtime->slots();
  // 1. No new work from here on.
  runtime->set_closing();
  // 2. A running composer prediction.
  if (const auto& cancel = runtime->functions().cancel_running) {
    RuntimeTask cancelling = cancel(runtime);
    if (cancelling.state()) (void)co_await cancelling.state()->handle.join();
  }
  // 3-5. The purge worker, the research service, the path searches.
  co_await stop_purge_worker(runtime, limits.purge_worker);
  {
    std::function<void()> stop;
    {
      std::lock_guard lock(slots.research_mutex);
      stop = slots.research_service_stop;
    }
    // Called on a copy with the mutex released, so the callback may take that mutex itself.
    if (stop) stop();
    ResearchService::stop(*runtime);
  }
  co_await stop_all_path_searches(runtime);
  // 6. Terminals.
  co_await terminals::shutdown_all(runtime->terminals());
  // 7. Title tasks, aborted.
  std::vector<RuntimeTask> titles;
  {
    std::lock_guard lock(slots.title_mutex);
    titles.swap(slots.title_tasks);
  }
  for (auto& task : titles) co_await shutdown_abort_and_join(std::move(task));
  // 8. The model test.
  co_await stop_model_test(runtime, limits.model_test);
  // 9. Ask every active run to stop.
  for (const auto& run : shutdown_active_runs(*runtime)) {
    // Only a request, its result dropped: a run that doesn't heed it is still listed as active in
    // the last step.
    if (const auto& stop = runtime->functions().stop_active_run) (void)stop(runtime, run.id);
  }
  // 10. Turn and environment tasks, under one deadline.
  std::vector<RuntimeTask> tasks;
  {
    auto gate = runtime->execution_gate().lock();
    tasks = gate.take_tasks();
  }
  // With a limit of 5 s, a first task that ends after 4 s leaves 1 s for the second; once that is
  // used up, later unfinished tasks are aborted without further waiting.
  const auto deadline = Clock::now() + limits.gate_tasks;
  for (auto& task : tasks) co_await shutdown_join_until(std::move(task), deadline);
  // 11. The engines of the stored predictions.
  (void)co_await memories::stop_engine_session(runtime);
  // 12. The held research environments, given back outside their lock.
  std::map<std::filesystem::path, core::CacheLease> held;
  {
    std::lock_guard lock(slots.held_cache_mutex);
    held.swap(slots.held_cache_directories);
  }
  held.clear();
  // 13. What still claims to run ends interrupted, under one store lock.
  runtime->with_store([](core::Store& store) {
    // Listed afresh, because runs from the earlier list may have ended while the tasks were
    // joined.
    auto listed = core::active_runs(store.connection());
    if (!listed) return;
    for (const auto& run : *listed) {
      (void)core::finish_run(store, run.id, core::RunStatus::interrupted, std::string(kInterruptedAtShutdown));
    }
  });
}

}  // namespace kestrova::runtime::shutdown
