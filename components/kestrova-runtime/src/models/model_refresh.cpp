/*
 * Brings an earlier model selection up to the configuration that is current now. refresh_selection
 * loads the version the selection names, then looks among the current heads for the same id and,
 * failing that, for a catalogue entry that replaces_model accepts. The effort and the fast flag
 * are then fitted to what that head offers.
 */
#include "kestrova/runtime/models/model_refresh.hpp"

#include <algorithm>
#include <utility>

#include "kestrova/core/model_catalog.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::model_refresh {

// An empty catalogue never matches; otherwise two configurations without one could replace each
// other. Example: a head with model "b" and replaces {"a"} takes over a stored "a" if catalogue,
// address and protocol are equal.
bool replaces_model(const core::ModelConfig& head, const core::ModelConfig& stored) {
  return !head.adapter.catalog.empty() && head.adapter.catalog == stored.adapter.catalog &&
         head.base_url == stored.base_url && head.protocol == stored.protocol &&
         (head.model == stored.model || std::ranges::find(head.adapter.replaces, stored.model) !=
                                            head.adapter.replaces.end());
}

std::expected<core::ModelSelection, std::string> refresh_selection(ProfileRuntime& runtime,
                                                                   const core::ModelSelection& selection) {
  // The start-up entry has no stored version to load.
  if (selection.config_id == models::kEnvironmentId) return selection;
  return runtime.with_store([&](core::Store& store) -> std::expected<core::ModelSelection, std::string> {
    auto loaded = core::model_catalog::load_model_version(store, selection.config_id, selection.version);
    if (!loaded) return std::unexpected(loaded.error().display());
    auto heads = core::model_catalog::list_model_heads(store);
    if (!heads) return std::unexpected(heads.error().display());
    const core::ModelConfig& stored = loaded->config;
    const core::ModelConfig* chosen = nullptr;
    for (const auto& head : *heads) {
      if (head.config.id == stored.id) chosen = &head.config;
    }
    if (!chosen) {
      auto found = std::ranges::find_if(*heads, [&](const auto& head) { return replaces_model(head.config, stored); });
      if (found != heads->end()) chosen = &found->config;
    }
    // Neither id nor catalogue led to a head, so the old version stays selected.
    if (!chosen) return selection;
    core::ModelSelection refreshed;
    refreshed.config_id = chosen->id;
    refreshed.version = chosen->version;
    // Example: "high" with efforts {"low", "medium"} and default "medium" becomes "medium".
    if (selection.effort && std::ranges::find(chosen->efforts, *selection.effort) != chosen->efforts.end()) {
      refreshed.effort = selection.effort;
    } else {
      refreshed.effort = chosen->default_effort;
    }
    // A refresh can turn fast off but never on.
    refreshed.fast = selection.fast && chosen->fast;
    return refreshed;
  });
}

}  // namespace kestrova::runtime::model_refresh
