/*
 * Stores UI state as key and value text and reads it back even when some rows are not readable as
 * text. A change set is checked as a whole before the transaction opens, so one bad entry refuses
 * all of them. Reading sorts rows into entries and unreadable rowids, then moves the unreadable
 * rows to a side table in a single transaction.
 */
#include <kestrova/core/ui_state.hpp>

#include <kestrova/base/text.hpp>

#include <chrono>
#include <cstdint>
#include <vector>

namespace kestrova::core {
namespace {

// A key needs one of the two prefixes. Its limit is in bytes, not characters, so a Chinese
// character in UTF-8 usually takes three.
bool ui_state_key_fits(std::string_view key) {
  using namespace ui_state_limits;
  if (!key.starts_with(kProductPrefix) && !key.starts_with(kResearchPrefix)) return false;
  return key.size() <= kKeyBytes && key.find('\0') == std::string_view::npos &&
         base::is_valid_utf8(key);
}

// No value asks for deletion and has nothing to check; an empty string is a value and gets stored.
bool ui_state_value_fits(const std::optional<std::string>& value) {
  return !value || (value->size() <= ui_state_limits::kValueBytes && base::is_valid_utf8(*value));
}

}  // namespace

StoreResult<void> save_ui_state(Store& store, const UiStateChanges& changes) {
  bool fits = changes.size() <= ui_state_limits::kEntries;
  // With too many changes fits is already false, so no entry is looked at; otherwise the loop ends
  // at the first bad one.
  for (auto entry = changes.begin(); fits && entry != changes.end(); ++entry) {
    fits = ui_state_key_fits(entry->first) && ui_state_value_fits(entry->second);
  }
  if (!fits) return std::unexpected(StoreError::message(kInvalidUiStateMessage));

  Connection& db = store.connection();
  return in_transaction(db, [&]() -> StoreResult<void> {
    for (const auto& [key, value] : changes) {
      auto written =
          value ? db.execute("INSERT INTO ui_state(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE "
                             "SET value=excluded.value",
                             key, *value)
                : db.execute("DELETE FROM ui_state WHERE key=?1", key);
      if (!written) return std::unexpected(std::move(written.error()));
    }
    return {};
  });
}

StoreResult<UiStateRead> read_ui_state(Store& store) {
  struct StoredEntry {
    // Names the row for the later move, since its key may be the very part that cannot be read.
    std::int64_t rowid = 0;
    std::optional<std::pair<std::string, std::string>> entry;  // none: not text
  };
  Connection& db = store.connection();
  // The order by key lets the map below be filled with a hint at its end; a wrong hint would cost
  // time, not correctness.
  auto rows = db.query_all("SELECT rowid,key,value FROM ui_state ORDER BY key",
                           [](const Row& row) -> StoreResult<StoredEntry> {
                             auto rowid = row.integer(0);
                             if (!rowid) return std::unexpected(std::move(rowid.error()));
                             StoredEntry stored{.rowid = *rowid, .entry = std::nullopt};
                             auto key = row.text(1);
                             auto value = row.text(2);
                             // A key or value that fails to read leaves the entry empty instead of
                             // failing the query, as a bad rowid does.
                             if (key && value) stored.entry.emplace(std::move(*key), std::move(*value));
                             return stored;
                           });
  if (!rows) return std::unexpected(std::move(rows.error()));
  UiStateRead read;
  std::vector<std::int64_t> unreadable;
  for (auto& stored : *rows) {
    if (stored.entry) {
      read.entries.emplace_hint(read.entries.end(), std::move(stored.entry->first), std::move(stored.entry->second));
    } else {
      unreadable.push_back(stored.rowid);
    }
  }
  if (unreadable.empty()) return read;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string table(kUiStateSetAsideTable);
  auto moved = in_transaction(db, [&]() -> StoreResult<void> {
    if (auto made = db.execute_batch("CREATE TABLE IF NOT EXISTS " + table +
                                     "(key BLOB,value BLOB,set_aside_at INTEGER NOT NULL)");
        !made) {
      return made;
    }
    for (const std::int64_t rowid : unreadable) {
      // Casting text to BLOB keeps its bytes, so invalid UTF-8 survives the move. The copy must
      // come before the delete, as it reads the same row.
      auto copied = db.execute("INSERT INTO " + table +
                                   "(key,value,set_aside_at) "
                                   "SELECT CAST(key AS BLOB),CAST(value AS BLOB),?2 FROM ui_state WHERE rowid=?1",
                               rowid, static_cast<std::int64_t>(now));
      if (!copied) return std::unexpected(std::move(copied.error()));
      auto removed = db.execute("DELETE FROM ui_state WHERE rowid=?1", rowid);
      if (!removed) return std::unexpected(std::move(removed.error()));
    }
    return {};
  });
  // A store that takes no write still answers what it can read.
  if (moved) read.set_aside = unreadable.size();
  return read;
}

StoreResult<std::map<std::string, std::string>> ui_state(Store& store) {
  auto read = read_ui_state(store);
  if (!read) return std::unexpected(std::move(read.error()));
  // The explicit move is needed because entries is a member, not a local variable; without it the
  // map would be copied.
  return std::move(read->entries);
}

}  // namespace kestrova::core
