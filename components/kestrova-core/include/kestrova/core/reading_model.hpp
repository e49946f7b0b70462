#pragma once

// Pure selections and transformations over conversation records for the
// reading pane and the operations around it. Nothing here touches a table
// or fails. Every selection keeps the order of what it keeps; run ids are
// compared byte for byte.
//
// A run is shown in three forms: its outline entry (previews of its
// messages), its page form (from the answer on, tool calls reduced) and its
// detail (the complete chunk). outline_entry and page_chunk derive the first
// two from the detail; the frozen reading view of a forked thread stores all
// three. Runs that are not frozen get the same forms from SQL in the
// reading queries, which reduce a little differently (see there).

#include <kestrova/core/records/conversation.hpp>
#include <kestrova/core/records/reading.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::core::reading_model {

// Characters of a tool call's "command" argument that the page form keeps.
inline constexpr std::size_t kCommandChars = 300;

// The outline entry of the chunk's run: its id, the chunk's version and the
// preview of every message, in order.
ReadingEntry outline_entry(const ReadingChunk& chunk);

// The page form of a complete chunk, made in place:
// - for a terminal run, the items before the answer are dropped: the answer
//   is the first final-answer message item with text, or else, for a
//   succeeded run only, the last message item with text that is not
//   commentary; `process_deferred` then says whether a tool item, a user
//   item or a message item with text was dropped. Without an answer every
//   item stays and `process_deferred` is left as it came;
// - with content schema 1 the assistant messages' contents become empty;
// - every tool call but the two question tools is reduced: arguments to
//   "command" (its first kCommandChars characters when it is a text, else
//   null), "target" and "changes" (change_summary of each element when it is
//   a list, else null); the result to {} except for "activate_research"
//   (its state) and "open_content" (its target's title and path); the error
//   to null. `tools_deferred` says whether any call was reduced;
// - `item_order` lists the items that remain.
// "With text" means not blank in the sense of Unicode White_Space.
ReadingChunk page_chunk(ReadingChunk chunk);

// One element of a tool call's "changes" as the page form keeps it:
// {"kind", "path"} copied from it, each null when missing; both null for an
// element that is not an object.
nlohmann::json change_summary(const nlohmann::json& change);

// The items, messages and tool calls of `run_id` among a history's lists.
std::vector<ConversationItem> run_items(const std::vector<ConversationItem>& items,
                                        std::string_view run_id);
std::vector<Message> run_messages(const std::vector<Message>& messages, std::string_view run_id);
std::vector<ToolCall> run_tool_calls(const std::vector<ToolCall>& tools, std::string_view run_id);

// Drops the messages whose role is "user".
void remove_user_messages(std::vector<Message>& messages);

// Drops from the snapshot the runs in `replaced`, and the messages, tool
// calls and items of those runs.
void remove_replaced_runs(Conversation& conversation, const std::set<std::string>& replaced);

// The goals whose status is exactly "complete".
std::vector<Goal> completed_goals(const std::vector<Goal>& goals);

}  // namespace kestrova::core::reading_model
