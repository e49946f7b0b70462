#pragma once

// Short directory names: a folder that holds one sub-folder per owner gives each owner identity a
// permanent eight-character name (base 36), recorded in the folder's ".directories.json" under the
// exclusive lock of ".directories.lock". An identity always finds its folder again, two identities
// never share one, and a mapping once written is never removed or changed. The lock is an
// open-file-description lock and every call opens its own handle, so threads of one process
// exclude each other as processes do. Nothing is cached: each call lists the root and reads the
// record again.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::core::storage_paths {

inline constexpr std::string_view kDirectoryMapFile = ".directories.json";
inline constexpr std::string_view kDirectoryLockFile = ".directories.lock";

inline constexpr std::string_view kInvalidDirectoryIdentityMessage = "目录身份无效";
inline constexpr std::string_view kDamagedDirectoryMapPrefix = "短目录归属记录损坏：";
inline constexpr std::string_view kInvalidDirectoryMapMessage = "短目录归属记录无效或重复";
inline constexpr std::string_view kMissingDirectoryMapMessage = "短目录归属记录缺失，已有材料已保留";
inline constexpr std::string_view kNoShortNameMessage = "无法分配短目录，已有目录未改动";

// Owner identity -> short name.
using DirectoryMap = std::map<std::string, std::string>;

inline constexpr std::uint32_t kShortNameAttempts = 1024;

// 1 to 128 bytes of A-Z, a-z, 0-9 and "-".
bool is_directory_identity(std::string_view identity);

// Exactly eight characters of 0-9 and a-z.
bool is_short_name(std::string_view name);

// The candidate name of `identity` for attempt `attempt`: SHA-256 of identity + "\n" + attempt in
// decimal, its first eight bytes as a big-endian number modulo 36^8, in base 36 padded to eight.
std::string short_name_for_attempt(std::string_view identity, std::uint32_t attempt);

// The first candidate for the attempts [first, last) that is not in `used`, or none.
std::optional<std::string> short_name_candidate(std::string_view identity, std::uint32_t first, std::uint32_t last,
                                                const std::set<std::string>& used);

// `entry_names` together with the map's short names, all in lower case.
std::set<std::string> used_short_names(const std::set<std::string>& entry_names, const DirectoryMap& map);

// The validated map of `root` (whose lower-cased entry names are `entry_names`): empty when there
// is no record and no entry looks like a short directory.
TextResult<DirectoryMap> load_directory_map(const std::filesystem::path& root,
                                            const std::set<std::string>& entry_names);

// The path root/short name of `identity`'s folder, allocating and recording a new name when the
// identity has none yet. Creates `root` and the lock file when missing, but not the folder itself.
TextResult<std::filesystem::path> allocate_short_directory(const std::filesystem::path& root,
                                                           std::string_view identity);

// The recorded folder root/short name of `identity`, or none when the root or its record does not
// exist or does not name the identity. A lookup only: creates nothing, records nothing and takes no
// lock (the record is only ever replaced whole). The identity, the link checks and a damaged record
// fail as for allocate_short_directory.
TextResult<std::optional<std::filesystem::path>> find_short_directory(const std::filesystem::path& root,
                                                                      std::string_view identity);

}  // namespace kestrova::core::storage_paths
