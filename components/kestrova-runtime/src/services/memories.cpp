/*
 * Switches the memory setting and resets stored memories while nothing else uses the engines.
 * set_enabled and request_reset both begin with begin_maintenance, which refuses when the runtime
 * is busy and raises a flag kept by a guard, then stop the background engines. A reset is first
 * marked as pending in the store; reset_memories then launches a short-lived engine per agent
 * folder and clears the mark only after all folders are done, so an interrupted reset can be taken
 * up again.
 */
#include "kestrova/runtime/services/memories.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/requests.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/run_continuation.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"
#include "kestrova/runtime/profiles/runtime_engines.hpp"

namespace kestrova::runtime::memories {

namespace fs = std::filesystem;

nlohmann::json reset_state_json(const ResetState& state) {
  return nlohmann::json{{"enabled", state.enabled}, {"reset_pending", state.reset_pending}};
}

TextResult<ResetState> settings(ProfileRuntime& runtime) {
  auto loaded = runtime.with_store([](core::Store& store) { return core::memory_settings::load(store); });
  if (!loaded) return std::unexpected(loaded.error().display());
  return *loaded;
}

// The checks and the raising of the flag happen under one hold of the execution gate; split apart,
// two callers could both find the runtime idle. The caller must keep the returned guard until its
// work is done.
TextResult<MaintenanceGuard> begin_maintenance(ProfileRuntime& runtime) {
  auto gate = runtime.execution_gate().lock();
  // The flag is ours; the model-test side answers the same text for it.
  if (runtime.memory_maintenance().load()) return std::unexpected(std::string(kMaintenanceBusy));
  const auto& busy_reason = runtime.functions().busy_reason;
  // Without the busy callback the runtime cannot be shown to be idle, so maintenance is refused
  // rather than begun on a guess.
  if (!busy_reason) return std::unexpected(std::string(kBusyReasonMissing));
  if (auto busy = busy_reason(runtime)) return std::unexpected(std::move(*busy));
  if (runtime.closing()) return std::unexpected(std::string(kClosing));
  auto active = runtime.with_store([](core::Store& store) { return core::first_active_run(store); });
  if (!active) return std::unexpected(active.error().display());
  if (*active) return std::unexpected(std::string(kActiveRun));
  runtime.memory_maintenance().store(true);
  return MaintenanceGuard(runtime.memory_maintenance());
}

// Cancels the running work and waits for its task to end, and only then shuts down the engines of
// the prediction sources. Each failure is returned as text, and the caller then goes no further.
boost::asio::awaitable<TextResult<>> stop_background_work(std::shared_ptr<ProfileRuntime> runtime) {
  const auto& cancel = runtime->functions().cancel_running;
  if (!cancel) co_return std::unexpected(std::string(kCancelPredictionMissing));
  RuntimeTask cancelling = cancel(runtime);
  // A task without state has nothing to join.
  if (cancelling.state()) co_await cancelling.state()->handle.join();
  std::vector<PredictionSource> taken;
  {
    // The list is swapped out under the lock and worked through after it, because the mutex must
    // not be held across the awaits below. The shared list is empty from here on.
    std::lock_guard lock(runtime->prediction_sources_mutex());
    taken.swap(runtime->prediction_sources());
  }
  for (auto& source : taken) {
    if (!source.engine) continue;
    auto stopped = co_await source.engine->shutdown();
    if (!stopped) co_return std::unexpected(stopped.error().display());
  }
  co_return TextResult<>{};
}

boost::asio::awaitable<TextResult<>> stop_engine_session(std::shared_ptr<ProfileRuntime> runtime) {
  co_return co_await stop_background_work(std::move(runtime));
}

// The engines are stopped before the setting is written, so a failed stop leaves the old value in
// the store. The guard lives in the coroutine frame and so covers all the waits. The answer is
// read back from the store.
boost::asio::awaitable<TextResult<ResetState>> set_enabled(std::shared_ptr<ProfileRuntime> runtime, bool enabled) {
  auto guard = begin_maintenance(*runtime);
  if (!guard) co_return std::unexpected(guard.error());
  auto stopped = co_await stop_engine_session(runtime);
  if (!stopped) co_return std::unexpected(stopped.error());
  auto written =
      runtime->with_store([&](core::Store& store) { return core::memory_settings::set_enabled(store, enabled); });
  if (!written) co_return std::unexpected(written.error().display());
  runtime->publish_revision();
  co_return settings(*runtime);
}

boost::asio::awaitable<TextResult<ResetState>> request_reset(std::shared_ptr<ProfileRuntime> runtime) {
  auto guard = begin_maintenance(*runtime);
  if (!guard) co_return std::unexpected(guard.error());
  // The mark is written before anything is stopped or deleted. If a later step fails,
  // reset_pending stays true and a further call of reset_memories does the work again.
  auto marked =
      runtime->with_store([](core::Store& store) { return core::memory_settings::set_reset_pending(store, true); });
  if (!marked) co_return std::unexpected(marked.error().display());
  runtime->publish_revision();
  auto stopped = co_await stop_engine_session(runtime);
  if (!stopped) co_return std::unexpected(stopped.error());
  auto reset = co_await reset_memories(runtime);
  if (!reset) co_return std::unexpected(reset.error());
  co_return settings(*runtime);
}

namespace {

// The agent folders of a deletion, sorted and each once.
TextResult<std::vector<fs::path>> memories_agent_folders(ProfileRuntime& runtime) {
  // The profile's own agent folder is always in the list, even when no thread is bound.
  std::vector<fs::path> folders{runtime.config().profile_dir / "agent"};
  auto threads = runtime.with_store([](core::Store& store) { return core::bound_thread_ids(store); });
  if (!threads) return std::unexpected(threads.error().display());
  const auto& agent_dir = runtime.functions().thread_agent_dir;
  // The missing callback matters only when there are threads to look up; with none, the list holds
  // just the profile's folder.
  if (!threads->empty() && !agent_dir) return std::unexpected(std::string(kThreadAgentDirMissing));
  for (const auto& thread : *threads) {
    auto folder = agent_dir(runtime, thread);
    if (!folder) return std::unexpected(folder.error());
    folders.push_back(std::move(*folder));
  }
  // unique drops only neighbours that are equal, hence the sort. For example p/agent, p/t1,
  // p/agent sorts to p/agent, p/agent, p/t1 and ends as p/agent, p/t1, so threads that share a
  // folder cost one engine launch.
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return folders;
}

}  // namespace

// Does nothing unless a reset is pending. The first failure returns with the mark still set, and
// the next call starts again from the first folder, so a folder already reset may be reset twice.
boost::asio::awaitable<TextResult<>> reset_memories(std::shared_ptr<ProfileRuntime> runtime) {
  auto state = settings(*runtime);
  if (!state) co_return std::unexpected(state.error());
  if (!state->reset_pending) co_return TextResult<>{};
  auto folders = memories_agent_folders(*runtime);
  if (!folders) co_return std::unexpected(folders.error());
  for (const auto& folder : *folders) {
    // Only a folder that does not exist is skipped: any other failure to
    // look at it could hide memories that are still on disk.
    std::error_code error;
    (void)fs::status(folder, error);
    if (error) {
      if (error == std::errc::no_such_file_or_directory) continue;
      co_return std::unexpected(std::string(kResetIncomplete) + folder.string() + ": " + error.message());
    }
    codex::EngineLaunch launch(runtime->config().engine_program, folder);
    launch.request_timeout = std::chrono::seconds(30);
    auto engine = co_await runtime_engines::launch(*runtime, std::move(launch));
    if (!engine) co_return std::unexpected(engine.error());
    // Kept instead of returned at once, because the engine must be shut down first whether or not
    // the reset worked.
    std::optional<std::string> reset_error;
    auto initialized = co_await (*engine)->initialize();
    if (!initialized) {
      reset_error = initialized.error().display();
    } else {
      auto reset = co_await codex::requests::call((*engine)->request_path(), "memory/reset", nlohmann::json::object());
      if (!reset) reset_error = reset.error().display();
    }
    auto stopped = co_await (*engine)->shutdown();
    // The reset's own error goes before a shutdown error. A shutdown that cannot be confirmed also
    // stops the loop, even though the engine answered the reset.
    if (reset_error) co_return std::unexpected(std::string(kResetIncomplete) + *reset_error);
    if (!stopped) co_return std::unexpected(std::string(kShutdownUnconfirmed) + stopped.error().display());
  }
  // Reached only when each folder was reset or does not exist; clearing the mark earlier would
  // lose the rest of an interrupted reset.
  auto cleared =
      runtime->with_store([](core::Store& store) { return core::memory_settings::set_reset_pending(store, false); });
  if (!cleared) co_return std::unexpected(cleared.error().display());
  runtime->publish_revision();
  co_return TextResult<>{};
}

}  // namespace kestrova::runtime::memories
