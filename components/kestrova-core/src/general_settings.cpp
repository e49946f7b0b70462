/*
 * Stores the general settings as one JSON value in a single database row, replaced as a whole on
 * saving.
 */
#include <kestrova/core/general_settings.hpp>

#include <kestrova/base/json.hpp>

#include "row_fields.hpp"

namespace kestrova::core::general_settings {

StoreResult<GeneralSettings> load(Store& store) {
  auto text = store.connection().query_optional("SELECT value FROM general_settings WHERE id=1",
                                                [](const Row& row) { return row.json_text(0); });
  if (!text) return std::unexpected(std::move(text.error()));
  // Before the first save there is no row, and the defaults apply.
  if (!*text) return GeneralSettings{};
  return read_stored<GeneralSettings>(**text);
}

StoreResult<void> save(Store& store, const GeneralSettings& settings) {
  Connection& db = store.connection();
  return in_transaction(db, [&]() -> StoreResult<void> {
    // Validation compares with the stored settings, read in the same transaction as the write.
    if (auto valid = settings.validate(load(store).value_or(GeneralSettings{})); !valid) return valid;
    // The fixed id 1 makes a second save overwrite the first.
    auto written = db.execute(
        "INSERT INTO general_settings VALUES(1,?1) ON CONFLICT(id) DO UPDATE SET value=excluded.value",
        base::json::to_string(settings));
    if (!written) return std::unexpected(std::move(written.error()));
    return Store::bump_revision(db);
  });
}

}  // namespace kestrova::core::general_settings
