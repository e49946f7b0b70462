#pragma once

// Conversation items: the ordered pieces of one run's answer as the engine
// produces them (reasoning summaries, assistant messages, placeholders of tool
// calls, user messages that reach a running turn), and the item queries other
// stores use.
//
// Each item is identified within its run by its source key: "<engine turn
// id>/<engine item id>" for engine items, "tool/<call id>" for tool items,
// "followup/<follow-up id>" for the user item that delivers a steered
// follow-up. An item's sequence (its position in the run, from 1) and its id
// never change; its revision starts at 1 and rises at every change. Items
// other than tool items change only while 'streaming'.

#include <kestrova/core/input_attachments.hpp>
#include <kestrova/core/lib.hpp>
#include <kestrova/core/records/conversation_item.hpp>
#include <kestrova/core/records/run.hpp>
#include <kestrova/core/records/tool_call.hpp>
#include <kestrova/core/sqlite.hpp>
#include <kestrova/core/store_error.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::core {

// The most content, in UTF-8 bytes over all items of one run, that the store
// keeps (512 KiB).
inline constexpr std::int64_t kRunContentBudget = 524288;

// One engine item event as the turn execution hands it over.
struct StreamedItem {
  std::string source_id;             // the item's source key
  std::string kind;                  // "summary", "message" or "user"
  std::string content;               // the full current text, not a delta
  std::optional<std::string> phase;  // "final_answer" or "commentary"
  bool completed = false;            // the engine reported the item finished
};

// A row of "id,run_id,sequence,kind,phase,content,status,tool_call_id,revision".
StoreResult<ConversationItem> conversation_item_from_row(const Row& row);
// The same, read into `item` in place (for Connection::query_into).
StoreResult<void> read_conversation_item_row(const Row& row, ConversationItem& item);

// Appends the item the first time its source key is seen in the run and
// updates it while it is still streaming, in one transaction that also keeps
// the run's assistant message equal to its message items joined by "\n\n"
// and raises the change revision. Answers true when a row was inserted or
// changed; false when nothing was written: the run is no longer active, the
// item is final already, or nothing differs. Refuses an item of another turn
// than the run's current one, a change of kind, and content beyond
// kRunContentBudget for the run.
StoreResult<bool> upsert_conversation_item(Store& store, std::string_view run_id,
                                           std::string_view turn_id, const StreamedItem& item);

// Keeps exactly one tool item per tool call: the first call appends it at the
// end of the run (no status, empty content), every later call raises its
// revision. A step of the caller's transaction, after the tool call row is
// written; raises no change revision.
StoreResult<void> ensure_tool_item(Connection& connection, const ToolCall& call);

// Turns the streaming items of ended runs (of `run_id` only, when given) into
// 'interrupted' and answers how many changed. Items of runs still queued,
// running or cancelling are never touched, so end the run first, in the same
// transaction. Raises no change revision.
StoreResult<std::int64_t> interrupt_streaming_items(Connection& connection,
                                                    std::optional<std::string_view> run_id);

// Every item of every run of the thread, ordered by the text of the run id,
// then by sequence (not in the runs' creation order).
StoreResult<std::vector<ConversationItem>> thread_items(Connection& connection,
                                                        std::string_view thread_id);

// Where the run's answer begins: the first final-answer message with text;
// failing that, for a succeeded run only, the last message with text that is
// not commentary; failing that 0.
StoreResult<std::int64_t> first_final_answer_sequence(Store& store, const Run& run);

// Whether a tool item, a user item or a message with visible text stands
// before `sequence` in the run.
inline constexpr std::string_view kUserItemMissingMessage = "消息不存在";

StoreResult<bool> has_earlier_tool_or_user_item(Connection& connection, std::string_view run_id,
                                                std::int64_t sequence);

// The follow-up whose delivery the user item `item_id` of the run is: its id
// when the item's key is "followup/<id>", none for any other key. An item
// that is not a user item of that run is kUserItemMissingMessage.
StoreResult<std::optional<std::string>> user_item_followup(Store& store, std::string_view run_id,
                                                           std::string_view item_id);

// The attachments that came with the user item `item_id` of the run: those
// of the follow-up it delivers, in their order; none for any other item.
// No user item `item_id` in the run is kUserItemMissingMessage.
StoreResult<std::vector<DraftAttachment>> user_item_source(Store& store, std::string_view run_id,
                                                           std::string_view item_id);

}  // namespace kestrova::core
