/*
 * Checks shutdown_runtime on a crowded runtime and on an idle one. The first test plants tasks
 * that never finish by themselves, counters behind the stop callbacks, engines, a terminal and a
 * cleanup that fails, then checks the time taken, the emptied slots and the stored status of the
 * three runs. The second checks that neither the metadata revision nor standard error is touched.
 * The fixture supplies one loop, a small worker pool and a fake engine program in place of a real
 * one.
 */
#include "kestrova/runtime/services/shutdown.hpp"

#include <gtest/gtest.h>

#include "../profiles/runtime_testing.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/conversation_loading.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/runtime/research/research_service.hpp"
#include "kestrova/runtime/profiles/runtime_engines.hpp"
#include "kestrova/runtime/services/terminals.hpp"
#include "kestrova/test_support/fake_engine.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace runtime_testing;
using profiles_testing::TempDir;

// A task that ignores every signal but an abort.
asio::awaitable<void> shutdown_stubborn() {
  // The sleep suspends the coroutine each round; without it the endless loop would hold its thread
  // and starve the other tasks.
  for (;;) co_await sleep_for(5ms);
}

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProfileConfig config = account_config(dir.path());
    config.engine_program = test_support::fake_engine_path();
    auto opened = ProfileRuntime::open(config, provider_list(), doubles.table(loop));
    ASSERT_TRUE(opened) << opened.error();
    runtime = *opened;
    // The context keeps a bare pointer to workers, which is declared before runtime and so is
    // destroyed after it. The scenario's variables are added before the runtime receives the
    // context, so engines launched later can be given them.
    auto context = std::make_shared<codex::LaunchContext>(codex::LaunchContext{loop.executor(), &workers});
    for (const auto& [name, value] : scenario.environment()) context->environment.set(name, value);
    runtime->set_launch_context(context);
  }
  RuntimeTask spawn(asio::awaitable<void> body) {
    return make_runtime_task(base::spawn_task(loop.executor(), std::move(body)));
  }
  // A helper that returns a value cannot use ASSERT, so a failed launch is recorded as a failure
  // and answered with null. Each name gets its own folder under the test's directory.
  std::shared_ptr<codex::CodexEngine> engine(std::string name) {
    auto launched = loop.run(runtime_engines::launch(*runtime, codex::EngineLaunch(test_support::fake_engine_path(),
                                                                                   dir.path() / name)));
    EXPECT_TRUE(launched) << launched.error();
    return launched ? *launched : nullptr;
  }
  // Reads the run back from the store, since the copies returned by send keep their old status. A
  // failed load or a thread without runs gives a default Run.
  core::Run run_of(const std::string& thread_id) {
    auto view = runtime->with_store([&](core::Store& store) { return core::load_conversation(store, thread_id); });
    EXPECT_TRUE(view);
    return view && !view->runs.empty() ? view->runs.front() : core::Run{};
  }

  TempDir dir;
  Loop loop;
  base::WorkerPool workers{2};
  Doubles doubles;
  test_support::FakeEngineScenario scenario{json::object()};
  std::shared_ptr<ProfileRuntime> runtime;
};

TEST_F(ShutdownTest, EveryLimitHoldsEverySlotEndsEmptyAndOpenRunsEndInterrupted) {
  runtime->set_research_data(std::make_shared<ReadyData>());
  {
    // Sets the state directly, under its mutex, so that send can go ahead without a real
    // environment check.
    std::lock_guard lock(runtime->environment_mutex());
    runtime->environment_record().status = ExecutionEnvironmentState::ready;
  }
  // Three turns whose tasks ignore everything; a fourth task ends the second
  // run by itself once the shutdown has asked the runs to stop.
  std::vector<core::Run> runs;
  for (int i = 0; i < 3; ++i) {
    auto sent = runtime->send(new_thread_request("研究 " + std::to_string(i)));
    ASSERT_TRUE(sent) << sent.error();
    runs.push_back(*sent);
  }
  // The values come in as parameters because a coroutine copies those into its frame, while
  // captures would stay behind in the lambda object.
  auto finisher = [](Doubles* doubles, std::shared_ptr<ProfileRuntime> rt, std::string run_id) -> asio::awaitable<void> {
    for (;;) {
      {
        // The inner block releases the mutex before the sleep, so it is not held while the
        // coroutine is suspended.
        std::lock_guard lock(doubles->mutex);
        if (doubles->stopped_runs.size() == 3) break;
      }
      co_await sleep_for(5ms);
    }
    // 100 ms is less than the shortest limit below, 200 ms, so the run is stored as cancelled
    // while the shutdown is still waiting.
    co_await sleep_for(100ms);
    rt->with_store([&](core::Store& store) { return core::finish_run(store, run_id, core::RunStatus::cancelled, std::nullopt); });
  };
  runtime->execution_gate().lock().add(spawn(finisher(&doubles, runtime, runs[1].id)));

  auto& slots = runtime->slots();
  std::atomic<int> purge_wakes{0}, test_cancels{0}, research_stops{0};
  slots.purge_wake = [&] { ++purge_wakes; };
  slots.purge_task = spawn(shutdown_stubborn());
  slots.title_tasks.push_back(spawn(shutdown_stubborn()));
  slots.model_test_cancel = [&] { ++test_cancels; };
  slots.model_test_task = spawn(shutdown_stubborn());
  slots.research_service_stop = [&] { ++research_stops; };
  struct Research final : ResearchService {
    explicit Research(std::atomic<int>& stops) : stops(stops) {}
    std::expected<json, std::string> execute(std::string_view, const json&) override { return json::object(); }
    void shut_down() override { ++stops; }
    std::atomic<int>& stops;
  };
  std::atomic<int> research_shut_downs{0};
  ResearchService::install(*runtime, std::make_shared<Research>(research_shut_downs));
  // A held environment: ephemeral, so giving it back deletes its folder.
  auto held = core::storage_paths::ensure_cache_directory(dir.path() / "held", "environment-1", true);
  ASSERT_TRUE(held) << held.error();
  // Copied before the directory object is moved into the slot, because the path is needed again
  // after the shutdown.
  const fs::path held_folder = held->path();
  // The map becomes the sole owner, so emptying the slot is what deletes the folder.
  slots.held_cache_directories.emplace(held_folder / "bin" / "python", std::move(*held));
  // The cleanup callback fails on purpose: the shutdown has to report it and still carry on with
  // the rest.
  slots.path_search_sessions["session-1"] = PathSearchSession{
      engine("search-engine"), spawn(shutdown_stubborn()),
      []() -> TextResult<> { return std::unexpected(std::string("文件搜索临时目录清理失败: locked")); }, nullptr};
  runtime->prediction_sources().push_back(PredictionSource{"thread", nullptr, nullptr, engine("prediction-engine"), nullptr});
  auto terminal = loop.run(terminals::start(runtime, {"/bin/sh"}, dir.path(), 80, 24));
  ASSERT_TRUE(terminal) << terminal.error();

  // The limits add up to 300 + 200 + 600 = 1100 ms, the lower bound checked below.
  shutdown::ShutdownLimits limits{300ms, 200ms, 600ms};
  ::testing::internal::CaptureStderr();
  const auto began = std::chrono::steady_clock::now();
  loop.run(shutdown::shutdown_runtime(runtime, limits));
  const auto took = std::chrono::steady_clock::now() - began;
  const std::string err = ::testing::internal::GetCapturedStderr();

  // Each limit was waited for once; the later turn tasks got no time of their own.
  EXPECT_GE(took, 1100ms);
  // Two more waits of the longest limit would give 1100 + 2 * 600 = 2300 ms and fail here. The
  // 1200 ms of slack is for engines, the terminal and scheduling.
  EXPECT_LT(took, 2300ms);
  EXPECT_TRUE(runtime->closing());
  EXPECT_EQ(purge_wakes.load(), 1);
  EXPECT_EQ(test_cancels.load(), 1);
  EXPECT_EQ(research_stops.load(), 1);
  EXPECT_EQ(research_shut_downs.load(), 1);
  EXPECT_EQ(ResearchService::state(*runtime), ResearchService::State::stopped);
  EXPECT_EQ(doubles.prediction_cancels.load(), 2);  // first, and again with the prediction engines
  EXPECT_EQ(doubles.stopped_runs.size(), 3u);
  EXPECT_FALSE(slots.purge_task);
  EXPECT_FALSE(slots.model_test_task);
  EXPECT_TRUE(slots.title_tasks.empty());
  EXPECT_TRUE(slots.path_search_sessions.empty());
  EXPECT_TRUE(slots.held_cache_directories.empty());
  EXPECT_FALSE(fs::exists(held_folder));
  EXPECT_TRUE(runtime->prediction_sources().empty());
  EXPECT_TRUE(runtime->execution_gate().lock().tasks().empty());
  EXPECT_EQ(loop.run(terminals::count(runtime->terminals())), 0u);
  // The whole output is compared, so the failed cleanup must be the one thing reported; aborting
  // the stubborn tasks prints nothing.
  EXPECT_EQ(err, "停止文件搜索失败: 文件搜索临时目录清理失败: locked\n");

  // This run had already ended when the shutdown came to close the open ones, so its status is
  // kept. Runs 0 and 2 were still open and get the interrupted status with its fixed text.
  EXPECT_EQ(run_of(runs[1].thread_id).status, core::RunStatus::cancelled);
  for (std::size_t i : {0u, 2u}) {
    auto run = run_of(runs[i].thread_id);
    EXPECT_EQ(run.status, core::RunStatus::interrupted);
    EXPECT_EQ(run.error, shutdown::kInterruptedAtShutdown);
  }
}

TEST_F(ShutdownTest, AnIdleRuntimeWritesNothing) {
  // The revision serves as a witness for writes: an equal value afterwards means the shutdown did
  // not bump it.
  auto before = runtime->with_store([](core::Store& store) { return store.metadata_revision(); });
  ASSERT_TRUE(before);
  ::testing::internal::CaptureStderr();
  loop.run(shutdown::shutdown_runtime(runtime));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(runtime->with_store([](core::Store& store) { return store.metadata_revision(); }), before);
  EXPECT_TRUE(runtime->closing());
}

}  // namespace
}  // namespace kestrova::runtime
