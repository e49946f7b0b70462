// Thread start, resume, fork, read and revert: their exact parameters, how
// their answers are read, and the research environment's directory rule.

#include <gtest/gtest.h>

#include "kestrova/codex/engine.hpp"
#include "operations_fixture.hpp"

namespace kestrova::codex {
namespace {

using nlohmann::json;
using ops_testing::reply_rule;
using ops_testing::thread_result;
namespace fs = std::filesystem;

class ThreadOpsTest : public ops_testing::OperationsTest {
 protected:
  // Fixed answers: start and resume report t1 and fork reports t2, so a fork's record can be told
  // from its source's.
  json rules() {
    return {reply_rule("thread/start", thread_result("t1")), reply_rule("thread/resume", thread_result("t1")),
            reply_rule("thread/fork", thread_result("t2")), reply_rule("thread/read", {{"thread", {{"turns", 1}}}}),
            reply_rule("thread/revert", json())};
  }

  // Runs start, resume and fork of "t1" on an engine with `settings`.
  void bind_each_way(EngineSettings settings) {
    // this-> is needed because the new variable hides the member function of the same name, even
    // inside its own initialiser.
    auto engine = this->engine(rules(), std::move(settings));
    const ThreadOptions options{work_, "base text", "runtime text"};
    // A failed ASSERT leaves this helper but not the calling test, which then goes on to look at
    // requests that were not sent; sent(...).at(0) throws in that case.
    ASSERT_TRUE(run(engine->thread_start(options)));
    ASSERT_TRUE(run(engine->thread_resume("t1", options)));
    ASSERT_TRUE(run(engine->thread_fork("t1", options)));
  }

  const fs::path work_ = scratch_.folder("work");
};

TEST_F(ThreadOpsTest, PlainEngineParams) {
  bind_each_way({});
  // "runtime text" is expected in none of the three requests and developerInstructions stays
  // empty: the runtime context is kept by the engine object and goes out with the turns.
  const json common = {{"approvalPolicy", "never"},
                       {"baseInstructions", "base text"},
                       {"cwd", work_.string()},
                       {"developerInstructions", ""},
                       {"sandbox", "read-only"}};
  json start = common;
  start["ephemeral"] = false;
  json resume = common;
  resume["threadId"] = "t1";
  // Copied from start after ephemeral was set, since a fork carries that key and a resume does
  // not. Comparing whole lists also catches a second request or an extra key such as model.
  json fork = start;
  fork["threadId"] = "t1";
  EXPECT_EQ(sent("thread/start"), (std::vector<json>{start}));
  EXPECT_EQ(sent("thread/resume"), (std::vector<json>{resume}));
  EXPECT_EQ(sent("thread/fork"), (std::vector<json>{fork}));
  EXPECT_TRUE(sent("command/exec").empty());  // no research environment to check
}

TEST_F(ThreadOpsTest, ProbeModeWithAModel) {
  EngineSettings settings;
  settings.model = "gpt-test";
  settings.probe_mode = true;
  bind_each_way(settings);
  const json probe_tool = {
      {"description", "Echo a fixed test value without side effects"},
      {"inputSchema",
       {{"additionalProperties", false},
        {"properties", {{"value", {{"enum", {"kestrova-probe"}}, {"type", "string"}}}}},
        {"required", {"value"}},
        {"type", "object"}}},
      {"name", "probe_echo"},
      {"type", "function"}};
  const json start = sent("thread/start").at(0);
  // ephemeral follows probe_mode for start and fork; resume leaves the key out in either mode.
  EXPECT_EQ(start["ephemeral"], true);
  EXPECT_EQ(start["dynamicTools"], (json::array({probe_tool})));
  EXPECT_EQ(start["model"], "gpt-test");
  EXPECT_EQ(start["modelProvider"], "kestrova");
  const json resume = sent("thread/resume").at(0);
  EXPECT_FALSE(resume.contains("ephemeral"));
  EXPECT_EQ(resume["dynamicTools"], (json::array({probe_tool})));
  const json fork = sent("thread/fork").at(0);
  EXPECT_EQ(fork["ephemeral"], true);
  EXPECT_EQ(fork["dynamicTools"], (json::array({probe_tool})));
  EXPECT_EQ(fork["threadId"], "t1");
}

TEST_F(ThreadOpsTest, ForkRecordsTheNewThreadAndKeepsTheSource) {
  auto engine = this->engine(rules());
  ASSERT_TRUE(run(engine->thread_start({work_, "b", "source context"})));
  ASSERT_TRUE(run(engine->thread_fork("t1", {work_ / ".", "b", "fork context"})));
  EXPECT_EQ(engine->thread_tables().runtime_context("t1"), "source context");
  EXPECT_EQ(engine->thread_tables().runtime_context("t2"), "fork context");
  // The path is kept as the caller spelled it: paths are compared as written, so work_ / "." is
  // not equal to work_.
  EXPECT_EQ(engine->thread_tables().workspace("t2"), work_ / ".");
}

TEST_F(ThreadOpsTest, ReadAndRevert) {
  auto engine = this->engine(rules());
  auto read = run(engine->thread_read("t1"));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, (json{{"thread", {{"turns", 1}}}}));
  EXPECT_TRUE(run(engine->thread_revert("t1", "turn-3")));
  EXPECT_EQ(sent("thread/read"), (std::vector<json>{{{"includeTurns", true}, {"threadId", "t1"}}}));
  EXPECT_EQ(sent("thread/revert"), (std::vector<json>{{{"beforeTurnId", "turn-3"}, {"threadId", "t1"}}}));
}

TEST_F(ThreadOpsTest, UnreadableAnswersRecordNothing) {
  // An answer with nothing in it is reported for its thread ID. An ID of the wrong type (7) counts
  // as missing, and so do a null model and a result that is a bare string instead of an object.
  struct Case {
    json result;
    std::string error;
  } cases[] = {
      {{{"thread", {{"id", 7}}}, {"model", "m"}, {"modelProvider", "p"}}, "missing thread ID"},
      {json::object(), "missing thread ID"},
      {"thread", "missing thread ID"},
      {{{"thread", {{"id", "t9"}}}, {"model", nullptr}, {"modelProvider", "p"}}, "missing effective model"},
      {{{"thread", {{"id", "t9"}}}, {"model", "m"}}, "missing effective provider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.dump());
    auto engine = this->engine({reply_rule("thread/start", c.result)});
    auto thread = run(engine->thread_start({work_, "", ""}));
    ASSERT_FALSE(thread);
    EXPECT_EQ(thread.error().display(), "agent protocol response was invalid: " + c.error);
    // The last two answers do carry a good ID, t9, so this shows that the record is not written
    // until model and provider have been read as well.
    EXPECT_EQ(engine->thread_tables().workspace("t9"), std::nullopt);
  }
}

TEST_F(ThreadOpsTest, NotInitializedSendsNothing) {
  test_support::FakeEngineScenario scenario(json::object());
  auto engine = start_fake(scenario);
  EXPECT_EQ(run(engine->thread_read("t1")).error().kind(), AgentError::Kind::NotInitialized);
  EXPECT_EQ(run(engine->thread_start({work_, "", ""})).error().kind(), AgentError::Kind::NotInitialized);
  // Shutdown comes before the look at the lines, so the list is final and shows that shutdown sent
  // nothing either.
  ASSERT_TRUE(run(engine->shutdown()));
  EXPECT_TRUE(scenario.received_lines().empty());
}

class ResearchThreadTest : public ThreadOpsTest {
 protected:
  // The execution directory is work_, so the cwd of a thread has to resolve to that folder.
  EngineSettings research_settings() {
    ManagedResearchEnvironment environment;
    environment.execution_directory = work_;
    environment.python = "/opt/research/python";
    EngineSettings settings;
    settings.research_environment = environment;
    return settings;
  }
  json research_rules() {
    // Start and resume run the environment check through command/exec first; exit code 0 lets it
    // pass.
    json all = rules();
    all.push_back(reply_rule("command/exec", {{"exitCode", 0}}));
    return all;
  }
};

TEST_F(ResearchThreadTest, ACwdThroughALinkIsSentInItsCanonicalForm) {
  fs::create_directory_symlink(work_, scratch_.path() / "link");
  auto engine = this->engine(research_rules(), research_settings());
  ASSERT_TRUE(run(engine->thread_start({scratch_.path() / "link", "", ""})));
  ASSERT_TRUE(run(engine->thread_resume("t1", {scratch_.path() / "link", "", ""})));
  EXPECT_EQ(methods(), (std::vector<std::string>{"command/exec", "thread/start", "command/exec", "thread/resume"}));
  for (const json& params : {sent("thread/start").at(0), sent("thread/resume").at(0)}) {
    EXPECT_EQ(params["cwd"], work_.string());
    EXPECT_EQ(params["sandbox"], "danger-full-access");
  }
  // The fork does not check the environment again.
  ASSERT_TRUE(run(engine->thread_fork("t1", {work_, "", ""})));
  // Two checks came from start and resume, so the fork added none.
  EXPECT_EQ(sent("command/exec").size(), 2u);
}

TEST_F(ResearchThreadTest, ACwdElsewhereIsRefusedBeforeTheThreadRequest) {
  const fs::path elsewhere = scratch_.folder("elsewhere");
  auto engine = this->engine(research_rules(), research_settings());
  auto refused = run(engine->thread_start({elsewhere, "", ""}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "配置错误：会话目录与执行权限目录不一致");
  // A folder that does not exist cannot be brought into canonical form, so this is a file system
  // failure and not the mismatch error above.
  auto missing = run(engine->thread_fork("t1", {scratch_.path() / "missing", "", ""}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AgentError::Kind::Transport);
  // The one command/exec belongs to thread_start, as a fork runs none: the environment check
  // passes first, then the directory is compared, and no thread request goes out in either call.
  EXPECT_EQ(methods(), (std::vector<std::string>{"command/exec"}));
}

}  // namespace
}  // namespace kestrova::codex
