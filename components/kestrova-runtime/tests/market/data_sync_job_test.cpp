// The sync job, its start, the reconcile operation and the start-up check
// against the fixture data service on the fixture account service, with the
// data service's tasks on the fixture's loop and worker pool.

#include "kestrova/runtime/market/data_sync.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include "data_fixture_testing.hpp"
#include "kestrova/base/async/task.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/market_location.hpp"
#include "kestrova/runtime/market/data_index.hpp"
#include "kestrova/runtime/market/data_move.hpp"

namespace kestrova::runtime::data_sync {
namespace {

using namespace market_testing;
using namespace std::chrono_literals;
using test_support::DataRouteAnswer;
using test_support::FixtureDataAccess;
using test_support::FixtureDataset;
using test_support::ObjectFault;
using Phase = DataServicePhase;

// ---- coverage ------------------------------------------------------------------

DataPlan covering_plan(DataRange dates, const std::vector<std::string>& ids, std::string_view release = "release") {
  // Gives each dataset one object whose text comes from its id, so two plans that name the same id
  // also name the same object, whatever their release label is.
  std::vector<DatasetObjects> datasets;
  for (const auto& id : ids) datasets.emplace_back(id, std::vector<std::string>{"object of " + id});
  DataPlan plan = make_plan(datasets, release);
  // Set after make_plan, so the range is the caller's whatever the helper filled in.
  plan.request.dates = std::move(dates);
  return plan;
}

DataCatalog catalog_of(DataRange dates, const std::vector<std::string>& ids, std::string_view release = "release") {
  DataCatalog catalog;
  // Must match the release id that make_plan derives from the same label; otherwise the covered
  // rows of the catalog test below would fail on the release alone.
  catalog.release_id = digest_of(release);
  catalog.access.tier = "subscriber";
  catalog.access.dates = std::move(dates);
  for (const auto& id : ids) {
    DatasetView view;
    view.dataset_id = id;
    catalog.datasets.push_back(std::move(view));
  }
  return catalog;
}

// Coverage here means that the wanted range lies within the installed one, both ends included, and
// that the wanted dataset ids are a subset in whatever order. The row "the same" lists B before A
// to pin the latter.
TEST(DataSyncCoverage, AnInstalledPlanCoversWhatLiesWithinIt) {
  const DataPlan installed = covering_plan({"2020-01-01", "2025-06-30"}, {"A", "B"});
  struct Case {
    std::string name;
    DataPlan plan;
    bool covered;
  };
  // The last two rows have dates of uneven length. 2025-06-300 extends 2025-06-30 and so sorts
  // after it, past the installed end; 2020-01-0 is a prefix of 2020-01-01 and sorts before it,
  // ahead of the installed start. Neither is covered.
  const std::vector<Case> cases = {
      {"inside, one dataset", covering_plan({"2021-01-01", "2025-06-30"}, {"A"}), true},
      {"the same", covering_plan({"2020-01-01", "2025-06-30"}, {"B", "A"}), true},
      {"another release is not looked at", covering_plan({"2021-01-01", "2025-06-30"}, {"A"}, "other"), true},
      {"no datasets", covering_plan({"2021-01-01", "2025-06-30"}, {}), true},
      {"a dataset more", covering_plan({"2021-01-01", "2025-06-30"}, {"A", "C"}), false},
      {"starts earlier", covering_plan({"2019-12-31", "2025-06-30"}, {"A"}), false},
      {"ends later", covering_plan({"2021-01-01", "2025-07-01"}, {"A"}), false},
      // Byte order: the shorter text is the smaller.
      {"a longer end", covering_plan({"2021-01-01", "2025-06-300"}, {"A"}), false},
      {"a shorter start", covering_plan({"2020-01-0", "2025-06-30"}, {"A"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(selection_covers(installed, c.plan), c.covered);
  }
  // The reverse of the row without datasets: the dates fit, but an installed plan that holds no
  // dataset cannot cover a request for A.
  EXPECT_FALSE(selection_covers(covering_plan({"2020-01-01", "2025-06-30"}, {}),
                                covering_plan({"2021-01-01", "2025-06-30"}, {"A"})));
}

// Unlike selection_covers above, this check also compares the release: the last row has fitting
// dates and datasets and is refused for its release id alone.
TEST(DataSyncCoverage, AnInstalledPlanCoversACatalogOfItsReleaseWithinIt) {
  const DataPlan installed = covering_plan({"2020-01-01", "2025-06-30"}, {"A", "B"});
  struct Case {
    std::string name;
    DataCatalog catalog;
    bool covered;
  };
  const std::vector<Case> cases = {
      {"inside, one dataset", catalog_of({"2021-01-01", "2025-06-30"}, {"A"}), true},
      {"no datasets", catalog_of({"2021-01-01", "2025-06-30"}, {}), true},
      {"a dataset C", catalog_of({"2021-01-01", "2025-06-30"}, {"A", "C"}), false},
      {"ends on 2025-07-01", catalog_of({"2021-01-01", "2025-07-01"}, {"A"}), false},
      {"starts on 2019-12-31", catalog_of({"2019-12-31", "2025-06-30"}, {"A"}), false},
      {"another release", catalog_of({"2021-01-01", "2025-06-30"}, {"A"}, "other"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_covers_catalog(installed, c.catalog), c.covered);
    // Any installed plan may cover it, in order.
    const DataPlan other = covering_plan({"2024-01-01", "2024-01-02"}, {"Z"}, "other");
    // The plan that does not fit comes first, so a covered row passes only if the search goes on
    // to the second plan. In the row "another release" the first plan has the right release but
    // neither the dates nor dataset A, so parts of two plans must not add up to coverage.
    EXPECT_EQ(catalog_covered({other, installed}, c.catalog), c.covered);
  }
  // With nothing installed even a catalog without datasets is not covered, since there is no plan
  // whose release could match.
  EXPECT_FALSE(catalog_covered({}, catalog_of({"2021-01-01", "2025-06-30"}, {})));
}

// ---- against the fixture -------------------------------------------------------

class DataSyncJobTest : public DataFixtureTest {
 protected:
  DataSyncJobTest() {
    // The bars object is much larger than the others so that a transfer can be stopped part way:
    // the restart test stalls it after 40000 of its 100000 bytes.
    data_.set_free({FixtureDataset{"raw/market/calendar", {Service::bytes("calendar", 4000)}},
                    FixtureDataset{"raw/market/bars_1d_equity", {Service::bytes("bars", 100000)}}});
    data_.set_paid({FixtureDataset{"raw/market/bars_1m_equity", {Service::bytes("minute", 8000)}}});
    // Jobs run on this executor and pool. A service without them refuses to start one, as
    // WithoutARuntimeNoJobStarts shows.
    service_->attach_runtime(loop_.executor(), pool_);
    // Each route request with the phase the status showed when it arrived.
    on_request([this](const test_support::AccountServiceRequest& request) {
      // Leaves out the other traffic of the account service, so that the expected lists below hold
      // data routes alone.
      if (!request.path.starts_with("data/")) return;
      // Read before seen_mutex_ is taken, so the hook never calls into the service while it holds
      // that lock.
      const Phase phase = service_->state().phase;
      std::lock_guard lock(seen_mutex_);
      seen_.emplace_back(request.method + " " + request.path, phase);
    });
  }

  ~DataSyncJobTest() override {
    // The hook captures this and writes to seen_, which is destroyed before the base fixture, so
    // it has to be gone before the members are.
    on_request(nullptr);
    // Ends a job that a failed test may have left running, while the loop, the pool and the
    // fixture services still exist.
    run(service_->restart());
  }

  // True means that a job was started, not that the sync worked; its result is in the status after
  // finish().
  bool start(bool initial_only) { return run(service_->start_sync(initial_only)); }

  DataService::Job job() const {
    // Returns a copy of the slot, empty when there is no job. Tests keep it to compare later: an
    // equal value means that no new job took the slot.
    return service_->with_job([](DataService::Job& slot) { return slot; });
  }

  // Waits for the current job's task to end.
  void finish() {
    // A failed ASSERT in here returns from this helper only, and the calling test goes on with its
    // own checks.
    auto current = job();
    ASSERT_TRUE(current);
    auto outcome = run(current->join());
    // Tells that the task ran to its end without being aborted. A sync that failed passes here
    // too, because the job reports its failure in the status error.
    ASSERT_TRUE(outcome);
  }

  std::vector<std::pair<std::string, Phase>> seen() {
    // Locks and copies, so a caller can walk the list while the hook may still be adding to it.
    std::lock_guard lock(seen_mutex_);
    return seen_;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& [path, phase] : seen()) out.push_back(path);
    return out;
  }
  void forget_requests() {
    std::lock_guard lock(seen_mutex_);
    seen_.clear();
  }

  // Changes what the service grants this token from the next catalog on; nothing already installed
  // or stored in the status is touched.
  void subscribe() { data_.set_access(token_, FixtureDataAccess{"subscriber", std::nullopt, true}); }

  // The free plan installed with an `initial_only` run.
  void install_free() {
    // An initial_only run stops after the free plan and asks for no catalog, so tests that build
    // on this one find no catalog in the status yet.
    ASSERT_TRUE(start(true));
    finish();
    ASSERT_TRUE(service_->state().initial_ready) << service_->state().error.value_or("");
    // Drops the three requests of the install, so that paths() in the calling test starts with
    // that test's own run.
    forget_requests();
  }

  // Guards seen_, which the request hook appends to while the test body reads or clears it.
  std::mutex seen_mutex_;
  std::vector<std::pair<std::string, Phase>> seen_;
};

TEST_F(DataSyncJobTest, ANewProfileOnAPaidTierGetsTheFreePlanThenThePaidOne) {
  subscribe();
  ASSERT_TRUE(start(false));
  finish();
  const auto status = service_->state();
  // The dereference in the message is evaluated only when the check fails, that is when an error
  // is present.
  EXPECT_FALSE(status.error) << *status.error;
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.phase, Phase::ready);
  EXPECT_TRUE(status.initial_ready);
  // One plan, not two: the paid plan takes the place of the free one and lists the free datasets
  // ahead of the paid one.
  ASSERT_EQ(status.installed.size(), 1u);
  EXPECT_EQ(status.installed[0].request.dataset_ids,
            (std::vector<std::string>{"raw/market/calendar", "raw/market/bars_1d_equity", "raw/market/bars_1m_equity"}));
  // The free plan's install, then the catalog and the paid plan's install,
  // which fetches only the object the free one lacked.
  const std::vector<std::pair<std::string, Phase>> expected = {
      {"GET data/free/plan", Phase::checking},       {"POST data/free/downloads", Phase::downloading},
      {"GET data/free/plan", Phase::verifying},      {"GET data/catalog", Phase::ready},
      {"POST data/plan", Phase::ready},              {"POST data/downloads", Phase::downloading},
      {"POST data/plan", Phase::verifying},
  };
  // Compares order and phase together. The status is already ready while the catalog is fetched,
  // since the free data is usable by then, and it goes back to downloading for the paid object.
  EXPECT_EQ(seen(), expected);
  const auto lists = requests_of("POST", "data/downloads");
  ASSERT_EQ(lists.size(), 1u);
  // Calendar and bars are in the store from the free install, so of the three objects in the paid
  // plan just the minute one is asked for.
  EXPECT_EQ(lists[0].json().at("hashes"), nlohmann::json::array({digest_of(Service::bytes("minute", 8000))}));
}

TEST_F(DataSyncJobTest, InitialOnlyInstallsTheFreePlanAloneAndThenSendsNothing) {
  subscribe();
  ASSERT_TRUE(start(true));
  finish();
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET data/free/plan", "POST data/free/downloads", "GET data/free/plan"}));
  EXPECT_TRUE(service_->state().initial_ready);
  forget_requests();
  // The initial data is ready now, so this run has nothing to do. It is still accepted as a job,
  // which ends without an error.
  ASSERT_TRUE(start(true));
  finish();
  EXPECT_TRUE(paths().empty());
  const auto status = service_->state();
  // The job sets checking when it begins and returns before a later phase is set, so this value
  // stays although nothing is running.
  EXPECT_EQ(status.phase, Phase::checking);
  EXPECT_FALSE(status.running);
  EXPECT_FALSE(status.error);
}

TEST_F(DataSyncJobTest, APermitHeldElsewhereEndsTheRunBeforeAnyRequest) {
  auto permit = service_->try_permit();
  ASSERT_TRUE(permit);
  // The start still answers true: the permit is taken inside the job, so the refusal shows up in
  // the status and not in the return value.
  ASSERT_TRUE(start(false));
  finish();
  const auto status = service_->state();
  EXPECT_EQ(status.error, "数据更新正在进行");
  EXPECT_EQ(status.phase, Phase::idle);
  EXPECT_FALSE(status.running);
  EXPECT_TRUE(paths().empty());
  permit.reset();
  EXPECT_TRUE(service_->try_permit());  // the run did not take it on the way out
}

TEST_F(DataSyncJobTest, ARestartInAHeldDownloadFreesThePermitAndLeavesNoTemporaryFile) {
  const std::string bars = Service::bytes("bars", 100000);
  // The transfer stops after 40000 of 100000 bytes, which keeps the job inside its download until
  // the restart ends it.
  data_.fail_object(digest_of(bars), {ObjectFault::of(ObjectFault::Kind::stall, 40000)});
  ASSERT_TRUE(start(false));
  // The object's transfer is under way, its temporary file written to.
  ASSERT_TRUE(data_.wait_for_object_requests(1, 30s));
  ASSERT_TRUE(data_eventually([&] { return data_.object_requests()[0].bytes_sent >= 40000; }));
  ASSERT_TRUE(data_eventually([&] { return !temporaries_below(market() / "downloads" / "transfers").empty(); }));
  // The running job holds the permit for as long as it downloads.
  EXPECT_FALSE(service_->try_permit());
  run(service_->restart());
  // Checked at once and without polling, so restart() may not return before the aborted job has
  // removed its temporary file and given back the permit.
  EXPECT_TRUE(temporaries_below(market()).empty());
  EXPECT_FALSE(job());
  EXPECT_TRUE(service_->try_permit());
  const auto stopped = service_->state();
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.phase, Phase::downloading);  // an aborted job writes nothing of its own
  EXPECT_FALSE(stopped.error);
  // The next run starts and completes.
  service_->set_switch(true);
  // Works only with the switch on, because a start with it off is refused. The stall was queued
  // once, so this transfer of the bars goes through.
  ASSERT_TRUE(start(false));
  finish();
  const auto status = service_->state();
  EXPECT_FALSE(status.error) << *status.error;
  EXPECT_EQ(status.phase, Phase::ready);
  EXPECT_TRUE(status.initial_ready);
  EXPECT_TRUE(fs::exists(object_file(market(), bars)));
}

TEST_F(DataSyncJobTest, APaidPlanEchoingTheIdsInAnotherOrderIsRefused) {
  subscribe();
  // With the free data in place the next run goes straight to the catalog, which leaves just two
  // requests to look at.
  install_free();
  // The answer holds the right dataset ids in a different order. The job compares the lists in
  // order, so this counts as a mismatch.
  data_.queue("POST", "data/plan", DataRouteAnswer::of(DataRouteAnswer::Kind::swapped_ids));
  ASSERT_TRUE(start(false));
  finish();
  const auto status = service_->state();
  EXPECT_EQ(status.error, "下载范围与请求不一致");
  EXPECT_EQ(status.phase, Phase::idle);
  // The run ends at the plan: no download list is requested, and the minute object is not stored.
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET data/catalog", "POST data/plan"}));
  EXPECT_FALSE(fs::exists(object_file(market(), Service::bytes("minute", 8000))));
}

TEST_F(DataSyncJobTest, OnTheFreePathACoveringInstalledPlanIsVerifiedNotDownloaded) {
  // The free tier's first run installs the free plan, which then covers the
  // free plan of the free path.
  ASSERT_TRUE(start(false));
  finish();
  // The first three requests install the free plan. The rest are the free path: the catalog, the
  // free plan, and the free plan once more with no download request between the two, because the
  // installed plan covers it.
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET data/free/plan", "POST data/free/downloads", "GET data/free/plan",
                                               "GET data/catalog", "GET data/free/plan", "GET data/free/plan"}));
  ASSERT_EQ(service_->state().phase, Phase::ready);
  // A narrower free plan: still covered; nothing is downloaded and the
  // pending record is not written again.
  data_.set_free({FixtureDataset{"raw/market/calendar", {Service::bytes("calendar", 4000)}}});
  forget_requests();
  ASSERT_TRUE(start(false));
  finish();
  auto status = service_->state();
  EXPECT_FALSE(status.error) << *status.error;
  EXPECT_EQ(status.phase, Phase::ready);
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET data/catalog", "GET data/free/plan", "GET data/free/plan"}));
  // A run that had gone on to a download would have left or rewritten this record; verifying alone
  // must not create it.
  EXPECT_FALSE(fs::exists(market() / "downloads" / "pending.json"));
  // A selected object changed on disk (same size): the verification fails.
  const std::string bars = Service::bytes("bars", 100000);
  std::string changed = bars;
  // Flips one bit of the eleventh byte and keeps the length of 100000, so a check of file sizes
  // would not notice.
  changed[10] = static_cast<char>(changed[10] ^ 0x01);
  // The current free plan lists the calendar alone, yet a change to the bars fails the run: what
  // gets verified is the installed plan, not the narrower one just fetched.
  write_file(object_file(market(), bars), changed);
  ASSERT_TRUE(start(false));
  finish();
  status = service_->state();
  EXPECT_EQ(status.error, std::string(data_index::kFileMapMismatch));
  EXPECT_EQ(status.phase, Phase::idle);
  // forget_requests() clears seen_ but not the list behind requests_of, so the one request counted
  // here is the first run's, and neither later run has downloaded.
  EXPECT_TRUE(requests_of("POST", "data/free/downloads").size() == 1);
}

TEST_F(DataSyncJobTest, AnUnswitchedMoveStopsTheJobAndReconcileNamingItsTarget) {
  install_free();
  const TempDir disk;  // outside the application root
  const fs::path target = disk.path() / "market";
  // The state of a move that was recorded but not switched: the target is claimed and the files
  // are listed, while the stored location still names the old root.
  const data_move::Move move{.schema_version = 1,
                             .from = ok(core::storage_paths::read_market_location(dir_.path(), kInstance)),
                             .to = ok(core::storage_paths::claim_market_location(dir_.path(), target, kInstance)),
                             .files = ok(data_index::file_map(market()))};
  ok(data_move::write_move_record(data_move::move_record_path(*service_), move));
  // The message ends with the target path, so the user can retry the same move.
  const std::string expected = "行情移动尚未完成，请在数据设置中重试移动至 " + target.string();
  ASSERT_TRUE(start(false));
  finish();
  auto status = service_->state();
  EXPECT_EQ(status.error, expected);
  EXPECT_EQ(status.phase, Phase::idle);
  EXPECT_FALSE(status.running);
  // The job gives back its permit on this way out as well; otherwise the move could not be
  // retried.
  EXPECT_TRUE(service_->try_permit());
  // Reconcile, with the initial data ready, meets it before the catalog.
  service_->with_state([](DataServiceStatus& state) { state.error.reset(); });
  // The error was cleared just before, so finding it again below shows that reconcile wrote it
  // itself instead of leaving the job's.
  const auto reconciled = run(service_->reconcile());
  ASSERT_FALSE(reconciled);
  EXPECT_EQ(reconciled.error(), expected);
  EXPECT_EQ(service_->state().error, expected);
  EXPECT_TRUE(paths().empty());
  // Neither the job nor reconcile finishes the move on its own: the stored location is still the
  // old root.
  EXPECT_EQ(fs::path(ok(core::storage_paths::read_market_location(dir_.path(), kInstance)).path), market());
}

TEST_F(DataSyncJobTest, AStartIsRefusedWithoutTouchingTheStatus) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<void()> undo;
  };
  const std::vector<Case> cases = {
      {"switch off", [&] { service_->set_switch(false); }, [&] { service_->set_switch(true); }},
      {"a move has set running",
       [&] { service_->with_state([](DataServiceStatus& status) { status.running = true; }); },
       [&] { service_->with_state([](DataServiceStatus& status) { status.running = false; }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The whole status as text, so a change to any field it contains shows up, not just one to the
    // error or the phase.
    const auto before = ok(status_text(service_->state()));
    EXPECT_FALSE(start(false));
    EXPECT_FALSE(job());
    EXPECT_EQ(ok(status_text(service_->state())), before);
    // Undone before the next row, which would otherwise be refused for the switch and never reach
    // its own reason.
    c.undo();
  }
  EXPECT_TRUE(paths().empty());
}

TEST_F(DataSyncJobTest, SyncAnswersWhetherItStartedAJob) {
  // Holds the job at its first request, so it is certain to be running when sync is called again.
  data_.queue("GET", "data/free/plan", DataRouteAnswer::held_until(1));
  EXPECT_TRUE(run(service_->sync()));
  const auto first = job();
  EXPECT_FALSE(run(service_->sync()));  // still running
  EXPECT_EQ(job(), first);
  // Has to come before finish(), which would otherwise wait for a job that waits for this gate.
  data_.open_gate(1);
  finish();
  EXPECT_FALSE(service_->state().error) << *service_->state().error;
  EXPECT_TRUE(run(service_->sync()));  // the finished job's slot is taken over
  EXPECT_NE(job(), first);
  finish();
}

TEST_F(DataSyncJobTest, WithoutARuntimeNoJobStarts) {
  // A second service on the same directory that never gets attach_runtime, unlike the fixture's
  // own.
  auto detached = data_local::init(dir_.path(), client_, service_->settings());
  EXPECT_FALSE(run(detached->sync()));
  const auto status = detached->state();
  // Differs from a start refused by the switch, which leaves the status as it was: here the reason
  // is recorded for the user.
  EXPECT_EQ(status.error, "无法启动后台下载，请重新打开应用。");
  EXPECT_FALSE(status.running);
  EXPECT_FALSE(detached->spawn_startup_check());
  const auto periodic = detached->start_reconcile_task();
  ASSERT_FALSE(periodic);
  EXPECT_EQ(periodic.error(), "无法启动后台下载，请重新打开应用。");
  EXPECT_TRUE(paths().empty());
}

// ---- reconcile and the start-up check -------------------------------------------

TEST_F(DataSyncJobTest, ReconcileWithTheSwitchOffTouchesNothing) {
  service_->set_switch(false);
  const auto before = ok(status_text(service_->state()));
  // Having nothing to do counts as success, so a caller sees no error while the switch is off.
  EXPECT_TRUE(run(service_->reconcile()));
  run(service_->startup_check());
  EXPECT_EQ(ok(status_text(service_->state())), before);
  EXPECT_FALSE(job());
  EXPECT_TRUE(paths().empty());
}

TEST_F(DataSyncJobTest, ReconcileWithoutInitialDataStartsTheJobAsAutomaticSyncSays) {
  subscribe();
  // With automatic sync off, reconcile still fetches missing initial data but starts the job as
  // initial_only. The paid tier set above would otherwise lead on to the catalog.
  ok(data_local::set_auto_sync(*service_, false));
  EXPECT_TRUE(run(service_->reconcile()));
  // Reconcile returns once the job is started, so the test has to wait for the job itself.
  finish();
  // initial_only: the free plan, no catalog.
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET data/free/plan", "POST data/free/downloads", "GET data/free/plan"}));
  EXPECT_TRUE(service_->state().initial_ready);
  EXPECT_FALSE(service_->state().catalog);
}

TEST_F(DataSyncJobTest, ReconcileStartsAFullJobOnlyWhileNothingCoversTheCatalog) {
  subscribe();
  install_free();
  // Installed: the free plan, which does not cover the paid catalog.
  EXPECT_TRUE(run(service_->reconcile()));
  // Reconcile has stored the catalog by the time it returns, so it can be read without waiting for
  // the job it started.
  EXPECT_EQ(service_->state().catalog->access.tier, "subscriber");
  finish();
  // The catalog appears twice because reconcile fetches it to decide, and the job then fetches its
  // own.
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET data/catalog", "GET data/catalog", "POST data/plan",
                                               "POST data/downloads", "POST data/plan"}));
  ASSERT_EQ(service_->state().phase, Phase::ready);
  // Now covered: the catalog only.
  forget_requests();
  const auto done = job();
  EXPECT_TRUE(run(service_->reconcile()));
  // The same job as before is in the slot, so none was started.
  EXPECT_EQ(job(), done);
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET data/catalog"}));
  // Not covered, but automatic sync is off: the catalog only.
  data_.set_release("release-2");
  // The new release id alone ends the coverage, as the installed plan belongs to the old release.
  // Only this setting now keeps a job from starting.
  ok(data_local::set_auto_sync(*service_, false));
  forget_requests();
  EXPECT_TRUE(run(service_->reconcile()));
  EXPECT_EQ(job(), done);
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET data/catalog"}));
  EXPECT_EQ(service_->state().catalog->release_id, digest_of("release-2"));
}

TEST_F(DataSyncJobTest, ReconcileForTheFreeTierOrTheFreePreviewStoresTheCatalogAndStartsNothing) {
  install_free();
  data_.set_release("release-2");  // nothing installed covers it
  const auto done = job();
  EXPECT_TRUE(run(service_->reconcile()));
  EXPECT_EQ(job(), done);
  // The request for the free plan belongs to the catalog fetch, which narrows a free tier's
  // catalog to that plan; it is no sign of a job.
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET data/catalog", "GET data/free/plan"}));
  ASSERT_TRUE(service_->state().catalog);
  EXPECT_EQ(service_->state().catalog->release_id, digest_of("release-2"));
  // A paid tier under the free preview (which empties the job slot).
  subscribe();
  run(service_->set_preview_mode(SubscriptionPreview::free));
  forget_requests();
  EXPECT_TRUE(run(service_->reconcile()));
  EXPECT_FALSE(job());
  // No free plan is requested this time: the fetch goes by the tier in the catalog, still
  // subscriber, and not by the preview. The preview just keeps the job from starting.
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET data/catalog"}));
  EXPECT_EQ(service_->state().catalog->access.tier, "subscriber");
}

TEST_F(DataSyncJobTest, ReconcileReturnsAndRecordsItsFailures) {
  install_free();
  data_.queue("GET", "data/catalog", DataRouteAnswer::refuse(403, "data_forbidden"));
  const auto failed = run(service_->reconcile());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "所选数据需要有效订阅，已下载的数据仍然保留。");
  // The failure goes both to the caller and into the status, with the same text.
  EXPECT_EQ(service_->state().error, failed.error());
  // The start-up check records the same, and returns nothing.
  service_->with_state([](DataServiceStatus& status) { status.error.reset(); });
  // Queued again because a queued answer serves one request, and the first was used up above.
  data_.queue("GET", "data/catalog", DataRouteAnswer::refuse(403, "data_forbidden"));
  run(service_->startup_check());
  EXPECT_EQ(service_->state().error, failed.error());
}

TEST_F(DataSyncJobTest, TheStartUpCheckIsSpawnedOnlyWhenAutomaticSyncOrTheInitialDataIsDue) {
  // As at start-up: the switch is off, so a spawned check ends at once.
  service_->set_switch(false);
  struct Case {
    bool auto_sync;
    bool initial_ready;
    bool spawned;
  };
  // The check is due when automatic sync is on or the initial data is missing, so of the four
  // combinations only off and ready spawns nothing.
  for (const auto& c : {Case{true, true, true}, Case{true, false, true}, Case{false, false, true},
                        Case{false, true, false}}) {
    SCOPED_TRACE(std::to_string(c.auto_sync) + " " + std::to_string(c.initial_ready));
    service_->with_state([&](DataServiceStatus& status) {
      status.auto_sync = c.auto_sync;
      status.initial_ready = c.initial_ready;
    });
    EXPECT_EQ(service_->spawn_startup_check(), c.spawned);
  }
  // A market root that does not resolve: nothing.
  write_file(dir_.path() / "config" / "market.json", "{");
  EXPECT_FALSE(service_->spawn_startup_check());
  EXPECT_FALSE(job());
}

// A desktop killed after the job's last object came in, before its transfer folder went: the
// next start has nothing to sync, and the start-up clears the folder anyway; one in use stays.
TEST_F(DataSyncJobTest, TheStartUpClearsTheTransferFoldersOfAKilledDesktopAlsoWithNothingToSync) {
  install_free();
  // With the initial data installed and automatic sync off no check is due, so whatever gets
  // cleared below is not the work of a sync.
  ok(data_local::set_auto_sync(*service_, false));
  const fs::path transfers = market() / "downloads" / "transfers";
  fs::create_directories(transfers);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child stands in for the killed desktop. It leaves through _exit inside this block, so the
  // lease's destructor never runs and the folder stays behind with its half-written file, while no
  // living process holds it.
  if (child == 0) {
    auto lease = core::storage_paths::ensure_cache_directory(transfers, digest_of("left by the killed desktop"), true);
    if (lease) write_file(lease->path() / "object.part", "half");
    ::_exit(lease ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit code 0 means that the child got its lease; without it there would be no abandoned folder
  // to clear.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Held by this process until the test ends, so the clearing meets one folder in use beside the
  // abandoned one.
  auto held = core::storage_paths::ensure_cache_directory(transfers, digest_of("in use"), true);
  ASSERT_TRUE(held.has_value());
  auto left = [&] {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(transfers)) {
      if (entry.is_directory()) folders.push_back(entry.path());
    }
    return folders;
  };
  // Both folders must exist first, or the later count of one would prove nothing.
  ASSERT_EQ(left().size(), 2u);
  const auto done = job();

  EXPECT_FALSE(service_->spawn_startup_check());  // nothing due: no check, the clearing all the same
  // Polled, because the clearing may still be going on after spawn_startup_check has returned.
  EXPECT_TRUE(data_eventually([&] { return left().size() == 1; }));
  EXPECT_EQ(left(), std::vector<fs::path>{held->path()});
  EXPECT_TRUE(service_->try_permit());  // given back
  EXPECT_EQ(job(), done);
}

TEST_F(DataSyncJobTest, ThePeriodicTaskReconcilesAtOnceAndThenEveryIntervalUntilAborted) {
  install_free();
  auto periodic = ok(service_->start_reconcile_task(20ms));
  // install_free asks for no catalog, so three requests are three rounds: one at once and two more
  // after an interval of 20 ms each. On the free tier these rounds start no job.
  ASSERT_TRUE(data_eventually([&] { return requests_of("GET", "data/catalog").size() >= 3; }));
  periodic->abort();
  // Joining after the abort waits for the task to be over, so no round is still running when the
  // fixture is torn down.
  const auto outcome = run(periodic->join());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, base::TaskError::Kind::aborted);
}

}  // namespace
}  // namespace kestrova::runtime::data_sync
