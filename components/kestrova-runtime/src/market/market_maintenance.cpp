/*
 * Moves the market data to another folder while no backtest can be using it. What lock_work
 * returns stays in scope until the move is over, and a research service that isn't stopped is
 * asked for its health and stopped only when idle.
 */
#include "kestrova/runtime/market/market_maintenance.hpp"

#include "kestrova/runtime/market/data_move.hpp"
#include "kestrova/runtime/research/research_execution.hpp"
#include "kestrova/runtime/research/research_service.hpp"
#include "kestrova/runtime/profiles/studio_work.hpp"

namespace kestrova::runtime::market_maintenance {

namespace {

// Only the JSON value false says that no backtest runs.
bool market_maintenance_idle(const nlohmann::json& health) {
  // A health reply without active_jobs, or with 0 or null in it, counts as busy, so an unclear
  // answer refuses the move instead of stopping the service.
  if (!health.is_object()) return false;
  auto jobs = health.find("active_jobs");
  return jobs != health.end() && jobs->is_boolean() && !jobs->get<bool>();
}

}  // namespace

TextResult<> change_location(const std::filesystem::path& target, const std::filesystem::path& program_folder,
                             ProfileRuntime& runtime, std::shared_ptr<DataService> service) {
  // 1.
  auto work = studio_work::lock_work(runtime);
  if (!work) return std::unexpected(std::move(work.error()));
  // 2-4.
  if (ResearchService::state(runtime) != ResearchService::State::stopped) {
    auto health = research_execution::execute(runtime, kHealthOperation, nlohmann::json::object());
    if (!health) return std::unexpected(std::move(health.error()));
    if (!market_maintenance_idle(*health)) return std::unexpected(std::string(kBacktestRunning));
    ResearchService::stop(runtime);
  }
  // 5-6.
  return data_move::move_location(*service, target, program_folder);
}

}  // namespace kestrova::runtime::market_maintenance
