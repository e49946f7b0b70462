#pragma once

// What the storage modules share inside: failures as texts, existence tests and small path rules
// (not part of the public interface).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kestrova/core/storage/storage_result.hpp"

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

// Creates a fresh, empty folder with a random temporary name inside `parent` (which must exist)
// and answers its path.
TextResult<std::filesystem::path> create_temporary_directory(const std::filesystem::path& parent);

// Removes a temporary folder with everything in it when it goes out of scope; failures are
// ignored.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether `path` lies inside `folder` or is it, compared component by component.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace kestrova::core::detail
