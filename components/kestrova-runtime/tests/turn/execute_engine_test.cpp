// A turn on the real engine: a message of a new thread runs through the
// turn's model gateway to a scripted provider, and the streamed answer lands
// in the store.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "../conversation/conversation_testing.hpp"
#include "../profiles/runtime_testing.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/run_continuation.hpp"
#include "kestrova/platform/file_modes.hpp"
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

  std::string stored_answer(const core::Run& run) {
    return store([&](core::Store& s) {
      return conversation_testing::ok(s.connection().query_optional(
                 "SELECT content FROM conversation_items WHERE run_id=?1 AND kind='message' ORDER BY sequence",
                 [](const core::Row& row) -> core::StoreResult<std::string> { return *row.text(0); }, run.id))
          .value_or("");
    });
  }

  ScriptedUpstream provider_;
  runtime_testing::Loop loop_;
  base::WorkerPool workers_{2};
};

// The "Umask:" line of a process's status: its file creation mask.
std::string process_umask(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:")) return line.substr(line.find_first_not_of(" \t", 6));
  }
  return "";
}

TEST_F(RealEngineTurn, AMessageRunsAnEngineTurnWhoseStreamedAnswerIsStored) {
  // As in the desktop: it creates with a private mask, and the user started it with 0002.
  ::umask(002);
  platform::make_created_files_private();
  provider_.push(execute_engine_answer("回测完成：", "年化收益 12%。"));
  core::Run run = queued(request(std::nullopt, "回测一下均线策略"));
  auto cwd = continuation::turn_directory(*runtime, run);
  ASSERT_TRUE(cwd) << cwd.error();
  fs::create_directories(*cwd);

  auto prepared = loop_.run(models::prepare_turn_engine(runtime, run, tool_protocol::ToolRegistration{std::string(64, 'a'), 1}));
  ASSERT_TRUE(prepared) << prepared.error();
  // The turn's commands work in the user's folders: its engine, and what that starts, has the
  // user's mask.
  if (platform::user_creation_mask() == 002u) {
    EXPECT_EQ(process_umask(prepared->engine->process_id()), "0002");
  }
  auto outcome = loop_.run(execute::run_turn(runtime, run, prepared->engine));
  std::string gateway_error = prepared->gateway ? prepared->gateway->last_error().value_or("-") : "-";
  loop_.run(prepared->engine->shutdown());
  ASSERT_TRUE(outcome) << outcome.error() << "; gateway: " << gateway_error;
  EXPECT_EQ(*outcome, (execute::TurnOutcome{core::RunStatus::succeeded, std::nullopt}));

  EXPECT_EQ(stored_answer(run), "回测完成：年化收益 12%。");
  // The engine's own files in the data root are its owner's alone all the same.
  for (const char* folder : {"codex-home", "sqlite"}) {
    const fs::path made = runtime->config().profile_dir / "agent" / folder;
    EXPECT_FALSE(fs::is_empty(made)) << folder;
    EXPECT_EQ(runtime_testing::loose_entries(made), std::vector<std::string>{}) << folder;
  }
  auto binding = store([&](core::Store& s) { return conversation_testing::ok(core::engine_binding(s.connection(), run.thread_id)); });
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->engine_version, "codex-cli 0.164.0");

  // The provider saw the role text and the session prompt, never the key of the engine.
  const auto requests = provider_.requests();
  const auto first = std::ranges::find_if(requests, [](const auto& r) { return r.body.find("回测一下均线策略") != std::string::npos; });
  ASSERT_NE(first, requests.end());
  EXPECT_NE(first->body.find("# 角色"), std::string::npos);
  EXPECT_NE(first->body.find("当前执行身份"), std::string::npos);
  for (const auto& r : requests) EXPECT_EQ(r.body.find(kProviderSecret), std::string::npos);

  // The next message of the thread resumes the same engine thread on a fresh
  // engine, which still holds the first answer.
  store([&](core::Store& s) { conversation_testing::ok(core::finish_run(s, run.id, core::RunStatus::succeeded, std::nullopt)); });
  // The fresh engine may first write memories of the earlier turn through
  // the same provider; each request gets the same answer.
  for (int i = 0; i < 3; ++i) provider_.push(execute_engine_answer("换成", "周线后收益 9%。"));
  core::Run next = queued(request(run.thread_id, "换成周线呢"));
  auto again = loop_.run(models::prepare_turn_engine(runtime, next, tool_protocol::ToolRegistration{std::string(64, 'b'), 1}));
  ASSERT_TRUE(again) << again.error();
  auto resumed = loop_.run(execute::run_turn(runtime, next, again->engine));
  loop_.run(again->engine->shutdown());
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->status, core::RunStatus::succeeded);
  auto rebound = store([&](core::Store& s) { return conversation_testing::ok(core::engine_binding(s.connection(), run.thread_id)); });
  EXPECT_EQ(rebound, binding);
  const auto all = provider_.requests();
  const auto asked = std::ranges::find_if(all, [](const auto& r) { return r.body.find("换成周线呢") != std::string::npos; });
  ASSERT_NE(asked, all.end());
  EXPECT_NE(asked->body.find("年化收益 12%"), std::string::npos);
  EXPECT_NE(asked->body.find("当前执行身份"), std::string::npos);
  EXPECT_EQ(stored_answer(next), "换成周线后收益 9%。");
}

}  // namespace
}  // namespace kestrova::runtime
