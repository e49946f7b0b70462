/*
 * Trims, splits and compares paths, lists and tests entries, and makes and sweeps temporary
 * folders. Name, parent and prefix questions are answered on the trimmed path, so "/a/b/." and
 * "/a/b" agree. A temporary folder goes through two names, first the making prefix and then
 * ".tmp", and the sweep therefore looks for leftovers under both.
 */
#include "storage/storage_detail.hpp"

#include <mutex>
#include <random>
#include <set>

#include "kestrova/base/text.hpp"
#include "kestrova/platform/files.hpp"

namespace kestrova::core::detail {

namespace fs = std::filesystem;

fs::path without_trailing_separators(const fs::path& path) {
  fs::path result = path;
  // The test for a relative part ends the loop at "/", which is its own parent and would otherwise
  // repeat forever. A lone "." trims to the empty path.
  while (result.has_relative_path() && (!result.has_filename() || result.filename() == ".")) {
    result = result.parent_path();
  }
  return result;
}

std::optional<std::string> final_name(const fs::path& path) {
  fs::path trimmed = without_trailing_separators(path);
  if (!trimmed.has_relative_path() || trimmed.filename() == "..") return std::nullopt;
  return trimmed.filename().string();
}

std::optional<fs::path> parent_folder(const fs::path& path) {
  fs::path trimmed = without_trailing_separators(path);
  if (!trimmed.has_relative_path()) return std::nullopt;
  fs::path parent = trimmed.parent_path();
  // "/b" has the parent "/", while "b" gives an empty parent, which is reported as none.
  if (parent.empty()) return std::nullopt;
  return parent;
}

TextResult<std::vector<fs::directory_entry>> list_entries(const fs::path& folder) {
  std::vector<fs::directory_entry> listed;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  // A failed increment also makes the iterator equal to the end, so only the check after the loop
  // tells a broken listing from a finished one.
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) listed.push_back(*entries);
  if (error) return fail(error);
  return listed;
}

TextResult<bool> entry_exists(const fs::path& path) {
  std::error_code error;
  bool found = fs::exists(fs::symlink_status(path, error));
  // A missing entry is an answer here, not a failure.
  if (error && error != std::errc::no_such_file_or_directory) return fail(error);
  return found;
}

std::string lossy_utf8(std::string_view bytes) { return base::lossy_utf8(bytes); }

std::string random_temporary_name() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += alphabet[pick(generator)];
  return name;
}

TextResult<TemporaryDirectory> TemporaryDirectory::create(const fs::path& parent) {
  auto folder = HeldFolder::create(parent, kMakingFolderPrefix);
  if (!folder) return std::unexpected(std::move(folder.error()));
  for (int attempt = 0; attempt < 65536; ++attempt) {
    auto renamed = folder->rename_to(parent / random_temporary_name());
    if (renamed) return TemporaryDirectory(std::move(*folder));
    // Only a name already taken is worth another try; any other failure would repeat.
    if (renamed.error() != std::errc::file_exists) return fail(renamed.error());
  }
  return std::unexpected("too many temporary files exist at path \"" + parent.string() + "\"");
}

void remove_abandoned_temporary_directories(const fs::path& parent) {
  static std::mutex mutex;
  static std::set<fs::path> swept;
  {
    std::lock_guard lock(mutex);
    // The parent is marked before its sweep, so a failed sweep is not tried again. The lock covers
    // the set alone: a second caller may return while the first is still removing.
    if (!swept.insert(parent).second) return;
  }
  remove_abandoned_folders(parent, kMakingFolderPrefix);
  // Only a folder of a temporary name with our lock file is ours.
  remove_unheld_folders(parent, [](const fs::path& name) { return is_leftover_temporary_name(name.native()); }, false);
}

void remove_unheld_folders(const fs::path& parent, const std::function<bool(const fs::path&)>& named, bool make_lock) {
  std::error_code error;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    if (!named(it->path().filename())) continue;
    std::error_code status_error;
    // The link test is needed because is_directory follows links and would accept a link to a
    // folder.
    if (it->is_symlink(status_error) || !it->is_directory(status_error)) continue;
    auto held = take_folder_lock(it->path(), make_lock);
    if (!held) continue;
    fs::path removed = it->path();
    if (!make_lock) {
      // Without its lock file such a folder is nobody's to take: a removal cut
      // short by a kill (the lock file gone, the folder not yet) would leave it
      // for good. Under the name of a folder being made it goes at the next sweep.
      const fs::path making = parent / (std::string(kMakingFolderPrefix) + random_temporary_name().substr(4));
      if (!platform::rename_no_replace(removed, making)) continue;
      removed = making;
    }
    std::error_code ignored;
    fs::remove_all(removed, ignored);
  }
}

bool starts_with_components(const fs::path& path, const fs::path& folder) {
  fs::path whole = without_trailing_separators(path);
  fs::path prefix = without_trailing_separators(folder);
  auto at = whole.begin();
  for (const fs::path& component : prefix) {
    // Whole components are compared, so "/a/bc" is not inside "/a/b". An empty folder is a prefix
    // of every path.
    if (at == whole.end() || *at != component) return false;
    ++at;
  }
  return true;
}

}  // namespace kestrova::core::detail
