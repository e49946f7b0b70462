#pragma once

// The goal plane: the agent reads its conversation's goal, marks it complete
// or reports it blocked. The dispatch has read the GoalRequest and checked
// its capability.

#include <memory>
#include <string>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include <nlohmann/json.hpp>

#include "kestrova/runtime/tools/tool_runtime.hpp"
#include "kestrova/tool_protocol/tool_inputs.hpp"

namespace kestrova::runtime::goal_plane {

inline constexpr std::string_view kRunStopped = "本轮已停止，目标操作不可用";

// The tool result of one goal call for `run_id`; it never fails otherwise.
// Under one hold of the store lock: the run must be running; "get" answers
// {"goal": the thread's last goal or null}, "update" applies the agent's
// report with the redacted reason and answers {"goal": the goal as stored}.
// Success is {"content":[text of the object],"isError":false,
// "structuredContent": the object}; a failure tool_error(its text). A
// revision is published after every call, failed ones included.
base::Awaitable<nlohmann::json> update_goal(std::shared_ptr<ToolRuntime> runtime, std::string run_id,
                                            tool_protocol::GoalInput input);

}  // namespace kestrova::runtime::goal_plane
