#include <kestrova/core/migrations.hpp>

#include <kestrova/base/ids.hpp>
#include <kestrova/base/time.hpp>
#include <kestrova/platform/files.hpp>

#include <sqlite3.h>

#include <string>

namespace kestrova::core {
namespace {

constexpr int kBackupPagesPerStep = 100;

StoreError backup_error(sqlite3* db) {
  return StoreError::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// Copies the main database of `source` into the main database of `target`.
StoreResult<void> copy_database(sqlite3* source, Connection& target) {
  // SQLite records a failed init on the destination connection, which is why the error is read
  // from `target` and not from `source`.
  sqlite3_backup* backup = sqlite3_backup_init(target.handle(), "main", source, "main");
  if (backup == nullptr) return std::unexpected(backup_error(target.handle()));
  int code = SQLITE_OK;
  do {
    // SQLITE_OK means that pages remain, SQLITE_DONE that the copy is complete. A database of 250
    // pages takes three steps: 100, 100, then 50 with SQLITE_DONE.
    code = sqlite3_backup_step(backup, kBackupPagesPerStep);
  } while (code == SQLITE_OK);
  // A busy or locked source ends the copy with that error, like any other.
  const int finished = sqlite3_backup_finish(backup);
  // The step's code is checked first because sqlite3_backup_finish does not report a step that
  // stopped on busy or locked. Finish has already run by then, so the backup handle is released on
  // failure too.
  if (code != SQLITE_DONE) return std::unexpected(StoreError::sqlite(code, sqlite3_errstr(code)));
  if (finished != SQLITE_OK) return std::unexpected(backup_error(target.handle()));
  return {};
}

StoreResult<void> flush_file(const std::filesystem::path& path) {
  auto file = platform::File::open_read(path);
  if (!file) return std::unexpected(StoreError::io(file.error()));
  if (auto synced = file->sync(); !synced) return std::unexpected(StoreError::io(synced.error()));
  return {};
}

}  // namespace

StoreResult<std::int64_t> schema_version(Connection& connection) {
  return connection.query_integer("PRAGMA user_version");
}

StoreResult<void> migrate(Connection& connection) {
  auto version = schema_version(connection);
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version > kSchemaVersion) {
    return std::unexpected(StoreError::message(kNewerDatabaseMessage));
  }
  const auto steps = migration_steps();
  return in_transaction(connection, [&]() -> StoreResult<void> {
    // Step n sits at index n - 1. A database at version 3 starts with step 4, which is steps[3];
    // one already at kSchemaVersion skips the loop and goes straight to the insert below.
    for (std::int64_t step = *version + 1; step <= kSchemaVersion; ++step) {
      if (auto applied = connection.execute_batch(steps[static_cast<std::size_t>(step - 1)]);
          !applied) {
        return applied;
      }
    }
    // Runs on every call, not just after a step. OR IGNORE leaves an existing default workspace as
    // it is, including a changed name.
    auto inserted = connection.execute(
        "INSERT OR IGNORE INTO workspaces(id,name,is_default,created_at) VALUES(?1,'我的研究',1,?2)",
        kDefaultWorkspaceId, base::now_ms());
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return {};
  });
}

// Names the version a backup is labelled with: 5 gives 20, 21 gives 23, 25 gives 26. Versions
// outside the three ranges, such as 0, 19, 23 or 28, give no value, and backup_before_migration
// then succeeds without writing a file.
std::optional<std::int64_t> backup_target(std::int64_t version) {
  if (version >= 1 && version <= 18) return 20;
  if (version >= 20 && version <= 22) return 23;
  if (version >= 24 && version <= 27) return version + 1;
  return std::nullopt;
}

std::filesystem::path backup_path(const std::filesystem::path& database, std::int64_t target,
                                  std::string_view id) {
  std::filesystem::path copy = database;
  // replace_extension supplies the dot, so "data.sqlite" with target 20 becomes
  // "data.before-v20-<id>.sqlite" in the same folder.
  copy.replace_extension("before-v" + std::to_string(target) + "-" + std::string(id) + ".sqlite");
  return copy;
}

StoreResult<void> backup_before_migration(Connection& connection,
                                          const std::filesystem::path& database) {
  auto version = schema_version(connection);
  if (!version) return std::unexpected(std::move(version.error()));
  const auto target = backup_target(*version);
  if (!target) return {};

  const std::filesystem::path copy_path = backup_path(database, *target, base::new_uuid_v4());
  {
    auto copy = Connection::open(copy_path);
    if (!copy) return std::unexpected(std::move(copy.error()));
    if (auto copied = copy_database(connection.handle(), *copy); !copied) return copied;
  }  // the copy's connection is closed before its file is flushed
  return flush_file(copy_path);
}

}  // namespace kestrova::core
