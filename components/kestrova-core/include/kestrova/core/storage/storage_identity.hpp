#pragma once

// Storage identities: every data root (the application root, each market-data folder) carries an
// identity file naming product, kind, instance and a random storage id. A root is used only after
// its identity checks, or after it was claimed while it held nothing a claim would have to adopt.
// Claims of one root are serialised across processes and threads by an exclusive lock on the root's
// ".storage.lock"; checking takes no lock, since the identity is only ever replaced whole.

#include <filesystem>
#include <string_view>

#include "kestrova/core/storage/storage_records.hpp"
#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::core::storage_paths {

inline constexpr std::string_view kProductId = "app.kestrova.desktop";
inline constexpr std::string_view kApplicationKind = "application";
inline constexpr std::string_view kMarketKind = "market";
inline constexpr std::string_view kApplicationIdentityFile = "config/storage.json";
inline constexpr std::string_view kMarketIdentityFile = "storage.json";
inline constexpr std::string_view kStorageLockFile = ".storage.lock";

inline constexpr std::string_view kInvalidInstanceMessage = "应用实例身份无效";
inline constexpr std::string_view kDamagedIdentityMessage = "目录身份损坏，请保留原目录并检查资料";
inline constexpr std::string_view kIdentityMismatchMessage = "目录所属产品、实例或格式不匹配，已有资料未改动";
inline constexpr std::string_view kUnregisteredContentMessage = "目录中已有未登记的内容；请选择空目录，不支持旧资料迁移";
inline constexpr std::string_view kInvalidIdentityPathMessage = "目录格式无效";

// 1 to 128 bytes of A-Z, a-z, 0-9, "-" and ".".
bool is_instance_id(std::string_view instance);

// The identity of `root` (read from root/`identity_file`) after checking it against `kind` and
// `instance`. Never writes and takes no lock.
TextResult<StorageIdentity> check_directory_identity(const std::filesystem::path& root, std::string_view identity_file,
                                                     std::string_view kind, std::string_view instance);

// The checked existing identity of `root`, or a new one written when the root is unclaimed
// (missing, empty, or holding only its lock file and, for the application kind, an empty "config"
// folder). Two processes claiming one root end with the same storage id.
TextResult<StorageIdentity> claim_directory_identity(const std::filesystem::path& root, std::string_view identity_file,
                                                     std::string_view kind, std::string_view instance);

// The claim of the application root: "config/storage.json", kind "application".
TextResult<StorageIdentity> read_application_identity(const std::filesystem::path& root, std::string_view instance);

// Nothing when `root` holds nothing a claim of `kind` would have to adopt. Leftover temporary files
// of an interrupted identity write are ignored.
TextResult<> ensure_unclaimed_directory(const std::filesystem::path& root, std::string_view kind);

}  // namespace kestrova::core::storage_paths
