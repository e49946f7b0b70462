// The location-change gate against a real profile runtime, a real store and
// a research service double in the runtime's slot.

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "../profiles/runtime_testing.hpp"
#include "kestrova/core/storage/market_location.hpp"
#include "kestrova/runtime/market/data_local.hpp"
#include "kestrova/runtime/market/data_move.hpp"
#include "kestrova/runtime/market/market_maintenance.hpp"
#include "kestrova/runtime/research/research_execution.hpp"
#include "kestrova/runtime/research/research_service.hpp"
#include "kestrova/runtime/profiles/studio_work.hpp"
#include "market_testing.hpp"

namespace kestrova::runtime::market_maintenance {
namespace {

using namespace market_testing;
using json = nlohmann::json;

// Answers every operation with `reply` (or `error`), noting what was asked,
// whether the studio work lock was held meanwhile, and where the store was
// recorded when it was shut down.
class ResearchDouble final : public ResearchService {
 public:
  // Keeps a reference to the runtime, which must outlive any call to the double. The app folder is
  // needed to read the recorded store location.
  explicit ResearchDouble(ProfileRuntime& runtime, fs::path app) : runtime_(runtime), app_(std::move(app)) {}

  std::expected<json, std::string> execute(std::string_view operation, const json& args) override {
    operations.emplace_back(operation, args);
    // The lock is tried from another thread, so the answer does not hinge on how it treats a
    // second attempt by the thread that may hold it. The get() waits for the result, which is
    // therefore settled before the caller goes on.
    work_held = std::async(std::launch::async, [&] {
                  return !runtime_.slots().studio_work_lock.try_lock().has_value();
                }).get();
    // A set error takes precedence over the reply, but the operation has been noted by then.
    if (error) return std::unexpected(*error);
    return reply;
  }
  void shut_down() override {
    ++shut_downs;
    // Read at the moment of stopping: if the move had already happened, this would be the new
    // folder. That is how a test can tell the order of the two steps.
    location_at_stop = ok(core::storage_paths::read_market_location(app_, kInstance)).path;
  }

  json reply = json::object();
  std::optional<std::string> error;
  std::vector<std::pair<std::string, json>> operations;
  bool work_held = false;
  int shut_downs = 0;
  std::string location_at_stop;

 private:
  ProfileRuntime& runtime_;
  fs::path app_;
};

// Gives each test an open profile runtime without a research service, and a data service whose
// store holds one active dataset. Every path lies below one temporary folder.
class MarketMaintenanceTest : public ::testing::Test {
 protected:
  MarketMaintenanceTest() {
    fs::create_directories(app());
    fs::create_directories(program());
    auto opened = ProfileRuntime::open(runtime_testing::account_config(dir_.path() / "profiles"),
                                       runtime_testing::provider_list(), doubles_.table(loop_));
    runtime_ = ok(std::move(opened));
    service_ = ok(data_local::open_service(app(), unconfigured_client()));
    const std::vector<DatasetObjects> objects = {{"raw/market/calendar", {"calendar"}}};
    // The object file is put in place before the plan naming it is activated, so the store starts
    // out complete.
    put_objects(market(), objects);
    service_->with_state([&](DataServiceStatus& status) {
      ok(data_store::activate(market(), service_->selection_key(), status, make_plan(objects)));
    });
  }

  fs::path app() const { return dir_.path() / "app"; }
  fs::path program() const { return dir_.path() / "program"; }
  fs::path market() const { return app() / "market-data"; }
  // Neither this folder nor its parent is created here, so a refused move can be checked by the
  // target's absence.
  fs::path target() const { return dir_.path() / "disk" / "market"; }
  // Gives the store's location as the storage layer reads it. Before any move this is market().
  fs::path recorded() const { return ok(core::storage_paths::read_market_location(app(), kInstance)).path; }

  // Puts a double into the runtime's slot, which makes the service count as running. The returned
  // pointer lets the test set replies and read the notes even after the runtime has stopped it.
  std::shared_ptr<ResearchDouble> running_research() {
    auto research = std::make_shared<ResearchDouble>(*runtime_, app());
    ResearchService::install(*runtime_, research);
    return research;
  }
  // The call under test, with everything but the target fixed.
  TextResult<> change(const fs::path& to) { return change_location(to, program(), *runtime_, service_); }

  TempDir dir_;
  runtime_testing::Loop loop_;
  runtime_testing::Doubles doubles_;
  std::shared_ptr<ProfileRuntime> runtime_;
  std::shared_ptr<DataService> service_;
};

TEST_F(MarketMaintenanceTest, AStoppedResearchServiceIsNotAskedAndTheMoveRunsAtOnce) {
  ASSERT_EQ(ResearchService::state(*runtime_), ResearchService::State::stopped);
  // Asked while stopped, the service would be started, which needs an active
  // research source this profile lacks.
  EXPECT_EQ(research_execution::execute(*runtime_, kHealthOperation, json::object()).error(), kResearchNotReady);
  auto research = running_research();
  // Stopping by hand accounts for the one shut-down. The double then serves only to show that no
  // operation reaches it.
  ResearchService::stop(*runtime_);
  EXPECT_EQ(research->shut_downs, 1);
  ok(change(target()));
  EXPECT_TRUE(research->operations.empty());
  EXPECT_EQ(recorded(), target());
}

TEST_F(MarketMaintenanceTest, NoActiveJobsStopsTheResearchServiceBeforeTheMove) {
  auto research = running_research();
  // The extra version field shows that only active_jobs decides.
  research->reply = json{{"active_jobs", false}, {"version", "1"}};
  ok(change(target()));
  ASSERT_EQ(research->operations.size(), 1u);
  EXPECT_EQ(research->operations[0].first, "health");
  EXPECT_EQ(research->operations[0].second, json::object());
  EXPECT_TRUE(research->work_held) << "the studio work lock is held while the gate decides";
  EXPECT_EQ(research->shut_downs, 1);
  EXPECT_EQ(fs::path(research->location_at_stop), market()) << "stopped before the move";
  EXPECT_EQ(ResearchService::state(*runtime_), ResearchService::State::stopped);
  EXPECT_EQ(recorded(), target());
  EXPECT_TRUE(runtime_->slots().studio_work_lock.try_lock()) << "released at the end";
}

TEST_F(MarketMaintenanceTest, ADamagedStudioWorkLockRefusesTheMoveAtOnce) {
  // The exception leaves the block while the work lock is held, and unwinding past the held lock
  // is what marks it as damaged.
  try {
    auto work = studio_work::lock_work(*runtime_);
    ASSERT_TRUE(work);
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  auto research = running_research();
  auto refused = change(target());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kPoisonedGate);
  // The gate takes the lock before it talks to the research service, so a damaged lock ends the
  // change before the health question.
  EXPECT_TRUE(research->operations.empty());
  EXPECT_EQ(recorded(), market());
}

// Only the JSON value false opens the gate. Values that merely look empty or false, such as 0,
// null or the string "false", count as a running backtest, and so does a reply without the field
// or one that is no object.
TEST_F(MarketMaintenanceTest, AnythingButFalseKeepsTheBacktestRunningAndMovesNothing) {
  const std::vector<std::pair<std::string, json>> replies = {
      {"true", json{{"active_jobs", true}}},     {"0", json{{"active_jobs", 0}}},
      {"null", json{{"active_jobs", nullptr}}},  {"missing", json{{"jobs", false}}},
      {"\"false\"", json{{"active_jobs", "false"}}}, {"not an object", json::array({false})},
  };
  auto research = running_research();
  // Taken once before the loop: each refusal must leave the whole app folder, not just the store,
  // exactly as it was.
  const auto before = snapshot(dir_.path() / "app");
  for (const auto& [what, reply] : replies) {
    SCOPED_TRACE(what);
    research->reply = reply;
    EXPECT_EQ(change(target()).error(), kBacktestRunning);
    EXPECT_EQ(ResearchService::state(*runtime_), ResearchService::State::running);
    EXPECT_EQ(snapshot(dir_.path() / "app"), before);
    EXPECT_FALSE(fs::exists(target()));
  }
  EXPECT_EQ(research->shut_downs, 0);

  research->error = "研究服务没有响应";
  // An error from the service is passed on word for word and not turned into kBacktestRunning; the
  // service keeps running here too.
  EXPECT_EQ(change(target()).error(), "研究服务没有响应");
  EXPECT_EQ(ResearchService::state(*runtime_), ResearchService::State::running);
  EXPECT_EQ(snapshot(dir_.path() / "app"), before);
}

TEST_F(MarketMaintenanceTest, AMoveThatFailsAfterTheStopLeavesTheServiceStopped) {
  auto research = running_research();
  research->reply = json{{"active_jobs", false}};
  // A target inside the current store is refused for overlapping it, but only after the gate has
  // asked and stopped the service. The stop is not undone.
  EXPECT_EQ(change(market() / "inner").error(), core::storage_paths::kFoldersOverlapMessage);
  EXPECT_EQ(research->shut_downs, 1);
  EXPECT_EQ(ResearchService::state(*runtime_), ResearchService::State::stopped);
  EXPECT_EQ(recorded(), market());
  EXPECT_EQ(service_->state().error, std::nullopt) << "a refused folder is not the sync's error";
}

}  // namespace
}  // namespace kestrova::runtime::market_maintenance
