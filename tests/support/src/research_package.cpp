#include "kestrova/test_support/research_package.hpp"

#include <fstream>
#include <set>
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

// Whether `path` lies in npm's index, whose files are lists of entries that
// npm appends to.
bool in_npm_index(const fs::path& path) {
  for (const fs::path& part : path) {
    if (part == "index-v5") return true;
  }
  return false;
}

// The lines of `from` that `to` lacks, added to its end.
void merge_lines(const fs::path& from, const fs::path& to) {
  std::set<std::string> present;
  {
    std::ifstream in(to);
    for (std::string line; std::getline(in, line);) present.insert(line);
  }
  std::ifstream in(from);
  std::ofstream out(to, std::ios::app);
  for (std::string line; std::getline(in, line);) {
    if (!present.contains(line)) out << "\n" << line;
  }
}

// Puts a hard link to `from` (or a copy of the link it is) at `target`, in
// place of whatever is there: made beside it, then renamed over it. An index
// file of npm's is copied instead: npm appends to it where it lies, and
// through a link it would append to the shared cache and to every other
// cache seeded from it.
void place(const fs::directory_entry& from, const fs::path& target) {
  const fs::path beside = target.parent_path() / (".seed-" + target.filename().string());
  fs::remove(beside);
  if (from.is_symlink()) {
    fs::copy_symlink(from.path(), beside);
  } else if (in_npm_index(target)) {
    // The copy is the seeded cache's own, as private as what npm writes in
    // the data root.
    fs::copy_file(from.path(), beside);
    fs::permissions(beside, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove);
  } else {
    fs::create_hard_link(from.path(), beside);
  }
  if (fs::is_directory(fs::symlink_status(target))) fs::remove_all(target);
  fs::rename(beside, target);
}

// Every entry below `from` again below `to`: folders made, files hard-linked
// (npm's index files copied), links copied as links. `to` may already hold
// what the tool wrote itself: its entries that `from` lacks stay, a file in
// both becomes the seeded one, and an index file of npm's in both keeps its
// entries and gains the seeded ones.
void link_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (auto entry = fs::recursive_directory_iterator(from); entry != fs::recursive_directory_iterator(); ++entry) {
    const fs::path target = to / entry->path().lexically_relative(from);
    const fs::file_status there = fs::symlink_status(target);
    if (!entry->is_symlink() && entry->is_directory()) {
      if (fs::exists(there) && !fs::is_directory(there)) fs::remove(target);
      fs::create_directories(target);
    } else if (!entry->is_symlink() && entry->path().filename() == ".lock") {
      // uv's lock files are empty and made anew: a link would share their
      // locks with every other cache seeded from the same one.
      if (!fs::exists(there)) std::ofstream(target).flush();
    } else if (fs::is_regular_file(there) && !entry->is_symlink() && fs::equivalent(entry->path(), target)) {
      continue;
    } else if (fs::is_regular_file(there) && !entry->is_symlink() && in_npm_index(target)) {
      merge_lines(entry->path(), target);
    } else {
      place(*entry, target);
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
