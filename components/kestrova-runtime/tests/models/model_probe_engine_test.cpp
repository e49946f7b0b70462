// The model probe end to end: the real engine in its model-test form behind
// the probe's own gateway, in front of a scripted provider; and the fake
// engine for what the real one cannot be made to do.

#include <gtest/gtest.h>

#include "kestrova/test_support/fake_engine.hpp"
#include "kestrova/test_support/real_engine.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/runtime/profiles/runtime_engines.hpp"
#include "kestrova/runtime/services/shutdown.hpp"
#include "probe_testing.hpp"

namespace kestrova::runtime {
namespace {

using namespace probe_testing;
using nlohmann::json;
using test_support::ScriptedUpstream;

// Runs the probe against the installed engine, with a ScriptedUpstream playing the provider.
class RealEngineProbe : public ProbeRuntime {
 protected:
  void SetUp() override {
    // A skip in SetUp returns at once and keeps the test body from running, so no test reaches a
    // runtime that was never opened.
    if (!fs::exists(test_support::real_engine_binary())) GTEST_SKIP() << "the engine is not installed";
    open_with(test_support::real_engine_binary());
  }

  // Starts a test of a draft aimed at `provider`.
  ModelTestStatus start(ScriptedUpstream& provider, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    // test_model returns while the test is still running: the status is testing and there is no
    // result yet. The outcome has to be fetched later by id.
    auto started = model_probe::test_model(runtime, probe_draft(provider.base_url()), options(limit));
    EXPECT_TRUE(started) << started.error();
    // EXPECT_TRUE does not stop the function, so this return keeps a failed start from being
    // dereferenced.
    if (!started) return {};
    EXPECT_EQ(started->status, ModelTestState::testing);
    EXPECT_FALSE(started->result);
    return *started;
  }
};

TEST_F(RealEngineProbe, TheProviderDecidesThePassOrTheFailureText) {
  struct Case {
    std::string name;
    std::vector<UpstreamScript> scripts;
    bool passed;
    std::string message;
  };
  // The expected text names the HTTP status and not the provider's own "bad key", so a refusal is
  // reported by its status code.
  UpstreamScript unauthorized;
  unauthorized.status = 401;
  unauthorized.headers = {{"content-type", "application/json"}};
  unauthorized.body = {test_support::UpstreamStep::send(R"({"error":{"message":"bad key"}})")};
  // A pass takes exactly one tool call with the expected value, followed by the marker text. A
  // wrong value or a second call breaks the contract even if the marker follows; the marker with
  // no call at all counts as not closed.
  const std::vector<Case> cases = {
      {"pass", {probe_call("kestrova-probe"), probe_text("KESTROVA_OK")}, true, std::string(model_probe::kPassed)},
      {"another value", {probe_call("something-else"), probe_text("KESTROVA_OK")}, false,
       std::string(model_probe::kBrokeContract)},
      {"a second call", {probe_call("kestrova-probe"), probe_call("kestrova-probe", "call_probe_2"), probe_text("KESTROVA_OK")},
       false, std::string(model_probe::kBrokeContract)},
      {"the marker without the call", {probe_text("KESTROVA_OK")}, false, std::string(model_probe::kNotClosed)},
      {"a refused key", {unauthorized}, false, "认证失败，请检查 API Key 和模型权限（HTTP 401）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUpstream provider;
    // The scripts are queued before the test starts, because the engine may send its first request
    // at any moment after that. Each case has its own provider, so no unused script carries over.
    for (const auto& script : c.scripts) provider.push(script);
    auto started = start(provider);
    auto status = finished(started.id);
    ASSERT_TRUE(status.result);
    EXPECT_EQ(status.status, c.passed ? ModelTestState::passed : ModelTestState::failed);
    EXPECT_EQ(status.result->passed, c.passed);
    EXPECT_EQ(status.result->message, c.message);
    EXPECT_GT(status.result->checked_at, 0);
    EXPECT_TRUE(homes_empty());
    if (c.passed) {
      // The provider saw the fixed tool and the key of the draft.
      auto requests = provider.requests();
      // One request leads to the tool call and another to the final text, so a pass needs at least
      // two.
      ASSERT_GE(requests.size(), 2u);
      EXPECT_EQ(requests[0].headers.find("authorization")->second, "Bearer sk-probe-key-00042");
      EXPECT_NE(requests[0].body.find("probe_echo"), std::string::npos);
    }
  }
  // An unsaved draft writes no test result.
  auto heads = runtime->with_store([](core::Store& store) { return *store.connection().query_optional(
      "SELECT COUNT(*) FROM model_tests", [](const core::Row& row) { return row.integer(0); }); });
  // An absent value turns into -1, so a query that returns no row cannot be mistaken for a count
  // of zero.
  EXPECT_EQ(heads.value_or(-1), 0);
}

TEST_F(RealEngineProbe, ASilentProviderRunsIntoTheLimit) {
  ScriptedUpstream provider;
  UpstreamScript silent;
  silent.silent = true;
  provider.push(silent);
  auto started = start(provider, std::chrono::milliseconds(1500));
  auto status = finished(started.id);
  ASSERT_TRUE(status.result);
  EXPECT_EQ(status.status, ModelTestState::failed);
  EXPECT_EQ(status.result->message, model_probe::kTimedOut);
  // The elapsed time must reach the limit of 1500 ms, which shows that the failure came from
  // waiting and not from an earlier error.
  EXPECT_GE(status.result->elapsed_ms, 1500);
  EXPECT_TRUE(homes_empty());
}

TEST_F(RealEngineProbe, ACancelledTestStaysTestingUntilItsTaskEndsAndRefusesOtherWork) {
  ScriptedUpstream provider;
  UpstreamScript held;
  held.body = {test_support::UpstreamStep::hold()};
  provider.push(held);
  auto started = start(provider);
  // Waits until the engine has reached the provider, which then holds its answer. The test is thus
  // surely in the middle of its turn for the checks and the cancel below.
  ASSERT_TRUE(provider.wait_for_requests(1, std::chrono::seconds(30)));

  // While it runs, a second test and a message are refused.
  auto second = model_probe::test_model(runtime, probe_draft(provider.base_url()), options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), model_probe::kBusyTesting);
  runtime->set_research_data(std::make_shared<ReadyData>());
  // One running test blocks messages as well as further tests, and both get the same error text.
  auto sent = runtime->send(new_thread_request());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), model_probe::kBusyTesting);

  ASSERT_TRUE(model_probe::cancel_test(*runtime, started.id));
  // Right after the cancel the task may still be stopping: never "cancelled" before it ends.
  auto now = model_probe::test_status(*runtime, started.id);
  ASSERT_TRUE(now);
  // The task may already have ended by now, so both states are accepted; what must not appear is a
  // result while the state is still testing.
  if (now->status == ModelTestState::testing) {
    EXPECT_FALSE(now->result);
  }
  auto status = finished(started.id);
  EXPECT_EQ(status.status, ModelTestState::cancelled);
  ASSERT_TRUE(status.result);
  EXPECT_FALSE(status.result->passed);
  EXPECT_EQ(status.result->message, model_probe::kCancelled);
  EXPECT_TRUE(homes_empty());
  // Once the task has ended, the runtime is free for other work again.
  EXPECT_FALSE(model_probe::busy_reason(*runtime));
}

// Nobody calls cancel_test here: stop_model_test has to end the held test itself, and the record
// then reads as cancelled.
TEST_F(RealEngineProbe, TheShutdownWakesARunningTestAndWaitsForItsTask) {
  ScriptedUpstream provider;
  UpstreamScript held;
  held.body = {test_support::UpstreamStep::hold()};
  provider.push(held);
  auto started = start(provider);
  ASSERT_TRUE(provider.wait_for_requests(1, std::chrono::seconds(30)));
  // Runs the stop to its end on the loop. The status is then read directly, without finished(),
  // because the stop itself must have waited for the task.
  loop.run(shutdown::stop_model_test(runtime, std::chrono::seconds(10)));
  // The task has ended within the wait: the record is final.
  auto status = model_probe::test_status(*runtime, started.id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, ModelTestState::cancelled);
  ASSERT_TRUE(status->result);
  EXPECT_EQ(status->result->message, model_probe::kCancelled);
  EXPECT_TRUE(homes_empty());
}

// Plays engine behaviour from a JSON scenario, so a test can fix the engine's version, replies and
// notifications.
class FakeEngineProbe : public ProbeRuntime {
 protected:
  void open_scenario(const json& scenario) {
    // The scenario is kept in the fixture because its log of received lines is read after the
    // engine has run. A further call replaces the earlier scenario.
    scenario_.emplace(scenario);
    open_with(test_support::fake_engine_path(), scenario_->environment());
  }
  // Runs a whole test against an address where no scripted provider is started; the outcome is
  // meant to depend on the fake engine alone.
  ModelTestStatus run_one() {
    auto started = model_probe::test_model(runtime, probe_draft("http://127.0.0.1:9/v1"), options(std::chrono::seconds(20)));
    EXPECT_TRUE(started) << started.error();
    return started ? finished(started->id) : ModelTestStatus{};
  }
  std::optional<test_support::FakeEngineScenario> scenario_;
};

// Ties a request method to the steps that the fake engine plays when that method arrives.
json fake_rule(std::string method, json steps) {
  return json{{"method", std::move(method)}, {"steps", std::move(steps)}};
}

// The reply to turn/start comes first, so the turn exists before the notifications follow in the
// given order. The argument is taken by value, which lets its elements be moved out.
json fake_turn(json notifications) {
  json steps = json::array({{{"reply", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}}}}});
  for (auto& notification : notifications) steps.push_back({{"send", std::move(notification)}});
  return steps;
}

// A message without an id is a JSON-RPC notification, so no answer to it is expected.
json fake_note(std::string method, json params) {
  return json{{"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
}

TEST_F(FakeEngineProbe, AnEngineOfAnotherVersionFailsToLaunchAndTheRecordCanBeReplaced) {
  open_scenario({{"version", "codex-cli 0.1.0"}});
  auto first = run_one();
  ASSERT_TRUE(first.result);
  EXPECT_EQ(first.status, ModelTestState::failed);
  EXPECT_EQ(first.result->message, model_probe::kLaunchFailed);
  EXPECT_TRUE(homes_empty());

  // Cancelling a finished test keeps its result.
  ASSERT_TRUE(model_probe::cancel_test(*runtime, first.id));
  auto cancelled = model_probe::test_status(*runtime, first.id);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, ModelTestState::cancelled);
  EXPECT_EQ(cancelled->result->message, model_probe::kLaunchFailed);

  // The runtime keeps one test record. The second run replaces the first, after which status and
  // cancel both report the old id as gone; an empty id matches nothing either.
  auto second = run_one();
  EXPECT_NE(second.id, first.id);
  EXPECT_EQ(model_probe::test_status(*runtime, first.id).error(), model_probe::kStatusGone);
  EXPECT_EQ(model_probe::cancel_test(*runtime, first.id).error(), model_probe::kCancelGone);
  EXPECT_EQ(model_probe::test_status(*runtime, "").error(), model_probe::kStatusGone);
}

TEST_F(FakeEngineProbe, NoTestStartsBesideARunMaintenanceOrTheShutdown) {
  open_scenario(json::object());
  // Gives back "started" if a test does begin, so that a wrong outcome shows up as a readable text
  // mismatch.
  auto refused = [&] {
    auto started = model_probe::test_model(runtime, probe_draft("http://127.0.0.1:9/v1"), options());
    return started ? std::string("started") : started.error();
  };
  runtime->memory_maintenance() = true;
  EXPECT_EQ(refused(), model_probe::kBusyMaintenance);
  EXPECT_EQ(model_probe::busy_reason(*runtime), std::string(model_probe::kBusyMaintenance));
  runtime->memory_maintenance() = false;
  {
    // The environment record is changed under its mutex, and the inner block releases it before
    // send runs.
    std::lock_guard lock(runtime->environment_mutex());
    runtime->environment_record().status = ExecutionEnvironmentState::ready;
  }
  runtime->set_research_data(std::make_shared<ReadyData>());
  auto sent = runtime->send(new_thread_request());
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(refused(), model_probe::kWaitForRun);
  // Ends the run in the store first; otherwise the refusal below could still come from the run and
  // not from the closing flag, since both give the same text.
  ASSERT_TRUE(runtime->with_store(
      [&](core::Store& store) { return core::finish_run(store, sent->id, core::RunStatus::cancelled, std::nullopt); }));
  runtime->set_closing();
  EXPECT_EQ(refused(), model_probe::kWaitForRun);
  EXPECT_FALSE(model_probe::test_status(*runtime, "").has_value());
}

// Calls run_session directly on a launched engine, without test_model, so the order of engine
// messages is fully set by the scenario.
TEST_F(FakeEngineProbe, AnErrorThatWillBeRetriedIsIgnoredAndAnyOtherFailsTheSession) {
  const json thread = {{"thread", {{"id", "thread-1"}}}, {"model", "test-model"}, {"modelProvider", "kestrova"}};
  // Has an id as well as a method, so it is a request from the engine that the session must
  // answer; 77 is what the log search looks for later.
  const json call = {{"jsonrpc", "2.0"},
                     {"id", 77},
                     {"method", "item/tool/call"},
                     {"params", {{"tool", "probe_echo"}, {"arguments", {{"value", "kestrova-probe"}}}}}};
  struct Case {
    std::string name;
    json error_params;
    bool passed;
  };
  // Only willRetry set to true lets the session go on. A missing member counts the same as false.
  const std::vector<Case> cases = {
      {"will retry", {{"willRetry", true}, {"error", {{"message", "reconnecting"}}}}, true},
      {"will not retry", {{"willRetry", false}}, false},
      {"no retry member", {{"error", {{"message", "refused"}}}}, false},
  };
  // The same resolved path goes into the skills/list reply and into run_session, so both name the
  // directory in identical text.
  const fs::path cwd = fs::canonical(dir.path()) / "probe-cwd";
  fs::create_directories(cwd);
  const json skills = {{"data", {{{"cwd", cwd.string()}, {"skills", json::array()}, {"errors", json::array()}}}}};
  for (const auto& c : cases) {
    // The error comes before the tool call, so a session that stops on it never answers the call.
    // The marker arrives in two pieces, "KESTROVA" and "_OK", which must be joined before it is
    // recognised.
    SCOPED_TRACE(c.name);
    json notes = json::array({fake_note("error", c.error_params), call,
                              fake_note("item/agentMessage/delta", {{"delta", "KESTROVA"}}),
                              fake_note("item/agentMessage/delta", {{"delta", "_OK"}}),
                              fake_note("turn/completed", {{"turn", {{"id", "turn-1"}, {"status", "completed"}}}})});
    open_scenario({{"rules", json::array({fake_rule("thread/start", json::array({{{"reply", thread}}})),
                                          fake_rule("skills/list", json::array({{{"reply", skills}}})),
                                          fake_rule("turn/start", fake_turn(notes))})}});
    // c refers to an element of the vector, so the pointer difference is its index and the cases
    // get engine-0, engine-1 and engine-2 as separate directories.
    codex::EngineLaunch launch(runtime->config().engine_program, dir.path() / ("engine-" + std::to_string(&c - cases.data())));
    launch.probe_mode = true;
    auto engine = loop.run(runtime_engines::launch(*runtime, launch));
    ASSERT_TRUE(engine) << engine.error();
    auto outcome = loop.run(model_probe::run_session(**engine, cwd));
    EXPECT_EQ(outcome.passed, c.passed) << outcome.message;
    EXPECT_EQ(outcome.message, c.passed ? model_probe::kPassed : model_probe::kProviderRefused);
    EXPECT_TRUE(loop.run((*engine)->shutdown()));
    // The tool call was answered with the fixed result (logged by the
    // engine once it has read all its input).
    bool answered = false;
    for (const auto& line : scenario_->received_lines()) {
      // All three texts must be on one line, so that the id, the echoed value and the content list
      // belong to the same answer.
      answered = answered || (line.find("\"id\":77") != std::string::npos && line.find("kestrova-probe") != std::string::npos &&
                              line.find("contentItems") != std::string::npos);
    }
    EXPECT_EQ(answered, c.passed);
    // The engine is released before the runtime it was launched from is torn down.
    engine->reset();
    // Closes this case's runtime so that the next open_scenario starts afresh. The framework calls
    // TearDown once more after the test, so it must bear being run twice in a row.
    TearDown();
  }
}

}  // namespace
}  // namespace kestrova::runtime
