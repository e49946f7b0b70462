/*
 * Exercises how stored provider connections follow a changing catalog, from planning
 * configurations up to a runtime that opens, adopts a catalog or disconnects a provider. A catalog
 * starts as JSON and is parsed into providers and services; a service's models then pass through
 * plan_configs into a SQLite store under one credential reference. Tests edit a copy of the JSON,
 * reconcile it with the store and compare the configurations before and after. Ids should survive
 * this, while versions tell a rewritten configuration from an untouched one. The runtime tests
 * save their connections first, close that store and only then open the runtime on the same
 * profile directory.
 */
#include "kestrova/runtime/gateway/provider_connections.hpp"

#include <gtest/gtest.h>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/ids.hpp"

#include <set>
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/runtime/gateway/catalog_remote.hpp"
#include "../profiles/runtime_testing.hpp"
#include "catalog_testing.hpp"

namespace kestrova::runtime::provider_connections_tests {
namespace {

namespace fs = std::filesystem;
using core::model_catalog::ModelHead;
using testing::catalog_model;
using testing::mini_catalog;
using testing::TempDir;

// Goes through the real parser by way of text, so the tests work on what a catalog document
// yields. A parse error is recorded with EXPECT, because ASSERT cannot be used in a function that
// returns a value, and gives an empty list. Callers that index the result need a document that
// parses.
std::vector<CatalogProvider> parsed(const nlohmann::json& document) {
  auto providers = provider_catalog::parse(document.dump());
  EXPECT_TRUE(providers) << providers.error();
  return providers ? *providers : std::vector<CatalogProvider>{};
}

// The result refers into `providers`, so that list has to outlive its use. A temporary from
// parsed() is enough when the service is used up within the same full expression.
const CatalogService& service_of(const std::vector<CatalogProvider>& providers, std::string_view provider,
                                 std::string_view service) {
  // find_service only checks that the lookup works; the loop below finds the element to return by
  // reference. std::nullopt passes no revision to compare with.
  auto found = provider_catalog::find_service(providers, provider, service, std::nullopt);
  EXPECT_TRUE(found) << found.error();
  for (const CatalogProvider& p : providers) {
    for (const CatalogService& s : p.services) {
      if (p.id == provider && s.id == service) return s;
    }
  }
  // There is no service to refer to here, so the exception ends the test instead of returning a
  // dangling reference.
  throw std::runtime_error("no such service");
}

// Keeps one store for the length of a test: connect() fills it, reconcile() brings it in line with
// an edited document, and heads() reads back what is current for one provider.
class Reconcile : public ::testing::Test {
 protected:
  // Saves a connection of `service` as a connect would, under `secret_ref`.
  void connect(const std::vector<CatalogProvider>& providers, std::string_view provider, std::string_view service,
               const std::string& secret_ref) {
    const CatalogService& chosen = service_of(providers, provider, service);
    // With no live configurations to take over, each planned entry gets a new id and carries no
    // expected version, as for a first connection.
    auto plan = provider_connections::plan_configs(chosen.models, {});
    // A fatal failure here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(core::model_catalog::save_model_version_entry(store_, plan, secret_ref));
  }
  // Filters by adapter.catalog, which holds the provider id, and keeps the order of
  // list_model_heads. Tests compare by index, so they depend on that order staying the same when a
  // configuration gets a new version.
  std::vector<ModelHead> heads(std::string_view provider) {
    auto all = core::model_catalog::list_model_heads(store_);
    EXPECT_TRUE(all);
    std::vector<ModelHead> mine;
    for (ModelHead& head : *all) {
      if (head.config.adapter.catalog == provider) mine.push_back(std::move(head));
    }
    return mine;
  }
  core::TextResult<ConnectionReport> reconcile(const nlohmann::json& document) {
    return provider_connections::reconcile_credentials(store_, parsed(document));
  }

  // Declared before store_, which needs its path. Members are destroyed in reverse order, so the
  // store goes before the directory.
  TempDir dir_;
  core::Store store_ = std::move(*core::Store::open(dir_.path() / "client.sqlite"));
  // Const, so that each test edits its own copy and can still parse the unedited document for
  // connect().
  const nlohmann::json catalog_ = mini_catalog();
};

// Only a label of the first model changes, yet both configurations get a new version: the
// connection is rewritten as a whole. An empty report means nothing needs the user.
TEST_F(Reconcile, NewRevisionOnlyGivesNewVersionsOfTheSameIds) {
  connect(parsed(catalog_), "alpha", "api", "target-a");
  const auto before = heads("alpha");
  nlohmann::json next = catalog_;
  next["providers"][0]["models"][0]["options"][0]["label"] = "不思考";
  auto result = reconcile(next);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, ConnectionReport{});
  const auto after = heads("alpha");
  ASSERT_EQ(after.size(), 2u);
  // Taken from the first model but compared with both configurations below, since the models of
  // one provider share a revision. The document's own revision is not edited, so the part after
  // its prefix has to follow the content.
  const std::string revision = parsed(next)[0].models[0].adapter.revision;
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].config.id, before[i].config.id);
    EXPECT_NE(after[i].config.version, before[i].config.version);
    EXPECT_EQ(after[i].secret_ref, "target-a");
    EXPECT_EQ(after[i].config.adapter.revision, revision);
  }
  EXPECT_EQ(after[0].config.adapter.options[0].label, "不思考");
  // Current now: a second run writes nothing.
  ASSERT_TRUE(reconcile(next));
  EXPECT_EQ(heads("alpha")[0].config.version, after[0].config.version);
}

// The stored connection holds a1 and a2; the new document offers a1, a3 and a4. a1 matches by
// model, a3 inherits the id of a2, and a4 gets a new id, all under the credential already stored.
TEST_F(Reconcile, AddedModelAndReplacedModel) {
  connect(parsed(catalog_), "alpha", "api", "target-a");
  const auto before = heads("alpha");
  nlohmann::json next = catalog_;
  auto& models = next["providers"][0]["models"];
  models[1] = catalog_model("a3");
  // The braces make a JSON array with one string, the list form that replaces needs.
  models[1]["replaces"] = {"a2"};
  models.push_back(catalog_model("a4"));
  auto result = reconcile(next);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, ConnectionReport{});
  const auto after = heads("alpha");
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].config.id, before[0].config.id);
  EXPECT_EQ(after[1].config.model, "a3");
  EXPECT_EQ(after[1].config.id, before[1].config.id);  // taken over through replaces
  EXPECT_EQ(after[2].config.model, "a4");
  EXPECT_TRUE(base::is_uuid(after[2].config.id));
  for (const ModelHead& head : after) EXPECT_EQ(head.secret_ref, "target-a");
}

// A connection is held back whole when the address or protocol of one of its models changes. For
// alpha only the second model differs, and beta's new name is not saved either, because its
// address moved too.
TEST_F(Reconcile, ChangedEntryPointIsReportedAndNothingWritten) {
  connect(parsed(catalog_), "alpha", "api", "target-a");
  connect(parsed(catalog_), "beta", "api", "target-b");
  const auto before_alpha = heads("alpha");
  const auto before_beta = heads("beta");
  nlohmann::json next = catalog_;
  next["providers"][1]["models"][0]["base_url"] = "https://moved.example.com/v1";
  next["providers"][1]["models"][0]["name"] = "Renamed";
  next["providers"][0]["models"][1]["protocol"] = "responses";
  auto result = reconcile(next);
  ASSERT_TRUE(result) << result.error();
  // The first list of the report holds connections with a changed entry point, the second those
  // with mixed credentials. Both use display names such as "Alpha", not ids, in catalog order.
  EXPECT_EQ(*result, (ConnectionReport{{"Alpha", "Beta"}, {}}));
  EXPECT_EQ(heads("alpha"), before_alpha);
  EXPECT_EQ(heads("beta"), before_beta);
}

// alpha offers its own models as "api" and a separate "plan" service, both stored under the same
// provider id. Reconciliation has to tell them apart by the stored service name, or a plan
// connection would be measured against the wrong address.
TEST_F(Reconcile, PlanConnectionIsComparedWithItsOwnService) {
  connect(parsed(catalog_), "alpha", "plan", "target-a");
  const auto before = heads("alpha");
  // The provider's own list moves: the plan connection does not care.
  nlohmann::json own_moved = catalog_;
  own_moved["revision"] = catalog_["revision"];
  own_moved["providers"][0]["models"][0]["base_url"] = "https://elsewhere.example.com/v1";
  auto result = reconcile(own_moved);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, ConnectionReport{});
  // Only the revision changed: rebuilt from the plan's models.
  const auto after = heads("alpha");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].config.id, before[0].config.id);
  EXPECT_EQ(after[0].config.adapter.service, "plan");
  EXPECT_EQ(after[0].config.base_url, "https://plan.example.com/v1");
  // A plan that is gone: skipped.
  nlohmann::json no_plan = own_moved;
  // In the JSON the plan is the first entry of "services", while the provider's own list sits
  // under "models". Erasing entry 0 therefore leaves "api" in place, and the stored plan
  // connection must not fall back to it.
  no_plan["providers"][0]["services"].erase(0);
  no_plan["revision"] = "r9";
  ASSERT_TRUE(reconcile(no_plan));
  EXPECT_EQ(heads("alpha"), after);
}

// A configuration saved without a service name is matched with "api" and gets that name written
// into its new version, while its id stays.
TEST_F(Reconcile, EmptyStoredServiceReadsAsApi) {
  auto plan = provider_connections::plan_configs(service_of(parsed(catalog_), "beta", "api").models, {});
  // Cleared after planning, because the models of a parsed service already carry the service name.
  plan[0].config.adapter.service.clear();
  ASSERT_TRUE(core::model_catalog::save_model_version_entry(store_, plan, std::string("target-b")));
  nlohmann::json next = catalog_;
  next["revision"] = "r2";
  auto result = reconcile(next);
  ASSERT_TRUE(result) << result.error();
  const auto after = heads("beta");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].config.id, plan[0].config.id);
  EXPECT_EQ(after[0].config.adapter.service, "api");
  EXPECT_TRUE(after[0].config.adapter.revision.starts_with("r2:"));
}

// A connection whose configurations hold two credentials stays as it is and is reported; the
// connections before and after it in the catalog are still brought in line.
class MixedKeys : public Reconcile, public ::testing::WithParamInterface<bool> {};

TEST_P(MixedKeys, KeepOnlyThatConnectionAndTheOthersAreSaved) {
  const bool mixed_first = GetParam();
  connect(parsed(catalog_), "alpha", "api", "target-a");
  // alpha's second configuration under another key.
  const auto alpha = heads("alpha");
  // Written straight to the table because saving a plan puts one credential on all its entries. Id
  // and version together pick the current row of a2, so alpha then holds target-a and target-x.
  ASSERT_TRUE(store_.connection().execute("UPDATE model_versions SET secret_ref = ?1 WHERE id = ?2 AND version = ?3",
                                          std::string("target-x"), alpha[1].config.id, alpha[1].config.version));
  connect(parsed(catalog_), "beta", "api", "target-b");
  const auto before_alpha = heads("alpha");
  const auto before_beta = heads("beta");
  nlohmann::json next = catalog_;
  next["revision"] = "r2";
  // The swap puts beta ahead of alpha. Running both orders shows that a mixed connection neither
  // stops the ones after it nor undoes the ones before it.
  if (!mixed_first) std::swap(next["providers"][0], next["providers"][1]);
  auto result = reconcile(next);
  ASSERT_TRUE(result) << result.error();
  // The mixed connection is named in the second list; the first stays empty because no address or
  // protocol changed.
  EXPECT_EQ(*result, (ConnectionReport{{}, {"Alpha"}}));
  EXPECT_EQ(heads("alpha"), before_alpha);
  const auto after_beta = heads("beta");
  ASSERT_EQ(after_beta.size(), 1u);
  EXPECT_EQ(after_beta[0].config.id, before_beta[0].config.id);
  EXPECT_NE(after_beta[0].config.version, before_beta[0].config.version);
  EXPECT_TRUE(after_beta[0].config.adapter.revision.starts_with("r2:"));
  EXPECT_EQ(after_beta[0].secret_ref, "target-b");
  // The next start finds beta current and reports alpha again, writing nothing.
  EXPECT_EQ(*reconcile(next), (ConnectionReport{{}, {"Alpha"}}));
  EXPECT_EQ(heads("beta"), after_beta);
}

// Bool() yields false and true, and the generator turns them into readable suffixes. Test names
// have to be unique and limited to letters and digits here.
INSTANTIATE_TEST_SUITE_P(EitherOrder, MixedKeys, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "MixedFirst" : "MixedLast"); });

// Two models claiming one stored configuration: the first claim wins.
TEST(PlanConfigs, TakesOverByModelThenReplacesAndEachOnce) {
  // Stands for a stored configuration, so it has both an id and a version.
  auto live_config = [](std::string catalog, std::string model) {
    core::ModelConfig config;
    config.id = base::new_uuid_v4();
    config.version = base::new_uuid_v4();
    config.model = std::move(model);
    config.adapter.catalog = std::move(catalog);
    return config;
  };
  // Stands for a catalog model, which has neither id nor version until plan_configs fills them in.
  auto planned = [](std::string model, std::vector<std::string> replaces) {
    core::ModelConfig config;
    config.model = std::move(model);
    config.adapter.catalog = "alpha";
    config.adapter.replaces = std::move(replaces);
    return config;
  };
  // The "custom" entry comes first and has the same model name as the last one, so a match by
  // model alone would pick the wrong id.
  const std::vector<core::ModelConfig> live{live_config("custom", "a1"), live_config("alpha", "old"),
                                            live_config("alpha", "a1")};
  const std::vector<core::ModelConfig> service{planned("a1", {}), planned("a2", {"a1", "old"}),
                                               planned("a3", {"old"})};
  auto plan = provider_connections::plan_configs(service, live);
  ASSERT_EQ(plan.size(), 3u);
  // a1 by model (not the user-defined one of another catalog), a2 through
  // replaces takes "old" as "a1" is taken, a3 finds nothing left.
  EXPECT_EQ(plan[0].config.id, live[2].id);
  // The expected version is the live one being superseded; it is empty when nothing is taken over,
  // as for a3 below.
  EXPECT_EQ(plan[0].expected_version, live[2].version);
  EXPECT_EQ(plan[1].config.id, live[1].id);
  EXPECT_EQ(plan[1].expected_version, live[1].version);
  EXPECT_TRUE(base::is_uuid(plan[2].config.id));
  EXPECT_FALSE(plan[2].expected_version);
  std::set<std::string> versions;
  for (const auto& entry : plan) {
    EXPECT_TRUE(base::is_uuid(entry.config.version));
    versions.insert(entry.config.version);
    // Taking over an id never means reusing its version: each planned version differs from the
    // three live ones, and the set shows they differ from each other.
    for (const auto& config : live) EXPECT_NE(entry.config.version, config.version);
  }
  EXPECT_EQ(versions.size(), 3u);
}

// The target is a fixed prefix built from instance, owner and provider, followed by a random UUID.
// Two calls with the same arguments share the prefix but never the whole name.
TEST(ProviderCredentialTarget, NamesInstanceOwnerAndProvider) {
  const std::string target = provider_connections::credential_target("inst-1", "guest", "qwen");
  const std::string prefix = "Kestrova/v3/" + base::sha256_hex("inst-1") + "/provider/" +
                             base::sha256_hex("inst-1|guest") + "/qwen/";
  // Has to be fatal, since the substr below throws if the target is shorter than the prefix.
  ASSERT_TRUE(target.starts_with(prefix)) << target;
  EXPECT_TRUE(base::is_uuid(target.substr(prefix.size())));
  const std::string again = provider_connections::credential_target("inst-1", "guest", "qwen");
  EXPECT_NE(again, target);
  EXPECT_EQ(again.substr(0, prefix.size()), prefix);
  const std::string other = provider_connections::credential_target("inst-1", "account-scope", "qwen");
  EXPECT_NE(other.substr(0, prefix.size()), prefix);
  // 12 characters of "Kestrova/v3/", 64 of hex digest and 10 of "/provider/" make 86. Up to there
  // the names agree, as only the instance is hashed; the second digest includes the owner and
  // differs.
  EXPECT_EQ(other.substr(0, 12 + 64 + 10), prefix.substr(0, 12 + 64 + 10));
}

// The reconciliation a runtime runs when it opens, with its notice.
TEST(ReconcileAtOpen, ChangedAddressBecomesTheNotice) {
  // The loop and the doubles are declared first so that they are destroyed after the runtime that
  // uses them.
  runtime_testing::Loop loop;
  runtime_testing::Doubles doubles;
  TempDir dir;
  ProfileConfig config = runtime_testing::account_config(dir.path());
  fs::create_directories(config.profile_dir);
  const auto catalog = parsed(mini_catalog());
  {
    // Scoped so that this store is closed before the runtime opens the same profile directory.
    auto store = core::Store::open(config.profile_dir / "client.sqlite");
    ASSERT_TRUE(store);
    // Index 1 is beta, the only provider connected here, and its first service is its own model
    // list.
    auto plan = provider_connections::plan_configs(catalog[1].services[0].models, {});
    ASSERT_TRUE(core::model_catalog::save_model_version_entry(*store, plan, std::string("target-b")));
  }
  RuntimeFunctions functions = doubles.table(loop);
  // Puts the real reconciliation into a table otherwise supplied by the doubles.
  functions.reconcile_credentials = provider_connections::reconcile_catalog_values;
  nlohmann::json moved = mini_catalog();
  moved["providers"][1]["models"][0]["base_url"] = "https://moved.example.com/v1";
  // Carries the parsed providers, an optional notice, and a flag saying whether the catalog is
  // authoritative.
  CatalogRefresh refresh{parsed(moved), std::string("正在使用本机指定的模型目录。"), true};
  auto runtime = ProfileRuntime::open(config, provider_catalog::to_profile_catalog(refresh), functions);
  ASSERT_TRUE(runtime) << runtime.error();
  CatalogState state = (*runtime)->catalog_state();
  // The notice that came with the catalog is kept, then a space, the provider's name and the fixed
  // text are added.
  EXPECT_EQ(state.notice, "正在使用本机指定的模型目录。 Beta" + std::string(kConnectionsChangedText));
  EXPECT_TRUE(state.flag);
  auto providers = provider_catalog::cached(**runtime);
  ASSERT_TRUE(providers) << providers.error();
  EXPECT_EQ(providers->size(), 2u);
  // The catalog in use has the new address even though the stored connection was held back.
  EXPECT_EQ(providers->at(1).models[0].base_url, "https://moved.example.com/v1");
}

// A connection with two credentials no longer takes the catalog away at every start: the
// runtime opens with the catalog in use, saves the other connection and names the one to connect
// again.
TEST(ReconcileAtOpen, MixedKeysAreNamedInTheNoticeAndTheCatalogStaysInUse) {
  runtime_testing::Loop loop;
  runtime_testing::Doubles doubles;
  TempDir dir;
  ProfileConfig config = runtime_testing::account_config(dir.path());
  fs::create_directories(config.profile_dir);
  const auto catalog = parsed(mini_catalog());
  {
    auto store = core::Store::open(config.profile_dir / "client.sqlite");
    ASSERT_TRUE(store);
    for (const CatalogProvider& provider : catalog) {
      auto plan = provider_connections::plan_configs(provider.services[0].models, {});
      ASSERT_TRUE(core::model_catalog::save_model_version_entry(*store, plan, "target-" + provider.id));
    }
    auto heads = core::model_catalog::list_model_heads(*store);
    ASSERT_TRUE(heads);
    // a2 is alpha's second model. Changing its credential alone leaves a1 on "target-alpha" and so
    // mixes the connection.
    auto second = std::ranges::find_if(*heads, [](const ModelHead& head) { return head.config.model == "a2"; });
    ASSERT_NE(second, heads->end());
    ASSERT_TRUE(store->connection().execute("UPDATE model_versions SET secret_ref = 'other' WHERE id = ?1 AND version = ?2",
                                            second->config.id, second->config.version));
  }
  RuntimeFunctions functions = doubles.table(loop);
  functions.reconcile_credentials = provider_connections::reconcile_catalog_values;
  nlohmann::json next = mini_catalog();
  next["revision"] = "r2";
  auto runtime = ProfileRuntime::open(
      config, provider_catalog::to_profile_catalog(CatalogRefresh{parsed(next), std::nullopt, true}), functions);
  ASSERT_TRUE(runtime) << runtime.error();
  const CatalogState state = (*runtime)->catalog_state();
  // No notice came with this catalog, so the text starts directly with the provider's name.
  EXPECT_EQ(state.notice, "Alpha：" + std::string(provider_connections::kMixedKeys));
  auto providers = provider_catalog::cached(**runtime);
  ASSERT_TRUE(providers) << providers.error();
  EXPECT_TRUE(provider_catalog::find_service(**runtime, "alpha", "api", std::nullopt)) << "alpha can be connected again";
  auto heads = (*runtime)->with_store([](core::Store& store) { return core::model_catalog::list_model_heads(store); });
  ASSERT_TRUE(heads);
  for (const ModelHead& head : *heads) {
    // alpha keeps the revision it was saved with, while beta moves on to r2 in the same opening.
    EXPECT_TRUE(head.config.adapter.revision.starts_with(head.config.adapter.catalog == "alpha" ? "r1:" : "r2:"))
        << head.config.adapter.catalog;
  }
}

// A runtime opened on a store with alpha and beta connected, through the
// real reconciliation.
class ConnectedRuntime : public ::testing::Test {
 protected:
  // Saves both providers, closes the store and opens the runtime on the same catalog, so tests
  // begin with connections that are already current. A fatal failure here keeps the test body from
  // running.
  void SetUp() override {
    config_ = runtime_testing::account_config(dir_.path());
    config_.account_tool_path.reset();  // no execution environment to check
    fs::create_directories(config_.profile_dir);
    {
      auto store = core::Store::open(config_.profile_dir / "client.sqlite");
      ASSERT_TRUE(store);
      for (const CatalogProvider& provider : catalog_) {
        auto plan = provider_connections::plan_configs(provider.services[0].models, {});
        ASSERT_TRUE(core::model_catalog::save_model_version_entry(*store, plan, "target-" + provider.id));
      }
    }
    functions_ = doubles_.table(loop_);
    functions_.reconcile_credentials = provider_connections::reconcile_catalog_values;
    auto opened = ProfileRuntime::open(
        config_, provider_catalog::to_profile_catalog(CatalogRefresh{catalog_, std::nullopt, true}), functions_);
    ASSERT_TRUE(opened) << opened.error();
    runtime_ = *opened;
  }
  // Counts current configurations through the runtime's own store. Deleted ones are not listed, so
  // a disconnected provider counts as 0.
  std::size_t live(std::string_view provider) {
    auto heads = runtime_->with_store([](core::Store& store) { return core::model_catalog::list_model_heads(store); });
    EXPECT_TRUE(heads);
    return static_cast<std::size_t>(std::ranges::count_if(
        *heads, [&](const ModelHead& head) { return head.config.adapter.catalog == provider; }));
  }

  runtime_testing::Loop loop_;
  runtime_testing::Doubles doubles_;
  TempDir dir_;
  ProfileConfig config_;
  RuntimeFunctions functions_;
  std::vector<CatalogProvider> catalog_ = parsed(mini_catalog());
  // Declared last, so this reference is released before the loop, the doubles and the directory
  // are destroyed.
  std::shared_ptr<ProfileRuntime> runtime_;
};

TEST_F(ConnectedRuntime, AdoptsOnlyAnAuthoritativeCatalogThatReconciles) {
  nlohmann::json next = mini_catalog();
  next["revision"] = "r2";
  // This catalog parses and differs from the one in use, so the false flag is the only thing that
  // can keep it out. The next case is the reverse: authoritative, but holding an error instead of
  // providers.
  CatalogRefresh fallback{parsed(next), std::string(catalog_remote::kCachedNotice), false};
  EXPECT_FALSE(catalog_remote::adopt(*runtime_, fallback));
  EXPECT_FALSE(catalog_remote::adopt(*runtime_, CatalogRefresh{std::string("目录无效"), std::nullopt, true}));
  EXPECT_TRUE(provider_catalog::cached(*runtime_)->at(0).models[0].adapter.revision.starts_with("r1:"));

  CatalogRefresh fresh{parsed(next), std::nullopt, true};
  ASSERT_TRUE(catalog_remote::adopt(*runtime_, fresh));
  auto cached = provider_catalog::cached(*runtime_);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->at(0).models[0].adapter.revision.starts_with("r2:"));
  auto heads = runtime_->with_store([](core::Store& store) { return core::model_catalog::list_model_heads(store); });
  for (const ModelHead& head : *heads) EXPECT_TRUE(head.config.adapter.revision.starts_with("r2:"));
  // The lookup follows the new catalog: the old revision is out of date.
  EXPECT_EQ(provider_catalog::find_service(*runtime_, "alpha", "api",
                                           catalog_[0].models[0].adapter.revision).error(),
            provider_catalog::kRevisionChanged);

  // Mixed keys in one connection: the catalog is taken, that connection stays as it was.
  const ModelHead first = heads->at(0);
  ASSERT_TRUE(runtime_->with_store([&](core::Store& store) {
    return store.connection().execute("UPDATE model_versions SET secret_ref = 'other' WHERE id = ?1 AND version = ?2",
                                      first.config.id, first.config.version);
  }));
  next["revision"] = "r3";
  // Adoption succeeds even though one connection cannot follow: that one stays at r2 and the other
  // goes to r3.
  EXPECT_TRUE(catalog_remote::adopt(*runtime_, CatalogRefresh{parsed(next), std::nullopt, true}));
  EXPECT_TRUE(provider_catalog::cached(*runtime_)->at(0).models[0].adapter.revision.starts_with("r3:"));
  heads = runtime_->with_store([](core::Store& store) { return core::model_catalog::list_model_heads(store); });
  for (const ModelHead& head : *heads) {
    EXPECT_TRUE(head.config.adapter.revision.starts_with(head.config.adapter.catalog == first.config.adapter.catalog ? "r2:" : "r3:"))
        << head.config.adapter.catalog;
  }
}

TEST_F(ConnectedRuntime, DisconnectMarksTheProviderDeletedUnlessARunIsActive) {
  ASSERT_EQ(live("alpha"), 2u);
  ASSERT_TRUE(provider_connections::disconnect_provider(runtime_, "alpha"));
  EXPECT_EQ(live("alpha"), 0u);
  EXPECT_EQ(live("beta"), 1u);
  // Nothing left to disconnect: still a success.
  EXPECT_TRUE(provider_connections::disconnect_provider(runtime_, "alpha"));
  // A blank name is refused as invalid input, unlike a valid name with nothing connected, which
  // succeeds above.
  EXPECT_EQ(provider_connections::disconnect_provider(runtime_, "  ").error(), "内容为空、过长或包含无效字符");

  // The run is started only now, because while it is active a disconnect is refused and beta must
  // stay connected.
  runtime_->set_research_data(std::make_shared<runtime_testing::ReadyData>());
  ASSERT_TRUE(runtime_->send(runtime_testing::new_thread_request()));
  EXPECT_EQ(provider_connections::disconnect_provider(runtime_, "beta").error(), provider_connections::kRunActive);
  EXPECT_EQ(live("beta"), 1u);
  doubles_.tasks_end.set = true;
}

TEST_F(ConnectedRuntime, ConnectAndTestStartFromTheCatalogLookup) {
  const std::string current = catalog_[0].models[0].adapter.revision;
  // Each call breaks just one part of the lookup. The first two pass the current revision, so only
  // the unknown provider or service can be the cause; the third names an existing service with an
  // outdated revision.
  EXPECT_EQ(provider_connections::connect_provider(runtime_, "gone", "api", current, "sk-1", "test").error(),
            provider_catalog::kNoProvider);
  EXPECT_EQ(provider_connections::connect_provider(runtime_, "alpha", "coding", current, "sk-1", "test").error(),
            provider_catalog::kNoService);
  EXPECT_EQ(provider_connections::test_provider(runtime_, "alpha", "plan", "r0:old", "sk-1").error(),
            provider_catalog::kRevisionChanged);
  // The refused calls leave alpha's two stored configurations in place.
  EXPECT_EQ(live("alpha"), 2u);
}

}  // namespace
}  // namespace kestrova::runtime::provider_connections_tests
