// Turn start with the host runtime context and the client tool list; steering,
// interrupting, the model list and the answers to engine requests.

#include "kestrova/codex/turn_ops.hpp"

#include <cstdio>

#include "kestrova/base/json_writer.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/skills.hpp"
#include "kestrova/tool_protocol/tool_catalog.hpp"

namespace kestrova::codex {

namespace asio = boost::asio;
using nlohmann::json;

namespace tool_host {

namespace {

// The number is padded to four digits, so number 7 under a tag gives "tag.0007". nlohmann::json
// keeps object keys sorted, so up to 9999 the fragments of one tag stay in text order when the
// object is written. The buffer has room for the 20 digits of the largest 64-bit size_t and its
// terminator.
std::string fragment_key(std::string_view tag, std::size_t number) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%04zu", number);
  return std::string(tag) + "." + digits;
}

// The length of the next fragment of `rest`.
std::size_t fragment_length(std::string_view rest) {
  // From here on the text is longer than one fragment, which makes reading rest[cut] at the limit
  // valid in the loop below.
  if (rest.size() <= kFragmentBytes) return rest.size();
  std::size_t cut = kFragmentBytes;
  while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
  // This is reached only when the bytes at positions 1 up to the limit are all UTF-8 continuation
  // bytes.
  if (cut == 0) cut = kFragmentBytes;  // not UTF-8: cut anyway rather than loop
  // A line break inside the fragment wins over the size limit, and it stays with the fragment it
  // ends: with the last newline at index 6 the fragment is 7 bytes long. The result is at least 1,
  // so the caller's loop moves forward on every pass.
  if (auto line_end = rest.substr(0, cut).rfind('\n'); line_end != std::string_view::npos) cut = line_end + 1;
  return cut;
}

}  // namespace

// Splits the text into numbered entries whose values, joined in order, give the text back.
// Numbering starts at 0 on every call, so a second call with the same tag overwrites the earlier
// entries, while another tag adds beside them. Empty text adds no entry and returns 0.
std::size_t add_context(json& params, std::string_view tag, std::string_view text) {
  json& context = params["additionalContext"];
  // Indexing a missing key creates a null member, which has to become an object before string keys
  // can be set. An object from an earlier call is kept.
  if (!context.is_object()) context = json::object();
  std::size_t count = 0;
  while (!text.empty()) {
    const std::size_t length = fragment_length(text);
    context[fragment_key(tag, count)] = {{"kind", "application"}, {"value", std::string(text.substr(0, length))}};
    text.remove_prefix(length);
    ++count;
  }
  return count;
}

// The writer fills the string that already sits in the vector, so one entry comes out per tool, in
// input order.
std::vector<std::string> tool_json(const std::vector<json>& tools) {
  std::vector<std::string> lines;
  lines.reserve(tools.size());
  for (const json& tool : tools) {
    std::string& line = lines.emplace_back();
    base::json::Writer(line).write_value(tool);
  }
  return lines;
}

// Keeps catalog order. A definition without a string "name" makes nlohmann::json throw here,
// outside the EngineResult error path.
std::vector<std::string> tool_name(const std::vector<json>& catalog) {
  std::vector<std::string> names;
  names.reserve(catalog.size());
  for (const json& definition : catalog) names.push_back(definition.at("name").get<std::string>());
  return names;
}

}  // namespace tool_host

namespace {

// The first model entry of the engine's catalog, when it has one.
const json* first_model(const EngineSettings& settings) {
  if (!settings.model_catalog || !settings.model_catalog->is_object()) return nullptr;
  auto models = settings.model_catalog->find("models");
  if (models == settings.model_catalog->end() || !models->is_array() || models->empty()) return nullptr;
  // The pointer leads into the catalog held by the settings and is good only while that catalog
  // stays in place. The entry can be any JSON type, so callers check for an object before reading
  // members.
  return &models->front();
}

// Decides whether turn_start has to put the tool list into the context. A tool host, a chosen
// model and a first catalog entry with "tool_mode" equal to "code_mode_only" are all needed;
// anything missing means false.
bool code_mode(const EngineSettings& settings) {
  if (!settings.tool_host || !settings.model) return false;
  const json* model = first_model(settings);
  if (model == nullptr || !model->is_object()) return false;
  auto mode = model->find("tool_mode");
  return mode != model->end() && *mode == "code_mode_only";
}

// A missing member becomes null, so the key still appears in the output built from it.
json member_or_null(const json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? json() : *found;
}

// The client tool list text from the engine's live listing of its MCP servers.
EngineResult<std::string> client_tool_list(const json& listing, bool web_search) {
  const json* server = nullptr;
  if (listing.is_object()) {
    if (auto data = listing.find("data"); data != listing.end() && data->is_array()) {
      for (const json& entry : *data) {
        // The type and key checks come first because reading "name" through a const reference
        // requires an object that has that key.
        if (entry.is_object() && entry.contains("name") && entry["name"] == tool_host::kServerName) {
          server = &entry;
          break;
        }
      }
    }
  }
  // Without the server entry the turn is not started at all, as turn_start passes this error on.
  if (server == nullptr) return std::unexpected(AgentError::invalid_response("客户端工具服务尚未就绪"));
  const json no_tools = json::object();
  auto listed = server->find("tools");
  // The empty object is a named local so that both branches are lvalues and the reference binds
  // without a copy. A server with no "tools" object then fails at the first name looked up below.
  const json& tools = listed != server->end() && listed->is_object() ? *listed : no_tools;

  std::vector<json> offered;
  // The client's own catalog decides which tools are offered and in what order; other tools in the
  // listing are ignored. A single catalog tool missing from the listing fails the whole list.
  for (const std::string& name : tool_host::tool_name(tool_protocol::tool_catalog::build(web_search))) {
    auto tool = tools.find(name);
    if (tool == tools.end() || !tool->is_object()) {
      return std::unexpected(AgentError::invalid_response("客户端工具未加载：" + name));
    }
    offered.push_back({{"description", member_or_null(*tool, "description")},
                       {"inputSchema", member_or_null(*tool, "inputSchema")},
                       {"name", std::string(tool_host::kToolPrefix) + name}});
  }
  // Two tools A and B give the preamble, A and B on successive lines, with no newline after B.
  std::string text(tool_host::kToolsPreamble);
  text += '\n';
  const auto lines = tool_host::tool_json(offered);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// Whether a "turn/steer" result names the turn that was expected.
bool names_turn(const json& result, const std::string& turn_id) {
  if (!result.is_object()) return false;
  auto named = result.find("turnId");
  // The type is checked before get_ref, which throws on a value that is not a string.
  return named != result.end() && named->is_string() && named->get_ref<const std::string&>() == turn_id;
}

// Must run after params got its default "summary", because it may overwrite it. Without a chosen
// model nothing is touched and "auto" remains.
void apply_model_settings(const EngineSettings& settings, json& params) {
  if (!settings.model) return;
  if (const json* model = first_model(settings)) {
    // Once a catalog entry exists its value replaces "auto", even by null when the entry names no
    // default summary.
    params["summary"] = model->is_object() ? member_or_null(*model, "default_reasoning_summary") : json();
  }
  params["model"] = *settings.model;
  if (!settings.reasoning_effort.empty()) params["effort"] = settings.reasoning_effort;
  // Sent as an explicit null when the fast tier is off, unlike "effort", whose key is left out
  // when empty.
  params["serviceTier"] = settings.fast_service_tier ? json("fast") : json();
}

}  // namespace

// Prepares the input, adds the thread's runtime context and, in code mode, the tool list, then
// applies the model settings and sends the request. A failure in any of these steps returns before
// "turn/start" goes out.
asio::awaitable<EngineResult<EngineTurn>> CodexEngine::turn_start(std::string thread_id, std::vector<TurnInput> input) {
  auto items = co_await skills::prepare_turn_input(*this, thread_id, std::move(input));
  if (!items) co_return std::unexpected(std::move(items.error()));
  json params = {{"input", std::move(*items)}, {"summary", "auto"}, {"threadId", thread_id}};

  if (auto context = thread_tables_.runtime_context(thread_id)) {
    std::string text(tool_host::kRuntimePreamble);
    text += '\n';
    text += *context;
    tool_host::add_context(params, tool_host::kRuntimeTag, text);
  }

  if (code_mode(settings_)) {
    // The listing is requested anew for each turn in code mode, so the descriptions and schemas
    // are those the engine reports at that moment.
    auto listing = co_await requests::call(*request_path_, "mcpServerStatus/list", json::object());
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    auto tools = client_tool_list(*listing, settings_.tool_host->web_search);
    if (!tools) co_return std::unexpected(std::move(tools.error()));
    tool_host::add_context(params, tool_host::kToolsTag, *tools);
  }

  apply_model_settings(settings_, params);

  auto result = co_await requests::call(*request_path_, "turn/start", std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (!result->is_object() || !result->contains("turn")) {
    co_return std::unexpected(AgentError::invalid_response("missing turn"));
  }
  auto turn = read_record<EngineTurn>((*result)["turn"]);
  if (!turn) co_return std::unexpected(AgentError::invalid_response("invalid turn response"));
  co_return std::move(*turn);
}

// Not a coroutine itself: it wraps the text as a single input item and hands back the awaitable of
// turn_start.
asio::awaitable<EngineResult<EngineTurn>> CodexEngine::send_text(std::string thread_id, std::string text) {
  std::vector<TurnInput> input;
  input.emplace_back(TextInput{std::move(text)});
  return turn_start(std::move(thread_id), std::move(input));
}

// Adds input to a running turn. The expected turn id is copied into the request rather than moved,
// since the reply is compared with it afterwards.
asio::awaitable<EngineResult<void>> CodexEngine::turn_steer(std::string thread_id, std::string expected_turn_id,
                                                            std::string client_user_message_id,
                                                            std::vector<TurnInput> input) {
  auto items = co_await skills::prepare_turn_input(*this, thread_id, std::move(input));
  if (!items) co_return std::unexpected(std::move(items.error()));
  json params = {{"clientUserMessageId", std::move(client_user_message_id)},
                 {"expectedTurnId", expected_turn_id},
                 {"input", std::move(*items)},
                 {"threadId", std::move(thread_id)}};
  auto result = co_await requests::call(*request_path_, "turn/steer", std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (!names_turn(*result, expected_turn_id)) {
    co_return std::unexpected(AgentError::invalid_response("steer response belongs to another turn"));
  }
  co_return EngineResult<void>();
}

// Success means only that the engine answered without an error; the content of the reply is not
// looked at.
asio::awaitable<EngineResult<void>> CodexEngine::turn_interrupt(std::string thread_id, std::string turn_id) {
  json params = {{"threadId", std::move(thread_id)}, {"turnId", std::move(turn_id)}};
  auto result = co_await requests::call(*request_path_, "turn/interrupt", std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return EngineResult<void>();
}

// Asks for at most 20 models, hidden ones left out, and returns the engine's reply as it came.
asio::awaitable<EngineResult<json>> CodexEngine::model_list() {
  return requests::call(*request_path_, "model/list", {{"includeHidden", false}, {"limit", 20}});
}

asio::awaitable<EngineResult<void>> CodexEngine::respond_server_request(RequestId id, json result) {
  // The answer is built first because it reads the id, which the next statement moves away.
  json answer = {{"id", id.to_json()}, {"result", std::move(result)}};
  return requests::send_server_response(*request_path_, std::move(id), std::move(answer));
}

// Code -32601 is the JSON-RPC code for a method that is not available, so the engine gets a proper
// error answer to its request.
asio::awaitable<EngineResult<void>> CodexEngine::reject_server_request(RequestId id) {
  json answer = {{"error", {{"code", -32601}, {"message", "Request not supported by this validation client"}}},
                 {"id", id.to_json()}};
  return requests::send_server_response(*request_path_, std::move(id), std::move(answer));
}

}  // namespace kestrova::codex
