#include <kestrova/core/thread_attention.hpp>

#include "row_fields.hpp"

#include <utility>

namespace kestrova::core {
namespace {

StoreResult<void> read_attention(const Row& row, ThreadAttention& attention) {
  return RowFields(row)
      .text(0, attention.thread_id)
      .text(1, attention.run_id)
      .flag(2, attention.needs_input)
      .flag(3, attention.unread)
      .done();
}

}  // namespace

StoreResult<void> thread_attention_states_into(Connection& connection,
                                              std::vector<ThreadAttention>& states) {
  // The latest run of a thread is its newest that no edit replaced; an
  // answered question has become a follow-up with the question's id. Each
  // thread's latest run is found from the thread, among its runs in the
  // thread's index, against the edits of that thread only (an edit replaces
  // a run of its own thread), newest first, so that only the runs an edit
  // replaced are passed over. It is found once per thread, in `l`: were the
  // subquery part of the join to the run's row (SQLite flattens `l` into the
  // outer query unless its LIMIT keeps it apart), it would run again for
  // every run of the thread, and the more runs a thread has, the more often.
  // The questions are looked for only in a run that is running: SQLite would
  // evaluate an EXISTS beside a false AND for every thread, reading the tool
  // calls of every thread's latest run. The latest run's own columns come
  // from the thread's entries in an index that holds them (its rowid is not
  // looked up in the table), and the read receipt (at most one per thread)
  // from an index of both its columns, joined rather than asked for in a
  // subquery that would open its cursor again for every thread: the sidebar
  // reads no row of the runs table at all.
  constexpr std::string_view sql = R"sql(
SELECT r.thread_id,r.id,
  CASE WHEN r.status<>'running' THEN 0 ELSE EXISTS(
    SELECT 1 FROM tool_calls t,json_each(t.result,'$.questions') q
    WHERE t.run_id=r.id AND t.name IN (?1,?2) AND COALESCE(json_extract(t.result,'$.resolved'),0)=0
      AND NOT EXISTS(SELECT 1 FROM followups f WHERE f.id=json_extract(q.value,'$.id'))
  ) END,
  r.status NOT IN ('queued','running','cancelling') AND seen.run_id IS NOT r.id
FROM (SELECT th.id AS thread_id,(
    SELECT latest.rowid FROM runs latest WHERE latest.thread_id=th.id
      AND NOT EXISTS(SELECT 1 FROM thread_edits e CROSS JOIN runs old ON old.id=e.old_run_id
                     WHERE e.thread_id=th.id AND old.rowid=latest.rowid)
    ORDER BY latest.rowid DESC LIMIT 1) AS run_rowid
  FROM threads th WHERE th.deleted_at IS NULL AND NOT th.archived LIMIT -1) l
CROSS JOIN runs r INDEXED BY kestrova_runs_thread_state ON r.thread_id=l.thread_id AND +r.rowid=l.run_rowid
LEFT JOIN thread_read_receipts seen INDEXED BY kestrova_read_receipts_covering
  ON seen.thread_id=r.thread_id)sql";
  const std::size_t before = states.size();
  auto read = connection.query_into(sql, states, read_attention, kAsyncQuestionTool, kQuestionTool);
  if (!read) states.resize(before);
  return read;
}

StoreResult<std::vector<ThreadAttention>> thread_attention_states(Connection& connection) {
  std::vector<ThreadAttention> states;
  if (auto read = thread_attention_states_into(connection, states); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return states;
}

}  // namespace kestrova::core
