// The request path and the transport readers against the scripted fake engine.

#include "kestrova/codex/requests.hpp"

#include <gtest/gtest.h>

#include "engine_harness.hpp"

namespace kestrova::codex {
namespace {

using nlohmann::json;
using test_support::FakeEngineScenario;
using testing::event_text;

using Result = EngineResult<json>;

// Drives the request path and the stdout and stderr readers against a fake engine that follows a
// scripted list of steps per method. A test writes the script, starts the engine, initializes it
// and then sends requests, checking the answers, the events and the exact lines the engine
// received. Subscriptions are made after initialize and before the request whose events matter.
// The received lines are mostly read after shutdown, when nothing more can be written.
class RequestPathTest : public testing::EngineHarness {
 protected:
  Result call(CodexEngine& engine, std::string method, json params = json::object()) {
    return run(requests::call(engine.request_path(), std::move(method), std::move(params)));
  }
  // A fatal failure in here leaves only this helper; the test that called it goes on.
  void initialize(CodexEngine& engine) { ASSERT_TRUE(run(engine.initialize())); }
};

TEST_F(RequestPathTest, IdsCountFromOneAndConcurrentLinesArriveWhole) {
  FakeEngineScenario scenario(json{{"rules", {{{"method", "echo"}, {"steps", {{{"echo_params", true}}}}}}}});
  auto engine = start_fake(scenario);

  // Refused before initialize: no id used, nothing written.
  auto early = call(*engine, "thread/read", {{"threadId", "t"}});
  EXPECT_EQ(early.error().kind(), AgentError::Kind::NotInitialized);
  initialize(*engine);

  // Two requests larger than the pipe's buffer, so that their writes are partial.
  const std::string a(300000, 'a'), b(300000, 'b');
  // start() does not wait for the answer, so both requests are under way together and their
  // partial writes could mix if lines were not kept whole. Each is more than four times the usual
  // 65536-byte Linux pipe.
  auto first = start(requests::call(engine->request_path(), "echo", {{"blob", a}}));
  auto second = start(requests::call(engine->request_path(), "echo", {{"blob", b}}));
  EXPECT_EQ(first.get().value()["blob"], a);
  EXPECT_EQ(second.get().value()["blob"], b);
  EXPECT_EQ(call(*engine, "echo", nullptr).value(), json());  // null params are written as null

  ASSERT_TRUE(run(engine->shutdown()));
  auto lines = scenario.received_lines();
  // These are initialize, initialized, the two large requests and the one with null params. The
  // refused early call must not appear.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},)"
            R"("clientInfo":{"name":"kestrova","title":"Kestrova","version":"0.3.3"}}})");
  EXPECT_EQ(lines[1], R"({"method":"initialized","params":{}})");
  // Either large request may be written first, so the ids are compared as a set. They are 2 and 3
  // because initialize took 1, and neither the refused call nor the initialized notification used
  // an id.
  std::set<std::uint64_t> ids;
  for (int i = 2; i < 4; ++i) {
    auto line = json::parse(lines[i]);  // whole lines: each parses on its own
    ids.insert(line["id"].get<std::uint64_t>());
    EXPECT_EQ(line["params"]["blob"].get<std::string>().size(), 300000u);
  }
  EXPECT_EQ(ids, (std::set<std::uint64_t>{2, 3}));
  EXPECT_EQ(lines[4], R"({"id":4,"method":"echo","params":null})");
}

TEST_F(RequestPathTest, ALateAnswerAfterTheDeadlineIsDropped) {
  // The reply comes after about 400 ms and the caller gives up at 150 ms, so the answer finds
  // nobody waiting.
  FakeEngineScenario scenario(json{{"rules",
                                {{{"method", "slow"}, {"steps", {{{"sleep_ms", 400}}, {{"reply", "late"}}}}},
                                 {{"method", "echo"}, {"steps", {{{"echo_params", true}}}}}}}});
  auto engine = start_fake(scenario);
  initialize(*engine);
  auto events = engine->events();

  auto slow = run(requests::send_request(engine->request_path(), "slow", {}, std::chrono::milliseconds(150)));
  EXPECT_EQ(slow.error().display(), "agent request slow timed out");
  // Giving up must also remove the entry from the pending table, or each timeout would leave one
  // behind.
  EXPECT_EQ(engine->request_path().pending_table()->pending_count(), 0u);
  // The engine answers "slow" before it reads "echo": by now the late answer has come and gone.
  EXPECT_EQ(run(requests::send_request(engine->request_path(), "echo", 1, std::chrono::seconds(5))).value(), 1);
  // The late answer must not turn up as an event or a warning either.
  EXPECT_EQ(events->try_next().error().kind, agent::EventStreamError::Kind::Empty);
}

// The caller's deadline passes while its line is still being written: the
// line is finished all the same, and the next one arrives whole behind it.
TEST_F(RequestPathTest, ARequestThatTimesOutMidWriteLeavesNoHalfLine) {
  FakeEngineScenario scenario(json{{"rules",
                                    {{{"method", "pause"}, {"steps", {{{"sleep_ms", 300}}, {{"reply", 1}}}}},
                                     {{"method", "echo"}, {"steps", {{{"echo_params", true}}}}}}}});
  auto engine = start_fake(scenario);
  initialize(*engine);
  // Has to be sent first: while the engine sleeps for 300 ms it reads nothing, so the next large
  // write fills the pipe and gets stuck well past its 20 ms deadline.
  auto paused = start(requests::call(engine->request_path(), "pause", json::object()));
  const std::string blob(1 << 20, 'x');  // far beyond what the pipe holds while the engine sleeps
  auto big = run(requests::send_request(engine->request_path(), "big", {{"blob", blob}}, std::chrono::milliseconds(20)));
  EXPECT_EQ(big.error().display(), "agent request big timed out");
  // The other caller's timeout must not disturb a request that was already waiting.
  EXPECT_TRUE(paused.get());
  EXPECT_EQ(call(*engine, "echo", {{"after", true}}).value(), json({{"after", true}}));

  ASSERT_TRUE(run(engine->shutdown()));
  // On a busy machine the deadline can pass before the write begins; then the
  // line is not sent at all. Either way no half line reaches the engine.
  auto lines = scenario.received_lines();
  // Four lines are initialize, initialized, pause and echo. With five, the large request stands
  // before echo, at index 3.
  ASSERT_TRUE(lines.size() == 4u || lines.size() == 5u) << lines.size();
  for (const auto& line : lines) EXPECT_TRUE(json::accept(line)) << line.substr(0, 80);
  if (lines.size() == 5u) {
    EXPECT_EQ(json::parse(lines[3])["params"]["blob"].get<std::string>().size(), blob.size());
  }
  EXPECT_EQ(json::parse(lines.back())["method"], "echo");
}

TEST_F(RequestPathTest, OutputThatIsNotUtf8EndsTheTransport) {
  // The byte 0xff never occurs in UTF-8. The reply is sent first, so the call itself succeeds and
  // the bad line is met only afterwards.
  FakeEngineScenario scenario(json{
      {"rules", {{{"method", "garble"}, {"steps", {{{"reply", 1}}, {{"write_bytes", {'{', 0xff, '}', '\n'}}}}}}}}});
  auto engine = start_fake(scenario);
  initialize(*engine);
  auto events = engine->events();
  ASSERT_TRUE(call(*engine, "garble"));
  EXPECT_EQ(event_text(next_event(*events)), R"({"type":"protocol_warning","message":"failed to read app-server stdout"})");
  EXPECT_EQ(event_text(next_event(*events)), R"({"type":"transport_closed"})");
  // The script has no exit step, so it is the unreadable output, not an engine that quit, that
  // makes later calls fail this way.
  EXPECT_EQ(call(*engine, "echo").error().kind(), AgentError::Kind::ProcessTerminated);
}

TEST_F(RequestPathTest, AnEngineThatExitsFailsTheWaitingRequestAndClosesOnce) {
  // There is no reply step, so the request is still pending when the process exits.
  FakeEngineScenario scenario(json{{"rules",
                                {{{"method", "crash"},
                                  {"steps", {{{"send", {{"method", "before"}, {"params", {{"n", 1}}}}}},
                                             {{"stderr", "dying"}},
                                             {{"exit", 0}}}}}}}});
  auto engine = start_fake(scenario);
  initialize(*engine);
  auto events = engine->events();

  auto crashed = call(*engine, "crash");
  EXPECT_EQ(crashed.error().display(), "agent process terminated while a request was pending");
  std::vector<std::string> seen;
  // Collects up to the closing event. If an event fails to arrive, the loop stops and the
  // comparison below reports what was seen.
  while (seen.empty() || seen.back() != R"({"type":"transport_closed"})") {
    auto event = next_event(*events);
    if (!event) break;
    seen.push_back(event_text(event));
  }
  std::erase(seen, R"({"type":"stderr_line","line":"dying"})");  // its own pipe: no order with stdout
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"type":"notification","method":"before","params":{"n":1}})",
                                            R"({"type":"transport_closed"})"}));

  // A new request fails at registration and writes nothing.
  const auto written = scenario.received_lines().size();
  EXPECT_EQ(call(*engine, "echo").error().kind(), AgentError::Kind::ProcessTerminated);
  EXPECT_EQ(scenario.received_lines().size(), written);
  ASSERT_TRUE(run(engine->shutdown()));  // closes nothing a second time
  // The stderr line may come after the closing event, in which case the loop above did not see it.
  // Nothing else may be left, above all no second closing event.
  if (auto rest = events->try_next()) {
    EXPECT_EQ(event_text(rest), R"({"type":"stderr_line","line":"dying"})");
  }
  EXPECT_EQ(events->try_next().error().kind, agent::EventStreamError::Kind::Empty);
}

TEST_F(RequestPathTest, LinesEndAtLineFeedsOfAnyLength) {
  // The reply goes first so that the call returns before the engine exits. After it come a line
  // ended by CRLF, a line with only a carriage return, one of 5000000 payload bytes, and one that
  // the exit cuts off without a line feed.
  FakeEngineScenario scenario(json{{"rules",
                                {{{"method", "emit"},
                                  {"steps",
                                   {{{"reply", json::object()}},
                                    {{"write", "{\"method\":\"crlf\",\"params\":1}\r\n"}},
                                    {{"write", "\r\n"}},
                                    {{"big_notification", {{"method", "big"}, {"bytes", 5000000}}}},
                                    {{"write", "{\"method\":\"last\"}"}},
                                    {{"exit", 0}}}}}}}});
  auto engine = start_fake(scenario);
  initialize(*engine);
  auto events = engine->events();
  ASSERT_TRUE(call(*engine, "emit"));

  EXPECT_EQ(event_text(next_event(*events)), R"({"type":"notification","method":"crlf","params":1})");
  // The line without content gives a warning but does not end the transport: the notifications
  // behind it still arrive.
  EXPECT_EQ(event_text(next_event(*events)), R"({"type":"protocol_warning","message":"invalid JSON from app-server"})");
  auto big = next_event(*events);
  ASSERT_TRUE(big);
  EXPECT_EQ(std::get<agent::Notification>(*big).params["blob"].get<std::string>().size(), 5000000u);
  // The unfinished last line is still delivered when the output ends, and params that were not
  // sent read as null.
  EXPECT_EQ(event_text(next_event(*events)), R"({"type":"notification","method":"last","params":null})");
  EXPECT_EQ(event_text(next_event(*events)), R"({"type":"transport_closed"})");
}

TEST_F(RequestPathTest, AnEngineRequestIsAnsweredOnce) {
  // The two requests differ only in the type of their id, the number 7 and the string "7".
  // JSON-RPC treats these as different ids.
  FakeEngineScenario scenario(json{
      {"rules",
        {{{"method", "ask"},
          {"steps",
           {{{"send", {{"id", 7}, {"method", "item/tool/requestUserInput"}, {"params", {{"q", 1}}}}}},
            {{"send", {{"id", "7"}, {"method", "item/tool/requestUserInput"}, {"params", {{"q", 2}}}}}},
            {{"reply", json::object()}}}}}}}});
  auto engine = start_fake(scenario);
  initialize(*engine);
  auto events = engine->events();
  ASSERT_TRUE(call(*engine, "ask"));

  std::vector<RequestId> ids;
  for (int i = 0; i < 2; ++i) {
    auto event = next_event(*events);
    ASSERT_TRUE(event);
    ids.push_back(std::get<agent::ServerRequest>(*event).id);
  }
  auto& path = engine->request_path();
  // Both answers must be accepted. If the ids were treated as equal, the second one would be
  // refused as already answered.
  for (const auto& id : ids) {
    EXPECT_TRUE(run(requests::send_server_response(path, id, {{"id", id.to_json()}, {"result", {{"ok", true}}}})));
  }
  // The first answer used up the pending entry, so another answer to the same id is refused.
  auto again = run(requests::send_server_response(path, ids[0], {{"id", 7}, {"result", json::object()}}));
  EXPECT_EQ(again.error().display(), "server request is no longer pending");

  ASSERT_TRUE(run(engine->shutdown()));
  auto lines = scenario.received_lines();
  // The id must go back in the type it came in, so each exact line is expected once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), R"({"id":7,"result":{"ok":true}})"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), R"({"id":"7","result":{"ok":true}})"), 1);
}

TEST_F(RequestPathTest, TheProviderKeyIsGivenToTheEngineAndRedactedFromItsOutput) {
  // The engine gives the key away on three paths: a stderr line, a notification and a reply. The
  // stderr text includes two copies with nothing between them.
  FakeEngineScenario scenario(json{{"rules",
                                {{{"method", "leak"},
                                  {"steps",
                                   {{{"stderr", "key=sk-fixture sk-fixturesk-fixture"}},
                                    {{"send", {{"method", "leak"}, {"params", {{"sk-fixture", "sk-fixture"}}}}}},
                                    {{"reply", "sk-fixture"}}}}}}}});
  auto engine = start_fake(scenario, {}, "sk-fixture");
  initialize(*engine);
  auto events = engine->events();
  EXPECT_EQ(call(*engine, "leak").value(), "[REDACTED]");
  // The stderr line and the notification come through different pipes, so either may be first and
  // a set is compared.
  std::set<std::string> seen = {event_text(next_event(*events)), event_text(next_event(*events))};
  // Each adjacent copy is replaced separately. In the notification the value is replaced, while
  // the member name stays as sent.
  EXPECT_EQ(seen, (std::set<std::string>{
                      R"({"type":"stderr_line","line":"key=[REDACTED] [REDACTED][REDACTED]"})",
                      R"({"type":"notification","method":"leak","params":{"sk-fixture":"[REDACTED]"}})"}));
  auto start = scenario.log().front();
  // The key reaches the engine through its environment, and the argument list, which holds only
  // "app-server", does not contain it.
  EXPECT_EQ(start["env"]["KESTROVA_PROVIDER_API_KEY"], "sk-fixture");
  EXPECT_EQ(start["argv"], json::array({"app-server"}));
}

}  // namespace
}  // namespace kestrova::codex
