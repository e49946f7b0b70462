/*
 * Gathers the stored state of one thread into a Conversation, and answers whether a given run is a
 * fit base for a prediction. load_conversation chains its reads with &&, so the first failure
 * stops the rest and leaves its error in one shared optional. The passes after the chain are
 * handed the loaded rows and therefore depend on it. prediction_context loads no full
 * conversation: it asks a series of narrow questions and stops at the first one that rules the run
 * out.
 */
#include <kestrova/core/conversation_loading.hpp>

#include <kestrova/core/catalog.hpp>
#include <kestrova/core/conversation_items.hpp>
#include <kestrova/core/followups.hpp>
#include <kestrova/core/goals.hpp>
#include <kestrova/core/questions.hpp>
#include <kestrova/core/runs.hpp>
#include <kestrova/core/thread_edits.hpp>
#include <kestrova/core/thread_history.hpp>

#include <algorithm>
#include <utility>

namespace kestrova::core {
namespace {

// Moves the value of `result` into `out`; false (with the error kept in
// `error`) when it failed.
template <class T>
bool take(StoreResult<T>&& result, T& out, std::optional<StoreError>& error) {
  if (!result) {
    // `error` is set on every path that returns false, which lets a caller dereference it after a
    // failed chain without testing it.
    error = std::move(result.error());
    return false;
  }
  out = std::move(*result);
  return true;
}

// Reads every row of `sql` (bound to `thread_id`) into `out` in place; false
// (with the error kept in `error`) when it failed.
template <class T, class Read>
bool read_rows(Connection& db, std::string_view sql, std::vector<T>& out, Read& read,
               std::string_view thread_id, std::optional<StoreError>& error) {
  // `read` binds as a non-const lvalue reference, so callers pass a named reader; a temporary
  // lambda would not compile here.
  if (auto done = db.query_into(sql, out, read, thread_id); !done) {
    error = std::move(done.error());
    return false;
  }
  return true;
}

}  // namespace

StoreResult<Conversation> load_conversation(Store& store, std::string_view thread_id) {
  Connection& db = store.connection();
  Conversation conversation;
  std::optional<StoreError> error;
  // Built once, on the first call. The column list has to stay in step with run_from_row, which
  // reads the rows.
  static const std::string runs_sql =
      "SELECT " + std::string(RUN_COLUMNS) + " FROM runs WHERE thread_id=?1 ORDER BY rowid";

  // The user message of a goal-continuation run was written by the goal,
  // not by the user: only its answer shows. Each user message's run is
  // looked up by its key, not against every goal run of the store.
  const bool read =
      take(load_thread(db, thread_id), conversation.thread, error) &&
      read_rows(db,
                "SELECT id,run_id,role,content,partial FROM messages WHERE thread_id=?1 "
                "AND NOT (role='user' AND EXISTS(SELECT 1 FROM goal_runs g WHERE "
                "g.run_id=messages.run_id AND g.continuation=1)) ORDER BY sequence",
                conversation.messages, read_message_row, thread_id, error) &&
      take(db.query_all(runs_sql, run_from_row, thread_id), conversation.runs, error) &&
      read_rows(db,
                "SELECT run_id,call_id,name,arguments,result,error,status FROM tool_calls "
                "WHERE run_id IN (SELECT id FROM runs WHERE thread_id=?1) ORDER BY rowid",
                conversation.tools, read_tool_call_row, thread_id, error) &&
      take(thread_goals(db, thread_id), conversation.goals, error) &&
      take(pending_followups(db, thread_id), conversation.followups, error) &&
      take(store.metadata_revision(), conversation.revision, error) &&
      take(thread_items(db, thread_id), conversation.items, error);
  // Either the whole conversation is returned or an error; a partly filled one is dropped here.
  if (!read) return std::unexpected(std::move(*error));

  // This pass and the ones below take rows loaded above, so they cannot move ahead of the chain.
  if (auto merged = thread_fork_origin(db, conversation); !merged) {
    return std::unexpected(std::move(merged.error()));
  }
  if (auto hidden = edited_run_ids(db, conversation); !hidden) {
    return std::unexpected(std::move(hidden.error()));
  }
  if (!take(goals::goal_sources(db, conversation.runs), conversation.goal_sources, error)) {
    return std::unexpected(std::move(*error));
  }
  if (auto state = question_state(db, conversation.tools); !state) {
    return std::unexpected(std::move(state.error()));
  }
  return conversation;
}

// False means the run does not qualify; an error means a read failed, so the two must not be
// treated alike.
StoreResult<bool> prediction_context(Store& store, std::string_view thread_id,
                                     std::string_view run_id) {
  Connection& db = store.connection();
  auto thread = load_thread(db, thread_id);
  if (!thread) return std::unexpected(std::move(thread.error()));
  if (thread->archived) return false;
  // Any failure of check_workspace counts as a plain no here, while the reads around it hand their
  // error up.
  if (!catalog::check_workspace(db, thread->workspace_id)) return false;

  auto newest = db.query_optional("SELECT id FROM runs WHERE thread_id=?1 ORDER BY rowid DESC LIMIT 1",
                                  [](const Row& row) { return row.text(0); }, thread_id);
  if (!newest) return std::unexpected(std::move(newest.error()));
  // A thread without runs ends here. The match also proves that run_id belongs to this thread,
  // which load_run_row below is not asked to check. With runs a, b, c in rowid order, only c
  // passes.
  if (!*newest || **newest != run_id) return false;

  auto run = load_run_row(db, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->status != RunStatus::succeeded || run->error) return false;

  auto pending = pending_followups(db, thread_id);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (!pending->empty()) return false;

  auto goals = thread_goals(db, thread_id);
  if (!goals) return std::unexpected(std::move(goals.error()));
  // Goals in any other status do not stand in the way, and a thread without goals yields true.
  return std::none_of(goals->begin(), goals->end(), [](const Goal& goal) {
    return goal.status == "active" || goal.status == "paused" || goal.status == "blocked";
  });
}

}  // namespace kestrova::core
