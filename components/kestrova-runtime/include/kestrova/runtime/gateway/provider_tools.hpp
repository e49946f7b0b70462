#pragma once

// The tools of a Responses request as Chat Completions function tools. Plain
// function tools keep their names; the tools of a function namespace get a
// flat, stable name ("kv_ns_", 32 hex digits of a digest, "_", a fragment of
// the declared name), and the ToolNameMap leads such names back to their
// namespace and declared name.

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova::runtime {

// Flattened name → (namespace, declared tool name). Built anew per request.
using ToolNameMap = std::map<std::string, std::pair<std::string, std::string>>;

namespace provider_tools {

// Why a tool cannot be carried; each refuses the request with status 400.
inline constexpr std::string_view kFunctionToolsOnly = "当前兼容模式仅支持函数工具";
inline constexpr std::string_view kToolNameInvalid = "工具名称无效";
inline constexpr std::string_view kFunctionsAndNamespacesOnly = "当前兼容模式仅支持函数工具及函数命名空间";
inline constexpr std::string_view kNamespaceInvalid = "工具命名空间无效";
inline constexpr std::string_view kNamespaceEmpty = "工具命名空间为空";
inline constexpr std::string_view kToolNamesClash = "模型工具名称冲突";

struct ChatTools {
  std::vector<nlohmann::json> tools;  // {"type": "function", "function": {...}} in request order
  ToolNameMap names;
};

// Converts the request's "tools" (none, or not an array: nothing). Fails with
// the Chinese text of the first tool it cannot carry, or "模型工具名称冲突"
// when two converted tools share a name.
std::expected<ChatTools, std::string> chat_tools(const nlohmann::json& request);

// One function tool, under `name` when given.
std::expected<nlohmann::json, std::string> function_tool(const nlohmann::json& tool,
                                                         const std::string* name = nullptr);

// "kv_ns_" + the first 32 hex digits of SHA-256(namespace, NUL, tool) + "_" +
// the first 20 of the tool name's characters that are ASCII letters, digits
// or "_".
std::string namespaced_name(std::string_view name_space, std::string_view tool);

// The sorted set of the "function"."name" texts of `tools`; a tool without
// one counts as one member (the empty optional sorts first).
std::set<std::optional<std::string>> distinct_tool_names(const std::vector<nlohmann::json>& tools);

}  // namespace provider_tools
}  // namespace kestrova::runtime
