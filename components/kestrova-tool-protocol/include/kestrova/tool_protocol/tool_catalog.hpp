#pragma once

// The research tools that the agent engine may call, as Model Context Protocol
// tool definitions ({annotations?, description, inputSchema, name}), and the
// catalog: their ordered list. The desktop and the tool host build the same
// definitions from here, so both describe the tools with identical texts.

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova::tool_protocol {

namespace tool_names {
inline constexpr std::string_view kDataCatalog = "data_catalog";
inline constexpr std::string_view kPrepareResearch = "prepare_research";
inline constexpr std::string_view kActivateResearch = "activate_research";
inline constexpr std::string_view kWebSearch = "web_search";
inline constexpr std::string_view kGetGoal = "get_goal";
inline constexpr std::string_view kUpdateGoal = "update_goal";
inline constexpr std::string_view kOpenContent = "open_content";
inline constexpr std::string_view kRequestUserInputAsync = "request_user_input_async";
}  // namespace tool_names

namespace tool_catalog {

// The catalog in its fixed order: data_catalog, prepare_research,
// activate_research, web_search (only when `web_search` is true), get_goal,
// update_goal, open_content, request_user_input_async. Each call builds new
// values that the caller owns.
std::vector<nlohmann::json> build(bool web_search);

}  // namespace tool_catalog

}  // namespace kestrova::tool_protocol
