/*
 * Turns system errors into readable text and reads setup files so that a failure carries its
 * system code.
 */
#include "kestrova/install/io_error.hpp"

#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/platform/error_text.hpp"

namespace kestrova::install {

namespace fs = std::filesystem;

// The code follows the message, so an error with value 2 ends in " (os error 2)".
std::string io_error_text(const std::error_code& error) {
  return platform::error_text(error) + " (os error " + std::to_string(error.value()) + ")";
}

// The checks here come before the actual read by read_source_file. A name that is not a safe
// relative path skips them, so that nothing outside the folder is probed, and goes to
// read_source_file as it is.
core::TextResult<std::string> read_setup_file(const fs::path& folder, std::string_view name) {
  if (core::project_files::is_safe_relative_path(name)) {
    const fs::path joined = folder / fs::path(name);
    if (auto checked = core::reject_reparse_points(joined); !checked) return std::unexpected(checked.error());
    // A missing or unreadable file fails here, with the code of its failure.
    std::error_code error;
    (void)fs::file_size(joined, error);
    if (error) return std::unexpected(io_error_text(error));
  }
  return core::project_files::read_source_file(folder, name);
}

}  // namespace kestrova::install
