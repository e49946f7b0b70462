#include "kestrova/core/storage/project_cleanup.hpp"

#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/platform/paths.hpp"
#include "storage/storage_detail.hpp"

namespace kestrova::core::project_cleanup {

namespace fs = std::filesystem;

namespace {

using detail::fail;

// Below a folder whose own path has been checked, an entry's own kind (without following it) is
// all that is left to examine.
TextResult<> reject_links_below(const fs::path& folder) {
  auto entries = detail::list_entries(folder);
  if (!entries) return std::unexpected(entries.error());
  for (const fs::directory_entry& entry : *entries) {
    std::error_code error;
    fs::file_status status = entry.symlink_status(error);
    if (error) return fail(error);
    if (fs::is_symlink(status)) return fail(kLinkRefusedMessage);
    if (fs::is_directory(status)) {
      if (auto checked = reject_links_below(entry.path()); !checked) return checked;
    }
  }
  return {};
}

}  // namespace

TextResult<> reject_linked_tree(const fs::path& path) {
  if (auto checked = reject_reparse_points(path); !checked) return checked;
  std::error_code error;
  fs::file_status status = fs::symlink_status(path, error);
  if (error && error != std::errc::no_such_file_or_directory) return fail(error);
  if (fs::is_directory(status)) return reject_links_below(path);
  return {};
}

TextResult<> recycle_path(const fs::path& root, const fs::path& target) {
  if (auto checked = reject_reparse_points(root); !checked) return checked;
  if (auto checked = reject_reparse_points(target); !checked) return checked;
  auto exists = detail::entry_exists(target);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};

  auto canonical_root = platform::canonical_path(root);
  if (!canonical_root) return fail(canonical_root.error());
  auto canonical_target = platform::canonical_path(target);
  if (!canonical_target) return fail(canonical_target.error());
  if (*canonical_target == *canonical_root || !detail::starts_with_components(*canonical_target, *canonical_root)) {
    return std::unexpected(std::string(kOutsideRootMessage));
  }

  // Below the checked target a link (a virtual environment's interpreter, node_modules/.bin) is
  // removed as itself; the removal never follows one.
  std::error_code error;
  fs::remove_all(*canonical_target, error);
  if (error) return fail(error);
  return {};
}

}  // namespace kestrova::core::project_cleanup
