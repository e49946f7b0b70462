// Turn model preparation: the model connection of a selection and the
// engine launched with it (the real engine where one is launched; saved keys
// are exercised under with-keyring).

#include <gtest/gtest.h>

#include <fstream>

#include "kestrova/codex/engine.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/core/thread_workdirs.hpp"
#include "kestrova/runtime/gateway/provider_startup.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/test_support/real_engine.hpp"
#include "models_testing.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using models_testing::ModelRuntime;

// Checks what a model selection turns into: the settings for the engine, the local gateway in
// front of the model, and the engine process itself. The tests open a ModelRuntime, queue a run or
// store a model version, then drive either start_model_connection (selection to settings and
// gateway) or prepare_turn_engine (which launches an engine as well) to its end through
// fixture.run. Loopback listeners are compared before and after a refused or failed turn, so a
// gateway that outlived it would show. The registration here goes into the prepare calls; its 1 is
// the tool host port the real-engine test expects.
const tool_protocol::ToolRegistration kRegistration{std::string(64, 'a'), 1};

// Linux keeps the environment a process was started with in this file, as entries separated by NUL
// bytes. It is read whole and in binary, and searched as one string. A process that is gone or
// unreadable gives an empty string, so a check that something is absent means little without one
// that something else is present.
std::string engine_environment(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Saves `config` (keyless) directly as a first version and answers its selection.
core::ModelSelection store_version(ProfileRuntime& runtime, core::ModelConfig config, std::optional<std::string> effort) {
  // `config` is a copy, so the caller's draft keeps its own ids and can be changed and stored
  // again. With new ids on each call, two stored drafts of one test are two separate models.
  config.id = base::new_uuid_v4();
  config.version = base::new_uuid_v4();
  const core::model_catalog::ModelEntry entry{config, std::nullopt};
  auto saved = runtime.with_store(
      [&](core::Store& store) { return core::model_catalog::save_model_version_entry(store, std::span(&entry, 1), std::nullopt); });
  // EXPECT, because the ASSERT macros return without a value and cannot be used in a function that
  // returns one.
  EXPECT_TRUE(saved) << saved.error().display();
  return core::ModelSelection{config.id, config.version, std::move(effort), false};
}

TEST(TurnEngine, WithoutAnyModelTheTurnIsRefusedAndNothingListens) {
  ModelRuntime fixture([](ProfileConfig& config) { config.startup_model.reset(); });
  // Taken after the fixture is open, so listeners that came with the runtime belong to the
  // baseline.
  const auto before = models_testing::listening_loopback_sockets();
  core::Run run = fixture.queue_run(std::nullopt);
  auto prepared = fixture.run(models::prepare_turn_engine(fixture.runtime, run, kRegistration));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "模型尚未配置，历史记录仍可查看");
  // Having no model is an error for a turn, but not for the connection alone: that succeeds with
  // neither settings nor gateway.
  auto connection = fixture.run(provider_startup::start_model_connection(fixture.runtime, std::nullopt));
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_FALSE(connection->settings);
  EXPECT_FALSE(connection->gateway);
  EXPECT_EQ(models_testing::listening_loopback_sockets(), before);
}

TEST(TurnEngine, TheEffortReachesTheEngineOnlyWithoutReasoningOptions) {
  ModelRuntime fixture;
  core::ModelConfig config = models_testing::custom_draft("http://127.0.0.1:9/v1").config;
  config.auth = false;
  // Followed through to the last check of this block: the 64000 set as metadata must come out as
  // the context window of the first model in the engine's catalog.
  config.adapter.metadata = {{"context_window", 64000}};
  auto plain = fixture.run(provider_startup::start_model_connection(
      fixture.runtime, store_version(*fixture.runtime, config, "high")));
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_TRUE(plain->settings && plain->gateway);
  EXPECT_EQ(plain->settings->reasoning_effort, "high");
  // The engine is pointed at the gateway: its key is the gateway's access token and its base URL
  // the gateway's, not the address in the model's configuration.
  EXPECT_EQ(plain->settings->provider_key, plain->gateway->access_token());
  EXPECT_EQ(plain->settings->base_url, plain->gateway->base_url());
  ASSERT_TRUE(plain->settings->catalog);
  EXPECT_EQ((*plain->settings->catalog)["models"][0]["context_window"], 64000);

  // Same draft and same "high" as before, but now "high" is also the first value of an option that
  // carries a thinking setting. The engine's own effort must then stay empty.
  config.adapter.options = {{"high", "深度", {{"thinking.type", "enabled"}}}, {"low", "快速", {{"thinking.type", "disabled"}}}};
  auto with_options = fixture.run(provider_startup::start_model_connection(
      fixture.runtime, store_version(*fixture.runtime, config, "high")));
  ASSERT_TRUE(with_options) << with_options.error();
  EXPECT_EQ(with_options->settings->reasoning_effort, "");

  // The start-up model: "environment" selects it whatever version it names.
  auto startup = fixture.run(provider_startup::start_model_connection(
      fixture.runtime, core::ModelSelection{"environment", "anything", "low", true}));
  ASSERT_TRUE(startup) << startup.error();
  EXPECT_EQ(startup->settings->slug, "model-1");
  // The selection asked for "low" and ended in true. Neither carries over: the effort is "high"
  // and no fast tier is set.
  EXPECT_EQ(startup->settings->reasoning_effort, "high");
  EXPECT_FALSE(startup->settings->fast_service_tier);
}

// An account that is signed in at all times: `bearer` ignores the protocol and returns one fixed
// address and header without any network call, and `refusal` builds its code from the status, 401
// giving "model_http_401".
class SignedInAccount final : public account_model::HostedModelAccount {
 public:
  std::expected<account_model::HostedRequest, account_model::AccountError> bearer(core::ModelProtocol) override {
    return account_model::HostedRequest{"http://127.0.0.1:9/model/v1/responses", {{"authorization", "Bearer t"}}};
  }
  account_model::AccountError refusal(unsigned status) override { return {"model_http_" + std::to_string(status), "拒绝"}; }
};

TEST(TurnEngine, AHostedModelNeedsTheSignedInAccount) {
  ModelRuntime fixture;
  core::ModelConfig config = models_testing::custom_draft("https://models.example/v1").config;
  config.preset = "kestrova";
  config.auth = false;
  config.adapter.catalog = "kestrova-managed";
  const auto before = models_testing::listening_loopback_sockets();
  core::Run run = fixture.queue_run(store_version(*fixture.runtime, config, std::nullopt));
  auto prepared = fixture.run(models::prepare_turn_engine(fixture.runtime, run, kRegistration));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "使用 Kestrova 模型需要先登录。");
  EXPECT_EQ(models_testing::listening_loopback_sockets(), before);

  // Signed in, the hosted model gets its gateway, with no credential of its own.
  fixture.runtime->set_hosted_account(std::make_shared<SignedInAccount>());
  // Reads the selection back from the refused run, so the signed-in half uses the very version
  // that was turned down above. The result is checked twice: the store call may fail, and a run
  // may have no submission.
  auto selection = fixture.runtime->with_store(
      [&](core::Store& store) { return core::submission_for_run(store.connection(), run.id); });
  ASSERT_TRUE(selection && *selection);
  auto signed_in = fixture.run(provider_startup::start_model_connection(fixture.runtime, *selection));
  ASSERT_TRUE(signed_in) << signed_in.error();
  ASSERT_TRUE(signed_in->gateway);
  EXPECT_EQ(signed_in->settings->provider_key, signed_in->gateway->access_token());
  // Signed out again before the last case: an unknown model id must be reported as a missing
  // configuration, not as a missing sign-in.
  fixture.runtime->set_hosted_account(nullptr);

  auto missing = fixture.run(provider_startup::start_model_connection(
      fixture.runtime, core::ModelSelection{base::new_uuid_v4(), "v", std::nullopt, false}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "模型配置不存在");
}

TEST(TurnEngine, AFailedLaunchLeavesNoGatewayListening) {
  // The model is left usable and only the program path is wrong, so preparation gets as far as the
  // launch and fails there.
  ModelRuntime fixture([](ProfileConfig& config) { config.engine_program = "/nonexistent/codex"; });
  core::Run run = fixture.queue_run(std::nullopt);
  const auto before = models_testing::listening_loopback_sockets();
  {
    // While a connection is held its gateway listens.
    auto held = fixture.run(provider_startup::start_model_connection(fixture.runtime, std::nullopt));
    ASSERT_TRUE(held && held->gateway);
    // One listener more than before, which proves that the count notices a gateway. `held` ends
    // with this block and must take its listener along, or the comparison at the end of the test
    // would fail.
    EXPECT_EQ(models_testing::listening_loopback_sockets().size(), before.size() + 1);
  }
  auto prepared = fixture.run(models::prepare_turn_engine(fixture.runtime, run, kRegistration));
  ASSERT_FALSE(prepared);
  EXPECT_NE(prepared.error().find("failed to start agent engine"), std::string::npos) << prepared.error();
  EXPECT_EQ(models_testing::listening_loopback_sockets(), before);
}

// A skip in SetUp keeps the test body from running, so the tests need no check of their own for
// the engine.
class RealTurnEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(test_support::real_engine_binary())) GTEST_SKIP() << "the engine is not installed";
  }
};

TEST_F(RealTurnEngine, TheEngineHoldsOnlyTheGatewayTokenAndWaits30Or120Seconds) {
  for (bool research : {false, true}) {
    SCOPED_TRACE(research ? "an account's execution environment" : "none (the guest)");
    ModelRuntime fixture([&](ProfileConfig& config) {
      config.engine_program = test_support::real_engine_binary();
      config.tool_host_program = "/bin/false";
      config.startup_model->api_key = "sk-startup-secret";
      config.managed_python = "/usr/bin/python3";
      // The Python is set in both rounds. Without the account's tool path there is still no
      // research environment, and the request timeout is 30 seconds instead of 120.
      if (!research) config.account_tool_path.reset();
    });
    core::Run run = fixture.queue_run(std::nullopt);
    if (research) {
      auto workdir = fixture.runtime->with_store(
          [&](core::Store& store) { return core::thread_workdir(store.connection(), run.thread_id); });
      ASSERT_TRUE(workdir && *workdir);
      // The stored working folder is relative to the profile folder. It is created here, before
      // the engine is prepared for the run.
      fs::create_directories(fixture.runtime->config().profile_dir / **workdir);
    }
    auto prepared = fixture.run(models::prepare_turn_engine(fixture.runtime, run, kRegistration));
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_TRUE(prepared->engine && prepared->gateway);
    const auto& settings = prepared->engine->settings();
    EXPECT_EQ(settings.request_timeout, research ? std::chrono::seconds(120) : std::chrono::seconds(30));
    EXPECT_EQ(settings.research_environment.has_value(), research);
    if (research) {
      EXPECT_EQ(settings.research_environment->python, "/usr/bin/python3");
    }
    ASSERT_TRUE(settings.tool_host);
    EXPECT_EQ(settings.tool_host->port, 1);
    const std::string environment = engine_environment(prepared->engine->process_id());
    // Finding the token shows that the environment was really read; only then does the absence of
    // the start-up key on the next line prove anything.
    EXPECT_NE(environment.find("KESTROVA_PROVIDER_API_KEY=" + prepared->gateway->access_token()), std::string::npos);
    EXPECT_EQ(environment.find("sk-startup-secret"), std::string::npos);
    // Ends the engine first, while its gateway and the fixture's runtime still exist.
    prepared->engine.reset();
  }
}

}  // namespace
}  // namespace kestrova::runtime
