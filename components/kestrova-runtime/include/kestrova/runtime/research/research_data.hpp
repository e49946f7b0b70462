#pragma once

// The research data of a profile runtime: its research-data slot, which links
// an account's runtime to the shared market data service. A guest runtime
// keeps it empty.

#include <memory>

#include "kestrova/runtime/market/data_service.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::research_data {

// Replaces the slot's content with `service` under the research-data mutex
// (a running admission finishes first).
void reset(ProfileRuntime& runtime, std::shared_ptr<DataService> service);

}  // namespace kestrova::runtime::research_data
