/*
 * Stores the pieces of a run's conversation as rows keyed by run and source id, and reads them
 * back in sequence. Streamed items enter through upsert_conversation_item and tool calls through
 * ensure_tool_item; both take the next number of the same per-run sequence, so the order is that
 * of first appearance. A streaming row ends as "completed" through the upsert or as "interrupted"
 * through interrupt_streaming_items, and the upsert does not change it after that. Changes to
 * message items also rebuild the run's assistant message, in the same transaction.
 */
#include <kestrova/core/conversation_items.hpp>

#include <kestrova/base/text.hpp>
#include <kestrova/core/followup_inputs.hpp>
#include <kestrova/core/run_continuation.hpp>
#include <kestrova/core/runs.hpp>

#include "row_fields.hpp"

#include <limits>

namespace kestrova::core {
namespace {

// The order is bound to positions 0 to 8 in read_conversation_item_row; change both together.
// source_id is left out, so a ConversationItem does not carry it.
constexpr std::string_view kItemColumns =
    "id,run_id,sequence,kind,phase,content,status,tool_call_id,revision";

// "tool" is refused here because those rows come from ensure_tool_item. A missing phase is valid
// for each kind, and a summary must not have one.
StoreResult<void> check_kind_and_phase(const StreamedItem& item) {
  const bool known_kind = item.kind == "summary" || item.kind == "message" || item.kind == "user";
  const bool known_phase =
      !item.phase || *item.phase == "final_answer" || *item.phase == "commentary";
  if (!known_kind || !known_phase || (item.kind == "summary" && item.phase)) {
    return std::unexpected(StoreError::message("对话条目类型无效"));
  }
  return {};
}

// The status is optional because ensure_tool_item inserts its rows without one.
struct ExistingItem {
  std::string kind;
  std::optional<std::string> status;
};

// The content bytes of the run's items other than `source_id`, plus `added`;
// saturates instead of overflowing.
StoreResult<std::int64_t> run_content_bytes(Connection& connection, std::string_view run_id,
                                            std::string_view source_id, std::size_t added) {
  // The cast makes length count bytes, where text would count characters. The item itself is left
  // out because its content is replaced, not added to: with 300 bytes in the others and an item
  // growing from 50 to 80, the total is 380. COALESCE covers a run with no other item, where SUM
  // is NULL.
  auto others = connection.query_row(
      "SELECT COALESCE(SUM(length(CAST(content AS BLOB))),0) FROM conversation_items "
      "WHERE run_id=?1 AND source_id!=?2",
      [](const Row& row) { return row.integer(0); }, run_id, source_id);
  if (!others) return others;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Compared by subtraction before anything is added, since the sum itself could overflow.
  if (added > static_cast<std::uint64_t>(kMax - *others)) return kMax;
  return *others + static_cast<std::int64_t>(added);
}

// Rewrites the run's assistant message as its message items joined by a blank
// line, in sequence order, inside SQLite: the items are not read back. The
// inner query walks the items by the (run_id, sequence) index, in sequence
// order, and group_concat joins them in the order it is given them.
StoreResult<void> rewrite_assistant_message(Connection& connection, std::string_view run_id) {
  // group_concat over no rows is NULL, so COALESCE leaves an empty text when the run has no
  // message item.
  auto updated = connection.execute(
      "UPDATE messages SET content=COALESCE((SELECT group_concat(content,char(10,10)) FROM "
      "(SELECT content FROM conversation_items WHERE run_id=?1 AND kind='message' ORDER BY sequence)),'') "
      "WHERE run_id=?1 AND role='assistant'",
      run_id);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

}  // namespace

// Fills an item the caller owns, the form query_into needs to build list entries in place;
// conversation_item_from_row wraps it to return a value.
StoreResult<void> read_conversation_item_row(const Row& row, ConversationItem& item) {
  return RowFields(row)
      .text(0, item.id)
      .text(1, item.run_id)
      .integer(2, item.sequence)
      .text(3, item.kind)
      .optional_text(4, item.phase)
      .text(5, item.content)
      .optional_text(6, item.status)
      .optional_text(7, item.tool_call_id)
      .integer(8, item.revision)
      .done();
}

StoreResult<ConversationItem> conversation_item_from_row(const Row& row) {
  ConversationItem item;
  if (auto read = read_conversation_item_row(row, item); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return item;
}

// True means that something was written and the store revision rose. False is a quiet no-op: the
// run is no longer active, the item is no longer streaming, or nothing differs. Invalid input, a
// foreign turn and an exceeded budget are errors.
StoreResult<bool> upsert_conversation_item(Store& store, std::string_view run_id,
                                           std::string_view turn_id, const StreamedItem& item) {
  if (auto valid = validate_text(item.source_id, base::text_limits::kSourceId); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (auto valid = check_kind_and_phase(item); !valid) return std::unexpected(valid.error());

  Connection& db = store.connection();
  // Only the run's status matters here: the whole row (its profile parsed as
  // JSON) is not read for every streamed change.
  auto status_of_run = db.query_optional(
      "SELECT status FROM runs WHERE id=?1",
      [](const Row& row) -> StoreResult<RunStatus> {
        RunStatus found{};
        return RowFields(row).spelling(0, found).result(found);
      },
      run_id);
  if (!status_of_run) return std::unexpected(std::move(status_of_run.error()));
  if (!*status_of_run) return std::unexpected(StoreError::message("执行记录不存在"));
  // A change that arrives after the run ended is expected while streaming, so it is dropped
  // without an error.
  if (!is_active(**status_of_run)) return false;
  auto turn = current_engine_turn(db, run_id);
  if (!turn) return std::unexpected(std::move(turn.error()));
  // A run with no current turn refuses the item just as a different turn does.
  if (!*turn || **turn != turn_id) {
    return std::unexpected(StoreError::message("对话条目不属于当前执行"));
  }

  // Every early return below, false or an error, rolls the transaction back.
  auto transaction = Transaction::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));

  auto existing = db.query_optional(
      "SELECT kind,status FROM conversation_items WHERE run_id=?1 AND source_id=?2",
      [](const Row& row) -> StoreResult<ExistingItem> {
        ExistingItem found;
        return RowFields(row).text(0, found.kind).optional_text(1, found.status).result(found);
      },
      run_id, item.source_id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) {
    if ((*existing)->kind != item.kind) {
      return std::unexpected(StoreError::message("对话条目类型不能改变"));
    }
    // Only a streaming item takes changes, so a late partial text cannot overwrite a completed or
    // interrupted one.
    if ((*existing)->status != "streaming") return false;
  }

  auto total = run_content_bytes(db, run_id, item.source_id, item.content.size());
  if (!total) return std::unexpected(std::move(total.error()));
  // Tested before the write and against the whole run, so a refused item leaves the stored content
  // as it was.
  if (*total > kRunContentBudget) return std::unexpected(StoreError::message("回复超出保存上限"));

  const std::string_view status = item.completed ? "completed" : "streaming";
  // A known item is updated in place (its id and sequence stay); only a new
  // one gets an id and the next sequence.
  auto written =
      *existing
          ? db.execute("UPDATE conversation_items SET phase=?3,content=?4,status=?5,revision=revision+1 "
                       "WHERE run_id=?1 AND source_id=?2 AND "
                       "(phase IS NOT ?3 OR content!=?4 OR status!=?5)",
                       run_id, item.source_id, item.phase, item.content, status)
          : db.execute(
                "INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,phase,content,status,"
                "revision) VALUES(?1,?2,?3,(SELECT COALESCE(MAX(sequence),0)+1 FROM conversation_items "
                "WHERE run_id=?2),?4,?5,?6,?7,1)",
                new_id(), run_id, item.source_id, item.kind, item.phase, item.content, status);
  if (!written) return std::unexpected(std::move(written.error()));
  // The update matches no row when phase, content and status are all the same, so a repeated item
  // costs no revision. Phase is compared with IS NOT because != against NULL is never true and
  // would miss a phase being added or removed.
  if (*written == 0) return false;

  // Runs on each written change, not just on completion, so the assistant message follows the
  // partial text. Summary and user items are not part of it.
  if (item.kind == "message") {
    if (auto rewritten = rewrite_assistant_message(db, run_id); !rewritten) {
      return std::unexpected(std::move(rewritten.error()));
    }
  }
  // Bumped before the commit, so that the new revision and the new content become visible
  // together.
  if (auto bumped = Store::bump_revision(db); !bumped) return std::unexpected(bumped.error());
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  return true;
}

// The content stays empty; tool_call_id links the row to its call. Store revision and transaction
// are left to the caller.
StoreResult<void> ensure_tool_item(Connection& connection, const ToolCall& call) {
  // The sequence is computed inside the insert: a run without items gets 0+1=1, one whose highest
  // is 4 gets 5. A repeated call keeps the row's id and place and only raises its revision.
  auto written = connection.execute(
      "INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,content,tool_call_id,revision) "
      "VALUES(?1,?2,?3,(SELECT COALESCE(MAX(sequence),0)+1 FROM conversation_items WHERE run_id=?2),"
      "'tool','',?4,1) "
      "ON CONFLICT(run_id,source_id) DO UPDATE SET revision=conversation_items.revision+1",
      new_id(), call.run_id, "tool/" + call.call_id, call.call_id);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// Returns the number of items changed. The run must already be stored with an ended status: items
// of a queued, running or cancelling run are left streaming. The store revision is not bumped
// here.
StoreResult<std::int64_t> interrupt_streaming_items(Connection& connection,
                                                    std::optional<std::string_view> run_id) {
  // One run's items are found through the run's index and its status by its
  // id, so that ending a turn reads nothing of the rest of the history. The
  // sweep over every run (once, when the store opens) reads the items in
  // table order and looks up the run only of those still streaming, instead
  // of visiting every item of every ended run through the index.
  if (run_id) {
    return connection.execute(
        "UPDATE conversation_items SET status='interrupted',revision=revision+1 WHERE run_id=?1 "
        "AND status='streaming' AND (SELECT status FROM runs WHERE id=?1) NOT IN "
        "('queued','running','cancelling')",
        *run_id);
  }
  return connection.execute(
      "UPDATE conversation_items SET status='interrupted',revision=revision+1 WHERE status='streaming' "
      "AND (SELECT status FROM runs WHERE id=conversation_items.run_id) NOT IN "
      "('queued','running','cancelling')");
}

// Items are grouped by run and ordered within each; the groups follow the run id, and nothing here
// sorts them by creation time.
StoreResult<std::vector<ConversationItem>> thread_items(Connection& connection,
                                                        std::string_view thread_id) {
  static const std::string sql =
      "SELECT " + std::string(kItemColumns) +
      " FROM conversation_items WHERE run_id IN (SELECT id FROM runs WHERE thread_id=?1) "
      "ORDER BY run_id,sequence";
  std::vector<ConversationItem> items;
  if (auto read = connection.query_into(sql, items, read_conversation_item_row, thread_id); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return items;
}

// Takes the first non-blank final_answer message; failing that, and only for a succeeded run, the
// last non-blank message that is not commentary; otherwise 0, which no item has because sequences
// start at 1. With messages 2 (commentary), 4 and 6 (no phase), a succeeded run gives 6 and a
// failed one 0; if 4 were final_answer, both give 4.
StoreResult<std::int64_t> first_final_answer_sequence(Store& store, const Run& run) {
  return store.connection().query_row(
      "SELECT COALESCE((SELECT MIN(sequence) FROM conversation_items WHERE run_id=?1 AND "
      "kind='message' AND phase='final_answer' AND trim(content)!=''),CASE WHEN ?2 THEN "
      "(SELECT MAX(sequence) FROM conversation_items WHERE run_id=?1 AND kind='message' AND "
      "(phase IS NULL OR phase!='commentary') AND trim(content)!='') END,0)",
      [](const Row& row) { return row.integer(0); }, run.id, run.status == RunStatus::succeeded);
}

StoreResult<bool> has_earlier_tool_or_user_item(Connection& connection, std::string_view run_id,
                                                std::int64_t sequence) {
  // The comparison is strict, so the item at `sequence` does not count itself. Summaries are
  // ignored, while commentary messages count. The character list strips tabs and line breaks too,
  // where a plain trim strips only spaces.
  return connection.query_row(
      "SELECT EXISTS(SELECT 1 FROM conversation_items WHERE run_id=?1 AND sequence<?2 AND "
      "(kind IN ('tool','user') OR (kind='message' AND trim(content,char(9,10,11,12,13,32))!='')))",
      [](const Row& row) { return row.flag(0); }, run_id, sequence);
}

StoreResult<std::optional<std::string>> user_item_followup(Store& store, std::string_view run_id,
                                                           std::string_view item_id) {
  constexpr std::string_view kPrefix = "followup/";
  auto source = store.connection().query_row(
      "SELECT source_id FROM conversation_items WHERE id=?1 AND run_id=?2 AND kind='user'",
      [](const Row& row) { return row.text(0); }, item_id, run_id);
  // No matching row means the item is unknown, belongs to another run or is not a user item; this
  // gets its own message, and other database errors pass through unchanged.
  if (!source && source.error().is_no_rows()) return std::unexpected(StoreError::message(kUserItemMissingMessage));
  if (!source) return std::unexpected(std::move(source.error()));
  // A user item that did not come from a follow-up is valid and gives an empty optional.
  // "followup/abc" gives "abc".
  if (!source->starts_with(kPrefix)) return std::optional<std::string>();
  return std::optional<std::string>(source->substr(kPrefix.size()));
}

StoreResult<std::vector<DraftAttachment>> user_item_source(Store& store, std::string_view run_id,
                                                           std::string_view item_id) {
  auto followup = user_item_followup(store, run_id, item_id);
  if (!followup) return std::unexpected(std::move(followup.error()));
  // No follow-up means an empty list, not an error.
  if (!*followup) return std::vector<DraftAttachment>();
  return followup_attachments(store, **followup);
}

}  // namespace kestrova::core
