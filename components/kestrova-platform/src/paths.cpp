/*
 * Answers questions about paths by asking the kernel: whether a link lies on the way, what the
 * link-free form is, which file system holds the path, how much room is left and where its mount
 * begins. It keeps no state between calls, and a failed system call comes back as an error code in
 * the result. canonical_path is the base: real_path calls it for one name at a time so that
 * missing names can follow, and mount_point starts its upward walk from its result.
 * is_on_local_disk feeds file_system_type into the list of remote types.
 */
#include "kestrova/platform/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kestrova::platform {
namespace {

// Must run straight after the failed call, before another call can overwrite errno.
std::error_code paths_last_error() { return {errno, std::system_category()}; }

// File system type numbers as statfs(2) reports them (linux/magic.h).
constexpr std::int64_t nfs_type = 0x6969;
constexpr std::int64_t smb_type = 0x517B;
constexpr std::int64_t cifs_type = 0xFF534D42;
constexpr std::int64_t smb2_type = 0xFE534D42;
constexpr std::int64_t fuse_type = 0x65735546;

}  // namespace

// Tests the path itself and then each parent up to the root. Missing components are passed over,
// so a path that is still to be created can be asked about.
SysResult<bool> has_link_on_path(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  if (!path.is_absolute()) {
    std::error_code error;
    current = std::filesystem::current_path(error) / path;
    if (error) return std::unexpected(error);
  }
  for (;;) {
    struct stat info {};
    // lstat describes the link itself where stat would follow it. With a trailing slash, as in
    // "/a/link/", it does follow, but the next round examines "/a/link" and finds the link.
    if (::lstat(current.c_str(), &info) == 0) {
      if (S_ISLNK(info.st_mode)) return true;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return std::unexpected(paths_last_error());
    }
    // The parent of "/" is "/" again, so without this test the loop would not end.
    if (!current.has_relative_path()) return false;  // "/" was the last component examined
    current = current.parent_path();
  }
}

// Needs every component to exist; a relative path is taken from the current folder.
SysResult<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  // Given a null buffer, realpath allocates the result, which has to be freed here once the path
  // object has copied it.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(paths_last_error());
  std::filesystem::path result(resolved);
  std::free(resolved);
  return result;
}

// Like canonical_path, but the end of the path may be missing. With /a/link pointing to /b and no
// /new, "/a/link/../new/x" goes to /a, /b, "/" and ends as "/new/x"; cutting the ".." out of the
// text would give "/a/new/x".
SysResult<std::filesystem::path> real_path(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  if (!current.is_absolute()) {
    std::error_code error;
    current = std::filesystem::current_path(error) / current;
    if (error) return std::unexpected(error);
  }
  // Walked name by name: `resolved` is the canonical form of the existing part, `missing` the
  // names below it that do not exist. A ".." after a missing name takes that name back (no link
  // can stand there, so it means what it says once the name is made); after the existing part it
  // is the canonical folder's parent.
  std::filesystem::path resolved = current.root_path();
  std::vector<std::filesystem::path> missing;
  for (const std::filesystem::path& name : current.relative_path()) {
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!missing.empty()) {
        missing.pop_back();
      } else {
        // At the root this stays at the root, as the kernel treats "/..".
        resolved = resolved.parent_path();
      }
      continue;
    }
    // Below a missing name nothing is looked up. Lookups resume once ".." has taken back the last
    // missing name.
    if (!missing.empty()) {
      missing.push_back(name);
      continue;
    }
    // The prefix is canonical already, so only the new name can be a link; its target then
    // replaces the whole prefix.
    auto found = canonical_path(resolved / name);
    if (found) {
      resolved = std::move(*found);
    } else if (found.error() == std::errc::no_such_file_or_directory || found.error() == std::errc::not_a_directory) {
      missing.push_back(name);
    } else {
      return std::unexpected(found.error());
    }
  }
  for (const std::filesystem::path& name : missing) resolved /= name;
  return resolved;
}

SysResult<std::int64_t> file_system_type(const std::filesystem::path& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return std::unexpected(paths_last_error());
  // Going through 32 unsigned bits keeps large numbers positive. Sign-extended, 0xFF534D42 would
  // become -11317950 and match no case of is_remote_file_system_type.
  return static_cast<std::int64_t>(static_cast<std::uint32_t>(info.f_type));
}

// FUSE counts as remote because its number does not tell what stands behind it. A type that is not
// listed counts as local.
bool is_remote_file_system_type(std::int64_t type) {
  switch (type) {
    case nfs_type:
    case smb_type:
    case cifs_type:
    case smb2_type:
    case fuse_type:
      return true;
    default:
      return false;
  }
}

SysResult<bool> is_on_local_disk(const std::filesystem::path& path) {
  auto type = file_system_type(path);
  if (!type) return std::unexpected(type.error());
  return !is_remote_file_system_type(*type);
}

SysResult<std::uint64_t> free_space(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::unexpected(paths_last_error());
  // f_bavail leaves out blocks reserved for privileged users and is counted in f_frsize units.
  // Widening comes before the product: 2000000 blocks of 4096 bytes are 8192000000, too much for
  // 32 bits.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

// Climbs from the canonical path until a folder is marked as a mount root, its parent lies on
// another device, or the root is reached.
SysResult<std::filesystem::path> mount_point(const std::filesystem::path& path) {
  auto canonical = canonical_path(path);
  if (!canonical) return std::unexpected(canonical.error());
  const auto examine = [](const std::filesystem::path& folder, struct statx& info) -> SysResult<void> {
    if (::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &info) != 0) {
      return std::unexpected(paths_last_error());
    }
    return {};
  };
  std::filesystem::path current = *canonical;
  struct statx info {};
  if (auto examined = examine(current, info); !examined) return std::unexpected(examined.error());
  // A file is no mount root of its own here; its folder is where the walk begins.
  if (!S_ISDIR(info.stx_mode) && current.has_relative_path()) {
    current = current.parent_path();
    if (auto examined = examine(current, info); !examined) return std::unexpected(examined.error());
  }
  for (;;) {
    // The mask says whether the attribute is reported at all. Where it is, it also finds a bind
    // mount of the same file system, which the device comparison below cannot see.
    const bool marked = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                        (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    if (marked || !current.has_relative_path()) return current;
    const std::filesystem::path parent = current.parent_path();
    struct statx above {};
    if (auto examined = examine(parent, above); !examined) return std::unexpected(examined.error());
    if (above.stx_dev_major != info.stx_dev_major || above.stx_dev_minor != info.stx_dev_minor) return current;
    current = parent;
    // The parent's data is carried over, so each step up needs one statx call.
    info = above;
  }
}

// Only names the folder; it neither creates it nor checks that it exists. An empty or relative
// XDG_DATA_HOME is ignored in favour of HOME.
SysResult<std::filesystem::path> local_app_data_dir() {
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home != nullptr) {
    std::filesystem::path folder(data_home);
    if (folder.is_absolute()) return folder;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace kestrova::platform
