#pragma once

// Files read whole (or their first bytes) and appended to, through descriptors that no child
// process inherits (files.hpp), where a stream of the standard library would hold one that an
// exec keeps.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "kestrova/platform/files.hpp"

namespace kestrova::platform {

// The bytes of `file` from its position on, at most `limit` of them (a longer file is cut there).
SysResult<std::string> read_from(File& file, std::size_t limit = std::numeric_limits<std::size_t>::max());

// The bytes of the file at `path` from its start, at most `limit` of them.
SysResult<std::string> read_file(const std::filesystem::path& path,
                                 std::size_t limit = std::numeric_limits<std::size_t>::max());

// Appends `bytes` to the end of the file at `path`, creating it when missing.
SysResult<void> append_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kestrova::platform
