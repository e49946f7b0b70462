#pragma once

// Archiving and restoring threads and workspaces, and the archive list.
//
// A thread counts as archived when it is archived itself or lies in an
// archived workspace; archiving a workspace leaves its threads' own flags and
// times alone. A thread whose deletion is queued (archive_purge.hpp) keeps
// its archive state until it is purged. The default workspace is never
// archived. Every writer here raises the change revision in its own
// transaction; a refusal writes nothing.

#include <kestrova/core/lib.hpp>
#include <kestrova/core/records/publication_ref.hpp>
#include <kestrova/core/sqlite.hpp>
#include <kestrova/core/store_error.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"

namespace kestrova::core {

inline constexpr std::string_view kArchiveKindThread = "thread";
inline constexpr std::string_view kArchiveKindWorkspace = "workspace";

// One entry of the archive list. A thread's entry has kind "thread", no
// reference (that names research publications only) and an empty summary;
// `archived_at` is its effective archive time (the earlier of its own and
// its workspace's when both are archived, else whichever is set), `deleting`
// whether its deletion is queued and `error` that deletion's error text.
struct ArchiveRecord {
  std::string id;
  std::string workspace_id;
  std::string kind;
  std::optional<PublicationRef> reference;
  std::string summary;
  std::string title;
  std::int64_t archived_at = 0;
  bool deleting = false;
  std::optional<std::string> error;

  // A row of "id,workspace_id,title,archived_at,deleting,error" as a
  // thread's entry.
  static StoreResult<ArchiveRecord> from_thread_row(const Row& row);

  bool operator==(const ArchiveRecord&) const = default;
};

// The archive switch of a thread or workspace (`kind` "thread" or
// "workspace"): archives it (`archived` true; an archived record keeps its
// first archive time) or brings it back (clearing flag and time). Refusals,
// checked in this order: "未知记录类型"; "会话不存在" for a thread that is
// not live; "对话正在删除，无法更改归档状态" when the thread, or a live thread
// of the workspace, is queued for deletion; "默认工作区不能归档";
// "请先停止该会话的执行" while an active run belongs to the thread or the
// workspace; for restoring a thread, "工作区不存在或已归档" when its workspace
// is archived or missing; "记录不存在" for an id without a row.
StoreResult<void> set_archived(Store& store, std::string_view kind, std::string_view id,
                               bool archived);

// Brings one thread back from the archive list. When its workspace is
// archived, the workspace comes back with just this thread: every thread of
// the workspace is first archived in its own right at its effective archive
// time, then the workspace and the thread are restored. Active runs are not
// looked at. Refusals: "会话不存在", "对话正在删除，无法恢复".
StoreResult<void> restore_archived(Store& store, std::string_view thread_id);

// Every live thread archived itself or through its workspace, newest
// effective archive time first, equal times by thread id.
StoreResult<std::vector<ArchiveRecord>> archived_threads(Connection& connection);

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::ArchiveRecord> {
  using T = kestrova::core::ArchiveRecord;
  static constexpr std::string_view name = "ArchiveRecord";
  // The research service's form: an object (other keys skipped, reference
  // and error missing or null), or an array of all nine values.
  static constexpr bool all_positional = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("workspace_id", &T::workspace_id),
      field("kind", &T::kind),
      field("reference", &T::reference),
      field("summary", &T::summary),
      field("title", &T::title),
      field("archived_at", &T::archived_at),
      field("deleting", &T::deleting),
      field("error", &T::error),
  };
};
