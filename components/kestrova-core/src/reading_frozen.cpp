/*
 * Stores a conversation's history as JSON rows, so that its runs can be read without rebuilding
 * them. freeze_history writes the goals once per thread and then, run by run, three forms of one
 * chunk: an outline entry, a reduced page body and the full detail. backfill does this for forks
 * whose history has runs but which have no frozen row yet, within one transaction. The position of
 * a run in the history becomes the ordinal by which reading_outline sorts.
 */
#include <kestrova/core/reading_frozen.hpp>

#include <kestrova/base/json.hpp>
#include <kestrova/core/reading_model.hpp>
#include <kestrova/core/records/reading.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::core::reading_frozen {
namespace {

// The complete chunk of `run` within the history, at the frozen version 1.
ReadingChunk full_chunk(const Conversation& history, const Run& run) {
  ReadingChunk chunk;
  chunk.version = 1;
  chunk.run = run;
  chunk.messages = reading_model::run_messages(history.messages, run.id);
  chunk.items = reading_model::run_items(history.items, run.id);
  chunk.item_order.reserve(chunk.items.size());
  for (const ConversationItem& item : chunk.items) chunk.item_order.push_back(item.id);
  chunk.tools = reading_model::run_tool_calls(history.tools, run.id);
  return chunk;
}

// A fork waiting for its frozen rows; `history` is none when the stored text
// cannot be read as text at all.
struct PendingFork {
  std::string thread_id;
  std::optional<std::string> history;
};

StoreResult<PendingFork> pending_fork_from_row(const Row& row) {
  auto thread_id = row.text(0);
  if (!thread_id) return std::unexpected(std::move(thread_id.error()));
  // A history that fails to read becomes an empty optional and its error is dropped, while a
  // failing thread_id is returned as the row's error.
  auto history = row.text(1);
  return PendingFork{std::move(*thread_id),
                     history ? std::optional<std::string>(std::move(*history)) : std::nullopt};
}

}  // namespace

// Opens no transaction of its own: a failure partway returns with the earlier rows already
// written, so the caller should hold one, as backfill does.
StoreResult<void> freeze_history(Connection& db, std::string_view thread_id,
                                 const Conversation& history) {
  if (auto goals = db.execute("INSERT OR REPLACE INTO reading_frozen_meta VALUES(?1,?2)", thread_id,
                              base::json::to_string(history.goals));
      !goals) {
    return std::unexpected(std::move(goals.error()));
  }
  std::int64_t ordinal = 0;
  for (const Run& run : history.runs) {
    ReadingChunk detail = full_chunk(history, run);
    const std::string outline = base::json::to_string(reading_model::outline_entry(detail));
    // page_chunk takes its argument by value and trims that copy, so detail is still complete when
    // it is stored as the last value.
    const std::string body = base::json::to_string(reading_model::page_chunk(detail));
    if (auto row = db.execute("INSERT OR REPLACE INTO reading_frozen VALUES(?1,?2,?3,?4,?5,?6)",
                              thread_id, run.id, ordinal, outline, body,
                              base::json::to_string(detail));
        !row) {
      return std::unexpected(std::move(row.error()));
    }
    ++ordinal;
  }
  return {};
}

StoreResult<void> backfill(Connection& db) {
  return in_transaction(db, [&]() -> StoreResult<void> {
    // json_valid first: json_array_length over a history that is not JSON
    // would fail the whole statement, and with it every open.
    auto forks = db.query_all(
        "SELECT thread_id,history FROM thread_forks f WHERE NOT EXISTS(SELECT 1 FROM "
        "reading_frozen r WHERE r.thread_id=f.thread_id) AND CASE WHEN json_valid(history) THEN "
        "json_array_length(history,'$.runs') END>0",
        pending_fork_from_row);
    if (!forks) return std::unexpected(std::move(forks.error()));
    for (const PendingFork& fork : *forks) {
      if (!fork.history) continue;
      auto history = base::json::read<Conversation>(*fork.history);
      // Valid JSON that does not fit Conversation is passed over so that the other forks still get
      // their rows. It gains no row itself and stays a candidate for the next call.
      if (!history) continue;
      if (auto frozen = freeze_history(db, fork.thread_id, *history); !frozen) return frozen;
    }
    return {};
  });
}

}  // namespace kestrova::core::reading_frozen
