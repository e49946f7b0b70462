// The engine client's lifecycle against the scripted fake engine.

#include "kestrova/codex/engine.hpp"

#include <gtest/gtest.h>

#include "engine_harness.hpp"

namespace kestrova::codex {
namespace {

using nlohmann::json;
using test_support::FakeEngineScenario;
using testing::event_text;

using Clock = std::chrono::steady_clock;

// Counts lines, not occurrences: each comparison adds 0 or 1, so a line that holds `part` twice
// still counts once.
std::size_t count_lines(const FakeEngineScenario& scenario, std::string_view part) {
  std::size_t count = 0;
  for (const auto& line : scenario.received_lines()) count += line.find(part) != std::string::npos;
  return count;
}

class EngineLifecycleTest : public testing::EngineHarness {};

TEST_F(EngineLifecycleTest, InitializeHappensOnce) {
  FakeEngineScenario scenario(json::object());
  auto engine = start_fake(scenario);
  auto info = run(engine->initialize());
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->platform_os, "linux");
  EXPECT_EQ(run(engine->initialize()).error().display(), "agent engine is already initialized");
  ASSERT_TRUE(run(engine->shutdown()));
  // The closing quote in the pattern matters: without it, the search for initialize would also
  // count the initialized line.
  EXPECT_EQ(count_lines(scenario, R"("method":"initialize")"), 1u);
  EXPECT_EQ(count_lines(scenario, R"("method":"initialized")"), 1u);
}

TEST_F(EngineLifecycleTest, AnUnreadableInitializeResultAllowsARetry) {
  // The rule applies once and replies with a bare string where an object is expected. The second
  // initialize no longer meets it and gets the fake engine's ordinary answer.
  FakeEngineScenario scenario(json{{"rules", {{{"method", "initialize"}, {"times", 1}, {"steps", {{{"reply", "codex"}}}}}}}});
  auto engine = start_fake(scenario);
  EXPECT_EQ(run(engine->initialize()).error().display(),
            "agent protocol response was invalid: invalid initialize response");
  // The initialized message must not go out after a failed attempt; the engine would otherwise be
  // told of a handshake that the client rejected.
  EXPECT_EQ(count_lines(scenario, R"("method":"initialized")"), 0u);
  EXPECT_TRUE(run(engine->initialize()));
  EXPECT_EQ(count_lines(scenario, R"("method":"initialize")"), 2u);
}

TEST_F(EngineLifecycleTest, ARequestMadeDuringInitializeWaitsForIt) {
  FakeEngineScenario scenario(json{{"rules",
                                    {{{"method", "initialize"},
                                      {"steps", {{{"sleep_ms", 200}}, {{"reply", {{"platformOs", "linux"}}}}}}},
                                     {{"method", "thread/read"}, {"steps", {{{"reply", {{"thread", 1}}}}}}}}}});
  auto engine = start_fake(scenario);
  auto initializing = start(engine->initialize());
  // The reply to initialize takes 200 ms, so after 50 ms the read is issued with about 150 ms of
  // the handshake still to go. A pause longer than the reply's delay would test nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto read = run(requests::call(engine->request_path(), "thread/read", json::object()));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_TRUE(initializing.get());
}

TEST_F(EngineLifecycleTest, ShutdownKillsAnEngineThatIgnoresItsClosedInput) {
  // ignore_eof keeps the process running after its input closes, and the empty step list leaves
  // the "hang" request without a reply, so shutdown meets a request that is still pending.
  FakeEngineScenario scenario(json{{"ignore_eof", true}, {"rules", {{{"method", "hang"}, {"steps", json::array()}}}}});
  auto engine = start_fake(scenario);
  ASSERT_TRUE(run(engine->initialize()));
  // Subscribed before the shutdown, so that the closing event is there to be read afterwards.
  auto events = engine->events();
  auto waiting = start(requests::call(engine->request_path(), "hang", json::object()));

  const auto began = Clock::now();
  auto stopped = run(engine->shutdown());
  const auto took = Clock::now() - began;
  ASSERT_TRUE(stopped) << stopped.error().display();
  // The lower bound shows that shutdown gives the engine about five seconds to leave by itself
  // before it is killed; the upper bound shows that the wait ends.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(9));
  EXPECT_EQ(waiting.get().error().kind(), AgentError::Kind::ProcessTerminated);
  // Signal 0 only probes for the process. A zombie would still be found, so -1 shows that the
  // killed engine was also reaped.
  EXPECT_EQ(::kill(static_cast<pid_t>(engine->process_id()), 0), -1);

  EXPECT_EQ(event_text(next_event(*events)), R"({"type":"transport_closed"})");
  // Together with the check after the second shutdown, this shows that transport_closed is
  // delivered once and not repeated.
  EXPECT_EQ(events->try_next().error().kind, agent::EventStreamError::Kind::Empty);

  // Nothing is left to wait for the second time.
  const auto again = Clock::now();
  EXPECT_TRUE(run(engine->shutdown()));
  EXPECT_LT(Clock::now() - again, std::chrono::milliseconds(500));
  // A write after the shutdown is refused with ProcessStopped, whereas the request that was
  // pending during it ended with ProcessTerminated.
  EXPECT_EQ(run(requests::write_message(engine->request_path(), json::object())).error().kind(),
            AgentError::Kind::ProcessStopped);
  EXPECT_EQ(events->try_next().error().kind, agent::EventStreamError::Kind::Empty);
}

TEST_F(EngineLifecycleTest, ShutdownOfAnEngineThatExitsOnEofIsQuick) {
  FakeEngineScenario scenario(json::object());
  auto engine = start_fake(scenario);
  auto first = engine->events();
  auto second = engine->events();
  const auto began = Clock::now();
  ASSERT_TRUE(run(engine->shutdown()));
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(2));
  // Each subscriber receives its own copy of the closing event; reading it from the first does not
  // take it from the second.
  for (auto* subscriber : {first.get(), second.get()}) {
    EXPECT_EQ(event_text(next_event(*subscriber)), R"({"type":"transport_closed"})");
  }
  EXPECT_EQ(scenario.log().back()["event"], "eof");
}

TEST_F(EngineLifecycleTest, AMissingProgramFailsToStart) {
  EngineCommand command;
  command.program = "/nonexistent/codex";
  // start reports the failure directly in its result, so no coroutine has to be run to see it.
  auto engine = CodexEngine::start(io_.get_executor(), command, {});
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().display(), "failed to start agent engine: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrova::codex
