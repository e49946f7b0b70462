/*
 * Derives the research folder layout from a profile's configured profile, cache and log
 * directories, giving callers one shared mapping.
 */
#include "kestrova/runtime/studio/studio_paths.hpp"

#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::studio_paths {

core::ResearchPaths research_layout(const ProfileRuntime& runtime) {
  const ProfileConfig& config = runtime.config();
  return core::ResearchPaths::create(config.profile_dir, config.cache_dir, config.log_dir);
}

}  // namespace kestrova::runtime::studio_paths
