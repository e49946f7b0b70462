#include "kestrova/runtime/gateway/provider_connections.hpp"

#include <algorithm>
#include <set>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/runtime/models/model_credentials.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::provider_connections {

namespace {

using core::TextResult;
using core::model_catalog::ModelEntry;

bool provider_connections_same_entry(const core::ModelConfig& a, const core::ModelConfig& b) {
  return a.base_url == b.base_url && a.protocol == b.protocol;
}

// The first live configuration of the planned one's catalog, not yet taken,
// that `matches`.
template <class Matches>
const core::ModelConfig* provider_connections_find_live(std::span<const core::ModelConfig> live,
                                                        const core::ModelConfig& planned,
                                                        const std::set<std::string>& taken, Matches matches) {
  for (const core::ModelConfig& config : live) {
    if (config.adapter.catalog == planned.adapter.catalog && !taken.contains(config.id) && matches(config)) {
      return &config;
    }
  }
  return nullptr;
}

// What one provider's reconciliation will save.
struct ProviderConnectionsSave {
  std::vector<ModelEntry> entries;
  std::optional<std::string> secret_ref;
};

}  // namespace

std::vector<ModelEntry> plan_configs(std::span<const core::ModelConfig> service_models,
                                     std::span<const core::ModelConfig> live) {
  std::vector<ModelEntry> plan;
  std::set<std::string> taken;
  for (const core::ModelConfig& model : service_models) {
    ModelEntry entry{model, std::nullopt};
    const core::ModelConfig* match = provider_connections_find_live(
        live, model, taken, [&](const core::ModelConfig& config) { return config.model == model.model; });
    if (!match && !model.adapter.replaces.empty()) {
      match = provider_connections_find_live(live, model, taken, [&](const core::ModelConfig& config) {
        return std::ranges::find(model.adapter.replaces, config.model) != model.adapter.replaces.end();
      });
    }
    if (match) {
      entry.config.id = match->id;
      entry.expected_version = match->version;
      taken.insert(match->id);
    } else {
      entry.config.id = base::new_uuid_v4();
    }
    entry.config.version = base::new_uuid_v4();
    plan.push_back(std::move(entry));
  }
  return plan;
}

TextResult<std::vector<std::string>> reconcile_credentials(core::Store& store,
                                                           const std::vector<CatalogProvider>& providers) {
  // Nothing is written before every provider is checked: a failure leaves
  // the store as the caller's old catalog state describes it.
  auto heads = core::model_catalog::list_model_heads(store);
  if (!heads) return std::unexpected(heads.error().display());
  std::vector<std::string> changed;
  std::vector<ProviderConnectionsSave> saves;
  for (const CatalogProvider& provider : providers) {
    std::vector<const core::model_catalog::ModelHead*> collected;
    for (const auto& head : *heads) {
      if (head.config.adapter.catalog == provider.id) collected.push_back(&head);
    }
    if (collected.empty()) continue;
    std::string_view stored_service = collected.front()->config.adapter.service;
    if (stored_service.empty()) stored_service = provider_catalog::kApiService;
    auto service = std::ranges::find(provider.services, stored_service, &CatalogService::id);
    if (service == provider.services.end()) continue;

    const bool entry_points_kept = std::ranges::all_of(service->models, [&](const core::ModelConfig& model) {
      return std::ranges::any_of(collected, [&](const auto* head) { return provider_connections_same_entry(head->config, model); });
    });
    if (!entry_points_kept) {
      changed.push_back(provider.name);
      continue;
    }
    const bool current = service->models.size() == collected.size() &&
                         std::ranges::all_of(service->models, [&](const core::ModelConfig& model) {
                           return std::ranges::any_of(collected, [&](const auto* head) {
                             return head->config.model == model.model &&
                                    head->config.adapter.revision == model.adapter.revision;
                           });
                         });
    if (current) continue;

    // One credential for the whole connection (a head's reference is its
    // current version's).
    const std::optional<std::string>& secret_ref = collected.front()->secret_ref;
    if (!std::ranges::all_of(collected, [&](const auto* head) { return head->secret_ref == secret_ref; })) {
      return std::unexpected(std::string(kMixedKeys));
    }
    std::vector<core::ModelConfig> stored;
    for (const auto* head : collected) stored.push_back(head->config);
    saves.push_back({plan_configs(service->models, stored), secret_ref});
  }
  for (const ProviderConnectionsSave& save : saves) {
    auto saved = core::model_catalog::save_model_version_entry(store, save.entries, save.secret_ref);
    if (!saved) return std::unexpected(saved.error().display());
  }
  return changed;
}

TextResult<std::vector<std::string>> reconcile_catalog_values(core::Store& store,
                                                              const std::vector<nlohmann::json>& providers) {
  std::vector<CatalogProvider> decoded;
  for (const nlohmann::json& value : providers) {
    auto provider = provider_catalog::from_value(value);
    if (!provider) return std::unexpected(std::move(provider.error()));
    decoded.push_back(std::move(*provider));
  }
  return reconcile_credentials(store, decoded);
}

std::string credential_target(std::string_view instance_id, std::string_view scope, std::string_view provider) {
  std::string owner(instance_id);
  owner += '|';
  owner += scope;
  std::string target = "Kestrova/v3/" + base::sha256_hex(instance_id) + "/provider/" + base::sha256_hex(owner) + "/";
  target += provider;
  target += '/';
  target += base::new_uuid_v4();
  return target;
}

}  // namespace kestrova::runtime::provider_connections
