// Saving and deleting model configurations that need no credential, the
// refusals before any credential is written, and the take-over of a finished
// test's result by a save (the credential cases run under with-keyring).

#include <gtest/gtest.h>

#include "kestrova/base/async/notify.hpp"
#include "kestrova/codex/engine_launch.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/runtime/models/model_probe.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "models_testing.hpp"

namespace kestrova::runtime {
namespace {

using models_testing::custom_draft;
using models_testing::ModelRuntime;

// The first two tests check functions that need no runtime; the others open a ModelRuntime, pass
// it drafts and compare the returned texts and the rows left in the store. keyless_draft gives a
// draft that saves without a credential, so each refusal case can spoil one thing in it. For the
// take-over cases put_record places a test's outcome straight into the runtime, so no probe has to
// run. A draft then picks that outcome up through its test_id and the fingerprint of its fields
// and key.
ModelDraft keyless_draft() {
  ModelDraft draft = custom_draft("http://127.0.0.1:9/v1", std::nullopt);
  draft.config.auth = false;
  return draft;
}

// Success becomes the text "saved", so a draft that should have been refused shows up as a plain
// mismatch.
std::string save_error(ProfileRuntime& runtime, ModelDraft draft) {
  auto saved = models::save_model(runtime, std::move(draft));
  return saved ? "saved" : saved.error();
}

void put_record(ProfileRuntime& runtime, std::string id, std::string fingerprint, ModelTestState state,
                bool cancel_requested, std::optional<core::ModelTestResult> result) {
  // The record is shared state of the runtime and may be touched only under this mutex. There is
  // one record, so each call replaces the previous test entirely.
  std::lock_guard lock(runtime.model_test_mutex());
  runtime.model_test_record() = ModelTestRecord{ModelTestStatus{std::move(id), state, std::move(result)},
                                                std::move(fingerprint), std::make_shared<base::Notify>(),
                                                cancel_requested};
}

TEST(ModelSaves, TheTargetNameHashesTheNamespaceAndTheProfile) {
  // The namespace is hashed alone first, so the items of one namespace share a prefix; the second
  // hash covers "ns|guest" and sets the profiles apart. Id and version stay readable at the end.
  EXPECT_EQ(models::credential_target("ns", "guest", "id-1", "v-2"),
            "Kestrova/v3/" + base::sha256_hex("ns") + "/model/" + base::sha256_hex("ns|guest") + "/id-1/v-2");
}

TEST(ModelSaves, TheStartupEntryIsBuiltFromTheStartupFileWithItsKey) {
  const StartupModelSettings startup = models::startup_settings(
      codex::ModelSetup{"m-start", "HTTPS://Api.Example.com:443/v1/", "", "sk-start", std::nullopt, false, std::nullopt});
  EXPECT_EQ(startup.api_key, "sk-start");
  const core::ModelConfig config = models::startup_config(startup);
  EXPECT_EQ(config.id, "environment");
  EXPECT_EQ(config.version, "");
  // The address is normalised: scheme and host in lower case, the default port 443 and the
  // trailing slash dropped.
  EXPECT_EQ(config.base_url, "https://api.example.com/v1");
  EXPECT_EQ(config.model, "m-start");
  EXPECT_TRUE(config.auth);
  // No effort: no efforts at all, not one empty one.
  EXPECT_TRUE(config.efforts.empty());
  EXPECT_FALSE(config.default_effort);
}

TEST(ModelSaves, RefusalsComeBeforeAnythingIsStored) {
  ModelRuntime fixture;
  struct Case {
    const char* what;
    std::function<void(ModelDraft&)> edit;
    std::string error;
  };
  // A malformed id gets the same answer as a well-formed one that is not stored.
  const std::vector<Case> cases = {
      {"bound to a catalog", [](ModelDraft& d) { d.config.adapter.catalog = "deepseek"; }, "预置供应商请通过连接入口更新"},
      {"the start-up entry", [](ModelDraft& d) { d.config.id = "environment"; }, "启动配置只读，请添加新的模型配置"},
      {"an id that is no UUID", [](ModelDraft& d) { d.config.id = "../../other"; }, "模型配置不存在"},
      {"an unknown id", [](ModelDraft& d) { d.config.id = "0b6f3c2e-1d4a-4f5e-9a7b-8c9d0e1f2a3b"; }, "模型配置不存在"},
      {"a failing check", [](ModelDraft& d) { d.config.base_url = "no address"; }, "请填写完整的模型服务地址"},
      {"a key needed and none given", [](ModelDraft& d) { d.config.auth = true; }, "请填写 API Key"},
  };
  for (const auto& c : cases) {
    // A fresh draft for each case, so the change under test is the only reason to refuse it.
    ModelDraft draft = keyless_draft();
    c.edit(draft);
    EXPECT_EQ(save_error(*fixture.runtime, std::move(draft)), c.error) << c.what;
  }
  // Read from the store itself, because list_model_configs would add the start-up entry and never
  // be empty.
  auto heads = fixture.runtime->with_store([](core::Store& store) { return core::model_catalog::list_model_heads(store); });
  ASSERT_TRUE(heads);
  EXPECT_TRUE(heads->empty());
}

TEST(ModelSaves, AKeyNeedsTheCredentialNamespace) {
  ModelRuntime fixture([](ProfileConfig& config) { config.credential_namespace.clear(); });
  // This draft comes with a key, and without a namespace there is no target name to store it
  // under.
  EXPECT_EQ(save_error(*fixture.runtime, custom_draft("http://127.0.0.1:9/v1")), models::kNoCredentialNamespaceMessage);
}

TEST(ModelSaves, AKeylessConfigurationIsSavedWithoutCredentialAndListedAfterTheStartupEntry) {
  ModelRuntime fixture;
  ModelDraft draft = keyless_draft();
  // A typed key is dropped when the configuration has auth off: neither has_key nor a reference
  // may appear.
  draft.key = "sk-ignored";
  auto saved = models::save_model(*fixture.runtime, draft);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(base::is_uuid(saved->id));
  EXPECT_TRUE(base::is_uuid(saved->version));
  EXPECT_FALSE(saved->has_key);
  auto stored = fixture.runtime->with_store(
      [&](core::Store& store) { return core::model_catalog::load_model_version(store, saved->id, saved->version); });
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->secret_ref);

  auto listed = models::list_model_configs(*fixture.runtime);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "environment");
  EXPECT_EQ((*listed)[0].efforts, std::vector<std::string>{"high"});
  EXPECT_EQ((*listed)[1].id, saved->id);

  // An edit from the saved version makes another version; one from the old
  // version after that is refused.
  ModelDraft edit = keyless_draft();
  edit.config.id = saved->id;
  edit.config.version = saved->version;
  edit.config.name = "改名";
  auto edited = models::save_model(*fixture.runtime, edit);
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(edited->id, saved->id);
  EXPECT_NE(edited->version, saved->version);
  // The draft still names the first version, while the head is now the edited one.
  EXPECT_EQ(save_error(*fixture.runtime, edit), "模型配置已变更，请重新打开后编辑");

  // Deleting: refused for the start-up and hosted entries, while a run is
  // active and from a stale version; the versions stay loadable.
  EXPECT_EQ(models::delete_model(*fixture.runtime, "environment", "x").error(), "启动配置由 .env 管理");
  EXPECT_EQ(models::delete_model(*fixture.runtime, "kestrova:m", "x").error(), "Kestrova 模型由服务端管理");
  core::Run run = fixture.queue_run(models_testing::select(*edited));
  EXPECT_EQ(models::delete_model(*fixture.runtime, edited->id, edited->version).error(), "请等待当前执行结束后删除模型配置");
  // Ended before the next attempt, so that refusal can come only from the stale version.
  fixture.end_run(run);
  EXPECT_EQ(models::delete_model(*fixture.runtime, saved->id, saved->version).error(), "模型配置已变更，请刷新后重试");
  ASSERT_TRUE(models::delete_model(*fixture.runtime, edited->id, edited->version));
  listed = models::list_model_configs(*fixture.runtime);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  // Deletion takes the configuration off the list but keeps its versions, even this superseded
  // one.
  EXPECT_TRUE(fixture.runtime->with_store(
      [&](core::Store& store) { return core::model_catalog::load_model_version(store, saved->id, saved->version); }));
}

TEST(ModelSaves, ASaveTakesOverOnlyTheResultOfTheTestOfExactlyThisDraft) {
  ModelRuntime fixture;
  ModelDraft draft = keyless_draft();
  // The credential part is empty because the draft has no key. The test id set later does not
  // matter, since only the configuration and the key are hashed.
  const std::string fingerprint = model_probe::fingerprint(draft.config, "");
  const core::ModelTestResult result{true, "通过", 1700000000000, 12};
  struct Case {
    const char* what;
    std::string record_id;
    std::string fingerprint;
    ModelTestState state;
    bool cancel_requested;
    // Empty only for the test that is still running; the cancelled ones carry a result to show
    // that it is ignored.
    std::optional<core::ModelTestResult> result;
    bool adopted;
  };
  const std::vector<Case> cases = {
      {"the same test", "t-1", fingerprint, ModelTestState::passed, false, result, true},
      {"a failed test counts too", "t-1", fingerprint, ModelTestState::failed, false, result, true},
      {"another test", "t-2", fingerprint, ModelTestState::passed, false, result, false},
      {"another configuration or key", "t-1", model_probe::fingerprint(draft.config, "k"), ModelTestState::passed, false,
       result, false},
      {"cancelled", "t-1", fingerprint, ModelTestState::cancelled, false, result, false},
      {"cancel requested", "t-1", fingerprint, ModelTestState::passed, true, result, false},
      {"still testing", "t-1", fingerprint, ModelTestState::testing, false, std::nullopt, false},
  };
  draft.test_id = "t-1";
  for (const auto& c : cases) {
    put_record(*fixture.runtime, c.record_id, c.fingerprint, c.state, c.cancel_requested, c.result);
    // Two layers: nothing to take over is an empty optional inside a success, not an error.
    auto resolved = models::resolve_draft(*fixture.runtime, draft);
    ASSERT_TRUE(resolved) << c.what;
    EXPECT_EQ(resolved->has_value(), c.adopted) << c.what;
  }
  ModelDraft untested = draft;
  untested.test_id.reset();
  EXPECT_FALSE(*models::resolve_draft(*fixture.runtime, untested));

  // The loop ends with a record that is still testing, so a passed one has to be put back before
  // the save.
  put_record(*fixture.runtime, "t-1", fingerprint, ModelTestState::passed, false, result);
  auto saved = models::save_model(*fixture.runtime, draft);
  ASSERT_TRUE(saved) << saved.error();
  // The save gives the configuration a new id and version, yet the result still fits, because the
  // fingerprint leaves both out.
  EXPECT_EQ(saved->test, result);
}

}  // namespace
}  // namespace kestrova::runtime
