#pragma once

// The schema of the conversation database: its version, the fixed migration
// steps that build it, and the backup copy made before certain upgrades.

#include <kestrova/core/sqlite.hpp>
#include <kestrova/core/store_error.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace kestrova::core {

// The schema version this program writes, kept in SQLite's user version.
inline constexpr std::int64_t kSchemaVersion = 29;

inline constexpr std::string_view kDefaultWorkspaceId = "workspace-default";
inline constexpr std::string_view kDefaultWorkspaceName = "我的研究";
inline constexpr std::string_view kNewerDatabaseMessage = "研究库来自较新版本，请升级应用";

// The scripts of the migration steps, step 1 first. Step N ends by setting
// the user version to N; applied in order to an empty database they give the
// schema at kSchemaVersion.
std::span<const std::string_view> migration_steps();

// "PRAGMA user_version" of the main database.
StoreResult<std::int64_t> schema_version(Connection& connection);

// Brings the schema to kSchemaVersion and inserts the default workspace when
// missing, all in one transaction: on any failure nothing has changed. A
// database above kSchemaVersion is refused with kNewerDatabaseMessage before
// anything is written.
StoreResult<void> migrate(Connection& connection);

// The target number in the name of the copy made before upgrading from
// `version`: 20 for 1..18, 23 for 20..22, version+1 for 24..27; nullopt for
// every other version (no copy).
std::optional<std::int64_t> backup_target(std::int64_t version);

// The copy's path beside `database`: its extension replaced by
// "before-v<target>-<id>.sqlite" ("client.before-v20-<id>.sqlite").
std::filesystem::path backup_path(const std::filesystem::path& database, std::int64_t target,
                                  std::string_view id);

// Makes the copy the coming migration calls for, if any: an online backup of
// the main database of `connection` (100 pages a step) into a new file beside
// `database`, flushed to disk afterwards. SQLite failures are
// StoreError::Sqlite, a failed flush StoreError::Io. Copies are never deleted.
StoreResult<void> backup_before_migration(Connection& connection,
                                          const std::filesystem::path& database);

}  // namespace kestrova::core
