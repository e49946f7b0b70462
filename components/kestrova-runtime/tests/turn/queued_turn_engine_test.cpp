// The road of one message on the real engine: a queued run taken by its turn
// task runs through the continuation (tool endpoint, model gateway, engine)
// to a scripted provider, and the run's end is stored.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "../conversation/conversation_testing.hpp"
#include "../profiles/runtime_testing.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/runtime/conversation/continuation.hpp"
#include "kestrova/runtime/models/message_predictions.hpp"
#include "kestrova/runtime/services/memories.hpp"
#include "kestrova/runtime/turn/queued_turn.hpp"
#include "kestrova/test_support/real_engine.hpp"
#include "kestrova/test_support/scripted_upstream.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ScriptedUpstream;
using test_support::UpstreamScript;

constexpr std::string_view kQueuedSecret = "sk-queued-turn-0123456789abcdef01";

UpstreamScript queued_turn_answer(const std::string& text) {
  const json item = {{"type", "message"}, {"id", "msg_1"}, {"role", "assistant"}, {"status", "in_progress"},
                     {"content", json::array()}};
  json done = item;
  done["status"] = "completed";
  done["content"] = json::array({{{"type", "output_text"}, {"text", text}, {"annotations", json::array()}}});
  return UpstreamScript::events({
      json{{"type", "response.created"}, {"response", {{"id", "resp_1"}}}}.dump(),
      json{{"type", "response.output_item.added"}, {"output_index", 0}, {"item", item}}.dump(),
      json{{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0},
           {"delta", text}}.dump(),
      json{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", done}}.dump(),
      json{{"type", "response.completed"},
           {"response", {{"id", "resp_1"}, {"usage", {{"input_tokens", 9}, {"output_tokens", 3}, {"total_tokens", 12}}}}}}
          .dump(),
  });
}

// Every file under `root` that holds `needle`.
std::vector<fs::path> queued_turn_files_with(const fs::path& root, std::string_view needle) {
  std::vector<fs::path> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (error || !it->is_regular_file(error)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

class QueuedTurnEngine : public conversation_testing::ConversationTest {
 protected:
  void SetUp() override {
    if (!fs::exists(test_support::real_engine_binary())) GTEST_SKIP() << "the engine is not installed";
    ProfileConfig adjusted = config();
    adjusted.startup_model->base_url = provider_.base_url();
    adjusted.startup_model->api_key = std::string(kQueuedSecret);
    adjusted.engine_program = test_support::real_engine_binary();
    adjusted.tool_host_program = "/bin/false";
    adjusted.managed_python.reset();
    adjusted.account_tool_path.reset();
    // The turn stops background prediction work first: the table's real entry.
    runtime.reset();
    RuntimeFunctions table = functions();
    table.cancel_running = message_predictions::cancel_running_entry(loop_.executor());
    auto opened = ProfileRuntime::open(std::move(adjusted),
                                       ProviderCatalog{std::vector<nlohmann::json>{}, std::nullopt, false}, table);
    ASSERT_TRUE(opened) << opened.error();
    runtime = std::move(*opened);
    runtime->set_research_data(admission);
    auto context = std::make_shared<codex::LaunchContext>(codex::LaunchContext{loop_.executor(), &workers_});
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy",
                             "OPENAI_BASE_URL", "OPENAI_API_KEY", "CODEX_HOME", "CODEX_SQLITE_HOME"}) {
      context->environment.remove(name);
    }
    context->environment.set("NO_PROXY", "127.0.0.1,localhost");
    runtime->set_launch_context(context);
  }

  // Kept engines are stopped and the runtime's tasks dropped while their
  // executor still runs.
  void TearDown() override {
    if (runtime) (void)loop_.run(memories::stop_background_work(runtime));
    runtime.reset();
  }

  // A request body as UTF-8 text, whatever its escaping.
  static std::string body_text(const std::string& body) {
    auto parsed = json::parse(body, nullptr, false);
    return parsed.is_discarded() ? body : parsed.dump();
  }

  core::Run stored_run(const std::string& id) {
    return store([&](core::Store& s) { return conversation_testing::ok(core::load_run(s, id)); });
  }

  std::vector<std::string> stored_messages(const std::string& run_id) {
    return store([&](core::Store& s) {
      return conversation_testing::ok(s.connection().query_all(
          "SELECT content FROM conversation_items WHERE run_id=?1 AND kind='message' AND status='completed' "
          "ORDER BY sequence",
          [](const core::Row& row) -> core::StoreResult<std::string> { return *row.text(0); }, run_id));
    });
  }

  ScriptedUpstream provider_;
  runtime_testing::Loop loop_;
  base::WorkerPool workers_{2};
};

TEST_F(QueuedTurnEngine, AQueuedRunEndsSucceededWithItsStreamedAnswerAndLeavesNoSecretOnDisk) {
  provider_.push(queued_turn_answer("均线策略年化收益 12%。"));
  core::Run run = queued(request(std::nullopt, "回测一下均线策略"));

  loop_.run(execute::run_queued_turn(runtime, run));

  const core::Run ended = stored_run(run.id);
  EXPECT_EQ(ended.status, core::RunStatus::succeeded) << ended.error.value_or("");
  EXPECT_FALSE(ended.error);
  EXPECT_EQ(stored_messages(run.id), std::vector<std::string>{"均线策略年化收益 12%。"});
  ASSERT_FALSE(provider_.requests().empty());
  EXPECT_NE(body_text(provider_.requests()[0].body).find("回测一下均线策略"), std::string::npos);
  {
    std::lock_guard lock(runtime->recovery_mutex());
    EXPECT_TRUE(runtime->recoveries().empty());
  }
  // The key reached the provider only: no file of the profile holds it.
  EXPECT_EQ(queued_turn_files_with(config().profile_dir, kQueuedSecret), std::vector<fs::path>{});
}

TEST_F(QueuedTurnEngine, AnUpstream503WaitsForRecoveryAndRetryNowResumesWithTheReconnectText) {
  UpstreamScript refused;
  refused.status = 503;
  refused.headers = {{"content-type", "application/json"}};
  refused.body = {test_support::UpstreamStep::send(R"({"error":{"message":"overloaded"}})")};
  provider_.push(refused);
  core::Run run = queued(request(std::nullopt, "回测一下均线策略"));

  std::promise<void> finished;
  auto done = finished.get_future();
  boost::asio::co_spawn(
      loop_.executor(),
      [&]() -> boost::asio::awaitable<void> {
        co_await execute::run_queued_turn(runtime, run);
        finished.set_value();
      },
      boost::asio::detached);

  // The failed attempt leaves a recovery entry on the run, due in 30 s.
  std::optional<core::RunRecovery> entry;
  for (int i = 0; i < 600 && !entry; ++i) {
    {
      std::lock_guard lock(runtime->recovery_mutex());
      auto found = runtime->recoveries().find(run.id);
      if (found != runtime->recoveries().end()) entry = found->second;
    }
    if (!entry) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(entry) << "no recovery entry; run: " << stored_run(run.id).error.value_or("-");
  EXPECT_EQ(entry->id.size(), 36U);
  EXPECT_EQ(entry->message, "上游模型服务异常（HTTP 503）");
  EXPECT_NEAR(static_cast<double>(entry->retry_at), static_cast<double>(base::now_ms() + 30000), 5000.0);

  // An old id changes nothing; the entry's own id retries at once.
  provider_.push(queued_turn_answer("已重新连接并完成。"));
  ASSERT_TRUE(continuation::retry_now(*runtime, run.id, "00000000-0000-4000-8000-000000000000"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(runtime->recovery_mutex());
    EXPECT_TRUE(runtime->recoveries().contains(run.id));
  }
  ASSERT_TRUE(continuation::retry_now(*runtime, run.id, entry->id));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);

  const core::Run ended = stored_run(run.id);
  EXPECT_EQ(ended.status, core::RunStatus::succeeded) << ended.error.value_or("");
  EXPECT_EQ(stored_messages(run.id), std::vector<std::string>{"已重新连接并完成。"});
  const auto requests = provider_.requests();
  ASSERT_GE(requests.size(), 2U);
  EXPECT_NE(body_text(requests.back().body).find("上次模型连接暂时中断"), std::string::npos);
  std::lock_guard lock(runtime->recovery_mutex());
  EXPECT_TRUE(runtime->recoveries().empty());
}

TEST_F(QueuedTurnEngine, StoppingARunInItsRecoveryWaitEndsItCancelledWithoutAnEntry) {
  UpstreamScript refused;
  refused.status = 503;
  refused.headers = {{"content-type", "application/json"}};
  refused.body = {test_support::UpstreamStep::send(R"({"error":{"message":"overloaded"}})")};
  provider_.push(refused);
  core::Run run = queued(request(std::nullopt, "回测一下均线策略"));

  std::promise<void> finished;
  auto done = finished.get_future();
  boost::asio::co_spawn(
      loop_.executor(),
      [&]() -> boost::asio::awaitable<void> {
        co_await execute::run_queued_turn(runtime, run);
        finished.set_value();
      },
      boost::asio::detached);
  bool waiting = false;
  for (int i = 0; i < 600 && !waiting; ++i) {
    {
      std::lock_guard lock(runtime->recovery_mutex());
      waiting = runtime->recoveries().contains(run.id);
    }
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(continuation::stop_active_run(*runtime, run.id));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(stored_run(run.id).status, core::RunStatus::cancelled);
  std::lock_guard lock(runtime->recovery_mutex());
  EXPECT_TRUE(runtime->recoveries().empty());
}

}  // namespace
}  // namespace kestrova::runtime
