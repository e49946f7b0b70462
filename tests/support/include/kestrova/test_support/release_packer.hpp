#pragma once

// Research release packages for tests: a zip writer whose every stored field
// a test may set (names as raw bytes, the UTF-8 flag, declared sizes, Unix
// modes), and the packer of official research releases.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::test_support::release_packer {

struct ZipEntry {
  std::string name;     // the stored bytes; a trailing "/" makes a folder entry
  std::string content;  // empty for a folder
  bool deflate = true;  // else stored
  bool utf8_flag = true;  // general-purpose bit 11
  // The uncompressed size the headers declare; the content's size when none.
  std::optional<std::uint32_t> declared_size;
  // The Unix mode in the upper half of the external attributes (made by
  // Unix); a regular file or folder of mode 0644/0755 when none.
  std::optional<std::uint32_t> unix_mode;
};

// The archive's bytes: the entries in order, then the central directory.
std::string write_zip(const std::vector<ZipEntry>& entries);

}  // namespace kestrova::test_support::release_packer
