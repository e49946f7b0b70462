#pragma once

// The research operations plane of a run's tool endpoint: the agent's
// research tools "data_catalog" (the installed market data), "prepare_research"
// (the run's work copy of the research project, with where everything is)
// and "activate_research" (research_requests.hpp). Every answer is a value or
// one Chinese text, which the endpoint sends as the tool's result.
//
// Everything blocks (the store, git, file work, an environment sync): the
// endpoint runs it on the worker pool. No lock of this plane is held while
// another is taken: the store lock only while the run is loaded, the
// activation lock only inside an activation request.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::research_tools {

using core::TextResult;

inline constexpr std::string_view kRunStopped = "对话已停止，不能发起新的工程操作";
inline constexpr std::string_view kNoDataService = "数据服务尚未准备好";
inline constexpr std::string_view kInvalidProjectPath = "工程路径无效";
inline constexpr std::string_view kReceiptInstructions =
    "使用返回的 Python；data 是研究内容持久目录。向 Library 显式传入 data，或按 project/README.md 为执行进程设置 "
    "MIRVRESEARCH_DATA。该回执不设置后续终端的环境变量；工程接口与示例以此 README 为准。base_commit "
    "是副本起点，当前账号基线可在 project 中用 git rev-parse refs/heads/account 读取。";
inline constexpr std::string_view kCatalogSummary =
    "以下为当前已安装版本摘要；字段和文件清单请解析 path 中的 JSON。同步后旧路径可能失效，需重新查询并重新读取同一版本。";
// The largest catalog reply, in bytes of its compact JSON text, that the
// tool answers inline.
inline constexpr std::size_t kInlineCatalogLimit = 40000;

// The plane's entry: loads the run (the store's text when it cannot), refuses
// a run that is no longer queued or running, then answers by the request's
// "name" ("未知研究工具" for anything else, also for a request that is no
// object).
TextResult<nlohmann::json> call(std::shared_ptr<ProfileRuntime> runtime, std::string_view run_id,
                                const nlohmann::json& research);

// The run's work record (the table's load_work_for_run) with "python" (its
// project's research environment, prepared when needed), "uv" and "git" (the
// managed tools, null when not configured), "data" (the research library)
// and "instructions".
TextResult<nlohmann::json> prepare_research(ProfileRuntime& runtime, std::string_view run_id);

// The installed datasets of the data service's current selection, filtered
// by the arguments' "query" (Unicode lower case, over the view's JSON text)
// and "dataset" (exactly), with fields and file paths for one dataset.
TextResult<nlohmann::json> data_catalog(ProfileRuntime& runtime, const nlohmann::json& arguments);

// The catalog's reply over a local-data snapshot: the full reply while its
// compact text is at most `inline_limit` bytes, else the full reply written
// to "data-catalog.json" in the cache directory of its SHA-256 under
// `indexes` and the summary pointing at it.
TextResult<nlohmann::json> catalog_reply(const nlohmann::json& snapshot, const nlohmann::json& arguments,
                                         const std::filesystem::path& indexes,
                                         std::size_t inline_limit = kInlineCatalogLimit);

}  // namespace kestrova::runtime::research_tools
