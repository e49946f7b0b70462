// The engine version: the one this program requires, and the versions whose
// conversations stay usable.

#include <gtest/gtest.h>

#include "engine_setup_fixture.hpp"
#include "kestrova/codex/engine_version.hpp"

namespace kestrova::codex {
namespace {

using nlohmann::json;

TEST(EngineVersion, UsableConversationVersions) {
  for (const char* version : {"codex-cli 0.153.4", "codex-cli 0.155.1", "codex-cli 0.160.0", "codex-cli 0.161.0",
                              "codex-cli 0.163.0", "codex-cli 0.164.0"}) {
    EXPECT_TRUE(check_engine_version(version)) << version;
  }
  // The accepted versions are a list and not a range: 0.162.0 is refused although 0.161.0 and
  // 0.163.0 pass. The text must also match exactly, so a trailing space, a lacking patch number or
  // a lacking program name is refused.
  for (const char* version : {"codex-cli 0.162.0", "codex-cli 0.164.0 ", "", "codex-cli 0.164", "0.164.0"}) {
    EXPECT_FALSE(check_engine_version(version)) << version;
  }
}

class VerifyEngineProgram : public testing::EngineSetupTest {
 protected:
  // Only the environment is taken from the launch context: the current one plus the variables that
  // point the fake engine at this scenario. The scenario object stays alive until run has
  // returned.
  EngineResult<void> verify(const json& scenario_json) {
    test_support::FakeEngineScenario scenario(scenario_json);
    return run(verify_engine_program(test_support::fake_engine_path(), context(scenario.environment()).environment,
                                     std::chrono::seconds(10)));
  }
};

TEST_F(VerifyEngineProgram, AcceptsOnlyTheRequiredVersionOnStandardOutput) {
  const std::string refused = "配置错误：此适配器要求 codex-cli 0.164.0，请使用已验证的二进制";
  struct Case {
    json scenario;
    std::string error;  // empty: accepted
  };
  // Surrounding white space in the output is tolerated here, unlike in check_engine_version.
  // 0.155.1 is refused although its conversations stay usable, and the right text does not count
  // when it comes on standard error or with exit code 1.
  for (const Case& c : std::vector<Case>{
           {json::object(), ""},
           {{{"version", "codex-cli 0.164.0\n   "}}, ""},
           {{{"version", "codex-cli 0.155.1"}}, refused},
           {{{"version", "codex-cli 0.164.0-beta"}}, refused},
           {{{"commands", {{"--version", {{"stderr", "codex-cli 0.164.0\n"}}}}}}, refused},
           {{{"commands", {{"--version", {{"stdout", "codex-cli 0.164.0\n"}, {"exit", 1}}}}}}, refused},
       }) {
    // Names the scenario in any failure below, as all the refusals share one message.
    SCOPED_TRACE(c.scenario.dump());
    auto verified = verify(c.scenario);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << verified.error().display();
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().display(), c.error);
    }
  }
}

TEST_F(VerifyEngineProgram, StartFailureAndTimeOut) {
  auto missing = run(verify_engine_program(temp_.path() / "missing", platform::Environment::inherit(),
                                           std::chrono::seconds(10)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AgentError::Kind::Spawn);
  // Only the prefix is compared, which leaves the reason that follows it open.
  EXPECT_TRUE(missing.error().display().starts_with("failed to start agent engine: ")) << missing.error().display();

  // exec puts sleep in the shell's place, so there is one process to end and no child that
  // outlives the script. Its 30 seconds are far beyond the 200 ms limit.
  const auto slow = testing::write_script(temp_.path() / "slow", "exec sleep 30");
  auto timed_out = run(verify_engine_program(slow, platform::Environment::inherit(), std::chrono::milliseconds(200)));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().display(), "agent request binary/version timed out");
}

}  // namespace
}  // namespace kestrova::codex
