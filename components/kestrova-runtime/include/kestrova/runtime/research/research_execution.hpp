#pragma once

// The one road to the research service of the runtime's active research
// project: an operation name and its JSON arguments go in (sent as the
// members "operation" and "args"), the JSON reply or a user text comes out.
// Each call makes sure the service runs (research_service.hpp), starting it
// when needed, and sends one request on a thread and client of its own; no
// lock is held while the service answers. Blocks the calling thread for as
// long as a start and the reply take: call it from a worker.
//
// "backtest" first pins the source version it runs on: the run's own source
// commit for a reference of kind "run", else the head of the account branch,
// kept by the reference "refs/retained/<commit>", checked out as a detached
// work tree "source" in the research cache's "executables" directory of the
// commit and prepared as an environment of its own; the arguments then carry
// "_execution": {"commit", "source", "python"}. The work tree and its
// environment stay for later backtests of the same commit.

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
inline constexpr std::string_view kNoRunSource = "这份历史结果未保留可执行源码，不能替换为当前规则";
inline constexpr std::string_view kBacktestArgsNotObject = "回测参数必须是对象";

std::expected<nlohmann::json, std::string> execute(ProfileRuntime& runtime, std::string_view operation,
                                                   const nlohmann::json& args);

// An operation that pins nothing (every one but "backtest", which it
// refuses with kUnsupported), answering the reply's whole text
// (ResearchService::execute_text) for a reader that checks it itself.
std::expected<std::string, std::string> execute_text(ProfileRuntime& runtime, std::string_view operation,
                                                     const nlohmann::json& args);

}  // namespace kestrova::runtime::research_execution
