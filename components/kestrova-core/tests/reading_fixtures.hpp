#pragma once

// What the reading tests share: an opened store with one thread, live runs,
// messages, items and tool calls written with plain SQL (so that a test
// depends only on the reads it exercises), and parent histories built in
// memory the way a fork stores them.

#include <kestrova/base/json.hpp>
#include <kestrova/core/records/conversation.hpp>
#include <kestrova/core/records/reading.hpp>

#include "store_fixtures.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::core::testing {

struct ReadingWorld {
  static constexpr std::string_view kThread = "thread-1";

  ReadingWorld() { insert_thread(db, kThread); }

  // A run of `thread` after the runs added before, with its user message
  // "<run>-u" and its assistant message "<run>-a".
  void add_run(std::string_view run_id, std::string_view status, std::string_view reply = "回答",
               std::int64_t content_schema = 1, std::string_view thread = kThread) {
    ok(db.execute(
        "INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,created_at,"
        "content_schema) VALUES(?1,?2,?1,?3,?4,'问题',1000,?5)",
        run_id, thread, status, kProfileJson, content_schema));
    ok(db.execute(
        "INSERT INTO messages(id,thread_id,run_id,sequence,role,content,partial) "
        "VALUES(?1||'-u',?2,?1,?3,'user','问题',0),(?1||'-a',?2,?1,?3+1,'assistant',?4,0)",
        run_id, thread, next_message, reply));
    next_message += 2;
  }

  // A conversation item "<run>/<sequence>"; a tool item needs its call first.
  void add_item(std::string_view run_id, std::int64_t sequence, std::string_view kind,
                std::optional<std::string> phase, std::string_view content,
                std::optional<std::string> tool_call = std::nullopt) {
    const std::string id = std::string(run_id) + "/" + std::to_string(sequence);
    ok(db.execute(
        "INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,phase,content,status,"
        "tool_call_id,revision) VALUES(?1,?2,?1,?3,?4,?5,?6,?7,?8,1)",
        id, run_id, sequence, kind, phase, content,
        tool_call ? std::optional<std::string>() : std::optional<std::string>("completed"), tool_call));
  }

  void add_tool(std::string_view run_id, std::string_view call_id, std::string_view name,
                const nlohmann::json& arguments, const nlohmann::json& result = nlohmann::json::object(),
                const nlohmann::json& error = nullptr) {
    ok(db.execute("INSERT INTO tool_calls VALUES(?1,?2,?3,?4,?5,?6,'completed')", run_id, call_id,
                  name, base::json::to_string(arguments), base::json::to_string(result),
                  base::json::to_string(error)));
  }

  std::int64_t version(std::string_view run_id) {
    return ok(db.query_row("SELECT version FROM reading_versions WHERE run_id=?1",
                           [](const Row& row) { return row.integer(0); }, run_id));
  }

  OpenedStore opened;
  Store& store = opened.store;
  Connection& db = opened.store.connection();
  std::int64_t next_message = 1;
};

// A parent's history as a fork keeps it: the thread `thread_id` titled
// `title` with the runs `run_ids` (succeeded, content schema 1), each with a
// user and an assistant message, a tool item of a "shell" call at sequence
// 1 and a final answer at sequence 2, and one complete goal started by the
// first run.
inline Conversation parent_history(std::string_view thread_id, std::string_view title,
                                   const std::vector<std::string>& run_ids) {
  Conversation history;
  history.thread.id = std::string(thread_id);
  history.thread.workspace_id = "workspace-default";
  history.thread.title = std::string(title);
  for (const std::string& id : run_ids) {
    Run run;
    run.id = id;
    run.thread_id = std::string(thread_id);
    run.client_request_id = id;
    run.status = RunStatus::succeeded;
    run.prompt = "问题 " + id;
    run.content_schema = 1;
    run.finished_at = 2000;
    history.runs.push_back(run);
    history.messages.push_back({id + "-u", id, "user", "问题 " + id, false});
    history.messages.push_back({id + "-a", id, "assistant", "回答 " + id, false});
    history.tools.push_back({id, "call-" + id, "shell", {{"command", "ls " + id}}, {{"out", "x"}},
                             nullptr, "completed"});
    history.items.push_back({id + "/1", id, 1, "tool", std::nullopt, "", std::nullopt, "call-" + id, 1});
    history.items.push_back(
        {id + "/2", id, 2, "message", "final_answer", "回答 " + id, "completed", std::nullopt, 1});
  }
  if (!run_ids.empty()) {
    Goal goal;
    goal.id = "goal-" + std::string(thread_id);
    goal.thread_id = std::string(thread_id);
    goal.objective = "目标";
    goal.status = "complete";
    goal.source_run_id = run_ids.front();
    goal.revision = 2;
    goal.created_at = 1;
    history.goals.push_back(goal);
  }
  return history;
}

// The rows a fork starts from: its thread and its fork row with `history`
// (any text) as the parent's.
inline void insert_fork_rows(Connection& db, std::string_view fork_id, std::string_view parent_id,
                             std::string_view parent_title, std::string_view history) {
  insert_thread(db, fork_id);
  ok(db.execute("INSERT INTO thread_forks VALUES(?1,?2,?3,?4)", fork_id, parent_id, parent_title,
                history));
}

}  // namespace kestrova::core::testing
