// The real engine with a gateway as its model provider, in front of a Chat
// Completions provider that calls the probe tool with its reasoning: the
// engine's next request carries the tool-call message with that reasoning
// and the tool's result, and the final text completes the turn.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "gateway_testing.hpp"
#include "kestrova/base/async/task.hpp"
#include "kestrova/base/async/timeout.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/codex/model_catalog.hpp"
#include "kestrova/test_support/real_engine.hpp"
#include "kestrova/test_support/scripted_upstream.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::UpstreamScript;

// Runs a whole tool-calling turn through three parties: a scripted provider, a gateway in front of
// it and an engine process that is pointed at the gateway. Each step needs the one before, since
// the gateway takes the provider's address and the engine launch takes the gateway's address and
// token. The fixture supplies the I/O threads, the workers and a temporary folder, and run() lets
// the synchronous test body wait for coroutines. The test answers the engine's requests as they
// arrive, and afterwards reads the recorded provider requests to see what went upstream.
class RealEngineGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp with folder_ still empty. TearDown runs all the same, which is
    // why it tests for an empty path before removing anything.
    if (!fs::exists(test_support::real_engine_binary())) GTEST_SKIP() << "the engine is not installed";
    // mkdtemp replaces the six X characters in place, so the pattern is a writable string and
    // holds the real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "kestrova-gateway-engine-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = fs::canonical(pattern);
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    // The operation runs as a task on the I/O threads, a second coroutine joins it, and get()
    // blocks the caller until that is done. Call run() from the test thread, not from a coroutine
    // on io_, whose thread it would block.
    auto task = base::spawn_task(io_.io().get_executor(), std::move(op));
    auto joined = boost::asio::co_spawn(io_.io(), task.join(), boost::asio::use_future).get();
    // An exception inside the operation comes back as a value from the join; rethrowing it here
    // makes it surface in the test that called run().
    if (!joined) std::rethrow_exception(joined.error().exception);
    return std::move(*joined);
  }

  testing::IoThreads io_;
  base::WorkerPool workers_{2};
  fs::path folder_;
};

TEST_F(RealEngineGateway, AChatToolCallRoundTripsItsReasoning) {
  test_support::ScriptedUpstream provider;
  // The first provider reply splits the call over chunks: reasoning, then id and name with empty
  // arguments, then the arguments, then the finish reason. The second script below answers the
  // request that carries the tool's result.
  provider.push(UpstreamScript::events({
      R"({"choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"The probe tool must be called first."}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_probe_1","type":"function","function":{"name":"probe_echo","arguments":""}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"value\":\"kestrova-probe\"}"}}]}}]})",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":4,"total_tokens":16}})",
      "[DONE]",
  }));
  provider.push(UpstreamScript::events({
      R"({"choices":[{"index":0,"delta":{"content":"Probe "}}]})",
      R"({"choices":[{"index":0,"delta":{"content":"passed."},"finish_reason":"stop"}]})",
      "[DONE]",
  }));
  auto config = testing::model_config(provider.base_url(), core::ModelProtocol::chat_completions);
  auto gateway = provider_gateway::start(io_.io(), config, base::SecretText(std::string_view("sk-engine-test")), nullptr,
                                         provider_gateway::kProbeLimit);
  ASSERT_TRUE(gateway) << gateway.error();

  codex::EngineLaunch launch(test_support::real_engine_binary(), folder_ / "agent");
  json entry = codex::default_catalog_entry(config.model);
  entry["apply_patch_tool_type"] = nullptr;
  // The engine gets the gateway's address and access token; the provider key was given to the
  // gateway alone.
  launch.model = codex::ModelSetup{config.model, gateway->base_url(), "", gateway->access_token(),
                                   json{{"models", json::array({entry})}}, false, std::nullopt};
  launch.probe_mode = true;
  launch.ephemeral = true;
  codex::LaunchContext context{io_.io().get_executor(), &workers_};
  // Inherited proxy settings could divert the loopback traffic, and an inherited base URL or home
  // could bring in settings from the machine running the test.
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy",
                           "OPENAI_BASE_URL", "CODEX_HOME", "CODEX_SQLITE_HOME"}) {
    context.environment.remove(name);
  }
  context.environment.set("NO_PROXY", "127.0.0.1,localhost");
  auto engine = run(codex::launch_engine(context, launch));
  ASSERT_TRUE(engine) << engine.error().display();
  auto info = run((*engine)->initialize());
  ASSERT_TRUE(info) << info.error().display();
  auto events = (*engine)->events();
  // canonical() throws for a path that does not exist, so the workspace folder has to be there
  // once the launch has returned.
  auto thread = run((*engine)->thread_start(codex::ThreadOptions{fs::canonical(folder_ / "agent" / "workspace"), "", ""}));
  ASSERT_TRUE(thread) << thread.error().display();
  auto turn = run((*engine)->turn_start(thread->thread_id, {codex::TextInput{"Run the probe."}}));
  ASSERT_TRUE(turn) << turn.error().display();

  std::string streamed;
  bool completed = false;
  bool tool_called = false;
  while (!completed) {
    // The closure is a temporary that the coroutine refers to. It lives until the end of this full
    // expression, and run() blocks within it, so the captures stay valid. The 60 seconds apply to
    // one event, not to the whole turn.
    auto event = run([&]() -> boost::asio::awaitable<std::optional<std::expected<agent::EngineEvent, agent::EventStreamError>>> {
      co_return co_await base::with_timeout(events->next_event(), std::chrono::seconds(60));
    }());
    ASSERT_TRUE(event && *event) << "the turn did not complete; gateway: " << gateway->last_error().value_or("-");
    // A tool call is answered with a text that has to turn up again in the second provider
    // request; other server requests are rejected, so that each one gets a reply.
    if (auto* request = std::get_if<agent::ServerRequest>(&**event)) {
      if (request->method == "item/tool/call") {
        tool_called = true;
        EXPECT_EQ(request->params["tool"], "probe_echo");
        auto answered = run((*engine)->respond_server_request(
            request->id, json{{"contentItems", {{{"type", "inputText"}, {"text", "kestrova-probe"}}}}, {"success", true}}));
        ASSERT_TRUE(answered);
      } else {
        ASSERT_TRUE(run((*engine)->reject_server_request(request->id)));
      }
    }
    if (auto* note = std::get_if<agent::Notification>(&**event)) {
      if (note->method == "item/agentMessage/delta") streamed += note->params["delta"].get<std::string>();
      // An error notification marks the test as failed but does not leave the loop; only
      // turn/completed or a failed assertion does.
      if (note->method == "error") ADD_FAILURE() << note->params.dump();
      if (note->method == "turn/completed") completed = true;
    }
  }
  EXPECT_TRUE(tool_called);
  EXPECT_EQ(streamed, "Probe passed.");

  const auto requests = provider.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  const json first = json::parse(requests[0].body);
  bool offers_probe = false;
  for (const auto& tool : first["tools"]) offers_probe = offers_probe || tool["function"]["name"] == "probe_echo";
  EXPECT_TRUE(offers_probe);
  const json second = json::parse(requests[1].body);
  // Both pointers refer into second, which must stay alive and unchanged while they are used. If
  // several messages match, the last one wins.
  const json* call_message = nullptr;
  const json* result_message = nullptr;
  for (const auto& message : second["messages"]) {
    if (message.contains("tool_calls")) call_message = &message;
    if (message["role"] == "tool") result_message = &message;
  }
  ASSERT_NE(call_message, nullptr) << second.dump();
  EXPECT_EQ((*call_message)["reasoning_content"], "The probe tool must be called first.");
  EXPECT_EQ((*call_message)["tool_calls"][0]["id"], "call_probe_1");
  EXPECT_EQ((*call_message)["tool_calls"][0]["function"]["name"], "probe_echo");
  ASSERT_NE(result_message, nullptr);
  EXPECT_EQ((*result_message)["tool_call_id"], "call_probe_1");
  // A substring is enough here, so the engine may wrap the tool's text in something more.
  EXPECT_NE((*result_message)["content"].get<std::string>().find("kestrova-probe"), std::string::npos);
  EXPECT_TRUE(run((*engine)->shutdown()));
}

}  // namespace
}  // namespace kestrova::runtime
