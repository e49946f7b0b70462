#pragma once

// How the engine starts the tool host: the MCP server entry "kestrova" of the
// engine configuration, and the two variables through which the engine hands
// the tool endpoint's address and capability on to the tool host.

#include <string>
#include <string_view>

#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/engine_launch.hpp"

namespace kestrova::codex {

inline constexpr std::string_view kToolEndpointVariable = "KESTROVA_TOOL_ENDPOINT";
inline constexpr std::string_view kToolCapabilityVariable = "KESTROVA_TOOL_CAPABILITY";

namespace config_toml {

// Sets `mcp_servers` to the single server "kestrova": the tool host program,
// 15 s to start, 105 s per tool call, the two endpoint variables passed
// through and the catalog's tools enabled. Any earlier server entry (the
// fixture server's) goes. Config "无法生成工具配置" when `text` is not TOML.
EngineResult<std::string> write_tool_host_server(std::string_view text, const ToolHostEntry& entry);

}  // namespace config_toml

namespace tool_host {

// KESTROVA_TOOL_ENDPOINT ("127.0.0.1:" and the port) and
// KESTROVA_TOOL_CAPABILITY in the engine's environment.
void set_endpoint_env(const ToolHostEntry& entry, EngineCommand& command);

}  // namespace tool_host

}  // namespace kestrova::codex
