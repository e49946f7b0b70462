/*
 * Takes archived threads out of the store in stages that share the archive_deletions queue and the
 * threads.deleted_at mark. A request queues threads, pending_archive_deletions hands them out in
 * batches, and the caller reports each one back through fail_archive_deletion or
 * complete_archive_deletion. Completion marks the thread deleted and drops its queue row, and
 * these two facts together make it selectable for the purge. The purge removes a thread's snapshot
 * files first and its rows afterwards, because the file names are found through those rows. A
 * failed purge leaves the thread selectable, so a later call can try it again.
 */
#include <kestrova/core/archive_purge.hpp>

#include <kestrova/base/time.hpp>
#include <kestrova/core/archive_records.hpp>
#include <kestrova/core/catalog.hpp>
#include <kestrova/core/thread_workdirs.hpp>

#include <filesystem>
#include <system_error>
#include <utility>

namespace kestrova::core {
namespace archive_purge {
namespace {

StoreResult<void> refuse(std::string_view text) {
  return std::unexpected(StoreError::message(text));
}

// The deletes of one thread, ?1 being the thread, in an order that removes
// every row referring to a run or thread before the row it refers to. Rows
// whose references delete in cascade (topic, read receipt, reading versions
// and frozen views, ratings and feedback drafts, continuations,
// notifications, predictions) go with their run or thread.
constexpr std::string_view kPurgeStatements[] = {
    "DELETE FROM followup_inputs WHERE followup_id IN (SELECT id FROM followups WHERE thread_id=?1)",
    "DELETE FROM followups WHERE thread_id=?1",
    "DELETE FROM goal_runs WHERE goal_id IN (SELECT id FROM goals WHERE thread_id=?1)",
    "DELETE FROM goals WHERE thread_id=?1",
    "DELETE FROM thread_edits WHERE thread_id=?1",
    // The sources stay; they forget the run they came from.
    "UPDATE sources SET origin_run_id=NULL WHERE origin_run_id IN (SELECT id FROM runs WHERE thread_id=?1)",
    "DELETE FROM conversation_items WHERE run_id IN (SELECT id FROM runs WHERE thread_id=?1)",
    "DELETE FROM tool_calls WHERE run_id IN (SELECT id FROM runs WHERE thread_id=?1)",
    "DELETE FROM messages WHERE run_id IN (SELECT id FROM runs WHERE thread_id=?1)",
    "DELETE FROM run_turns WHERE run_id IN (SELECT id FROM runs WHERE thread_id=?1)",
    "DELETE FROM context_usage WHERE run_id IN (SELECT id FROM runs WHERE thread_id=?1)",
    "DELETE FROM run_directories WHERE run_id IN (SELECT id FROM runs WHERE thread_id=?1)",
    "DELETE FROM run_attachments WHERE run_id IN (SELECT id FROM runs WHERE thread_id=?1)",
    "DELETE FROM run_source_reads WHERE run_id IN (SELECT id FROM runs WHERE thread_id=?1)",
    "DELETE FROM web_search_results WHERE run_id IN (SELECT id FROM runs WHERE thread_id=?1)",
    "DELETE FROM submissions WHERE run_id IN (SELECT id FROM runs WHERE thread_id=?1)",
    "DELETE FROM artifacts WHERE run_id IN (SELECT id FROM runs WHERE thread_id=?1)",
    "UPDATE runs SET retry_of=NULL WHERE thread_id=?1",
    "DELETE FROM runs WHERE thread_id=?1",
    "DELETE FROM engine_bindings WHERE thread_id=?1",
    "DELETE FROM thread_projects WHERE thread_id=?1",
    "DELETE FROM thread_workdirs WHERE thread_id=?1",
    "DELETE FROM thread_forks WHERE thread_id=?1",
    // Attachments staged in the thread's composer (its draft key is the thread
    // id) have no reference to the thread: released, they are removed with
    // their files by the clean-up at the next open.
    "UPDATE draft_attachments SET draft_key='' WHERE draft_key=?1",
    "DELETE FROM threads WHERE id=?1",
};

// Removes the file at `path`; a missing one is no failure. A folder in its
// place is: the snapshot is a file, and a folder is not ours to remove.
StoreResult<void> remove_snapshot_file(const std::filesystem::path& path) {
  // A missing path may be reported through the error code or only as a not_found status, so both
  // are checked. symlink_status does not follow links: a link, even one to a folder, counts as an
  // entry of its own and is removed without touching its target.
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(StoreError::io(error));
  }
  if (!std::filesystem::exists(status)) return {};
  // std::filesystem::remove would also delete an empty folder, so folders have to be turned away
  // before that call.
  if (std::filesystem::is_directory(status)) {
    return std::unexpected(StoreError::io(std::make_error_code(std::errc::is_a_directory)));
  }
  // remove returns false without an error when the file is already gone, so a file that vanished
  // after the status check still counts as removed.
  if (!std::filesystem::remove(path, error) && error &&
      error != std::errc::no_such_file_or_directory) {
    return std::unexpected(StoreError::io(error));
  }
  return {};
}

// Removes the snapshot files of the thread's runs: "<id>.json", then
// "<id>.partial".
StoreResult<void> remove_snapshots(Store& store, std::string_view thread_id) {
  // The ids come from the artifacts rows that kPurgeStatements deletes, so this has to run while
  // those rows still exist.
  auto ids = store.connection().query_all(
      "SELECT id FROM artifacts WHERE run_id IN (SELECT id FROM runs WHERE thread_id=?1)",
      [](const Row& row) { return row.text(0); }, thread_id);
  if (!ids) return std::unexpected(std::move(ids.error()));
  for (const std::string& id : *ids) {
    // The loop stops at the first failure. Files removed before it do no harm to a retry, which
    // finds them missing and goes on.
    auto path = artifact_snapshot_path(store, id);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto removed = remove_snapshot_file(*path); !removed) return removed;
    std::filesystem::path partial = *path;
    partial.replace_extension("partial");
    if (auto removed = remove_snapshot_file(partial); !removed) return removed;
  }
  return {};
}

StoreResult<void> purge_thread(Store& store, std::string_view thread_id) {
  // Files go before rows. If a file cannot be removed, the rows stay and the next attempt can
  // still find it; in the reverse order the artifact ids would be lost and the files left behind.
  if (auto removed = remove_snapshots(store, thread_id); !removed) return removed;
  Connection& db = store.connection();
  return in_transaction(db, [&]() -> StoreResult<void> {
    // Runs in array order, which the references between the tables depend on. Every statement
    // takes the thread id as its only parameter, so a new one must use ?1 alone.
    for (std::string_view statement : kPurgeStatements) {
      if (auto done = db.execute(statement, thread_id); !done) {
        return std::unexpected(std::move(done.error()));
      }
    }
    return {};
  });
}

// Up to `limit` deleted threads that can be purged now, leaving out those in
// `skipped` (a JSON array of ids). No order is asked for.
StoreResult<std::vector<std::string>> purgeable_threads(Connection& db, const std::string& skipped,
                                                        std::size_t limit) {
  // A thread with a thread_forks row naming it as parent is held back until that row is gone, and
  // purging the fork removes it. If P and its fork C are both deleted, C is selected first and P
  // becomes selectable in a later pass. A queued thread is held back too, even when
  // mark_thread_deleted has already set deleted_at. Passing the skipped ids as one JSON array lets
  // a list of any length fit a single parameter.
  return db.query_all(
      "SELECT id FROM threads WHERE deleted_at IS NOT NULL "
      "AND NOT EXISTS(SELECT 1 FROM thread_forks WHERE parent_id=threads.id) "
      "AND NOT EXISTS(SELECT 1 FROM archive_deletions WHERE thread_id=threads.id) "
      "AND id NOT IN (SELECT value FROM json_each(?1)) LIMIT ?2",
      [](const Row& row) { return row.text(0); }, skipped, static_cast<std::int64_t>(limit));
}

}  // namespace
}  // namespace archive_purge

// The candidates are the archived list, which includes threads archived only through their
// workspace. The time comes from the caller and is not read from the clock here.
StoreResult<std::vector<std::string>> thread_batches(Store& store, std::int64_t now) {
  auto listed = archived_threads(store.connection());
  if (!listed) return std::unexpected(std::move(listed.error()));
  return purgeable_thread_ids(*listed, now, kArchivePurgeBatch);
}

// All items are checked before the transaction begins, so one thread that is not archived or still
// has an active run refuses the whole request and nothing is queued.
StoreResult<void> request_archive_deletion(Store& store, std::span<const ArchiveDeletion> items) {
  using archive_purge::refuse;
  // The refusal text spells out the range literally, so it has to be changed together with
  // kArchiveDeletionRequestLimit.
  if (items.empty() || items.size() > kArchiveDeletionRequestLimit) {
    return refuse("请选择 1–1000 条归档对话");
  }
  Connection& db = store.connection();
  // Loaded once for all items. Threads with deleted_at set are not in this list and are refused as
  // not archived, while a queued thread not yet marked is still listed and may be requested again.
  auto listed = archived_threads(db);
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (const ArchiveDeletion& item : items) {
    bool archived = false;
    for (const ArchiveRecord& record : *listed) {
      if (record.id == item.thread_id) archived = true;
    }
    if (!archived) return refuse("只能删除已归档对话");
    auto active = active_run_of_thread(db, item.thread_id);
    if (!active) return std::unexpected(std::move(active.error()));
    if (*active) return refuse("请先停止对话");
  }
  return in_transaction(db, [&]() -> StoreResult<void> {
    for (const ArchiveDeletion& item : items) {
      // A repeated thread, within one request or across two, keeps its row with the first
      // engine_id, engine_home and attempted_at; only the error is cleared. It therefore keeps its
      // place in the order of pending_archive_deletions.
      if (auto queued = db.execute(
              "INSERT INTO archive_deletions(thread_id,engine_id,engine_home) VALUES(?1,?2,?3) "
              "ON CONFLICT(thread_id) DO UPDATE SET error=NULL",
              item.thread_id, item.engine_id, item.engine_home);
          !queued) {
        return std::unexpected(std::move(queued.error()));
      }
    }
    return Store::bump_revision(db);
  });
}

// Not a plain read: handing out a batch also stamps its rows, so repeated calls rotate through the
// queue instead of returning the same entries.
StoreResult<std::vector<ArchiveDeletion>> pending_archive_deletions(Store& store) {
  Connection& db = store.connection();
  // The least recently attempted rows come first. With rows stamped 100 and 200 and room for one,
  // the first is returned and restamped at, say, 300, so the next call returns the one at 200.
  auto batch = db.query_all(
      "SELECT thread_id,engine_id,engine_home FROM archive_deletions "
      "ORDER BY attempted_at,rowid LIMIT ?1",
      [](const Row& row) -> StoreResult<ArchiveDeletion> {
        ArchiveDeletion deletion;
        auto thread_id = row.text(0);
        if (!thread_id) return std::unexpected(std::move(thread_id.error()));
        // engine_id and engine_home may be NULL in the queue, unlike thread_id, and the NULL is
        // passed on to the caller.
        auto engine_id = row.optional_text(1);
        if (!engine_id) return std::unexpected(std::move(engine_id.error()));
        auto engine_home = row.optional_text(2);
        if (!engine_home) return std::unexpected(std::move(engine_home.error()));
        return ArchiveDeletion{std::move(*thread_id), std::move(*engine_id),
                               std::move(*engine_home)};
      },
      static_cast<std::int64_t>(kArchivePurgeBatch));
  if (!batch) return std::unexpected(std::move(batch.error()));
  // One time serves the whole batch, so its rows tie on attempted_at and rowid decides their order
  // next time.
  const std::int64_t now = base::now_ms();
  auto stamped = in_transaction(db, [&]() -> StoreResult<void> {
    for (const ArchiveDeletion& deletion : *batch) {
      if (auto done = db.execute("UPDATE archive_deletions SET attempted_at=?2 WHERE thread_id=?1",
                                 deletion.thread_id, now);
          !done) {
        return std::unexpected(std::move(done.error()));
      }
    }
    return StoreResult<void>{};
  });
  // If stamping fails the caller gets the error and no batch, so no work starts on entries whose
  // attempt was not recorded.
  if (!stamped) return std::unexpected(std::move(stamped.error()));
  return batch;
}

// Only records the error. The row stays queued, so the thread is handed out again later and
// archived_threads shows it as deleting, with this error, until it is requested again or
// completed.
StoreResult<void> fail_archive_deletion(Store& store, std::string_view thread_id) {
  Connection& db = store.connection();
  return in_transaction(db, [&]() -> StoreResult<void> {
    if (auto failed = db.execute("UPDATE archive_deletions SET error=?2 WHERE thread_id=?1",
                                 thread_id, kArchiveDeletionRetryError);
        !failed) {
      return std::unexpected(std::move(failed.error()));
    }
    return Store::bump_revision(db);
  });
}

// Hides a queued thread from the archive list while its queue row still keeps it from being
// purged; complete_archive_deletion lifts that hold.
StoreResult<void> mark_thread_deleted(Store& store, std::string_view thread_id) {
  Connection& db = store.connection();
  return in_transaction(db, [&]() -> StoreResult<void> {
    auto changed = db.execute(
        "UPDATE threads SET deleted_at=?2 WHERE id=?1 AND deleted_at IS NULL "
        "AND EXISTS(SELECT 1 FROM archive_deletions WHERE thread_id=?1)",
        thread_id, base::now_ms());
    if (!changed) return std::unexpected(std::move(changed.error()));
    // Nothing matched: the thread is unknown, not queued or already marked. That is a success, and
    // the revision stays as it is because nothing changed.
    if (*changed == 0) return {};
    return Store::bump_revision(db);
  });
}

StoreResult<void> complete_archive_deletion(Store& store, std::string_view thread_id,
                                            PurgeLimits limits) {
  Connection& db = store.connection();
  auto ended = in_transaction(db, [&]() -> StoreResult<void> {
    // Checked inside the transaction that removes the row, so a second completion of the same
    // thread is refused.
    auto queued = db.query_row("SELECT EXISTS(SELECT 1 FROM archive_deletions WHERE thread_id=?1)",
                               [](const Row& row) { return row.flag(0); }, thread_id);
    if (!queued) return std::unexpected(std::move(queued.error()));
    if (!*queued) return archive_purge::refuse("没有待完成的删除");
    // Has no condition on deleted_at, so it works whether or not mark_thread_deleted ran before,
    // and replaces an earlier time.
    if (auto deleted =
            db.execute("UPDATE threads SET deleted_at=?2 WHERE id=?1", thread_id, base::now_ms());
        !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
    if (auto dequeued = db.execute("DELETE FROM archive_deletions WHERE thread_id=?1", thread_id);
        !dequeued) {
      return std::unexpected(std::move(dequeued.error()));
    }
    return Store::bump_revision(db);
  });
  if (!ended) return ended;
  // Runs after the transaction and is not limited to this thread: it takes whatever is purgeable.
  // An error from here can concern another thread, and the completion itself stands.
  return purge_deleted_thread(store, limits);
}

// True while anything is queued, even if nothing can be purged yet, and otherwise when at least
// one deleted thread is purgeable. A deleted thread held back only by its forks does not count by
// itself.
StoreResult<bool> purge_waiting(Store& store) {
  auto queued = store.connection().query_row("SELECT EXISTS(SELECT 1 FROM archive_deletions)",
                                             [](const Row& row) { return row.flag(0); });
  if (!queued) return std::unexpected(std::move(queued.error()));
  if (*queued) return true;
  auto deleted = archive_purge::purgeable_threads(store.connection(), "[]", 1);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return !deleted->empty();
}

// Handles at most passes times pass_size threads. Several passes matter beyond the amount, since
// purging a fork in one pass can free its parent for the next.
StoreResult<void> purge_deleted_thread(Store& store, PurgeLimits limits) {
  // A thread that fails is left out for the rest of the call: the selection
  // has no order, so it could otherwise come first in every pass and keep
  // every other thread waiting for good.
  std::vector<std::string> skipped;
  std::optional<StoreError> first_failure;
  for (std::size_t pass = 0; pass < limits.passes; ++pass) {
    // Selected afresh in each pass. Purged threads have lost their row and failed ones are in the
    // skipped list, so no thread is tried twice in a call.
    auto ids = archive_purge::purgeable_threads(store.connection(), base::json::to_string(skipped),
                                                limits.pass_size);
    if (!ids) return std::unexpected(std::move(ids.error()));
    if (ids->empty()) break;
    for (const std::string& id : *ids) {
      if (auto purged = archive_purge::purge_thread(store, id); !purged) {
        if (!first_failure) first_failure = std::move(purged.error());
        skipped.push_back(id);
      }
    }
  }
  // Only the first failure is reported, after the other threads had their turn; an error here does
  // not mean that nothing was purged.
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return {};
}

}  // namespace kestrova::core
