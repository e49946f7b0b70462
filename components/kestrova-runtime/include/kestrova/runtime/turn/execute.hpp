#pragma once

// One engine turn of a run: the session prompt the engine thread is started
// or resumed with, the binding of the conversation to its engine thread, the
// start of the engine turn and the loop that carries its events into the
// store until the turn ends. The turn never writes the run's final status;
// it answers it to the continuation, which stores it.
//
// The loop waits on four sources that all post into one channel of the turn
// in the order they became ready, so none of them is lost or starves the
// others: the engine's events, a 50 ms ticker (missed ticks are skipped), the
// runtime's follow-up notifier and the follow-up delivery in flight.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/records/run.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::codex {
class AgentEngine;
struct ThreadOptions;
}  // namespace kestrova::codex

namespace kestrova::runtime::execute {

// The engine version written into every binding a turn records.
inline constexpr std::string_view kEngineVersion = "codex-cli 0.164.0";
// The stored versions whose engine threads may be resumed.
inline constexpr std::string_view kResumableVersions[] = {
    "codex-cli 0.153.4", "codex-cli 0.155.1", "codex-cli 0.160.0",
    "codex-cli 0.161.0", "codex-cli 0.163.0", "codex-cli 0.164.0",
};

// The session environment of a run without project folders, with the
// managed Python (488 bytes) and without it (73 bytes).
extern const std::string_view kSessionEnvironment;
inline constexpr std::string_view kNoPython = "当前运行环境未配置 Python；涉及计算时说明环境缺口。";
inline constexpr std::string_view kIdentityPrefix = "\n当前执行身份（JSON 数据）：";
// The single input of a reconnected turn (201 bytes).
inline constexpr std::string_view kReconnectText =
    "上次模型连接暂时中断。请根据已有对话、工具结果和工作文件继续完成当前用户任务，保留已完成的工作；先核对状态，避免重复执行已完成的操作。";
// The notice of a declined engine request (99 bytes).
inline constexpr std::string_view kRefusedNotice =
    "操作超出当前执行权限或需要尚未支持的交互，已拒绝；执行记录仍可查看";

inline constexpr std::string_view kVersionRefused = "历史引擎版本不同，请新建会话";
inline constexpr std::string_view kOtherThread = "引擎未恢复原会话，请新建会话";
inline constexpr std::string_view kModelMismatch = "实际模型与本次配置不一致";
inline constexpr std::string_view kResumeFailed = "原会话上下文无法恢复：";
inline constexpr std::string_view kResumeFailedEnd = "；历史记录已保留，可重试";
inline constexpr std::string_view kConnectionLost = "模型连接中断，已保存收到的内容";
inline constexpr std::string_view kStopTimedOut = "等待停止确认超时，已停止引擎";
inline constexpr std::string_view kAnswerUnconfirmed = "提问答案接收未确认：";
// Sections whose services are not built yet give their empty answers.

// How a turn ended: the run's final status and the text it ends with.
struct TurnOutcome {
  core::RunStatus status;
  std::optional<std::string> notice;

  bool operator==(const TurnOutcome&) const = default;
};

// The developer instructions of the run's turn: the environment section
// (project folders, else the session environment with or without Python),
// "\n" and the goal section, the research environment, the repair and
// market-data sections (empty for now) and the execution identity. The
// first failing section answers its text.
TextResult<std::string> developer_instructions(ProfileRuntime& runtime, const core::Run& run);

// The thread options of the run's turn in `cwd`: the role text as base
// instructions and the developer instructions as the runtime context.
TextResult<codex::ThreadOptions> thread_settings(ProfileRuntime& runtime, const core::Run& run,
                                                 const std::filesystem::path& cwd);

// Runs one engine turn of `run` on the launched `engine`: handshake, skill
// context, binding, turn start and event loop. Answers the turn's outcome or
// an error text, which ends the attempt.
base::Awaitable<TextResult<TurnOutcome>> run_turn(std::shared_ptr<ProfileRuntime> runtime, core::Run run,
                                                  std::shared_ptr<codex::AgentEngine> engine);

}  // namespace kestrova::runtime::execute
