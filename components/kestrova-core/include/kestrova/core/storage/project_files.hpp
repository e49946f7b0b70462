#pragma once

// Research source files: safe relative paths, reading and writing one file below a root, file maps
// (snapshots of a tree as relative path -> SHA-256 of the content) with their digest, and verified
// copies. Nothing is cached and no lock is held; every call is blocking.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::core::project_files {

// A snapshot of a tree: "/"-separated path below the root -> lower-case SHA-256 hex of the file's
// bytes, ordered by the paths' bytes.
using FileMap = std::map<std::string, std::string>;

inline constexpr std::uint64_t kMaxSourceFileBytes = 33'554'432;   // 32 MiB, exactly allowed
inline constexpr std::uint64_t kMaxSnapshotBytes = 268'435'456;    // 256 MiB in total, exactly allowed
inline constexpr std::size_t kMaxSnapshotFiles = 10'000;
inline constexpr int kMaxSnapshotDepth = 25;                       // this level and deeper are refused

inline constexpr std::string_view kInvalidPathMessage = "研究文件路径无效";
inline constexpr std::string_view kFileTooLargeMessage = "研究源码文件超过 32 MB";
inline constexpr std::string_view kInvalidFolderMessage = "研究目录无效";
inline constexpr std::string_view kTooDeepMessage = "研究源码目录层级过深";
inline constexpr std::string_view kTooLargeMessage = "研究源码过大，请将数据与结果放到成果目录";
inline constexpr std::string_view kChangedWhileCopyingMessage = "研究源码在复制时改变，请重试";
inline constexpr std::string_view kIncompatibleProjectMessage = "研究工程与客户端协议不兼容";

// A path of 1 to 511 bytes of valid UTF-8, "/" as the only separator, no empty, "." or ".."
// component, none of "#", "%", ":", "?", "\\", and no control character (below U+0020 or
// U+007F..U+009F). Chinese names are fine.
bool is_safe_relative_path(std::string_view path);

// The bytes of root/path: the path must be safe, no link on the way, and the file at most 32 MiB
// (checked from its size before it is read).
TextResult<std::string> read_source_file(const std::filesystem::path& root, std::string_view path);

// Creates or truncates root/path (creating missing folders) and writes `bytes` whole. A plain
// write, not the atomic one.
TextResult<> write_source_file(const std::filesystem::path& root, std::string_view path, std::string_view bytes);

// The file map of the tree below `root`. Skipped at every level, in any letter case, files and
// folders alike: "dist", ".git", ".tmp", ".venv", "target", "coverage", "__pycache__",
// ".ruff_cache", ".mypy_cache", "node_modules", ".pytest_cache"; and credential files (names
// starting with ".env", ".pypirc", ".npmrc"). A link anywhere in the tree fails the snapshot; so do
// more than 10 000 files, more than 256 MiB in total, a file over 32 MiB, a folder 25 levels deep.
TextResult<FileMap> snapshot_directory(const std::filesystem::path& root);

// The same, keeping credential files.
TextResult<FileMap> snapshot_directory_all(const std::filesystem::path& root);

// SHA-256 hex of the map's compact JSON text ({"path":"digest",...}, keys in order); "{}" for the
// empty map.
std::string file_map_digest(const FileMap& map);

// Copies every file of `map` from `source` to `destination`, checking each file's bytes against
// its digest on the way; stops at the first failure, leaving what was already copied.
TextResult<> copy_file_map(const std::filesystem::path& source, const std::filesystem::path& destination,
                           const FileMap& map);

// Whether the research project at `root` can be built and served by this client: its
// "project.json" declares `host_protocol` 2 and `bundle_schema` 1, both as JSON integers (2.0,
// 2e0 or "2" do not count), and the five files the build needs can be read. Reads only.
TextResult<> check_project_manifest(const std::filesystem::path& root);

}  // namespace kestrova::core::project_files
