// Connecting catalog providers against a real store and a real Secret Service
// (tests/support/with-keyring runs this program): one credential per
// connection, ids kept across reconnects, the earlier credential deleted once
// nothing uses it.

#include "kestrova/runtime/gateway/provider_connections.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/runtime/models/model_credentials.hpp"
#include "kestrova/runtime/models/model_probe.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/test_support/real_engine.hpp"
#include "kestrova/test_support/scripted_upstream.hpp"
#include "../models/probe_testing.hpp"
#include "../profiles/runtime_testing.hpp"
#include "catalog_testing.hpp"

namespace kestrova::runtime::provider_connect_keyring_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::catalog_model;
using testing::mini_catalog;
using testing::TempDir;

// alpha's own list has three models, its plan one (a1).
nlohmann::json connection_catalog() {
  // With three models on the own list and one on the plan, the tests can tell the two connections
  // apart by count, and a switch to the plan has two configurations to delete.
  nlohmann::json document = mini_catalog();
  document["providers"][0]["models"].push_back(catalog_model("a3"));
  return document;
}

std::optional<std::string> connect_stored_secret(const std::string& target) {
  // The result has two layers: a failed read, and a successful read that found nothing. Both give
  // nullopt, but the first also fails the test, so a broken keyring cannot pass for a deleted
  // credential.
  auto read = credential_store::read(target);
  EXPECT_TRUE(read) << read.error();
  if (!read || !*read) return std::nullopt;
  return std::string((*read)->view());
}

// Holds one open profile runtime with the real credential functions plugged in, while passed model
// tests are written in by hand instead of being run. Each test reads results from two places, the
// model heads in the store and the secrets in the keyring.
class ProviderConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns before a runtime is opened. TearDown still runs after a skipped SetUp,
    // which is why it first checks for a null runtime_.
    if (std::getenv("KESTROVA_PRIVATE_KEYRING") == nullptr) GTEST_SKIP() << "runs under tests/support/with-keyring";
    runtime_ = open_runtime("scope-a");
  }
  void TearDown() override {
    if (!runtime_) return;
    doubles_.tasks_end.set = true;
    // Every credential this test wrote goes with it.
    auto heads = runtime_->with_store([](core::Store& store) { return core::model_catalog::list_model_heads(store); });
    if (heads) {
      for (const auto& head : *heads) {
        // Models of one connection share a credential, so the same target can come up several
        // times. The outcome of remove is not looked at.
        if (head.secret_ref) credential_store::remove(*head.secret_ref);
      }
    }
    // Covers targets that no head in this store names any more, such as a replaced credential or
    // one belonging to a second profile.
    for (const std::string& target : written_) credential_store::remove(target);
  }

  // Can be called more than once in a test. Runtimes opened here share the folder and the
  // credential namespace and differ in their scope, which is what the test with two profiles
  // relies on.
  std::shared_ptr<ProfileRuntime> open_runtime(const std::string& scope) {
    ProfileConfig config = runtime_testing::account_config(dir_.path(), scope);
    config.scope_key = scope;
    config.account_tool_path.reset();
    config.credential_namespace = name_space_;
    RuntimeFunctions functions = doubles_.table(loop_);
    // These two replace the doubles with the real functions; the tests on deleted and surviving
    // credentials depend on them.
    functions.reconcile_credentials = provider_connections::reconcile_catalog_values;
    functions.purge_orphan_credentials = [](ProfileRuntime& runtime) { models::purge_orphan_credentials(runtime); };
    auto catalog = provider_catalog::parse(connection_catalog().dump());
    EXPECT_TRUE(catalog) << catalog.error();
    auto opened = ProfileRuntime::open(
        config, provider_catalog::to_profile_catalog(CatalogRefresh{*catalog, std::nullopt, true}), functions);
    EXPECT_TRUE(opened) << opened.error();
    return *opened;
  }

  // What a passed test of the service's first model with `key` leaves in
  // the runtime; its id.
  std::string pass_test(ProfileRuntime& runtime, std::string_view provider, std::string_view service,
                        const std::string& key) {
    auto found = provider_catalog::find_service(runtime, provider, service, std::nullopt);
    EXPECT_TRUE(found);
    // Puts a finished record straight into the runtime, so no engine has to run.
    // ProviderConnectEngine covers the real path.
    ModelTestRecord record;
    record.status.id = base::new_uuid_v4();
    record.status.status = ModelTestState::passed;
    record.status.result = core::ModelTestResult{true, "连接正常", 1, 2};
    // Ties the record to one model and one key. Connecting with another key or another service
    // must then fail even with the right test id.
    record.fingerprint = model_probe::fingerprint(found->models.front(), key);
    std::lock_guard lock(runtime.model_test_mutex());
    // The runtime has room for one record, so a later call replaces the earlier one. Each test id
    // has to be used before the next pass_test on the same runtime.
    runtime.model_test_record() = record;
    return record.status.id;
  }

  core::TextResult<std::vector<ModelListEntry>> connect(std::string_view provider, std::string_view service,
                                                        const std::string& key, std::optional<std::string> test_id) {
    auto connected = provider_connections::connect_provider(runtime_, provider, service, std::nullopt, key,
                                                            std::move(test_id));
    // Notes the credential for TearDown at once, since a later reconnect may leave no head
    // pointing to it. The first head is enough, as the models of a connection share one
    // credential.
    if (connected && !connected->empty() && connected->front().has_key) {
      auto head = live_heads("alpha");
      if (!head.empty() && head.front().secret_ref) written_.push_back(*head.front().secret_ref);
    }
    return connected;
  }

  std::vector<core::model_catalog::ModelHead> live_heads(std::string_view provider) {
    auto heads = runtime_->with_store([](core::Store& store) { return core::model_catalog::list_model_heads(store); });
    EXPECT_TRUE(heads);
    std::vector<core::model_catalog::ModelHead> mine;
    for (auto& head : *heads) {
      // Filters by the catalog provider recorded in the adapter and keeps the store's order, which
      // the tests rely on when they compare heads by index.
      if (head.config.adapter.catalog == provider) mine.push_back(std::move(head));
    }
    return mine;
  }

  // Members are destroyed in reverse order, so runtime_ goes before the folder, the doubles and
  // the loop that it was opened with.
  runtime_testing::Loop loop_;
  runtime_testing::Doubles doubles_;
  TempDir dir_;
  // A new name for each test keeps its credentials apart from those of other tests in the same
  // keyring.
  const std::string name_space_ = "instance-" + base::new_uuid_v4();
  std::shared_ptr<ProfileRuntime> runtime_;
  std::vector<std::string> written_;
};

TEST_F(ProviderConnect, ThreeModelsUnderOneCredentialWithTheTestOnTheFirst) {
  const std::string test = pass_test(*runtime_, "alpha", "api", "sk-one-0123456789ab");
  auto connected = connect("alpha", "api", "sk-one-0123456789ab", test);
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_EQ(connected->size(), 3u);
  const auto heads = live_heads("alpha");
  ASSERT_EQ(heads.size(), 3u);
  // A target reads Kestrova/v3/, the hash of the namespace, /provider/, the hash of the namespace
  // joined with the scope by "|", the provider id, and a UUID of its own for each credential.
  const std::string prefix = "Kestrova/v3/" + base::sha256_hex(name_space_) + "/provider/" +
                             base::sha256_hex(name_space_ + "|scope-a") + "/alpha/";
  ASSERT_TRUE(heads[0].secret_ref && heads[0].secret_ref->starts_with(prefix)) << heads[0].secret_ref.value_or("");
  EXPECT_TRUE(base::is_uuid(heads[0].secret_ref->substr(prefix.size())));
  for (const auto& head : heads) {
    // All heads must name the very same target, not three targets holding equal secrets.
    EXPECT_EQ(head.secret_ref, heads[0].secret_ref);
    EXPECT_EQ(head.config.adapter.catalog, "alpha");
    EXPECT_TRUE(base::is_uuid(head.config.id) && base::is_uuid(head.config.version));
  }
  EXPECT_EQ(connect_stored_secret(*heads[0].secret_ref), "sk-one-0123456789ab");
  EXPECT_TRUE((*connected)[0].has_key);
  // The passed test was of the service's first model, so just that entry shows a result; the
  // others are connected without one.
  ASSERT_TRUE((*connected)[0].test);
  EXPECT_TRUE((*connected)[0].test->passed);
  EXPECT_FALSE((*connected)[1].test);
  EXPECT_FALSE((*connected)[2].test);
}

TEST_F(ProviderConnect, AnotherKeyAShortKeyOrNoTestIdSavesNothing) {
  // The attempts below all offer this one record or a wrong id for it, so each refusal comes from
  // the key, the service or the id and not from a missing test.
  const std::string test = pass_test(*runtime_, "alpha", "api", "sk-one-0123456789ab");
  // A word is no key: it is not connected (nor tested, TestThenConnectWithThatTest).
  EXPECT_EQ(connect("alpha", "api", "momentum", test).error(), model_credentials::kKeyTooShortMessage);
  // The id is right, but the key is not the one in the record's fingerprint.
  EXPECT_EQ(connect("alpha", "api", "sk-two-0123456789ab", test).error(), provider_connections::kNotVerified);
  EXPECT_EQ(connect("alpha", "api", "sk-one-0123456789ab", std::nullopt).error(), provider_connections::kNotVerified);
  // A test did pass with this key, yet an id that does not name it is not enough.
  EXPECT_EQ(connect("alpha", "api", "sk-one-0123456789ab", base::new_uuid_v4()).error(), provider_connections::kNotVerified);
  // The test was of the api's first model, not the plan's.
  EXPECT_EQ(connect("alpha", "plan2", "sk-one-0123456789ab", test).error(), provider_connections::kNotVerified);
  // A refused connection must leave no configuration behind, not even part of one.
  EXPECT_TRUE(live_heads("alpha").empty());
}

TEST_F(ProviderConnect, ReconnectKeepsIdsAndDeletesTheOldCredential) {
  // The argument is evaluated before connect starts, so the passed test is already in the runtime
  // when connect looks for it.
  ASSERT_TRUE(connect("alpha", "api", "sk-one-0123456789ab", pass_test(*runtime_, "alpha", "api", "sk-one-0123456789ab")));
  const auto first = live_heads("alpha");
  const std::string old_target = *first[0].secret_ref;
  ASSERT_TRUE(connect("alpha", "api", "sk-two-0123456789ab", pass_test(*runtime_, "alpha", "api", "sk-two-0123456789ab")));
  const auto second = live_heads("alpha");
  ASSERT_EQ(second.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // References to a configuration id stay valid after a key change, while the new version tells
    // the two states apart.
    EXPECT_EQ(second[i].config.id, first[i].config.id);
    EXPECT_NE(second[i].config.version, first[i].config.version);
  }
  // If both connections used one target, the checks below on the new and the old secret would
  // contradict each other, so the test stops here.
  ASSERT_NE(*second[0].secret_ref, old_target);
  EXPECT_EQ(connect_stored_secret(*second[0].secret_ref), "sk-two-0123456789ab");
  // No purge is called in this test: the reconnect itself has removed the credential that nothing
  // uses any longer.
  EXPECT_EQ(connect_stored_secret(old_target), std::nullopt);
}

TEST_F(ProviderConnect, OldCredentialOutlivesTheRunThatSelectsIt) {
  ASSERT_TRUE(connect("alpha", "api", "sk-one-0123456789ab", pass_test(*runtime_, "alpha", "api", "sk-one-0123456789ab")));
  const auto first = live_heads("alpha");
  const std::string old_target = *first[0].secret_ref;
  // A queued run whose submission selects the first version.
  runtime_->set_research_data(std::make_shared<runtime_testing::ReadyData>());
  auto run = runtime_->send(runtime_testing::new_thread_request());
  ASSERT_TRUE(run) << run.error();
  // Names the old configuration by id and version. The id alone would not do, because a reconnect
  // keeps it.
  const nlohmann::json selection = {{"config_id", first[0].config.id}, {"version", first[0].config.version}};
  ASSERT_TRUE(runtime_->with_store([&](core::Store& store) {
    // Changes the stored submission directly. Inside the statement json() makes the bound text a
    // JSON object; without it json_set would store a plain string.
    return store.connection().execute(
        "UPDATE submissions SET payload = json_set(payload, '$.selection', json(?1)) WHERE run_id = ?2",
        selection.dump(), run->id);
  }));
  ASSERT_TRUE(connect("alpha", "api", "sk-two-0123456789ab", pass_test(*runtime_, "alpha", "api", "sk-two-0123456789ab")));
  // The reconnect gave the configuration a new credential but has to leave the old one, because
  // the queued run still needs the key of the version it selected.
  EXPECT_EQ(connect_stored_secret(old_target), "sk-one-0123456789ab");
  // Once the run has ended, the next purge deletes it.
  ASSERT_TRUE(runtime_->with_store(
      [&](core::Store& store) { return core::finish_run(store, run->id, core::RunStatus::failed, "停止"); }));
  // Ending the run changes the store and does not by itself show the credential gone; this call
  // does the deleting.
  models::purge_orphan_credentials(*runtime_);
  EXPECT_EQ(connect_stored_secret(old_target), std::nullopt);
  // The purge must take just the orphan: the credential of the live configuration is still there.
  EXPECT_EQ(connect_stored_secret(*live_heads("alpha")[0].secret_ref), "sk-two-0123456789ab");
}

TEST_F(ProviderConnect, SwitchingToAPlanKeepsSharedModelsAndDeletesTheRest) {
  ASSERT_TRUE(connect("alpha", "api", "sk-one-0123456789ab", pass_test(*runtime_, "alpha", "api", "sk-one-0123456789ab")));
  const auto api = live_heads("alpha");
  auto plan = connect("alpha", "plan", "sk-plan-0123456789a", pass_test(*runtime_, "alpha", "plan", "sk-plan-0123456789a"));
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->size(), 1u);
  // The plan also lists a1, so its configuration is carried over under the same id, with the
  // service and address now those of the plan.
  EXPECT_EQ((*plan)[0].id, api[0].config.id);
  EXPECT_EQ((*plan)[0].adapter.service, "plan");
  EXPECT_EQ((*plan)[0].base_url, "https://plan.example.com/v1");
  // The two models found just on the own list are gone; one provider is connected through one
  // service at a time.
  EXPECT_EQ(live_heads("alpha").size(), 1u);
}

// A catalog where a second model names the first's model among those it
// replaces: the first claim wins and the connection saves.
TEST_F(ProviderConnect, TwoModelsClaimingOneConfigurationConnect) {
  ASSERT_TRUE(connect("alpha", "api", "sk-one-0123456789ab", pass_test(*runtime_, "alpha", "api", "sk-one-0123456789ab")));
  const auto before = live_heads("alpha");
  auto providers = provider_catalog::cached(*runtime_);
  ASSERT_TRUE(providers);
  // Refers into the local copy of the providers. The edits reach the runtime when
  // replace_catalog_state is called below, so the first connection above is not touched by them.
  CatalogService& api = (*providers)[0].services[0];
  api.models[1].model = "a9";
  // The list is now a1, a9 and a3, with a9 claiming to replace a1 although a1 is still there. The
  // parser refuses such a document, so the catalog is built in memory.
  api.models[1].adapter.replaces = {"a1"};
  CatalogRefresh crafted{*providers, std::nullopt, true};
  ProviderCatalog values = provider_catalog::to_profile_catalog(crafted);
  runtime_->replace_catalog_state(CatalogState{values.providers, std::nullopt, true});
  auto connected = connect("alpha", "api", "sk-two-0123456789ab", pass_test(*runtime_, "alpha", "api", "sk-two-0123456789ab"));
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_EQ(connected->size(), 3u);
  auto id_of = [&](std::string_view model) {
    auto found = std::ranges::find(*connected, model, &ModelListEntry::model);
    // An absent model gives an empty id, which fails the UUID check below.
    return found == connected->end() ? std::string() : found->id;
  };
  // a1 matches the existing configuration by its own name and keeps the id.
  EXPECT_EQ(id_of("a1"), before[0].config.id);
  EXPECT_TRUE(base::is_uuid(id_of("a9")));
  // The id a9 asked for is already taken, so it gets a new one. It does not inherit the id of the
  // model whose place in the list it took either.
  EXPECT_NE(id_of("a9"), before[0].config.id);
  EXPECT_NE(id_of("a9"), before[1].config.id);
  EXPECT_EQ(id_of("a3"), before[2].config.id);
}

TEST_F(ProviderConnect, AnotherProfileNamesAnotherOwner) {
  auto other = open_runtime("scope-b");
  ASSERT_TRUE(connect("alpha", "api", "sk-one-0123456789ab", pass_test(*runtime_, "alpha", "api", "sk-one-0123456789ab")));
  // Called directly, because the connect helper works on runtime_. The test record must be in the
  // other runtime too, as each one keeps its own.
  auto connected = provider_connections::connect_provider(other, "alpha", "api", std::nullopt, "sk-one-0123456789ab",
                                                          pass_test(*other, "alpha", "api", "sk-one-0123456789ab"));
  ASSERT_TRUE(connected) << connected.error();
  auto heads = other->with_store([](core::Store& store) { return core::model_catalog::list_model_heads(store); });
  ASSERT_TRUE(heads && !heads->empty() && heads->front().secret_ref);
  const std::string theirs = *heads->front().secret_ref;
  // TearDown reads the store of runtime_ alone, so this profile's credential has to be noted by
  // hand.
  written_.push_back(theirs);
  const std::string mine = *live_heads("alpha")[0].secret_ref;
  // The owner hash starts after 12 characters of prefix, 64 of namespace hash and 10 of
  // "/provider/", that is at offset 86.
  const std::size_t owner_at = std::string("Kestrova/v3/").size() + 64 + std::string("/provider/").size();
  EXPECT_EQ(theirs.substr(0, owner_at), mine.substr(0, owner_at));
  // Provider, key and namespace are the same for both profiles; the scope alone must give the
  // owner part another value.
  EXPECT_NE(theirs.substr(owner_at, 64), mine.substr(owner_at, 64));
  EXPECT_EQ(theirs.substr(owner_at, 64), base::sha256_hex(name_space_ + "|scope-b"));
}

// Test, then connect with that test's id, with the real engine probing a
// provider named in the data root's provider-catalog.json.
class ProviderConnectEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KESTROVA_PRIVATE_KEYRING") == nullptr) GTEST_SKIP() << "runs under tests/support/with-keyring";
    // The engine is started for real here, so the fixture skips where its binary is absent.
    if (!fs::exists(test_support::real_engine_binary())) GTEST_SKIP() << "the engine is not installed";
    // A local catalog naming the HTTPS fixture, three models in its own list.
    nlohmann::json model = catalog_model("m1", secure_.base_url());
    model["metadata"] = {{"context_window", 128000}};
    nlohmann::json provider = mini_catalog()["providers"][1];
    provider["id"] = "fixture";
    provider["name"] = "Fixture";
    provider["models"] = nlohmann::json::array();
    // The three entries differ in their model name alone and share the address of the HTTPS
    // fixture.
    for (const char* id : {"m1", "m2", "m3"}) {
      model["model"] = id;
      provider["models"].push_back(model);
    }
    nlohmann::json document = mini_catalog();
    document["providers"] = {provider};
    testing::write_file(dir_.path() / "provider-catalog.json", document.dump(2));
    CatalogRefresh local = provider_catalog::load_cached(dir_.path());
    auto* providers = std::get_if<std::vector<CatalogProvider>>(&local.catalog);
    ASSERT_TRUE(providers) << std::get<std::string>(local.catalog);
    // Shows that the file just written was loaded, since the built-in catalog would have another
    // address.
    ASSERT_EQ(providers->at(0).models.at(0).base_url, secure_.base_url());
    revision_ = providers->at(0).models.at(0).adapter.revision;

    ProfileConfig config = runtime_testing::account_config(dir_.path());
    config.account_tool_path.reset();
    // The namespace is new for each test, which keeps its credentials from meeting those of other
    // tests.
    config.credential_namespace = "instance-" + base::new_uuid_v4();
    config.engine_program = fs::absolute(test_support::real_engine_binary());
    RuntimeFunctions functions = doubles_.table(loop_);
    functions.busy_reason = model_probe::busy_reason;
    functions.reconcile_credentials = provider_connections::reconcile_catalog_values;
    functions.purge_orphan_credentials = [](ProfileRuntime& runtime) { models::purge_orphan_credentials(runtime); };
    auto opened = ProfileRuntime::open(config, provider_catalog::to_profile_catalog(local), functions);
    ASSERT_TRUE(opened) << opened.error();
    runtime_ = *opened;
    auto context = std::make_shared<codex::LaunchContext>(codex::LaunchContext{loop_.executor(), &workers_});
    // Proxy settings from the surrounding environment could send the engine's calls away from the
    // local fixture, and the other variables could point it to another address or to settings
    // outside this test.
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy",
                             "OPENAI_BASE_URL", "CODEX_HOME", "CODEX_SQLITE_HOME"}) {
      context->environment.remove(name);
    }
    context->environment.set("NO_PROXY", "127.0.0.1,localhost");
    runtime_->set_launch_context(context);

    // The replies are scripted ahead of the probe: first a call, then the closing text. They must
    // be queued before a test starts the engine.
    secure_.push(probe_testing::probe_call("kestrova-probe"));
    secure_.push(probe_testing::probe_text("KESTROVA_OK"));
    fs::create_directories(dir_.path() / "homes");
  }
  void TearDown() override {
    if (!runtime_) return;
    std::optional<RuntimeTask> task;
    {
      // The lock covers just the copy of the task handle; the wait below runs without it.
      std::lock_guard lock(runtime_->model_test_task_mutex());
      task = runtime_->model_test_task();
    }
    // Waits up to 9000 times 10 ms, or 90 seconds, for a probe that is still running, so that a
    // test that stopped early does not pull the runtime away from under it.
    for (int i = 0; task && !task->is_finished() && i < 9000; ++i) std::this_thread::sleep_for(10ms);
    auto heads = runtime_->with_store([](core::Store& store) { return core::model_catalog::list_model_heads(store); });
    if (heads) {
      for (const auto& head : *heads) {
        if (head.secret_ref) credential_store::remove(*head.secret_ref);
      }
    }
    // Gives up the fixture's reference while the upstream, the workers and the loop still exist.
    runtime_.reset();
  }
  // Polls for at most about 90 seconds. An unknown id or a probe that never ends gives the last
  // status seen, so callers must check the status and not assume a pass.
  ModelTestStatus finished(const std::string& id) {
    ModelTestStatus last;
    for (int i = 0; i < 9000; ++i) {
      auto status = model_probe::test_status(*runtime_, id);
      if (!status) break;
      last = *status;
      if (last.status != ModelTestState::testing) break;
      std::this_thread::sleep_for(10ms);
    }
    return last;
  }

  runtime_testing::Loop loop_;
  base::WorkerPool workers_{2};
  runtime_testing::Doubles doubles_;
  TempDir dir_;
  // Must be declared before secure_, which is given its address.
  test_support::TestCertificate certificate_{"IP:127.0.0.1"};
  test_support::ScriptedUpstream secure_{&certificate_};
  std::string revision_;
  std::shared_ptr<ProfileRuntime> runtime_;
};

TEST_F(ProviderConnectEngine, TestThenConnectWithThatTest) {
  model_probe::ProbeOptions options;
  options.temp_root = dir_.path() / "homes";
  options.ca_file = certificate_.certificate();  // the fixture provider's authority
  // A word is no key: refused before any engine starts.
  auto refused = provider_connections::test_provider(runtime_, "fixture", "api", revision_, "momentum", options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), model_credentials::kKeyTooShortMessage);
  // The revision read in SetUp goes along with the request, so the test also runs the path where
  // the caller names the catalog state it saw.
  auto started = provider_connections::test_provider(runtime_, "fixture", "api", revision_, "sk-live-0123456789a", options);
  ASSERT_TRUE(started) << started.error();
  const ModelTestStatus status = finished(started->id);
  ASSERT_EQ(status.status, ModelTestState::passed) << (status.result ? status.result->message : "");
  // The provider saw the typed key, sent by the probe's gateway.
  const auto requests = secure_.requests();
  ASSERT_FALSE(requests.empty());
  // Proves that the key travelled through the probe to the provider, and not merely that some call
  // succeeded.
  EXPECT_EQ(requests[0].headers.find("authorization")->second, "Bearer sk-live-0123456789a");

  // The refusal comes first on purpose of order: the same test id must still work for the right
  // key on the next call.
  EXPECT_EQ(provider_connections::connect_provider(runtime_, "fixture", "api", revision_, "sk-other-0123456789", started->id)
                .error(),
            provider_connections::kNotVerified);
  auto connected = provider_connections::connect_provider(runtime_, "fixture", "api", revision_, "sk-live-0123456789a", started->id);
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_EQ(connected->size(), 3u);
  ASSERT_TRUE((*connected)[0].test);
  EXPECT_TRUE((*connected)[0].test->passed);
  auto heads = runtime_->with_store([](core::Store& store) { return core::model_catalog::list_model_heads(store); });
  ASSERT_TRUE(heads && heads->size() == 3u);
  EXPECT_EQ(connect_stored_secret(*heads->front().secret_ref), "sk-live-0123456789a");
  for (const auto& head : *heads) EXPECT_EQ(head.secret_ref, heads->front().secret_ref);
  // The probe worked in a folder under this root and must have removed it, whatever it wrote
  // there.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "homes"));
}

}  // namespace
}  // namespace kestrova::runtime::provider_connect_keyring_tests
