#pragma once

// The user's general preferences as the one row of `general_settings` in a
// profile's conversation database (the place of a runtime opened without an
// application root). No row means they were never saved: the defaults apply.

#include <kestrova/core/lib.hpp>
#include <kestrova/core/records/general_settings.hpp>
#include <kestrova/core/store_error.hpp>

namespace kestrova::core::general_settings {

// The stored settings, or GeneralSettings{} when there is no row. A stored
// text that does not read is the JSON error, never the defaults. A loaded
// record is not validated.
StoreResult<GeneralSettings> load(Store& store);

// Validates `settings` against the stored row (a choice that row already
// holds is kept as it stands; against the defaults when there is no row or
// it does not read; a refusal is answered and nothing is written), then
// replaces the row with its compact JSON text and raises the change revision
// in one transaction.
StoreResult<void> save(Store& store, const GeneralSettings& settings);

}  // namespace kestrova::core::general_settings
