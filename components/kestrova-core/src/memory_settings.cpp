/*
 * Reads and updates the single memory_settings row, id 1, which carries the flags enabled and
 * reset_pending. Both setters pass a fixed UPDATE to one helper, which pairs it with a revision
 * bump. set_enabled first goes through load, because a pending reset blocks that change.
 */
#include <kestrova/core/memory_settings.hpp>

namespace kestrova::core::memory_settings {
namespace {

// Writes one flag column of the row and raises the revision, in one
// transaction. `sql` is one of this file's own statements.
StoreResult<void> memory_settings_write(Store& store, std::string_view sql, bool value) {
  Connection& db = store.connection();
  return in_transaction(db, [&]() -> StoreResult<void> {
    // The flag is bound as 1 or 0, the two values the table's CHECK constraints accept.
    if (auto written = db.execute(sql, value ? 1 : 0); !written) {
      return std::unexpected(std::move(written.error()));
    }
    // The bump's result is the result of the whole write, so a failed bump is reported as a failed
    // change.
    return Store::bump_revision(db);
  });
}

}  // namespace

StoreResult<MemorySettings> load(Store& store) {
  return store.connection().query_row(
      "SELECT enabled,reset_pending FROM memory_settings WHERE id=1",
      [](const Row& row) -> StoreResult<MemorySettings> {
        auto enabled = row.flag(0);
        if (!enabled) return std::unexpected(std::move(enabled.error()));
        auto pending = row.flag(1);
        if (!pending) return std::unexpected(std::move(pending.error()));
        return MemorySettings{.enabled = *enabled, .reset_pending = *pending};
      });
}

StoreResult<void> set_enabled(Store& store, bool enabled) {
  auto settings = load(store);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // The refusal covers turning the setting off as well as on, and nothing is written.
  if (settings->reset_pending) return std::unexpected(StoreError::message(kResetPendingMessage));
  return memory_settings_write(store, "UPDATE memory_settings SET enabled=?1 WHERE id=1", enabled);
}

// Does not look at the current row, so it can clear the very flag that blocks set_enabled.
StoreResult<void> set_reset_pending(Store& store, bool pending) {
  return memory_settings_write(store, "UPDATE memory_settings SET reset_pending=?1 WHERE id=1", pending);
}

}  // namespace kestrova::core::memory_settings
