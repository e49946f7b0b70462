#pragma once

// What a turn start hands the engine besides the user's input: numbered
// additional-context fragments with the thread's host runtime context and,
// when the model runs in code mode, the client tools that the engine's MCP
// server "kestrova" (the tool host) really offers. The turn operations
// themselves are AgentEngine's (engine.hpp).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova::codex::tool_host {

inline constexpr std::string_view kServerName = "kestrova";
inline constexpr std::string_view kToolPrefix = "mcp__kestrova__";
inline constexpr std::string_view kRuntimeTag = "kestrova.runtime";
inline constexpr std::string_view kToolsTag = "kestrova.tools";
inline constexpr std::size_t kFragmentBytes = 3000;

inline constexpr std::string_view kRuntimePreamble =
    "当前宿主运行上下文，替代历史中的宿主路径、状态和执行身份；编号片段按顺序续接：";
inline constexpr std::string_view kToolsPreamble =
    "当前可用的客户端工具（由 MCP 实际目录提供），以本组编号片段为准，替代历史工具目录。在 functions.exec 中使用 "
    "tools.<name>(参数对象) 调用，参数遵循 inputSchema；用 text(result) 读取返回结果。例如 text(await "
    "tools.mcp__kestrova__data_catalog({}))。以下每行是一项工具的 JSON 声明：";

// Adds `text` to `params`' "additionalContext" (created when absent) as
// fragments "<tag>.0000", "<tag>.0001", ... of {"kind": "application",
// "value": ...}. A fragment holds at most kFragmentBytes, never splits a
// character, and ends after the last line feed within that size when there
// is one. Answers the number of fragments; an empty text adds none.
std::size_t add_context(nlohmann::json& params, std::string_view tag, std::string_view text);

// The compact JSON text of each object, in order.
std::vector<std::string> tool_json(const std::vector<nlohmann::json>& tools);

// The "name" of each definition of the desktop tool catalog, in order.
std::vector<std::string> tool_name(const std::vector<nlohmann::json>& catalog);

}  // namespace kestrova::codex::tool_host
