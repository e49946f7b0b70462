#pragma once

// What the tool endpoint and its planes need of a profile's runtime, as a
// small interface: the profile runtime implements it for the turn's
// endpoint; tests implement it in memory.
//
// The blocking members (marked so) are called on the worker pool only; the
// planes never call them on a thread that runs coroutines, and hold no lock
// of their own across them.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include <nlohmann/json.hpp>

#include "kestrova/core/records/goal.hpp"
#include "kestrova/core/records/run.hpp"
#include "kestrova/core/store_error.hpp"
#include "kestrova/tool_protocol/tool_inputs.hpp"
#include "kestrova/tool_protocol/wire.hpp"

namespace kestrova::base {
class WorkerPool;
}

namespace kestrova::runtime {

inline constexpr std::string_view kUnknownResearchTool = "未知研究工具";

// The tool a research request names: its `name` when the request is an
// object and `name` a text. Anything else names no tool, which the plane
// answers with kUnknownResearchTool like a name it does not know.
inline std::optional<std::string> research_tool_name(const nlohmann::json& research) {
  if (!research.is_object()) return std::nullopt;
  const auto found = research.find("name");
  if (found == research.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The conversation store's operations that the endpoint uses. Every call is
// made inside ToolRuntime::with_store, that is with the store lock held.
class ToolStore {
 public:
  virtual ~ToolStore() = default;

  // The run `run_id` (load_run_row); "执行记录不存在" when there is none.
  virtual core::StoreResult<core::Run> load_run(std::string_view run_id) = 0;

  // The goals of `thread_id` in creation order, each with `running_since`
  // (Store::thread_goals).
  virtual core::StoreResult<std::vector<core::Goal>> thread_goals(std::string_view thread_id) = 0;

  // The agent's report on the goal of `run_id` (goals::agent_update_goal):
  // `status` "complete" completes it, "blocked" records a blocked report;
  // refusals as Message errors ("本轮没有目标", "目标或执行已变化，请重新读取目标",
  // "Agent 只能完成目标或报告阻塞", "用户追加消息尚未处理，...").
  virtual core::StoreResult<void> agent_update_goal(std::string_view run_id, std::string_view goal_id,
                                                    std::int64_t revision, std::string_view status,
                                                    std::string_view reason) = 0;

  // The engine turn recorded for `run_id` (Store::run_engine_turn).
  virtual core::StoreResult<std::string> run_engine_turn(std::string_view run_id) = 0;

  // Records `questions` as the "request_user_input_async" call `call_key` of
  // the run's engine turn (questions::record_request): the same key with the
  // same questions again succeeds and changes nothing; the value is read and
  // checked as the questions input of the tool (1 to 3 questions, ...).
  virtual core::StoreResult<void> record_request(std::string_view run_id, std::string_view engine_turn_id,
                                                 std::string_view call_key, const nlohmann::json& questions) = 0;
};

// A presentation accepted for the reading pane.
struct FileTarget {
  std::string path;
};
struct PublicationTarget {
  std::string kind;  // "study", "strategy", "run" or "series"
  std::string id;
  std::string version;
  std::string title;
};
struct AcceptedPresentation {
  std::string request_id;  // a new random UUID, hyphenated lower case
  std::variant<FileTarget, PublicationTarget> target;
};

// The profile runtime as the tool endpoint sees it. Shared by the endpoint,
// its accept loop and every connection task; blocking work keeps its own
// reference, so the runtime outlives work abandoned by a cancelled call.
class ToolRuntime {
 public:
  virtual ~ToolRuntime() = default;

  // The threads for blocking work. They must outlive the runtime (the pool
  // is the application's, not the runtime's).
  virtual base::WorkerPool& workers() = 0;

  // Blocking: runs `steps` with the conversation store under its lock, then
  // releases the lock.
  virtual void with_store(const std::function<void(ToolStore&)>& steps) = 0;

  // Blocking: `text` with the profile's secrets removed (models::redact_secrets).
  virtual std::string redact_secrets(std::string_view text) = 0;

  // Blocking: broadcasts the store's current revision (ProfileRuntime::
  // publish_revision). Called without the store lock.
  virtual void publish_revision() = 0;

  // Blocking: validates `input`'s target and queues it for the reading pane
  // for `run_id` (presentation::present), or the refusal's text.
  virtual std::expected<AcceptedPresentation, std::string> present(std::string_view run_id,
                                                                   const tool_protocol::OpenContentInput& input) = 0;

  // The research operations plane: given the value of the request's
  // `research` key, a value (sent as tool_result) or an error text (sent as
  // tool_error). The value is any JSON value, handed on as the engine sent it:
  // the plane reads the tool's name with research_tool_name.
  virtual base::Awaitable<std::expected<nlohmann::json, std::string>> research(std::string run_id,
                                                                               nlohmann::json research) = 0;

  // The web-search plane: the reply value (sent unchanged) or an error text
  // (sent as tool_error).
  virtual base::Awaitable<std::expected<nlohmann::json, std::string>> web_search(
      std::string run_id, tool_protocol::WebSearchRequest request) = 0;
};

}  // namespace kestrova::runtime
