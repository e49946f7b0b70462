#pragma once

// The reading pane's incremental outline rule, apart from the store.

#include <vector>

#include "commands/result_records.hpp"
#include "kestrova/core/records/reading.hpp"

namespace kestrova::desktop::commands::reading {

// The outline as `reading_outline` answers it to a caller that holds
// `known`: `order` null when the known ids are the entry ids in order, and
// the entries the caller holds at their version (a known element with a
// version equal to the entry's) left out. Pure.
OrderedEntriesState ordered_entries(core::ReadingOutline outline, const std::vector<core::ReadingRequest>& known);

}  // namespace kestrova::desktop::commands::reading
