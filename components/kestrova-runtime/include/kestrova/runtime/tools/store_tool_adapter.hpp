#pragma once

// The tool endpoint's view of a profile's conversation store: ToolStore over
// an opened core::Store. The profile runtime hands one to the planes inside
// its with_store, that is with the store lock held; the adapter takes no lock
// of its own and keeps only a reference to the store.

#include "kestrova/core/lib.hpp"
#include "kestrova/runtime/tools/tool_runtime.hpp"

namespace kestrova::runtime {

class StoreToolAdapter final : public ToolStore {
 public:
  // `store` must outlive the adapter.
  explicit StoreToolAdapter(core::Store& store) noexcept : store_(store) {}

  core::StoreResult<core::Run> load_run(std::string_view run_id) override;
  core::StoreResult<std::vector<core::Goal>> thread_goals(std::string_view thread_id) override;
  core::StoreResult<void> agent_update_goal(std::string_view run_id, std::string_view goal_id,
                                            std::int64_t revision, std::string_view status,
                                            std::string_view reason) override;

  // The engine turn the run is in now: after a lost engine connection that
  // is its continuation's turn, the only turn its questions may be recorded
  // under. "无法确认原轮次的模型上下文，未修改原问答" before the run reached the
  // engine.
  core::StoreResult<std::string> run_engine_turn(std::string_view run_id) override;

  // Records the asynchronous question call ("request_user_input_async").
  core::StoreResult<void> record_request(std::string_view run_id, std::string_view engine_turn_id,
                                         std::string_view call_key, const nlohmann::json& questions) override;

 private:
  core::Store& store_;
};

}  // namespace kestrova::runtime
