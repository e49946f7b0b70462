#pragma once

// What the storage modules share inside: failures as texts, existence tests and small path rules
// (not part of the public interface).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/core/storage/atomic_files.hpp"

namespace kestrova::core::detail {

// Failures as TextResult errors: a message of ours, or the platform's description.
inline std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }
inline std::unexpected<std::string> fail(const std::error_code& error) {
  return std::unexpected(describe_error(error));
}

// The entries of `folder`, in listing order; a failure to list or to read an entry gives the
// platform's description.
TextResult<std::vector<std::filesystem::directory_entry>> list_entries(const std::filesystem::path& folder);

// Whether an entry (a link counts as itself) exists at `path`.
TextResult<bool> entry_exists(const std::filesystem::path& path);

// `path` without trailing separators and trailing "." components, so that "/a/b/" and "/a/b/."
// name the folder "/a/b".
std::filesystem::path without_trailing_separators(const std::filesystem::path& path);

// The final name of `path`; none for "/", an empty path, or a path ending in "..".
std::optional<std::string> final_name(const std::filesystem::path& path);

// The parent folder of `path`; none for "/" and for a single relative name.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path);

// `bytes` as UTF-8 text, each ill-formed byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// ".tmp" followed by six random letters and digits: the name of a temporary file or folder.
std::string random_temporary_name();

// A fresh folder with a random temporary name (random_temporary_name) inside `parent` (which must
// exist), held for as long as the handle lives and removed with everything in it when the handle
// goes (failures are ignored). It is a HeldFolder made under the name kMakingFolderPrefix and six
// random letters and digits, locked there, and only then renamed to its temporary name, so that no
// moment leaves a folder of that name without its lock file.
inline constexpr std::string_view kMakingFolderPrefix = "kestrova-making-";

class TemporaryDirectory {
 public:
  static TextResult<TemporaryDirectory> create(const std::filesystem::path& parent);
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  explicit TemporaryDirectory(HeldFolder folder) : folder_(std::move(folder)) {}
  HeldFolder folder_;
};

// Removes from `parent` the temporary folders that killed holders left: folders of a temporary
// name whose lock file nobody holds, and folders of the making name nobody holds. A folder of a
// temporary name without our lock file is somebody else's and stays. Done once per process for
// each parent (the leftovers of the processes before); failures are ignored.
void remove_abandoned_temporary_directories(const std::filesystem::path& parent);

// Removes the folders in `parent` whose names `named` accepts and whose lock (take_folder_lock,
// with `make_lock` made when missing) nobody holds; entries that are not folders, and links, stay.
// Failures are ignored.
void remove_unheld_folders(const std::filesystem::path& parent,
                           const std::function<bool(const std::filesystem::path&)>& named, bool make_lock);

// Whether `path` lies inside `folder` or is it, compared component by component.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace kestrova::core::detail
