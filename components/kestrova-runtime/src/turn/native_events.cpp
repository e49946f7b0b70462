/*
 * Turns native item notifications into core::ToolCall records, kept both in the store and in the
 * turn's NativeCalls map. apply_native_event routes by method and item type: started and completed
 * items are saved at once through save_call, while output deltas only grow the entry in memory and
 * mark its id dirty. flush_pending later writes the dirty entries, after the pending public items.
 * An entry whose status is no longer "running" is final, and later events for its id change
 * nothing. turn_outcome maps the parameters that close a turn to a run status.
 */
#include "kestrova/runtime/turn/native_events.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/core/lib.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/runtime/turn/events.hpp"
#include "kestrova/runtime/turn/item_redaction.hpp"
#include "kestrova/runtime/turn/public_events.hpp"

namespace kestrova::runtime::native_events {

namespace {

using nlohmann::json;

const json* native_member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// The pointer leads into `value` itself, so it holds only while that JSON lives unchanged. A
// missing member and one of another type both give null.
const std::string* native_text(const json& value, std::string_view key) {
  const json* member = native_member(value, key);
  return member && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

json native_copy(const json& value, std::string_view key) {
  const json* member = native_member(value, key);
  return member ? *member : json(nullptr);
}

// Only an integer 0 counts: a missing code, null, "0" and 0.0 all give false. is_number_integer is
// true for unsigned values as well, so those are read as unsigned first and a large one is not
// forced into int64_t.
bool native_exit_code_zero(const json& item) {
  const json* code = native_member(item, "exitCode");
  if (!code) return false;
  if (code->is_number_unsigned()) return code->get<std::uint64_t>() == 0;
  return code->is_number_integer() && code->get<std::int64_t>() == 0;
}

// A command needs a zero exit code besides its status: "completed" with exitCode 1 is stored as
// "failed", whereas a file change goes by the status alone. A missing or unknown status also
// becomes "failed", which closes the entry to later events.
std::string native_status(const json& item, bool command) {
  const std::string* status = native_text(item, "status");
  if (!status) return "failed";
  if (*status == "completed") return !command || native_exit_code_zero(item) ? "completed" : "failed";
  if (*status == "inProgress") return "running";
  return "failed";
}

// The stored entry of `id`, or none.
const core::ToolCall* native_entry(const NativeCalls& calls, const std::string& id) {
  auto found = calls.calls.find(id);
  return found == calls.calls.end() ? nullptr : &found->second;
}

// The status comes from the method, not from the item: item/completed stores "completed" and
// item/started stores "running".
TextResult<> native_compaction(NativeCalls& calls, ProfileRuntime& runtime, std::string_view run_id,
                               std::string_view method, const json& item) {
  const std::string* id = native_text(item, "id");
  if (!id) return std::unexpected(std::string(kCompactionWithoutId));
  // A finished entry is kept and reported as success, so a late item/started cannot set it back to
  // running.
  if (const core::ToolCall* entry = native_entry(calls, *id); entry && entry->status != "running") return {};
  core::ToolCall call{std::string(run_id), *id, "contextCompaction", json::object(), json::object(), nullptr,
                      method == "item/completed" ? "completed" : "running"};
  return save_call(calls, runtime, std::move(call));
}

TextResult<> native_action(NativeCalls& calls, ProfileRuntime& runtime, std::string_view run_id,
                           const std::string& type, const json& item) {
  const std::string* id = native_text(item, "id");
  if (!id) return std::unexpected(std::string(kCommandWithoutId));
  const core::ToolCall* entry = native_entry(calls, *id);
  if (entry && entry->status != "running") return {};
  const bool command = type == "commandExecution";

  // Output carried by the item replaces the stored text. Without it the text gathered from deltas
  // is kept, so a completion that omits aggregatedOutput does not wipe what was streamed.
  const std::string* aggregated = native_text(item, "aggregatedOutput");
  const std::string* stored_output = entry ? native_text(entry->result, "output") : nullptr;
  const std::string_view output = aggregated ? std::string_view(*aggregated)
                                  : stored_output ? std::string_view(*stored_output)
                                                  : std::string_view();
  // Set when the text is cut here. If the text came from the stored entry, an earlier cut carries
  // over, since the shortened text would otherwise pass for complete; output the item brings
  // itself starts again from false.
  bool truncated = false;
  if (output.size() > kOutputLimit) {
    truncated = true;
  } else if (!aggregated && entry) {
    const json* flag = native_member(entry->result, "truncated");
    truncated = flag && flag->is_boolean() && flag->get<bool>();
  }

  json arguments = json::object();
  if (command) {
    const std::string* text = native_text(item, "command");
    const std::string* cwd = native_text(item, "cwd");
    arguments["command"] = std::string(cut_to_bytes(text ? *text : std::string(), kOutputLimit));
    arguments["cwd"] = std::string(cut_to_bytes(cwd ? *cwd : std::string(), kOutputLimit));
  } else {
    json summaries = json::array();
    const json* changes = native_member(item, "changes");
    const bool listed = changes && changes->is_array();
    if (listed) {
      for (std::size_t i = 0; i < changes->size() && i < kChangeLimit; ++i) {
        summaries.push_back(summarize_change((*changes)[i]));
      }
    }
    arguments["changes"] = std::move(summaries);
    // Exactly kChangeLimit changes lose nothing and leave this false. A missing or non-array list
    // gives an empty array and false.
    arguments["truncated"] = listed && changes->size() > kChangeLimit;
  }
  json result = json::object();
  result["output"] = std::string(cut_to_bytes(output, kOutputLimit));
  // This key and duration_ms are written even when the item lacks them, as null.
  result["exit_code"] = native_copy(item, "exitCode");
  result["duration_ms"] = native_copy(item, "durationMs");
  result["truncated"] = truncated;

  core::ToolCall call{std::string(run_id), *id, type, std::move(arguments), std::move(result), nullptr,
                      native_status(item, command)};
  return save_call(calls, runtime, std::move(call));
}

// Appends to the stored entry in place and saves nothing itself. Deltas for an unknown id or a
// finished call are dropped.
void native_output_delta(NativeCalls& calls, const json& params) {
  const std::string* id = native_text(params, "itemId");
  if (!id) return;
  auto found = calls.calls.find(*id);
  if (found == calls.calls.end() || found->second.status != "running") return;
  json& result = found->second.result.value();
  const json* flag = native_member(result, "truncated");
  // Once text has been cut, nothing more is added: a later delta would be joined on across the
  // gap.
  if (flag && flag->is_boolean() && flag->get<bool>()) return;
  if (!result.is_object() || !result.contains("output") || !result["output"].is_string()) return;
  std::string& output = result["output"].get_ref<std::string&>();

  const std::string* text = native_text(params, "delta");
  const std::string_view delta = text ? std::string_view(*text) : std::string_view();
  // The test keeps the unsigned subtraction from wrapping when the text is already at or past the
  // limit. With 10 bytes of room, a delta of 12 ASCII bytes adds 10 and sets the truncated flag.
  const std::size_t room = output.size() >= kOutputLimit ? 0 : kOutputLimit - output.size();
  const std::string_view taken = cut_to_bytes(delta, room);
  output.append(taken);
  const json* cut = native_member(params, "kestrovaOutputTruncated");
  const bool flagged = taken.size() < delta.size() || (cut && cut->is_boolean() && cut->get<bool>());
  if (flagged) result["truncated"] = true;
  // A delta that neither adds nor cuts leaves the entry as it is, so no save is queued for it.
  if (!taken.empty() || flagged) calls.dirty.insert(*id);
}

}  // namespace

// Returns a view into `text` that does not split a character of valid UTF-8. "a€" is the bytes 61
// E2 82 AC; at limit 3 the end stands on AC, steps back over 82 to E2 at index 1, and only "a" is
// left.
std::string_view cut_to_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Step back over continuation bytes to the start of the character that
  // crosses the limit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The kind is read from the nested kind.type, so a `kind` that is a plain string gives null just
// as a missing one does. A missing path or diff becomes an empty string.
json summarize_change(const json& change) {
  const std::string* path = native_text(change, "path");
  const std::string* diff = native_text(change, "diff");
  const json* kind = native_member(change, "kind");
  json summary = json::object();
  summary["path"] = std::string(base::truncate_to_scalars(path ? *path : std::string(), kPathLimit));
  summary["kind"] = kind ? native_copy(*kind, "type") : json(nullptr);
  summary["diff"] = std::string(base::truncate_to_scalars(diff ? *diff : std::string(), kDiffLimit));
  return summary;
}

// Other methods, other item types and events without an item or type succeed with no effect. A
// compaction or action without an id is an error.
TextResult<> apply_native_event(NativeCalls& calls, ProfileRuntime& runtime, std::string_view run_id,
                                std::string_view method, const json& params) {
  if (method == "item/commandExecution/outputDelta") {
    native_output_delta(calls, params);
    return {};
  }
  if (method != "item/started" && method != "item/completed") return {};
  const json* item = native_member(params, "item");
  if (!item) return {};
  const std::string* type = native_text(*item, "type");
  if (!type) return {};
  if (*type == "contextCompaction") return native_compaction(calls, runtime, run_id, method, *item);
  if (*type == "commandExecution" || *type == "fileChange") return native_action(calls, runtime, run_id, *type, *item);
  return {};
}

// The order matters: redact, write the store, and only then replace the map entry and drop its
// dirty mark. A failed save thus leaves both as they were, and a later flush can try again. The
// call goes through JSON so that redaction reaches its nested arguments and result too.
TextResult<> save_call(NativeCalls& calls, ProfileRuntime& runtime, core::ToolCall call) {
  auto redacted = base::json::from_value<core::ToolCall>(
      item_redaction::redact_value(runtime, base::json::to_value(call)));
  if (!redacted) return std::unexpected(redacted.error().text());
  auto stored = runtime.with_store([&](core::Store& store) { return core::record_tool_call(store, *redacted); });
  if (!stored) return std::unexpected(stored.error().display());
  const std::string id = call.call_id;
  calls.dirty.erase(id);
  calls.calls.insert_or_assign(id, std::move(*redacted));
  runtime.publish_revision();
  return {};
}

TextResult<> flush_pending(execute::TurnState& state, ProfileRuntime& runtime) {
  for (auto& [key, item] : state.public_items) {
    // write_item clears `pending` on success, so after a failure the next flush takes up only what
    // is still unwritten.
    if (!item.pending) continue;
    if (auto written = public_events::write_item(runtime, state.run_id, state.turn_id, key, item); !written) {
      return written;
    }
  }
  // The ids are copied because save_call erases from the set while this loop runs. The first error
  // ends the loop, and the ids not reached stay dirty.
  const std::vector<std::string> dirty(state.native.dirty.begin(), state.native.dirty.end());
  for (const auto& id : dirty) {
    core::ToolCall copy = state.native.calls.at(id);
    if (auto saved = save_call(state.native, runtime, std::move(copy)); !saved) return saved;
  }
  return {};
}

TextResult<core::RunStatus> turn_outcome(execute::TurnState& state, ProfileRuntime& runtime, const json& params) {
  const json* turn = native_member(params, "turn");
  const json* error = turn ? native_member(*turn, "error") : nullptr;
  // A non-null error sets the notice whatever the turn's status is, so it is also kept when this
  // function returns an error.
  if (error && !error->is_null()) {
    state.notice = models::redact_secrets(runtime, events::error_message(*error));
  }
  const std::string* status = turn ? native_text(*turn, "status") : nullptr;
  // A turn that reports "completed" still fails the run if state.refused is set.
  if (status && *status == "completed") return state.refused ? core::RunStatus::failed : core::RunStatus::succeeded;
  if (status && *status == "failed") return core::RunStatus::failed;
  if (status && *status == "interrupted") return core::RunStatus::cancelled;
  return std::unexpected(std::string(kUnknownTurnStatus));
}

}  // namespace kestrova::runtime::native_events
