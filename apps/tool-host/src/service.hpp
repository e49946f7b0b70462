#pragma once

// The tool calls of the tool host's MCP server: the fixed table of eight
// research tools, the argument checks that belong to the tool host, and the
// forwarding of each call to the desktop's local tool endpoint.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kestrova/tool_protocol/wire.hpp"

namespace kestrova::tool_host {

// A tool result (the JSON-RPC `result`) or an error text (a JSON-RPC error).
using ToolOutcome = std::expected<nlohmann::json, std::string>;

// {"tools": [...]}: the catalog's definitions with the web search tool.
nlohmann::json tools_list();

// Serves one "tools/call" request: `request` is the whole JSON-RPC object,
// whose `id` is a string or an integer. Opens at most one connection to the
// endpoint and waits for it no longer than the tool's deadline. Never throws
// for a failed call; both references must stay alive until it completes. Run
// it on a strand when the executor has several threads.
boost::asio::awaitable<ToolOutcome> serve_tool_call(const nlohmann::json& request,
                                                    const tool_protocol::ToolRegistration& registration);

}  // namespace kestrova::tool_host
