#include "kestrova/runtime/tools/goal_plane.hpp"

#include <algorithm>
#include <expected>
#include <optional>
#include <utility>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/tool_protocol/wire.hpp"

namespace kestrova::runtime::goal_plane {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Update = tool_protocol::GoalInput::Update;

// The answer object of one call, read or changed in one hold of the store
// lock; `reason` is the update's reason already redacted.
std::expected<json, std::string> answer(ToolStore& store, const std::string& run_id, const Update* update,
                                        const std::string& reason) {
  const auto run = store.load_run(run_id);
  if (!run) return std::unexpected(run.error().display());
  if (run->status != core::RunStatus::running) return std::unexpected(std::string(kRunStopped));
  if (update) {
    const auto updated = store.agent_update_goal(run_id, update->goal_id, update->revision, update->status, reason);
    if (!updated) return std::unexpected(updated.error().display());
  }
  const auto goals = store.thread_goals(run->thread_id);
  if (!goals) return std::unexpected(goals.error().display());
  std::optional<core::Goal> goal;
  if (!update) {
    if (!goals->empty()) goal = goals->back();
  } else if (const auto found = std::ranges::find(*goals, update->goal_id, &core::Goal::id); found != goals->end()) {
    goal = *found;
  }
  json object = json::object();
  // The goal as a free value: its members in ascending order of their names (the turn's
  // instructions carry it in its fields' order instead).
  object["goal"] = goal ? base::json::to_value(*goal) : json(nullptr);
  return object;
}

json goal_call(ToolRuntime& runtime, const std::string& run_id, const tool_protocol::GoalInput& input) {
  const auto* update = std::get_if<Update>(&input.action);
  // Redacted before the store lock is taken: the redactor reads stored credentials.
  const std::string reason = update ? runtime.redact_secrets(update->reason) : std::string();
  std::expected<json, std::string> outcome;
  runtime.with_store([&](ToolStore& store) { outcome = answer(store, run_id, update, reason); });
  runtime.publish_revision();
  if (!outcome) return tool_protocol::tool_error(outcome.error());
  json result = tool_protocol::tool_result(*outcome);
  result["isError"] = false;
  return result;
}

}  // namespace

asio::awaitable<json> update_goal(std::shared_ptr<ToolRuntime> runtime, std::string run_id,
                                  tool_protocol::GoalInput input) {
  // Awaitables are made in a statement of their own: GCC 12 destroys temporaries
  // of a co_await expression twice.
  auto call = runtime->workers().run_blocking(
      [runtime, run_id = std::move(run_id), input = std::move(input)] { return goal_call(*runtime, run_id, input); });
  co_return co_await std::move(call);
}

}  // namespace kestrova::runtime::goal_plane
