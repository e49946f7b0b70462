#include <kestrova/core/ui_state.hpp>

#include <kestrova/base/text.hpp>

namespace kestrova::core {
namespace {

bool ui_state_key_fits(std::string_view key) {
  using namespace ui_state_limits;
  if (!key.starts_with(kProductPrefix) && !key.starts_with(kResearchPrefix)) return false;
  return key.size() <= kKeyBytes && key.find('\0') == std::string_view::npos &&
         base::is_valid_utf8(key);
}

bool ui_state_value_fits(const std::optional<std::string>& value) {
  return !value || (value->size() <= ui_state_limits::kValueBytes && base::is_valid_utf8(*value));
}

}  // namespace

StoreResult<void> save_ui_state(Store& store, const UiStateChanges& changes) {
  bool fits = changes.size() <= ui_state_limits::kEntries;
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

StoreResult<std::map<std::string, std::string>> ui_state(Store& store) {
  auto rows = store.connection().query_all(
      "SELECT key,value FROM ui_state ORDER BY key",
      [](const Row& row) -> StoreResult<std::pair<std::string, std::string>> {
        auto key = row.text(0);
        if (!key) return std::unexpected(std::move(key.error()));
        auto value = row.text(1);
        if (!value) return std::unexpected(std::move(value.error()));
        return std::pair{std::move(*key), std::move(*value)};
      });
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::map<std::string, std::string> state;
  for (auto& [key, value] : *rows) state.emplace_hint(state.end(), std::move(key), std::move(value));
  return state;
}

}  // namespace kestrova::core
