/*
 * Checks the fixture server at two levels. The first tests call respond in-process and compare
 * whole answers as exact text, so key order and wording are pinned as well as content. The later
 * ones start the real desktop program with pipes, feed it requests and look at its output and exit
 * code. Both levels clear the credential variables first, because a single one left in the
 * environment turns a valid tool call into a refusal.
 */
#include "kestrova/fixtures/fixture_server.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kestrova/base/json.hpp"
#include "kestrova/platform/process.hpp"

namespace kestrova::fixtures {
namespace {

// Must name the same variables as credential_environment_present; one missing here would let the
// developer's own environment change the expected answers.
constexpr const char* kCredentialVariables[] = {"KESTROVA_PROVIDER_API_KEY", "OPENAI_API_KEY", "CODEX_API_KEY",
                                                "CODEX_ACCESS_TOKEN"};

class FixtureServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This changes the environment of the whole test process and runs before each test of the
    // fixture, so no test depends on what an earlier one left set.
    for (const char* name : kCredentialVariables) ::unsetenv(name);
  }
};

// Turns the absence of an answer into plain text that is not JSON, so one table can hold answered
// and unanswered lines without confusing them.
std::string respond(const std::string& line) { return fixture_server::respond(line).value_or("no answer"); }

std::string error_line(const std::string& id, std::string_view message) {
  // The id is inserted as raw JSON, so a string id needs its own quotes and "[1]" stays an array.
  // The message is not escaped either and must hold no character that JSON would escape.
  return R"({"error":{"code":-32602,"message":")" + std::string(message) + R"("},"id":)" + id + R"(,"jsonrpc":"2.0"})";
}

TEST_F(FixtureServerTest, AnswersByMethod) {
  const std::string usage(fixture_server::kDataQueryUsage);
  // The tool-call rows each break one condition of an otherwise valid call: the number's type, its
  // value, an extra key, the tool name, or the params left out. All of them must give the same
  // usage error.
  const struct {
    std::string line;
    std::string expected;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"a","method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"id":"a","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"kestrova-mock-data","version":"0.1.0"}}})"},
      {R"({"id":1,"method":"prompts/list"})", R"({"id":1,"jsonrpc":"2.0","result":{"prompts":[]}})"},
      {R"({"id":1,"method":"resources/list"})", R"({"id":1,"jsonrpc":"2.0","result":{"resources":[]}})"},
      {R"({"id":1,"method":"resources/templates/list"})",
       R"({"id":1,"jsonrpc":"2.0","result":{"resourceTemplates":[]}})"},
      {R"({"id":[1],"method":"tools/delete"})", error_line("[1]", fixture_server::kUnsupportedMethod)},
      {R"({"id":2})", error_line("2", fixture_server::kUnsupportedMethod)},
      {R"({"id":2,"method":"PING"})", error_line("2", fixture_server::kUnsupportedMethod)},
      {R"({"method":"ping"})", "no answer"},
      {R"(not json)", "no answer"},
      {R"([1,2])", "no answer"},
      {R"({"id":3,"method":"tools/call","params":{"name":"data_query","arguments":{"symbol":"MOCK_ETF","window":5.0}}})",
       error_line("3", usage)},
      {R"({"id":3,"method":"tools/call","params":{"name":"data_query","arguments":{"symbol":"MOCK_ETF","window":"5"}}})",
       error_line("3", usage)},
      {R"({"id":3,"method":"tools/call","params":{"name":"data_query","arguments":{"symbol":"MOCK_ETF","window":4}}})",
       error_line("3", usage)},
      {R"({"id":3,"method":"tools/call","params":{"name":"data_query","arguments":{"symbol":"MOCK_ETF","window":5,"x":1}}})",
       error_line("3", usage)},
      {R"({"id":3,"method":"tools/call","params":{"name":"other","arguments":{"symbol":"MOCK_ETF","window":5}}})",
       error_line("3", usage)},
      {R"({"id":3,"method":"tools/call"})", error_line("3", usage)},
  };
  // The request is printed on a mismatch, since the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(respond(c.line), c.expected) << c.line;
}

TEST_F(FixtureServerTest, ListsTheDataQueryTool) {
  EXPECT_EQ(
      respond(R"({"id":1,"method":"tools/list"})"),
      R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"annotations":{"destructiveHint":false,"openWorldHint":false,"readOnlyHint":true},"description":"Return six SYNTHETIC share observations for MOCK_ETF over a five-trading-day change window. These are test fixtures, not real market data.","inputSchema":{"additionalProperties":false,"properties":{"symbol":{"enum":["MOCK_ETF"],"type":"string"},"window":{"enum":[5],"type":"integer"}},"required":["symbol","window"],"type":"object"},"name":"data_query"}]}})");
}

// The arguments stand in the reverse of the schema's order, which shows that the comparison
// ignores key order.
const std::string kValidCall =
    R"({"id":4,"method":"tools/call","params":{"name":"data_query","arguments":{"window":5,"symbol":"MOCK_ETF"}}})";

TEST_F(FixtureServerTest, DataQueryAnswersTheSyntheticRows) {
  const std::string record =
      R"({"credential_environment_present":false,"dataset":"fixture/etf_shares_v1","rows":[{"date":"2026-08-31","shares":1000000},{"date":"2026-09-01","shares":1020000},{"date":"2026-09-02","shares":1030000},{"date":"2026-09-03","shares":1060000},{"date":"2026-09-04","shares":1080000},{"date":"2026-09-07","shares":1100000}],"symbol":"MOCK_ETF","synthetic":true,"unit":"shares","window":5})";
  std::string text;
  // The record is expected twice in the answer: once quoted and escaped inside the text item, and
  // once as a plain object in structuredContent. Deriving the quoted form from the same string
  // keeps the two in step.
  base::json::append_quoted(text, record);
  EXPECT_EQ(respond(kValidCall), R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":)" + text +
                                     R"(,"type":"text"}],"isError":false,"structuredContent":)" + record + "}}");
}

TEST_F(FixtureServerTest, CredentialVariableEvenEmptyRefusesTheCall) {
  ::setenv("OPENAI_API_KEY", "", 1);
  // A non-fatal expectation lets the test go on to the unsetenv below even when the answer
  // differs.
  EXPECT_EQ(
      respond(kValidCall),
      R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"Credential environment unexpectedly reached the mock tool; execution refused.","type":"text"}],"isError":true}})");
  ::unsetenv("OPENAI_API_KEY");
}

// ---- the desktop program in its fixture mode ----------------------------

std::filesystem::path desktop_program() { return KESTROVA_DESKTOP_PROGRAM; }

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  // Ends at end of file or at a read error. End of file comes only once every write end of the
  // pipe is closed, normally when the child exits.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

struct Outcome {
  std::string output;
  // Stays empty when the program could not be started, so an expected code of 0 or 1 then fails
  // instead of matching by accident.
  std::optional<int> exit_code;
  bool input_taken = false;
};

// Runs the program once: all input is written, its pipe closed, the output drained and the exit
// awaited, in that order. The output is not read while input is being written, so the input must
// be small enough not to fill the pipes.
Outcome run_desktop(std::vector<std::string> args, const std::string& input, bool close_output = false) {
  platform::SpawnOptions options;
  options.program = desktop_program();
  options.args = std::move(args);
  for (const char* name : kCredentialVariables) options.environment.remove(name);
  // Without the fixture mode the desktop proper starts: with an instance of
  // its own (no hand-over to another desktop) and no display, so it ends at
  // once instead of opening a window on the user's data.
  options.environment.remove("DISPLAY");
  options.environment.remove("WAYLAND_DISPLAY");
  // The process id keeps test processes that run at the same time from sharing an instance.
  options.environment.set("KESTROVA_INSTANCE_ID", "fixture-test-" + std::to_string(::getpid()));
  auto spawned = platform::spawn_process(options);
  EXPECT_TRUE(spawned) << options.program;
  // The expectation above does not stop the function, so this return keeps the missing process
  // from being used.
  if (!spawned) return {};
  // Closing the read end before any request is sent makes the server's first answer fail to write.
  if (close_output) spawned->pipes.stdout_fd.reset();
  // A program that does not serve may end before it reads its input: the
  // write then fails with EPIPE instead of killing the test.
  std::signal(SIGPIPE, SIG_IGN);
  Outcome outcome;
  // One write call without a retry: a partial write counts as not taken, just like a failed one.
  outcome.input_taken =
      ::write(spawned->pipes.stdin_fd.get(), input.data(), input.size()) == static_cast<ssize_t>(input.size());
  // Signals end of input. Without it the server would keep waiting for another line and read_all
  // would never return.
  spawned->pipes.stdin_fd.reset();
  if (!close_output) outcome.output = read_all(spawned->pipes.stdout_fd.get());
  // Waiting comes after draining, because a child blocked on a full output pipe would never exit.
  outcome.exit_code = spawned->process.wait()->code;
  return outcome;
}

TEST(FixtureMode, ServesUntilInputEndsAndExitsZero) {
  // Four lines give two answers: the garbage and the message without an id are passed over, and
  // the last request is served although it lacks a line feed. The leading "--other" shows that the
  // mode's argument need not come first.
  const auto outcome = run_desktop({"--other", "--mock-mcp"},
                                   "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n"
                                   "garbage\n"
                                   "{\"method\":\"notifications/initialized\"}\n"
                                   "{\"id\":8,\"method\":\"ping\"}");
  EXPECT_TRUE(outcome.input_taken);
  EXPECT_EQ(outcome.output, "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}\n{\"id\":8,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(outcome.exit_code, 0);
}

TEST(FixtureMode, WriteFailureExitsOne) {
  // The failed write must come back through serve as an ordinary exit code of 1, not as death by a
  // signal.
  EXPECT_EQ(run_desktop({"--mock-mcp"}, "{\"id\":1,\"method\":\"ping\"}\n", true).exit_code, 1);
}

TEST(FixtureMode, OnlyTheExactArgumentSelectsIt) {
  // Neither a value suffix nor another letter case may select the mode. The program then starts as
  // the desktop and, having no display, must fail without printing anything. Whether it took the
  // input is not checked, as it may end before reading.
  for (const char* argument : {"--mock-mcp=1", "--MOCK-MCP"}) {
    const auto outcome = run_desktop({argument}, "{\"id\":1,\"method\":\"ping\"}\n");
    EXPECT_EQ(outcome.output, "") << argument;
    EXPECT_NE(outcome.exit_code, 0) << argument;
  }
}

}  // namespace
}  // namespace kestrova::fixtures
