/*
 * Folder paths, which need not exist yet, are resolved here to a canonical text form so that two
 * of them can be compared for equality or nesting. canonical_data_directory does the checking and
 * resolving, validate_data_directory lower-cases its result into a key, and key_starts_with
 * expects such keys. Disk checks and the free-space query go through the nearest existing
 * ancestor, because the folder itself may still be missing.
 */
#include "kestrova/core/storage/data_directories.hpp"

#include "kestrova/base/text.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/platform/paths.hpp"
#include "storage/storage_detail.hpp"

namespace kestrova::core::storage_paths {

namespace fs = std::filesystem;

namespace {

using detail::fail;

bool has_dot_component(const fs::path& path) {
  for (const fs::path& component : path) {
    if (component == "." || component == "..") return true;
  }
  return false;
}

}  // namespace

// Climbs one parent at a time until something exists. A root, or the empty path that relative
// input such as "a/b" shrinks to, has no relative part left, which ends the loop with nullopt.
std::optional<fs::path> nearest_existing_ancestor(const fs::path& path) {
  for (fs::path current = path;;) {
    std::error_code error;
    if (fs::exists(fs::status(current, error))) return current;
    if (!current.has_relative_path()) return std::nullopt;
    current = current.parent_path();
  }
}

// A relative or dotted path, or one that cannot be resolved, comes back unchanged, so
// canonical_data_directory still gets to judge what was really entered.
fs::path chosen_folder(const fs::path& path) {
  if (!path.is_absolute() || has_dot_component(path)) return path;
  return platform::real_path(path).value_or(path);
}

TextResult<std::string> canonical_data_directory(const fs::path& path) {
  if (!path.is_absolute() || !detail::final_name(path) || has_dot_component(path)) {
    return fail(kNotDedicatedFolderMessage);
  }
  if (auto checked = reject_reparse_points(path); !checked) return std::unexpected(checked.error());
  // The comparison with *existing further down relies on both being spelled without a trailing
  // separator.
  fs::path folder = detail::without_trailing_separators(path);
  auto existing = nearest_existing_ancestor(folder);
  if (!existing) return fail(kDiskUnavailableMessage);
  auto local = platform::is_on_local_disk(*existing);
  if (!local) return std::unexpected(describe_error(local.error()));
  if (!*local) return fail(kNotLocalDiskMessage);
  std::error_code ignored;
  if (!fs::is_directory(*existing, ignored)) {
    // A file where the folder should be is no folder to choose.
    return fail(*existing == folder ? kNotDedicatedFolderMessage : kParentNotFolderMessage);
  }
  auto canonical = platform::canonical_path(*existing);
  if (!canonical) return std::unexpected(describe_error(canonical.error()));
  fs::path key = *canonical;
  // Only the existing part can be resolved on disk, so the rest is appended as text: for
  // "/srv/a/b" with just "/srv" present, "a" and "b" are added to the resolved "/srv". When the
  // whole folder exists the relative path is ".", which must not end up in the key.
  for (const fs::path& missing : folder.lexically_relative(*existing)) {
    if (missing != ".") key /= missing;
  }
  return detail::lossy_utf8(key.native());
}

TextResult<DirectoryKey> validate_data_directory(const fs::path& path) {
  auto canonical = canonical_data_directory(path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return base::to_lower_full(*canonical);
}

// Compares the canonical forms without the lower-casing that validate_data_directory applies.
TextResult<bool> same_data_directory(const fs::path& a, const fs::path& b) {
  auto first = canonical_data_directory(a);
  if (!first) return std::unexpected(std::move(first.error()));
  auto second = canonical_data_directory(b);
  if (!second) return std::unexpected(std::move(second.error()));
  return fs::path(*first) == fs::path(*second);
}

bool key_starts_with(std::string_view key, std::string_view prefix) {
  return detail::starts_with_components(fs::path(key), fs::path(prefix));
}

TextResult<std::uint64_t> free_disk_space(const fs::path& path) {
  if (auto checked = reject_reparse_points(path); !checked) return std::unexpected(checked.error());
  auto existing = nearest_existing_ancestor(path);
  if (!existing) return fail(kDiskUnavailableMessage);
  auto free = platform::free_space(*existing);
  if (!free) return fail(kFreeSpaceUnreadableMessage);
  return *free;
}

}  // namespace kestrova::core::storage_paths
