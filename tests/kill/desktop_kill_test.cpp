// The desktop killed with SIGKILL at any moment of its own file-level jobs
// and started again on the same data root, which must finish the same job
// and leave only what the data root's records name (desktop_kill_harness.hpp,
// desktop_kill_cases.hpp): a sign-in with the opening of the account's
// runtime, and a first market-data sync of the free plan.

#include "desktop_kill_cases.hpp"

namespace kestrova::kill_desktop {
namespace {

// The kills of each case, spread over its workers (KESTROVA_KILL_SCALE
// multiplies them for a longer run).
constexpr int kSignInKills = 500;
constexpr int kMarketSyncKills = 600;

TEST_F(DesktopKills, ASignInAndTheOpeningOfTheAccountsRuntime) {
  Case which;
  which.name = "sign-in";
  which.kills = kSignInKills;
  which.fresh_instance = true;
  which.job = [this](HostProcess& host, Worker& worker) { return sign_in(host, worker); };
  which.check = [](Worker& worker) {
    EXPECT_EQ(environment_record(worker).value("status", ""), "ready");
  };
  run_case(which);
}

TEST_F(DesktopKills, AFirstMarketDataSyncOfTheFreePlan) {
  Case which;
  which.name = "market sync";
  which.kills = kMarketSyncKills;
  which.prepare = [&](Worker& worker) {
    prepared_by(which, worker, [this](HostProcess& host, Worker& w) { return sign_in(host, w); });
  };
  which.job = [this](HostProcess& host, Worker& worker) { return market_sync(host, worker); };
  // The plan's objects, whole, in the object store; no transfer left.
  which.check = [](Worker& worker) {
    const fs::path market = worker.folder.data() / "market-data";
    std::set<std::string> expected;
    for (const auto& dataset : test_support::market_objects::free_datasets()) {
      for (const auto& object : dataset.objects) expected.insert(FixtureDataService::digest(object) + ".parquet");
    }
    std::set<std::string> stored;
    for (const auto& entry : fs::directory_iterator(market / "objects")) {
      const std::string name = entry.path().filename().string();
      stored.insert(name);
      EXPECT_EQ(FixtureDataService::digest(read_text(entry.path())) + ".parquet", name) << "a damaged object";
    }
    EXPECT_EQ(stored, expected);
    for (const auto& entry : fs::directory_iterator(market / "downloads" / "transfers")) {
      EXPECT_FALSE(entry.is_directory()) << "a transfer left: " << entry.path();
    }
  };
  run_case(which);
}

}  // namespace
}  // namespace kestrova::kill_desktop
