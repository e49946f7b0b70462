/*
 * Answers reading requests for a thread by joining two sources: rows frozen as JSON, and live runs
 * assembled from their tables. reading_outline lists the runs with their versions and message
 * previews, frozen ones first. read_reading_chunks compares those versions with the client's and
 * loads what differs until a size budget is spent, while read_reading_detail loads one run in
 * full. Both look the run up in the outline before calling load_chunk, so a run replaced by an
 * edit counts as gone. load_chunk tries the frozen row first and builds a live chunk only when
 * there is none.
 */
#include <kestrova/core/reading_queries.hpp>

#include <kestrova/core/catalog.hpp>
#include <kestrova/core/conversation_items.hpp>
#include <kestrova/core/questions.hpp>
#include <kestrova/core/reading_model.hpp>
#include <kestrova/core/runs.hpp>

#include "row_fields.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kestrova::core {
namespace {

struct LiveRun {
  std::string id;
  std::int64_t version = 0;
};

StoreResult<LiveRun> live_run_from_row(const Row& row) {
  LiveRun run;
  return RowFields(row).text(0, run.id).integer(1, run.version).result(std::move(run));
}

// A row of "id,role,preview,bytes" of the messages of `run_id`.
StoreResult<ReadingMessage> preview_from_row(const Row& row, std::string_view run_id) {
  ReadingMessage message;
  message.run_id = std::string(run_id);
  std::int64_t bytes = 0;
  auto mapped = RowFields(row)
                    .text(0, message.id)
                    .text(1, message.role)
                    .text(2, message.preview)
                    .integer(3, bytes)
                    .result(std::move(message));
  // Set after the mapping because the column is read as a signed integer. It is the size of the
  // whole content, not of the preview: 500 characters of two bytes each give a preview of 180
  // characters and 1000 bytes.
  if (mapped) mapped->bytes = static_cast<std::uint64_t>(bytes);
  return mapped;
}

// The previews of the run's messages, on the statement prepared once for the
// whole outline.
StoreResult<std::vector<ReadingMessage>> run_previews(Statement& previews, std::string_view run_id) {
  const std::array<SqlValue, 1> values{SqlValue(run_id)};
  // SQLite refuses to bind to a statement that has been stepped and not reset, so each way out
  // after this point resets it for the next run.
  if (auto bound = previews.bind(values); !bound) return std::unexpected(std::move(bound.error()));
  std::vector<ReadingMessage> messages;
  for (;;) {
    auto has_row = previews.step();
    if (!has_row) {
      previews.reset();
      return std::unexpected(std::move(has_row.error()));
    }
    if (!*has_row) break;
    auto message = preview_from_row(previews.row(), run_id);
    if (!message) {
      previews.reset();
      return std::unexpected(std::move(message.error()));
    }
    messages.push_back(std::move(*message));
  }
  previews.reset();
  return messages;
}

StoreResult<ReadingChunk> frozen_chunk(Connection& db, std::string_view thread_id,
                                       std::string_view run_id, const std::string& text) {
  // `text` is either the stored body or the stored detail. Both parse as a ReadingChunk, and the
  // rest applies only if the stored flag is set.
  auto chunk = read_stored<ReadingChunk>(text);
  if (!chunk) return chunk;
  // A stored false is taken as it is; only a true is checked again, so this function can clear the
  // flag but never raise it.
  if (!chunk->process_deferred) return chunk;
  // Asked again of the stored detail, before the page's first item.
  const std::int64_t bound = chunk->items.empty() ? 0 : chunk->items.front().sequence;
  auto deferred = db.query_row(
      "SELECT EXISTS(SELECT 1 FROM reading_frozen f,json_each(f.detail,'$.items') i WHERE "
      "f.thread_id=?1 AND f.run_id=?2 AND json_extract(i.value,'$.sequence')<?3 AND "
      "(json_extract(i.value,'$.kind') IN ('tool','user') OR (json_extract(i.value,'$.kind')="
      "'message' AND trim(json_extract(i.value,'$.content'),char(9,10,11,12,13,32))!='')))",
      [](const Row& row) { return row.flag(0); }, thread_id, run_id, bound);
  if (!deferred) return std::unexpected(std::move(deferred.error()));
  chunk->process_deferred = *deferred;
  return chunk;
}

// The live counterpart of full_chunk and page_chunk: `detail` chooses between the complete run and
// the page form, and the queries do the trimming, so that left-out text is not loaded.
StoreResult<ReadingChunk> live_chunk(Store& store, const ReadingEntry& entry, bool detail) {
  Connection& db = store.connection();
  ReadingChunk chunk;
  auto run = load_run_row(db, entry.id);
  if (!run) return std::unexpected(std::move(run.error()));
  chunk.run = std::move(*run);

  // User messages of a goal continuation run are left out, as they are in the outline's previews.
  // The two conditions must agree, or outline and chunk would list different messages.
  auto messages = db.query_all(
      "SELECT id,run_id,role,CASE WHEN role='assistant' AND ?2=1 AND ?3=0 THEN '' ELSE content "
      "END,partial FROM messages WHERE run_id=?1 AND NOT(role='user' AND EXISTS(SELECT 1 FROM "
      "goal_runs g WHERE g.run_id=messages.run_id AND g.continuation=1)) ORDER BY sequence",
      message_from_row, entry.id, chunk.run.content_schema, detail ? 1 : 0);
  if (!messages) return std::unexpected(std::move(messages.error()));
  chunk.messages = std::move(*messages);

  // Zero means no cut, so the item query below returns the run from its beginning. That holds for
  // details and for runs that have not ended.
  std::int64_t start = 0;
  if (!detail && is_terminal(chunk.run.status)) {
    auto found = first_final_answer_sequence(store, chunk.run);
    if (!found) return std::unexpected(std::move(found.error()));
    start = *found;
  }
  auto items = db.query_all(
      "SELECT id,run_id,sequence,kind,phase,content,status,tool_call_id,revision FROM "
      "conversation_items WHERE run_id=?1 AND sequence>=?2 ORDER BY sequence",
      conversation_item_from_row, entry.id, start);
  if (!items) return std::unexpected(std::move(items.error()));
  chunk.items = std::move(*items);

  auto tools = tool_calls_for_reading(db, entry.id, detail);
  if (!tools) return std::unexpected(std::move(tools.error()));
  chunk.tools = std::move(*tools);

  // Relies on sequences starting at 1: an answer at 0 or 1 then has nothing before it, and the
  // extra query is spared.
  if (start >= 2) {
    auto deferred = has_earlier_tool_or_user_item(db, entry.id, start);
    if (!deferred) return std::unexpected(std::move(deferred.error()));
    chunk.process_deferred = *deferred;
  }
  chunk.item_order.reserve(chunk.items.size());
  for (const ConversationItem& item : chunk.items) chunk.item_order.push_back(item.id);
  chunk.version = entry.version;
  // Set for each page load, even for a run without tool calls, whereas page_chunk sets it only
  // once it has reduced a call.
  chunk.tools_deferred = !detail;
  return chunk;
}

// The pointer leads into `outline`, so the vector must stay alive and unchanged while it is used.
// The first match wins, which favours frozen entries, as load_chunk does.
const ReadingEntry* find_entry(const std::vector<ReadingEntry>& outline, std::string_view run_id) {
  const auto found = std::find_if(outline.begin(), outline.end(),
                                  [&](const ReadingEntry& entry) { return entry.id == run_id; });
  return found == outline.end() ? nullptr : &*found;
}

// Drops the items the client holds at their current revision.
void remove_held_items(std::vector<ConversationItem>& items, const std::vector<ReadingItemVersion>& held) {
  // Both id and revision must match. If the client holds a at 2 and b at 1, and the chunk has a at
  // 2, b at 3 and c at 1, then b and c remain. item_order is left alone and still names a, b and
  // c, so the client can put held items in place.
  std::erase_if(items, [&](const ConversationItem& item) {
    return std::any_of(held.begin(), held.end(), [&](const ReadingItemVersion& version) {
      return version.id == item.id && version.revision == item.revision;
    });
  });
}

}  // namespace

StoreResult<std::vector<ReadingEntry>> reading_outline(Store& store, std::string_view thread_id) {
  Connection& db = store.connection();
  auto frozen = db.query_all(
      "SELECT outline FROM reading_frozen WHERE thread_id=?1 AND run_id NOT IN (SELECT old_run_id "
      "FROM thread_edits WHERE thread_id=?1) ORDER BY ordinal",
      [](const Row& row) { return row.text(0); }, thread_id);
  if (!frozen) return std::unexpected(std::move(frozen.error()));
  std::vector<ReadingEntry> entries;
  for (const std::string& text : *frozen) {
    auto entry = read_stored<ReadingEntry>(text);
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }

  // The join drops runs that have no row in reading_versions, since an entry without a version
  // could not be compared with the client's.
  auto live = db.query_all(
      "SELECT r.id,v.version FROM runs r JOIN reading_versions v ON v.run_id=r.id WHERE "
      "r.thread_id=?1 AND r.id NOT IN (SELECT old_run_id FROM thread_edits WHERE thread_id=?1) "
      "ORDER BY r.rowid",
      live_run_from_row, thread_id);
  if (!live) return std::unexpected(std::move(live.error()));
  if (live->empty()) return entries;
  // Prepared once and bound anew for each run. The early return above spares this for a thread
  // with frozen runs only.
  auto previews = db.prepare(
      "SELECT id,role,substr(content,1,180),length(CAST(content AS BLOB)) FROM messages WHERE "
      "run_id=?1 AND NOT(role='user' AND EXISTS(SELECT 1 FROM goal_runs g WHERE "
      "g.run_id=messages.run_id AND g.continuation=1)) ORDER BY sequence");
  if (!previews) return std::unexpected(std::move(previews.error()));
  for (LiveRun& run : *live) {
    auto messages = run_previews(*previews, run.id);
    if (!messages) return std::unexpected(std::move(messages.error()));
    // run.id is moved from here, so the previews have to be read before this line.
    entries.push_back(ReadingEntry{std::move(run.id), run.version, std::move(*messages)});
  }
  return entries;
}

StoreResult<ReadingPage> read_reading_chunks(Store& store, std::string_view thread_id,
                                             const std::vector<ReadingRequest>& requests) {
  // Loaded only for its error: an unknown thread fails here instead of looking like a thread
  // without runs.
  if (auto thread = load_thread(store.connection(), thread_id); !thread) {
    return std::unexpected(std::move(thread.error()));
  }
  if (requests.size() > kReadingRequestsPerPage) {
    return std::unexpected(StoreError::message(kReadingRequestsLimitMessage));
  }
  auto outline = reading_outline(store, thread_id);
  if (!outline) return std::unexpected(std::move(outline.error()));

  ReadingPage page;
  std::size_t total = 0;
  for (const ReadingRequest& request : requests) {
    const ReadingEntry* entry = find_entry(*outline, request.id);
    // Tested before version and budget, so one vanished run fails the whole request, even if it
    // would only have been put off.
    if (entry == nullptr) return std::unexpected(StoreError::message(kReadingRunGoneMessage));
    // The client is up to date, so the run appears neither among the chunks nor in remaining.
    if (request.version == entry->version) continue;
    // Checked before loading, so the chunk that crosses the budget is still sent and later ones
    // are put off. The first changed run thus gets through whatever its size, and a client that
    // asks again for the remaining ids makes progress.
    if (total > kReadingPageBudget) {
      page.remaining.push_back(request.id);
      continue;
    }
    auto chunk = reading_queries::load_chunk(store, thread_id, *entry, false);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    remove_held_items(chunk->items, request.items);
    // A request that carries a version comes from a client that has had the run before; it gets
    // the chunk without user messages.
    if (request.version) reading_model::remove_user_messages(chunk->messages);
    // Measured after the removals, so held items do not use up the budget.
    total += base::json::to_string(*chunk).size();
    page.chunks.push_back(std::move(*chunk));
  }

  auto revision = store.metadata_revision();
  if (!revision) return std::unexpected(std::move(revision.error()));
  page.revision = *revision;
  return page;
}

StoreResult<ReadingChunk> read_reading_detail(Store& store, std::string_view thread_id,
                                              std::string_view run_id) {
  if (auto thread = load_thread(store.connection(), thread_id); !thread) {
    return std::unexpected(std::move(thread.error()));
  }
  auto outline = reading_outline(store, thread_id);
  if (!outline) return std::unexpected(std::move(outline.error()));
  const ReadingEntry* entry = find_entry(*outline, run_id);
  if (entry == nullptr) return std::unexpected(StoreError::message(kReadingRunGoneMessage));
  return reading_queries::load_chunk(store, thread_id, *entry, true);
}

namespace reading_queries {

StoreResult<ReadingChunk> load_chunk(Store& store, std::string_view thread_id,
                                     const ReadingEntry& entry, bool detail) {
  Connection& db = store.connection();
  // The column is chosen between two fixed statements, never spliced in.
  const std::string_view sql =
      detail ? "SELECT detail FROM reading_frozen WHERE thread_id=?1 AND run_id=?2"
             : "SELECT body FROM reading_frozen WHERE thread_id=?1 AND run_id=?2";
  auto frozen = db.query_optional(sql, [](const Row& row) { return row.text(0); }, thread_id,
                                  entry.id);
  if (!frozen) return std::unexpected(std::move(frozen.error()));
  // Three outcomes are kept apart: a failed query is an error, a found row is parsed, and a
  // missing row means the run is live. A frozen chunk brings its stored version; entry.version is
  // used only on the live path.
  if (*frozen) return frozen_chunk(db, thread_id, entry.id, **frozen);
  return live_chunk(store, entry, detail);
}

}  // namespace reading_queries
}  // namespace kestrova::core
