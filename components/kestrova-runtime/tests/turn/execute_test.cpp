// The turn: its session prompt, the binding of the conversation to its
// engine thread, the turn start and the loop, on the scripted fake engine
// (and on the real engine through a gateway to a scripted provider).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "../conversation/conversation_testing.hpp"
#include "../profiles/runtime_testing.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/followups.hpp"
#include "kestrova/core/run_continuation.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/conversation/continuation.hpp"
#include "kestrova/runtime/studio/studio_context.hpp"
#include "kestrova/runtime/conversation/followups.hpp"
#include "kestrova/runtime/conversation/questions.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"
#include "kestrova/runtime/projects/projects.hpp"
#include "kestrova/runtime/turn/execute.hpp"
#include "kestrova/runtime/conversation/role_text.hpp"
#include "kestrova/test_support/fake_engine.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using execute::TurnOutcome;

// A negative `times` leaves the key out of the rule, while 0 is still written. The nested braces
// around the reply make `steps` an array holding one object, the shape to which other steps can be
// added.
json reply_rule(std::string method, json result, int times = -1) {
  json rule = {{"method", std::move(method)}, {"steps", {{{"reply", std::move(result)}}}}};
  if (times >= 0) rule["times"] = times;
  return rule;
}

// The fixture holds one current run, and the helpers below read `run` at the moment they are
// called. A test that queues another run must assign it before it builds rules, binds a thread or
// reads text back, or the helper works on the earlier run's thread and profile.
class ExecuteTest : public conversation_testing::ConversationTest {
 protected:
  ExecuteTest() {
    // The launch context keeps the address of `workers_`, a member of this fixture, so it must not
    // be used once the fixture is gone. The constructor body runs after the members are built, so
    // both the loop and the pool exist here.
    auto context = std::make_shared<codex::LaunchContext>(codex::LaunchContext{loop_.executor(), &workers_});
    runtime->set_launch_context(context);
    run = queued(request(std::nullopt, "回测一下"));
  }

  // A skills/list answer with an empty catalog of the asked folder.
  static json skills_rule() {
    json catalog = json::object();
    catalog["cwd"] = "";
    catalog["skills"] = json::array();
    catalog["errors"] = json::array();
    json step = json::object();
    step["reply"] = json::object();
    step["reply"]["data"] = json::array();
    step["reply"]["data"].push_back(catalog);
    step["params_into"] = json::object();
    // The key is a JSON pointer into the reply and the value is one into the request's params. The
    // first folder the request lists is thus copied into the catalog's `cwd`, so one rule answers
    // for whichever folder the turn uses.
    step["params_into"]["/data/0/cwd"] = "/cwds/0";
    json rule = json::object();
    rule["method"] = "skills/list";
    rule["steps"] = json::array();
    rule["steps"].push_back(step);
    return rule;
  }

  // A "turn/steer" rule that accepts into the expected turn, after `before`.
  static json steer_rule(json before = json::array(), int times = -1) {
    // The reply is appended after the steps in `before`, so whatever they send reaches the runtime
    // while its steer request is still unanswered. `before` is taken by value, so the caller's
    // array stays as it was.
    json step = json::object();
    step["reply"] = json::object();
    step["params_into"] = json::object();
    step["params_into"]["/turnId"] = "/expectedTurnId";
    before.push_back(step);
    json rule = json::object();
    rule["method"] = "turn/steer";
    rule["steps"] = std::move(before);
    if (times >= 0) rule["times"] = times;
    return rule;
  }

  // The profile the start-up model gives: the engine must report it.
  json thread_result(const std::string& id) const {
    // A different model here makes the turn fail with a mismatch error, so a test that wants
    // another model must overwrite the field in the result.
    return {{"thread", {{"id", id}}}, {"model", run.profile.model}, {"modelProvider", run.profile.provider}};
  }

  // Rules for the handshake's skill context and a thread start or resume.
  json base_rules(const std::string& engine_thread = "engine-thread-1") const {
    // Start and resume answer with the same engine thread, so a test tells the two paths apart by
    // the requests received, not by the thread id. There is no "turn/start" rule here; the caller
    // adds its own.
    return json::array({reply_rule("skills/extraRoots/set", json::object()),
                        skills_rule(),
                        reply_rule("thread/start", thread_result(engine_thread)),
                        reply_rule("thread/resume", thread_result(engine_thread))});
  }

  // Notifications of the engine's turn `turn` of thread `thread`.
  static json note(std::string method, json params, const std::string& thread = "engine-thread-1",
                   const std::string& turn = "engine-turn-1") {
    // Both ids are written over whatever `params` already holds. To send a notification for
    // another thread or turn, pass the ids as arguments and not inside `params`.
    params["threadId"] = thread;
    params["turnId"] = turn;
    return {{"send", {{"method", std::move(method)}, {"params", std::move(params)}}}};
  }
  // The answer to "turn/start" goes out first and the steps of `after` follow it, so the runtime
  // knows the turn id before the turn's notifications arrive. With no `after` the turn opens and
  // never ends, which the cancel tests rely on.
  static json answer_turn(json after = json::array(), const std::string& turn = "engine-turn-1") {
    json steps = json::array({{{"reply", {{"turn", {{"id", turn}, {"status", "inProgress"}}}}}}});
    for (auto& step : after) steps.push_back(step);
    return {{"method", "turn/start"}, {"steps", steps}};
  }
  // The completed item repeats the joined deltas. Code that appended the final text to the
  // streamed text would store the answer twice, and a comparison with the plain sum would show it.
  // The ids match the defaults of `note` and `answer_turn`.
  static json streamed_answer(const std::string& first, const std::string& second = "") {
    return json::array({
        note("item/started", {{"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", ""}}}}),
        note("item/agentMessage/delta", {{"itemId", "m1"}, {"delta", first}}),
        note("item/agentMessage/delta", {{"itemId", "m1"}, {"delta", second}}),
        note("item/completed", {{"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", first + second}}}}),
        note("turn/completed", {{"turn", {{"id", "engine-turn-1"}, {"status", "completed"}}}}),
    });
  }

  std::shared_ptr<codex::AgentEngine> start_engine(const test_support::FakeEngineScenario& scenario,
                                                   codex::EngineSettings settings = {}) {
    codex::EngineCommand command;
    command.program = test_support::fake_engine_path();
    command.args = {"app-server"};
    // The scenario travels to the child process in its environment, so the variables have to be
    // set before the engine starts.
    for (const auto& [name, value] : scenario.environment()) command.environment.set(name, value);
    auto engine = codex::CodexEngine::start(loop_.executor(), std::move(command), std::move(settings));
    // A throw is used because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one. gtest reports the exception as a failure of the running test.
    if (!engine) throw std::runtime_error(engine.error().display());
    return *engine;
  }

  // Runs one whole turn and blocks until it ends. The run is loaded from the store again, so
  // changes a test made there, such as a requested cancel, are seen even though `run` still holds
  // the older copy. A failed turn comes back as a value, so the engine is shut down in that case
  // too, before the test reads the scenario's log.
  TextResult<TurnOutcome> turn(const test_support::FakeEngineScenario& scenario) {
    // The turn's folder is created beforehand. If no folder can be named, nothing is created and
    // the turn still runs, so the error a test sees is the turn's own.
    if (auto cwd = continuation::turn_directory(*runtime, run)) fs::create_directories(*cwd);
    auto engine = start_engine(scenario);
    auto result = loop_.run(execute::run_turn(runtime, load_run(run.id), engine));
    loop_.run(engine->shutdown());
    return result;
  }

  // Stores a binding for the thread of the current `run`, as if an engine of `version` had served
  // it earlier. The next turn then takes the resume path and not the start path.
  void bind(std::string version, const std::string& engine_thread = "engine-thread-1") {
    store([&](core::Store& s) {
      conversation_testing::ok(core::bind_engine_thread(s, {run.thread_id, engine_thread, std::move(version), run.thread_id}));
    });
  }
  // Gives no value while the thread is unbound, so tests can compare it directly with an earlier
  // snapshot or check that nothing was stored.
  std::optional<core::EngineBinding> binding() {
    return store([&](core::Store& s) { return conversation_testing::ok(core::engine_binding(s.connection(), run.thread_id)); });
  }

  static std::vector<json> received(const test_support::FakeEngineScenario& scenario, std::string_view method) {
    std::vector<json> found;
    for (const auto& line : scenario.received_lines()) {
      // With exceptions turned off, a line that is not complete JSON parses to a discarded value,
      // which is no object and is skipped. This matters where a test polls the log while the
      // engine is still writing it.
      json message = json::parse(line, nullptr, false);
      if (message.is_object() && message.value("method", "") == method) found.push_back(message);
    }
    return found;
  }
  static std::vector<json> replies(const test_support::FakeEngineScenario& scenario) {
    std::vector<json> found;
    for (const auto& line : scenario.received_lines()) {
      json message = json::parse(line, nullptr, false);
      // In JSON-RPC a request has both an id and a method, a notification has no id, and a reply
      // has an id but no method. The filter keeps replies with a result as well as those with an
      // error.
      if (message.is_object() && !message.contains("method") && message.contains("id")) found.push_back(message);
    }
    return found;
  }

  // When the run has no message item the result is empty text, so a test that expects an answer
  // fails on the comparison and shows what was missing.
  std::string assistant_text() {
    return store([&](core::Store& s) {
      return conversation_testing::ok(s.connection().query_optional(
                 "SELECT content FROM conversation_items WHERE run_id=?1 AND kind='message' ORDER BY sequence",
                 [](const core::Row& row) -> core::StoreResult<std::string> { return *row.text(0); }, run.id))
          .value_or("");
    });
  }

  // Counts over the whole store and not just one run. Tests pass "followup/" plus the follow-up's
  // id to prove that a delivered message was written once, or not at all.
  std::int64_t count_items(const std::string& source_id) {
    return store([&](core::Store& s) {
      return conversation_testing::ok(s.connection().query_optional(
                 "SELECT count(*) FROM conversation_items WHERE source_id=?1",
                 [](const core::Row& row) -> core::StoreResult<std::int64_t> { return *row.integer(0); }, source_id))
          .value_or(0);
    });
  }
  // How many revisions were published since `changes` was taken.
  static int published(base::Broadcast<std::uint64_t>::Receiver& changes) {
    // Drains what is already waiting and stops at the first empty receive. Alternative 0 of the
    // received variant is a revision; another alternative ends the count without being added.
    int count = 0;
    while (auto received = changes.try_recv()) {
      if (received->index() != 0) break;
      ++count;
    }
    return count;
  }

  runtime_testing::Loop loop_;
  // Declared after the loop, so the pool is destroyed first while the loop still exists.
  base::WorkerPool workers_{1};
  // The run the helpers act on. It starts as a queued run of a new thread, and tests replace it
  // freely.
  core::Run run;
};

// ---- The session prompt ------------------------------------------------

TEST_F(ExecuteTest, TheFixedTextsHaveTheirSizes) {
  // The sizes are bytes and not characters: a Chinese character takes three bytes in UTF-8. An
  // edit of a prompt text, even of its punctuation, is therefore likely to change a number here,
  // and the two must be updated together.
  EXPECT_EQ(execute::role_text().size(), 4677u);
  EXPECT_TRUE(execute::role_text().ends_with("刷新 @ 候选列表后即可选用。\n"));
  EXPECT_EQ(execute::kSessionEnvironment.size(), 488u);
  EXPECT_EQ(execute::kNoPython.size(), 73u);
  EXPECT_EQ(execute::kReconnectText.size(), 201u);
  EXPECT_EQ(execute::kRefusedNotice.size(), 99u);
}

TEST_F(ExecuteTest, TheDeveloperInstructionsOfAPlainRun) {
  ProfileConfig without_python = config();
  without_python.managed_python.reset();
  open(std::move(without_python));
  // The run is queued again after `open`, so that the identity compared below belongs to a run of
  // the newly opened runtime.
  run = queued(request(std::nullopt));
  auto text = execute::developer_instructions(*runtime, run);
  ASSERT_TRUE(text) << text.error();
  // The runtime holds a data service: the market-data paragraph stands before the identity.
  EXPECT_EQ(*text, std::string(execute::kNoPython) + "\n" + std::string(research_data::kPromptSection) +
                       "\n当前执行身份（JSON 数据）：{\"agentRunId\":\"" + run.id +
                       "\",\"threadId\":\"" + run.thread_id + "\"}");

  // With the managed Python the session environment stands first.
  open(config());
  // `run` is still the one queued before this second `open`, so the check stops at the heading of
  // the identity and leaves the ids out.
  auto with_python = execute::developer_instructions(*runtime, run);
  ASSERT_TRUE(with_python) << with_python.error();
  EXPECT_TRUE(with_python->starts_with(std::string(execute::kSessionEnvironment) + "\n" +
                                      std::string(research_data::kPromptSection) + "\n当前执行身份"));
}

TEST_F(ExecuteTest, TheIdentityIsJsonAndProjectFoldersReplaceTheSessionEnvironment) {
  core::Run odd = run;
  // The id is run"with\odd, holding a quote and a backslash. Pasted in unescaped it would break
  // the JSON that the agent reads; the expected text shows both characters escaped. Only this copy
  // carries the odd id, the stored run keeps its own.
  odd.id = "run\"with\\odd";
  auto text = execute::developer_instructions(*runtime, odd);
  ASSERT_TRUE(text) << text.error();
  EXPECT_TRUE(text->ends_with(R"({"agentRunId":"run\"with\\odd","threadId":")" + run.thread_id + "\"}")) << *text;

  const std::string section = projects::run_context_text({"/data/项目", "/data/other"});
  EXPECT_TRUE(section.starts_with("# 项目环境\n\n"));
  EXPECT_TRUE(section.ends_with("项目目录（JSON 路径数据，第一项为主要目录）：[\"/data/项目\",\"/data/other\"]"));
}

TEST_F(ExecuteTest, ASectionThatCannotBeBuiltEndsTheTurnBeforeAnyThreadRequest) {
  // A development source whose path is no text cannot be named to the agent.
  const fs::path research = core::storage_paths::research_dir(runtime->config().profile_dir);
  fs::create_directories(research / "state");
  std::ofstream(research / "state" / "active.json") << "{}";
  // The byte 0xFF occurs nowhere in valid UTF-8, so the file system can hold this folder while its
  // path cannot be turned into text.
  const fs::path unnamed = research / "source-\xff";
  fs::create_directories(unnamed);
  ProfileConfig development = config();
  development.research_source_path = unnamed;
  open(std::move(development));
  // The launch context is set again for the newly opened runtime because this test goes on to run
  // a turn. The tests above that only build the instructions do without it.
  runtime->set_launch_context(std::make_shared<codex::LaunchContext>(codex::LaunchContext{loop_.executor(), &workers_}));
  run = queued(request(std::nullopt));
  auto text = execute::developer_instructions(*runtime, run);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), core::kInvalidPathTextMessage);

  // Start and resume would both be answered here. That no such request arrives is therefore the
  // runtime's own doing: the instructions are built before the engine is asked for a thread, and
  // no binding is left behind.
  test_support::FakeEngineScenario scenario(json{{"rules", base_rules()}});
  auto outcome = turn(scenario);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(received(scenario, "thread/start").empty());
  EXPECT_TRUE(received(scenario, "thread/resume").empty());
  EXPECT_FALSE(binding());
}

// ---- Binding and turn start --------------------------------------------

TEST_F(ExecuteTest, AStreamedAnswerIsStoredAndTheRunSucceeds) {
  json rules = base_rules();
  rules.push_back(answer_turn(streamed_answer("回测结果：", "夏普比率 1.2。")));
  test_support::FakeEngineScenario scenario(json{{"rules", rules}});
  auto outcome = turn(scenario);
  ASSERT_TRUE(outcome) << outcome.error();
  // Success carries no error text. The two deltas and the completed item must together give one
  // stored answer, checked next.
  EXPECT_EQ(*outcome, (TurnOutcome{core::RunStatus::succeeded, std::nullopt}));
  EXPECT_EQ(assistant_text(), "回测结果：夏普比率 1.2。");
  // The version in the binding is the one the engine reported, and later turns use it to decide
  // whether the thread may be resumed.
  EXPECT_EQ(binding(), (core::EngineBinding{run.thread_id, "engine-thread-1", "codex-cli 0.164.0", run.thread_id}));
  EXPECT_EQ(load_run(run.id).status, core::RunStatus::running);  // the runner stores the end

  const auto started = received(scenario, "thread/start");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["params"]["baseInstructions"], std::string(execute::role_text()));
  const auto turns = received(scenario, "turn/start");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["params"]["input"][0]["text"], "回测一下");
}

TEST_F(ExecuteTest, AnOlderAcceptedBindingIsResumedAndUpgraded) {
  // Version 0.163.0 is accepted for a resume, while the refusal test below shows 0.150.0 being
  // turned away. After the resume the binding keeps its engine thread and takes the running
  // engine's version.
  bind("codex-cli 0.163.0");
  json rules = base_rules();
  rules.push_back(answer_turn(streamed_answer("好")));
  test_support::FakeEngineScenario scenario(json{{"rules", rules}});
  auto outcome = turn(scenario);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(received(scenario, "thread/resume").size(), 1u);
  EXPECT_TRUE(received(scenario, "thread/start").empty());
  EXPECT_EQ(binding(), (core::EngineBinding{run.thread_id, "engine-thread-1", "codex-cli 0.164.0", run.thread_id}));
}

TEST_F(ExecuteTest, RefusalsBeforeTheTurnStarts) {
  // Each case breaks one condition. With a stored version the turn resumes the bound
  // engine-thread-1; without one it starts a new thread.
  struct Case {
    const char* name;
    std::optional<std::string> version;  // the binding stored before
    std::string answered_thread;         // the engine's thread id
    std::string model;                   // the engine's model
    std::string error;
  };
  const Case cases[] = {
      {"an unknown version", "codex-cli 0.150.0", "engine-thread-1", "", "历史引擎版本不同，请新建会话"},
      {"another thread resumed", "codex-cli 0.164.0", "engine-thread-2", "", "引擎未恢复原会话，请新建会话"},
      {"another model", std::nullopt, "engine-thread-1", "other-model", "实际模型与本次配置不一致"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A request without a thread id opens a new thread, so a binding stored for one case cannot
    // reach the next.
    run = queued(request(std::nullopt, "回测一下"));
    if (c.version) bind(*c.version);
    json thread = thread_result(c.answered_thread);
    if (!c.model.empty()) thread["model"] = c.model;
    // "turn/start" has a working rule as well. A turn that wrongly went ahead would be answered
    // and show up in the log, so the empty list below means the runtime stopped by itself.
    json rules = json::array({reply_rule("skills/extraRoots/set", json::object()),
                              skills_rule(),
                              reply_rule("thread/start", thread), reply_rule("thread/resume", thread),
                              answer_turn()});
    test_support::FakeEngineScenario scenario(json{{"rules", rules}});
    // The snapshot covers both situations: a refused resume must leave the old binding untouched,
    // and a refused new thread must not be bound at all, so the unbound case stays unbound.
    const auto before = binding();
    auto outcome = turn(scenario);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(binding(), before);
    EXPECT_TRUE(received(scenario, "turn/start").empty());
    // The version is judged from the stored binding alone, before a resume is sent. The other
    // refusals need the engine's answer first.
    if (c.version == "codex-cli 0.150.0") {
      EXPECT_TRUE(received(scenario, "thread/resume").empty());
    }
  }
}

// A first turn killed with its program leaves the thread bound to an engine thread the engine
// kept nothing of: while nothing of the thread was answered, the next turn starts a new one.
TEST_F(ExecuteTest, ABindingTheEngineKeptNothingOfIsReplacedOnlyWhileNothingWasAnswered) {
  // The message names engine-thread-0, the thread bound below. The third case uses the same code
  // and wording but names engine-thread-9, which shows that the id in the message must match the
  // binding before it may be replaced.
  const json no_rollout = {{"code", -32600}, {"message", "no rollout found for thread id engine-thread-0"}};
  struct Case {
    const char* name;
    core::RunStatus earlier;  // the end of the thread's earlier run
    json resume_error;
    bool replaced;
  };
  const Case cases[] = {
      {"an earlier turn killed", core::RunStatus::interrupted, no_rollout, true},
      {"an earlier answer", core::RunStatus::succeeded, no_rollout, false},
      {"another failure of the resume", core::RunStatus::interrupted,
       {{"code", -32600}, {"message", "no rollout found for thread id engine-thread-9"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Run earlier = queued(request(std::nullopt, "回测一下"));
    // `bind` works on the thread of `run`, so the earlier run has to be the current one at this
    // point. The later run joins the same thread and finds this binding.
    run = earlier;
    bind("codex-cli 0.164.0", "engine-thread-0");
    // The engine turn is recorded before the run is finished, so the earlier run counts as one
    // that had reached the engine. Its final status is then the difference between the first two
    // cases: interrupted allows a new engine thread, succeeded forbids it, since an answer's
    // context would be lost.
    store([&](core::Store& s) {
      conversation_testing::ok(core::record_run_turn(s, earlier.id, "engine-turn-0"));
      conversation_testing::ok(core::finish_run(s, earlier.id, c.earlier, std::nullopt));
    });
    run = queued(request(earlier.thread_id, "再回测一下"));
    // The rules are spelled out because the resume must fail here. A new thread would be called
    // engine-thread-1, which tells a replaced binding from the kept engine-thread-0.
    json rules = json::array({reply_rule("skills/extraRoots/set", json::object()), skills_rule(),
                              reply_rule("thread/start", thread_result("engine-thread-1")),
                              {{"method", "thread/resume"}, {"steps", {{{"error", c.resume_error}}}}},
                              answer_turn(streamed_answer("好"))});
    test_support::FakeEngineScenario scenario(json{{"rules", rules}});
    auto outcome = turn(scenario);
    if (c.replaced) {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(binding()->engine_thread_id, "engine-thread-1");
      EXPECT_EQ(received(scenario, "thread/start").size(), 1u);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_TRUE(outcome.error().starts_with(execute::kResumeFailed)) << outcome.error();
      EXPECT_EQ(binding()->engine_thread_id, "engine-thread-0");
      EXPECT_TRUE(received(scenario, "thread/start").empty());
    }
  }
}

TEST_F(ExecuteTest, ACancellingRunStartsNoEngineTurn) {
  // A run that already reached the engine and is being stopped.
  bind("codex-cli 0.164.0");
  store([&](core::Store& s) {
    conversation_testing::ok(core::record_run_turn(s, run.id, "engine-turn-0"));
    conversation_testing::ok(core::request_cancel_run(s, run.id));
  });
  // Guards the set-up: the turn has to meet the run in the cancelling state, or the outcome below
  // would prove nothing.
  ASSERT_EQ(load_run(run.id).status, core::RunStatus::cancelling);
  json rules = base_rules();
  rules.push_back(answer_turn());
  test_support::FakeEngineScenario scenario(json{{"rules", rules}});
  auto outcome = turn(scenario);
  ASSERT_TRUE(outcome) << outcome.error();
  // A stop found before the turn starts is an ordinary outcome and no error, and the engine is
  // never asked to start a turn.
  EXPECT_EQ(*outcome, (TurnOutcome{core::RunStatus::cancelled, std::nullopt}));
  EXPECT_TRUE(received(scenario, "turn/start").empty());
}

TEST_F(ExecuteTest, ARunThatEndedDuringTheTurnStartInterruptsTheTurnOnce) {
  json rules = base_rules();
  rules.push_back(answer_turn());
  rules.push_back(reply_rule("turn/interrupt", json::object()));
  // The run is stopped while the engine answers "turn/start".
  rules.back()["method"] = "turn/interrupt";
  json start = answer_turn();
  // The engine waits 300 ms before it answers "turn/start". In that gap the request is already
  // logged but the runtime has no turn id yet, and the cancel is meant to land there.
  start["steps"].insert(start["steps"].begin(), json{{"sleep_ms", 300}});
  // The four base rules and the two added ones make six, so size minus two is index 4, the
  // "turn/start" rule. The slower version replaces it.
  rules[rules.size() - 2] = start;
  test_support::FakeEngineScenario scenario(json{{"rules", rules}});
  if (auto cwd = continuation::turn_directory(*runtime, run)) fs::create_directories(*cwd);
  auto engine = start_engine(scenario);
  // The turn runs on the loop and reports through a future, which leaves the test's thread free to
  // change the store halfway. The strand keeps the turn's handlers from running at the same time
  // as each other.
  auto pending = boost::asio::co_spawn(boost::asio::make_strand(loop_.executor()),
                                       execute::run_turn(runtime, load_run(run.id), engine), boost::asio::use_future);
  // Polls for at most 300 times 5 ms, about 1.5 s, until the engine has logged the request. The
  // polling step is much shorter than the engine's 300 ms pause, so the cancel has time to arrive
  // inside it.
  for (int i = 0; i < 300 && received(scenario, "turn/start").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  store([&](core::Store& s) { conversation_testing::ok(core::request_cancel_run(s, run.id)); });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto outcome = pending.get();
  loop_.run(engine->shutdown());
  ASSERT_TRUE(outcome) << outcome.error();
  // The engine never reports the end of its turn, yet the run ends as cancelled: once "turn/start"
  // is answered, the turn is interrupted and no confirmation is awaited. The next test shows the
  // other case, a stop during the loop.
  EXPECT_EQ(*outcome, (TurnOutcome{core::RunStatus::cancelled, std::nullopt}));
  EXPECT_EQ(received(scenario, "turn/interrupt").size(), 1u);
}

TEST_F(ExecuteTest, ACancelInterruptsOnceAndGivesUpAfterTheStopGrace) {
  json rules = base_rules();
  rules.push_back(answer_turn());
  rules.push_back(reply_rule("turn/interrupt", json::object()));  // but the turn never ends
  test_support::FakeEngineScenario scenario(json{{"rules", rules}});
  if (auto cwd = continuation::turn_directory(*runtime, run)) fs::create_directories(*cwd);
  auto engine = start_engine(scenario);
  auto pending = boost::asio::co_spawn(boost::asio::make_strand(loop_.executor()),
                                       execute::run_turn(runtime, load_run(run.id), engine), boost::asio::use_future);
  // Waits up to 2 s for the run to be stored as running, so that the cancel is noticed by the
  // turn's loop and not during its start.
  for (int i = 0; i < 400 && load_run(run.id).status != core::RunStatus::running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  store([&](core::Store& s) { conversation_testing::ok(core::request_cancel_run(s, run.id)); });
  // The bound must stay longer than the stop grace that the turn waits out, or the test would fail
  // before the turn gives up.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto outcome = pending.get();
  loop_.run(engine->shutdown());
  // Without the engine's confirmation the result is an error and not a cancelled outcome. The
  // interrupt is sent once and not repeated during the wait.
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "等待停止确认超时，已停止引擎");
  EXPECT_EQ(received(scenario, "turn/interrupt").size(), 1u);
}

TEST_F(ExecuteTest, AReconnectSendsTheReconnectTextAndRecordsAContinuation) {
  bind("codex-cli 0.164.0");
  // A recorded engine turn on a run that has not ended is what marks this as a reconnect; the
  // binding alone would just resume the thread for a first prompt.
  store([&](core::Store& s) { conversation_testing::ok(core::record_run_turn(s, run.id, "engine-turn-0")); });
  json rules = base_rules();
  rules.push_back(answer_turn(streamed_answer("继续完成")));
  test_support::FakeEngineScenario scenario(json{{"rules", rules}});
  auto outcome = turn(scenario);
  ASSERT_TRUE(outcome) << outcome.error();
  const auto turns = received(scenario, "turn/start");
  ASSERT_EQ(turns.size(), 1u);
  // One input entry means that the reconnect text stands in place of the prompt. Sending "回测一下"
  // again could make the agent redo work it had already begun.
  ASSERT_EQ(turns[0]["params"]["input"].size(), 1u);
  EXPECT_EQ(turns[0]["params"]["input"][0]["text"], std::string(execute::kReconnectText));
  auto current = store([&](core::Store& s) { return conversation_testing::ok(core::current_engine_turn(s.connection(), run.id)); });
  // The run's current engine turn moves from engine-turn-0 to the new engine-turn-1.
  EXPECT_EQ(current, std::optional<std::string>("engine-turn-1"));
}

// ---- The loop ------------------------------------------------------------

TEST_F(ExecuteTest, AnApprovalIsDeclinedAndTheCompletedTurnFails) {
  json rules = base_rules();
  // The pause between the request and the end of the turn gives the runtime time to send its
  // answer while the turn is still open.
  rules.push_back(answer_turn(json::array({
      {{"send", {{"id", "approve-1"}, {"method", "item/commandExecution/requestApproval"},
                 {"params", {{"threadId", "engine-thread-1"}, {"turnId", "engine-turn-1"}}}}}},
      {{"sleep_ms", 200}},
      note("turn/completed", {{"turn", {{"id", "engine-turn-1"}, {"status", "completed"}}}}),
  })));
  test_support::FakeEngineScenario scenario(json{{"rules", rules}});
  auto outcome = turn(scenario);
  ASSERT_TRUE(outcome) << outcome.error();
  // The engine itself reports the turn as completed. The declined approval turns that into a
  // failed run with a notice, so the user does not take unfinished work for a success.
  EXPECT_EQ(*outcome, (TurnOutcome{core::RunStatus::failed, std::string(execute::kRefusedNotice)}));
  const auto answers = replies(scenario);
  ASSERT_FALSE(answers.empty());
  // The reply must repeat the request's id exactly, here a string; the next test does the same
  // with a number.
  EXPECT_EQ(answers.back(), (json{{"id", "approve-1"}, {"result", {{"decision", "decline"}}}}));
}

TEST_F(ExecuteTest, AQuestionOfAnotherTurnIsDeclinedWithoutANotice) {
  json rules = base_rules();
  // The thread is the right one, but engine-turn-9 is not the turn being run. The question must
  // not reach the user, yet it needs a reply, because the engine waits for one.
  rules.push_back(answer_turn(json::array({
      {{"send", {{"id", 7}, {"method", "item/tool/requestUserInput"},
                 {"params", {{"threadId", "engine-thread-1"}, {"turnId", "engine-turn-9"}, {"itemId", "q"}}}}}},
      {{"sleep_ms", 200}},
      note("turn/completed", {{"turn", {{"id", "engine-turn-1"}, {"status", "completed"}}}}),
  })));
  test_support::FakeEngineScenario scenario(json{{"rules", rules}});
  auto outcome = turn(scenario);
  ASSERT_TRUE(outcome) << outcome.error();
  // Unlike a declined approval, this refusal leaves the outcome alone: the reply is a JSON-RPC
  // error and the run still succeeds.
  EXPECT_EQ(*outcome, (TurnOutcome{core::RunStatus::succeeded, std::nullopt}));
  const auto answers = replies(scenario);
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back()["id"], 7);
  EXPECT_TRUE(answers.back().contains("error"));
}

TEST_F(ExecuteTest, ASynchronousQuestionIsAnsweredOnceAndDeliveredWhenResolved) {
  json rules = base_rules();
  rules.push_back(answer_turn(json::array({
      {{"send", {{"id", "ask-1"}, {"method", "item/tool/requestUserInput"},
                 {"params", {{"threadId", "engine-thread-1"}, {"turnId", "engine-turn-1"}, {"itemId", "q1"},
                             {"questions", json::array({{{"id", "n1"}, {"question", "哪个市场？"}}})}}}}}},
  })));
  // These steps run when the runtime answers ask-1, so the turn can end only after the answer has
  // arrived. The resolved notice comes before the end of the turn, since it is what confirms the
  // delivery.
  rules.push_back({{"reply_to", "ask-1"},
                   {"steps", json::array({
                                 note("serverRequest/resolved", {{"requestId", "ask-1"}}),
                                 note("turn/completed", {{"turn", {{"id", "engine-turn-1"}, {"status", "completed"}}}}),
                             })}});
  test_support::FakeEngineScenario scenario(json{{"rules", rules}});
  if (auto cwd = continuation::turn_directory(*runtime, run)) fs::create_directories(*cwd);
  auto engine = start_engine(scenario);
  auto pending = boost::asio::co_spawn(boost::asio::make_strand(loop_.executor()),
                                       execute::run_turn(runtime, load_run(run.id), engine), boost::asio::use_future);
  std::string question;
  // Waits up to 4 s for the question to be stored. The call id is "user-input/" plus the engine's
  // item id q1, and the question's id is read from the stored result because answering needs the
  // stored id, not the engine's n1.
  for (int i = 0; i < 400 && question.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    question = store([&](core::Store& s) {
      return conversation_testing::ok(s.connection().query_optional(
                 "SELECT json_extract(result,'$.questions[0].id') FROM tool_calls WHERE call_id='user-input/q1'",
                 [](const core::Row& row) -> core::StoreResult<std::string> { return *row.text(0); }))
          .value_or("");
    });
  }
  ASSERT_FALSE(question.empty()) << "the question was not recorded";
  auto answered = questions::answer_question(*runtime, run.id, question, "A股");
  ASSERT_TRUE(answered) << answered.error();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto outcome = pending.get();
  loop_.run(engine->shutdown());
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, (TurnOutcome{core::RunStatus::succeeded, std::nullopt}));
  std::vector<json> answers;
  for (const auto& reply : replies(scenario)) {
    if (reply["id"] == "ask-1") answers.push_back(reply);
  }
  ASSERT_EQ(answers.size(), 1u);
  // The answer goes back under the engine's own question id n1, in a list, although the user
  // answered through the stored id.
  EXPECT_EQ(answers[0]["result"], json::parse(R"({"answers":{"n1":{"answers":["A股"]}}})"));
  // The question's id is also the id of a follow-up, whose status records that the engine took the
  // answer.
  auto stored = store([&](core::Store& s) { return conversation_testing::ok(core::load_followup(s.connection(), question)); });
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "delivered");
}

TEST_F(ExecuteTest, AnEngineExitMidTurnFlushesWhatArrived) {
  json rules = base_rules();
  // No completed item is ever sent, so the stored text can come from the delta alone. The short
  // pause lets the delta arrive before the process exits with code 1.
  rules.push_back(answer_turn(json::array({
      note("item/started", {{"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", ""}}}}),
      note("item/agentMessage/delta", {{"itemId", "m1"}, {"delta", "已经算到一半"}}),
      {{"sleep_ms", 100}},
      {{"exit", 1}},
  })));
  test_support::FakeEngineScenario scenario(json{{"rules", rules}});
  auto outcome = turn(scenario);
  // The turn fails, but the text received so far must have been written before the error is
  // returned.
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "模型连接中断，已保存收到的内容");
  EXPECT_EQ(assistant_text(), "已经算到一半");
}

TEST_F(ExecuteTest, ManyDeltasWithSteersAreStoredAsTheirConcatenation) {
  // Two steering follow-ups for the running turn.
  std::vector<std::string> ids;
  // Both follow-ups are stored before the turn starts, so they wait until the loop can steer the
  // engine. Their ids are kept in sending order, which is also the expected order of delivery.
  for (const char* prompt : {"第一条", "第二条"}) {
    core::FollowupRequest request = followup(run, core::FollowupMode::steer, prompt);
    ids.push_back(request.request.client_request_id);
    auto sent = followups::send_followup(*runtime, request);
    ASSERT_TRUE(sent) << sent.error();
  }
  // 10 000 deltas: 5000 after the start, 2500 with each steer; the engine
  // reports the first steer's user message before it answers it, and ends
  // the turn after the second.
  std::string expected;
  // Besides building the steps, each call appends its pieces to `expected`. The calls must
  // therefore stay in the order in which the engine streams them: 0 to 5000, then 7500, then
  // 10000. The pieces are the numbers themselves, so a lost, repeated or swapped delta changes the
  // text.
  auto deltas = [&](int from, int to) {
    json steps = json::array();
    for (int i = from; i < to; ++i) {
      const std::string piece = std::to_string(i) + ",";
      expected += piece;
      steps.push_back(note("item/agentMessage/delta", {{"itemId", "m1"}, {"delta", piece}}));
    }
    return steps;
  };
  json opening = json::array({note("item/started", {{"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", ""}}}})});
  for (auto& step : deltas(0, 5000)) opening.push_back(step);
  // The engine announces the first steer's message before it replies to the steer, so the runtime
  // learns of the same delivery twice. The count of stored items at the end checks that it is
  // written once.
  json first = json::array({note("item/started", {{"item", {{"type", "userMessage"}, {"id", "u1"}, {"clientId", ids[0]}}}})});
  for (auto& step : deltas(5000, 7500)) first.push_back(step);
  json second = deltas(7500, 10000);
  // Both steer rules are limited to one use, so the first steer takes the first rule and the
  // second falls through to this one.
  json ending = steer_rule(second, 1);
  // The pause after the reply leaves time for the second steer to be recorded as delivered before
  // the turn ends.
  ending["steps"].push_back({{"sleep_ms", 150}});
  ending["steps"].push_back(note("turn/completed", {{"turn", {{"id", "engine-turn-1"}, {"status", "completed"}}}}));

  json rules = base_rules();
  rules.push_back(answer_turn(opening));
  rules.push_back(steer_rule(first, 1));
  rules.push_back(ending);
  test_support::FakeEngineScenario scenario(json{{"rules", rules}});
  auto outcome = turn(scenario);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, (TurnOutcome{core::RunStatus::succeeded, std::nullopt}));
  EXPECT_EQ(assistant_text(), expected);
  const auto steers = received(scenario, "turn/steer");
  ASSERT_EQ(steers.size(), 2u);
  EXPECT_EQ(steers[0]["params"]["clientUserMessageId"], ids[0]);
  EXPECT_EQ(steers[1]["params"]["clientUserMessageId"], ids[1]);
  for (const auto& id : ids) {
    auto stored = store([&](core::Store& s) { return conversation_testing::ok(core::load_followup(s.connection(), id)); });
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, "delivered");
    EXPECT_EQ(count_items("followup/" + id), 1);
  }
}

// ---- Steer delivery ------------------------------------------------------

class SteerDelivery : public ExecuteTest {
 protected:
  // Tests the delivery step by itself, without the turn's loop. The base class has queued a run,
  // but steering needs one already under way, so a running run takes its place before the rules
  // are built.
  SteerDelivery() { run = running(); }

  // The rules of a steer scenario: the turn's thread resumes, then `steer`.
  json steer_rules(json steer) const {
    json rules = json::array();
    // The thread is resumed under a name made from the run's thread id. `deliver` uses the same
    // name, and the two must stay equal.
    rules.push_back(reply_rule("thread/resume", thread_result("engine-" + run.thread_id)));
    rules.push_back(skills_rule());
    rules.push_back(std::move(steer));
    return rules;
  }

  TextResult<> deliver(const test_support::FakeEngineScenario& scenario, codex::EngineSettings settings = {}) {
    auto engine = start_engine(scenario, std::move(settings));
    // The coroutine refers to the lambda object for its captures. That temporary lives until the
    // end of this full expression, and `run` blocks until the coroutine is done, so the captures
    // stay valid. Keeping the awaitable and running it in a later statement would leave them
    // dangling.
    auto result = loop_.run([&]() -> boost::asio::awaitable<TextResult<>> {
      // The handshake has to come first, then the resume, and only then the delivery. A failure of
      // either set-up step is returned like a failed delivery, so the tests' single check covers
      // all three.
      if (auto started = co_await engine->initialize(); !started) co_return std::unexpected(started.error().display());
      codex::ThreadOptions options;
      options.cwd = fs::temp_directory_path();
      if (auto resumed = co_await engine->thread_resume("engine-" + run.thread_id, std::move(options)); !resumed) {
        co_return std::unexpected(resumed.error().display());
      }
      co_return co_await followups::deliver_pending(engine, "engine-" + run.thread_id, "turn-" + run.id, runtime, run);
    }());
    loop_.run(engine->shutdown());
    return result;
  }
  // Returns the client request id, which is also the id under which the follow-up is stored. A
  // failed send is reported without stopping the test, as a function with a return value cannot
  // use ASSERT.
  std::string send(core::FollowupMode mode, const core::Run& anchor, std::string prompt = "再看一下") {
    core::FollowupRequest request = followup(anchor, mode, std::move(prompt));
    auto sent = followups::send_followup(*runtime, request);
    EXPECT_TRUE(sent) << sent.error();
    return request.request.client_request_id;
  }
  // The result is dereferenced unchecked, so the id must come from an earlier `send`.
  core::Followup stored(const std::string& id) {
    return *store([&](core::Store& s) { return conversation_testing::ok(core::load_followup(s.connection(), id)); });
  }
};

TEST_F(SteerDelivery, EngineRefusalsPauseAndLostAnswersStayUncertain) {
  const std::string refused = send(core::FollowupMode::steer, run);
  test_support::FakeEngineScenario refusing(
      json{{"rules", steer_rules({{"method", "turn/steer"},
                                  {"steps", json::array({{{"error", {{"code", -32600}, {"message", "no active turn"}}}}})}})}});
  // A refused steer is no failure of the delivery: the call succeeds and the refusal is kept on
  // the follow-up, with the engine's own message after the fixed prefix.
  ASSERT_TRUE(deliver(refusing));
  const core::Followup paused = stored(refused);
  EXPECT_EQ(paused.status, "paused");
  ASSERT_TRUE(paused.error);
  EXPECT_TRUE(paused.error->starts_with("引导未被接收，可继续排队：")) << *paused.error;
  EXPECT_NE(paused.error->find("no active turn"), std::string::npos);

  // The refused follow-up is paused and no longer pending, so it does not stand in the way of this
  // one.
  const std::string lost = send(core::FollowupMode::steer, run);
  // The engine sleeps for 3000 ms and sends no reply, while the request gives up after 1000 ms.
  // The runtime cannot know whether the message was taken, so the follow-up becomes uncertain and
  // not paused, and no conversation item is written for it.
  test_support::FakeEngineScenario silent(
      json{{"rules", steer_rules({{"method", "turn/steer"}, {"steps", json::array({{{"sleep_ms", 3000}}})}})}});
  // The bound covers the engine's start-up requests too: short, but with room
  // for a loaded machine.
  codex::EngineSettings quick;
  quick.request_timeout = std::chrono::milliseconds(1000);
  ASSERT_TRUE(deliver(silent, quick));
  const core::Followup uncertain = stored(lost);
  EXPECT_EQ(uncertain.status, "uncertain");
  ASSERT_TRUE(uncertain.error);
  EXPECT_TRUE(uncertain.error->starts_with("引导接收未确认，请先核对本轮回复：")) << *uncertain.error;
  EXPECT_EQ(count_items("followup/" + lost), 0);
}

TEST_F(SteerDelivery, OnlyTheOldestSteerOfThisRunIsClaimed) {
  const core::Run other = running();
  // The sending order matters: two older follow-ups come before the expected one. The first is
  // queued and not a steer, the second steers another run, so picking simply the oldest would
  // choose wrongly.
  const std::string queued_one = send(core::FollowupMode::queue, run, "排队");
  const std::string elsewhere = send(core::FollowupMode::steer, other, "别的执行");
  const std::string first = send(core::FollowupMode::steer, run, "第一条");
  const std::string second = send(core::FollowupMode::steer, run, "第二条");
  // The rule has no limit on its uses, so a second steer would also be accepted and logged. The
  // count of one below is thus the runtime's choice: one call delivers one follow-up, and "第二条"
  // stays pending.
  test_support::FakeEngineScenario scenario(json{{"rules", steer_rules(steer_rule())}});
  ASSERT_TRUE(deliver(scenario));
  const auto steers = received(scenario, "turn/steer");
  ASSERT_EQ(steers.size(), 1u);
  EXPECT_EQ(steers[0]["params"]["clientUserMessageId"], first);
  // The steer names the turn it is meant for, so an engine that has moved on to another turn can
  // refuse it.
  EXPECT_EQ(steers[0]["params"]["expectedTurnId"], "turn-" + run.id);
  EXPECT_EQ(stored(first).status, "delivered") << stored(first).error.value_or("");
  EXPECT_EQ(count_items("followup/" + first), 1);
  EXPECT_EQ(stored(second).status, "pending");
  EXPECT_EQ(stored(queued_one).status, "pending");
  EXPECT_EQ(stored(elsewhere).status, "pending");
}

TEST_F(SteerDelivery, NothingEligibleSendsAndWritesNothing) {
  send(core::FollowupMode::queue, run, "排队");
  test_support::FakeEngineScenario scenario(json{{"rules", steer_rules(steer_rule())}});
  // Subscribed after the follow-up was sent, so that its own revision is not counted. A count of
  // zero then shows that a delivery with nothing to do leaves the store unchanged and wakes no
  // listener.
  auto changes = subscribe_changes(*runtime);
  ASSERT_TRUE(deliver(scenario));
  EXPECT_TRUE(received(scenario, "turn/steer").empty());
  EXPECT_EQ(published(changes), 0);
}

}  // namespace
}  // namespace kestrova::runtime
