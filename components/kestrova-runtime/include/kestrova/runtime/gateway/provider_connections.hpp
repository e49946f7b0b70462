#pragma once

// Provider connections: every model of one catalog service saved as a model
// configuration of the profile, all under one stored credential. Testing and
// connecting take the service from the runtime's catalog; disconnecting
// marks the provider's configurations deleted. When the catalog changes, the
// stored connections are brought in line with it (reconcile_credentials).

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/core/lib.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/gateway/provider_catalog.hpp"
#include "kestrova/runtime/models/model_probe.hpp"
#include "kestrova/runtime/models/model_records.hpp"
#include "kestrova/runtime/profiles/profile_config.hpp"

namespace kestrova::runtime::provider_connections {

inline constexpr std::string_view kMixedKeys = kMixedConnectionKeys;
inline constexpr std::string_view kNotVerified = "连接验证未通过或已失效，请重新继续";
inline constexpr std::string_view kRunActive = "请等待当前执行结束后断开连接";
inline constexpr std::string_view kDisconnectedKeyLockedNotice =
    "连接已断开，但系统钥匙环已锁定，本机凭据尚未清除；解锁钥匙环后，会在下次保存模型、对话结束或启动时自动清除。";
inline constexpr std::string_view kDisconnectedKeyKeptNotice =
    "连接已断开，但本机凭据未能清除；会在下次保存模型、对话结束或启动时重试。";

// The replacement configurations of one service, in the service's order.
// Each takes over the id of the first live configuration of the same
// catalog with the same `model`, failing that of the first whose `model` is
// in its `replaces`, failing that a new id; a live configuration taken over
// once is not taken again (the first claim wins). Every one gets a new
// version; the expected version is the one of the configuration taken over.
std::vector<core::model_catalog::ModelEntry> plan_configs(std::span<const core::ModelConfig> service_models,
                                                          std::span<const core::ModelConfig> live);

// Brings the stored provider connections in line with `providers`, one provider after the other
// in catalog order: a current connection stays; one whose models, options or revision changed is
// saved anew from the catalog under its stored credential; one whose base address or protocol
// changed is left alone and reported in `moved`; one whose configurations do not share one
// credential is left alone and reported in `mixed`, and the providers after it are still brought
// in line. Only a store failure fails the call; the providers saved before it stay saved. The
// caller has the store to itself.
core::TextResult<ConnectionReport> reconcile_credentials(core::Store& store,
                                                         const std::vector<CatalogProvider>& providers);

// reconcile_credentials over providers in their front-end form, as the
// runtime's function table takes it.
core::TextResult<ConnectionReport> reconcile_catalog_values(core::Store& store,
                                                            const std::vector<nlohmann::json>& providers);

// "Kestrova/v3/" sha256(instance) "/provider/" sha256(instance "|" scope)
// "/" provider "/" + a new UUID: the credential target of one connection.
std::string credential_target(std::string_view instance_id, std::string_view scope, std::string_view provider);

// Starts a model test of the service's first model with `key`; connect
// with its id once it has passed.
core::TextResult<ModelTestStatus> test_provider(const std::shared_ptr<ProfileRuntime>& runtime,
                                                std::string_view provider, std::string_view service,
                                                std::optional<std::string_view> revision, std::string key,
                                                model_probe::ProbeOptions options = {});

// Saves every model of the service under one new credential, once the test
// `test_id` has passed for the same first model and key; answers the
// provider's live configurations afterwards. The provider's earlier
// configurations that the plan does not keep are marked deleted, and its
// earlier credential deleted once nothing uses it. Holds the execution gate
// and waits on the credential store: call it off the window thread.
core::TextResult<std::vector<ModelListEntry>> connect_provider(const std::shared_ptr<ProfileRuntime>& runtime,
                                                               std::string_view provider, std::string_view service,
                                                               std::optional<std::string_view> revision,
                                                               std::string key, std::optional<std::string> test_id);

// Marks every configuration of the provider deleted, unless a run is active.
// A disconnection whose purge leaves a credential stored answers the notice
// that says so (kDisconnectedKeyLockedNotice, kDisconnectedKeyKeptNotice).
core::TextResult<std::optional<std::string>> disconnect_provider(const std::shared_ptr<ProfileRuntime>& runtime,
                                                                 std::string_view provider);

}  // namespace kestrova::runtime::provider_connections
