/*
 * Writes the files embedded in the program into a skills folder, and serves the manual's text
 * straight from the embedded data, so reading the manual does not depend on an installation.
 */
#include "kestrova/runtime/profiles/product_skills.hpp"

#include <string>
#include <system_error>

#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/platform/files.hpp"

namespace kestrova::runtime::product_skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManualPage = "kestrova-manual/references/manual.md";

// A file that is missing or cannot be read counts as different, so install_skills tries to write
// it.
bool holds_content(const fs::path& target, std::string_view content) {
  auto file = platform::File::open_read(target);
  if (!file) return false;
  auto bytes = file->read_to_end();
  return bytes && *bytes == content;
}

}  // namespace

std::span<const EmbeddedFile> files() { return {kEmbeddedFiles, kEmbeddedFileCount}; }

fs::path skills_directory(const std::optional<fs::path>& device_root, const fs::path& profile_dir) {
  return (device_root ? *device_root : profile_dir) / "skills";
}

// Stops at the first failure and leaves the files already written. Calling it again is cheap, as
// files with matching content are skipped, while edited ones are overwritten.
core::TextResult<fs::path> install_skills(const fs::path& skills_dir) {
  for (const EmbeddedFile& entry : files()) {
    const fs::path target = skills_dir / entry.path;
    // Checked before anything is created, so no folder is made through a link.
    if (auto checked = core::reject_reparse_points(target); !checked) return std::unexpected(checked.error());
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) return std::unexpected(core::describe_error(error));
    if (holds_content(target, entry.content())) continue;
    if (auto written = core::write_text_atomically(
            target, [&]() -> core::TextResult<std::string> { return std::string(entry.content()); });
        !written) {
      return std::unexpected(written.error());
    }
  }
  return skills_dir;
}

// The view points into a static string, so callers may keep it. It is empty when no embedded file
// has the manual's path.
std::string_view manual_text() {
  // One piece today; the text is joined once and kept for the program's life.
  static const std::string text = [] {
    std::string joined;
    for (const EmbeddedFile& entry : files()) {
      if (entry.path != kManualPage) continue;
      if (!joined.empty()) joined += "\n\n";
      joined += entry.content();
    }
    return joined;
  }();
  return text;
}

}  // namespace kestrova::runtime::product_skills
