/*
 * Assembles the reading view of a conversation, joining what is frozen under the thread with the
 * thread's own live rows. load_frozen_view reads the thread and its outline, takes the outline's
 * last run with its question calls, then adds the fork origin, goals, revision and pending
 * follow-ups. The outline has to come early because the newest run, the view order, the goal
 * sources and the origin's message count are taken from its entries. A failed read ends the load
 * with its error, so no partial view is returned.
 */
#include <kestrova/core/reading.hpp>

#include <kestrova/core/catalog.hpp>
#include <kestrova/core/followups.hpp>
#include <kestrova/core/goals.hpp>
#include <kestrova/core/questions.hpp>
#include <kestrova/core/reading_queries.hpp>
#include <kestrova/core/runs.hpp>
#include <kestrova/core/thread_history.hpp>

#include "row_fields.hpp"

#include <iterator>
#include <utility>

namespace kestrova::core::reading {
namespace {

struct ForkLink {
  std::string parent_id;
  std::string parent_title;
};

// Reads by position, so the query must select parent_id first and parent_title second.
StoreResult<ForkLink> fork_link_from_row(const Row& row) {
  ForkLink link;
  return RowFields(row).text(0, link.parent_id).text(1, link.parent_title).result(std::move(link));
}

// The run of the outline's last entry: from the frozen page form when the
// run is frozen under the thread, else the live row.
StoreResult<Run> newest_run(Connection& db, std::string_view thread_id, std::string_view run_id) {
  auto frozen = db.query_optional(
      "SELECT json_extract(body,'$.run') FROM reading_frozen WHERE thread_id=?1 AND run_id=?2",
      [](const Row& row) { return row.optional_text(0); }, thread_id, run_id);
  if (!frozen) return std::unexpected(std::move(frozen.error()));
  // A missing row and a body without a run both fall through to the live row. The three
  // dereferences unwrap the store result, the row and the nullable column.
  if (*frozen && **frozen) return read_stored<Run>(***frozen);
  return load_run_row(db, run_id);
}

// The question calls of the thread's own run, whole and with their state.
StoreResult<std::vector<ToolCall>> question_calls(Connection& db, std::string_view run_id) {
  // The short form is enough: tool_calls_for_reading keeps question calls whole even then, and the
  // shortened calls of other tools are dropped next.
  auto calls = tool_calls_for_reading(db, run_id, false);
  if (!calls) return calls;
  std::erase_if(*calls, [](const ToolCall& call) { return !is_question_tool(call.name); });
  return calls;
}

}  // namespace

StoreResult<ReadingOutline> load_frozen_view(Store& store, std::string_view thread_id) {
  Connection& db = store.connection();
  ReadingOutline view;
  Conversation& state = view.state;

  auto thread = load_thread(db, thread_id);
  if (!thread) return std::unexpected(std::move(thread.error()));
  state.thread = std::move(*thread);

  auto entries = reading_outline(store, thread_id);
  if (!entries) return std::unexpected(std::move(entries.error()));
  view.entries = std::move(*entries);

  // With an empty outline the view simply has no run and no tools.
  if (!view.entries.empty()) {
    auto run = newest_run(db, thread_id, view.entries.back().id);
    if (!run) return std::unexpected(std::move(run.error()));
    // A frozen run carries the thread id of an ancestor and brings no tools.
    if (run->thread_id == thread_id) {
      auto tools = question_calls(db, run->id);
      if (!tools) return std::unexpected(std::move(tools.error()));
      state.tools = std::move(*tools);
    }
    // The run is moved only here, after its id and thread id have been used.
    state.runs.push_back(std::move(*run));
  }

  auto link = db.query_optional("SELECT parent_id,parent_title FROM thread_forks WHERE thread_id=?1",
                                fork_link_from_row, thread_id);
  if (!link) return std::unexpected(std::move(link.error()));
  auto frozen_ids = db.query_all("SELECT run_id FROM reading_frozen WHERE thread_id=?1",
                                 [](const Row& row) { return row.text(0); }, thread_id);
  if (!frozen_ids) return std::unexpected(std::move(frozen_ids.error()));
  // Only a thread with a fork link gets an origin. The frozen ids become a set because fork_origin
  // tests each entry against them.
  if (*link) {
    const std::set<std::string> frozen(std::make_move_iterator(frozen_ids->begin()),
                                       std::make_move_iterator(frozen_ids->end()));
    state.origin = fork_origin(store, view.entries, frozen, (*link)->parent_id, (*link)->parent_title);
  }

  view.order.reserve(view.entries.size());
  for (const ReadingEntry& entry : view.entries) view.order.push_back(entry.id);
  // The runs of the view, of any thread, from which a goal started.
  auto sources = goals::goal_sources_by_id(db, view.order);
  if (!sources) return std::unexpected(std::move(sources.error()));
  state.goal_sources = std::move(*sources);

  auto own_goals = thread_goals(db, thread_id);
  if (!own_goals) return std::unexpected(std::move(own_goals.error()));
  auto frozen_text = frozen_goals(store, thread_id);
  if (!frozen_text) return std::unexpected(std::move(frozen_text.error()));
  // Frozen goals go in first and the thread's own goals are appended after them, so the order of
  // these two steps sets the order of the list.
  if (*frozen_text) {
    auto frozen = read_stored<std::vector<Goal>>(**frozen_text);
    if (!frozen) return std::unexpected(std::move(frozen.error()));
    state.goals = std::move(*frozen);
  }
  state.goals.insert(state.goals.end(), std::make_move_iterator(own_goals->begin()),
                     std::make_move_iterator(own_goals->end()));

  auto revision = store.metadata_revision();
  if (!revision) return std::unexpected(std::move(revision.error()));
  state.revision = *revision;

  auto followups = pending_followups(db, thread_id);
  if (!followups) return std::unexpected(std::move(followups.error()));
  state.followups = std::move(*followups);
  return view;
}

// Builds the full view and keeps only its run, so it costs as much as load_frozen_view and fails
// wherever that fails. An empty outline gives an empty optional, not an error.
StoreResult<std::optional<Run>> load_frozen_view_entry(Store& store, std::string_view thread_id) {
  auto view = load_frozen_view(store, thread_id);
  if (!view) return std::unexpected(std::move(view.error()));
  if (view->state.runs.empty()) return std::optional<Run>();
  return std::optional<Run>(std::move(view->state.runs.back()));
}

// The message count covers frozen entries only: with entries of 2, 3 and 1 messages, the first two
// frozen, it is 5.
ConversationOrigin fork_origin(Store& store, const std::vector<ReadingEntry>& entries,
                               const std::set<std::string>& frozen_run_ids,
                               std::string_view parent_id, std::string_view parent_title) {
  ConversationOrigin origin;
  origin.thread_id = std::string(parent_id);
  origin.title = fork_origin_title(store.connection(), parent_id, parent_title);
  for (const ReadingEntry& entry : entries) {
    if (frozen_run_ids.contains(entry.id)) origin.message_count += entry.messages.size();
  }
  return origin;
}

// Returns the goals as unparsed JSON text, which load_frozen_view reads. A missing row and a null
// column both come back as an empty optional, so callers cannot tell them apart.
StoreResult<std::optional<std::string>> frozen_goals(Store& store, std::string_view thread_id) {
  auto goals = store.connection().query_optional(
      "SELECT goals FROM reading_frozen_meta WHERE thread_id=?1",
      [](const Row& row) { return row.optional_text(0); }, thread_id);
  if (!goals) return std::unexpected(std::move(goals.error()));
  if (!*goals) return std::optional<std::string>();
  return std::move(**goals);
}

}  // namespace kestrova::core::reading
