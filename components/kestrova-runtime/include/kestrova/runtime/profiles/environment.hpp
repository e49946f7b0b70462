#pragma once

// The execution environment of a profile: whether the managed tools that the
// engine runs research commands with have been checked, kept per runtime and
// in "execution-environment.json" of the device root. Turns start only while
// it is "disabled" or "ready".

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::runtime {

class ProfileRuntime;
class RuntimeTask;

enum class ExecutionEnvironmentState { disabled, checking, ready, failed };

inline constexpr std::string_view kEnvironmentFile = "execution-environment.json";
inline constexpr std::string_view kEnvironmentUnreadable = "无法读取执行环境记录，请重新检查";
inline constexpr std::string_view kEnvironmentCorrupt = "执行环境记录损坏，请重新检查";
inline constexpr std::string_view kEnvironmentInterrupted = "上次环境检查未完成，请重新检查";
inline constexpr std::string_view kEnvironmentSaveFailed = "无法保存执行环境状态";
inline constexpr std::string_view kEnvironmentSaveFailedMessage = "无法保存执行环境状态，请检查数据目录后重试";
inline constexpr std::string_view kEnvironmentClosing = "应用正在关闭";
inline constexpr std::string_view kEnvironmentTaskRunning = "已有任务正在执行，请稍后重试";
inline constexpr std::string_view kProbeNoPython = "未配置研究 Python";
inline constexpr std::string_view kProbeDirectoryFailed = "无法创建环境检查目录";

// The record of one runtime, behind its environment mutex.
struct ExecutionEnvironmentRecord {
  std::filesystem::path path;  // the "execution-environment.json" it is saved to
  std::optional<std::string> message;
  std::uint64_t revision = 1;  // 1 after loading, +1 at every change
  ExecutionEnvironmentState status = ExecutionEnvironmentState::disabled;
};

// What readers receive, and the content of the file, in this order.
struct ExecutionEnvironmentStatus {
  ExecutionEnvironmentState status = ExecutionEnvironmentState::disabled;
  std::uint64_t revision = 0;
  std::optional<std::string> message;
  bool operator==(const ExecutionEnvironmentStatus&) const = default;
};

// The managed-tool settings handed to engine and command code.
struct ExecutionTools {
  std::filesystem::path managed_tool_path;
  std::filesystem::path managed_tools_dir;
  std::optional<std::filesystem::path> companion_path;
};

namespace terminal_activity {

// The record of `directory`'s file at a runtime open. A record that was
// "ready" or "disabled" starts "checking": a loaded environment is never ready
// before a check of this run of the program passed. The stored revision is
// not taken over.
ExecutionEnvironmentRecord load_environment_state(const std::filesystem::path& directory, bool enabled);

// Updates the record in memory, then replaces the file through
// "execution-environment.next" renamed over it. A failed save leaves the
// record "failed" with kEnvironmentSaveFailedMessage (the revision stays
// raised) and answers kEnvironmentSaveFailed. Call with the environment lock.
core::TextResult<> save_environment_state(ExecutionEnvironmentRecord& record, ExecutionEnvironmentState status,
                                          std::optional<std::string> message);

}  // namespace terminal_activity

namespace environment {

ExecutionEnvironmentStatus status(ProfileRuntime& runtime);

// Starts a probe when the environment is enabled and either `force` is set or
// a check is due; otherwise succeeds doing nothing. Holds the execution gate
// throughout, so no turn starts meanwhile.
core::TextResult<> check(ProfileRuntime& runtime, bool force);

// The end of a probe task: records "ready", or "failed" with the probe's text
// with secrets removed, and publishes the store revision.
void record_probe_outcome(ProfileRuntime& runtime, const core::TextResult<>& outcome);

// Absent when the configuration has no managed tool.
std::optional<ExecutionTools> execution_tools(ProfileRuntime& runtime);

// The probe: proves end to end that the engine can start the managed research
// tools. The managed Python must report its required version (and be
// configured at all: kProbeNoPython); then a throw-away engine on a new
// ephemeral folder under the profile folder's "checks" runs the Python and,
// when there is a managed uv, uv with "--version" through "command/exec", and
// is shut down whenever it was initialised (the first failure's text wins
// over a failed shutdown). The engine is gone, process tree and state lock
// included, before the folder is given back, which deletes it. Ends with
// record_probe_outcome. Keeps the runtime alive until then.
base::Awaitable<void> probe_environment(std::shared_ptr<ProfileRuntime> runtime);

// The probe entry of the runtime's function table: probe_environment as a
// task on the executor of the runtime's launch context. Without a launch
// context the probe fails at once with kLaunchContextMissing and the handle
// has no task.
RuntimeTask start_probe(std::shared_ptr<ProfileRuntime> runtime);

}  // namespace environment

}  // namespace kestrova::runtime

template <>
struct kestrova::base::json::EnumDescribe<kestrova::runtime::ExecutionEnvironmentState> {
  using E = kestrova::runtime::ExecutionEnvironmentState;
  static constexpr std::string_view name = "ExecutionEnvironmentState";
  static constexpr std::array spellings{spelling(E::disabled, "disabled"), spelling(E::checking, "checking"),
                                        spelling(E::ready, "ready"), spelling(E::failed, "failed")};
};

template <>
struct kestrova::base::json::Describe<kestrova::runtime::ExecutionEnvironmentStatus> {
  using T = kestrova::runtime::ExecutionEnvironmentStatus;
  static constexpr std::string_view name = "ExecutionEnvironmentStatus";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("status", &T::status),
      field("revision", &T::revision),
      field("message", &T::message),
  };
};
