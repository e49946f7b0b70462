/*
 * Carries run, goal and question calls over to the core functions on one store. Reads go through
 * the store's connection, while the goal update and the question record are given the store
 * itself. Core errors are handed back to the caller, and no method here takes a lock of its own.
 */
#include "kestrova/runtime/tools/store_tool_adapter.hpp"

#include <utility>

#include "kestrova/core/goals.hpp"
#include "kestrova/core/questions.hpp"
#include "kestrova/core/run_continuation.hpp"
#include "kestrova/core/runs.hpp"

namespace kestrova::runtime {

core::StoreResult<core::Run> StoreToolAdapter::load_run(std::string_view run_id) {
  return core::load_run_row(store_.connection(), run_id);
}

core::StoreResult<std::vector<core::Goal>> StoreToolAdapter::thread_goals(std::string_view thread_id) {
  return core::thread_goals(store_.connection(), thread_id);
}

core::StoreResult<void> StoreToolAdapter::agent_update_goal(std::string_view run_id, std::string_view goal_id,
                                                            std::int64_t revision, std::string_view status,
                                                            std::string_view reason) {
  // The value of a successful update is dropped; a caller that needs the goal reads it again with
  // `thread_goals`.
  auto updated = core::goals::agent_update_goal(store_, run_id, goal_id, revision, status, reason);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

core::StoreResult<std::string> StoreToolAdapter::run_engine_turn(std::string_view run_id) {
  // An error means the lookup failed; an empty value means the run has no current turn, which is
  // handled separately below.
  auto turn = core::current_engine_turn(store_.connection(), run_id);
  if (!turn) return std::unexpected(std::move(turn.error()));
  // The same refusal the first-turn lookup gives for a run without a turn.
  if (!*turn) return core::run_engine_turn(store_.connection(), run_id);
  return std::move(**turn);
}

core::StoreResult<void> StoreToolAdapter::record_request(std::string_view run_id, std::string_view engine_turn_id,
                                                         std::string_view call_key, const nlohmann::json& questions) {
  return core::questions::ask_forwarder(store_, run_id, engine_turn_id, call_key, questions);
}

}  // namespace kestrova::runtime
