#pragma once

// The skills the program carries for the engine: the product manual
// "kestrova-manual" and the strategy skills of four trading platforms. They
// are written into a skills folder whenever a thread's context is built;
// only files whose content differs are rewritten.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::runtime::product_skills {

struct EmbeddedFile {
  const char* path;  // relative, "/" separated
  const char* data;
  std::size_t size;
  std::string_view content() const { return {data, size}; }
};

// The built-in table, the manual skill first.
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
std::span<const EmbeddedFile> files();

// The skills folder of a runtime: under its device root when it has one, else
// under its profile folder.
std::filesystem::path skills_directory(const std::optional<std::filesystem::path>& device_root,
                                       const std::filesystem::path& profile_dir);

// Makes every file of the table exist with its built-in content under
// `skills_dir`, in table order, and answers `skills_dir`. A file whose bytes
// already match is only read; any other is replaced through a temporary file
// renamed over it, after the path was checked for links. Files the user added
// stay. A failure stops at its entry (earlier entries stay written) with the
// file system's text.
core::TextResult<std::filesystem::path> install_skills(const std::filesystem::path& skills_dir);

// The product manual's overview page (the manual skill's references/manual.md).
std::string_view manual_text();

}  // namespace kestrova::runtime::product_skills
