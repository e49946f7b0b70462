#pragma once

// Follow-ups: messages written while a turn of the conversation is queued or
// running, either queued as the thread's next turn or steered into the
// running one. This module takes them (send), applies the user's changes,
// turns the next queued one into a run, records the engine's confirmation of
// a steering message and decides, when a turn has ended, what the thread does
// next. The state machine itself is the follow-up store's
// (kestrova/core/followups.hpp).
//
// Lock order: the execution gate, then the store mutex or the environment
// mutex, never both. Every decision about the next run of a thread is taken
// under the gate; the store mutex is held for short sections only, and the
// revision is published and the notifier woken after it is released.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/records/followup.hpp"
#include "kestrova/core/records/run.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::codex {
class AgentEngine;
}  // namespace kestrova::codex

namespace kestrova::runtime::followups {

inline constexpr std::string_view kGoalFlagRefused = "请等待当前执行结束后设置目标；追加消息不替换目标";
inline constexpr std::string_view kClosing = "应用正在关闭，消息已保留";
inline constexpr std::string_view kEnvironmentNotReady = "执行环境尚未就绪，消息已保留";
inline constexpr std::string_view kFollowupMissing = "消息不存在";
inline constexpr std::string_view kQueuedModelChanged = "排队消息的模型配置已改变，请核对模型后重新发送";
inline constexpr std::string_view kAnswerNotEditable = "提问的回答不能编辑，消息已保留";
inline constexpr std::string_view kGoalProgressFailed = "目标进度保存失败：";
inline constexpr std::string_view kTurnNotCompleted = "本轮已停止或未完成，待处理消息已暂停";
inline constexpr std::string_view kSteerUnconfirmedQueue = "引导接收尚未确认，后续队列已暂停；请核对本轮回复";
inline constexpr std::string_view kSteerUnconfirmedGoal = "追加消息接收尚未确认，请核对后继续目标";

// Wakes the follow-up notifier: every waiter of this moment, then one permit
// for the next wait, so that a turn between two waits sees the change too.
// Waiters read the store again; a wake-up that reaches another run's turn
// only makes it look once more.
void wake_waiters(ProfileRuntime& runtime);

// Whether new engine work for a message may be taken now, in this order: the
// model probe's busy reason, the market-data admission, the closing flag,
// the execution environment ("checking" or "failed" refuse).
TextResult<> check_can_send(ProfileRuntime& runtime);

// Takes a follow-up (the command `followup_send`). A repeat of an accepted
// request answers the stored follow-up before any other check; a request
// with the goal flag is refused before anything is locked. The prompt is
// stored with every known secret and the selected key redacted.
TextResult<core::Followup> send_followup(ProfileRuntime& runtime, core::FollowupRequest request);

// Applies the user's change ("edit", "pause", "queue", "steer", "delete",
// with the revision the user saw) and answers the follow-up as stored
// afterwards. "queue" on a thread without an active run dispatches the
// thread's oldest pending queued follow-up and starts its turn task.
TextResult<core::Followup> change_followup(ProfileRuntime& runtime, std::string_view id, std::int64_t revision,
                                           std::string_view action, std::optional<std::string> prompt);

// Turns the thread's oldest pending queued follow-up into a new queued run.
// A failure never reaches the caller: it holds every pending and sending
// follow-up of the thread with the (redacted) reason and answers none. The
// caller holds the execution gate and starts the run's task itself.
std::optional<core::Run> dispatch_next(ProfileRuntime& runtime, const ExecutionGate::Lock& gate,
                                       std::string_view thread_id);

// Starts the turn task of a queued run (the `run_queued_turn` entry) and keeps
// its handle on the gate's task list. Without the entry the thread's pending
// follow-ups are held with its text and nothing starts.
void start_turn(ProfileRuntime& runtime, ExecutionGate::Lock& gate, core::Run run);

// The engine's report of a user message item (at its start and at its end)
// in turn `turn_id` of the running run `run_id`: the follow-up its `clientId`
// names, when it is that run's and is being sent or uncertain, becomes
// delivered with its message item. Anything else changes nothing. Fails with
// the store's text.
TextResult<> mark_delivered(ProfileRuntime& runtime, std::string_view run_id, std::string_view turn_id,
                            const nlohmann::json& item);

// The end of a turn of `run`: finishes it with `status` and `error` (already
// redacted), books it to the thread's goal, and answers the thread's next
// run, which the same task runs next: the oldest pending queued follow-up,
// else the goal's continuation. A turn that did not succeed, a closing
// runtime, unconfirmed steering or a failed goal booking hold the queue
// instead and answer none. Never fails; write failures end it quietly.
std::optional<core::Run> resume_after_turn(ProfileRuntime& runtime, const core::Run& run, core::RunStatus status,
                                           std::optional<std::string> error);

// Steer delivery (turn/execute.hpp): one attempt to hand the run's oldest
// pending steering follow-up to the running engine turn `turn_id` of engine
// thread `thread_id` with "turn/steer". A refusal of the engine pauses it
// with the note "引导未被接收，可继续排队：…", any other engine failure
// leaves it uncertain ("引导接收未确认，请先核对本轮回复：…"); an input
// that cannot be built pauses it with that text. Only store failures answer
// an error, which ends the turn. Nothing eligible: nothing written.
base::Awaitable<TextResult<>> deliver_pending(std::shared_ptr<codex::AgentEngine> engine, std::string thread_id,
                                              std::string turn_id, std::shared_ptr<ProfileRuntime> runtime,
                                              core::Run run);

}  // namespace kestrova::runtime::followups
