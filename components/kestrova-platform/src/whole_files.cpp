/*
 * Reads files whole or up to a limit, and appends to them, handing any failure back as its system
 * error.
 */
#include "kestrova/platform/whole_files.hpp"

#include <algorithm>
#include <array>
#include <system_error>

namespace kestrova::platform {

SysResult<std::string> read_from(File& file, std::size_t limit) {
  std::string bytes;
  std::array<char, 65536> chunk;
  while (bytes.size() < limit) {
    // With a limit of 100000 the first request is for 65536 bytes and the next for at most 34464.
    // A result of exactly the limit does not tell whether more followed.
    const std::size_t want = std::min(chunk.size(), limit - bytes.size());
    auto got = file.read_some(chunk.data(), want);
    if (!got) {
      if (got.error() == std::errc::interrupted) continue;
      return std::unexpected(got.error());
    }
    if (*got == 0) break;
    bytes.append(chunk.data(), *got);
  }
  return bytes;
}

SysResult<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(file.error());
  return read_from(*file, limit);
}

SysResult<void> append_file(const std::filesystem::path& path, std::string_view bytes) {
  auto file = File::open_append(path);
  if (!file) return std::unexpected(file.error());
  return file->write_all(bytes);
}

}  // namespace kestrova::platform
