/*
 * Builds the JSON body of a provider request in two independent steps. chat_completions_body walks
 * the "input" items in order and appends to one messages array; a function call joins the message
 * before it when that is an assistant message, so item order decides the grouping. prepare_body
 * filters a finished body by a fixed list of members, sets the model and stream settings and
 * checks the size. Failures come back as error strings through std::expected, and the first one
 * ends the conversion without a partial body. No state is kept between calls.
 */
#include "kestrova/runtime/gateway/provider_input.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "kestrova/base/json_reader.hpp"
#include "kestrova/base/json_writer.hpp"
#include "kestrova/runtime/gateway/provider_tools.hpp"

namespace kestrova::runtime::provider_input {
namespace {

using nlohmann::json;

// Null stands for three cases alike: not an object, no such member, or a member that is not a
// string. The pointer refers into the object, so it must not outlive it or a change to that
// member.
const std::string* input_text_member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// A missing member becomes JSON null, so bodies built from the result carry an explicit null
// instead of dropping the key.
json input_member_or_null(const json& object, const char* name) {
  if (!object.is_object()) return json();
  const auto found = object.find(name);
  return found == object.end() ? json() : *found;
}

std::string input_compact(const json& value) {
  std::string out;
  base::json::Writer writer(out);
  writer.write_value(value);
  return out;
}

// A non-negative whole number written without fraction or exponent.
bool input_whole_number(const json& value) {
  // The second test is for values stored as signed integers: a signed 5 passes, while -1 and 5.0
  // do not.
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

std::expected<json, std::string> input_message(const json& item) {
  const std::string* role = input_text_member(item, "role");
  std::string mapped;
  if (role != nullptr) {
    if (*role == "user") mapped = "user";
    else if (*role == "system" || *role == "developer") mapped = "system";
    else if (*role == "assistant") mapped = "assistant";
  }
  // A missing, non-string or unknown role leaves mapped empty, so these cases share one error.
  // Past this point the item is known to be an object.
  if (mapped.empty()) return std::unexpected(std::string(kRoleUnsupported));
  const auto content = item.find("content");
  json converted;
  if (content != item.end() && content->is_string()) {
    converted = *content;
  } else if (content != item.end() && content->is_array()) {
    converted = json::array();
    for (const auto& part : *content) {
      const std::string* type = input_text_member(part, "type");
      if (type != nullptr && (*type == "input_text" || *type == "output_text" || *type == "text")) {
        converted.push_back({{"type", "text"}, {"text", input_member_or_null(part, "text")}});
      } else if (type != nullptr && *type == "input_image") {
        // The input part holds the address directly in "image_url"; the chat format nests it one
        // level deeper under "url". The detail is fixed, whatever the part says.
        converted.push_back(
            {{"type", "image_url"}, {"image_url", {{"url", input_member_or_null(part, "image_url")}, {"detail", "auto"}}}});
      } else {
        // One unknown part refuses the whole message, so content is not silently lost.
        return std::unexpected(std::string(kAttachmentUnsupported));
      }
    }
  } else {
    return std::unexpected(std::string(kContentUnsupported));
  }
  return json{{"role", mapped}, {"content", std::move(converted)}};
}

// Adds the call to the last message if that is an assistant message. Assistant text, call A, call
// B thus become one message with two tool calls; a tool output between A and B makes B open a new
// message.
std::expected<void, std::string> input_function_call(const json& item, const ReasoningRecords& records,
                                                     json& messages) {
  json name = input_member_or_null(item, "name");
  if (input_text_member(item, "namespace") != nullptr) {
    // With a namespace the name must be a string, because the two are joined into one flat name.
    // Without a namespace a missing name is passed on as null.
    const std::string* declared = input_text_member(item, "name");
    if (declared == nullptr) return std::unexpected(std::string(kToolCallNameInvalid));
    name = provider_tools::namespaced_name(*input_text_member(item, "namespace"), *declared);
  }
  json call = {{"id", input_member_or_null(item, "call_id")},
               {"type", "function"},
               {"function", {{"name", std::move(name)}, {"arguments", input_member_or_null(item, "arguments")}}}};
  const std::string* role = messages.empty() ? nullptr : input_text_member(messages.back(), "role");
  if (role == nullptr || *role != "assistant") {
    messages.push_back({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array()}});
  }
  json& target = messages.back();
  // An assistant message made by input_message has no "tool_calls" yet. The lookup inserts a null
  // there, which is replaced by an array before the push.
  if (!target["tool_calls"].is_array()) target["tool_calls"] = json::array();
  target["tool_calls"].push_back(std::move(call));
  // Every message with tool calls carries "reasoning_content": providers that
  // think require it back, and an empty table (the first request) is no
  // reason to leave it out.
  const std::string* call_id = input_text_member(item, "call_id");
  std::string record;
  if (call_id != nullptr) {
    if (const auto found = records.find(*call_id); found != records.end()) record = found->second;
  }
  base::json::Reader reader(record);
  json parsed;
  // A record that does not parse to an object is sent back verbatim as the reasoning text: even
  // the valid JSON [1] goes out as the string "[1]".
  if (!reader.read_value(parsed) || !reader.finish() || !parsed.is_object()) {
    target["reasoning_content"] = record;
    return {};
  }
  // An object record, the form ChatStream::reasoning_record writes, is unpacked into these two
  // members with their JSON types kept.
  for (const char* key : {"reasoning_content", "reasoning_details"}) {
    const auto found = parsed.find(key);
    if (found != parsed.end() && !found->is_null()) target[key] = *found;
  }
  return {};
}

// Members missing from this list are dropped by prepare_body, so a new request option must be
// added here and the array size raised with it. Names of both request forms are mixed, such as
// "input" and "messages".
constexpr std::array<std::string_view, 25> kInputKeptMembers = {
    "text", "model", "input", "top_p", "tools", "store", "stream", "include", "messages",
    "thinking", "reasoning", "max_tokens", "extra_body", "temperature", "tool_choice", "instructions",
    "service_tier", "stream_options", "enable_thinking", "response_format", "prompt_cache_key",
    "reasoning_effort", "max_output_tokens", "parallel_tool_calls", "max_completion_tokens"};

}  // namespace

std::expected<json, std::string> chat_completions_body(const json& request, const ReasoningRecords& records) {
  json messages = json::array();
  if (const std::string* instructions = input_text_member(request, "instructions");
      instructions != nullptr && !instructions->empty()) {
    messages.push_back({{"role", "system"}, {"content", *instructions}});
  }
  const auto input = request.is_object() ? request.find("input") : request.end();
  // A plain string as "input" is refused too. After this check request is known to be an object,
  // which the later find calls rely on.
  if (!request.is_object() || input == request.end() || !input->is_array()) {
    return std::unexpected(std::string(kInputNotMessages));
  }
  for (const auto& item : *input) {
    const std::string* type = input_text_member(item, "type");
    // An item without a string type is treated as a message and then still needs a valid role.
    const std::string kind = type == nullptr ? "message" : *type;
    // Reasoning items are not converted; earlier reasoning returns through records, looked up by
    // call id.
    if (kind == "reasoning") continue;
    if (kind == "message") {
      auto message = input_message(item);
      if (!message) return std::unexpected(std::move(message.error()));
      messages.push_back(std::move(*message));
    } else if (kind == "function_call") {
      if (auto added = input_function_call(item, records, messages); !added) {
        return std::unexpected(std::move(added.error()));
      }
    } else if (kind == "function_call_output") {
      const auto output = item.find("output");
      json content;
      if (output != item.end() && output->is_string()) content = *output;
      else content = input_compact(output == item.end() ? json() : *output);
      messages.push_back({{"role", "tool"}, {"tool_call_id", input_member_or_null(item, "call_id")}, {"content", content}});
    } else {
      return std::unexpected(std::string(kInputUnsupported));
    }
  }
  auto tools = provider_tools::chat_tools(request);
  if (!tools) return std::unexpected(std::move(tools.error()));

  // The reply is always requested as a stream with usage included, which
  // ChatStream::translate_chunk collects.
  json body = {{"model", input_member_or_null(request, "model")},
               {"messages", std::move(messages)},
               {"stream", true},
               {"stream_options", {{"include_usage", true}}}};
  if (!tools->tools.empty()) body["tools"] = tools->tools;
  if (const auto reasoning = request.find("reasoning"); reasoning != request.end()) {
    if (const std::string* effort = input_text_member(*reasoning, "effort")) body["reasoning_effort"] = *effort;
  }
  // The limit changes its name on the way. A value of 4096 is copied, while -1 or 4096.5 is left
  // out without an error.
  if (const auto limit = request.find("max_output_tokens"); limit != request.end() && input_whole_number(*limit)) {
    body["max_tokens"] = *limit;
  }
  if (const std::string* choice = input_text_member(request, "tool_choice")) body["tool_choice"] = *choice;
  if (const auto text = request.find("text"); text != request.end() && text->is_object()) {
    if (const auto format = text->find("format"); format != text->end()) {
      const std::string* type = input_text_member(*format, "type");
      // Other format types add nothing to the body.
      if (type != nullptr && *type == "json_schema") {
        body["response_format"] = {{"type", "json_schema"},
                                   {"json_schema",
                                    {{"name", input_member_or_null(*format, "name")},
                                     {"schema", input_member_or_null(*format, "schema")},
                                     {"strict", input_member_or_null(*format, "strict")}}}};
      }
    }
  }
  return body;
}

std::expected<json, std::string> prepare_body(const core::ModelConfig& config, json body, std::size_t limit) {
  if (!body.is_object()) return std::unexpected(std::string(kRequestInvalid));
  for (auto it = body.begin(); it != body.end();) {
    const bool kept = std::find(kInputKeptMembers.begin(), kInputKeptMembers.end(), it.key()) != kInputKeptMembers.end();
    // Erasing invalidates the iterator, so the loop continues from the one erase returns.
    it = kept ? std::next(it) : body.erase(it);
  }
  // Set after the filter, so the configured model and streaming replace whatever the body asked
  // for.
  body["model"] = config.model;
  body["stream"] = true;
  if (config.protocol == core::ModelProtocol::chat_completions) body.erase("store");
  else body["store"] = false;
  // Measured last, on the serialized form with the settings above included. A body of exactly
  // limit bytes still passes.
  if (input_compact(body).size() > limit) return std::unexpected(std::string(kHostedBodyTooLarge));
  return body;
}

}  // namespace kestrova::runtime::provider_input
