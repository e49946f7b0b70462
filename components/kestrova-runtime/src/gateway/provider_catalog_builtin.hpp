#pragma once

// The built-in provider catalog, catalog/provider-catalog.json, compiled in
// by the build (cmake/EmbedFiles.cmake).

#include <cstddef>
#include <string_view>

namespace kestrova::runtime::provider_catalog_builtin {

struct EmbeddedFile {
  const char* path;
  const char* data;
  std::size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

inline std::string_view text() { return {kEmbeddedFiles[0].data, kEmbeddedFiles[0].size}; }

}  // namespace kestrova::runtime::provider_catalog_builtin
