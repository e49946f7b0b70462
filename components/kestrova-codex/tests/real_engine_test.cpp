// One message end to end with the real engine, which talks to a fixture model
// provider on the loopback interface. Nothing here reaches the internet: the
// configuration points the engine's only provider at the fixture and turns
// off everything else that would go out.

#include <gtest/gtest.h>

#include "kestrova/test_support/real_engine.hpp"
#include <stdlib.h>

#include <cstdlib>
#include <fstream>

#include "engine_harness.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/test_support/model_provider.hpp"

namespace kestrova::codex {
namespace {

using nlohmann::json;

// Sends one message through the real engine and follows it from the request to the streamed text
// and the recorded provider call. SetUp makes a private folder whose "home" holds the engine's
// configuration and whose "work" is its working directory, and TearDown removes both. The
// configuration has to be written before the engine starts, and both event subscriptions have to
// exist before the turn does.
class RealEngineTest : public testing::EngineHarness {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-real-engine-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the string must be writable, and root_
    // can be set only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "work");
  }
  void TearDown() override {
    std::error_code ignored;
    // A failed cleanup does not change the test's outcome. If SetUp stopped before root_ was set,
    // the path is empty and nothing is removed.
    std::filesystem::remove_all(root_, ignored);
  }
  std::filesystem::path root_;
};

TEST_F(RealEngineTest, OneTurnStreamsTheProvidersText) {
  const auto binary = test_support::real_engine_binary();
  ASSERT_TRUE(std::filesystem::exists(binary)) << "the engine is not installed at " << binary
                                               << " (scripts/setup installs it; KESTROVA_CODEX_BIN overrides)";
  test_support::FixtureModelProvider provider({"Hello ", "from ", "the fixture"});
  // The temporary stream closes with this statement, so the engine finds the complete file when it
  // starts.
  std::ofstream(root_ / "home" / "config.toml") << test_support::offline_engine_config(provider.base_url(), "KESTROVA_PROVIDER_API_KEY");

  EngineCommand command;
  command.program = binary;
  command.args = {"app-server"};
  command.working_directory = root_ / "work";
  command.environment.set("CODEX_HOME", (root_ / "home").string());
  // Inherited proxies could take the loopback traffic elsewhere, and the two OPENAI variables
  // could compete with the fixture's key and address.
  for (const char* proxy : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy",
                            "OPENAI_API_KEY", "OPENAI_BASE_URL"}) {
    command.environment.remove(proxy);
  }
  command.environment.set("NO_PROXY", "127.0.0.1,localhost");
  command.provider_key = "sk-fixture-key";
  auto started = CodexEngine::start(io_.get_executor(), std::move(command), {});
  ASSERT_TRUE(started) << started.error().display();
  auto engine = *started;

  auto info = run(engine->initialize());
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->platform_os, "linux");
  EXPECT_EQ(info->platform_family, "unix");

  // Read while the turn runs; its end tells the test when the second subscriber may be read.
  auto watcher = engine->events();
  auto lazy = engine->events();  // read only once the turn is over, so its deltas merge
  auto& path = engine->request_path();
  // The thread and the turn are started with raw requests here, so the JSON field names themselves
  // are under test.
  auto thread = run(requests::call(path, "thread/start", {{"cwd", (root_ / "work").string()}}));
  ASSERT_TRUE(thread) << thread.error().display();
  const std::string thread_id = (*thread)["thread"]["id"].get<std::string>();
  auto turn = run(requests::call(path, "turn/start",
                                 {{"threadId", thread_id}, {"input", {{{"type", "text"}, {"text", "Say hello."}}}}}));
  ASSERT_TRUE(turn) << turn.error().display();
  auto started_turn = read_record<EngineTurn>((*turn)["turn"]);
  ASSERT_TRUE(started_turn) << started_turn.error();

  std::string streamed;
  json completed;
  // completed stays null until the notification for the finished turn arrives. The limit of 60
  // seconds starts anew with each event.
  while (completed.is_null()) {
    auto event = next_event(*watcher, std::chrono::seconds(60));
    ASSERT_TRUE(event) << event.error().display();
    if (auto* n = std::get_if<agent::Notification>(&*event)) {
      if (n->method == "item/agentMessage/delta") streamed += n->params["delta"].get<std::string>();
      if (n->method == "turn/completed") completed = n->params;
      if (n->method == "error") ADD_FAILURE() << n->params.dump();
    }
  }
  // Only the joined text is compared, because how many deltas this reader gets depends on how
  // quickly it reads.
  EXPECT_EQ(streamed, "Hello from the fixture");
  EXPECT_EQ(completed["turn"]["id"], started_turn->id);
  EXPECT_EQ(completed["turn"]["status"], "completed");

  std::vector<std::string> merged;
  // try_next() does not wait, so the loop ends as soon as the queue has nothing more to give.
  while (auto event = lazy->try_next()) {
    if (auto* n = std::get_if<agent::Notification>(&*event); n && n->method == "item/agentMessage/delta") {
      merged.push_back(n->params["delta"].get<std::string>());
    }
  }
  // The provider's three pieces, "Hello ", "from " and "the fixture", were queued unread and must
  // come out as a single delta.
  EXPECT_EQ(merged, std::vector<std::string>{"Hello from the fixture"});

  auto requests_seen = provider.requests();
  ASSERT_FALSE(requests_seen.empty());
  // The base URL supplies the /v1 part, and the key set on the command must arrive as the bearer
  // token.
  EXPECT_EQ(requests_seen.front().target, "/v1/responses");
  EXPECT_EQ(requests_seen.front().authorization, "Bearer sk-fixture-key");

  auto stopped = run(engine->shutdown());
  EXPECT_TRUE(stopped) << stopped.error().display();
}

}  // namespace
}  // namespace kestrova::codex
