// The prediction call: its prompt, the answer check, and predict() on a
// kept source, first with an engine double behind a real gateway, then with
// the real engine after a turn through that gateway.

#include "kestrova/runtime/models/prediction_model.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "../gateway/gateway_testing.hpp"
#include "kestrova/base/async/notify.hpp"
#include "kestrova/base/async/timeout.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/codex/model_catalog.hpp"
#include "kestrova/core/message_predictions.hpp"
#include "kestrova/runtime/gateway/provider_gateway.hpp"
#include "kestrova/test_support/real_engine.hpp"
#include "kestrova/test_support/scripted_upstream.hpp"
#include "prediction_testing.hpp"

namespace kestrova::runtime {
namespace {

using namespace prediction_testing;
namespace fs = std::filesystem;
namespace pm = prediction_model;
using nlohmann::json;
using test_support::ScriptedUpstream;
using test_support::UpstreamScript;

// Joins that many copies of the piece; zero or less gives an empty string. With a three-byte
// character, 300 copies make 900 bytes, which lets the answer check show that its limit counts
// characters and not bytes.
std::string repeat_text(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// size() counts bytes here, so a reworded text of another length fails until its number is
// updated, while a change that keeps the length passes the size checks.
TEST(PredictionPrompt, TheInstructionTheSchemaAndThePromptHaveTheirSizes) {
  EXPECT_EQ(pm::prediction_instruction().size(), 1242u);
  EXPECT_EQ(pm::prediction_schema().size(), 217u);
  EXPECT_EQ(pm::prediction_prompt().size(), 1501u);
  EXPECT_EQ(json::parse(pm::prediction_schema())["required"], json::array({"predicted_message"}));
  EXPECT_TRUE(pm::prediction_prompt().ends_with("\"additionalProperties\":false}."));
}

// A Prediction is an optional string: null or blank text means there is nothing to predict and is
// no error. Text that does not parse as JSON, a code fence included, is a bad format, while valid
// JSON that is not an object, or an object without the field, counts as a missing field. Other
// fields are ignored.
TEST(PredictionAnswer, TheAnswerCheck) {
  const std::string three_hundred = repeat_text("中", 300);
  struct Case {
    std::string output;
    pm::PredictionResult expected;
  };
  // Trimming comes before counting: 300 characters with two spaces on each side are 304 raw and
  // still pass, while 301 without spaces are too long. The ideographic space U+3000 is trimmed
  // like an ASCII one.
  const std::vector<Case> cases = {
      {R"({"predicted_message":"继续回测"})", pm::Prediction{"继续回测"}},
      {"  \n{\"predicted_message\":\"  继续  \"}\n ", pm::Prediction{"继续"}},
      {"```json\n{\"predicted_message\":\"x\"}\n```", std::unexpected(std::string(pm::kBadFormat))},
      {"not json", std::unexpected(std::string(pm::kBadFormat))},
      {R"(["predicted_message"])", std::unexpected(std::string(pm::kFieldMissing))},
      {R"("predicted_message")", std::unexpected(std::string(pm::kFieldMissing))},
      {R"({"other":1})", std::unexpected(std::string(pm::kFieldMissing))},
      {R"({"predicted_message":null,"note":"ignored"})", pm::Prediction{}},
      {"{\"predicted_message\":\" \u3000 \"}", pm::Prediction{}},
      {R"({"predicted_message":")" + three_hundred + R"("})", pm::Prediction{three_hundred}},
      {R"({"predicted_message":"  )" + three_hundred + R"(  "})", pm::Prediction{three_hundred}},
      {R"({"predicted_message":")" + three_hundred + R"(中"})", std::unexpected(std::string(pm::kTooLong))},
      {R"({"predicted_message":42})", std::unexpected(std::string(pm::kBadContent))},
  };
  // The output is printed with a failure because the loop gives every case the same source line.
  for (const auto& c : cases) EXPECT_EQ(pm::parse_prediction(c.output), c.expected) << c.output;
}

// A count the engine did not report is written as null instead of being left out. The comparison
// of the whole dump holds because nlohmann::json sorts object keys, whatever order they were set
// in.
TEST(PredictionAnswer, TheUsageRecordNamesEveryCount) {
  codex::EngineSample sample;
  sample.input_tokens = 120;
  sample.output_tokens = 8;
  EXPECT_EQ(pm::token_usage_json(sample).dump(), R"({"cachedInputTokens":null,"inputTokens":120,"outputTokens":8})");
}

// Adds a real gateway to the sources with engine doubles, and runs predict() to its end on the
// fixture's loop.
class PredictCall : public PredictionRuntime {
 protected:
  // The double answers samples itself, so the upstream address in the configuration is never
  // called. The source's thread is "t", which is no run's thread: predict() takes the engine
  // thread and turn from the store's rows for the run, not from this id.
  std::shared_ptr<PredictionSource> gateway_source(std::shared_ptr<EngineRecord> record) {
    auto config = testing::model_config("http://127.0.0.1:9/v1");
    auto gateway = provider_gateway::start(io_.io(), config, base::SecretText(std::string_view("sk-stored-secret")),
                                           nullptr, provider_gateway::kNoLimit);
    EXPECT_TRUE(gateway) << gateway.error();
    auto kept = std::make_shared<PredictionSource>(source("t", std::move(record)));
    kept->gateway = std::make_shared<ProviderGateway>(std::move(*gateway));
    return kept;
  }
  // Blocks until the call has ended. The Notify is new for each call and nothing here signals it,
  // so no test of this fixture interrupts a prediction.
  pm::PredictionResult predict(const core::Run& run, std::shared_ptr<const PredictionSource> kept) {
    return loop_.run(pm::predict(runtime_, run, std::make_shared<base::Notify>(), std::move(kept)));
  }
  // Gives no value when the run has no prediction row, so a test can tell a missing row from a
  // stored record. A query that fails is not folded into that: value() throws.
  std::optional<std::string> stored_usage(const core::Run& run) {
    return runtime_->with_store([&](core::Store& store) {
      return store.connection()
          .query_optional("SELECT token_usage FROM message_predictions WHERE run_id=?1",
                          [](const core::Row& row) { return row.text(0); }, run.id)
          .value();
    });
  }

  // The threads the gateways run on. As a fixture member they outlive the sources that a test body
  // holds in locals.
  testing::IoThreads io_;
};

// Walks through the refusals in the order predict() checks them: no source, no gateway, no engine
// thread bound to the run's thread, no turn recorded for the run. Each step supplies just what the
// one before lacked.
TEST_F(PredictCall, ASourceWithAGatewayAndABoundRunIsNeededBeforeTheEngineIsAsked) {
  core::Run run = finished_run();
  auto record = std::make_shared<EngineRecord>();
  // A valid answer is ready from the start, so a check that was dropped would show as a success
  // and a raised sample count. The numbers are input, cached input and output tokens.
  record->sample = codex::EngineSample{"turn-1", "resp-1", R"({"predicted_message":"好"})", 1, 0, 1};
  EXPECT_EQ(predict(run, nullptr).error(), pm::kNoSource);
  EXPECT_EQ(predict(run, std::make_shared<PredictionSource>(source("t", record))).error(), pm::kNoGateway);
  auto kept = gateway_source(record);
  EXPECT_EQ(predict(run, kept).error(), pm::kSourceGone);
  EXPECT_EQ(record->samples, 0);
  // Inserts the thread's binding alone. The fixture's bind() would add the turn row as well, and
  // the missing turn could then not be seen.
  runtime_->with_store([&](core::Store& store) {
    EXPECT_TRUE(store.connection().execute("INSERT INTO engine_bindings VALUES(?1,'engine-thread','0.164.0',?1)",
                                           run.thread_id));
  });
  EXPECT_EQ(predict(run, kept).error(), pm::kTurnMissing);
  EXPECT_EQ(record->samples, 0);
}

// One run is predicted three times with the same source, and each call writes its usage over the
// last. A refused answer does not spoil the source for the next call.
TEST_F(PredictCall, TheUsageIsStoredWithOrWithoutAnAnswerAndAStoredSecretRefusesIt) {
  core::Run run = finished_run();
  bind(run, "engine-thread", "turn-1");
  // The usage is stored in the run's message_predictions row, so that row has to exist before the
  // first call.
  ASSERT_TRUE(runtime_->with_store([&](core::Store& store) { return core::message_predictions::create(store, run.id); }));
  runtime_->known_secrets().insert("sk-stored-secret");
  auto record = std::make_shared<EngineRecord>();
  auto kept = gateway_source(record);

  // No output text at all gives an empty prediction and not a format error, and the 100 input and
  // 40 cached tokens are still recorded.
  record->sample = codex::EngineSample{"turn-1", "resp-1", std::nullopt, 100, 40, std::nullopt};
  EXPECT_EQ(predict(run, kept), pm::PredictionResult(pm::Prediction{}));
  EXPECT_EQ(stored_usage(run), R"({"cachedInputTokens":40,"inputTokens":100,"outputTokens":null})");
  EXPECT_EQ(record->sampled_thread, "engine-thread");
  EXPECT_EQ(record->sampled_turn, "turn-1");
  EXPECT_EQ(record->sampled_prompt, pm::prediction_prompt());

  // The secret sits in the field "k", which the answer check would ignore, so the refusal shows
  // that the whole output is searched and not only the predicted message. The usage 1, 0, 2 is
  // stored all the same.
  record->sample = codex::EngineSample{"turn-1", "resp-2", R"({"predicted_message":"好","k":"sk-stored-secret"})", 1, 0, 2};
  EXPECT_EQ(predict(run, kept).error(), pm::kBadContent);
  EXPECT_EQ(stored_usage(run), R"({"cachedInputTokens":0,"inputTokens":1,"outputTokens":2})");

  record->sample = codex::EngineSample{"turn-1", "resp-3", R"({"predicted_message":"再回测一次"})", 1, 0, 3};
  EXPECT_EQ(predict(run, kept), pm::PredictionResult(pm::Prediction{"再回测一次"}));
}

// After a real turn through its gateway, the kept engine samples once; the
// gateway lets that one request through without tools and with a small
// output budget, and refuses the next.
TEST_F(PredictCall, TheRealEngineSamplesOnceThroughTheTurnsGateway) {
  if (!fs::exists(test_support::real_engine_binary())) GTEST_SKIP() << "the engine is not installed";
  ScriptedUpstream provider;
  // Scripts are used in the order they are pushed: this one answers the turn, the next one the
  // sample.
  provider.push(UpstreamScript::events({
      R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"回测完成。"},"finish_reason":"stop"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":30,"completion_tokens":5,"total_tokens":35}})",
      "[DONE]",
  }));
  // The content is JSON inside a JSON string, so its quotes are escaped once; decoded, it is the
  // object that the answer check expects.
  provider.push(UpstreamScript::events({
      R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"{\"predicted_message\":\"请换一个参数再回测\"}"},"finish_reason":"stop"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":50,"completion_tokens":9,"total_tokens":59}})",
      "[DONE]",
  }));
  // The provider speaks Chat Completions, so what it receives is the gateway's translation. That
  // is why the checks below look at max_tokens, while the last request is sent with an "input"
  // field.
  auto config = testing::model_config(provider.base_url(), core::ModelProtocol::chat_completions);
  auto gateway = provider_gateway::start(io_.io(), config, base::SecretText(std::string_view("sk-engine-test")), nullptr,
                                         provider_gateway::kNoLimit);
  ASSERT_TRUE(gateway) << gateway.error();

  base::WorkerPool workers{2};
  codex::EngineLaunch launch(fs::absolute(test_support::real_engine_binary()), dir_.path() / "agent");
  json entry = codex::default_catalog_entry(config.model);
  entry["apply_patch_tool_type"] = nullptr;
  // The engine gets the gateway's address and access token, never the provider's key, which only
  // the gateway holds. The gateway must therefore be started before the launch is filled in.
  launch.model = codex::ModelSetup{config.model, gateway->base_url(), "", gateway->access_token(),
                                   json{{"models", json::array({entry})}}, false, std::nullopt};
  codex::LaunchContext context{loop_.executor(), &workers};
  // Proxy settings of the machine could carry the loopback calls elsewhere, and the other
  // variables could point the engine at another service or home folder.
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy",
                           "OPENAI_BASE_URL", "CODEX_HOME", "CODEX_SQLITE_HOME"}) {
    context.environment.remove(name);
  }
  context.environment.set("NO_PROXY", "127.0.0.1,localhost");
  auto engine = loop_.run(codex::launch_engine(context, launch));
  ASSERT_TRUE(engine) << engine.error().display();
  ASSERT_TRUE(loop_.run((*engine)->initialize()));
  auto events = (*engine)->events();
  codex::ThreadOptions options;
  // canonical() throws for a path that does not exist, so this must follow the launch, by which
  // time the workspace folder is there.
  options.cwd = fs::canonical(dir_.path() / "agent" / "workspace");
  auto thread = loop_.run((*engine)->thread_start(std::move(options)));
  ASSERT_TRUE(thread) << thread.error().display();
  auto turn = loop_.run((*engine)->turn_start(thread->thread_id, {codex::TextInput{"回测一下"}}));
  ASSERT_TRUE(turn) << turn.error().display();
  // The 60 seconds apply to each event and not to the whole turn. The coroutine lambda captures by
  // reference, which holds because run() blocks until it has finished. Events other than the
  // completion are dropped.
  for (bool completed = false; !completed;) {
    auto event = loop_.run([&]() -> asio::awaitable<std::optional<std::expected<agent::EngineEvent, agent::EventStreamError>>> {
      co_return co_await base::with_timeout(events->next_event(), std::chrono::seconds(60));
    }());
    ASSERT_TRUE(event && *event) << "the turn did not complete";
    if (auto* note = std::get_if<agent::Notification>(&**event)) completed = note->method == "turn/completed";
  }

  // This run never went through the real engine. Binding it to the engine's thread and turn ids is
  // what leads predict() to the turn that just completed.
  core::Run run = finished_run();
  bind(run, thread->thread_id, turn->id);
  ASSERT_TRUE(runtime_->with_store([&](core::Store& store) { return core::message_predictions::create(store, run.id); }));
  auto kept = std::make_shared<PredictionSource>();
  kept->thread_id = run.thread_id;
  kept->engine = *engine;
  // The gateway is moved into the source, so from here on its port and token are read through the
  // source and no longer from the local.
  kept->gateway = std::make_shared<ProviderGateway>(std::move(*gateway));
  const std::uint16_t port = kept->gateway->port();
  const std::string token = kept->gateway->access_token();

  auto predicted = predict(run, kept);
  ASSERT_TRUE(predicted) << predicted.error();
  EXPECT_EQ(*predicted, std::optional<std::string>("请换一个参数再回测"));
  // Exactly two requests: index 0 is the turn and index 1 the sample, which must forbid tools and
  // ask for at most 1024 tokens.
  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  const json sampled = json::parse(requests[1].body);
  EXPECT_EQ(sampled["tool_choice"], "none");
  ASSERT_TRUE(sampled.contains("max_tokens")) << sampled.dump();
  EXPECT_LE(sampled["max_tokens"].get<std::uint64_t>(), 1024u);
  auto usage = stored_usage(run);
  ASSERT_TRUE(usage);
  EXPECT_NE(usage->find("\"inputTokens\":"), std::string::npos);

  // The gateway admits nothing more.
  const std::string body = json{{"model", config.model}, {"input", "again"}, {"stream", true}}.dump();
  // Sent straight to the gateway with the valid token. The provider's count staying at 2 shows
  // that the gateway itself answered 400 and forwarded nothing.
  auto again = testing::exchange(port, testing::post_request(token, body));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400u);
  EXPECT_EQ(provider.requests().size(), 2u);
  // The engine is shut down while the loop and the workers it was launched with are still alive.
  EXPECT_TRUE(loop_.run((*engine)->shutdown()));
}

}  // namespace
}  // namespace kestrova::runtime
