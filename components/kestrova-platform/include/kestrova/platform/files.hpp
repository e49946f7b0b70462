#pragma once

// Files through the operating system: descriptors that are never inherited by child processes,
// full flushes of files and folders, and the replacing rename.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrova::platform {

template <class T>
using SysResult = std::expected<T, std::error_code>;

// An open file. Owns its descriptor and closes it on destruction; every descriptor is opened with
// O_CLOEXEC, so a child process started while the file is open does not inherit it (nor a lock
// held through it, see locks.hpp).
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Creates `path` for writing; fails with std::errc::file_exists when any entry of that name
  // exists (a link there is not followed).
  static SysResult<File> create_new(const std::filesystem::path& path);
  // Creates a file without a name in `folder`, for writing: it needs the same rights in the
  // folder as a named one, and it is gone when it closes or the process dies. Fails with
  // std::errc::operation_not_supported where the file system cannot make one.
  static SysResult<File> create_unnamed(const std::filesystem::path& folder);
  // Opens `path` for reading and writing, creating it empty when missing; never truncates.
  static SysResult<File> open_or_create(const std::filesystem::path& path);
  // Opens an existing file for reading.
  static SysResult<File> open_read(const std::filesystem::path& path);
  // Opens an existing file for reading and writing, never creating it; a link at `path` itself is
  // not followed (std::errc::too_many_symbolic_link_levels).
  static SysResult<File> open_existing(const std::filesystem::path& path);
  // Opens an existing regular file for reading, links followed. Anything else
  // fails, with std::errc::is_a_directory for a folder and
  // std::errc::invalid_argument for a pipe, socket or device, and a pipe
  // never blocks the open. The test is made on the open file, so the file
  // read is the one tested, whatever replaces the path meanwhile.
  static SysResult<File> open_regular(const std::filesystem::path& path);
  // Creates `path` or truncates it, for writing.
  static SysResult<File> create_or_truncate(const std::filesystem::path& path);
  // Opens `path` for appending (every write goes to the end), creating it empty when missing.
  static SysResult<File> open_append(const std::filesystem::path& path);

  bool is_open() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }

  // Writes all of `bytes` at the current position.
  SysResult<void> write_all(std::string_view bytes);
  // Reads from the current position to the end of the file.
  SysResult<std::string> read_to_end();
  // Reads at most `size` bytes at the current position into `buffer`; 0 at the end of the file.
  // One read(2): an interrupted read is an error (EINTR), not retried.
  SysResult<std::size_t> read_some(char* buffer, std::size_t size);
  // Moves the position to `offset` bytes from the start.
  SysResult<void> seek(std::uint64_t offset);
  // The file's size in bytes.
  SysResult<std::uint64_t> size() const;
  // Flushes the file's data and metadata to the disk (fsync).
  SysResult<void> sync();
  // Closes the descriptor now; a closed file ignores a second close.
  void close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Whether `path` (not followed when it is a link) names the very file `file` has open.
SysResult<bool> names_file(const std::filesystem::path& path, const File& file);

// Flushes a folder's entries to the disk, so that a rename or a creation inside it survives a crash.
SysResult<void> sync_directory(const std::filesystem::path& folder);

// Moves `from` over `to`, replacing an existing file `to` in one step (rename(2)). Fails when `to`
// is a folder.
SysResult<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` to `to` in one step, only while nothing is at `to` (renameat2 with
// RENAME_NOREPLACE); an existing entry fails with file_exists.
SysResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives `target` the permission bits of `source` (the executable bits of a program among them).
SysResult<void> copy_permissions(const File& source, File& target);

// Copies everything from `source`'s position to its end into `target` at its position, inside the
// kernel where it can (copy_file_range), else through a buffer, as across some file systems.
SysResult<void> copy_contents(File& source, File& target);

// Removes a file or an empty folder; a missing entry is not an error.
SysResult<void> remove_entry(const std::filesystem::path& path);

}  // namespace kestrova::platform
