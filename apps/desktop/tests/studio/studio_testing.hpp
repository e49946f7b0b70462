#pragma once

// What the studio tests share.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "kestrova/base/hash.hpp"

namespace kestrova::desktop::studio::testing {

// The whole content of a file; empty when it cannot be read.
inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A research script of exactly `bytes` bytes (at least 16).
inline std::string script_of(std::size_t bytes) {
  std::string script = "window.built=1;";
  script.append(bytes - script.size() - 1, ' ');
  script += '\n';
  return script;
}

// A build folder: its research.js and research.css, and a build.json that
// lists their digests unless `manifest` gives the file's text.
inline void write_build(const std::filesystem::path& folder, std::string_view script, std::string_view style,
                        std::optional<std::string> manifest = std::nullopt) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "research.js", std::ios::binary | std::ios::trunc) << script;
  std::ofstream(folder / "research.css", std::ios::binary | std::ios::trunc) << style;
  if (!manifest) {
    manifest = "{\n  \"research.css\": \"" + kestrova::base::sha256_hex(style) + "\",\n  \"research.js\": \"" +
               kestrova::base::sha256_hex(script) + "\"\n}\n";
  }
  std::ofstream(folder / "build.json", std::ios::binary | std::ios::trunc) << *manifest;
}

}  // namespace kestrova::desktop::studio::testing
