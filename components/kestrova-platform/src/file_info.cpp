/*
 * Reads type, size and modification time of an open file or a path into a FileInfo, and reads
 * bytes from a descriptor. Failed system calls come back as errno in the generic category.
 */
#include "kestrova/platform/file_info.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrova::platform {

namespace {

// Call this straight after the failing call, before another one can change errno.
std::error_code file_info_error() { return std::error_code(errno, std::generic_category()); }

FileInfo file_info_of(const struct ::stat& st) {
  FileInfo info;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG: info.type = std::filesystem::file_type::regular; break;
    case S_IFDIR: info.type = std::filesystem::file_type::directory; break;
    case S_IFLNK: info.type = std::filesystem::file_type::symlink; break;
    case S_IFIFO: info.type = std::filesystem::file_type::fifo; break;
    case S_IFSOCK: info.type = std::filesystem::file_type::socket; break;
    case S_IFBLK: info.type = std::filesystem::file_type::block; break;
    case S_IFCHR: info.type = std::filesystem::file_type::character; break;
    default: info.type = std::filesystem::file_type::unknown; break;
  }
  info.size = static_cast<std::uint64_t>(st.st_size);
  // Widened before multiplying: 1 s and 5 ns give 1000000005.
  info.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}

}  // namespace

std::uint64_t FileInfo::windows_file_time() const {
  // 1601-01-01 to 1970-01-01 in 100-nanosecond intervals.
  constexpr std::int64_t kEpochDifference = 116444736000000000;
  // A modified_ns of 1500 gives 15 intervals, so the result is 116444736000000015; the remainder
  // below 100 ns is dropped.
  const std::int64_t intervals = modified_ns / 100 + kEpochDifference;
  return intervals < 0 ? 0 : static_cast<std::uint64_t>(intervals);
}

SysResult<FileInfo> file_info(const File& file) {
  struct ::stat st {};
  if (::fstat(file.descriptor(), &st) != 0) return std::unexpected(file_info_error());
  return file_info_of(st);
}

SysResult<FileInfo> path_info(const std::filesystem::path& path, bool follow) {
  struct ::stat st {};
  // Without follow the link itself is described; with it, a link whose target is missing fails.
  const int done = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (done != 0) return std::unexpected(file_info_error());
  return file_info_of(st);
}

SysResult<std::size_t> read_some(File& file, char* buffer, std::size_t size) {
  while (true) {
    const ::ssize_t got = ::read(file.descriptor(), buffer, size);
    // Can be fewer bytes than asked for; 0 for a nonzero size means the end of the file. An
    // interrupted read is tried again.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(file_info_error());
  }
}

}  // namespace kestrova::platform
