/*
 * Turns the bytes of a streamed provider reply into event frames for the engine. ReplyReader
 * drives it: start comes first, feed takes each network chunk, and end closes the reply, called by
 * feed itself when a chat stream sends "[DONE]". split_events cuts the bytes into payloads; on the
 * responses route these are redacted and reframed, otherwise they are parsed, redacted and handed
 * to ChatStream. ChatStream gathers output items, usage and reasoning across chunks, so its frames
 * depend on what came before. Closing a chat reply also yields records that pair tool call ids
 * with the reasoning text.
 */
#include "kestrova/runtime/gateway/provider_output.hpp"

#include <algorithm>

#include "kestrova/base/ids.hpp"
#include "kestrova/base/json_reader.hpp"
#include "kestrova/base/json_writer.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/runtime/gateway/redaction.hpp"

namespace kestrova::runtime {
namespace {

using nlohmann::json;

std::string output_compact(const json& value) {
  std::string out;
  base::json::Writer writer(out);
  writer.write_value(value);
  return out;
}

std::optional<json> output_parse(std::string_view text) {
  base::json::Reader reader(text);
  json value;
  if (!reader.read_value(value) || !reader.finish()) return std::nullopt;
  return value;
}

std::string output_hex_id() {
  std::string id = base::new_uuid_v4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

bool output_whole_number(const json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// A member holding JSON null still gives a non-null pointer, so callers that treat null as absent
// must test for it.
const json* output_member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

const std::string* output_text(const json& object, const char* name) {
  const json* member = output_member(object, name);
  return member != nullptr && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

// Works by decoded character, not by byte, and stops at the first one that is not white space or
// cannot be decoded.
std::string_view output_skip_leading_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto scalar = base::decode_scalar(text);
    if (!scalar || !base::is_white_space(scalar->scalar)) break;
    text.remove_prefix(scalar->length);
  }
  return text;
}

// The engine-facing frame of one passed-on payload: every line of it (the
// payload joins the event's "data:" lines with line feeds) goes out as a
// "data:" line of its own, so the engine joins them back into the same text.
std::string output_data_frame(std::string_view payload) {
  std::string frame;
  // The 8 extra bytes are "data: " and two line feeds, exact for a payload of one line. Each
  // further line needs 6 more: "a\nb" becomes "data: a\ndata: b\n\n", 17 bytes where 11 were
  // reserved.
  frame.reserve(payload.size() + 8);
  for (;;) {
    const std::size_t end = payload.find('\n');
    frame += "data: ";
    // On the last line end is npos and substr takes the rest. An empty payload therefore still
    // produces one empty data line.
    frame += payload.substr(0, end);
    frame += '\n';
    if (end == std::string_view::npos) break;
    payload.remove_prefix(end + 1);
  }
  frame += '\n';
  return frame;
}

}  // namespace

namespace provider_output {

// Returns the payloads of the events completed by this chunk and keeps the unfinished rest in the
// buffer. An empty list means that no event with data is complete yet, not that the stream has
// ended.
std::expected<std::vector<std::string>, std::monostate> split_events(EventBuffer& buffer, std::string_view chunk) {
  if (buffer.invalid) return std::unexpected(std::monostate{});
  buffer.bytes.append(chunk);
  // Checked before splitting, so the limit applies to the leftover bytes plus the whole new chunk,
  // even if that chunk would complete events.
  if (buffer.bytes.size() > kEventBufferLimit) return std::unexpected(std::monostate{});
  std::vector<std::string> payloads;
  // Resumes where the last call stopped. With 10 leftover bytes the search starts at 7, so
  // "\r\n\r" in bytes 7 to 9 is still found when the next chunk brings the final "\n".
  std::size_t from = buffer.scanned;
  while (buffer.bytes.size() >= 2) {
    std::string_view bytes = buffer.bytes;
    // The earlier of the two separators ends the event: taking a later
    // "\n\n" over an earlier "\r\n\r\n" would make the events depend on
    // where the network cut the bytes.
    std::size_t at = bytes.find("\n\n", from);
    std::size_t separator = 2;
    // npos is the largest value of its type, so this comparison also covers a missing separator: a
    // CRLF match beats no match, and two misses leave at as npos.
    if (const auto crlf = bytes.find("\r\n\r\n", from); crlf < at) {
      at = crlf;
      separator = 4;
    }
    if (at == std::string_view::npos) break;
    const std::string_view event = bytes.substr(0, at);
    if (!base::is_valid_utf8(event)) {
      // Payloads already split off in this call are handed out first, and the flag keeps the
      // failure for later. feed checks the flag after using them, and the next call here fails at
      // once.
      if (payloads.empty()) return std::unexpected(std::monostate{});
      buffer.invalid = true;
      return payloads;
    }
    std::string payload;
    bool any = false;
    std::size_t start = 0;
    // The end position itself is allowed, so an event ending in a line feed has its empty last
    // line visited too; start then moves past the size and the loop ends.
    while (start <= event.size()) {
      std::size_t end = event.find('\n', start);
      if (end == std::string_view::npos) end = event.size();
      std::string_view line = event.substr(start, end - start);
      // A carriage return is removed only in front of a line feed inside the event. With CRLF
      // framing the one after the last line belongs to the separator.
      if (end < event.size() && line.ends_with('\r')) line.remove_suffix(1);
      // Other fields are ignored. The flag tells an empty "data:" line, which gives an empty
      // payload, from an event without data, which gives none. "data: a" followed by "data: b"
      // gives "a\nb".
      if (line.starts_with("data:")) {
        if (any) payload += '\n';
        payload += output_skip_leading_white_space(line.substr(5));
        any = true;
      }
      start = end + 1;
    }
    if (any) payloads.push_back(std::move(payload));
    // Done after the payload has been copied out, because event and bytes are views into this
    // buffer. The remaining bytes move to the front, so the search restarts at 0.
    buffer.bytes.erase(0, at + separator);
    from = 0;
  }
  // A separator may begin in the last three bytes; everything before was searched.
  buffer.scanned = buffer.bytes.size() > 3 ? buffer.bytes.size() - 3 : 0;
  return payloads;
}

}  // namespace provider_output

// The id is made once here, so the created and completed events name the same response.
ChatStream::ChatStream(ToolNameMap names) : response_id_("resp_" + output_hex_id()), names_(std::move(names)) {}

// Numbers events in the order of the calls, so frames must be sent in the order they were built.
// The event needs a string "type", because get throws on anything else.
std::string ChatStream::frame_event(json event) {
  event["sequence_number"] = sequence_++;
  const std::string type = event["type"].get<std::string>();
  return "event: " + type + "\ndata: " + output_compact(event) + "\n\n";
}

std::string ChatStream::created_event() {
  return frame_event({{"type", "response.created"},
                      {"response", {{"id", response_id_}, {"object", "response"}, {"status", "in_progress"}, {"output", json::array()}}}});
}

// Estimates the size of the gathered output: 2 for the enclosing brackets and 1 per item for a
// comma. It serializes the items each time, so translate_chunk first tries a cheap bound.
std::size_t ChatStream::output_size() const {
  std::size_t size = 2;
  for (const auto& item : items_) size += output_compact(item).size() + 1;
  size += reasoning_text_.size();
  size += output_compact(json(reasoning_details_)).size();
  return size;
}

// Updates the gathered state and returns the frames for one parsed chunk. On failure the state may
// already be partly changed and the frames of this chunk are lost, so the stream cannot be
// resumed.
std::expected<std::vector<std::string>, std::monostate> ChatStream::translate_chunk(const json& chunk) {
  const auto fail = std::unexpected(std::monostate{});
  std::vector<std::string> frames;
  if (const json* error = output_member(chunk, "error"); error != nullptr && !error->is_null()) return fail;

  if (const json* usage = output_member(chunk, "usage"); usage != nullptr) {
    const json* prompt = output_member(*usage, "prompt_tokens");
    const json* completion = output_member(*usage, "completion_tokens");
    const json* total = output_member(*usage, "total_tokens");
    // The three counts are taken together or not at all, and a later complete set replaces the
    // earlier one. This runs before the choices are read, so a chunk carrying just usage counts
    // too.
    if (prompt && completion && total && output_whole_number(*prompt) && output_whole_number(*completion) &&
        output_whole_number(*total)) {
      usage_ = {{"input_tokens", *prompt}, {"output_tokens", *completion}, {"total_tokens", *total}};
    }
  }

  const json* choices = output_member(chunk, "choices");
  // Only the first choice is translated; an empty list is allowed and adds no output.
  const json* choice = (choices != nullptr && choices->is_array() && !choices->empty()) ? &(*choices)[0] : nullptr;
  const json* delta = choice != nullptr ? output_member(*choice, "delta") : nullptr;

  if (delta != nullptr) {
    if (const json* details = output_member(*delta, "reasoning_details"); details != nullptr && details->is_array()) {
      for (std::size_t i = 0; i < details->size(); ++i) {
        const json& entry = (*details)[i];
        raw_bytes_ += output_compact(entry).size();
        // Entries are matched across chunks by their position in the array. A position not seen
        // before is stored as it is.
        if (i >= reasoning_details_.size()) {
          reasoning_details_.push_back(entry);
          continue;
        }
        const std::string* old_text = output_text(reasoning_details_[i], "text");
        const std::string* new_text = output_text(entry, "text");
        const std::string old_value = old_text ? *old_text : std::string();
        const std::string new_value = new_text ? *new_text : std::string();
        json merged = entry;
        if (!merged.is_object()) merged = json::object();
        // Handles providers that resend the text so far and those that send pieces: "ab" then
        // "abc" gives "abc", while "ab" then "cd" gives "abcd". The other members come from the
        // newest entry.
        merged["text"] = new_value.starts_with(old_value) ? new_value : old_value + new_value;
        reasoning_details_[i] = std::move(merged);
      }
    }
    if (const std::string* reasoning = output_text(*delta, "reasoning_content")) {
      reasoning_text_ += *reasoning;
      raw_bytes_ += reasoning->size();
    }
    if (const std::string* content = output_text(*delta, "content"); content != nullptr && !content->empty()) {
      // The first non-empty text opens the message, and later text goes into the same item even
      // after tool calls. Text, call, text gives the message index 0 and the call index 1, with
      // the second text added to 0.
      if (!message_open_) {
        message_open_ = true;
        message_index_ = items_.size();
        items_.push_back({{"id", "msg_" + output_hex_id()},
                          {"type", "message"},
                          {"role", "assistant"},
                          {"status", "in_progress"},
                          {"content", json::array({{{"type", "output_text"}, {"text", ""}, {"annotations", json::array()}}})}});
        // Both opening frames are built before the text is appended, so they show an empty part
        // and the delta that follows brings the first text.
        frames.push_back(frame_event({{"type", "response.output_item.added"}, {"output_index", message_index_}, {"item", items_[message_index_]}}));
        frames.push_back(frame_event({{"type", "response.content_part.added"},
                                      {"item_id", items_[message_index_]["id"]},
                                      {"output_index", message_index_},
                                      {"content_index", 0},
                                      {"part", {{"type", "output_text"}, {"text", ""}, {"annotations", json::array()}}}}));
      }
      auto& text = items_[message_index_]["content"][0]["text"].get_ref<std::string&>();
      text += *content;
      raw_bytes_ += content->size();
      frames.push_back(frame_event({{"type", "response.output_text.delta"},
                                    {"item_id", items_[message_index_]["id"]},
                                    {"output_index", message_index_},
                                    {"content_index", 0},
                                    {"delta", *content}}));
    }
    if (const json* calls = output_member(*delta, "tool_calls"); calls != nullptr && calls->is_array()) {
      for (const auto& entry : *calls) {
        const json* index = output_member(entry, "index");
        if (index == nullptr || !output_whole_number(*index)) return fail;
        // The provider's index counts tool calls alone, while the output index counts messages
        // too. After a message at 0, provider index 0 maps to output index 1; tool_calls_ holds
        // that mapping.
        const std::uint64_t provider_index = index->get<std::uint64_t>();
        auto known = tool_calls_.find(provider_index);
        if (known == tool_calls_.end()) {
          if (tool_calls_.size() >= provider_output::kChatToolCallLimit) return fail;
          const std::string* id = output_text(entry, "id");
          // The first piece of a call must bring its id. Later pieces are recognised by index and
          // may leave it out.
          if (id == nullptr) return fail;
          // The position is recorded before the push, when the size equals the index of the new
          // item.
          known = tool_calls_.emplace(provider_index, items_.size()).first;
          items_.push_back({{"type", "function_call"},
                            {"id", "fc_" + output_hex_id()},
                            {"call_id", *id},
                            {"name", ""},
                            {"arguments", ""},
                            {"status", "in_progress"}});
          raw_bytes_ += id->size() + 128;
          frames.push_back(frame_event({{"type", "response.output_item.added"}, {"output_index", known->second}, {"item", items_[known->second]}}));
        }
        json& item = items_[known->second];
        const json* function = output_member(entry, "function");
        if (function == nullptr) continue;
        if (const std::string* name = output_text(*function, "name")) {
          // A name may arrive in pieces and gets no delta frame of its own; the joined name
          // appears in the frames finish builds.
          item["name"].get_ref<std::string&>() += *name;
          raw_bytes_ += name->size();
        }
        if (const std::string* arguments = output_text(*function, "arguments")) {
          item["arguments"].get_ref<std::string&>() += *arguments;
          raw_bytes_ += arguments->size();
          frames.push_back(frame_event({{"type", "response.function_call_arguments.delta"},
                                        {"item_id", item["id"]},
                                        {"output_index", known->second},
                                        {"delta", *arguments}}));
        }
      }
    }
  }

  if (choice != nullptr) {
    if (const std::string* reason = output_text(*choice, "finish_reason")) {
      // Other reasons, such as "length", fail the reply. A null reason is not a string and is
      // skipped, so chunks before the last one pass.
      if (*reason != "stop" && *reason != "tool_calls") return fail;
      // Only a flag is set, so chunks after the finish reason, for example one with usage, are
      // still translated.
      finished_ = true;
    }
  }
  // JSON escapes make a text at most six times longer: below that bound the
  // exact measure cannot exceed the limit.
  if (raw_bytes_ * 6 + 65'536 > provider_output::kChatOutputLimit &&
      output_size() > provider_output::kChatOutputLimit) {
    return fail;
  }
  return frames;
}

// Closes the reply and needs a finish reason seen earlier, so a stream cut off before it fails. It
// changes the items in place and uses up sequence numbers, so it is meant to run once per reply.
std::expected<std::vector<std::string>, std::monostate> ChatStream::finish() {
  if (!finished_) return std::unexpected(std::monostate{});
  std::vector<std::string> frames;
  for (std::size_t index = 0; index < items_.size(); ++index) {
    json& item = items_[index];
    item["status"] = "completed";
    if (item["type"] == "function_call") {
      const std::string name = item["name"].get<std::string>();
      // A flat tool name found in the map is split into the namespace and plain name the engine
      // knows; other names stay as they are.
      if (const auto mapped = names_.find(name); mapped != names_.end()) {
        item["namespace"] = mapped->second.first;
        item["name"] = mapped->second.second;
      }
      // Arguments arrive in fragments, so they can be checked as JSON only now. One bad call fails
      // the whole reply, and the frames built so far are dropped.
      if (!output_parse(item["arguments"].get_ref<const std::string&>())) return std::unexpected(std::monostate{});
    }
    frames.push_back(frame_event({{"type", "response.output_item.done"}, {"output_index", index}, {"item", item}}));
  }
  frames.push_back(frame_event({{"type", "response.completed"},
                                {"response",
                                 {{"id", response_id_},
                                  {"object", "response"},
                                  {"status", "completed"},
                                  {"output", json(items_)},
                                  {"usage", usage_}}}}));
  return frames;
}

// Writes the object that input_function_call unpacks when the call is sent back in a later
// request. The text member is present even when empty, the details only if some arrived.
std::string ChatStream::reasoning_record() const {
  json record = {{"reasoning_content", reasoning_text_}};
  if (!reasoning_details_.empty()) record["reasoning_details"] = json(reasoning_details_);
  return output_compact(record);
}

std::vector<std::string> ChatStream::call_ids() const {
  std::vector<std::string> ids;
  for (const auto& item : items_) {
    // Message items have no "call_id" and drop out here; the ids keep the order of the output.
    if (const std::string* id = output_text(item, "call_id")) ids.push_back(*id);
  }
  return ids;
}

namespace provider_output {

ReplyReader::ReplyReader(core::ModelProtocol route, ToolNameMap names, bool prediction, const SecretPatterns& patterns)
    : route_(route), prediction_(prediction), patterns_(patterns), chat_(std::move(names)) {}

std::vector<std::string> ReplyReader::start() {
  // On the other route the provider's own events are passed on, so no opening event is made here.
  if (route_ != core::ModelProtocol::chat_completions) return {};
  return {patterns_.redact_text(chat_.created_event())};
}

// Decides whether a payload contains anything like a tool call, leaning towards yes: on the
// responses route an item with a missing or unknown type counts as one.
bool ReplyReader::shows_tool_call(const json& payload) const {
  const auto not_text_item = [](const json& item) {
    const std::string* type = output_text(item, "type");
    return type == nullptr || (*type != "message" && *type != "reasoning");
  };
  if (route_ == core::ModelProtocol::responses) {
    if (const json* item = output_member(payload, "item"); item != nullptr && not_text_item(*item)) return true;
    const json* response = output_member(payload, "response");
    const json* output = response != nullptr ? output_member(*response, "output") : nullptr;
    if (output != nullptr && output->is_array()) {
      return std::any_of(output->begin(), output->end(), not_text_item);
    }
    return false;
  }
  const json* choices = output_member(payload, "choices");
  if (choices == nullptr || !choices->is_array()) return false;
  // Looks at each choice, although translate_chunk uses just the first. A non-null "tool_calls"
  // counts even as an empty array, and a finish reason naming a call is enough by itself.
  for (const auto& choice : *choices) {
    if (const json* delta = output_member(choice, "delta")) {
      const json* calls = output_member(*delta, "tool_calls");
      const json* call = output_member(*delta, "function_call");
      if ((calls != nullptr && !calls->is_null()) || (call != nullptr && !call->is_null())) return true;
    }
    if (const std::string* reason = output_text(choice, "finish_reason");
        reason != nullptr && (*reason == "tool_calls" || *reason == "function_call")) {
      return true;
    }
  }
  return false;
}

// Handles one network chunk. If a payload fails, the step still holds the frames of the payloads
// before it next to the error. Once the reply is done, further bytes are ignored.
ReplyStep ReplyReader::feed(std::string_view chunk) {
  ReplyStep step;
  if (done_) return step;
  auto payloads = split_events(buffer_, chunk);
  if (!payloads) {
    step.error = kEventsInvalid;
    return step;
  }
  for (const auto& payload : *payloads) {
    // Runs before a frame is made from the payload, so a refused tool call is not passed on. A
    // payload that does not parse gets the same error, which is why the plain "[DONE]" mark is
    // exempt.
    if (prediction_ && payload != "[DONE]") {
      const auto parsed = output_parse(payload);
      if (!parsed || shows_tool_call(*parsed)) {
        step.error = kPredictionToolCall;
        return step;
      }
    }
    if (route_ == core::ModelProtocol::responses) {
      // No end mark is looked for on this route, so the reply is finished only when end is called.
      step.frames.push_back(output_data_frame(patterns_.redact_payload(payload)));
      continue;
    }
    if (payload == "[DONE]") {
      done_ = true;
      break;
    }
    auto parsed = output_parse(payload);
    if (!parsed) {
      step.error = kProtocolMismatch;
      return step;
    }
    // Redacted before translation, so the text ChatStream gathers is built from redacted chunks.
    if (!patterns_.empty()) patterns_.redact_json(*parsed);
    auto frames = chat_.translate_chunk(*parsed);
    if (!frames) {
      step.error = kProtocolMismatch;
      return step;
    }
    for (auto& frame : *frames) step.frames.push_back(patterns_.empty() ? std::move(frame) : patterns_.redact_text(frame));
  }
  // Comes after the loop so that events ahead of the invalid one still produce their frames. If
  // "[DONE]" was among them, the reply counts as finished and the bad bytes after it do not
  // matter.
  if (!done_ && buffer_.invalid) {
    step.error = kEventsInvalid;
    return step;
  }
  if (done_) {
    ReplyStep last = end();
    step.frames.insert(step.frames.end(), std::make_move_iterator(last.frames.begin()),
                       std::make_move_iterator(last.frames.end()));
    // Earlier errors have already returned, so nothing is overwritten. A step can be done and
    // carry an error when the closing fails.
    step.error = last.error;
    step.done = true;
    step.records = std::move(last.records);
  }
  return step;
}

// Closes the reply when the stream ends. On the chat route feed has already called this if its
// step is done, and a second call would build the closing frames again with new numbers.
ReplyStep ReplyReader::end() {
  ReplyStep step;
  step.done = true;
  done_ = true;
  if (route_ != core::ModelProtocol::chat_completions) return step;
  auto frames = chat_.finish();
  if (!frames) {
    // Covers both failures of finish: no finish reason seen, or tool arguments that are not valid
    // JSON.
    step.error = kStreamIncomplete;
    return step;
  }
  const std::string record = chat_.reasoning_record();
  // Each call id gets a copy of the same record, so one known id is enough to find the reasoning
  // again. A reply without tool calls gives no records.
  for (auto& id : chat_.call_ids()) step.records.emplace_back(std::move(id), record);
  // These frames carry text joined from many chunks, so they are redacted again as a whole.
  for (auto& frame : *frames) step.frames.push_back(patterns_.empty() ? std::move(frame) : patterns_.redact_text(frame));
  return step;
}

}  // namespace provider_output
}  // namespace kestrova::runtime
