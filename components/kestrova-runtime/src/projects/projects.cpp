#include "kestrova/runtime/projects/projects.hpp"

#include <algorithm>
#include <utility>

#include "kestrova/platform/paths.hpp"

namespace kestrova::runtime {

namespace fs = std::filesystem;

TextResult<> ensure_no_links(const fs::path& path) {
  auto linked = platform::has_link_on_path(path);
  if (!linked) return std::unexpected(linked.error().message());
  if (*linked) return std::unexpected(std::string(kLinkedDirectory));
  return {};
}

namespace projects {
namespace {

// Whether `inner` is `outer` or lies below it, by whole components.
bool projects_within(const fs::path& inner, const fs::path& outer) {
  auto inner_it = inner.begin();
  for (auto outer_it = outer.begin(); outer_it != outer.end(); ++outer_it, ++inner_it) {
    if (outer_it->empty() && std::next(outer_it) == outer.end()) break;  // a trailing separator
    if (inner_it == inner.end() || *inner_it != *outer_it) return false;
  }
  return true;
}

}  // namespace

fs::path protected_root(const ProfileRuntime& runtime) {
  return runtime.config().device_root.value_or(runtime.config().profile_dir);
}

TextResult<> resolve_directories(const ProfileRuntime& runtime, const std::vector<std::string>& directories) {
  auto root = platform::canonical_path(protected_root(runtime));
  if (!root) return std::unexpected(root.error().message());
  for (const auto& directory : directories) {
    if (auto unlinked = ensure_no_links(directory); !unlinked) return unlinked;
    auto canonical = platform::canonical_path(directory);
    if (!canonical) return std::unexpected(canonical.error().message());
    if (projects_within(*canonical, *root) || projects_within(*root, *canonical)) {
      return std::unexpected(std::string(kContainsDataRoot));
    }
  }
  return {};
}

}  // namespace projects
}  // namespace kestrova::runtime
