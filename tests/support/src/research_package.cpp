#include "kestrova/test_support/research_package.hpp"

#include <stdexcept>
#include <string>
#include <system_error>

#include "kestrova/core/storage/cache_directories.hpp"

namespace kestrova::test_support::research_package {

namespace fs = std::filesystem;

namespace {

const fs::path& checkout() {
  static const fs::path root = KESTROVA_CHECKOUT_DIR;
  return root;
}

// Every entry below `from` again below `to`: folders made, files hard-linked,
// links copied as links.
void link_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (auto entry = fs::recursive_directory_iterator(from); entry != fs::recursive_directory_iterator(); ++entry) {
    const fs::path target = to / entry->path().lexically_relative(from);
    if (entry->is_symlink()) {
      fs::copy_symlink(entry->path(), target);
    } else if (entry->is_directory()) {
      fs::create_directories(target);
    } else {
      fs::create_hard_link(entry->path(), target);
    }
  }
}

}  // namespace

fs::path source_dir() { return checkout() / "tests/support/research-package/source"; }

fs::path managed_python() { return checkout() / "runtime/python/bin/python3"; }
fs::path managed_uv() { return checkout() / "runtime/uv/bin/uv"; }
fs::path managed_node() { return checkout() / "runtime/node/bin/node"; }

fs::path package_cache(std::string_view tool) { return checkout() / "runtime" / tool / "cache"; }

void copy_source(const fs::path& destination) {
  fs::create_directories(destination.parent_path());
  fs::copy(source_dir(), destination, fs::copy_options::recursive);
}

fs::path seed_package_cache(const fs::path& research_cache, std::string_view tool) {
  const fs::path from = package_cache(tool);
  if (!fs::is_directory(from)) throw std::runtime_error(from.string() + " is missing: run scripts/setup");
  auto lease = core::storage_paths::ensure_cache_directory(research_cache / "packages", tool, false);
  if (!lease) throw std::runtime_error("the package cache of " + std::string(tool) + ": " + lease.error());
  link_tree(from, lease->path());
  return lease->path();
}

Prepared prepared() {
  const fs::path root = fs::path(KESTROVA_BUILD_DIR) / "tests/research-package";
  return Prepared{root / "source", root / "environment/bin/python", root / "build"};
}

}  // namespace kestrova::test_support::research_package
