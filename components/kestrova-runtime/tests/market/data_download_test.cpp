// The download job against the fixture data service, called as the sync job
// calls it: with the data operation permit held.

#include "kestrova/runtime/market/data_download.hpp"

#include <boost/asio/awaitable.hpp>

#include "data_fixture_testing.hpp"
#include "kestrova/base/async/task.hpp"
#include "kestrova/runtime/market/data_index.hpp"
#include "kestrova/runtime/market/data_transfer.hpp"

namespace kestrova::runtime::data_download {
namespace {

using namespace market_testing;
using namespace std::chrono_literals;
using test_support::DataRouteAnswer;
using test_support::FixtureDataAccess;
using test_support::FixtureDataset;
using test_support::ObjectFault;
using RouteKind = DataRouteAnswer::Kind;
using FaultKind = ObjectFault::Kind;

// Object i is made from the seed followed by i and is size + i bytes long, so a count of 3 at the
// default size gives 3000, 3001 and 3002 bytes. Because the lengths differ, counting one object in
// place of another changes a byte total.
std::vector<std::string> objects_of(std::string_view seed, std::size_t count, std::size_t size = 3000) {
  std::vector<std::string> objects;
  for (std::size_t i = 0; i < count; ++i) {
    objects.push_back(test_support::FixtureDataService::bytes(std::string(seed) + std::to_string(i), size + i));
  }
  return objects;
}

// The service and the plan are taken by value so that the coroutine frame owns them while the job
// runs beside the test. The pool is only referenced and must outlive the job. The result is
// dropped because the job slot holds a TaskHandle<void>; the outcome is read from the store and
// the service instead.
boost::asio::awaitable<void> data_download_test_job(base::WorkerPool& pool, std::shared_ptr<DataService> service,
                                                    DataPlan plan) {
  (void)co_await download_plan(pool, std::move(service), std::move(plan), false);
}

class DataDownloadTest : public DataFixtureTest {
 protected:
  // Passes the fixture's current free plan through its JSON text and the DataPlan reader, so
  // set_free has to come first. It throws on failure because the gtest ASSERT macros cannot be
  // used in a function that returns a value.
  DataPlan free_plan() {
    auto plan = data_records::read<DataPlan>(data_.free_plan().dump());
    if (!plan) throw std::runtime_error(plan.error());
    return std::move(*plan);
  }

  DataPlan paid_plan(const std::vector<std::string>& ids) {
    auto plan = data_records::read<DataPlan>(data_.plan_of(ids).dump());
    if (!plan) throw std::runtime_error(plan.error());
    return std::move(*plan);
  }

  // Blocks until the run has ended and gives the permit back on return. A test that still holds a
  // permit of its own must release it first, or this throws.
  TextResult<> download(DataPlan plan, bool paid = false) {
    auto permit = service_->try_permit();
    if (!permit) throw std::runtime_error("the permit is taken");
    return run(download_plan(pool_, service_, std::move(plan), paid));
  }

  // The digests asked for by each download list request.
  std::vector<std::vector<std::string>> lists(const std::string& path = "data/free/downloads") const {
    // One inner list per request, in the order of the requests, so the outer size tells how many
    // lists a run needed and each inner size how large the batch was.
    std::vector<std::vector<std::string>> asked;
    for (const auto& request : requests_of("POST", path)) {
      asked.push_back(request.json().at("hashes").get<std::vector<std::string>>());
    }
    return asked;
  }

  bool has_object(std::string_view content) const { return fs::exists(object_file(market(), content)); }
  // The record of an unfinished plan: a failed or stopped run leaves it behind, and a completed
  // one removes it.
  fs::path pending() const { return market() / "downloads" / "pending.json"; }
};

TEST_F(DataDownloadTest, SeventeenMissingObjectsComeInBatchesOfSixteenAndOne) {
  const auto objects = objects_of("bars", 17);
  data_.set_free({FixtureDataset{std::string(data_index::kDailyBarsDataset), objects}});
  const DataPlan plan = free_plan();
  ASSERT_TRUE(download(plan));
  const auto asked = lists();
  ASSERT_EQ(asked.size(), 2u);
  // A list request carries at most 16 digests, so 17 missing objects split into 16 and 1, not into
  // two even halves.
  EXPECT_EQ(asked[0].size(), 16u);
  EXPECT_EQ(asked[1].size(), 1u);
  EXPECT_TRUE(std::is_sorted(asked[0].begin(), asked[0].end()));
  // Each list request is a free value: the digests, then the plan's request, and inside it too the
  // members in ascending order of their names.
  const auto body = requests_of("POST", "data/free/downloads")[0].body;
  // The exact text is compared, not just the parsed value. nlohmann::json keeps object members
  // sorted by name, which gives "hashes" before "request" here.
  EXPECT_EQ(body, base::json::to_string(nlohmann::json{{"hashes", asked[0]}, {"request", data_records::to_value(plan.request)}}));
  EXPECT_TRUE(body.starts_with(R"({"hashes":[")")) << body;
  EXPECT_NE(body.find(R"("request":{"dataset_ids":[)"), std::string::npos) << body;
  for (const auto& content : objects) EXPECT_TRUE(has_object(content));
  const DataServiceStatus status = service_->state();
  // The sizes run from 3000 to 3016, so the sum is 17 * 3000 + 136 = 51136 bytes, and both
  // counters must reach it across the two batches.
  std::uint64_t total = 0;
  for (const auto& content : objects) total += content.size();
  EXPECT_EQ(status.total_bytes, total);
  EXPECT_EQ(status.completed_bytes, total);
  EXPECT_EQ(status.phase, DataServicePhase::ready);
  EXPECT_TRUE(status.initial_ready);
  ASSERT_EQ(status.installed.size(), 1u);
  EXPECT_EQ(data_records::compact(status.installed[0]), data_records::compact(plan));
  EXPECT_FALSE(fs::exists(pending()));  // the clean-up after the activation
  EXPECT_TRUE(temporaries_below(market()).empty());
}

TEST_F(DataDownloadTest, APlanAlreadyInPlaceAsksForNoListAndStillRunsThePhases) {
  const auto objects = objects_of("calendar", 3);
  data_.set_free({FixtureDataset{"raw/market/calendar", objects}});
  const DataPlan plan = free_plan();
  // With the objects stored beforehand, nothing is missing when the run compares the plan with the
  // store.
  put_objects(market(), {DatasetObjects{"raw/market/calendar", objects}});
  std::vector<DataServicePhase> seen;
  // The observer runs before the request is answered, so it catches the phase the service is in
  // while the run waits for the plan.
  on_request([&](const test_support::AccountServiceRequest& request) {
    if (request.path == "data/free/plan") seen.push_back(service_->state().phase);
  });
  ASSERT_TRUE(download(plan));
  EXPECT_TRUE(lists().empty());
  EXPECT_TRUE(data_.object_requests().empty());
  // A single entry proves two things: the free plan was asked for once, and the service was
  // already verifying at that moment.
  EXPECT_EQ(seen, std::vector<DataServicePhase>{DataServicePhase::verifying});
  const DataServiceStatus status = service_->state();
  EXPECT_EQ(status.phase, DataServicePhase::ready);
  // The total covers the bytes still to be fetched, not the size of the plan, so it is 0 although
  // the plan names three objects.
  EXPECT_EQ(status.total_bytes, 0u);
}

TEST_F(DataDownloadTest, AnObjectSharedByTwoDatasetsIsFetchedAndCountedOnce) {
  const std::string shared = test_support::FixtureDataService::bytes("shared", 5000);
  const std::string own = test_support::FixtureDataService::bytes("own", 700);
  // The 5000 byte object stands in both datasets. Counted per dataset the total would be 10700;
  // counted per digest it is 5000 + 700 = 5700.
  data_.set_free({FixtureDataset{"raw/market/calendar", {shared}}, FixtureDataset{"raw/market/symbols", {own, shared}}});
  std::vector<DataServicePhase> seen;
  on_request([&](const test_support::AccountServiceRequest& request) {
    if (request.path == "data/free/downloads") seen.push_back(service_->state().phase);
  });
  ASSERT_TRUE(download(free_plan()));
  EXPECT_EQ(seen, std::vector<DataServicePhase>{DataServicePhase::downloading});
  // Digests are asked for in ascending order. Which of the two hashes is smaller is not known
  // beforehand, so min and max put them in place.
  EXPECT_EQ(lists(), (std::vector<std::vector<std::string>>{{std::min(digest_of(shared), digest_of(own)),
                                                              std::max(digest_of(shared), digest_of(own))}}));
  EXPECT_EQ(data_.object_requests().size(), 2u);
  EXPECT_EQ(service_->state().total_bytes, 5700u);
}

TEST_F(DataDownloadTest, AFailedObjectIsRetriedFromAnAddressOfItsOwn) {
  const auto objects = objects_of("bars", 3);
  data_.set_free({FixtureDataset{"raw/market/calendar", objects}});
  const DataPlan plan = free_plan();
  // Objects are fetched in the order of distinct_files, so a fault on its first entry strikes
  // before any other object is requested.
  const std::string first = distinct_files(plan)[0].sha256;
  // One fault is queued, so only the first attempt is refused and the next one is served normally.
  data_.fail_object(first, {ObjectFault::refuse(404)});
  ASSERT_TRUE(download(plan));
  const auto asked = lists();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].size(), 3u);
  // The retry asks for a new list holding just the failed digest; the other two keep the addresses
  // from the first list.
  EXPECT_EQ(asked[1], std::vector<std::string>{first});
  // The retry used the fresh address, not the first one again.
  const auto served = data_.object_requests();
  // Four requests for three objects: the refused one, its retry, and one for each of the other
  // two. The retry comes directly after the failure, so entries 0 and 1 concern the same digest.
  ASSERT_EQ(served.size(), 4u);
  EXPECT_NE(served[0].target, served[1].target);
  EXPECT_TRUE(served[1].target.find(first) != std::string::npos);
}

TEST_F(DataDownloadTest, ThreeFailuresFailTheRunWithTheThirdText) {
  const auto objects = objects_of("bars", 2);
  data_.set_free({FixtureDataset{"raw/market/calendar", objects}});
  const DataPlan plan = free_plan();
  const DataFile first = distinct_files(plan)[0];
  // The three attempts fail in different ways: a refusal, altered content, and a body that is too
  // long. The size mismatch text can therefore be told apart as the one from the last attempt.
  data_.fail_object(first.sha256, {ObjectFault::refuse(403), ObjectFault::of(FaultKind::flipped, 3),
                                   ObjectFault::of(FaultKind::longer, 1)});
  const auto failed = download(plan);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), data_transfer::kSizeMismatch);
  // One list for the batch and one for each of the two retries.
  EXPECT_EQ(lists().size(), 3u);
  EXPECT_EQ(data_.object_requests().size(), 3u);  // the second object never started
  // The pending record outlives the failure, while the temporary files of the broken attempts do
  // not.
  EXPECT_TRUE(fs::exists(pending()));
  EXPECT_TRUE(temporaries_below(market()).empty());
  EXPECT_FALSE(service_->state().initial_ready);
}

TEST_F(DataDownloadTest, ListAnswersAreMatchedByDigest) {
  const auto objects = objects_of("bars", 6);
  struct Case {
    DataRouteAnswer answer;
    std::optional<std::string> expected;
    std::size_t in_place;
  };
  // Reversed and extra entries do no harm because each digest is looked up in the answer. With
  // entry 4 missing, counted from 0, the four objects before it are still fetched and kept, and
  // the run then fails.
  const std::vector<Case> cases = {
      {DataRouteAnswer::of(RouteKind::reversed), std::nullopt, 6},
      {DataRouteAnswer::of(RouteKind::extra), std::nullopt, 6},
      {DataRouteAnswer::missing_entry(4), std::string(kObjectsMismatch), 4},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(++round);
    // The store is kept between rounds, so each round needs new contents. With the same objects
    // the second round would find them all in place, send no list request and leave the queued
    // answer unused.
    const auto contents = objects_of("round" + std::to_string(round), 6);
    data_.set_free({FixtureDataset{"raw/market/calendar", contents}});
    const DataPlan plan = free_plan();
    data_.queue("POST", "data/free/downloads", c.answer);
    const auto result = download(plan);
    if (c.expected) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.expected);
    } else {
      ASSERT_TRUE(result) << result.error();
    }
    std::size_t in_place = 0;
    // Each existing file adds 1. Counting by the plan's digests leaves out the objects of earlier
    // rounds, which lie in the same folder.
    for (const auto& file : distinct_files(plan)) in_place += fs::exists(market() / "objects" / (file.sha256 + ".parquet"));
    EXPECT_EQ(in_place, c.in_place);
    if (c.expected) {
      // The first four of the batch, in order.
      const auto files = distinct_files(plan);
      for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(market() / "objects" / (files[i].sha256 + ".parquet")));
    }
  }
}

TEST_F(DataDownloadTest, TheConfirmationComparesValuesNotTexts) {
  data_.set_free({FixtureDataset{"raw/market/calendar", objects_of("calendar", 2)}});
  data_.set_paid({FixtureDataset{"raw/market/bars_1m_equity", objects_of("minute", 2)}});
  data_.set_access(token_, FixtureDataAccess{"subscriber", std::nullopt, true});
  // The free plan is installed first so that the refused paid run has an index and an installed
  // list to leave untouched.
  ASSERT_TRUE(download(free_plan()));
  const auto installed = service_->state().installed;
  const auto index_before = read_file(market() / "index.json");

  const DataPlan paid = paid_plan({"raw/market/bars_1m_equity"});
  // The confirmation happens after the download, so the paid objects are already stored when the
  // changed size is noticed. Only the activation is withheld.
  data_.queue("POST", "data/plan", DataRouteAnswer::of(RouteKind::other_size));
  const auto changed = download(paid, true);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), kPlanChanged);
  EXPECT_EQ(read_file(market() / "index.json"), index_before);
  EXPECT_EQ(data_records::compact(service_->state().installed), data_records::compact(installed));

  // This answer holds the same values in another order of text, which must count as the same plan.
  data_.queue("POST", "data/plan", DataRouteAnswer::of(RouteKind::reordered));
  ASSERT_TRUE(download(paid, true));
  const auto confirmations = requests_of("POST", "data/plan");
  ASSERT_EQ(confirmations.size(), 2u);
  EXPECT_EQ(confirmations[1].json(), data_records::to_value(paid.request));
  // A free value: the request's members in ascending order of their names.
  EXPECT_EQ(confirmations[1].body, base::json::to_string(data_records::to_value(paid.request)));
  EXPECT_TRUE(confirmations[1].body.starts_with(R"({"dataset_ids":)")) << confirmations[1].body;
  EXPECT_EQ(lists("data/downloads").size(), 1u);  // the second run found the objects in place
  EXPECT_EQ(data_records::compact(service_->state().installed[0]), data_records::compact(paid));
}

TEST_F(DataDownloadTest, APaidRunUnderTheFreePreviewIsRefusedBeforeAnyList) {
  data_.set_paid({FixtureDataset{"raw/market/bars_1m_equity", objects_of("minute", 2)}});
  data_.set_free({FixtureDataset{"raw/market/calendar", objects_of("calendar", 1)}});
  data_.set_access(token_, FixtureDataAccess{"subscriber", std::nullopt, true});
  // The preview overrides the account's real access, which was set to subscriber just above.
  run(service_->set_preview_mode(SubscriptionPreview::free));
  const auto refused = download(paid_plan({"raw/market/bars_1m_equity"}), true);
  ASSERT_FALSE(refused);
  // The text says that online sync is paused during the free preview.
  EXPECT_EQ(refused.error(), "免费预览期间已暂停在线同步。");
  EXPECT_TRUE(lists("data/downloads").empty());
  // The free plan is not refused.
  EXPECT_TRUE(download(free_plan()));
}

TEST_F(DataDownloadTest, ASignOutBeforeTheActivationKeepsObjectsAndPendingRecord) {
  const auto objects = objects_of("bars", 2);
  data_.set_free({FixtureDataset{"raw/market/calendar", objects}});
  // The plan is asked for again after the objects have arrived and before the index is written.
  // Switching the service off in this callback therefore falls exactly between the download and
  // the activation.
  on_request([&](const test_support::AccountServiceRequest& request) {
    if (request.path == "data/free/plan") service_->set_switch(false);
  });
  const auto failed = download(free_plan());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kAccountChanged);
  for (const auto& content : objects) EXPECT_TRUE(has_object(content));
  EXPECT_TRUE(fs::exists(pending()));
  // Without an index the stored objects belong to no installed plan, yet they remain for a later
  // run to use.
  EXPECT_FALSE(fs::exists(market() / "index.json"));
  EXPECT_TRUE(service_->state().installed.empty());
}

TEST_F(DataDownloadTest, AStoppedRunIsResumedFetchingOnlyTheRest) {
  const auto objects = objects_of("bars", 4, 60000);
  data_.set_free({FixtureDataset{"raw/market/calendar", objects}});
  const DataPlan plan = free_plan();
  const auto files = distinct_files(plan);
  // The third object in fetch order stalls after 20000 of its roughly 60000 bytes. That leaves two
  // objects complete, one in part and the fourth not yet requested.
  data_.fail_object(files[2].sha256, {ObjectFault::of(FaultKind::stall, 20000)});
  // The test takes the permit itself because download() would block on the stalled object.
  auto permit = service_->try_permit();
  ASSERT_TRUE(permit);
  // As the sync job runs it: in the service's job slot, stopped by a restart.
  auto job = std::make_shared<base::TaskHandle<void>>(
      base::spawn_task(loop_.executor(), data_download_test_job(pool_, service_, plan)));
  // The restart finds the job through this slot; a job spawned without it would not be the one
  // being stopped.
  service_->with_job([&](DataService::Job& slot) { slot = job; });
  ASSERT_TRUE(data_.wait_for_object_requests(3, 30s));
  ASSERT_TRUE(data_eventually([&] { return data_.object_requests()[2].bytes_sent >= 20000; }));
  // The bytes sent by the fixture may not have reached the disk yet. Waiting for the temporary
  // file makes sure there is something to clean up, or the check after the restart would prove
  // nothing. The size test comes first so that folders[0] exists when it is read.
  ASSERT_TRUE(data_eventually([&] {
    const auto folders = folders_in(market() / "downloads" / "transfers");
    return folders.size() == 1 && !temporaries_below(market() / "downloads" / "transfers" / folders[0]).empty();
  }));
  run(service_->restart());
  // The restart waits for the job to end, so its files and handles can be checked right away.
  EXPECT_TRUE(job->is_finished());
  // download() below takes the permit again and would throw if this one were still held.
  permit.reset();
  // Neither a temporary file nor an open handle below the store.
  EXPECT_TRUE(temporaries_below(market()).empty());
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    // A descriptor can be closed by another thread between the listing and the read of its link,
    // so entries that can no longer be read are passed over.
    if (!ec) {
      EXPECT_FALSE(target.string().starts_with(market().string())) << target;
    }
  }
  EXPECT_TRUE(fs::exists(pending()));
  service_->set_switch(true);

  ASSERT_TRUE(download(plan));
  const auto asked = lists();
  ASSERT_EQ(asked.size(), 2u);
  // The two complete objects are not asked for again. The stalled one is, together with the one
  // that never started.
  EXPECT_EQ(asked[1], (std::vector<std::string>{files[2].sha256, files[3].sha256}));
  const auto served = data_.object_requests();
  // Three requests from the stopped run and two from the second, so entries 3 and 4 belong to the
  // resumed run.
  ASSERT_EQ(served.size(), 5u);
  EXPECT_NE(served[3].target.find(files[2].sha256), std::string::npos);
  EXPECT_NE(served[4].target.find(files[3].sha256), std::string::npos);
  EXPECT_TRUE(service_->state().initial_ready);
}

}  // namespace
}  // namespace kestrova::runtime::data_download
