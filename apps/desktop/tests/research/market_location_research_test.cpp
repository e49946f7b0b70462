// 更改位置 (the command `data_location`) while the fixture research package's
// real service runs: refused while a backtest of it runs, and moving the
// market data once the backtest has ended, with the service still up until
// the move stops it.

#include <gtest/gtest.h>

#include "../../../../components/kestrova-runtime/tests/market/market_testing.hpp"
#include "../../../../components/kestrova-runtime/tests/research/research_service_testing.hpp"
#include "../shell/command_modules_testing.hpp"
#include "kestrova/core/storage/market_location.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/runtime/market/data_local.hpp"
#include "kestrova/runtime/market/market_maintenance.hpp"
#include "kestrova/runtime/research/research_service.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

using nlohmann::json;
namespace research_testing = runtime::research_testing;
namespace market_testing = runtime::market_testing;
namespace package = test_support::research_package;

// Sets up a signed-in desktop with three things in place: the research package, a git branch with
// its source, and an activated market-data store. The test then drives both sides through
// commands, research_request for the backtest and data_location for the move.
class MarketLocationResearchTest : public CommandModuleTest {
 protected:
  void SetUp() override {
    module_testing::Options options;
    options.config = [](runtime::ProfileConfig& config) {
      // with_package builds on the config it is given, so the git path is set afterwards, on the
      // result.
      config = research_testing::with_package(config);
      config.private_git_path = "/usr/bin/git";
    };
    // A failed ASSERT inside start returns from start alone; the wrapper ends SetUp too, before rt
    // is used.
    ASSERT_NO_FATAL_FAILURE(start(options));
    ASSERT_TRUE(rt);
    research_testing::activate_package(*rt);
    package::seed_package_cache(research_testing::research_paths(*rt).cache, "uv");
    // The account branch holds the package's source, on which backtests run.
    auto repository = rt->managed_git();
    ASSERT_TRUE(repository) << repository.error();
    package::copy_source(folder.root / "committed");
    // No parent is given (nullopt), so the snapshot is the first commit of refs/heads/account.
    auto head = core::project_repository::commit_snapshot(*repository, folder.root / "committed", std::nullopt,
                                                          "refs/heads/account");
    ASSERT_TRUE(head) << head.error();

    // A market-data store in use at the data root's default location.
    data = market_testing::ok(runtime::data_local::open_service(application(), market_testing::unconfigured_client()));
    const std::vector<market_testing::DatasetObjects> objects = {{"raw/market/calendar", {"calendar"}}};
    // The objects are put on disk before activate is called with a plan made from the same list,
    // so the plan names data that is there.
    market_testing::put_objects(application() / "market-data", objects);
    data->with_state([&](runtime::DataServiceStatus& status) {
      market_testing::ok(runtime::data_store::activate(application() / "market-data", data->selection_key(), status,
                                                       market_testing::make_plan(objects)));
    });
    // Hands the store to the shell, which has to know it for data_location to act on it; the
    // fixture keeps its own shared pointer.
    desktop.shell().manage(data);
  }
  // GoogleTest runs TearDown even when SetUp failed, so rt may still be null here.
  void TearDown() override {
    if (rt) runtime::ResearchService::stop(*rt);
  }

  fs::path application() const { return folder.root / "application"; }
  // Reads the recorded location anew at each call, so a check after a move sees what was stored
  // and not a path remembered by the test.
  fs::path recorded() const {
    return market_testing::ok(core::storage_paths::read_market_location(application(), market_testing::kInstance)).path;
  }
  // A refusal is reported but does not stop the test; the caller then gets the refusal's value and
  // its own status check fails as well.
  json request(std::string_view operation, const json& args) {
    const InvokeOutcome answered =
        call("research_request", {{"operation", std::string(operation)}, {"args", args}}, 120s);
    EXPECT_TRUE(answered.ok) << operation << ": " << answered.value.dump();
    return answered.value;
  }
  InvokeOutcome move(const fs::path& target) { return call("data_location", {{"path", target.string()}}, 60s); }

  std::shared_ptr<runtime::DataService> data;
};

TEST_F(MarketLocationResearchTest, TheMoveWaitsForARunningBacktestAndProceedsOnceItHasEnded) {
  const fs::path target = folder.root / "新位置";
  // The id and version name a strategy in the package source committed by SetUp.
  const json strategy = {{"kind", "strategy"}, {"id", "5b0f3c8e-6d2a-4c1e-9a57-2f4e8d9b1a30"}, {"version", "1"}};
  const json started = request("backtest", {{"reference", strategy},
                                            {"parameters", {{"fast", 5}, {"slow", 20}}},
                                            {"start", "2024-01-01"},
                                            {"end", "2024-06-30"},
                                            {"request_id", "move-1"}});
  ASSERT_EQ(started["status"], "queued") << started.dump();
  const json job = {{"id", started["id"]}};

  // Queued, then running: refused, the service kept, nothing moved.
  for (const char* status : {"queued", "running"}) {
    // The queued pass makes no job request. The test makes two in all and expects "running" from
    // the first and "succeeded" from the second, so another one in between could upset the
    // sequence.
    SCOPED_TRACE(status);
    if (std::string_view(status) == "running") {
      ASSERT_EQ(request("job", job)["status"], "running");
    }
    const InvokeOutcome refused = move(target);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, std::string(runtime::market_maintenance::kBacktestRunning));
    // A refused move must leave the service up, or the running backtest would be lost with it.
    EXPECT_EQ(runtime::ResearchService::state(*rt), runtime::ResearchService::State::running);
    EXPECT_EQ(recorded(), application() / "market-data");
  }

  // Ended: the research service is still up, and the move goes ahead.
  ASSERT_EQ(request("job", job)["status"], "succeeded");
  // Shows that the move is held back by the backtest and not by the service being up, and that the
  // stop seen at the end is the move's doing.
  ASSERT_EQ(runtime::ResearchService::state(*rt), runtime::ResearchService::State::running);
  const InvokeOutcome moved = move(target);
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  EXPECT_EQ(moved.value, nullptr);
  EXPECT_EQ(recorded(), target);
  EXPECT_EQ(runtime::ResearchService::state(*rt), runtime::ResearchService::State::stopped);
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
