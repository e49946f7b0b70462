// The launch with the real engine, which talks to a fixture model provider on
// the loopback interface: the configuration and the catalog the launch writes
// are the ones the engine works with.

#include <gtest/gtest.h>

#include "kestrova/test_support/real_engine.hpp"

#include "engine_setup_fixture.hpp"
#include "kestrova/base/async/timeout.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/codex/child_run.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/codex/model_catalog.hpp"
#include "kestrova/test_support/model_provider.hpp"

namespace kestrova::codex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Launches the installed engine and runs a whole turn against a model provider that lives in the
// test process. The fixture builds a context cut off from the desktop's proxies and engine
// settings, and a request that points at that provider. Each test launches, initializes the
// engine, runs a turn and only then looks at the requests the provider recorded. What the provider
// saw is the proof that the engine took up the written configuration and catalog.
class RealEngineLaunch : public testing::EngineSetupTest {
 protected:
  // A missing engine is a failure and not a skip. The fatal assertion here also keeps the test
  // body from running.
  void SetUp() override {
    const fs::path binary = test_support::real_engine_binary();
    ASSERT_TRUE(fs::exists(binary)) << "the engine is not installed at " << binary;
  }

  // Nothing of the engine's may leave the machine: no proxies, no keys.
  LaunchContext local_context() {
    LaunchContext launch_context = context();
    // Proxy variables are removed in both spellings, since names differing in case are separate
    // variables on POSIX systems.
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy",
                             "OPENAI_BASE_URL", "CODEX_HOME", "CODEX_SQLITE_HOME"}) {
      launch_context.environment.remove(name);
    }
    // The provider listens on the loopback interface, so its addresses are exempted from proxying
    // as well.
    launch_context.environment.set("NO_PROXY", "127.0.0.1,localhost");
    return launch_context;
  }

  EngineLaunch model_request(const std::string& slug) {
    EngineLaunch request(test_support::real_engine_binary(), temp_.path() / "agent");
    // The catalog is left empty here, so the launch has to take the model's entry from the
    // engine's own listing unless a test sets a catalog.
    request.model = ModelSetup{slug, provider.base_url(), "", "sk-fixture-key", std::nullopt, false, std::nullopt};
    return request;
  }

  // The entry of `slug` in the engine's bundled catalog, read here on our own.
  json bundled_entry(std::string* first_slug) {
    // The listing gets a home of its own beside the launch's root. The root stays untouched, and
    // the launch under test still starts from nothing.
    fs::create_directories(temp_.path() / "probe-home");
    auto environment = platform::Environment::inherit();
    environment.set("CODEX_HOME", (temp_.path() / "probe-home").string());
    platform::SpawnOptions options{test_support::real_engine_binary(), {"debug", "models", "--bundled"}, environment, temp_.path()};
    auto listed = run(run_to_end(std::move(options), std::chrono::seconds(30)));
    EXPECT_TRUE(listed && listed->status.success());
    json models = json::parse(listed->standard_output)["models"];
    *first_slug = models[0]["slug"].get<std::string>();
    // This is the first model of the listing. Its slug goes back through the pointer, so the test
    // does not depend on a fixed model name.
    return models[0];
  }

  // Runs one turn that says hello and answers the streamed text.
  std::string one_turn(CodexEngine& engine) {
    // The event stream is taken before the first request goes out, so no event of the turn can
    // come before there is a stream for it.
    auto events = engine.events();
    auto& path = engine.request_path();
    auto thread = run(requests::call(path, "thread/start", {{"cwd", (temp_.path() / "agent" / "workspace").string()}}));
    EXPECT_TRUE(thread) << thread.error().display();
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // above and the function left by hand.
    if (!thread) return {};
    auto turn = run(requests::call(path, "turn/start",
                                   {{"threadId", (*thread)["thread"]["id"]},
                                    {"input", {{{"type", "text"}, {"text", "Say hello."}}}}}));
    EXPECT_TRUE(turn) << turn.error().display();
    std::string streamed;
    for (;;) {
      // The outer optional is empty when the time ran out, the inner expected holds a stream
      // error. The outer one must be tested first. The 60 seconds count for one event, not for the
      // turn.
      auto event = run([&]() -> boost::asio::awaitable<std::optional<
                                 std::expected<agent::EngineEvent, agent::EventStreamError>>> {
        co_return co_await base::with_timeout(events->next_event(), std::chrono::seconds(60));
      }());
      if (!event || !*event) {
        ADD_FAILURE() << "the turn did not complete";
        return streamed;
      }
      if (auto* n = std::get_if<agent::Notification>(&**event)) {
        if (n->method == "item/agentMessage/delta") streamed += n->params["delta"].get<std::string>();
        // An error notification fails the test, but reading goes on until the turn completes or
        // the stream gives out.
        if (n->method == "error") ADD_FAILURE() << n->params.dump();
        if (n->method == "turn/completed") return streamed;
      }
    }
  }

  // The answer comes in three pieces, which one_turn joins again to "Hello from the fixture".
  test_support::FixtureModelProvider provider{{"Hello ", "from ", "the fixture"}};
};

TEST_F(RealEngineLaunch, AFreshStateDirectoryWithThePinnedCatalog) {
  std::string slug;
  json entry = bundled_entry(&slug);
  auto engine = launch(local_context(), model_request(slug));
  ASSERT_TRUE(engine) << engine.error().display();
  auto info = run((*engine)->initialize());
  ASSERT_TRUE(info) << info.error().display();
  // The engine reports its home with links resolved, so the expected path is resolved too.
  // canonical throws for a path that does not exist, hence this comes after the launch.
  const fs::path root = fs::canonical(temp_.path() / "agent");
  EXPECT_EQ(info->codex_home, (root / "codex-home").string());

  // The entry read before the launch gets the same preparation the launch applies, and the file is
  // then compared as text, key order included.
  json expected = {{"models", json::array({entry})}};
  ASSERT_TRUE(prepare_model_catalog(expected));
  EXPECT_EQ(testing::read_file(root / "codex-home" / "models.json"), base::json::to_string(expected));

  EXPECT_EQ(one_turn(**engine), "Hello from the fixture");
  auto seen = provider.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().target, "/v1/responses");
  EXPECT_EQ(seen.front().authorization, "Bearer sk-fixture-key");
  EXPECT_EQ(json::parse(seen.front().body)["model"], slug);
  EXPECT_TRUE(run((*engine)->shutdown()));
}

TEST_F(RealEngineLaunch, TheEngineWorksWithTheCatalogItIsGiven) {
  auto request = model_request("kestrova-fixture");
  json entry = default_catalog_entry("kestrova-fixture");
  // The sentence serves as a marker. Found in the request body below, it shows that the engine
  // read its instructions from the given catalog.
  entry["base_instructions"] = "You are the Kestrova fixture model.";
  request.model->catalog = json{{"models", json::array({entry})}};
  auto engine = launch(local_context(), request);
  ASSERT_TRUE(engine) << engine.error().display();
  ASSERT_TRUE(run((*engine)->initialize()));
  EXPECT_EQ(one_turn(**engine), "Hello from the fixture");
  auto seen = provider.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.front().body.find("You are the Kestrova fixture model."), std::string::npos);
  EXPECT_TRUE(run((*engine)->shutdown()));
}

}  // namespace
}  // namespace kestrova::codex
