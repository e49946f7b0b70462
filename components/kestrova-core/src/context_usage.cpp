/*
 * Keeps one JSON usage record per run, overwritten by each save until the run ends, and answers
 * for a thread with the record of its newest run.
 */
#include <kestrova/core/context_usage.hpp>

#include <kestrova/base/json.hpp>
#include <kestrova/core/catalog.hpp>
#include <kestrova/core/runs.hpp>

namespace kestrova::core {

StoreResult<std::optional<ContextUsage>> latest_context_usage(Store& store,
                                                              std::string_view thread_id) {
  Connection& db = store.connection();
  if (auto thread = load_thread(db, thread_id); !thread) {
    return std::unexpected(std::move(thread.error()));
  }
  // The newest run is chosen before its record is looked up. If that run has saved nothing yet,
  // the result is empty, even when an older run of the thread has a record; rowid settles equal
  // creation times.
  auto text = db.query_optional(
      "SELECT u.value FROM context_usage u WHERE u.run_id=(SELECT id FROM runs WHERE "
      "thread_id=?1 ORDER BY created_at DESC,rowid DESC LIMIT 1)",
      [](const Row& row) { return row.json_text(0); }, thread_id);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<ContextUsage>();
  auto usage = base::json::read<ContextUsage>(**text);
  if (!usage) return std::unexpected(StoreError::json(usage.error().text()));
  return std::optional<ContextUsage>(std::move(*usage));
}

StoreResult<void> save_context_usage(Store& store, std::string_view run_id,
                                     std::uint64_t used_tokens,
                                     std::optional<std::uint64_t> context_window) {
  Connection& db = store.connection();
  auto run = load_run_row(db, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  // A report that arrives after the run ended is dropped as a success, with no write and no new
  // revision.
  if (is_terminal(run->status)) return {};

  // A window of 0 is stored as absent, so readers need not treat it as a size.
  if (context_window == 0u) context_window.reset();
  const ContextUsage usage{run->id, run->profile.model, used_tokens, context_window};
  const std::string value = base::json::to_string(usage);
  return in_transaction(db, [&]() -> StoreResult<void> {
    auto saved = db.execute(
        "INSERT INTO context_usage VALUES(?1,?2) ON CONFLICT(run_id) DO UPDATE SET "
        "value=excluded.value",
        run->id, value);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return Store::bump_revision(db);
  });
}

}  // namespace kestrova::core
