#pragma once

// The one way in which the studio, research and update code obtain a
// profile's research locations.

#include "kestrova/core/storage/storage_paths.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::studio_paths {

// The research locations under the runtime's data, cache and log roots.
// Computes paths only; never fails.
core::ResearchPaths research_layout(const ProfileRuntime& runtime);

}  // namespace kestrova::runtime::studio_paths
