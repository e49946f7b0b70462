/*
 * Keeps a runtime's data service and describes the locally stored data as a JSON snapshot. The
 * snapshot is built only for a signed-in account and refused if that account changes while it is
 * gathered.
 */
#include "kestrova/runtime/research/research_data.hpp"

#include <chrono>
#include <mutex>
#include <utility>

namespace kestrova::runtime::research_data {

void reset(ProfileRuntime& runtime, std::shared_ptr<DataReadiness> service) {
  runtime.set_research_data(std::move(service));
}

// Returns a shared pointer copied under the lock, so the service stays alive for the caller even
// if reset replaces it.
std::shared_ptr<DataReadiness> current(ProfileRuntime& runtime) {
  std::lock_guard lock(runtime.research_data_mutex());
  return runtime.research_data();
}

std::string prompt_section(ProfileRuntime& runtime) {
  return current(runtime) ? std::string(kPromptSection) : std::string();
}

core::TextResult<nlohmann::json> local_data(const DataReadiness& service) {
  if (!service.signed_in()) return std::unexpected(std::string(kSignInRequired));
  const std::uint64_t generation = service.generation();
  auto root = service.market_root();
  if (!root) return std::unexpected(std::move(root.error()));
  auto selection = service.current_selection(*root);
  if (!selection) return std::unexpected(std::move(selection.error()));
  // The root and selection are read in separate calls. Comparing the generation from before them
  // refuses a mix of two accounts, and also a sign-out in between.
  if (service.generation() != generation || !service.signed_in()) {
    return std::unexpected(std::string(kAccountChanged));
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::unexpected(std::string("系统时间早于 1970 年"));
  nlohmann::json snapshot = nlohmann::json::object();
  snapshot["schema"] = "kestrova.local-data.v1";
  snapshot["objects_root"] = (*root / "objects").string();
  snapshot["created_at_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  snapshot["selections"] = nlohmann::json::array();
  // No current selection is not an error: "selections" stays an empty array.
  if (*selection) snapshot["selections"].push_back(std::move(**selection));
  snapshot["integrity"] = "verify-selected-objects-on-read";
  snapshot["online_download"] = false;
  return snapshot;
}

}  // namespace kestrova::runtime::research_data
