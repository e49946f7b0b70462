#include "kestrova/runtime/projects/archives.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>

#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrova/base/async/notify.hpp"
#include "kestrova/base/async/task.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/codex/archive.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/archive_purge.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/run_continuation.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/market/cache_retention.hpp"
#include "kestrova/runtime/profiles/active_source.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"
#include "kestrova/runtime/profiles/runtime_engines.hpp"
#include "kestrova/runtime/research/research_execution.hpp"
#include "kestrova/runtime/services/terminals.hpp"

namespace kestrova::runtime::archives {

namespace fs = std::filesystem;

TextResult<std::vector<core::ArchiveRecord>> list_archives(ProfileRuntime& runtime) {
  // 1.
  auto threads =
      runtime.with_store([](core::Store& store) { return core::archived_threads(store.connection()); });
  if (!threads) return std::unexpected(threads.error().display());
  std::vector<core::ArchiveRecord> records = std::move(*threads);
  // 2-4. The publications, only from a research source in use that can run.
  if (studio_context::active_research_source(runtime) && runtime.config().managed_python) {
    auto reply = research_execution::execute(runtime, "archives", nlohmann::json::object());
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto publications = base::json::from_value<std::vector<core::ArchiveRecord>>(*reply);
    if (!publications) return std::unexpected(publications.error().text());
    std::ranges::move(*publications, std::back_inserter(records));
  }
  // 5.
  std::ranges::stable_sort(records, [](const auto& a, const auto& b) { return a.archived_at > b.archived_at; });
  return records;
}

namespace {

// Whether the maintenance mark could be taken now; the caller holds the gate.
TextResult<> no_active_run_locked(ProfileRuntime& runtime) {
  if (runtime.memory_maintenance().load()) return std::unexpected(std::string(memories::kMaintenanceBusy));
  const auto& busy_reason = runtime.functions().busy_reason;
  if (!busy_reason) return std::unexpected(std::string(kBusyReasonMissing));
  if (auto busy = busy_reason(runtime)) return std::unexpected(std::move(*busy));
  if (runtime.closing()) return std::unexpected(std::string(kActiveRun));
  auto active = runtime.with_store([](core::Store& store) { return core::first_active_run(store); });
  if (!active) return std::unexpected(active.error().display());
  if (*active) return std::unexpected(std::string(kActiveRun));
  return {};
}

}  // namespace

TextResult<memories::MaintenanceGuard> ensure_no_active_run(ProfileRuntime& runtime) {
  auto gate = runtime.execution_gate().lock();
  if (auto free = no_active_run_locked(runtime); !free) return std::unexpected(std::move(free.error()));
  runtime.memory_maintenance().store(true);
  return memories::MaintenanceGuard(runtime.memory_maintenance());
}

TextResult<> queue_archive_deletions(ProfileRuntime& runtime, const std::vector<std::string>& thread_ids) {
  std::vector<core::ArchiveDeletion> items;
  items.reserve(thread_ids.size());
  for (const auto& id : thread_ids) {
    core::ArchiveDeletion item{id, std::nullopt, std::nullopt};
    auto binding = runtime.with_store([&](core::Store& store) { return core::engine_binding(store.connection(), id); });
    if (!binding) return std::unexpected(binding.error().display());
    if (*binding) {
      // A thread that is no longer live has no engine home; the store refuses
      // it below. Any other failure to read it stops the whole request:
      // queued without its engine thread, the engine's copy would never be
      // deleted.
      auto live = runtime.with_store([&](core::Store& store) { return core::load_thread(store.connection(), id); });
      if (!live && live.error().kind() != core::StoreError::Kind::Message) {
        return std::unexpected(live.error().display());
      }
      if (live) {
        const auto& thread_agent_dir = runtime.functions().thread_agent_dir;
        if (!thread_agent_dir) return std::unexpected(std::string(kThreadAgentDirMissing));
        auto home = thread_agent_dir(runtime, id);
        if (!home) return std::unexpected(std::move(home.error()));
        item.engine_id = (*binding)->engine_thread_id;
        item.engine_home = home->string();
      }
    }
    items.push_back(std::move(item));
  }
  auto queued = runtime.with_store([&](core::Store& store) { return core::request_archive_deletion(store, items); });
  if (!queued) return std::unexpected(queued.error().display());
  return {};
}

bool home_inside(const fs::path& home, const fs::path& data) {
  std::error_code error;
  const fs::path inner = fs::absolute(home, error).lexically_normal();
  if (error) return false;
  const fs::path outer = fs::absolute(data, error).lexically_normal();
  if (error) return false;
  auto inner_it = inner.begin();
  for (auto outer_it = outer.begin(); outer_it != outer.end(); ++outer_it, ++inner_it) {
    if (outer_it->empty() && std::next(outer_it) == outer.end()) break;  // a trailing separator
    if (inner_it == inner.end() || *inner_it != *outer_it) return false;
  }
  return true;
}

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

enum class ArchivesAttempt { deleted, hidden, failed, not_started };

// Step 3b-3d of one deletion with an engine: the engine started for its
// home, initialised, asked to delete, shut down.
asio::awaitable<ArchivesAttempt> archives_engine_attempt(std::shared_ptr<ProfileRuntime> runtime,
                                                         const core::ArchiveDeletion& entry) {
  const fs::path home(*entry.engine_home);
  if (!home_inside(home, runtime->config().profile_dir)) co_return ArchivesAttempt::failed;
  codex::EngineLaunch launch(runtime->config().engine_program, home);
  launch.request_timeout = std::chrono::seconds(30);
  launch.concurrent = true;  // turns of other threads share the home
  auto engine = co_await runtime_engines::launch(*runtime, std::move(launch));
  if (!engine) co_return ArchivesAttempt::not_started;
  // The client takes no request before "initialize".
  auto initialized = co_await (*engine)->initialize();
  std::optional<codex::EngineResult<codex::archive::ThreadDeletion>> deleted;
  if (initialized) deleted = co_await codex::archive::delete_thread(**engine, *entry.engine_id);
  auto stopped = co_await (*engine)->shutdown();
  if (!initialized) co_return ArchivesAttempt::not_started;
  if (!stopped || !deleted || !*deleted) co_return ArchivesAttempt::failed;
  co_return **deleted == codex::archive::ThreadDeletion::deleted ? ArchivesAttempt::deleted : ArchivesAttempt::hidden;
}

// The last attempt times of every queued deletion, by thread.
core::StoreResult<std::map<std::string, std::int64_t>> archives_attempt_times(core::Store& store) {
  auto rows = store.connection().query_all(
      "SELECT thread_id,attempted_at FROM archive_deletions",
      [](const core::Row& row) -> core::StoreResult<std::pair<std::string, std::int64_t>> {
        auto id = row.text(0);
        if (!id) return std::unexpected(id.error());
        auto at = row.integer(1);
        if (!at) return std::unexpected(at.error());
        return std::pair{std::move(*id), *at};
      });
  if (!rows) return std::unexpected(rows.error());
  return std::map<std::string, std::int64_t>(std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
}

// Puts back the attempt times of deletions a pass took but did not try.
core::StoreResult<void> archives_restore_times(core::Store& store, const std::vector<core::ArchiveDeletion>& untried,
                                               const std::map<std::string, std::int64_t>& times) {
  for (const auto& entry : untried) {
    auto found = times.find(entry.thread_id);
    if (found == times.end()) continue;
    auto done = store.connection().execute("UPDATE archive_deletions SET attempted_at=?2 WHERE thread_id=?1",
                                           entry.thread_id, found->second);
    if (!done) return std::unexpected(done.error());
  }
  return {};
}

// Runs blocking `work` on the launch context's workers.
template <class F>
asio::awaitable<TextResult<std::invoke_result_t<F&>>> archives_blocking(ProfileRuntime& runtime, F work) {
  auto context = runtime.launch_context();
  if (!context || !context->workers) co_return std::unexpected(std::string(kLaunchContextMissing));
  co_return co_await context->workers->run_blocking(std::move(work));
}

}  // namespace

boost::asio::awaitable<TextResult<PurgeOutcome>> purge_pass(std::shared_ptr<ProfileRuntime> runtime,
                                                           EngineStartFailure on_start_failure) {
  PurgeOutcome outcome;
  // 1.
  const std::int64_t started = base::now_ms();
  std::map<std::string, std::int64_t> times_before;
  auto batch = runtime->with_store([&](core::Store& store) -> core::StoreResult<std::vector<core::ArchiveDeletion>> {
    if (on_start_failure == EngineStartFailure::end_batch) {
      auto times = archives_attempt_times(store);
      if (!times) return std::unexpected(times.error());
      times_before = std::move(*times);
    }
    return core::pending_archive_deletions(store);
  });
  if (!batch) co_return std::unexpected(batch.error().display());
  // 2.
  if (!batch->empty()) {
    auto stopped = co_await memories::stop_background_work(runtime);
    if (!stopped) co_return std::unexpected(stopped.error());
  }
  // 3.
  for (std::size_t index = 0; index < batch->size(); ++index) {
    const core::ArchiveDeletion& entry = (*batch)[index];
    if (runtime->closing()) {
      outcome.interrupted = true;
      outcome.left = true;
      break;
    }
    ArchivesAttempt attempt = ArchivesAttempt::deleted;
    if (entry.engine_id && entry.engine_home) attempt = co_await archives_engine_attempt(runtime, entry);
    core::StoreResult<void> recorded;
    switch (attempt) {
      case ArchivesAttempt::deleted:
        recorded = runtime->with_store(
            [&](core::Store& store) { return core::complete_archive_deletion(store, entry.thread_id); });
        break;
      case ArchivesAttempt::hidden:
        recorded =
            runtime->with_store([&](core::Store& store) { return core::mark_thread_deleted(store, entry.thread_id); });
        break;
      case ArchivesAttempt::failed:
      case ArchivesAttempt::not_started:
        outcome.failed = true;
        recorded = runtime->with_store(
            [&](core::Store& store) { return core::fail_archive_deletion(store, entry.thread_id); });
        break;
    }
    if (!recorded) co_return std::unexpected(recorded.error().display());
    runtime->publish_revision();
    if (attempt == ArchivesAttempt::not_started && on_start_failure == EngineStartFailure::end_batch) {
      // The rest of the batch waits for a later pass in its old place.
      const std::vector<core::ArchiveDeletion> untried(batch->begin() + static_cast<std::ptrdiff_t>(index) + 1,
                                                       batch->end());
      auto restored = runtime->with_store(
          [&](core::Store& store) { return archives_restore_times(store, untried, times_before); });
      if (!restored) co_return std::unexpected(restored.error().display());
      if (!untried.empty()) outcome.left = true;
      break;
    }
  }
  // 4.
  auto purged = runtime->with_store([](core::Store& store) { return core::purge_deleted_thread(store); });
  if (!purged) co_return std::unexpected(purged.error().display());
  // Entries that this pass did not take: never attempted, or last attempted before it.
  auto untried = runtime->with_store([&](core::Store& store) {
    return store.connection().query_row(
        "SELECT COUNT(*) FROM archive_deletions WHERE attempted_at < ?1",
        [](const core::Row& row) { return row.integer(0); }, started);
  });
  if (!untried) co_return std::unexpected(untried.error().display());
  if (*untried > 0) outcome.left = true;
  co_return outcome;
}

boost::asio::awaitable<TextResult<>> delete_archives(std::shared_ptr<ProfileRuntime> runtime,
                                                     std::vector<std::string> ids,
                                                     std::vector<std::string> publication_ids) {
  // 1. Every way out from here clears the mark.
  auto mark = ensure_no_active_run(*runtime);
  if (!mark) co_return std::unexpected(mark.error());
  // 2.
  const std::size_t count = ids.size() + publication_ids.size();
  if (count < 1 || count > core::kArchiveDeletionRequestLimit) co_return std::unexpected(std::string(kCountInvalid));
  // 3-4. The research service may take its time to answer.
  // Named, not temporaries of the co_await expressions: GCC 12 destroys such
  // temporaries wrongly.
  auto list = [runtime] { return list_archives(*runtime); };
  auto listed = co_await archives_blocking(*runtime, std::move(list));
  if (!listed) co_return std::unexpected(listed.error());
  if (!*listed) co_return std::unexpected(listed->error());
  std::set<std::string> threads;
  std::set<std::string> publications;
  for (const auto& record : **listed) (record.reference ? publications : threads).insert(record.id);
  for (const auto& id : ids) {
    if (!threads.contains(id)) co_return std::unexpected(std::string(kNotArchived));
  }
  for (const auto& id : publication_ids) {
    if (!publications.contains(id)) co_return std::unexpected(std::string(kNotArchived));
  }
  // 5.
  if (!ids.empty()) {
    if (auto queued = queue_archive_deletions(*runtime, ids); !queued) co_return std::unexpected(queued.error());
  }
  // 6.
  if (!publication_ids.empty()) {
    const nlohmann::json args = {{"ids", publication_ids}};
    auto request = [runtime, &args] { return research_execution::execute(*runtime, "delete", args); };
    auto deleted = co_await archives_blocking(*runtime, std::move(request));
    if (!deleted) co_return std::unexpected(deleted.error());
    if (!*deleted) co_return std::unexpected(deleted->error());
  }
  // 7-8.
  runtime->publish_revision();
  auto pass = co_await purge_pass(runtime);
  // 9.
  runtime->publish_revision();
  if (!pass) co_return std::unexpected(pass.error());
  if (pass->failed || pass->interrupted) co_return std::unexpected(std::string(kPartlyDeleted));
  co_return TextResult<>{};
}

namespace {

struct PurgeWorkerState {
  std::weak_ptr<ProfileRuntime> runtime;
  std::shared_ptr<base::Notify> wake;
  // Set by the slot's wake-up before it notifies: a notification taken by a
  // wait that the due timer beat to it is dropped with that wait, the flag
  // stays.
  std::shared_ptr<std::atomic<bool>> stopping;
  PurgeWorkerSettings settings;
};

std::int64_t purge_now(const PurgeWorkerState& state) {
  const std::int64_t now = state.settings.clock ? state.settings.clock() : base::now_ms();
  return now < 0 ? 0 : now;
}

// Whether a deletion waits in the queue or a deleted thread for its purge
// (one whose purge a kill cut short); a failed read counts as one.
bool purge_work_waiting(ProfileRuntime& runtime) {
  auto waiting = runtime.with_store([](core::Store& store) { return core::purge_waiting(store); });
  return !waiting || *waiting;
}

// One cycle (step 3.2 onwards); every outcome is dropped.
asio::awaitable<void> purge_cycle(std::shared_ptr<ProfileRuntime> runtime, const PurgeWorkerState& state) {
  bool queued = false;
  bool expired = false;
  {
    // 3.
    const std::int64_t now = purge_now(state);
    // A cycle with nothing due and nothing to purge never takes the mark:
    // an account's first cycle comes with its sign-in, when the user's first
    // message and settings would meet it, and the retention below guards
    // itself against runs. The same checks still end the cycle.
    auto due_now = [&] { return runtime->with_store([&](core::Store& store) { return core::thread_batches(store, now); }); };
    auto due = due_now();
    std::optional<memories::MaintenanceGuard> held;
    if ((due && !due->empty()) || purge_work_waiting(*runtime)) {
      // 2.
      auto mark = ensure_no_active_run(*runtime);
      if (!mark) co_return;
      held.emplace(std::move(*mark));
      // 4. Read again under the mark.
      due = due_now();
      if (due && !due->empty()) queued = queue_archive_deletions(*runtime, *due).has_value();
    } else {
      auto gate = runtime->execution_gate().lock();
      if (!no_active_run_locked(*runtime)) co_return;
    }
    // 5.
    if (held && (queued || purge_work_waiting(*runtime))) {
      (void)co_await purge_pass(runtime, EngineStartFailure::end_batch);
    } else {
      held.reset();
    }
    // 6.
    if (const auto& apply = runtime->functions().apply_retention) {
      auto retain = [runtime, &apply, now] { return apply(*runtime, now); };
      (void)co_await archives_blocking(*runtime, std::move(retain));
    }
    // 7. The mark goes here.
  }
  // 8.
  const bool terminal_active = co_await terminals::any_active(runtime->terminals());
  if (!terminal_active && !runtime->closing()) {
    const std::int64_t now = purge_now(state);
    auto retain = [runtime, now] { return cache_retention::run(*runtime, now); };
    (void)co_await archives_blocking(*runtime, std::move(retain));
  }
  // 9.
  const ProfileConfig& config = runtime->config();
  const auto paths = core::ResearchPaths::create(config.profile_dir, config.cache_dir, config.log_dir);
  struct stat info {};
  const fs::path library = paths.library / "library.sqlite";
  if (config.managed_python && ::stat(library.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    auto expire = [runtime] { return research_execution::execute(*runtime, "expire", nlohmann::json::object()); };
    (void)co_await archives_blocking(*runtime, std::move(expire));
    expired = true;
  }
  // 10. When the cycle changed what the front end lists and has not said so
  // yet (the pass publishes each record itself): an idle profile's front end
  // is not made to read everything again each minute.
  if (queued || expired) runtime->publish_revision();
}

asio::awaitable<void> purge_worker(PurgeWorkerState state) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto interval = std::max<Clock::duration>(state.settings.interval, std::chrono::milliseconds(1));
  // 1. The first tick at once.
  Clock::time_point tick = Clock::now();
  for (;;) {
    // 2.
    if (state.stopping->load()) co_return;
    timer.expires_at(tick);
    auto woke = co_await (timer.async_wait(asio::use_awaitable) || state.wake->notified());
    if (woke.index() == 1 || state.stopping->load()) co_return;
    // 3.1.
    {
      auto runtime = state.runtime.lock();
      if (!runtime || runtime->closing()) co_return;
      co_await purge_cycle(runtime, state);
    }
    // Ticks missed meanwhile are dropped: the next one lies ahead.
    const auto now = Clock::now();
    tick += interval;
    if (tick <= now) tick += ((now - tick) / interval + 1) * interval;
  }
}

}  // namespace

void wake_purge_worker(const std::shared_ptr<ProfileRuntime>& runtime, PurgeWorkerSettings settings) {
  auto context = runtime->launch_context();
  if (!context) return;
  auto& slots = runtime->slots();
  std::lock_guard lock(slots.purge_mutex);
  if (slots.purge_task && !slots.purge_task->is_finished()) return;
  auto wake = std::make_shared<base::Notify>();
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  PurgeWorkerState state{runtime, wake, stopping, std::move(settings)};
  slots.purge_wake = [wake, stopping] {
    stopping->store(true);
    wake->notify_one();
  };
  slots.purge_task = make_runtime_task(base::spawn_task(context->executor, purge_worker(std::move(state))));
}

}  // namespace kestrova::runtime::archives
