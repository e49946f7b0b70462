/*
 * Derives the reduced forms of a run from its complete records, in memory and without touching the
 * database. of_run picks one run's records out of a conversation, outline_entry turns its messages
 * into previews, and page_chunk cuts away what precedes the answer and most of the tool data,
 * setting flags that tell a reader the detail holds more. page_chunk takes the cut from
 * answer_start and the smaller tool values from reduced_arguments and reduced_result. The other
 * functions filter a conversation's records, either in place or into a copy.
 */
#include <kestrova/core/reading_model.hpp>

#include <kestrova/base/text.hpp>
#include <kestrova/core/questions.hpp>

#include "question_records.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>

namespace kestrova::core::reading_model {
namespace {

using nlohmann::json;

// The value at `path` (member names from the top) of `value`; null when a
// step is missing or meets something that is not an object.
const json* value_at(const json& value, std::initializer_list<std::string_view> path) {
  const json* at = &value;
  for (const std::string_view key : path) {
    // Each step searches the value found by the step before, so a missing key ends the walk at
    // once. The result points into `value` and must not outlive it.
    at = question_records::member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

json copy_or_null(const json* value) { return value != nullptr ? *value : json(nullptr); }

bool has_text(const ConversationItem& item) { return !base::is_blank(item.content); }

bool is_message_with_text(const ConversationItem& item) {
  return item.kind == "message" && has_text(item);
}

// The sequence at which a terminal run's answer begins, if it has one.
std::optional<std::int64_t> answer_start(const ReadingChunk& chunk) {
  if (!is_terminal(chunk.run.status)) return std::nullopt;
  const auto& items = chunk.items;
  // An explicit final answer wins whatever the terminal status, so a failed run that got as far as
  // writing one is still cut there.
  const auto final_answer = std::find_if(items.begin(), items.end(), [](const ConversationItem& item) {
    return is_message_with_text(item) && item.phase == "final_answer";
  });
  if (final_answer != items.end()) return final_answer->sequence;
  if (chunk.run.status != RunStatus::succeeded) return std::nullopt;
  // Searched from the back, so the last suitable reply counts. For a succeeded run with a user
  // item at 1, a tool at 2, a reply at 3, a tool at 4, a reply at 5 and commentary at 6, the
  // result is 5.
  const auto last_reply = std::find_if(items.rbegin(), items.rend(), [](const ConversationItem& item) {
    return is_message_with_text(item) && item.phase != "commentary";
  });
  if (last_reply != items.rend()) return last_reply->sequence;
  return std::nullopt;
}

// A process item: what the page leaves to the detail when it stands before
// the answer.
bool is_process_item(const ConversationItem& item) {
  // Tool and user items count even when their content is blank; a message needs text. The SQL in
  // frozen_chunk applies the same test and has to change along with this one.
  return item.kind == "tool" || item.kind == "user" || is_message_with_text(item);
}

// The result has the keys command, target and changes in every case, with null for a value that is
// absent or of the wrong type, so a reader need not test for the keys.
json reduced_arguments(const json& arguments) {
  json reduced = json::object();
  const json* command = question_records::member(arguments, "command");
  // The cut counts Unicode scalars rather than bytes, so it cannot split a multi-byte character
  // and leave invalid UTF-8 in the JSON.
  reduced["command"] = command != nullptr && command->is_string()
                           ? json(std::string(base::truncate_to_scalars(
                                 command->get_ref<const std::string&>(), kCommandChars)))
                           : json(nullptr);
  reduced["target"] = copy_or_null(question_records::member(arguments, "target"));
  const json* changes = question_records::member(arguments, "changes");
  if (changes != nullptr && changes->is_array()) {
    json summaries = json::array();
    for (const json& change : *changes) summaries.push_back(change_summary(change));
    reduced["changes"] = std::move(summaries);
  } else {
    reduced["changes"] = nullptr;
  }
  return reduced;
}

json reduced_result(std::string_view tool, const json& result) {
  if (tool == "activate_research") {
    const json* state = value_at(result, {"structuredContent", "state"});
    // The state may sit under structuredContent or at the top level. The reduced form puts it
    // under structuredContent either way, so readers have one place to look.
    if (state == nullptr) state = question_records::member(result, "state");
    json content = json::object();
    content["state"] = copy_or_null(state);
    json reduced = json::object();
    reduced["structuredContent"] = std::move(content);
    return reduced;
  }
  if (tool == "open_content") {
    json target = json::object();
    target["title"] = copy_or_null(value_at(result, {"structuredContent", "target", "title"}));
    target["path"] = copy_or_null(value_at(result, {"structuredContent", "target", "path"}));
    json content = json::object();
    content["target"] = std::move(target);
    json reduced = json::object();
    reduced["structuredContent"] = std::move(content);
    return reduced;
  }
  // For other tools nothing of the result is kept; it can then be had only from the detail.
  return json::object();
}

// Copies the matches in their original order, which answer_start and item_order depend on.
template <class T>
std::vector<T> of_run(const std::vector<T>& records, std::string_view run_id) {
  std::vector<T> kept;
  std::copy_if(records.begin(), records.end(), std::back_inserter(kept),
               [&](const T& record) { return record.run_id == run_id; });
  return kept;
}

// id_of names the field that holds the run id, since a Run keeps it in id and the other records
// keep it in run_id.
template <class T, class Id>
void erase_replaced(std::vector<T>& records, const std::set<std::string>& replaced, Id id_of) {
  std::erase_if(records, [&](const T& record) { return replaced.contains(id_of(record)); });
}

}  // namespace

ReadingEntry outline_entry(const ReadingChunk& chunk) {
  ReadingEntry entry{.id = chunk.run.id, .version = chunk.version, .messages = {}};
  entry.messages.reserve(chunk.messages.size());
  for (const Message& message : chunk.messages) entry.messages.push_back(reading_message(message));
  return entry;
}

// Works on its own copy of the chunk. Without an answer start, as for a run still going, the items
// stay whole and process_deferred is left as it came in.
ReadingChunk page_chunk(ReadingChunk chunk) {
  if (const auto start = answer_start(chunk)) {
    const auto before = [&](const ConversationItem& item) { return item.sequence < *start; };
    // Must run before the erase below, which removes the very items it looks for. The erase takes
    // everything before the answer, but the flag is set only for process items: a lone blank
    // message at sequence 1 goes without setting it.
    chunk.process_deferred = std::any_of(chunk.items.begin(), chunk.items.end(),
                                         [&](const ConversationItem& item) {
                                           return before(item) && is_process_item(item);
                                         });
    std::erase_if(chunk.items, before);
  }

  if (chunk.run.content_schema == 1) {
    for (Message& message : chunk.messages) {
      // The message itself stays, with its id and role, and only its text is emptied. live_chunk
      // does the same in SQL for content schema 1.
      if (message.role == "assistant") message.content.clear();
    }
  }

  chunk.tools_deferred = false;
  for (ToolCall& call : chunk.tools) {
    // Question tools keep their arguments, result and error in full. A run that called nothing
    // else therefore ends with tools_deferred false.
    if (is_question_tool(call.name)) continue;
    chunk.tools_deferred = true;
    call.arguments = reduced_arguments(call.arguments);
    call.result = reduced_result(call.name, call.result);
    call.error = nullptr;
  }

  // Rebuilt because the incoming order still names the items erased above.
  chunk.item_order.clear();
  chunk.item_order.reserve(chunk.items.size());
  for (const ConversationItem& item : chunk.items) chunk.item_order.push_back(item.id);
  return chunk;
}

json change_summary(const json& change) {
  json summary = json::object();
  summary["path"] = copy_or_null(question_records::member(change, "path"));
  summary["kind"] = copy_or_null(question_records::member(change, "kind"));
  return summary;
}

std::vector<ConversationItem> run_items(const std::vector<ConversationItem>& items,
                                        std::string_view run_id) {
  return of_run(items, run_id);
}

std::vector<Message> run_messages(const std::vector<Message>& messages, std::string_view run_id) {
  return of_run(messages, run_id);
}

std::vector<ToolCall> run_tool_calls(const std::vector<ToolCall>& tools, std::string_view run_id) {
  return of_run(tools, run_id);
}

void remove_user_messages(std::vector<Message>& messages) {
  std::erase_if(messages, [](const Message& message) { return message.role == "user"; });
}

// Removes the runs together with their messages, tool calls and items, so that no record is left
// pointing at a removed run. Goals are not touched.
void remove_replaced_runs(Conversation& conversation, const std::set<std::string>& replaced) {
  if (replaced.empty()) return;
  const auto run_of = [](const auto& record) -> const std::string& { return record.run_id; };
  erase_replaced(conversation.runs, replaced, [](const Run& run) -> const std::string& { return run.id; });
  erase_replaced(conversation.messages, replaced, run_of);
  erase_replaced(conversation.tools, replaced, run_of);
  erase_replaced(conversation.items, replaced, run_of);
}

std::vector<Goal> completed_goals(const std::vector<Goal>& goals) {
  std::vector<Goal> kept;
  std::copy_if(goals.begin(), goals.end(), std::back_inserter(kept),
               [](const Goal& goal) { return goal.status == "complete"; });
  return kept;
}

}  // namespace kestrova::core::reading_model
