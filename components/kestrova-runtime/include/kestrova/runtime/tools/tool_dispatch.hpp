#pragma once

// The request dispatch by plane: which plane one tool call belongs to, the
// capability checks of the frame, and the reply the plane gives.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include <nlohmann/json.hpp>

#include "kestrova/runtime/tools/tool_runtime.hpp"

namespace kestrova::runtime::registration {

inline constexpr std::string_view kResearchCapabilityInvalid = "研究凭证无效";
inline constexpr std::string_view kGoalRequestInvalid = "目标请求格式无效";
inline constexpr std::string_view kGoalCapabilityInvalid = "目标凭证无效";
inline constexpr std::string_view kSearchRequestInvalid = "搜索请求格式无效";
inline constexpr std::string_view kSearchCapabilityInvalid = "搜索凭证无效";
inline constexpr std::string_view kSourceWithdrawn = "资料工具已撤回；路径引用使用引擎原生文件和命令能力";
inline constexpr std::string_view kUnknownOperation = "未知客户端操作";

// Routes one request value by the first plane key present at its top level,
// in the order research, open_content, questions, goal, search (source is
// refused), and answers the reply value to write, or the error text that
// ends the call without a reply. Every plane checks the capability against
// `capability` (constant time) before it acts.
base::Awaitable<std::expected<nlohmann::json, std::string>> route_request(std::shared_ptr<ToolRuntime> runtime,
                                                                          std::string run_id,
                                                                          std::string capability,
                                                                          nlohmann::json request);

}  // namespace kestrova::runtime::registration
