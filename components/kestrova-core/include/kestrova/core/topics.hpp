#pragma once

// Topics: labels that group threads across workspaces, at most one per
// thread. Every operation runs inside a savepoint of its own and raises the
// change revision, so it also works as a step of a transaction or savepoint
// the caller has opened (accepting a submission that starts a thread in a
// topic); a failure after the savepoint began undoes all of the call's work.
// Topic ids are the caller's, checked with validate_text at 100 characters
// when a topic is saved; names at 60; both stored trimmed.

#include <kestrova/core/sqlite.hpp>
#include <kestrova/core/store_error.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::core {

inline constexpr std::size_t kMaxThreadsPerMove = 500;

// Creates the topic or renames it (it keeps its creation time, and so its
// place in the list), then puts the listed threads into it; threads already
// in it and not listed stay. The list may be empty.
StoreResult<void> save_topic(Connection& connection, std::string_view id, std::string_view name,
                             const std::vector<std::string>& thread_ids);

// Deletes the topic (its threads lose their topic and nothing else); an id
// without a topic is no error, and the revision is raised either way.
StoreResult<void> delete_topic(Connection& connection, std::string_view id);

// Moves the listed threads into `topic_id`, or out of every topic when none
// is given: all of them or none. An empty list is "请选择对话", an unknown
// topic "主题不存在，请重新选择".
StoreResult<void> set_threads_topic(Connection& connection, const std::vector<std::string>& thread_ids,
                                    const std::optional<std::string>& topic_id);

namespace topics {
// At most kMaxThreadsPerMove ids ("每次最多整理 500 条对话"), each a live
// thread, archived ones included ("选中的对话已不存在，请刷新后重试" at the
// first that is not).
StoreResult<void> ensure_threads_exist(Connection& connection,
                                       const std::vector<std::string>& thread_ids);
// "主题不存在，请重新选择" when there is no topic `topic_id`.
StoreResult<void> ensure_topic_exists(Connection& connection, std::string_view topic_id);
// Sets (or, without a topic, removes) the topic of each listed thread, in
// order. Checks nothing and raises no revision.
StoreResult<void> assign_threads(Connection& connection, const std::vector<std::string>& thread_ids,
                                 const std::optional<std::string>& topic_id);
}  // namespace topics

}  // namespace kestrova::core
