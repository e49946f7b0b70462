#include "kestrova/runtime/projects/archives.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include <boost/asio/awaitable.hpp>

#include "kestrova/base/time.hpp"
#include "kestrova/codex/archive.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/core/archive_purge.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/run_continuation.hpp"
#include "kestrova/runtime/profiles/runtime_engines.hpp"

namespace kestrova::runtime::archives {

namespace fs = std::filesystem;

TextResult<std::vector<core::ArchiveRecord>> list_archives(ProfileRuntime& runtime) {
  auto threads =
      runtime.with_store([](core::Store& store) { return core::archived_threads(store.connection()); });
  if (!threads) return std::unexpected(threads.error().display());
  // The studio's archived publications join here once its research service is there.
  std::vector<core::ArchiveRecord> records = std::move(*threads);
  std::ranges::stable_sort(records, [](const auto& a, const auto& b) { return a.archived_at > b.archived_at; });
  return records;
}

TextResult<memories::MaintenanceGuard> ensure_no_active_run(ProfileRuntime& runtime) {
  auto gate = runtime.execution_gate().lock();
  if (runtime.memory_maintenance().load()) return std::unexpected(std::string(memories::kMaintenanceBusy));
  const auto& busy_reason = runtime.functions().busy_reason;
  if (!busy_reason) return std::unexpected(std::string(kBusyReasonMissing));
  if (auto busy = busy_reason(runtime)) return std::unexpected(std::move(*busy));
  if (runtime.closing()) return std::unexpected(std::string(kActiveRun));
  auto active = runtime.with_store([](core::Store& store) { return core::first_active_run(store); });
  if (!active) return std::unexpected(active.error().display());
  if (*active) return std::unexpected(std::string(kActiveRun));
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

enum class ArchivesAttempt { deleted, hidden, failed };

// Step 3b-3d of one deletion with an engine: the engine started for its
// home, initialised, asked to delete, shut down.
boost::asio::awaitable<ArchivesAttempt> archives_engine_attempt(std::shared_ptr<ProfileRuntime> runtime,
                                                                const core::ArchiveDeletion& entry) {
  const fs::path home(*entry.engine_home);
  if (!home_inside(home, runtime->config().profile_dir)) co_return ArchivesAttempt::failed;
  codex::EngineLaunch launch(runtime->config().engine_program, home);
  launch.request_timeout = std::chrono::seconds(30);
  launch.concurrent = true;  // turns of other threads share the home
  auto engine = co_await runtime_engines::launch(*runtime, std::move(launch));
  if (!engine) co_return ArchivesAttempt::failed;
  // The client takes no request before "initialize".
  auto initialized = co_await (*engine)->initialize();
  std::optional<codex::EngineResult<codex::archive::ThreadDeletion>> deleted;
  if (initialized) deleted = co_await codex::archive::delete_thread(**engine, *entry.engine_id);
  auto stopped = co_await (*engine)->shutdown();
  if (!initialized || !stopped || !deleted || !*deleted) co_return ArchivesAttempt::failed;
  co_return **deleted == codex::archive::ThreadDeletion::deleted ? ArchivesAttempt::deleted : ArchivesAttempt::hidden;
}

}  // namespace

boost::asio::awaitable<TextResult<PurgeOutcome>> purge_pass(std::shared_ptr<ProfileRuntime> runtime) {
  PurgeOutcome outcome;
  // 1.
  const std::int64_t started = base::now_ms();
  auto batch = runtime->with_store([](core::Store& store) { return core::pending_archive_deletions(store); });
  if (!batch) co_return std::unexpected(batch.error().display());
  // 2.
  if (!batch->empty()) {
    auto stopped = co_await memories::stop_background_work(runtime);
    if (!stopped) co_return std::unexpected(stopped.error());
  }
  // 3.
  for (const auto& entry : *batch) {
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
        outcome.failed = true;
        recorded = runtime->with_store(
            [&](core::Store& store) { return core::fail_archive_deletion(store, entry.thread_id); });
        break;
    }
    if (!recorded) co_return std::unexpected(recorded.error().display());
    runtime->publish_revision();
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
  // 2. Every way out from here clears the mark.
  auto mark = ensure_no_active_run(*runtime);
  if (!mark) co_return std::unexpected(mark.error());
  // 3.
  const std::size_t count = ids.size() + publication_ids.size();
  if (count < 1 || count > core::kArchiveDeletionRequestLimit) co_return std::unexpected(std::string(kCountInvalid));
  // 4-5.
  auto listed = list_archives(*runtime);
  if (!listed) co_return std::unexpected(listed.error());
  std::set<std::string> threads;
  std::set<std::string> publications;
  for (const auto& record : *listed) (record.reference ? publications : threads).insert(record.id);
  for (const auto& id : ids) {
    if (!threads.contains(id)) co_return std::unexpected(std::string(kNotArchived));
  }
  for (const auto& id : publication_ids) {
    if (!publications.contains(id)) co_return std::unexpected(std::string(kNotArchived));
  }
  // 6.
  if (!ids.empty()) {
    if (auto queued = queue_archive_deletions(*runtime, ids); !queued) co_return std::unexpected(queued.error());
  }
  // 7. Publications are listed only through the studio's research service,
  // so with none listed there is none to delete here.
  // 8-9.
  runtime->publish_revision();
  auto pass = co_await purge_pass(runtime);
  // 10.
  runtime->publish_revision();
  if (!pass) co_return std::unexpected(pass.error());
  if (pass->failed || pass->interrupted) co_return std::unexpected(std::string(kPartlyDeleted));
  co_return TextResult<>{};
}

}  // namespace kestrova::runtime::archives
