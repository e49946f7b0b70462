// The predicted next message on its real road: the desktop's prediction_get
// with the default model, which samples the finished turn's kept engine (our
// engine client over the scripted fake engine) through its gateway.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "../../../../components/kestrova-runtime/tests/gateway/gateway_testing.hpp"
#include "../../../../components/kestrova-runtime/tests/models/prediction_testing.hpp"
#include "input/predictions.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/core/message_predictions.hpp"
#include "kestrova/runtime/gateway/provider_gateway.hpp"
#include "kestrova/test_support/fake_engine.hpp"

namespace kestrova::desktop::input::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The answer of one thread/sample, its text the model's JSON.
json engine_sample(std::string_view message) {
  // The text is itself a serialised JSON document inside the JSON answer, so `engine_sample("x")`
  // carries the string `{"predicted_message":"x"}`. The tests expect the bare message back, so the
  // model has to parse this inner document.
  return {{"sourceTurnId", "turn-1"}, {"responseId", "resp-1"}, {"text", json{{"predicted_message", message}}.dump()}};
}

// The gateway's threads, set up before the runtime that keeps the gateway and
// ended after it: a gateway must never outlive its io_context.
struct GatewayThreads {
  // Lives in a base class rather than a member of the fixture, because members of the derived
  // class would be destroyed before the runtime base.
  runtime::testing::IoThreads io_;
};

// Bases are built in the order listed and destroyed in reverse, so `GatewayThreads` must stay
// first. A test calls `kept_run` once to script the engine and keep the source, asks through
// `get`, and then checks both the engine's log (`samples`) and the stored row (`stored`).
class PredictionsOnTheEngine : protected GatewayThreads, public runtime::prediction_testing::PredictionRuntime {
 protected:
  // A finished run whose turn the fake engine (with `rules`) holds.
  core::Run kept_run(json rules) {
    core::Run run = finished_run();
    runtime_->with_store([&](core::Store& store) {
      // The 400-character final answer is what makes the run qualify for a prediction. `?1` is
      // used twice, so the item's id and its source id are the same string.
      EXPECT_TRUE(store.connection().execute(
          "INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,phase,content,status,revision) "
          "VALUES(?1,?2,?1,1,'message','final_answer',?3,'completed',1)",
          run.id + "/1", run.id, std::string(400, 'a')));
    });
    // The turn id is the one `engine_sample` reports as `sourceTurnId`.
    bind(run, "engine-thread", "turn-1");
    // Held in a member because `samples()` reads its log long after this function has returned.
    scenario_ = std::make_unique<test_support::FakeEngineScenario>(json{{"rules", std::move(rules)}});
    codex::EngineCommand command;
    command.program = test_support::fake_engine_path();
    command.args = {"app-server"};
    // The scenario's variables must be in the command before it is moved into `start`; they are
    // how the child process finds its script.
    for (const auto& [name, value] : scenario_->environment()) command.environment.set(name, value);
    auto engine = codex::CodexEngine::start(loop_.executor(), std::move(command), codex::EngineSettings{});
    // gtest's ASSERT macros need a function returning void, and this one returns the run, so the
    // set-up is checked with EXPECT.
    EXPECT_TRUE(engine) << engine.error().display();
    EXPECT_TRUE(loop_.run((*engine)->initialize()));
    // The gateway runs on `io_` while the engine runs on `loop_`. The runtime keeps the gateway
    // through the source, hence the rule that `io_` outlives the runtime.
    auto gateway = runtime::provider_gateway::start(io_.io(), runtime::testing::model_config("http://127.0.0.1:9/v1"),
                                                    base::SecretText(std::string_view("sk-test")), nullptr,
                                                    runtime::provider_gateway::kNoLimit);
    EXPECT_TRUE(gateway) << gateway.error();
    runtime::PredictionSource source;
    source.thread_id = run.thread_id;
    source.engine = *engine;
    source.gateway = std::make_shared<runtime::ProviderGateway>(std::move(*gateway));
    // Comes last, since the source is moved away and has to carry both the engine and the gateway
    // by then.
    keep(std::move(source));
    return run;
  }
  predictions::PredictionSettings settings() const {
    predictions::PredictionSettings s;  // the model stays the default
    // Short limits let a test sit through the whole timeout: 600 ms of waiting plus 200 ms of
    // grace is 800 ms. Tests that must end for another reason raise `wait` to 20 s.
    s.timings.wait = 600ms;
    s.timings.grace = 200ms;
    s.timings.eligibility_interval = 20ms;
    return s;
  }
  std::expected<json, std::string> get(const core::Run& run, const predictions::PredictionSettings& s) {
    return loop_.run(predictions::prediction_get(runtime_, run.thread_id, run.id, s));
  }
  // Reads the row past the command, because a null answer alone does not tell whether an outcome
  // was stored.
  core::PredictionLookup stored(const core::Run& run) {
    return runtime_->with_store([&](core::Store& store) { return *core::message_predictions::suggestion(store, run.id); });
  }
  std::size_t samples() const {
    std::size_t count = 0;
    for (const auto& line : scenario_->log()) {
      // The log also holds other events; a request counts once the engine has received it.
      if (line.value("event", "") != "received") continue;
      // With exceptions turned off, a line that is no JSON gives a discarded value, which fails
      // the `is_object` test below instead of throwing.
      auto message = json::parse(line.value("line", std::string("{}")), nullptr, false);
      // The comparison adds 0 or 1. It matches the whole method name, so `thread/sample/cancel` is
      // not counted.
      count += message.is_object() && message.value("method", "") == "thread/sample";
    }
    return count;
  }

  std::unique_ptr<test_support::FakeEngineScenario> scenario_;
};

TEST_F(PredictionsOnTheEngine, TwoAtOnceSampleTheEngineOnce) {
  // The 400 ms pause before the reply keeps the first computation open long enough for the second
  // call to meet it.
  core::Run run = kept_run({{{"method", "thread/sample"},
                             {"steps", {{{"sleep_ms", 400}}, {{"reply", engine_sample("换个参数再回测")}}}}}});
  auto s = settings();
  s.timings.wait = 20s;
  auto first = base::spawn_task(loop_.executor(), predictions::prediction_get(runtime_, run.thread_id, run.id, s));
  // Once the engine has the request, the first call surely owns the computation. Without this wait
  // the second call could get there first and compute itself.
  ASSERT_TRUE(runtime::runtime_testing::eventually([&] { return samples() == 1; }));
  EXPECT_EQ(get(run, s), json(nullptr));  // under way
  auto answer = loop_.run(first.join());
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, "换个参数再回测");
  // The third call is answered from the store: the sample count below is still 1.
  EXPECT_EQ(get(run, s), json("换个参数再回测"));
  EXPECT_EQ(samples(), 1u);
}

TEST_F(PredictionsOnTheEngine, AnEngineThatNeverAnswersGivesNullAfterTheWaitAndTheGrace) {
  // The empty step list leaves the sample request without a reply, while the cancel request does
  // get one. The answer can therefore come only from the time limits.
  core::Run run = kept_run({{{"method", "thread/sample"}, {"steps", json::array()}},
                            {{"method", "thread/sample/cancel"}, {"steps", {{{"reply", json::object()}}}}}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(get(run, settings()), json(nullptr));
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the limit and the grace ran one after the other, 800 ms in all; the
  // upper one leaves room for a slow machine.
  EXPECT_GE(took, 600ms + 200ms);
  EXPECT_LT(took, 8s);
  // The timeout is stored as an outcome, so the row says that an attempt was made and gave
  // nothing.
  EXPECT_EQ(stored(run).state, core::PredictionState::without_suggestion);
  EXPECT_EQ(stored(run).suggestion, "");
}

TEST_F(PredictionsOnTheEngine, ACancelWhileTheEngineSamplesHolds) {
  core::Run run = kept_run({{{"method", "thread/sample"}, {"steps", json::array()}},
                            {{"method", "thread/sample/cancel"}, {"steps", {{{"reply", json::object()}}}}}});
  auto s = settings();
  // Far above the 5 s bound checked below, so an answer within that bound cannot come from the
  // limit running out.
  s.timings.wait = 20s;
  auto pending = base::spawn_task(loop_.executor(), predictions::prediction_get(runtime_, run.thread_id, run.id, s));
  ASSERT_TRUE(runtime::runtime_testing::eventually([&] { return samples() == 1; }));
  const auto started = std::chrono::steady_clock::now();
  // Names a run that is not being predicted; the cancel after it names the right one and is what
  // has to end the wait.
  predictions::prediction_cancel(*runtime_, "another-run");
  predictions::prediction_cancel(*runtime_, run.id);
  auto answer = loop_.run(pending.join());
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, json(nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(stored(run).state, core::PredictionState::without_suggestion);
}

TEST_F(PredictionsOnTheEngine, ANewRunEndsTheWaitAtTheNextCheck) {
  core::Run run = kept_run({{{"method", "thread/sample"}, {"steps", json::array()}},
                            {{"method", "thread/sample/cancel"}, {"steps", {{{"reply", json::object()}}}}}});
  auto s = settings();
  s.timings.wait = 20s;
  auto pending = base::spawn_task(loop_.executor(), predictions::prediction_get(runtime_, run.thread_id, run.id, s));
  ASSERT_TRUE(runtime::runtime_testing::eventually([&] { return samples() == 1; }));
  const auto started = std::chrono::steady_clock::now();
  // A newer run in the same thread means the predicted one is no longer the latest. The check
  // every 20 ms notices this and ends the 20 s wait early.
  finished_run(run.thread_id);
  auto answer = loop_.run(pending.join());
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, json(nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(stored(run).state, core::PredictionState::without_suggestion);
}

}  // namespace
}  // namespace kestrova::desktop::input::testing
