/*
 * Answers tools/list from the catalog and carries out tools/call. serve_tool_call takes name,
 * arguments and id from the request, converts the arguments where the tool has a typed input, and
 * sends one request to the desktop through the function for that kind of tool. A successful reply
 * passes back as it came; a failed call becomes a JSON-RPC error or an error result, depending on
 * the tool.
 */
#include "service.hpp"

#include <string_view>
#include <utility>

#include "kestrova/base/json.hpp"
#include "kestrova/tool_protocol/client.hpp"
#include "kestrova/tool_protocol/tool_catalog.hpp"
#include "kestrova/tool_protocol/tool_inputs.hpp"

namespace kestrova::tool_host {

namespace {

namespace asio = boost::asio;
namespace tp = tool_protocol;
namespace names = tool_protocol::tool_names;

constexpr std::string_view kUnsupportedTool = "Unsupported tool";
constexpr std::string_view kOpenContentArgumentsInvalid = "展示参数无效";
constexpr std::string_view kGoalArgumentsInvalid = "目标参数无效";
constexpr std::string_view kGoalArgumentsExtra = "目标参数包含额外字段";
constexpr std::string_view kSearchArgumentsInvalid = "搜索参数无效";

// A missing key, or a parent that is not an object, gives a shared null instead of an exception,
// so lookups chain: without params, name and arguments are null as well. The result refers into
// `object`, which must outlive it.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  static const nlohmann::json null;
  if (!object.is_object()) return null;
  const auto found = object.find(key);
  return found == object.end() ? null : *found;
}

ToolOutcome fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The research tools answer a failed call as a JSON-RPC error...
ToolOutcome as_error_text(tp::ClientResult result) {
  if (result) return std::move(*result);
  return std::unexpected(std::move(result.error().message));
}

// ...the others as a tool result that reports the failure to the agent.
ToolOutcome as_error_result(tp::ClientResult result) {
  if (result) return std::move(*result);
  return tp::tool_error(result.error().message);
}

// `prefix` and the request id as compact JSON: mcp:12, mcp:"a7".
std::string call_key(std::string_view prefix, const nlohmann::json& id) {
  return std::string(prefix) + base::json::to_string(id);
}

// The tool's name fixes the action, so arguments that bring their own are refused and not
// overwritten. The error is a view of a constant and stays valid after the return.
std::expected<tp::GoalInput, std::string_view> goal_input(const nlohmann::json& arguments, std::string_view action) {
  if (!arguments.is_object()) return std::unexpected(kGoalArgumentsInvalid);
  if (arguments.contains("action")) return std::unexpected(kGoalArgumentsExtra);
  nlohmann::json object = arguments;
  object["action"] = action;
  auto input = base::json::from_value<tp::GoalInput>(object);
  if (!input) return std::unexpected(kGoalArgumentsInvalid);
  return std::move(*input);
}

}  // namespace

// Every awaitable below is made in a statement of its own: GCC 12 destroys
// temporaries of a co_await expression twice.

nlohmann::json tools_list() {
  nlohmann::json tools = nlohmann::json::array();
  for (auto& definition : tp::tool_catalog::build(true)) tools.push_back(std::move(definition));
  nlohmann::json list = nlohmann::json::object();
  list["tools"] = std::move(tools);
  return list;
}

asio::awaitable<ToolOutcome> serve_tool_call(const nlohmann::json& request, const tp::ToolRegistration& registration) {
  const nlohmann::json& params = member(request, "params");
  const nlohmann::json& name_value = member(params, "name");
  const std::string name = name_value.is_string() ? name_value.get<std::string>() : std::string();
  // Absent arguments become null here. The research and question tools forward that null, while
  // the goal tools refuse it.
  const nlohmann::json arguments = member(params, "arguments");
  const nlohmann::json& id = member(request, "id");

  if (name == names::kDataCatalog || name == names::kPrepareResearch || name == names::kActivateResearch) {
    // name and arguments live in this coroutine's frame, so they outlast the awaited call.
    auto call = tp::wire::send_research_request(registration, name, arguments);
    co_return as_error_text(co_await std::move(call));
  }
  if (name == names::kRequestUserInputAsync) {
    auto call = tp::wire::send_question_request(registration, call_key("question:", id), arguments);
    co_return as_error_result(co_await std::move(call));
  }
  if (name == names::kOpenContent) {
    const auto input = base::json::from_value<tp::OpenContentInput>(arguments);
    if (!input) co_return fail(kOpenContentArgumentsInvalid);
    auto call = tp::wire::send_presentation_request(registration, *input);
    co_return as_error_result(co_await std::move(call));
  }
  if (name == names::kGetGoal || name == names::kUpdateGoal) {
    const auto input = goal_input(arguments, name == names::kGetGoal ? "get" : "update");
    if (!input) co_return fail(input.error());
    auto call = tp::wire::send_goal_request(registration, *input);
    co_return as_error_result(co_await std::move(call));
  }
  if (name == names::kWebSearch) {
    const auto input = base::json::from_value<tp::WebSearchInput>(arguments);
    if (!input) co_return fail(kSearchArgumentsInvalid);
    // Arguments of the right shape that conflict, such as a relative range with a start date, are
    // reported to the agent as a tool result; arguments of the wrong shape were a JSON-RPC error
    // just above.
    if (const auto refusal = input->validate()) co_return tp::tool_error(*refusal);
    auto call = tp::wire::send_search_request(registration, call_key("mcp:", id), *input);
    co_return as_error_result(co_await std::move(call));
  }
  co_return fail(kUnsupportedTool);
}

}  // namespace kestrova::tool_host
