#pragma once

// Checks of user-chosen data folders (the application root, market-data folders): an absolute,
// complete folder path on a local disk without links, and the comparison key of such a folder.
//
// On this platform a path is absolute when it starts with "/"; "/" itself is the drive root and is
// refused; a folder on a network or user-space file system (NFS, CIFS/SMB, FUSE) is not on a local
// disk. Keys are lower-cased as everywhere in the data root's rules, although the file system here
// tells letter case apart.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::core::storage_paths {

inline constexpr std::string_view kNotDedicatedFolderMessage = "请选择本地磁盘中的专用完整目录，不能使用磁盘根目录";
inline constexpr std::string_view kNotLocalDiskMessage = "资料目录必须位于本地磁盘";
inline constexpr std::string_view kDiskUnavailableMessage = "目标磁盘不可用";
inline constexpr std::string_view kParentNotFolderMessage = "目标路径的父目录不是文件夹";
inline constexpr std::string_view kFreeSpaceUnreadableMessage = "无法读取目标磁盘可用空间";

// The comparison text of a folder: the canonical form of its nearest existing ancestor with the
// missing rest appended, lower-cased. Only for comparisons; never opened.
using DirectoryKey = std::string;

// A folder the user chose (a program, data or market folder), at its real path
// (platform::real_path): a link above it, such as a home folder kept on another disk, leads to the
// folder it names, and the link checks of what is stored there concern only the folder itself. A
// path that is not absolute, that holds a "." or ".." component or that cannot be resolved stays
// as given, for validate_data_directory to refuse with its own text.
std::filesystem::path chosen_folder(const std::filesystem::path& path);

// Checks a data folder and answers its key.
TextResult<DirectoryKey> validate_data_directory(const std::filesystem::path& path);

// The same checks, answering the key before lower-casing: the canonical form of the nearest
// existing ancestor with the missing rest appended, letter case kept. This file system tells
// "/opt/App" from "/opt/app", so a check that two paths name the same folder compares these; a
// check that folders overlap keeps the lower-cased key, which refuses more.
TextResult<std::string> canonical_data_directory(const std::filesystem::path& path);

// Whether `a` and `b` name the same folder: their canonical_data_directory forms compared component
// by component (its texts when either path is refused).
TextResult<bool> same_data_directory(const std::filesystem::path& a, const std::filesystem::path& b);

// The first of `path`, its parent, its grandparent, ... whose attributes can be read.
std::optional<std::filesystem::path> nearest_existing_ancestor(const std::filesystem::path& path);

// Whether `key`'s components begin with all of `prefix`'s (a key starts with itself).
bool key_starts_with(std::string_view key, std::string_view prefix);

// Bytes free to the caller on the disk of `path` (or of its nearest existing ancestor).
TextResult<std::uint64_t> free_disk_space(const std::filesystem::path& path);

}  // namespace kestrova::core::storage_paths
