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

}  // namespace kestrova::runtime::research_activation

namespace kestrova::runtime::research_session {

// Opens the project session of the call in the research folder (its run
// becomes the thread's active run), at the current time.
core::TextResult<> open_temp(ProfileRuntime& runtime, const AgentCallContext& call);

}  // namespace kestrova::runtime::research_session
