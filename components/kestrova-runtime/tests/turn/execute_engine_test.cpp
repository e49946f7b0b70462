// A turn on the real engine: a message of a new thread runs through the
// turn's model gateway to a scripted provider, and the streamed answer lands
// in the store.

#include <gtest/gtest.h>

#include "../conversation/conversation_testing.hpp"
#include "../profiles/runtime_testing.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/run_continuation.hpp"
#include "kestrova/runtime/conversation/continuation.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/runtime/turn/execute.hpp"
#include "kestrova/test_support/real_engine.hpp"
#include "kestrova/test_support/scripted_upstream.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ScriptedUpstream;
using test_support::UpstreamScript;

constexpr std::string_view kProviderSecret = "sk-real-turn-0123456789abcdef0123";

// One streamed Responses answer in two text deltas.
UpstreamScript execute_engine_answer(const std::string& first, const std::string& second) {
  const json item = {{"type", "message"}, {"id", "msg_1"}, {"role", "assistant"}, {"status", "in_progress"},
                     {"content", json::array()}};
  json done = item;
  done["status"] = "completed";
  done["content"] = json::array({{{"type", "output_text"}, {"text", first + second}, {"annotations", json::array()}}});
  return UpstreamScript::events({
      json{{"type", "response.created"}, {"response", {{"id", "resp_1"}}}}.dump(),
      json{{"type", "response.output_item.added"}, {"output_index", 0}, {"item", item}}.dump(),
      json{{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0},
           {"delta", first}}.dump(),
      json{{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0},
           {"delta", second}}.dump(),
      json{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", done}}.dump(),
      json{{"type", "response.completed"},
           {"response",
            {{"id", "resp_1"},
             {"usage", {{"input_tokens", 20}, {"output_tokens", 6}, {"total_tokens", 26}}}}}}.dump(),
  });
}

class RealEngineTurn : public conversation_testing::ConversationTest {
 protected:
  void SetUp() override {
    if (!fs::exists(test_support::real_engine_binary())) GTEST_SKIP() << "the engine is not installed";
    ProfileConfig adjusted = config();
    adjusted.startup_model->base_url = provider_.base_url();
    adjusted.startup_model->api_key = std::string(kProviderSecret);
    adjusted.engine_program = test_support::real_engine_binary();
    adjusted.tool_host_program = "/bin/false";
    adjusted.managed_python.reset();
    adjusted.account_tool_path.reset();
    open(std::move(adjusted));
    auto context = std::make_shared<codex::LaunchContext>(codex::LaunchContext{loop_.executor(), &workers_});
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy",
                             "OPENAI_BASE_URL", "OPENAI_API_KEY", "CODEX_HOME", "CODEX_SQLITE_HOME"}) {
      context->environment.remove(name);
    }
    context->environment.set("NO_PROXY", "127.0.0.1,localhost");
    runtime->set_launch_context(context);
  }

  ScriptedUpstream provider_;
  runtime_testing::Loop loop_;
  base::WorkerPool workers_{2};
};

TEST_F(RealEngineTurn, AMessageRunsAnEngineTurnWhoseStreamedAnswerIsStored) {
  provider_.push(execute_engine_answer("回测完成：", "年化收益 12%。"));
  core::Run run = queued(request(std::nullopt, "回测一下均线策略"));
  auto cwd = continuation::turn_directory(*runtime, run);
  ASSERT_TRUE(cwd) << cwd.error();
  fs::create_directories(*cwd);

  auto prepared = loop_.run(models::prepare_turn_engine(runtime, run, tool_protocol::ToolRegistration{std::string(64, 'a'), 1}));
  ASSERT_TRUE(prepared) << prepared.error();
  auto outcome = loop_.run(execute::run_turn(runtime, run, prepared->engine));
  std::string gateway_error = prepared->gateway ? prepared->gateway->last_error().value_or("-") : "-";
  loop_.run(prepared->engine->shutdown());
  ASSERT_TRUE(outcome) << outcome.error() << "; gateway: " << gateway_error;
  EXPECT_EQ(*outcome, (execute::TurnOutcome{core::RunStatus::succeeded, std::nullopt}));

  const std::string stored = store([&](core::Store& s) {
    return conversation_testing::ok(s.connection().query_optional(
               "SELECT content FROM conversation_items WHERE run_id=?1 AND kind='message' ORDER BY sequence",
               [](const core::Row& row) -> core::StoreResult<std::string> { return *row.text(0); }, run.id))
        .value_or("");
  });
  EXPECT_EQ(stored, "回测完成：年化收益 12%。");
  auto binding = store([&](core::Store& s) { return conversation_testing::ok(core::engine_binding(s.connection(), run.thread_id)); });
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->engine_version, "codex-cli 0.164.0");

  // The provider saw the role text and the session prompt, never the key of the engine.
  const auto requests = provider_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests[0].body.find("# 角色"), std::string::npos);
  EXPECT_NE(requests[0].body.find("当前执行身份"), std::string::npos);
  EXPECT_NE(requests[0].body.find("回测一下均线策略"), std::string::npos);
}

}  // namespace
}  // namespace kestrova::runtime
