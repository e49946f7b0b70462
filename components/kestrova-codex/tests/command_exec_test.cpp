// Terminal commands and the execution-environment check.

#include "kestrova/codex/command_exec.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "kestrova/base/base64.hpp"
#include "kestrova/codex/managed_versions.hpp"
#include "operations_fixture.hpp"

namespace kestrova::codex {
namespace {

using nlohmann::json;
using ops_testing::reply_rule;
namespace fs = std::filesystem;

// Tests here script the engine's answers by method name, run one operation to its end, and then
// compare the parameters that the scripted engine received with the exact JSON expected.
class CommandExecTest : public ops_testing::OperationsTest {};

TEST_F(CommandExecTest, ATerminalCommandWaitsBeyondTheRequestTimeout) {
  EngineSettings settings;
  settings.request_timeout = std::chrono::seconds(1);  // also the handshake's, so not too short
  // The reply comes after 1500 ms while the request timeout is 1000 ms, so the call can succeed
  // only if that timeout does not apply to terminal commands.
  auto engine = this->engine({{{"method", "command/exec"}, {"steps", {{{"sleep_ms", 1500}}, {{"reply", {{"exitCode", 0}}}}}}},
                              reply_rule("command/exec/write", json::object()),
                              reply_rule("command/exec/resize", json::object())},
                             settings);
  auto finished = run(terminal::exec(*engine, "term-1", {"/bin/bash", "-i"}, "/work", 120, 40));
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_EQ(*finished, (json{{"exitCode", 0}}));
  ASSERT_TRUE(run(terminal::write(*engine, "term-1", "ls\r")));
  ASSERT_TRUE(run(terminal::resize(*engine, "term-1", 80, 24)));
  // The whole parameter object is compared, so an added or dropped key fails the test. The
  // arguments 120 and 40 must arrive as columns and rows in that order, and both the output cap
  // and the engine's own timeout must be switched off.
  EXPECT_EQ(sent("command/exec"), (std::vector<json>{{{"command", {"/bin/bash", "-i"}},
                                                     {"cwd", "/work"},
                                                     {"disableOutputCap", true},
                                                     {"disableTimeout", true},
                                                     {"env", {{"TERM", "xterm-256color"}}},
                                                     {"processId", "term-1"},
                                                     {"sandboxPolicy", {{"type", "dangerFullAccess"}}},
                                                     {"size", {{"cols", 120}, {"rows", 40}}},
                                                     {"tty", true}}}));
  // Input travels as base64: the three bytes of "ls" and a carriage return become "bHMN".
  EXPECT_EQ(sent("command/exec/write"), (std::vector<json>{{{"deltaBase64", "bHMN"}, {"processId", "term-1"}}}));
  EXPECT_EQ(sent("command/exec/resize"),
            (std::vector<json>{{{"processId", "term-1"}, {"size", {{"cols", 80}, {"rows", 24}}}}}));
}

// The scripted engine exits instead of replying. As no request timeout ends a terminal command,
// the loss of the process has to end the wait, and with an error kind of its own.
TEST_F(CommandExecTest, ATerminalFailsWhenTheEngineGoesAway) {
  auto engine = this->engine({{{"method", "command/exec"}, {"steps", {{{"exit", 0}}}}}});
  auto ended = run(terminal::exec(*engine, "term-1", {"/bin/sh"}, "/work", 80, 24));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), AgentError::Kind::ProcessTerminated);
}

TEST_F(CommandExecTest, PathsThatAreNotUtf8AreNotSent) {
  auto engine = this->engine(json::array());
  // The byte 0xFF can never occur in UTF-8, so this path has no JSON string form.
  auto refused = run(terminal::exec(*engine, "term-1", {"/bin/sh"}, fs::path("/work/\xff"), 80, 24));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "path contains invalid UTF-8 characters");
  // The refusal happens before anything is sent, not through an error reply from the engine.
  EXPECT_TRUE(methods().empty());
}

// A delta is read only if the method is the terminal one and the process id matches. Anything
// else, broken base64 included, gives nullopt rather than an error, and escape sequences and line
// ends come through unchanged.
TEST(TerminalOutputTest, OnlyTheTerminalsOwnDeltasAreRead) {
  const json delta = {{"processId", "term-1"}, {"deltaBase64", base::base64_encode("\x1b[1mok\r\n")}};
  EXPECT_EQ(terminal::output_delta("term-1", "command/exec/outputDelta", delta), "\x1b[1mok\r\n");
  EXPECT_EQ(terminal::output_delta("term-2", "command/exec/outputDelta", delta), std::nullopt);
  EXPECT_EQ(terminal::output_delta("term-1", "item/commandExecution/outputDelta", delta), std::nullopt);
  EXPECT_EQ(terminal::output_delta("term-1", "command/exec/outputDelta",
                                   {{"processId", "term-1"}, {"deltaBase64", "not base64"}}),
            std::nullopt);
}

// Python answers first, then uv.
struct CheckCase {
  const char* name;
  json python;
  std::optional<json> uv;  // nullopt: no managed uv
  std::string error;       // empty: the check passes
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

class EnvironmentCheckTest : public ops_testing::OperationsTest,
                             public ::testing::WithParamInterface<CheckCase> {};

// Runs one row of the table: sets up the environment it describes, compares the outcome, then
// checks which probes were sent.
TEST_P(EnvironmentCheckTest, Outcome) {
  const CheckCase& c = GetParam();
  const fs::path work = scratch_.folder("work");
  ManagedResearchEnvironment environment;
  environment.execution_directory = work;
  environment.python = "/opt/research/python";
  if (c.uv) environment.uv = "/opt/research/uv";
  EngineSettings settings;
  settings.research_environment = environment;
  json rules = {reply_rule("command/exec", c.python, 1)};
  // Both probes use the same method, so the order of the rules decides which answer goes to which
  // probe; Python's rule has to come first.
  if (c.uv) rules.push_back(reply_rule("command/exec", *c.uv, 1));
  auto engine = this->engine(rules, settings);

  auto checked = run(execution::check_environment(*engine));
  if (c.error.empty()) {
    EXPECT_TRUE(checked) << checked.error().display();
  } else {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().display(), c.error);
  }
  auto probes = sent("command/exec");
  // Stops here when nothing was sent, as the next check reads the first element.
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes[0], (json{{"command", {"/opt/research/python", "--version"}},
                             {"cwd", work.string()},
                             {"sandboxPolicy", {{"type", "dangerFullAccess"}}},
                             {"timeoutMs", 10000}}));
  // Works out from the row whether the Python probe should pass. nlohmann::json treats 0.0 and 0
  // as equal, so the integer check is what makes the float row count as a failure.
  const bool python_passed = c.python.is_object() && c.python.contains("exitCode") && c.python["exitCode"] == 0 &&
                             c.python["exitCode"].is_number_integer();
  // uv is probed only after Python passed and only when a uv path is set. The "python fails" row
  // carries a good uv answer and still expects a single probe.
  EXPECT_EQ(probes.size(), python_passed && c.uv ? 2u : 1u);
  if (probes.size() == 2) {
    EXPECT_EQ(probes[1]["command"], (json{"/opt/research/uv", "--version"}));
  }
}

const std::string kPythonFailed = "配置错误：研究 Python 无法在执行环境中启动";
const std::string kUvMismatch = "配置错误：托管 uv 版本不匹配，请修复客户端运行环境";
// Taken from the managed version constant, so the rows below follow when that version changes.
const std::string kUv(managed_versions::kUv);

// For uv the rows fix how the version text is read: extra spaces, a trailing remark and a line
// break are accepted, while the version with a "0" appended, the version without the word "uv" in
// front, and a non-zero exit with the right text are all mismatches. So the version is matched as
// a whole word and not as a prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvironmentCheckTest,
    ::testing::Values(
        CheckCase{"python only", {{"exitCode", 0}}, std::nullopt, ""},
        CheckCase{"python fails", {{"exitCode", 1}, {"stdout", "Python 3.13"}}, json{{"exitCode", 0}}, kPythonFailed},
        CheckCase{"python float exit", {{"exitCode", 0.0}}, std::nullopt, kPythonFailed},
        CheckCase{"python no exit", {{"stdout", ""}}, std::nullopt, kPythonFailed},
        CheckCase{"uv with more text", {{"exitCode", 0}}, json{{"exitCode", 0}, {"stdout", "uv   " + kUv + " (abc 2025)\n"}}, ""},
        CheckCase{"uv with line break", {{"exitCode", 0}}, json{{"exitCode", 0}, {"stdout", "uv " + kUv + "\r\n"}}, ""},
        CheckCase{"uv other version", {{"exitCode", 0}}, json{{"exitCode", 0}, {"stdout", "uv " + kUv + "0"}}, kUvMismatch},
        CheckCase{"uv version alone", {{"exitCode", 0}}, json{{"exitCode", 0}, {"stdout", kUv}}, kUvMismatch},
        CheckCase{"uv stdout not text", {{"exitCode", 0}}, json{{"exitCode", 0}, {"stdout", 13}}, kUvMismatch},
        CheckCase{"uv exit 2", {{"exitCode", 0}}, json{{"exitCode", 2}, {"stdout", "uv " + kUv}}, kUvMismatch}),
    [](const auto& info) {
      std::string name = info.param.name;
      // Test names may hold only letters, digits and underscores, so "uv exit 2" becomes
      // "uv_exit_2". The cast is needed because isalnum is undefined for negative char values.
      for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// An error reply to the probe keeps its own code and message and is not turned into the text for a
// Python that cannot start.
TEST_F(CommandExecTest, AFailedProbeRequestIsTheChecksError) {
  ManagedResearchEnvironment environment;
  environment.execution_directory = scratch_.folder("work");
  environment.python = "/opt/research/python";
  EngineSettings settings;
  settings.research_environment = environment;
  auto engine = this->engine({{{"method", "command/exec"}, {"steps", {{{"error", {{"code", -32000}, {"message", "no"}}}}}}}},
                             settings);
  auto checked = run(execution::check_environment(*engine));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().display(), "agent protocol returned error -32000: no");
}

}  // namespace
}  // namespace kestrova::codex
