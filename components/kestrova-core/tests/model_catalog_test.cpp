/*
 * Drives the model catalog functions against a freshly opened store and checks their results, the
 * metadata revision and, where a listing would hide something, the raw tables. A configuration
 * keeps its saved versions as rows of their own, while a head names the current one; saving moves
 * the head if the caller's expected version fits it. Deleting takes the head out of the listing
 * but leaves the version readable. The fixture's store and its raw connection share one database,
 * so SQL run by a test and the catalog functions see the same rows.
 */
#include <kestrova/core/model_catalog.hpp>

#include "store_fixtures.hpp"

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

using model_catalog::ModelEntry;
using testing::failure_text;
using testing::ok;

// The result depends on the arguments alone, so a test can check a stored configuration by
// building it again: a head saved from config("a", "v2") must equal a second config("a", "v2").
ModelConfig config(std::string_view id, std::string_view version, std::string_view catalog = "",
                   std::string_view preset = "custom") {
  ModelConfig config;
  config.id = id;
  config.version = version;
  config.name = "模型 " + std::string(id);
  config.preset = preset;
  config.base_url = "http://127.0.0.1:9";
  config.model = "model-" + std::string(id);
  config.adapter.catalog = catalog;
  return config;
}

// Sets the managed catalog and preset together. The rule table needs this kind because a deleted
// managed configuration may be saved again without an expected version, and a custom one may not.
ModelConfig managed(std::string_view id, std::string_view version) {
  return config(id, version, model_catalog::kManagedCatalog, model_catalog::kManagedPreset);
}

class ModelCatalogTest : public ::testing::Test {
 protected:
  // The one secret reference belongs to the call, not to an entry. In the braces the tests pass,
  // an entry's second part is its expected version, and {} there means that none is expected.
  StoreResult<void> save(std::vector<ModelEntry> entries,
                         std::optional<std::string> secret_ref = std::nullopt) {
    return model_catalog::save_model_version_entry(store, entries, secret_ref);
  }

  // The ids of the live configurations, in list order.
  std::vector<std::string> live() {
    std::vector<std::string> ids;
    for (const auto& head : ok(model_catalog::list_model_heads(store))) ids.push_back(head.config.id);
    return ids;
  }

  std::vector<std::string> orphans() { return ok(model_catalog::orphan_secret_refs(store)); }
  std::int64_t revision() { return ok(store.metadata_revision()); }
  std::int64_t count(std::string_view sql) { return testing::query_int(db, sql); }

  // Must stay above store and db: members are initialised in declaration order, and both
  // references are bound to parts of this object.
  testing::OpenedStore opened;
  Store& store = opened.store;
  Connection& db = opened.store.connection();
};

TEST(ModelVersionRuleTest, WhoMaySaveOverWhichHead) {
  enum class HeadState { none, live, deleted };
  struct Case {
    std::string_view name;
    HeadState head;
    std::optional<std::string> expected;
    bool managed;
    bool saved;
  };
  // The expected version must match the live head: over v1, "v1" is accepted, while "v0" or no
  // version is refused. Without a live head an expected version is refused, even the "v1" that the
  // deleted head once had.
  const Case cases[] = {
      {"new configuration", HeadState::none, std::nullopt, false, true},
      {"new configuration with an expected version", HeadState::none, "v1", false, false},
      {"live head without an expected version", HeadState::live, std::nullopt, false, false},
      {"live head at its version", HeadState::live, "v1", false, true},
      {"live head at another version", HeadState::live, "v0", false, false},
      {"deleted managed configuration", HeadState::deleted, std::nullopt, true, true},
      {"deleted configuration", HeadState::deleted, std::nullopt, false, false},
      {"deleted managed configuration at its version", HeadState::deleted, "v1", true, false},
      {"deleted configuration at its version", HeadState::deleted, "v1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // A store for each case keeps the id "m" and its versions from leaking into the next one.
    testing::OpenedStore opened;
    Store& store = opened.store;
    const auto make = [&](std::string_view version) {
      return c.managed ? managed("m", version) : config("m", version);
    };
    if (c.head != HeadState::none) {
      ok(model_catalog::save_model_version_entry(store, std::vector{ModelEntry{make("v1"), {}}}, {}));
    }
    if (c.head == HeadState::deleted) ok(model_catalog::delete_model(store, "m", "v1"));
    // Read after the setup, so that the seeding save and the delete are not counted and a
    // successful save must add exactly 1.
    const std::int64_t before = ok(store.metadata_revision());

    const auto saved = model_catalog::save_model_version_entry(
        store, std::vector{ModelEntry{make("v2"), c.expected}}, {});
    EXPECT_EQ(failure_text(saved), c.saved ? "<ok>" : "模型配置已变更，请重新打开后编辑");
    const auto heads = ok(model_catalog::list_model_heads(store));
    if (c.saved) {
      ASSERT_EQ(heads.size(), 1u);
      EXPECT_EQ(heads[0].config, make("v2"));
      EXPECT_EQ(ok(store.metadata_revision()), before + 1);
    } else {
      // A refused save leaves the listing as it was: one head if it was live, none if it was
      // deleted or never existed.
      EXPECT_EQ(heads.size(), c.head == HeadState::live ? 1u : 0u);
      // Looks in the table itself, since a v2 row written without moving the head would not show
      // up in the listing.
      EXPECT_EQ(testing::query_int(opened.store.connection(),
                                   "SELECT COUNT(*) FROM model_versions WHERE version='v2'"),
                0);
      EXPECT_EQ(ok(store.metadata_revision()), before);
    }
  }
}

// The faulty entry stands last on purpose: "a" and "b" are valid and would already be stored if
// the list were written entry by entry without being undone.
TEST_F(ModelCatalogTest, AListIsSavedWholeOrNotAtAll) {
  ModelConfig bad = config("c", "v1");
  bad.name = "  ";
  const std::int64_t before = revision();
  EXPECT_EQ(failure_text(save({{config("a", "v1"), {}}, {config("b", "v1"), {}}, {bad, {}}})),
            "内容为空、过长或包含无效字符");
  EXPECT_EQ(count("SELECT COUNT(*) FROM model_versions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM model_heads"), 0);
  EXPECT_EQ(revision(), before);

  ok(save({{config("a", "v1"), {}}}));
  // The expected "v1" matches the head, so the version rule lets this through. The database then
  // refuses it, because version v1 of "a" is already stored, and the error is of kind Sqlite and
  // not a conflict message.
  const auto repeated = save({{config("a", "v1"), "v1"}});
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().kind(), StoreError::Kind::Sqlite);

  // The checks leave the stored texts as they were given.
  ModelConfig spaced = config("s", "v1");
  spaced.name = " 留空格 ";
  ok(save({{spaced, {}}}));
  EXPECT_EQ(ok(model_catalog::load_model_version(store, "s", "v1")).config.name, " 留空格 ");
}

TEST_F(ModelCatalogTest, ACatalogListReplacesOnlyThatCatalog) {
  ok(save({{config("p1", "v1", "prov"), {}}, {config("p2", "v1", "prov"), {}},
           {config("p3", "v1", "prov"), {}}}));
  ok(save({{config("o1", "v1", "other"), {}}}));
  ok(save({{config("x1", "v1"), {}}}));

  // The list names p1 and p2 of "prov" but not p3, so p3 loses its head. The "other" entry o1 and
  // x1, which has no catalog, stay.
  ok(save({{config("p1", "v2", "prov"), "v1"}, {config("p2", "v2", "prov"), "v1"}}));
  EXPECT_EQ(live(), (std::vector<std::string>{"p1", "p2", "o1", "x1"}));

  // A list that starts with an entry of no catalog replaces nothing.
  ok(save({{config("x1", "v2"), "v1"}, {config("p4", "v1", "prov"), {}}}));
  // The first entry decides: x1 has no catalog, so p1 and p2 survive although p4 in the same list
  // belongs to "prov". As a new configuration, p4 goes to the end.
  EXPECT_EQ(live(), (std::vector<std::string>{"p1", "p2", "o1", "x1", "p4"}));

  ok(model_catalog::delete_provider_models(store, "prov"));
  EXPECT_EQ(live(), (std::vector<std::string>{"o1", "x1"}));
  // Configurations without a catalog carry an empty catalog text, so an empty name is refused here
  // and not taken to mean them.
  EXPECT_EQ(failure_text(model_catalog::delete_provider_models(store, "")), "内容为空、过长或包含无效字符");
}

TEST_F(ModelCatalogTest, ListsFollowTheFirstSave) {
  ok(save({{config("a", "v1"), {}}}));
  ok(save({{config("b", "v1"), {}}}));
  ok(save({{config("c", "v1"), {}}}));
  ModelTestResult passed{true, "可用", 7, 12};
  // Saves "a" again after "b" and "c" exist. It must still be listed first, because a new version
  // keeps the place of the first save.
  ok(model_catalog::save_model_version(store, std::vector{ModelEntry{config("a", "v2"), "v1"}},
                                       "ref-a", passed));
  ok(model_catalog::delete_model(store, "b", "v1"));

  const auto heads = ok(model_catalog::list_model_heads(store));
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0], (model_catalog::ModelHead{config("a", "v2"), "ref-a", passed}));
  EXPECT_EQ(heads[1], (model_catalog::ModelHead{config("c", "v1"), std::nullopt, std::nullopt}));
}

TEST_F(ModelCatalogTest, DeletingAndTesting) {
  ok(save({{config("a", "v1"), {}}}));
  const std::int64_t before = revision();
  ok(model_catalog::delete_model(store, "a", "v1"));
  // The head is already gone, so v1 no longer matches a live one. The refused call adds nothing to
  // the revision, which stays at one above the start.
  EXPECT_EQ(failure_text(model_catalog::delete_model(store, "a", "v1")), "模型配置已变更，请刷新后重试");
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(ok(model_catalog::load_model_version(store, "a", "v1")).config, config("a", "v1"));
  EXPECT_EQ(failure_text(model_catalog::load_model_version(store, "a", "v9")), "模型配置不存在");

  // A test result can still be recorded for a version whose configuration was deleted.
  ok(model_catalog::save_model_test(store, "a", "v1", {false, "失败", 1, 2}));
  ok(model_catalog::save_model_test(store, "a", "v1", {true, "可用", 3, 4}));
  // With two rows group_concat would join two objects with a comma. A single object shows that the
  // second result replaced the first.
  EXPECT_EQ(testing::query_text(db, "SELECT group_concat(result) FROM model_tests"),
            R"({"passed":true,"message":"可用","checked_at":3,"elapsed_ms":4})");
  // One delete and two recorded tests make three steps; the refused calls added none.
  EXPECT_EQ(revision(), before + 3);
  EXPECT_EQ(failure_text(model_catalog::save_model_test(store, "a", "v9", {true, "可用", 3, 4})),
            "模型配置不存在");
  EXPECT_EQ(revision(), before + 3);
}

TEST_F(ModelCatalogTest, OrphanReferencesRespectActiveRunsSelections) {
  ok(save({{config("m", "v1"), {}}}, "ref-1"));
  ok(save({{config("m", "v2"), "v1"}}, "ref-2"));
  ok(save({{config("n", "v1"), {}}}));
  // The head of "m" has moved on to v2, so ref-1 is held by an old version alone. ref-2 is still
  // in use, and "n" has no reference to report.
  EXPECT_EQ(orphans(), (std::vector<std::string>{"ref-1"}));

  testing::insert_thread(db, "t1");
  testing::insert_run(db, "r1", "t1", "running");
  // The submission ties the running run r1 to version v1 of "m", which keeps ref-1 in use although
  // the head is at v2.
  ok(db.execute("INSERT INTO submissions VALUES('req-1',?1,'r1')",
                R"({"client_request_id":"req-1","selection":{"config_id":"m","version":"v1"}})"));
  EXPECT_TRUE(orphans().empty());

  // Ending the run releases ref-1, and deleting "m" releases ref-2, so both are now reported.
  ok(db.execute("UPDATE runs SET status='succeeded'"));
  ok(model_catalog::delete_model(store, "m", "v2"));
  EXPECT_EQ(orphans(), (std::vector<std::string>{"ref-1", "ref-2"}));

  const std::int64_t before = revision();
  // Clearing removes the reference from the stored version but keeps the version itself, and does
  // not count as a metadata change.
  ok(model_catalog::clear_secret_ref(store, "ref-1"));
  EXPECT_EQ(orphans(), (std::vector<std::string>{"ref-2"}));
  EXPECT_EQ(ok(model_catalog::load_model_version(store, "m", "v1")).secret_ref, std::nullopt);
  EXPECT_EQ(revision(), before);
}

}  // namespace
}  // namespace kestrova::core
