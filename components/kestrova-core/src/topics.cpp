/*
 * Creates, renames and deletes topics and moves threads into or out of them. Each of the three
 * changes runs in a savepoint of its own and ends by raising the store's revision. Saving a topic
 * and moving threads share the same helpers: the threads are checked first, then assigned one by
 * one. A step that fails returns its error from the savepoint body at once, so the later writes
 * and the revision are not reached.
 */
#include <kestrova/core/topics.hpp>

#include <kestrova/base/text.hpp>
#include <kestrova/base/time.hpp>
#include <kestrova/core/lib.hpp>

#include <utility>

namespace kestrova::core {
namespace {

// The query must select one EXISTS column: EXISTS yields a row whether or not something matches,
// so "not found" arrives as false and an error means that the query itself failed.
StoreResult<bool> topics_exists(Connection& connection, std::string_view sql, std::string_view id) {
  return connection.query_row(sql, [](const Row& row) { return row.flag(0); }, id);
}

}  // namespace

StoreResult<void> topics::ensure_threads_exist(Connection& connection,
                                               const std::vector<std::string>& thread_ids) {
  // Repeated ids count towards the limit. An empty list passes, which lets save_topic make a topic
  // with no threads.
  if (thread_ids.size() > kMaxThreadsPerMove) {
    return std::unexpected(StoreError::message("每次最多整理 500 条对话"));
  }
  for (const std::string& id : thread_ids) {
    auto live = topics_exists(connection,
                       "SELECT EXISTS(SELECT 1 FROM threads WHERE id=?1 AND deleted_at IS NULL)", id);
    if (!live) return std::unexpected(std::move(live.error()));
    if (!*live) return std::unexpected(StoreError::message("选中的对话已不存在，请刷新后重试"));
  }
  return {};
}

StoreResult<void> topics::ensure_topic_exists(Connection& connection, std::string_view topic_id) {
  auto found = topics_exists(connection, "SELECT EXISTS(SELECT 1 FROM topics WHERE id=?1)", topic_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(StoreError::message("主题不存在，请重新选择"));
  return {};
}

StoreResult<void> topics::assign_threads(Connection& connection,
                                         const std::vector<std::string>& thread_ids,
                                         const std::optional<std::string>& topic_id) {
  for (const std::string& id : thread_ids) {
    // The conflict on thread_id keeps a thread in at most one topic, so assigning it again moves
    // it. Without a topic the row is deleted, and a thread that had none still succeeds.
    auto assigned =
        topic_id ? connection.execute(
                       "INSERT INTO thread_topics VALUES(?1,?2) "
                       "ON CONFLICT(thread_id) DO UPDATE SET topic_id=excluded.topic_id",
                       id, *topic_id)
                 : connection.execute("DELETE FROM thread_topics WHERE thread_id=?1", id);
    if (!assigned) return std::unexpected(std::move(assigned.error()));
  }
  return {};
}

StoreResult<void> save_topic(Connection& connection, std::string_view id, std::string_view name,
                             const std::vector<std::string>& thread_ids) {
  auto checked_id = validate_text(id, base::text_limits::kRequestId);
  if (!checked_id) return std::unexpected(std::move(checked_id.error()));
  auto checked_name = validate_text(name, base::text_limits::kName);
  if (!checked_name) return std::unexpected(std::move(checked_name.error()));
  // Holds the checked id rather than the raw argument, as a string that assign_threads can take as
  // its optional topic.
  const std::string topic_id(*checked_id);

  return in_savepoint(connection, "save_topic", [&]() -> StoreResult<void> {
    if (auto live = topics::ensure_threads_exist(connection, thread_ids); !live) return live;
    // For an existing id only the name changes; the time in the third column stays that of the
    // first save.
    if (auto saved = connection.execute(
            "INSERT INTO topics VALUES(?1,?2,?3) ON CONFLICT(id) DO UPDATE SET name=excluded.name",
            topic_id, *checked_name, base::now_ms());
        !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    if (auto assigned = topics::assign_threads(connection, thread_ids, topic_id); !assigned) {
      return assigned;
    }
    return Store::bump_revision(connection);
  });
}

StoreResult<void> delete_topic(Connection& connection, std::string_view id) {
  return in_savepoint(connection, "delete_topic", [&]() -> StoreResult<void> {
    // An id that names no topic deletes nothing, yet still counts as success and raises the
    // revision.
    if (auto deleted = connection.execute("DELETE FROM topics WHERE id=?1", id); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
    return Store::bump_revision(connection);
  });
}

StoreResult<void> set_threads_topic(Connection& connection, const std::vector<std::string>& thread_ids,
                                    const std::optional<std::string>& topic_id) {
  if (thread_ids.empty()) return std::unexpected(StoreError::message("请选择对话"));
  return in_savepoint(connection, "set_threads_topic", [&]() -> StoreResult<void> {
    if (auto live = topics::ensure_threads_exist(connection, thread_ids); !live) return live;
    // No topic means taking the threads out of theirs, so there is nothing to look up.
    if (topic_id) {
      if (auto found = topics::ensure_topic_exists(connection, *topic_id); !found) return found;
    }
    if (auto assigned = topics::assign_threads(connection, thread_ids, topic_id); !assigned) {
      return assigned;
    }
    return Store::bump_revision(connection);
  });
}

}  // namespace kestrova::core
