#include <kestrova/core/lib.hpp>

#include <kestrova/base/time.hpp>
#include <kestrova/core/added_schema.hpp>
#include <kestrova/core/artifacts.hpp>
#include <kestrova/core/conversation_items.hpp>
#include <kestrova/core/followups.hpp>
#include <kestrova/core/goal_runs.hpp>
#include <kestrova/core/input_attachments.hpp>
#include <kestrova/core/migrations.hpp>
#include <kestrova/core/reading_frozen.hpp>
#include <kestrova/core/sources.hpp>
#include <kestrova/platform/locks.hpp>

#include <system_error>

namespace kestrova::core {
namespace {

StoreResult<void> create_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(StoreError::io(error));
  // create_directories accepts an existing entry of any type as the last component.
  if (!std::filesystem::is_directory(folder, error)) {
    return std::unexpected(StoreError::io(
        error ? error : std::make_error_code(std::errc::not_a_directory)));
  }
  return {};
}

// Opens the lock file beside the database (its extension replaced by
// "lock") and locks all of it, failing at once when another holder has it.
StoreResult<platform::File> lock_database(const std::filesystem::path& database) {
  std::filesystem::path lock_path = database;
  lock_path.replace_extension("lock");
  auto lock = platform::File::open_or_create(lock_path);
  if (!lock) return std::unexpected(StoreError::io(lock.error()));
  if (!platform::lock_file(*lock, platform::LockKind::exclusive, platform::LockWait::fail_now)) {
    return std::unexpected(StoreError::message(kStoreInUseMessage));
  }
  return std::move(*lock);
}

}  // namespace

StoreResult<Store> Store::open(const std::filesystem::path& database) {
  // A path that names no file ("/", "profile/") has no folder to hold it. A
  // bare file name lies in the working folder: its empty parent is that folder.
  if (!database.has_filename()) {
    return std::unexpected(StoreError::message(kInvalidProfileFolderMessage));
  }
  const std::filesystem::path folder = database.parent_path();
  if (!folder.empty()) {
    if (auto created = create_folder(folder); !created) return std::unexpected(created.error());
  }

  auto lock = lock_database(database);
  if (!lock) return std::unexpected(std::move(lock.error()));

  // From here on a failure drops the connection before the lock.
  auto connection = Connection::open(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Statement journals and temporary results stay in memory: a streamed
  // item's rewrite would otherwise spill one to a new temporary file per
  // write, each written and deleted again. The page cache may grow to
  // 16 MiB (SQLite's default is 2 MiB): the sidebar reads every thread's
  // entries in four indexes, about 6 MiB of pages for 10 000 threads, and a
  // smaller cache read every one of those pages from the file again at each
  // snapshot. Pages are taken only as they are read.
  if (auto set = connection->execute_batch(
          "PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000; PRAGMA temp_store=MEMORY; "
          "PRAGMA cache_size=-16384;");
      !set) {
    return std::unexpected(std::move(set.error()));
  }
  if (auto copied = backup_before_migration(*connection, database); !copied) {
    return std::unexpected(std::move(copied.error()));
  }
  if (auto migrated = migrate(*connection); !migrated) {
    return std::unexpected(std::move(migrated.error()));
  }
  // Our own indexes and text indexes beside the fixed schema.
  if (auto added = added_schema::ensure(*connection); !added) {
    return std::unexpected(std::move(added.error()));
  }
  // The reading store freezes the reading view of forked threads that have
  // none yet here, after the migration and before the journal mode changes.
  if (auto filled = reading_frozen::backfill(*connection); !filled) {
    return std::unexpected(std::move(filled.error()));
  }
  if (auto set = connection->execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
      !set) {
    return std::unexpected(std::move(set.error()));
  }

  std::filesystem::path attachments = folder / "attachments";
  if (auto created = create_folder(attachments); !created) {
    return std::unexpected(created.error());
  }

  Store store(std::move(attachments), std::move(*lock), std::move(*connection));
  if (auto recovered = store.recover_at_open(); !recovered) {
    return std::unexpected(std::move(recovered.error()));
  }
  return store;
}

StoreResult<void> Store::recover_at_open() {
  // In this order, the first failure ending the open; every step after the
  // first relies on no run being active any more. The stores of goals,
  // follow-ups, artifacts, draft attachments and sources add their steps at
  // the places marked.
  using Step = StoreResult<void> (*)(Store&);
  static constexpr Step kSteps[] = {
      [](Store& store) { return store.repair_interrupted(); },
      [](Store& store) { return goal_execution::pause_unaccounted(store); },
      [](Store& store) {
        return pause_pending_followups(store.connection(), std::nullopt,
                                       followup_errors::kPreviousSessionExited);
      },
      [](Store& store) { return recheck_artifacts(store); },
      [](Store& store) { return purge_orphan_draft_attachments(store); },
      [](Store& store) { return sweep_source_files(store); },
  };
  for (const Step step : kSteps) {
    if (auto done = step(*this); !done) return done;
  }
  return {};
}

StoreResult<void> Store::repair_interrupted() {
  return in_transaction(connection_, [&]() -> StoreResult<void> {
    if (auto titles =
            connection_.execute("UPDATE threads SET title_state='failed' WHERE title_state='generating'");
        !titles) {
      return std::unexpected(std::move(titles.error()));
    }
    auto interrupted = connection_.execute(
        "UPDATE runs SET status='interrupted', error='上次执行因应用退出而中断，未自动重跑', "
        "finished_at=?1 WHERE status IN ('queued','running','cancelling')",
        base::now_ms());
    if (!interrupted) return std::unexpected(std::move(interrupted.error()));
    if (auto calls = connection_.execute(
            "UPDATE tool_calls SET status='interrupted' WHERE status='running' AND "
            "(SELECT status FROM runs WHERE id=tool_calls.run_id)='interrupted'");
        !calls) {
      return std::unexpected(std::move(calls.error()));
    }
    if (auto items = interrupt_streaming_items(connection_, std::nullopt); !items) {
      return std::unexpected(std::move(items.error()));
    }
    if (*interrupted > 0) return bump_revision(connection_);
    return {};
  });
}

StoreResult<void> Store::bump_revision(Connection& connection) {
  auto changed = connection.execute("UPDATE metadata SET revision=revision+1 WHERE id=1");
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

StoreResult<void> Store::bump_revision_public() { return bump_revision(connection_); }

StoreResult<std::int64_t> Store::metadata_revision() {
  return connection_.query_integer("SELECT revision FROM metadata WHERE id=1");
}

}  // namespace kestrova::core
