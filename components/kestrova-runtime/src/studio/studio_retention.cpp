/*
 * Sweeps studio sessions that have been idle too long, compacts pending reviews and records when
 * this was checked and what went wrong. apply_retention covers the whole profile under the work
 * lock, and only while no run is active; it calls prune_session for each listed thread and then
 * goes through the reviews. A failure on one thread or review does not stop the others.
 * prune_session takes no work lock, so its caller must hold it.
 */
#include "kestrova/runtime/studio/studio_retention.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/core/catalog.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_cleanup.hpp"
#include "kestrova/core/storage/project_review.hpp"
#include "kestrova/core/storage/project_session.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/studio_work.hpp"

namespace kestrova::runtime::studio_retention {

namespace fs = std::filesystem;
using core::TextResult;

namespace {

fs::path retention_research(const ProfileRuntime& runtime) {
  return core::storage_paths::research_dir(runtime.config().profile_dir);
}

// The text with every stored secret replaced, through the runtime's table.
std::string retention_redacted(ProfileRuntime& runtime, std::string_view text) {
  const auto& redact = runtime.functions().redact_secrets;
  // Without a redaction function the whole text gives way to a fixed message, so nothing
  // unredacted reaches the retention file.
  if (!redact) return std::string(kRedactionMissing);
  return redact(runtime, text);
}

}  // namespace

// One call does at most one thing: a thread in use is left alone, a leftover active mark is
// cleared, or an expired session is swept. A session with a leftover mark is thus swept on a later
// call at the earliest. `leave_out` names a run that does not count as use, such as the one on
// whose behalf the caller prunes.
TextResult<> prune_session(ProfileRuntime& runtime, std::string_view thread, std::uint64_t now_ms,
                           std::optional<std::string_view> leave_out) {
  const fs::path research = retention_research(runtime);
  auto loaded = core::project_session::load_session(research, thread);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return {};
  core::Session session = std::move(**loaded);

  // The store stays held to the end, so no run of the thread starts between
  // the check and the sweep.
  return runtime.with_store([&](core::Store& store) -> TextResult<> {
    auto active = core::active_runs(store.connection());
    if (!active) return std::unexpected(active.error().display());
    const bool in_use = std::ranges::any_of(*active, [&](const core::Run& run) {
      return run.thread_id == thread && !(leave_out && run.id == *leave_out);
    });
    if (in_use) return {};
    if (session.active_run) {
      session.active_run.reset();
      // The idle time starts again from now, because the mark does not tell when the run ended.
      // Taking the larger value keeps the time from moving back if the clock was set back.
      session.last_activity_ms = std::max(session.last_activity_ms, now_ms);
      return core::project_session::write_session(session, research);
    }
    // The values are unsigned, so a clock set back must not be subtracted: last activity 1000 and
    // now 900 would wrap to a huge idle time and expire the session, but gives 0 here. An idle
    // time equal to the limit does expire.
    const std::uint64_t elapsed = now_ms > session.last_activity_ms ? now_ms - session.last_activity_ms : 0;
    if (elapsed < core::project_cleanup::kIdleExpiryMs) return {};
    auto repository = runtime.managed_git();
    if (!repository) return std::unexpected(std::move(repository.error()));
    return core::project_cleanup::sweep(*repository, research, session, now_ms);
  });
}

TextResult<> apply_retention(ProfileRuntime& runtime, std::uint64_t now_ms) {
  if (!runtime.config().private_git_path) return {};
  auto guard = studio_work::lock_work(runtime);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto active = runtime.with_store([](core::Store& store) { return core::active_runs(store.connection()); });
  if (!active) return std::unexpected(active.error().display());
  // A first, coarse check. The store is released after it, so prune_session looks for active runs
  // again for its own thread.
  if (!active->empty()) return {};

  const fs::path research = retention_research(runtime);
  std::optional<std::string> recorded;
  std::vector<std::string> items;
  // An error in listing the sessions or loading the reviews goes straight into `recorded`; errors
  // of single threads and reviews gather in `items` and are joined, one per line, only if
  // `recorded` is still empty.
  if (auto threads = core::project_session::list_sessions(research); !threads) {
    recorded = std::move(threads.error());
  } else {
    for (const std::string& thread : *threads) {
      if (auto pruned = prune_session(runtime, thread, now_ms, std::nullopt); !pruned) {
        items.push_back(thread + ": " + pruned.error());
      }
    }
    auto repository = runtime.managed_git();
    // A missing repository is turned into the same result type as a failed load, so one test
    // covers both and *repository is used only when it exists.
    auto pending = repository ? core::project_review::load_pending(research)
                              : TextResult<std::vector<core::Review>>(std::unexpected(repository.error()));
    if (!pending) {
      recorded = std::move(pending.error());
    } else {
      for (core::Review& review : *pending) {
        if (auto compacted = core::project_review::compact_reviews(review, *repository, research, now_ms);
            !compacted) {
          items.push_back(review.id + ": " + compacted.error());
        }
      }
    }
  }
  if (!recorded && !items.empty()) {
    std::string joined;
    for (const std::string& item : items) {
      if (!joined.empty()) joined += '\n';
      joined += item;
    }
    recorded = std::move(joined);
  }

  std::error_code error;
  fs::create_directories(research / "state", error);
  if (error) return std::unexpected(core::describe_error(error));
  // Written after a pass without errors too, with a null error, so the file shows the time of the
  // latest completed check. The file gets the redacted text; the caller gets the text as it was.
  const nlohmann::json record{
      {"checked_ms", now_ms},
      {"error", recorded ? nlohmann::json(retention_redacted(runtime, *recorded)) : nlohmann::json(nullptr)},
  };
  if (auto written = core::write_json_atomically(research / kRetentionFile, record); !written) return written;
  if (recorded) return std::unexpected(std::move(*recorded));
  return {};
}

}  // namespace kestrova::runtime::studio_retention
