#pragma once

// Path facts from the file system: links on a path, canonical forms, whether a folder sits on a
// local disk, free space, and the user's local application data folder.

#include <cstdint>
#include <filesystem>

#include "kestrova/platform/files.hpp"

namespace kestrova::platform {

// True when `path` itself or any of its ancestors up to "/" is a symbolic link. Each component is
// examined with lstat, without following a link at it; components that do not exist (ENOENT,
// ENOTDIR) are skipped, so the check can run before a file is created. Mount points are not links.
// A relative path is taken relative to the working folder.
SysResult<bool> has_link_on_path(const std::filesystem::path& path);

// The canonical absolute form of an existing path (realpath(3)).
SysResult<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The real form of `path`, which need not exist yet: made absolute against the working folder,
// its nearest existing ancestor resolved to the canonical form (every link on the way followed)
// and the components below that ancestor, which do not exist, appended as they stand, except that
// "." goes and ".." takes back the missing name before it ("a/missing/../b" is "a/b", as it will
// be once "missing" is made, just as "a/present/../b" is). A folder the
// user names (a data root, a program or market folder) is taken in this form once, where it enters
// the program: what is derived from it then has no link above it, and the link checks that run on
// those paths find only links inside the folder itself.
SysResult<std::filesystem::path> real_path(const std::filesystem::path& path);

// The file system type number that statfs(2) reports for an existing path.
SysResult<std::int64_t> file_system_type(const std::filesystem::path& path);

// True for the types of network and user-space file systems: NFS, CIFS/SMB (both versions) and
// FUSE. Everything else counts as a local disk.
bool is_remote_file_system_type(std::int64_t type);

// True when the existing `path` lies on a local disk (not NFS, CIFS/SMB or FUSE).
SysResult<bool> is_on_local_disk(const std::filesystem::path& path);

// Bytes available to an unprivileged caller on the file system of the existing `path` (statvfs).
SysResult<std::uint64_t> free_space(const std::filesystem::path& path);

// The folder at which the file system holding the existing `path` is mounted: from the canonical
// form of `path` up, the last folder before the device changes, or before that a folder the kernel
// marks as the root of a mount (so that a bind mount of the same device counts as its own); "/" at
// the top.
SysResult<std::filesystem::path> mount_point(const std::filesystem::path& path);

// The user's local application data folder: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share. Fails with std::errc::no_such_file_or_directory when neither is set.
SysResult<std::filesystem::path> local_app_data_dir();

}  // namespace kestrova::platform
