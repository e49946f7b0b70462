/*
 * Verifies, removes and copies installed files, mostly as a FileMap lists them: relative path to
 * size and SHA-256. Each listed key passes checked_install_path before its file is touched.
 * Verification and the removal of unchanged files both judge a file by sha256_file; removals then
 * prune the folders they emptied, up to the root. Copies go through a temporary file and a rename.
 * Disk changes are followed by step_reached, so a run may end between any two of them and the
 * functions must cope with what it left.
 */
#include "kestrova/install/files.hpp"

#include <cerrno>
#include <memory>
#include <system_error>

#include "kestrova/base/hash.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/install/io_error.hpp"
#include "kestrova/install/steps.hpp"
#include "kestrova/platform/file_modes.hpp"
#include "kestrova/platform/files.hpp"

namespace kestrova::install::files {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> files_fail(std::string_view text) { return std::unexpected(std::string(text)); }
std::unexpected<std::string> files_fail(const std::error_code& error) { return std::unexpected(io_error_text(error)); }

// True when a component ends in a space or a dot: "lib./a" and "a " are caught, "a.b" is not.
// Empty components are passed over.
bool component_ends_badly(std::string_view relative) {
  for (std::size_t start = 0; start <= relative.size();) {
    std::size_t end = relative.find('/', start);
    // Without this, `end + 1` would wrap npos to 0 and the loop would start over forever.
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view component = relative.substr(start, end - start);
    if (!component.empty() && (component.back() == ' ' || component.back() == '.')) return true;
    start = end + 1;
  }
  return false;
}

// `path` with its "." components and trailing separators gone, for comparisons by component.
fs::path files_comparable(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // A trailing separator counts as an empty last component, so "/a/b/" would otherwise seem to lie
  // below "/a/b".
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

// Whether `path` lies strictly below `root`, compared component by component.
bool lies_below(const fs::path& path, const fs::path& root) {
  const fs::path a = files_comparable(path);
  const fs::path b = files_comparable(root);
  auto at = a.begin();
  for (auto it = b.begin(); it != b.end(); ++it, ++at) {
    if (at == a.end() || *at != *it) return false;
  }
  // Something must be left over after the root's components: for root "/a", "/a/b" lies below it,
  // while "/a" itself and "/ab" do not.
  return at != a.end();
}

// Whether an entry is at `path`. A path the system refuses to examine for want of access counts as
// there, so that its digest reports it; any other failure of the question is its text.
TextResult<bool> files_exists(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // Tested before `error`, which may be set for a missing entry as well.
  if (status.type() == fs::file_type::not_found) return false;
  if (error) {
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) return true;
    return files_fail(error);
  }
  return true;
}

// A run that ends at the step between the two leaves empty folders behind; remove_unchanged_files
// prunes them when it finds the file missing.
TextResult<> remove_file_and_parents(const fs::path& path, const fs::path& root) {
  if (auto removed = platform::remove_entry(path); !removed) return files_fail(removed.error());
  if (auto step = step_reached(); !step) return step;
  remove_empty_parents(path.parent_path(), root);
  return {};
}

}  // namespace

// The text is checked before the join, so a refused key never reaches the file system. Success
// does not mean that anything exists at the path.
TextResult<fs::path> checked_install_path(const fs::path& root, std::string_view relative) {
  if (!core::project_files::is_safe_relative_path(relative) || component_ends_badly(relative)) {
    return files_fail(kInstallPathInvalid);
  }
  fs::path joined = root / fs::path(relative);
  if (auto checked = core::reject_reparse_points(joined); !checked) return std::unexpected(checked.error());
  return joined;
}

// Reads in pieces, so memory use does not grow with the file. Size and bytes come from the same
// open file, so a path replaced meanwhile cannot pair one file's size with another's digest.
TextResult<FileDigest> sha256_file(const fs::path& path) {
  if (auto checked = core::reject_reparse_points(path); !checked) return std::unexpected(checked.error());
  // Only a regular file: a pipe put where a listed file belongs would hold the read forever.
  auto file = platform::File::open_regular(path);
  if (!file) return files_fail(file.error());
  auto size = file->size();
  if (!size) return files_fail(size.error());
  const auto buffer = std::make_unique<char[]>(kDigestBufferBytes);
  base::Sha256 hasher;
  for (;;) {
    auto got = file->read_some(buffer.get(), kDigestBufferBytes);
    if (!got) return files_fail(got.error());
    if (*got == 0) break;
    hasher.update(std::string_view(buffer.get(), *got));
  }
  return FileDigest{hasher.finish_hex(), *size};
}

// An empty list is an error, since it would otherwise pass with nothing checked. The first bad
// file ends the check, and a missing one is reported as unreadable. Files below `root` that the
// map does not list go unnoticed.
TextResult<> verify_package_files(const fs::path& root, const FileMap& map) {
  if (map.empty()) return files_fail(kFileListEmpty);
  for (const auto& [key, entry] : map) {
    auto path = checked_install_path(root, key);
    if (!path) return std::unexpected(path.error());
    auto digest = sha256_file(*path);
    if (!digest) return std::unexpected(std::string(kUnreadableFilePrefix) + key + "（" + digest.error() + "）");
    if (digest->size_bytes != entry.size_bytes || digest->sha256 != entry.sha256) {
      return std::unexpected(std::string(kFileMismatchPrefix) + key);
    }
  }
  return {};
}

// Answers the keys of the files left in place because their size or digest differs: with "a"
// edited and "b" untouched, "b" goes and the answer is "a". An error ends the run with the earlier
// removals done; a repeated call passes over those.
TextResult<std::vector<std::string>> remove_unchanged_files(const fs::path& root, const FileMap& map) {
  std::vector<std::string> kept;
  for (const auto& [key, entry] : map) {
    auto path = checked_install_path(root, key);
    if (!path) return std::unexpected(path.error());
    auto exists = files_exists(*path);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) {
      // Removed by an earlier run that stopped before it pruned the file's folders.
      remove_empty_parents(path->parent_path(), root);
      continue;
    }
    auto digest = sha256_file(*path);
    if (!digest) return std::unexpected(digest.error());
    if (digest->size_bytes == entry.size_bytes && digest->sha256 == entry.sha256) {
      if (auto removed = remove_file_and_parents(*path, root); !removed) return std::unexpected(removed.error());
    } else {
      kept.push_back(key);
    }
  }
  return kept;
}

// Goes by the list alone: no digest is compared, so a changed file is removed too.
TextResult<> remove_listed_files(const fs::path& root, const FileMap& map) {
  for (const auto& [key, entry] : map) {
    auto path = checked_install_path(root, key);
    if (!path) return std::unexpected(path.error());
    std::error_code error;
    // A file that cannot be examined is skipped like a missing one, where remove_unchanged_files
    // would report it.
    if (!fs::exists(fs::status(*path, error)) || error) continue;
    if (auto removed = remove_file_and_parents(*path, root); !removed) return removed;
  }
  return {};
}

// Climbs from `folder` and stops at the first folder that is not empty. `root` itself stays,
// because lies_below is strict: for root "/p" and an empty "/p/a/b", b goes, then a if that
// emptied it, and the walk ends at "/p".
void remove_empty_parents(const fs::path& folder, const fs::path& root) {
  for (fs::path current = folder; lies_below(current, root); current = current.parent_path()) {
    std::error_code error;
    // Does not follow links, so a link to a folder is not taken for a folder and ends the walk.
    const fs::file_status status = fs::symlink_status(current, error);
    // A folder already gone, or never made by a run cut short, is passed over for its parent.
    if (status.type() == fs::file_type::not_found) continue;
    // Only a folder, and only an empty one: remove() of a folder with entries fails.
    if (!fs::is_directory(status)) return;
    if (!fs::remove(current, error) || error) return;
    // Best effort: a failed step stops nothing here.
    (void)step_reached();
    if (!current.has_relative_path()) return;
  }
}

// The contents, the mode and the flush are finished on a temporary file before the rename gives it
// the target's name, so a reader finds the old file or the complete new one.
TextResult<> copy_file_atomically(const fs::path& source, const fs::path& target, CopyModes modes) {
  if (auto checked = core::reject_reparse_points(source); !checked) return checked;
  if (auto checked = core::reject_reparse_points(target); !checked) return checked;
  const fs::path parent = target.parent_path();
  if (parent.empty() || parent == target) return files_fail(kCopyFolderInvalid);
  std::error_code error;
  const bool made = fs::create_directories(parent, error);
  if (error) return files_fail(error);
  // Reported once, however many folders the call had to make.
  if (made) {
    if (auto step = step_reached(); !step) return step;
  }
  auto folder = platform::canonical_path(parent);
  if (!folder) return files_fail(folder.error());

  // Made in the target's own folder because a rename cannot cross file systems.
  auto temporary = core::create_temporary_file(*folder);
  if (!temporary) return std::unexpected(temporary.error());
  // From here until the rename, each failure must return through this, or the temporary file stays
  // behind.
  const auto fail = [&](std::string text) -> TextResult<> {
    temporary->file.close();
    (void)platform::remove_entry(temporary->path);
    return std::unexpected(std::move(text));
  };
  auto input = platform::File::open_regular(source);
  if (!input) return fail(io_error_text(input.error()));
  if (auto copied = platform::copy_contents(*input, temporary->file); !copied) return fail(io_error_text(copied.error()));
  // A program stays runnable: the copy keeps the source's permission bits, or the owner's of them.
  if (modes == CopyModes::source) {
    if (auto kept = platform::copy_permissions(*input, temporary->file); !kept) return fail(io_error_text(kept.error()));
  } else {
    auto bits = platform::file_mode(*input);
    if (!bits) return fail(io_error_text(bits.error()));
    const unsigned mode = modes == CopyModes::owner_only ? platform::owner_only(*bits) : platform::shared_like_owner(*bits);
    if (auto set = platform::set_file_mode(temporary->file, mode); !set) return fail(io_error_text(set.error()));
  }
  // Must come before the rename: otherwise a crash could leave the target's name on contents that
  // never reached the disk.
  if (auto synced = temporary->file.sync(); !synced) return fail(io_error_text(synced.error()));
  if (auto step = step_reached(); !step) return fail(std::move(step.error()));
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return fail(std::string(kCopyNameInvalid));
  if (auto renamed = platform::rename_replacing(temporary->path, *folder / name); !renamed) {
    return fail(std::string(kPersistFailedPrefix) + io_error_text(renamed.error()));
  }
  temporary->file.close();
  // The copy is in place; flushing the folder makes the rename durable, and cannot undo it.
  (void)platform::sync_directory(*folder);
  // A failure here is returned although the new file is already in place; calling again simply
  // replaces it.
  return step_reached();
}

// Compares keys only: previous {a, b} and next {b, c} give {a}, even when the two entries of b
// differ.
FileMap collect_file_map(const FileMap& previous, const FileMap& next) {
  FileMap left;
  for (const auto& [key, entry] : previous) {
    if (!next.contains(key)) left.emplace(key, entry);
  }
  return left;
}

// Works on a copy, so the caller's map keeps its entry; a map without the uninstaller comes back
// unchanged.
FileMap collect_file_map_except_uninstaller(const FileMap& map) {
  FileMap rest = map;
  rest.erase(std::string(kUninstallerFile));
  return rest;
}

}  // namespace kestrova::install::files
