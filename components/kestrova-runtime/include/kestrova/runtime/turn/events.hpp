#pragma once

// Engine event intake: the one entry point that turns a notification of the
// running turn into store writes and turn state. It drops what belongs to
// another thread or turn or arrives after the run ended, keeps the run's
// reconnect notice current, hands messages and summaries to the public
// events and native actions to the native events, stores the engine's MCP
// tool calls, marks goal progress, acknowledges delivered follow-ups and
// resolved questions, records context usage, and recognises the end of the
// turn. It never writes the run's status; it answers it.
//
// Runs on the turn's task. Every store call takes the store mutex alone;
// revisions are published after it is released. The first failing service
// ends the handling with its text; what earlier steps wrote stays.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/core/records/run.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/turn/turn_state.hpp"

namespace kestrova::runtime::events {

inline constexpr std::string_view kToolWithoutId = "工具结果缺少标识";
inline constexpr std::string_view kDataQueryTool = "数据查询";
inline constexpr std::string_view kModelFailed = "模型执行失败，请稍后重试或新建会话";

// Whether `method` is one of the three streaming deltas, which the turn loop
// applies without a flush before them.
bool is_delta_method(std::string_view method);

// Applies one notification. Answers nothing while the turn goes on, the
// run's final status once the engine ended the turn, or an error text that
// ends the turn.
TextResult<std::optional<core::RunStatus>> apply_event(execute::TurnState& state, ProfileRuntime& runtime,
                                                        std::string_view method, const nlohmann::json& params);

// The text of an engine error object: its `message` when text, else the
// value itself when text, else kModelFailed. The engine's report of a model
// request the gateway refused gives the gateway's own text alone, without
// the engine's words around it and the gateway's loopback address.
std::string error_message(const nlohmann::json& error);

// Marks the run's goal run as progressed for an "item/completed" that did
// work: a completed file change or command, a completed MCP call without
// error other than the goal tools, an agent message with visible text.
// Publishes no revision.
TextResult<> mark_goal_progress(ProfileRuntime& runtime, std::string_view run_id, std::string_view method,
                                const nlohmann::json& item);

}  // namespace kestrova::runtime::events
