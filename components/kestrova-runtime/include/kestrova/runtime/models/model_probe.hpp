#pragma once

// The model probe: one end-to-end test of a model configuration through a
// private engine and a private gateway. The status the front end polls and
// the runtime's test record are the runtime's slot
// (profiles/model_test_record.hpp); the fingerprint ties a finished test to
// the configuration and credential it tested.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/core/records/model_config.hpp"
#include "kestrova/core/records/model_test.hpp"
#include "kestrova/runtime/models/model_records.hpp"
#include "kestrova/runtime/profiles/model_test_record.hpp"

namespace kestrova::base {
class Notify;
}  // namespace kestrova::base
namespace kestrova::codex {
class AgentEngine;
}  // namespace kestrova::codex

namespace kestrova::runtime {

class ProfileRuntime;

namespace model_probe {

// SHA-256, as 64 lower-case hex digits, of the configuration's compact JSON
// with `id` and `version` emptied, a zero byte, and the credential text. Two
// drafts with the same fields and the same credential give the same value
// whatever version they were made from.
std::string fingerprint(const core::ModelConfig& config, std::string_view credential_text);

inline constexpr std::string_view kBusyMaintenance = "正在维护本地会话或记忆，请稍后再试";
inline constexpr std::string_view kBusyTesting = "模型配置正在测试，请等待完成或取消测试后发送";
inline constexpr std::string_view kWaitForRun = "请等待当前执行结束后测试模型";
inline constexpr std::string_view kStatusGone = "测试记录已失效，请重新测试";
inline constexpr std::string_view kCancelGone = "测试记录已失效";

inline constexpr std::string_view kPassed = "流式回复、工具调用与结果回传通过；仅验证了当前模型及参数";
inline constexpr std::string_view kNoTempHome = "无法创建独立测试目录";
inline constexpr std::string_view kLaunchFailed = "无法启动固定版本的模型测试引擎";
inline constexpr std::string_view kInitializeFailed = "测试引擎初始化失败";
inline constexpr std::string_view kThreadFailed = "测试会话初始化失败";
inline constexpr std::string_view kTurnRefused = "模型测试请求未被接受";
inline constexpr std::string_view kAnswerFailed = "无法回传测试工具结果";
inline constexpr std::string_view kBrokeContract = "模型没有遵守固定工具测试约定";
inline constexpr std::string_view kProviderRefused = "模型服务拒绝请求或协议不兼容，请检查认证、额度和参数";
inline constexpr std::string_view kNotClosed = "模型未完成流式回复与工具闭环，请检查协议、权限及模型能力";
inline constexpr std::string_view kConnectionLost = "模型测试连接中断";
inline constexpr std::string_view kTimedOut = "测试超时（60 秒），已停止连接";
inline constexpr std::string_view kCancelled = "测试已取消";
inline constexpr std::string_view kShutdownFailed = "测试引擎未正常关闭";

inline constexpr std::string_view kInstructions =
    "You are testing one model configuration. Call probe_echo exactly once with value kestrova-probe. After "
    "receiving the result reply KESTROVA_OK. Do not use any other tools.";
inline constexpr std::string_view kUserMessage = "Test this single configuration now.";
inline constexpr std::string_view kToolName = "probe_echo";
inline constexpr std::string_view kToolValue = "kestrova-probe";
inline constexpr std::string_view kReplyMarker = "KESTROVA_OK";

// The limits of a test, as parameters.
struct ProbeOptions {
  std::chrono::milliseconds session_limit{60'000};
  std::uint64_t request_limit = 60;
  // Where the temporary engine home is made; empty: the system's
  // temporary folder.
  std::filesystem::path temp_root;
  // A certificate authority the probe's gateway trusts besides the system's
  // roots (the gateway's own setting of that name).
  std::optional<std::filesystem::path> ca_file;
};

// None when engine work may start in the runtime; else why not (maintenance
// is read without the test mutex). Fits RuntimeFunctions::busy_reason.
std::optional<std::string> busy_reason(ProfileRuntime& runtime);

// Checks the draft under the execution gate, replaces the runtime's test
// record and starts the test task on the runtime's launch context; answers
// the status "testing" at once. An error leaves the record unchanged.
std::expected<ModelTestStatus, std::string> test_model(std::shared_ptr<ProfileRuntime> runtime, ModelDraft draft,
                                                       ProbeOptions options = {});

// A copy of the record's status; kStatusGone without a record of that id.
std::expected<ModelTestStatus, std::string> test_status(ProfileRuntime& runtime, std::string_view id);

// Asks the test of that id to stop (a finished one becomes "cancelled",
// keeping its result; a running one stays "testing" until its task ends);
// kCancelGone without a record of that id.
std::expected<void, std::string> cancel_test(ProfileRuntime& runtime, std::string_view id);

// The test task: a temporary engine home, a gateway limited to the probe's
// requests, the engine in its model-test form, the session raced against
// the limit and `cancel`; then everything it made is released and the
// result is published when the record is still this test's.
base::Awaitable<void> run_test(std::string test_id, core::ModelConfig config, std::string credential,
                               std::shared_ptr<ProfileRuntime> runtime, std::shared_ptr<base::Notify> cancel,
                               ProbeOptions options);

// How the engine session ended: passed with kPassed, or the failure text.
struct SessionOutcome {
  bool passed = false;
  std::string message;
};

// The conversation of the test on an engine started in its model-test form.
base::Awaitable<SessionOutcome> run_session(codex::AgentEngine& engine, std::filesystem::path cwd);

}  // namespace model_probe
}  // namespace kestrova::runtime
