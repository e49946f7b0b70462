/*
 * Gathers the streamed text of agent messages and reasoning summaries in PublicItem buffers and
 * writes them to the store as conversation items. apply_public_event routes each event: started
 * and completed items are written at once, while a delta is written only when it opens a new
 * buffer and otherwise just marks it pending. native_events::flush_pending writes the pending ones
 * later, which spares a store write for each small piece. A buffer marked completed takes no
 * further changes.
 */
#include "kestrova/runtime/turn/public_events.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "kestrova/core/conversation_items.hpp"
#include "kestrova/core/lib.hpp"
#include "kestrova/runtime/models/models.hpp"

namespace kestrova::runtime::public_events {

namespace {

const nlohmann::json* public_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

const std::string* public_text(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* member = public_member(value, key);
  return member && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

// The unsigned decimal `text` (an optional leading "+").
std::optional<std::uint64_t> public_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number that does not fit 64 bits, such as 18446744073709551616, gives none rather than a
  // wrapped value.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The kind is set only when the buffer is created; a later call with another kind does not change
// it.
PublicItem& public_buffer(PublicItems& items, const std::string& key, std::string_view kind) {
  auto [at, inserted] = items.try_emplace(key);
  if (inserted) at->second.kind = std::string(kind);
  return at->second;
}

TextResult<> public_message_item(PublicItems& items, ProfileRuntime& runtime, std::string_view run_id,
                                 std::string_view turn_id, bool completed, const std::string& id,
                                 const nlohmann::json& item) {
  const std::string key = std::string(kMessagePrefix) + id;
  PublicItem& buffer = public_buffer(items, key, "message");
  if (buffer.completed) return {};
  // A missing or unknown phase leaves the one already stored.
  if (const std::string* phase = public_text(item, "phase"); phase && (*phase == "final_answer" || *phase == "commentary")) {
    buffer.phase = *phase;
  }
  // A started item only fills an empty buffer, so it cannot overwrite text that deltas brought
  // first. A completed item's text replaces what was gathered, and if it has none the gathered
  // text stays.
  if (const std::string* text = public_text(item, "text"); text && (completed || buffer.text.empty())) {
    buffer.text = *text;
  }
  // Set before write_item, which copies the flag into the stored item.
  buffer.completed = completed;
  return write_item(runtime, run_id, turn_id, key, buffer);
}

TextResult<> public_reasoning_item(PublicItems& items, ProfileRuntime& runtime, std::string_view run_id,
                                   std::string_view turn_id, bool completed, const std::string& id,
                                   const nlohmann::json& item) {
  // The closing slash keeps ids apart: without it the prefix for item 1 would also match the keys
  // of item 12.
  const std::string prefix = std::string(kSummaryPrefix) + id + "/";
  const nlohmann::json* summary = public_member(item, "summary");
  const bool listed = summary && summary->is_array();
  // At least part 0 is created, so a reasoning item with an empty or missing summary still gets an
  // entry. A list of three gives parts 0, 1 and 2.
  const std::size_t count = listed && !summary->empty() ? summary->size() : 1;
  for (std::size_t i = 0; i < count; ++i) {
    PublicItem& buffer = public_buffer(items, prefix + std::to_string(i), "summary");
    if (buffer.completed || !listed) continue;
    // As with messages, a started item does not replace text already streamed.
    if (!completed && !buffer.text.empty()) continue;
    if (i < summary->size() && (*summary)[i].is_string()) buffer.text = (*summary)[i].get<std::string>();
  }
  // Goes through the stored parts rather than the listed ones: deltas may have opened parts that
  // the item does not list, and these must be completed too. The first failed write ends the loop.
  for (const auto& [key, number] : summary_parts(items, prefix)) {
    PublicItem& buffer = items.at(key);
    if (buffer.completed) continue;
    buffer.completed = completed;
    if (auto written = write_item(runtime, run_id, turn_id, key, buffer); !written) return written;
  }
  return {};
}

}  // namespace

TextResult<> apply_public_event(PublicItems& items, ProfileRuntime& runtime, std::string_view run_id,
                                std::string_view turn_id, std::string_view method, const nlohmann::json& params) {
  if (method == "item/started" || method == "item/completed") {
    const nlohmann::json* item = public_member(params, "item");
    if (!item) return {};
    const std::string* id = public_text(*item, "id");
    const std::string* type = public_text(*item, "type");
    if (!id || !type) return {};
    const bool completed = method == "item/completed";
    if (*type == "agentMessage") return public_message_item(items, runtime, run_id, turn_id, completed, *id, *item);
    if (*type == "reasoning") return public_reasoning_item(items, runtime, run_id, turn_id, completed, *id, *item);
    return {};
  }
  if (method == "item/agentMessage/delta") {
    const std::string* id = public_text(params, "itemId");
    const std::string* delta = public_text(params, "delta");
    if (!id || !delta) return {};
    return append_delta(items, runtime, run_id, turn_id, std::string(kMessagePrefix) + *id, "message", *delta);
  }
  if (method == "item/reasoning/summaryTextDelta" || method == "item/reasoning/summaryPartAdded") {
    const std::string* id = public_text(params, "itemId");
    const nlohmann::json* index = public_member(params, "summaryIndex");
    // A negative index is refused before it is read as uint64_t, where -1 would wrap to a huge
    // part number.
    if (!id || !index || !(index->is_number_unsigned() || (index->is_number_integer() && index->get<std::int64_t>() >= 0))) {
      return {};
    }
    const std::string* delta = public_text(params, "delta");
    const std::string key =
        std::string(kSummaryPrefix) + *id + "/" + std::to_string(index->get<std::uint64_t>());
    // An event without a delta passes empty text, which still creates and writes the part if it is
    // new.
    return append_delta(items, runtime, run_id, turn_id, key, "summary", delta ? std::string_view(*delta) : "");
  }
  return {};
}

TextResult<> append_delta(PublicItems& items, ProfileRuntime& runtime, std::string_view run_id,
                          std::string_view turn_id, const std::string& key, std::string_view kind,
                          std::string_view delta) {
  // Must be read before public_buffer, which creates the missing entry.
  const bool existed = items.contains(key);
  PublicItem& buffer = public_buffer(items, key, kind);
  if (buffer.completed) return {};
  // Tested before appending, so a delta that would pass the limit is refused whole and the text
  // stays as it was. Landing exactly on the limit is allowed.
  if (buffer.text.size() + delta.size() > kBufferLimit) return std::unexpected(std::string(kReplyTooLarge));
  buffer.text.append(delta);
  if (!delta.empty()) buffer.pending = true;
  // The first event for a key is written at once, so the item is in the store from then on, even
  // with empty text.
  if (!existed) return write_item(runtime, run_id, turn_id, key, buffer);
  return {};
}

TextResult<> write_item(ProfileRuntime& runtime, std::string_view run_id, std::string_view turn_id,
                        std::string_view key, PublicItem& item) {
  core::StreamedItem streamed;
  // Turn id and buffer key stay the same from write to write, so repeated writes name the same
  // item.
  streamed.source_id = std::string(turn_id) + "/" + std::string(key);
  streamed.kind = item.kind;
  // Only the stored copy is redacted. The buffer keeps the raw text, so a secret split over two
  // deltas can still be matched whole at the next write.
  streamed.content = models::redact_secrets(runtime, item.text);
  streamed.phase = item.phase;
  streamed.completed = item.completed;
  auto changed = runtime.with_store(
      [&](core::Store& store) { return core::upsert_conversation_item(store, run_id, turn_id, streamed); });
  if (!changed) return std::unexpected(changed.error().display());
  // Cleared only once the store has accepted the item; after a failure it remains set if it was.
  item.pending = false;
  if (*changed) runtime.publish_revision();
  return {};
}

std::vector<std::pair<std::string, std::uint64_t>> summary_parts(const PublicItems& items,
                                                                 std::string_view prefix) {
  std::vector<std::pair<std::string, std::uint64_t>> parts;
  // Keys with the same prefix stand together in the sorted map, so the scan can start at the first
  // and stop at the first key without it. Keys whose rest is not a number are passed over.
  for (auto at = items.lower_bound(std::string(prefix)); at != items.end() && at->first.starts_with(prefix); ++at) {
    if (auto number = public_decimal(std::string_view(at->first).substr(prefix.size()))) {
      parts.emplace_back(at->first, *number);
    }
  }
  // The map orders keys as text, which puts 10 before 2; sorting by number puts 2 first.
  std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return parts;
}

}  // namespace kestrova::runtime::public_events
