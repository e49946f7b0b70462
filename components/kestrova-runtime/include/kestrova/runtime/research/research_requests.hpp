#pragma once

// Activation requests of the agent: a request folder
// "pending/operations/<short(request id)>" of the research folder with its
// status.json ("checking", then "failed" or "waiting", then what the queue
// decides) and the detached work tree "source" of the requested commit.
// check_request checks and builds that commit and queues it as the
// candidate "agent-<folder name>"; validate_activation_request answers a
// query about a request from its status.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/records/run.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/profiles/research_candidate.hpp"

namespace kestrova::base {
class WorkerPool;
}

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::research_activation {

using core::TextResult;

inline constexpr std::string_view kBaselineMovedBeforeCheck = "检查前基线已改变，请重新整合";
inline constexpr std::string_view kCandidateChangedDuringCheck = "检查期间候选源码发生变化，请重新提交";
inline constexpr std::string_view kInvalidRequestFolder = "请求目录无效";
inline constexpr std::string_view kInvalidBuildFolder = "构建目录无效";
inline constexpr std::string_view kInvalidActivationFolder = "启用请求目录无效";
inline constexpr std::string_view kRestarted = "程序已重启，检查未完成；请查询工程状态后使用新请求继续";
inline constexpr std::string_view kCheckEndedUnsaved = "检查已结束但状态未能保存，请使用新请求重试";
inline constexpr std::string_view kOtherVersion = "request_id 已用于另一版本；查询时仅传 request_id";

inline constexpr std::string_view kMissingRequestId = "缺少 request_id";
inline constexpr std::string_view kCommitRequired = "新启用请求需要 commit";
inline constexpr std::string_view kBaselineRequired = "新启用请求需要 baseline";
inline constexpr std::string_view kBaselineNotCurrent = "账号工程已更新，请先整合新基线后重新提交";
inline constexpr std::string_view kNoSuchCandidate = "候选提交不存在";
inline constexpr std::string_view kBaselineNotAncestor = "候选未包含当前基线，请由 Agent 完成 Git 整合";
inline constexpr std::string_view kNoTaskRuntime = "后台任务运行环境尚未就绪，请重新打开应用";

// The request as the tool endpoint made it.
struct ActivationRequest {
  std::filesystem::path folder;
  std::string commit;
  std::string baseline;
  std::filesystem::path status_path;
  nlohmann::json status;  // the content of status.json ("checking")
  AgentCallContext call;
};

// Checks the request under the runtime's research check gate, its blocking
// steps on `workers`, and queues it; a failure is written to its status as
// "failed" (tried twice). Publishes the store revision at its end.
base::Awaitable<void> check_request(std::shared_ptr<ProfileRuntime> runtime, base::WorkerPool& workers,
                                    ActivationRequest request);

// The status of the request at `status_path`: none when it has no status
// file yet. A "checking" status of an earlier epoch, or of this one whose
// check no longer runs, is turned into "failed" and written back. A query
// with "commit" must name the request's own commit and baseline.
TextResult<std::optional<nlohmann::json>> validate_activation_request(ProfileRuntime& runtime,
                                                                      const std::filesystem::path& status_path,
                                                                      const nlohmann::json& query,
                                                                      std::string_view epoch);

// The agent's activation request of `run` (the tool "activate_research"),
// under the runtime's activation lock throughout: a query of a known
// request_id answers its status (validate_activation_request); a new one
// needs "commit" and "baseline", a baseline that is the head of the account
// branch and a candidate that descends from it, records the run's session,
// retains the candidate ("refs/retained/<commit>"), writes its status
// "checking" under the runtime's epoch and starts check_request on the
// runtime's launch context, its task kept in the execution gate's list.
// Steps done before a failure stay; no status is written then. Blocking.
TextResult<nlohmann::json> request_activation(std::shared_ptr<ProfileRuntime> runtime, const core::Run& run,
                                              const nlohmann::json& arguments);

}  // namespace kestrova::runtime::research_activation

namespace kestrova::runtime::research_session {

// Opens the project session of the call in the research folder (its run
// becomes the thread's active run), at the current time.
core::TextResult<> open_temp(ProfileRuntime& runtime, const AgentCallContext& call);

}  // namespace kestrova::runtime::research_session
