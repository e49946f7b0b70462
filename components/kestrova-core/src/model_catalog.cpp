/*
 * Stores model configurations as versions and tracks which version of each id is current. A save
 * adds a row to model_versions and points the id's row in model_heads at it; a delete only sets a
 * flag on the head, so earlier versions can still be loaded by id and version. Functions that
 * change heads or test results do so in one transaction that ends with Store::bump_revision. The
 * last three functions deal with the secret references held by versions, whether current or
 * superseded.
 */
#include <kestrova/core/model_catalog.hpp>

#include <kestrova/base/json.hpp>
#include <kestrova/base/text.hpp>

#include "row_fields.hpp"

namespace kestrova::core::model_catalog {
namespace {

constexpr std::string_view kEditConflict = "模型配置已变更，请重新打开后编辑";

struct Head {
  std::string version;
  bool deleted = false;
};

// Drops the count of changed rows, so that a statement's outcome can be returned directly from
// functions that yield no value.
StoreResult<void> executed(StoreResult<std::int64_t> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

bool is_managed(const ModelConfig& config) {
  return config.preset == kManagedPreset && config.adapter.catalog == kManagedCatalog;
}

// Whether an entry may become the new head over `head`.
bool version_rule_allows(const std::optional<Head>& head, const ModelEntry& entry) {
  // Optimistic check against concurrent edits. A new id must come without an expected version.
  // With a live head at "v3", an entry expecting "v3" passes, while one expecting "v2" or nothing
  // is refused. A deleted id can come back only as a managed entry without an expected version.
  if (!head) return !entry.expected_version;
  if (!head->deleted) return entry.expected_version == head->version;
  return !entry.expected_version && is_managed(entry.config);
}

// Keeps two cases apart: an error means the read failed, while an empty optional means the id has
// never had a head. A deleted head is still returned, with its flag set.
StoreResult<std::optional<Head>> read_head(Connection& db, std::string_view id) {
  return db.query_optional(
      "SELECT version,deleted FROM model_heads WHERE id=?1",
      [](const Row& row) -> StoreResult<Head> {
        auto version = row.text(0);
        auto deleted = row.flag(1);
        if (!version) return std::unexpected(std::move(version.error()));
        if (!deleted) return std::unexpected(std::move(deleted.error()));
        return Head{std::move(*version), *deleted};
      },
      id);
}

StoreResult<void> check_texts(const ModelConfig& config) {
  if (auto valid = validate_text(config.name, base::text_limits::kModelName); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (auto valid = validate_text(config.model, base::text_limits::kEngineId); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return {};
}

StoreResult<void> save_entry(Connection& db, const ModelEntry& entry,
                             const std::optional<std::string>& secret_ref) {
  if (auto valid = check_texts(entry.config); !valid) return valid;
  // The head is read inside the caller's transaction, so the version that is compared and the head
  // that is replaced belong to the same unit of work.
  auto head = read_head(db, entry.config.id);
  if (!head) return std::unexpected(std::move(head.error()));
  if (!version_rule_allows(*head, entry)) return std::unexpected(StoreError::message(kEditConflict));
  if (auto inserted = executed(db.execute("INSERT INTO model_versions VALUES(?1,?2,?3,?4)",
                                          entry.config.id, entry.config.version,
                                          base::json::to_string(entry.config), secret_ref));
      !inserted) {
    return inserted;
  }
  // On conflict the existing row is updated in place and deleted is reset to 0, which is what
  // revives a deleted managed entry.
  return executed(db.execute(
      "INSERT INTO model_heads(id,version) VALUES(?1,?2) ON CONFLICT(id) DO UPDATE SET "
      "version=excluded.version,deleted=0",
      entry.config.id, entry.config.version));
}

// Marks deleted every configuration of `catalog` whose id is not among
// `entries`.
StoreResult<void> replace_catalog(Connection& db, std::string_view catalog,
                                  std::span<const ModelEntry> entries) {
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (const ModelEntry& entry : entries) ids.push_back(entry.config.id);
  // Works on the catalog in each head's current version, so it has to run after the new entries
  // are saved. With heads a, b and c in the catalog and entries a and b, only c is marked. A head
  // whose current version names another catalog is left alone. The ids travel as one JSON array
  // that json_each unpacks, so the statement stays the same for any number of entries.
  return executed(db.execute(
      "UPDATE model_heads SET deleted=1 WHERE id IN (SELECT v.id FROM model_versions v JOIN "
      "model_heads h ON v.id=h.id AND v.version=h.version WHERE "
      "json_extract(v.config,'$.adapter.catalog')=?1) AND id NOT IN (SELECT value FROM json_each(?2))",
      catalog, base::json::to_string(ids)));
}

// Three outcomes: an error when the query or the JSON parsing fails, an empty optional when this
// version was never tested, otherwise the stored result.
StoreResult<std::optional<ModelTestResult>> read_test(Connection& db, std::string_view id,
                                                      std::string_view version) {
  auto text = db.query_optional("SELECT result FROM model_tests WHERE id=?1 AND version=?2",
                                [](const Row& row) { return row.json_text(0); }, id, version);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<ModelTestResult>();
  auto result = base::json::read<ModelTestResult>(**text);
  if (!result) return std::unexpected(StoreError::json(result.error().text()));
  return std::optional<ModelTestResult>(std::move(*result));
}

}  // namespace

StoreResult<void> save_model_version(Store& store, std::span<const ModelEntry> entries,
                                     const std::optional<std::string>& secret_ref,
                                     const std::optional<ModelTestResult>& test) {
  Connection& db = store.connection();
  return in_transaction(db, [&]() -> StoreResult<void> {
    for (const ModelEntry& entry : entries) {
      if (auto saved = save_entry(db, entry, secret_ref); !saved) return saved;
    }
    // The first entry's catalog stands for the whole batch. If it is empty, nothing is replaced
    // and heads outside the batch keep their state.
    if (!entries.empty() && !entries.front().config.adapter.catalog.empty()) {
      if (auto replaced = replace_catalog(db, entries.front().config.adapter.catalog, entries);
          !replaced) {
        return replaced;
      }
    }
    // The test result is filed under the first entry alone. This is a plain insert, unlike the
    // upsert in save_model_test, so a result already stored for that id and version makes the
    // whole save return an error.
    if (test && !entries.empty()) {
      const ModelConfig& first = entries.front().config;
      if (auto stored = executed(db.execute("INSERT INTO model_tests VALUES(?1,?2,?3)", first.id,
                                            first.version, base::json::to_string(*test)));
          !stored) {
        return stored;
      }
    }
    return Store::bump_revision(db);
  });
}

StoreResult<void> save_model_version_entry(Store& store, std::span<const ModelEntry> entries,
                                           const std::optional<std::string>& secret_ref) {
  return save_model_version(store, entries, secret_ref, std::nullopt);
}

StoreResult<void> delete_model(Store& store, std::string_view id, std::string_view version) {
  Connection& db = store.connection();
  return in_transaction(db, [&]() -> StoreResult<void> {
    // The WHERE clause doubles as the conflict check: one row changes only if the head is live and
    // still at the version the caller saw. A stale version or a head already deleted changes 0
    // rows, which returns the message below before the revision is bumped.
    auto changed =
        db.execute("UPDATE model_heads SET deleted=1 WHERE id=?1 AND version=?2 AND deleted=0", id,
                   version);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed != 1) return std::unexpected(StoreError::message("模型配置已变更，请刷新后重试"));
    return Store::bump_revision(db);
  });
}

StoreResult<StoredModel> load_model_version(Store& store, std::string_view id,
                                            std::string_view version) {
  // model_heads is not consulted, so superseded versions and versions of deleted models load as
  // well. A missing row becomes a message error rather than an empty result.
  auto row = store.connection().query_optional(
      "SELECT config,secret_ref FROM model_versions WHERE id=?1 AND version=?2",
      [](const Row& row) -> StoreResult<std::pair<std::string, std::optional<std::string>>> {
        auto config = row.json_text(0);
        auto secret_ref = row.optional_text(1);
        if (!config) return std::unexpected(std::move(config.error()));
        if (!secret_ref) return std::unexpected(std::move(secret_ref.error()));
        return std::pair{std::move(*config), std::move(*secret_ref)};
      },
      id, version);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(StoreError::message("模型配置不存在"));
  auto config = base::json::read<ModelConfig>((*row)->first);
  if (!config) return std::unexpected(StoreError::json(config.error().text()));
  return StoredModel{std::move(*config), std::move((*row)->second)};
}

StoreResult<void> save_model_test(Store& store, std::string_view id, std::string_view version,
                                  const ModelTestResult& result) {
  Connection& db = store.connection();
  return in_transaction(db, [&]() -> StoreResult<void> {
    // Loading first makes sure that the version exists and that its configuration still parses
    // before a result is attached to it. A later test of the same version overwrites the earlier
    // result.
    if (auto loaded = load_model_version(store, id, version); !loaded) {
      return std::unexpected(std::move(loaded.error()));
    }
    if (auto stored = executed(db.execute(
            "INSERT INTO model_tests VALUES(?1,?2,?3) ON CONFLICT(id,version) DO UPDATE SET "
            "result=excluded.result",
            id, version, base::json::to_string(result)));
        !stored) {
      return stored;
    }
    return Store::bump_revision(db);
  });
}

StoreResult<std::vector<ModelHead>> list_model_heads(Store& store) {
  Connection& db = store.connection();
  // An edit updates the head row in place and keeps its rowid, so a model holds its position in
  // the list across saves. The heads are collected first and then loaded one by one; a single head
  // that cannot be loaded fails the whole list.
  auto heads = db.query_all(
      "SELECT id,version FROM model_heads WHERE deleted=0 ORDER BY rowid",
      [](const Row& row) -> StoreResult<std::pair<std::string, std::string>> {
        auto id = row.text(0);
        auto version = row.text(1);
        if (!id) return std::unexpected(std::move(id.error()));
        if (!version) return std::unexpected(std::move(version.error()));
        return std::pair{std::move(*id), std::move(*version)};
      });
  if (!heads) return std::unexpected(std::move(heads.error()));
  std::vector<ModelHead> list;
  list.reserve(heads->size());
  for (const auto& [id, version] : *heads) {
    auto stored = load_model_version(store, id, version);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto test = read_test(db, id, version);
    if (!test) return std::unexpected(std::move(test.error()));
    list.push_back({std::move(stored->config), std::move(stored->secret_ref), std::move(*test)});
  }
  return list;
}

StoreResult<void> delete_provider_models(Store& store, std::string_view catalog) {
  if (auto valid = validate_text(catalog, base::text_limits::kModelName); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  Connection& db = store.connection();
  return in_transaction(db, [&]() -> StoreResult<void> {
    // A catalog without any heads is no error: zero rows change, the call succeeds and the
    // revision is still bumped.
    if (auto deleted = executed(db.execute(
            "UPDATE model_heads SET deleted=1 WHERE id IN (SELECT v.id FROM model_versions v JOIN "
            "model_heads h ON v.id=h.id AND v.version=h.version WHERE "
            "json_extract(v.config,'$.adapter.catalog')=?1)",
            catalog));
        !deleted) {
      return deleted;
    }
    return Store::bump_revision(db);
  });
}

// A reference counts as in use when a live head's version holds it, or when a queued, running or
// cancelling run was submitted with a version that holds it. If superseded v1 and live v2 share a
// reference, it is not listed; if only v1 holds it and no such run selected v1, it is. Grouping
// returns a shared reference once, in the order of first storage.
StoreResult<std::vector<std::string>> orphan_secret_refs(Store& store) {
  // NULL references are left out of the references in use: one NULL there
  // would make every NOT IN unknown and hide every orphan.
  return store.connection().query_all(
      "SELECT secret_ref FROM model_versions WHERE secret_ref IS NOT NULL AND secret_ref NOT IN ("
      "SELECT v.secret_ref FROM model_versions v JOIN model_heads h ON v.id=h.id AND "
      "v.version=h.version WHERE h.deleted=0 AND v.secret_ref IS NOT NULL "
      "UNION SELECT v.secret_ref FROM submissions s JOIN runs r ON r.id=s.run_id JOIN "
      "model_versions v ON v.id=json_extract(s.payload,'$.selection.config_id') AND "
      "v.version=json_extract(s.payload,'$.selection.version') WHERE "
      "r.status IN ('queued','running','cancelling') AND v.secret_ref IS NOT NULL) "
      "GROUP BY secret_ref ORDER BY MIN(rowid)",
      [](const Row& row) { return row.text(0); });
}

// Lists each reference once, whether its versions are current, superseded or deleted, in the order
// of first storage.
StoreResult<std::vector<std::string>> secret_refs(Store& store) {
  return store.connection().query_all(
      "SELECT secret_ref FROM model_versions WHERE secret_ref IS NOT NULL GROUP BY secret_ref ORDER BY MIN(rowid)",
      [](const Row& row) { return row.text(0); });
}

// Clears the reference from every version that shares it. The versions stay loadable, with an
// empty reference, and the revision is not bumped.
StoreResult<void> clear_secret_ref(Store& store, std::string_view secret_ref) {
  return executed(store.connection().execute(
      "UPDATE model_versions SET secret_ref=NULL WHERE secret_ref=?1", secret_ref));
}

}  // namespace kestrova::core::model_catalog
