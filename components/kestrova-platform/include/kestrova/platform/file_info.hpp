#pragma once

// What a file's metadata says: its type, size and last-write time, of an
// open file or of a path (followed, or the path's own entry), and bounded
// reads of an open file.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "kestrova/platform/files.hpp"

namespace kestrova::platform {

struct FileInfo {
  std::filesystem::file_type type = std::filesystem::file_type::none;
  std::uint64_t size = 0;
  // The last-write time in nanoseconds since the Unix epoch.
  std::int64_t modified_ns = 0;
  // The last-write time as a Windows file time: 100-nanosecond intervals
  // since 1601-01-01 00:00 UTC.
  std::uint64_t windows_file_time() const;
};

// fstat of an open file.
SysResult<FileInfo> file_info(const File& file);
// stat (links followed) or, without `follow`, lstat of a path.
SysResult<FileInfo> path_info(const std::filesystem::path& path, bool follow = true);
// Reads at most `size` bytes at the current position; 0 at the end.
SysResult<std::size_t> read_some(File& file, char* buffer, std::size_t size);

}  // namespace kestrova::platform
