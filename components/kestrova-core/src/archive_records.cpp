/*
 * Lists archived threads and moves threads and workspaces in and out of the archive. A thread
 * counts as archived through its own flag or through its workspace's, so the listing merges both
 * times and restoring one thread may have to change the workspace and its other threads. Changes
 * are refused while a deletion is queued, and set_archived also refuses them while a run is
 * active. Each change is written in one transaction together with a revision bump.
 */
#include <kestrova/core/archive_records.hpp>

#include <kestrova/base/time.hpp>
#include <kestrova/core/catalog.hpp>

#include "row_fields.hpp"

#include <array>
#include <utility>

namespace kestrova::core {
namespace archive_records {
namespace {

// The records the archive switch reaches. The kind only selects one of these
// fixed statements; it never becomes part of the SQL.
struct ArchiveTarget {
  std::string_view kind;
  std::string_view update;
};
// Parameters are ?1 the new flag, ?2 the id and ?3 the current time. The CASE sees the row's old
// archived value, so archiving twice keeps the first time: archived at 100 and again at 500 stays
// 100, while unarchiving in between clears it and gives 500.
constexpr std::array kArchiveTargets{
    ArchiveTarget{kArchiveKindThread,
                  "UPDATE threads SET archived=?1,archived_at=CASE WHEN ?1=0 THEN NULL "
                  "WHEN archived=0 THEN ?3 ELSE archived_at END WHERE id=?2"},
    ArchiveTarget{kArchiveKindWorkspace,
                  "UPDATE workspaces SET archived=?1,archived_at=CASE WHEN ?1=0 THEN NULL "
                  "WHEN archived=0 THEN ?3 ELSE archived_at END WHERE id=?2"},
};

// set_archived refuses this workspace for both directions, not only for archiving.
constexpr std::string_view kDefaultWorkspaceId = "workspace-default";

StoreResult<void> refuse(std::string_view text) {
  return std::unexpected(StoreError::message(text));
}

// Whether the thread `id`, or a live thread of the workspace `id`, is queued
// for deletion.
StoreResult<bool> deletion_queued(Connection& db, std::string_view id) {
  // The one id is compared with both the thread and the workspace column, so callers need not say
  // which kind it is. A thread already marked deleted no longer blocks its workspace.
  return db.query_row(
      "SELECT EXISTS(SELECT 1 FROM archive_deletions d JOIN threads t ON t.id=d.thread_id "
      "WHERE t.deleted_at IS NULL AND (t.id=?1 OR t.workspace_id=?1))",
      [](const Row& row) { return row.flag(0); }, id);
}

// Whether an active run belongs to the thread `id` or to a thread of the
// workspace `id`.
StoreResult<bool> active_run_within(Connection& db, std::string_view id) {
  auto runs = active_runs(db);
  if (!runs) return std::unexpected(std::move(runs.error()));
  for (const Run& run : *runs) {
    if (run.thread_id == id) return true;
    // The run's thread is read whether or not it is live: a run that is still
    // active belongs to its thread either way.
    auto workspace = db.query_row("SELECT workspace_id FROM threads WHERE id=?1",
                                  [](const Row& row) { return row.text(0); }, run.thread_id);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    if (*workspace == id) return true;
  }
  return false;
}

}  // namespace
}  // namespace archive_records

// Reads columns by position, so the SELECT list in archived_threads must keep this order: id,
// workspace, title, time, deleting, error.
StoreResult<ArchiveRecord> ArchiveRecord::from_thread_row(const Row& row) {
  ArchiveRecord record;
  record.kind = std::string(kArchiveKindThread);
  return RowFields(row)
      .text(0, record.id)
      .text(1, record.workspace_id)
      .text(2, record.title)
      .integer(3, record.archived_at)
      .flag(4, record.deleting)
      .optional_text(5, record.error)
      .result(std::move(record));
}

// When both are archived the earlier time wins: thread 100 and workspace 300 give 100. A thread
// without a time of its own takes the workspace's 300. Threads without a queue row get a false
// deleting flag and no error, and the id settles equal times.
StoreResult<std::vector<ArchiveRecord>> archived_threads(Connection& connection) {
  return connection.query_all(
      "SELECT t.id,t.workspace_id,t.title,CASE WHEN t.archived=1 AND w.archived=1 "
      "THEN MIN(t.archived_at,w.archived_at) ELSE COALESCE(t.archived_at,w.archived_at) END "
      "AS archived_at,d.thread_id IS NOT NULL,d.error FROM threads t "
      "JOIN workspaces w ON w.id=t.workspace_id LEFT JOIN archive_deletions d ON d.thread_id=t.id "
      "WHERE t.deleted_at IS NULL AND (t.archived=1 OR w.archived=1) "
      "ORDER BY archived_at DESC,t.id",
      ArchiveRecord::from_thread_row);
}

StoreResult<void> set_archived(Store& store, std::string_view kind, std::string_view id,
                               bool archived) {
  namespace ar = archive_records;
  Connection& db = store.connection();

  const ar::ArchiveTarget* target = nullptr;
  for (const ar::ArchiveTarget& candidate : ar::kArchiveTargets) {
    if (candidate.kind == kind) target = &candidate;
  }
  if (target == nullptr) return ar::refuse("未知记录类型");
  const bool is_thread = target->kind == kArchiveKindThread;
  if (is_thread) {
    // Only tests that the thread can be loaded, so an unknown id fails here before the other
    // checks.
    if (auto thread = load_thread(db, id); !thread) return std::unexpected(std::move(thread.error()));
  }

  auto queued = ar::deletion_queued(db, id);
  if (!queued) return std::unexpected(std::move(queued.error()));
  if (*queued) return ar::refuse("对话正在删除，无法更改归档状态");

  if (!is_thread && id == ar::kDefaultWorkspaceId) return ar::refuse("默认工作区不能归档");

  auto running = ar::active_run_within(db, id);
  if (!running) return std::unexpected(std::move(running.error()));
  if (*running) return ar::refuse("请先停止该会话的执行");

  // Unarchiving a thread this way leaves its workspace alone, so that workspace has to pass
  // check_workspace first. restore_archived instead brings the workspace back itself.
  if (is_thread && !archived) {
    auto thread = load_thread(db, id);
    if (!thread) return std::unexpected(std::move(thread.error()));
    if (auto usable = catalog::check_workspace(db, thread->workspace_id); !usable) return usable;
  }

  return in_transaction(db, [&]() -> StoreResult<void> {
    auto changed = db.execute(target->update, archived ? 1 : 0, id, base::now_ms());
    if (!changed) return std::unexpected(std::move(changed.error()));
    // For a workspace this is where an unknown id is noticed, as only threads are looked up
    // earlier.
    if (*changed == 0) return ar::refuse("记录不存在");
    return Store::bump_revision(db);
  });
}

// The three updates depend on their order. With the workspace archived at 300, the restored thread
// and a sibling without times, and another sibling at 100, the first update gives 300, 300 and
// 100. It must read the workspace's time before the second clears it, and the third must come last
// because the first archives the restored thread too.
StoreResult<void> restore_archived(Store& store, std::string_view thread_id) {
  Connection& db = store.connection();
  auto thread = load_thread(db, thread_id);
  if (!thread) return std::unexpected(std::move(thread.error()));

  auto listed = archived_threads(db);
  if (!listed) return std::unexpected(std::move(listed.error()));
  // The deleting flag comes from the listing, since it is set there from the deletion queue.
  for (const ArchiveRecord& record : *listed) {
    if (record.id == thread_id && record.deleting) {
      return archive_records::refuse("对话正在删除，无法恢复");
    }
  }

  const std::string& workspace = thread->workspace_id;
  return in_transaction(db, [&]() -> StoreResult<void> {
    // The workspace's other threads stay in the archive at the time they
    // had through the workspace.
    if (auto kept = db.execute(
            "UPDATE threads SET archived=1,archived_at=CASE WHEN archived_at IS NULL "
            "THEN (SELECT archived_at FROM workspaces WHERE id=?1) "
            "ELSE MIN(archived_at,(SELECT archived_at FROM workspaces WHERE id=?1)) END "
            "WHERE workspace_id=?1 AND EXISTS(SELECT 1 FROM workspaces WHERE id=?1 AND archived=1)",
            workspace);
        !kept) {
      return std::unexpected(std::move(kept.error()));
    }
    // Changes nothing visible if the workspace was not archived; the update before it then matches
    // no rows either, and only the thread itself is restored.
    if (auto shown = db.execute("UPDATE workspaces SET archived=0,archived_at=NULL WHERE id=?1",
                                workspace);
        !shown) {
      return std::unexpected(std::move(shown.error()));
    }
    if (auto restored =
            db.execute("UPDATE threads SET archived=0,archived_at=NULL WHERE id=?1", thread_id);
        !restored) {
      return std::unexpected(std::move(restored.error()));
    }
    return Store::bump_revision(db);
  });
}

}  // namespace kestrova::core
