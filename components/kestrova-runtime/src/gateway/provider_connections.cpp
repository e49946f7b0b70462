#include "kestrova/runtime/gateway/provider_connections.hpp"

#include <algorithm>
#include <set>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/install/credentials.hpp"
#include "kestrova/runtime/models/message_predictions.hpp"
#include "kestrova/runtime/models/model_credentials.hpp"
#include "kestrova/runtime/models/model_probe.hpp"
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

// The draft of a test or a connection: the service's first model with the
// typed key, no header values.
ModelDraft provider_connections_draft(const CatalogService& service, std::string key,
                                      std::optional<std::string> test_id) {
  ModelDraft draft;
  draft.config = service.models.front();
  draft.key = std::move(key);
  draft.test_id = std::move(test_id);
  return draft;
}

// Overwrites a secret's bytes before it is released.
struct ProviderConnectionsSecret {
  std::string text;
  ~ProviderConnectionsSecret() {
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  }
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

TextResult<ConnectionReport> reconcile_credentials(core::Store& store, const std::vector<CatalogProvider>& providers) {
  auto heads = core::model_catalog::list_model_heads(store);
  if (!heads) return std::unexpected(heads.error().display());
  ConnectionReport report;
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
      report.moved.push_back(provider.name);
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

    // One credential for the whole connection (a head's reference is its current version's). A
    // connection that has two stays as it is until it is connected again; the others are still
    // brought in line, so that it does not hold them back at every start.
    const std::optional<std::string>& secret_ref = collected.front()->secret_ref;
    if (!std::ranges::all_of(collected, [&](const auto* head) { return head->secret_ref == secret_ref; })) {
      report.mixed.push_back(provider.name);
      continue;
    }
    std::vector<core::ModelConfig> stored;
    for (const auto* head : collected) stored.push_back(head->config);
    auto saved = core::model_catalog::save_model_version_entry(store, plan_configs(service->models, stored), secret_ref);
    if (!saved) return std::unexpected(saved.error().display());
  }
  return report;
}

TextResult<ConnectionReport> reconcile_catalog_values(core::Store& store, const std::vector<nlohmann::json>& providers) {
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
  std::string target =
      install::credentials::credential_target_prefix(instance_id) + "provider/" + base::sha256_hex(owner) + "/";
  target += provider;
  target += '/';
  target += base::new_uuid_v4();
  return target;
}

TextResult<ModelTestStatus> test_provider(const std::shared_ptr<ProfileRuntime>& runtime, std::string_view provider,
                                          std::string_view service, std::optional<std::string_view> revision,
                                          std::string key, model_probe::ProbeOptions options) {
  ProviderConnectionsSecret typed{std::move(key)};
  auto found = provider_catalog::find_service(*runtime, provider, service, revision);
  if (!found) return std::unexpected(std::move(found.error()));
  return model_probe::test_model(runtime, provider_connections_draft(*found, typed.text, std::nullopt),
                                 std::move(options));
}

TextResult<std::vector<ModelListEntry>> connect_provider(const std::shared_ptr<ProfileRuntime>& runtime,
                                                         std::string_view provider, std::string_view service,
                                                         std::optional<std::string_view> revision, std::string key,
                                                         std::optional<std::string> test_id) {
  ProviderConnectionsSecret typed{std::move(key)};
  // 1. and 2. Serialised with saves, deletes and test starts; predictions
  // go whatever follows.
  auto gate = runtime->execution_gate().lock();
  message_predictions::clear_all(*runtime);
  // 3. to 6. The service, the draft's credential, the passed test.
  auto found = provider_catalog::find_service(*runtime, provider, service, revision);
  if (!found) return std::unexpected(std::move(found.error()));
  ModelDraft draft = provider_connections_draft(*found, typed.text, std::move(test_id));
  if (auto completed = model_credentials::request_auth(*runtime, draft); !completed) {
    return std::unexpected(std::move(completed.error()));
  }
  auto verified = models::resolve_draft(*runtime, draft);
  if (!verified) return std::unexpected(std::move(verified.error()));
  if (!*verified || !(*verified)->passed) return std::unexpected(std::string(kNotVerified));
  core::ModelTestResult test = **verified;
  // 7. The secret to store.
  auto resolved = models::load_model_with_key(*runtime, draft.config, std::exchange(draft.key, std::nullopt));
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  ProviderConnectionsSecret secret{std::move(*resolved)};
  // 8. to 10. The plan over the live configurations, and the new target.
  auto listed = models::list_model_configs(*runtime);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<core::ModelConfig> live;
  for (const ModelListEntry& entry : *listed) {
    core::ModelConfig config;
    config.id = entry.id;
    config.version = entry.version;
    config.model = entry.model;
    config.adapter.catalog = entry.adapter.catalog;
    live.push_back(std::move(config));
  }
  const auto plan = plan_configs(found->models, live);
  // The data root's instance id names its credentials; without it they
  // would be shared by every data root of the machine.
  const std::string& name_space = runtime->config().credential_namespace;
  if (name_space.empty()) return std::unexpected(std::string(models::kNoCredentialNamespaceMessage));
  const std::string target = credential_target(name_space, runtime->config().scope_key, provider);
  // 11. to 13. The credential, then every configuration under it; a failed
  // save takes the credential back.
  if (auto written = credential_store::write(target, secret.text); !written) {
    return std::unexpected(std::move(written.error()));
  }
  runtime->known_secrets().insert(secret.text);
  test.passed = true;
  auto saved = runtime->with_store([&](core::Store& store) {
    return core::model_catalog::save_model_version(store, plan, target, test);
  });
  if (!saved) {
    credential_store::remove(target);
    return std::unexpected(saved.error().display());
  }
  // 14. The earlier credential goes once nothing uses it.
  models::purge_orphan_credentials(*runtime);
  runtime->publish_revision();
  auto after = models::list_model_configs(*runtime);
  if (!after) return std::unexpected(std::move(after.error()));
  std::vector<ModelListEntry> connected;
  for (ModelListEntry& entry : *after) {
    if (entry.adapter.catalog == provider) connected.push_back(std::move(entry));
  }
  return connected;
}

TextResult<std::optional<std::string>> disconnect_provider(const std::shared_ptr<ProfileRuntime>& runtime,
                                                           std::string_view provider) {
  auto gate = runtime->execution_gate().lock();
  message_predictions::clear_all(*runtime);
  auto deleted = runtime->with_store([&](core::Store& store) -> TextResult<> {
    auto active = core::first_active_run(store);
    if (!active) return std::unexpected(active.error().display());
    if (*active) return std::unexpected(std::string(kRunActive));
    auto marked = core::model_catalog::delete_provider_models(store, provider);
    if (!marked) return std::unexpected(marked.error().display());
    return {};
  });
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  const credential_store::Removal purged = models::purge_orphan_credentials(*runtime);
  runtime->publish_revision();
  switch (purged) {
    case credential_store::Removal::removed: return std::optional<std::string>();
    case credential_store::Removal::locked: return std::string(kDisconnectedKeyLockedNotice);
    case credential_store::Removal::failed: break;
  }
  return std::string(kDisconnectedKeyKeptNotice);
}

}  // namespace kestrova::runtime::provider_connections
