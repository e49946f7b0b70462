#pragma once

// The stored model catalog: every model configuration ever saved is an
// unchangeable version (`model_versions`); a head per configuration names its
// current version and whether the configuration is deleted (`model_heads`,
// listed in the order configurations were first saved); the last test result
// of a version is kept beside it (`model_tests`). A run's submission names
// the configuration and version it was sent with, so a version outlives
// later edits and deletions.
//
// Credentials are never stored here: a version carries at most a secret
// reference, the name under which its caller keeps the provider key in the
// credential store. A reference is in use while the current version of a
// live head carries it, or a version that an active run's submission
// selected.

#include <kestrova/core/lib.hpp>
#include <kestrova/core/records/model_config.hpp>
#include <kestrova/core/records/model_test.hpp>
#include <kestrova/core/store_error.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::core::model_catalog {

// The preset and catalog that together mark a configuration of the hosted
// model service, which a save may revive after its deletion.
inline constexpr std::string_view kManagedPreset = "kestrova";
inline constexpr std::string_view kManagedCatalog = "kestrova-managed";

// One configuration to save, with the head version its edit started from
// (none for a configuration the editor believes to be new).
struct ModelEntry {
  ModelConfig config;
  std::optional<std::string> expected_version;
};

// A saved version as loaded for a turn.
struct StoredModel {
  ModelConfig config;
  std::optional<std::string> secret_ref;

  bool operator==(const StoredModel&) const = default;
};

// A live configuration in the list: its current version, that version's
// secret reference and last test result.
struct ModelHead {
  ModelConfig config;
  std::optional<std::string> secret_ref;
  std::optional<ModelTestResult> test;

  bool operator==(const ModelHead&) const = default;
};

// Saves every entry as a new version of its configuration and makes it the
// head (reviving a deleted head), all or nothing, in one transaction with
// the change revision. Each entry passes the version rule: a new
// configuration has no expected version; a live one is saved only from its
// current head version; a deleted one only when it is a managed
// configuration saved without an expected version. When the first entry
// names a catalog, the list is that whole catalog: every other configuration
// whose current version belongs to it is marked deleted. `secret_ref` is
// stored with every entry; `test`, when given, for the first.
// Refusals: validate_text's (`name` 80, `model` 200 characters; the stored
// texts stay as given), "模型配置已变更，请重新打开后编辑" (the version rule);
// a version id the configuration already has is the database's constraint
// error.
StoreResult<void> save_model_version(Store& store, std::span<const ModelEntry> entries,
                                     const std::optional<std::string>& secret_ref,
                                     const std::optional<ModelTestResult>& test);

// save_model_version without a test result.
StoreResult<void> save_model_version_entry(Store& store, std::span<const ModelEntry> entries,
                                           const std::optional<std::string>& secret_ref);

// Marks configuration `id` deleted when `version` is its current head
// version and it is live, with the change revision, in one transaction;
// otherwise "模型配置已变更，请刷新后重试". Versions, tests and references stay.
StoreResult<void> delete_model(Store& store, std::string_view id, std::string_view version);

// The version (`id`, `version`), current or not, of a live or deleted
// configuration; "模型配置不存在" when there is none.
StoreResult<StoredModel> load_model_version(Store& store, std::string_view id,
                                            std::string_view version);

// Stores or replaces the test result of an existing version ("模型配置不存在"
// otherwise), with the change revision, in one transaction.
StoreResult<void> save_model_test(Store& store, std::string_view id, std::string_view version,
                                  const ModelTestResult& result);

// Every live configuration, in the order of its first save.
StoreResult<std::vector<ModelHead>> list_model_heads(Store& store);

// Marks deleted every configuration whose current version belongs to
// `catalog` (checked like a name, at most 80 characters), with the change
// revision, in one transaction.
StoreResult<void> delete_provider_models(Store& store, std::string_view catalog);

// The distinct secret references stored in some version that are not in
// use, in the order they were first stored.
StoreResult<std::vector<std::string>> orphan_secret_refs(Store& store);

// Every distinct secret reference stored in some version, in use or not, in
// the order they were first stored.
StoreResult<std::vector<std::string>> secret_refs(Store& store);

// Forgets `secret_ref` in every version that carries it, once its credential
// is gone. Raises no revision.
StoreResult<void> clear_secret_ref(Store& store, std::string_view secret_ref);

}  // namespace kestrova::core::model_catalog
