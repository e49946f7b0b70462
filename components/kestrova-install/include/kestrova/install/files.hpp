#pragma once

// The file layer of the installation: every file named in a package's file map is reached, hashed,
// verified, copied into place and removed through these operations, by the install transaction and
// the uninstall alike; the desktop uses the same path check and digest for its update check.
//
// A file map is the `files` of a package: "/"-separated path below a root -> Entry, walked in the
// byte order of its keys; every walk stops at its first failure and keeps what it did before it.
// Files a map does not list are never read, changed or removed, and a folder that still holds one
// stays. Nothing here keeps state or takes a lock. Failures of the system read as io_error_text.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/install/package.hpp"

namespace kestrova::install::files {

using FileMap = std::map<std::string, Entry>;

inline constexpr std::string_view kInstallPathInvalid = "安装文件路径无效";
inline constexpr std::string_view kFileListEmpty = "安装文件清单为空";
inline constexpr std::string_view kUnreadableFilePrefix = "无法读取安装文件：";
inline constexpr std::string_view kFileMismatchPrefix = "文件校验失败，请重新获取安装包：";
inline constexpr std::string_view kCopyFolderInvalid = "文件目录无效";
inline constexpr std::string_view kCopyNameInvalid = "文件名无效";
inline constexpr std::string_view kPersistFailedPrefix = "failed to persist temporary file: ";

// The bytes read per read call of a digest; the one buffer is allocated once per file.
inline constexpr std::size_t kDigestBufferBytes = 131'072;

// A file's SHA-256 (64 lower-case hexadecimal digits) and its size as the opened file reports it.
struct FileDigest {
  std::string sha256;
  std::uint64_t size_bytes = 0;
  bool operator==(const FileDigest&) const = default;
};

// `root` joined with `relative`, the only way a map key becomes a path. The key must be a safe
// relative path (project_files::is_safe_relative_path) with no component ending in a space or
// ".", else kInstallPathInvalid; then no link may lie on the joined path (folders that do not exist
// yet pass).
TextResult<std::filesystem::path> checked_install_path(const std::filesystem::path& root, std::string_view relative);

// The digest of the file at `path`, streamed through one kDigestBufferBytes buffer, so that a file
// of any size is hashed in bounded memory. No link may lie on the path, and only a regular file is
// read (a folder is EISDIR, a pipe, socket or device EINVAL, without waiting for a writer).
TextResult<FileDigest> sha256_file(const std::filesystem::path& path);

// Every listed file below `root` has its entry's size and digest, byte for byte (a digest written
// in upper case never matches). An empty map is kFileListEmpty; a file that cannot be hashed gives
// kUnreadableFilePrefix, its key and the failure in full-width parentheses; a mismatch
// kFileMismatchPrefix and its key.
TextResult<> verify_package_files(const std::filesystem::path& root, const FileMap& map);

// Removes the listed files that are still exactly as listed, and the folders that this empties up
// to (never including) `root`; missing files are passed over. Answers the keys of the files that
// were changed and so kept, in key order.
TextResult<std::vector<std::string>> remove_unchanged_files(const std::filesystem::path& root, const FileMap& map);

// Removes every listed file that exists, whatever its content, and the folders this empties up to
// (never including) `root`.
TextResult<> remove_listed_files(const std::filesystem::path& root, const FileMap& map);

// Removes `folder` and then its parents while they are empty, stopping at `root` (compared
// component by component, never removed), at a folder outside `root` or at the first that stays.
// Best effort: reports nothing.
void remove_empty_parents(const std::filesystem::path& folder, const std::filesystem::path& root);

// The permission bits a copy gets: the source's own (a package file installed from its stage, a
// program staying runnable), the owner's alone (a copy kept in the data root, such as the backup of
// the installation an upgrade replaces), or the owner's shared as the user's files are
// (platform::shared_like_owner: a file such a backup restores into its program folder).
enum class CopyModes { source, owner_only, shared_like_owner };

// Copies `source` over `target` so that the target changes only by one rename: the bytes go to a
// fresh ".tmp" file in the target's canonical folder (created with its parents when missing), which
// is flushed, renamed over the target and its folder flushed. On a failure after the temporary file
// exists it is removed again and the target keeps its content. The source is never changed, and
// must be a regular file. The copy's permission bits follow `modes`.
TextResult<> copy_file_atomically(const std::filesystem::path& source, const std::filesystem::path& target,
                                  CopyModes modes = CopyModes::source);

// The entries of `previous` whose keys `next` does not hold, with their previous entries: the files
// an update leaves behind. Keys compare byte for byte.
FileMap collect_file_map(const FileMap& previous, const FileMap& next);

// Every entry but the one whose key is exactly kUninstallerFile (a nested one stays): the uninstall
// removes the running uninstaller last, on its own.
FileMap collect_file_map_except_uninstaller(const FileMap& map);

}  // namespace kestrova::install::files
