/*
 * Wraps a Linux file descriptor in a File that owns it, and adds operations on paths and on pairs
 * of files. Each opening function hands its flags to open_descriptor and puts the result in a
 * File, whose destructor closes it; fd_ is -1 when nothing is owned. Reads, writes and copies go
 * on from the descriptor's current position, so their order matters. Failures come back as error
 * codes, mostly taken from errno, which has to be read before another call can change it.
 */
#include "kestrova/platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kestrova::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

SysResult<int> open_descriptor(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    // The mode counts only when the open creates a file, and the umask is taken off it. O_CLOEXEC
    // keeps the descriptor out of programs started later by exec.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

}  // namespace

File::~File() { close(); }

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

SysResult<File> File::create_new(const std::filesystem::path& path) {
  auto fd = open_descriptor(path, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd);
}

// The file has no name in `folder` and is gone once closed, unless a link to it is made first.
SysResult<File> File::create_unnamed(const std::filesystem::path& folder) {
  auto fd = open_descriptor(folder, O_WRONLY | O_TMPFILE);
  if (fd) return File(*fd);
  // Kernels and file systems without unnamed files answer one of these.
  if (fd.error() == std::errc::operation_not_supported || fd.error() == std::errc::is_a_directory) {
    return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  }
  return std::unexpected(fd.error());
}

SysResult<File> File::open_or_create(const std::filesystem::path& path) {
  auto fd = open_descriptor(path, O_RDWR | O_CREAT);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd);
}

SysResult<File> File::open_read(const std::filesystem::path& path) {
  auto fd = open_descriptor(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd);
}

// O_NOFOLLOW refuses a symbolic link as the last part of the path only; links in the folders
// before it are followed.
SysResult<File> File::open_existing(const std::filesystem::path& path) {
  auto fd = open_descriptor(path, O_RDWR | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd);
}

SysResult<File> File::open_regular(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before its type could be tested;
  // O_NOCTTY keeps a terminal from becoming the controlling one. The nonblocking flag is cleared
  // once the file is known to be regular.
  auto fd = open_descriptor(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(fd.error());
  // Owned from here on, so each early return below closes the descriptor. fstat then asks about
  // the open file, not the path, so a rename in between cannot change the answer.
  File file(*fd);
  struct stat st {};
  if (::fstat(*fd, &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const int flags = ::fcntl(*fd, F_GETFL);
  if (flags < 0 || ::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
  return file;
}

SysResult<File> File::create_or_truncate(const std::filesystem::path& path) {
  auto fd = open_descriptor(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd);
}

// O_APPEND puts each write at the end the file has at that moment, whatever seek() set.
SysResult<File> File::open_append(const std::filesystem::path& path) {
  auto fd = open_descriptor(path, O_WRONLY | O_CREAT | O_APPEND);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd);
}

SysResult<void> File::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(last_error());
  return {};
}

// write may take only a part: of 10 bytes perhaps 4, and the next round offers the other 6. After
// an error, the bytes already taken stay written.
SysResult<void> File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

SysResult<std::string> File::read_to_end() {
  // Read in place into a buffer the size of the rest of a regular file (one
  // byte more, to meet its end), growing only for a file that grew meanwhile
  // or has no size to go by.
  std::size_t expected = 65536;
  struct stat info {};
  if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at >= 0 && at <= info.st_size) expected = static_cast<std::size_t>(info.st_size - at) + 1;
  }
  std::string bytes(expected, '\0');
  std::size_t used = 0;
  for (;;) {
    // A read with no room returns 0 and would pass for the end of the file. A 100-byte file read
    // from its start gets a buffer of 101, so the read that meets the end still has one byte of
    // room and nothing is doubled.
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    ssize_t got = ::read(fd_, bytes.data() + used, bytes.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) {
      bytes.resize(used);
      return bytes;
    }
    used += static_cast<std::size_t>(got);
  }
}

SysResult<std::size_t> File::read_some(char* buffer, std::size_t size) {
  ssize_t got = ::read(fd_, buffer, size);
  if (got < 0) return std::unexpected(last_error());
  return static_cast<std::size_t>(got);
}

SysResult<std::uint64_t> File::size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(info.st_size);
}

SysResult<void> File::sync() {
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  return {};
}

void File::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Compares device and inode number of the path's own entry with those of the open file. lstat does
// not follow a link, so a symbolic link to the file gives false; a missing name is false too, not
// an error.
SysResult<bool> names_file(const std::filesystem::path& path, const File& file) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(last_error());
  }
  struct stat open {};
  if (::fstat(file.descriptor(), &open) != 0) return std::unexpected(last_error());
  return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// Syncing a file need not save its name; syncing the folder does that for entries created, renamed
// or removed in it.
SysResult<void> sync_directory(const std::filesystem::path& folder) {
  auto opened = open_descriptor(folder, O_RDONLY | O_DIRECTORY);
  if (!opened) return std::unexpected(opened.error());
  int fd = *opened;
  int result = ::fsync(fd);
  // Taken before the close, which may set errno itself.
  std::error_code error = result != 0 ? last_error() : std::error_code{};
  ::close(fd);
  if (result != 0) return std::unexpected(error);
  return {};
}

SysResult<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

// The kernel tests and renames in one step: an existing `to` fails with EEXIST, and no other
// process can put a file there in between.
SysResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

SysResult<void> copy_permissions(const File& source, File& target) {
  struct stat info {};
  if (::fstat(source.descriptor(), &info) != 0) return std::unexpected(last_error());
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100755
  // becomes 0755. fchmod is not subject to the umask.
  if (::fchmod(target.descriptor(), info.st_mode & 07777) != 0) return std::unexpected(last_error());
  return {};
}

SysResult<void> copy_contents(File& source, File& target) {
  constexpr std::size_t chunk = std::size_t{1} << 30;
  for (;;) {
    // Null offsets make the call use and advance both descriptors' positions, so copying starts
    // where they stand. A call may copy less than the chunk, hence the loop.
    ssize_t copied = ::copy_file_range(source.descriptor(), nullptr, target.descriptor(), nullptr, chunk, 0);
    if (copied > 0) continue;
    if (copied == 0) return {};
    if (errno == EINTR) continue;
    // Refused for this pair of files (another file system, no support, a special file): the rest
    // goes through a buffer. Bytes already copied moved both positions, so nothing is repeated.
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
    return std::unexpected(last_error());
  }
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(source.descriptor(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) return {};
    if (auto written = target.write_all(std::string_view(buffer, static_cast<std::size_t>(got))); !written) {
      return written;
    }
  }
}

// A missing entry counts as removed. A directory goes only when it is empty.
SysResult<void> remove_entry(const std::filesystem::path& path) {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  return {};
}

}  // namespace kestrova::platform
