#pragma once

// What the conversation snapshot and fork tests share: threads with titles,
// runs in sequence, goals, follow-ups and question calls written with plain
// SQL, and a look at a snapshot's lists by id.

#include <kestrova/core/records/conversation.hpp>

#include "store_fixtures.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::core::testing {

class ConversationRows {
 public:
  explicit ConversationRows(Connection& db) : db_(db) {}

  // A manual-titled thread of the default workspace.
  void thread(std::string_view id, std::string_view title) {
    insert_thread(db_, id);
    ok(db_.execute("UPDATE threads SET title=?2 WHERE id=?1", id, title));
  }

  // A run of `thread` with its two messages after the thread's last ones.
  void run(std::string_view id, std::string_view thread, std::string_view status = "succeeded") {
    const std::int64_t next =
        query_int(db_, "SELECT COALESCE(MAX(sequence),0)+1 FROM messages WHERE thread_id='" +
                           std::string(thread) + "'");
    insert_run(db_, id, thread, status, next);
  }

  void goal(std::string_view id, std::string_view thread, std::string_view source_run,
            std::string_view status) {
    ok(db_.execute("INSERT INTO goals(id,thread_id,objective,status,source_run_id,created_at) "
                   "VALUES(?1,?2,'目标',?3,?4,5)",
                   id, thread, status, source_run));
  }

  // Links `run` to `goal`, as a continuation when `continuation` is set.
  void goal_run(std::string_view run, std::string_view goal, bool continuation) {
    ok(db_.execute("INSERT INTO goal_runs(run_id,goal_id,continuation,started_at,accounted) "
                   "VALUES(?1,?2,?3,1,1)",
                   run, goal, continuation ? 1 : 0));
  }

  void followup(std::string_view id, std::string_view thread, std::string_view run,
                std::string_view status) {
    ok(db_.execute(
        "INSERT INTO followups(id,thread_id,anchor_run_id,original,request,profile,mode,status) "
        "VALUES(?1,?2,?3,'{}',?4,?5,'queue',?6)",
        id, thread, run,
        R"({"client_request_id":")" + std::string(id) +
            R"(","thread_id":null,"workspace_id":"workspace-default","prompt":"答案","retry_of":null,"selection":null,"topic_id":null})",
        kProfileJson, status));
  }

  void edit(std::string_view thread, std::string_view old_run, std::string_view new_run) {
    ok(db_.execute("INSERT INTO thread_edits VALUES(?1,?2,?3,?4,'{}')",
                   "edit-" + std::string(old_run), thread, old_run, new_run));
  }

 private:
  Connection& db_;
};

template <class T, class Id>
std::vector<std::string> ids_of(const std::vector<T>& records, Id id) {
  std::vector<std::string> out;
  std::transform(records.begin(), records.end(), std::back_inserter(out), id);
  return out;
}

inline std::vector<std::string> run_ids(const Conversation& c) {
  return ids_of(c.runs, [](const Run& run) { return run.id; });
}
inline std::vector<std::string> message_ids(const Conversation& c) {
  return ids_of(c.messages, [](const Message& message) { return message.id; });
}

}  // namespace kestrova::core::testing
