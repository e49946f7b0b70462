#pragma once

// The one road to the research service of the runtime's active research
// project: an operation name and its JSON arguments go in (sent as the
// members "operation" and "args"), the JSON reply or a user text comes out.
// Blocks the calling thread until the reply: call it from a worker.
//
// While the runtime holds no running research service (research_service.hpp)
// every operation answers kNotRunning.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::research_execution {

inline constexpr std::string_view kNotRunning = "研究服务未运行";
inline constexpr std::string_view kUnsupported = "研究服务不支持此操作";

std::expected<nlohmann::json, std::string> execute(ProfileRuntime& runtime, std::string_view operation,
                                                   const nlohmann::json& args);

}  // namespace kestrova::runtime::research_execution
