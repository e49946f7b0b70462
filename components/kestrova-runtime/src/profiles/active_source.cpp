/*
 * Finds the research source directory, and reports one only if the marker file state/active.json
 * exists.
 */
#include "kestrova/runtime/profiles/active_source.hpp"

#include <sys/stat.h>

#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::studio_context {

namespace fs = std::filesystem;

std::optional<fs::path> active_research_source(const ProfileRuntime& runtime) {
  const fs::path research = core::storage_paths::research_dir(runtime.config().profile_dir);
  const fs::path candidate = runtime.config().research_source_path.value_or(research / "source");
  struct stat marker {};
  const fs::path active = research / "state" / "active.json";
  // lstat does not follow links, so a symlink named active.json does not count as the marker.
  if (::lstat(active.c_str(), &marker) != 0 || !S_ISREG(marker.st_mode)) return std::nullopt;
  struct stat source {};
  // stat follows links, so the source may be a symlink to a directory.
  if (::stat(candidate.c_str(), &source) != 0 || !S_ISDIR(source.st_mode)) return std::nullopt;
  return candidate;
}

}  // namespace kestrova::runtime::studio_context
