#pragma once

// Goals: the objective a user sets for a conversation, which the agent
// pursues over many turns. This module holds the user's changes (pause,
// resume, clear), the goal section of a turn's instructions, and the
// automatic continuation that starts the next turn of an active goal when
// the thread becomes idle. The agent's goal tools are the goal plane's
// (tools/goal_plane.hpp); the state machine is the goal store's
// (kestrova/core/goals.hpp, goal_runs.hpp).
//
// Every operation that decides about a next run holds the execution gate;
// refusals of a continuation become the goal's reason, never an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/records/goal.hpp"
#include "kestrova/core/records/run.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::goals {

inline constexpr std::string_view kGoalMissing = "目标不存在";
inline constexpr std::string_view kThreadArchived = "请先恢复已归档会话";
inline constexpr std::string_view kRunCancelling = "正在停止当前执行，请等停止确认后继续目标";
inline constexpr std::string_view kPendingFollowups = "有待处理的追加消息，请先处理或移除后继续目标";
inline constexpr std::string_view kNoRun = "目标缺少执行记录";
inline constexpr std::string_view kModelChanged = "目标的模型配置已变化，请重新选择模型并发送消息后继续";

// The message of an automatic continuation turn (152 bytes).
inline constexpr std::string_view kContinuationPrompt =
    "继续当前目标。先调用 get_goal 读取最新目标；结合已有进展与用户追加要求工作，达成后调用 update_goal 标记完成。";
// The start of every continuation's client request id, before a new UUID.
inline constexpr std::string_view kContinuationRequestPrefix = "goal:";

// The guidance of a turn's goal section (1252 bytes), which the goal's
// compact JSON follows on the same line.
extern const std::string_view kGoalGuidance;

// The user's change of goal `goal_id` at `revision`: "pause", "resume" or
// "clear". A resume is checked like a follow-up send first and then starts
// the thread's next run at once when the thread is idle. Answers the goal as
// stored afterwards (paused again when that continuation was refused).
TextResult<core::Goal> change_goal(ProfileRuntime& runtime, std::string_view goal_id, std::int64_t revision,
                                   std::string_view action);

// Whether the thread's goal may be resumed: a follow-up may be sent now, the
// thread is not archived, and its run is not being cancelled.
TextResult<> check_can_resume(ProfileRuntime& runtime, std::string_view thread_id);

// The goal section of the thread's turn instructions: kGoalGuidance and the
// current goal's compact JSON, or empty without a current goal.
TextResult<std::string> goal_instructions(ProfileRuntime& runtime, std::string_view thread_id);

// Stores the next automatic turn of the thread's active goal and answers
// it; none when the goal is not active, or when the continuation is refused,
// in which case the refusal (redacted) pauses the goal. The caller holds the
// execution gate.
std::optional<core::Run> queue_continuation(ProfileRuntime& runtime, const ExecutionGate::Lock& gate,
                                            std::string_view thread_id);

// After a resume: when the thread has no active run, dispatches its next
// queued follow-up or else queues the goal's continuation, and starts the
// turn task of the run so made. The caller holds the execution gate.
void start_if_idle(ProfileRuntime& runtime, ExecutionGate::Lock& gate, std::string_view thread_id);

}  // namespace kestrova::runtime::goals
