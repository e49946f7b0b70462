#pragma once

// What the archive, deletion and purge tests share: workspaces and threads
// with archive times and queued deletions, written with plain SQL on an
// opened store.

#include "store_fixtures.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova::core::testing {

inline constexpr std::int64_t kArchiveDayMs = 24LL * 60 * 60 * 1000;

class ArchiveRows {
 public:
  explicit ArchiveRows(Connection& db) : db_(db) {}

  void workspace(std::string_view id, std::string_view name = "量化组") {
    ok(db_.execute("INSERT INTO workspaces(id,name,created_at) VALUES(?1,?2,1)", id, name));
  }
  void archive_workspace(std::string_view id, std::int64_t at) {
    ok(db_.execute("UPDATE workspaces SET archived=1,archived_at=?2 WHERE id=?1", id, at));
  }

  // A thread of `workspace`, titled `title`, updated at `updated_at`.
  void thread(std::string_view id, std::string_view workspace = "workspace-default",
              std::string_view title = "新会话", std::int64_t updated_at = 1) {
    ok(db_.execute(
        "INSERT INTO threads(id,workspace_id,title,created_at,updated_at,title_state) "
        "VALUES(?1,?2,?3,1,?4,'manual')",
        id, workspace, title, updated_at));
  }
  void archive_thread(std::string_view id, std::int64_t at) {
    ok(db_.execute("UPDATE threads SET archived=1,archived_at=?2 WHERE id=?1", id, at));
  }
  // An archived thread of the default workspace.
  void archived_thread(std::string_view id, std::int64_t at) {
    thread(id);
    archive_thread(id, at);
  }

  void queue_deletion(std::string_view thread_id,
                      const std::optional<std::string>& error = std::nullopt) {
    ok(db_.execute("INSERT INTO archive_deletions(thread_id,error) VALUES(?1,?2)", thread_id,
                   error));
  }
  void delete_thread(std::string_view id) {
    ok(db_.execute("UPDATE threads SET deleted_at=1 WHERE id=?1", id));
  }

  std::int64_t revision() { return query_int(db_, "SELECT revision FROM metadata"); }

 private:
  Connection& db_;
};

}  // namespace kestrova::core::testing
