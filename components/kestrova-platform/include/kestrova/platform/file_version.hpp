#pragma once

// File version resources: the version block of a program (a VS_VERSIONINFO tree of 16-bit
// little-endian length, value length and type fields, UTF-16 keys and values), which each of our
// programs carries in an ELF section of its own, ".kestrova.version". The block is read from the
// file and never by running the program, so that a downloaded program is looked at before anything
// of it runs.
//
// The three calls follow the system's own: the size of a file's block, the block itself, and the
// query of one value inside it by its sub-block path ("\VarFileInfo\Translation",
// "\StringFileInfo\080404b0\ProductName").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/platform/files.hpp"

namespace kestrova::platform::file_version {

inline constexpr std::string_view kSectionName = ".kestrova.version";

// The size in bytes of the version block of the file at `path`, as its section header states it;
// 0 when the file has none: it cannot be opened, it is not an ELF file (a Windows program, for
// one), or it has no such section. The section's bytes are not read.
std::uint64_t info_size(const std::filesystem::path& path);

// The version block of the file at `path` in a zero-filled buffer of `size` bytes (the block's
// first `size` bytes when it is longer). Fails when the file has no block, or when its section
// lies past the end of the file or cannot be read.
SysResult<std::string> read_info(const std::filesystem::path& path, std::uint64_t size);

// One value of a block.
struct Value {
  std::string_view bytes;  // the value's bytes as stored, never past the end of its node
  std::uint32_t length = 0;  // the stored value length: UTF-16 units of a text, bytes of binary data
  bool text = false;         // the node's type is 1 (text)
};

// The value of the node that `sub_block` names: its components, separated by backslashes, are
// matched against the keys of the child nodes from the root on (letter case of ASCII ignored, as
// the system does); "\" alone names the root. None when a node on the path is missing or any node
// on the way is malformed. The answer points into `block`.
std::optional<Value> query_value(std::string_view block, std::string_view sub_block);

}  // namespace kestrova::platform::file_version
