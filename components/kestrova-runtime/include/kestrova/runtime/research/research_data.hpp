#pragma once

// The research data of a profile runtime: its research-data slot, which links
// an account's runtime to the shared market data service. A guest runtime
// keeps it empty. Admission reads it (profiles/data_admission.hpp).

#include <memory>

#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::research_data {

// Replaces the slot's content with `service` (the market data service) under
// the research-data mutex (a running admission finishes first).
void reset(ProfileRuntime& runtime, std::shared_ptr<DataReadiness> service);

}  // namespace kestrova::runtime::research_data
