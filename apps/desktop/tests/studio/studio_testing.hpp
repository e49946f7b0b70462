#pragma once

// What the studio tests share.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrova::desktop::studio::testing {

// The whole content of a file; empty when it cannot be read.
inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kestrova::desktop::studio::testing
