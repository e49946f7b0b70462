// The catalog and free-plan requests against the fixture data service on the
// fixture account service, over loopback.

#include "kestrova/runtime/market/data_sync.hpp"

#include <boost/asio/awaitable.hpp>

#include "data_fixture_testing.hpp"
#include "kestrova/base/async/task.hpp"

namespace kestrova::runtime::data_sync {
namespace {

using namespace market_testing;
using namespace std::chrono_literals;
using test_support::DataRouteAnswer;
using test_support::FixtureDataAccess;
using test_support::FixtureDataset;
using Kind = DataRouteAnswer::Kind;

class DataSyncTest : public DataFixtureTest {
 protected:
  DataSyncTest() {
    // Two free datasets and one paid one: a catalog narrowed to the free plan has two entries, a
    // full one has three. The counts below rest on this.
    data_.set_free({FixtureDataset{"raw/market/calendar", {Service::bytes("calendar", 40)}},
                    FixtureDataset{"raw/market/bars_1d_equity", {Service::bytes("bars", 64)}}});
    data_.set_paid({FixtureDataset{"raw/market/bars_1m_equity", {Service::bytes("minute", 80)}}});
  }

  // Calls the request directly, without a job, so a failure comes back as the result here.
  TextResult<DataCatalog> fetch() { return run(fetch_catalog(pool_, service_)); }
};

TEST_F(DataSyncTest, TheFreeTierGetsTheFreePlanKeepingTheCatalogsAccess) {
  // The expiry and the minute flag are set to values that the free plan has no part in, so the
  // checks below can tell that they survive the narrowing.
  data_.set_access(token_, FixtureDataAccess{"free", "2099-01-01T00:00:00Z", true});
  const auto catalog = fetch();
  ASSERT_TRUE(catalog) << catalog.error();
  const auto plan = data_records::read<DataPlan>(data_.free_plan().dump());
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(catalog->release_id, data_.release_id());
  EXPECT_EQ(catalog->access.tier, "free");
  EXPECT_EQ(catalog->access.expires_at, "2099-01-01T00:00:00Z");
  EXPECT_TRUE(catalog->access.minute_available);
  // The exception within the access: the dates are replaced by the plan's, while tier, expiry and
  // minute flag stay as the catalog gave them.
  EXPECT_EQ(catalog->access.dates, plan->request.dates);
  ASSERT_EQ(catalog->datasets.size(), 2u);
  EXPECT_EQ(catalog->datasets[0], plan->datasets[0].view);
  EXPECT_EQ(catalog->datasets[1], plan->datasets[1].view);
  EXPECT_EQ(service_->state().catalog, *catalog);
  // The bearer of the stored sign-in went with both requests.
  const auto sent = data_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "data/catalog");
  EXPECT_EQ(sent[1].path, "data/free/plan");
  for (const auto& request : sent) EXPECT_EQ(request.bearer(), token_);
}

TEST_F(DataSyncTest, OnlyTheExactFreeTierIsNarrowed) {
  // The comparison is exact, with no trimming and no folding of case: "Free" and "free " are
  // treated like a paid tier.
  for (const std::string tier : {"Free", "free ", "subscriber"}) {
    SCOPED_TRACE(tier);
    data_.set_access(token_, FixtureDataAccess{tier, std::nullopt, false});
    // The fixture's list grows over the rows, so each row counts from where the last one ended.
    const std::size_t before = data_.requests().size();
    const auto catalog = fetch();
    ASSERT_TRUE(catalog) << catalog.error();
    EXPECT_EQ(catalog->access.tier, tier);
    EXPECT_EQ(catalog->datasets.size(), 3u);  // as the catalog answer gave them
    EXPECT_EQ(data_.requests().size(), before + 1);  // no free plan asked for
  }
}

TEST_F(DataSyncTest, FailuresKeepTheStoredCatalog) {
  data_.set_access(token_, FixtureDataAccess{"subscriber", std::nullopt, false});
  // Stored first, so that the rows can show a failed fetch leaving it in place instead of clearing
  // it.
  const auto stored = fetch();
  ASSERT_TRUE(stored) << stored.error();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string expected;
  };
  // The two release rows separate length from case: 63 letters are one short, while "A" and 63
  // letters make the full 64 and fail for the capital alone.
  const std::vector<Case> cases = {
      {"204", [&] { data_.queue("GET", "data/catalog", DataRouteAnswer::of(Kind::no_content)); },
       "账户服务响应无效，请稍后重试。"},
      {"not json", [&] { data_.queue("GET", "data/catalog", DataRouteAnswer::of(Kind::not_json)); },
       "账户服务响应无效，请稍后重试。"},
      {"trailing value", [&] { data_.queue("GET", "data/catalog", DataRouteAnswer::of(Kind::trailing)); },
       "账户服务响应无效，请稍后重试。"},
      {"service code", [&] { data_.queue("GET", "data/catalog", DataRouteAnswer::refuse(403, "data_forbidden")); },
       "所选数据需要有效订阅，已下载的数据仍然保留。"},
      {"63 characters", [&] { data_.set_catalog_release(std::string(63, 'a')); }, "数据文件身份无效"},
      {"a capital", [&] { data_.set_catalog_release("A" + std::string(63, 'a')); }, "数据文件身份无效"},
      {"unknown token", [&] { shared_->items[client_.credential_target()] = "not-issued"; }, "登录已过期，请重新登录。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto failed = fetch();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.expected);
    EXPECT_EQ(service_->state().catalog, *stored);
    // Both settings last beyond a request, unlike a queued answer, so they are put back for the
    // next row.
    data_.set_catalog_release(std::nullopt);
    shared_->items[client_.credential_target()] = token_;
  }
}

TEST_F(DataSyncTest, AFreePlanThatFailsValidationFailsTheFetch) {
  // A free plan without datasets does not pass validation.
  data_.set_free({});
  const auto failed = fetch();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "数据目录无效");
  // The catalog is stored only once the free plan has been accepted, so a half-finished fetch
  // leaves no wide catalog behind.
  EXPECT_FALSE(service_->state().catalog);
}

TEST_F(DataSyncTest, WithTheSwitchOffNothingIsSent) {
  service_->set_switch(false);
  const auto failed = fetch();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "请先登录 Kestrova。");
  // The switch is checked ahead of the first request, so the refusal comes from the service itself
  // and not from an answer.
  EXPECT_TRUE(data_.requests().empty());
}

TEST_F(DataSyncTest, AnAccountChangeDuringTheRequestStoresNothing) {
  data_.queue("GET", "data/catalog", DataRouteAnswer::held_until(1));
  // Spawned instead of run, so the test can act while the request is held at the gate.
  auto task = base::spawn_task(loop_.executor(), fetch_catalog(pool_, service_));
  ASSERT_TRUE(account_.wait_for_requests(1, 30s));
  // Comes between the arrival of the request and its answer. The fetch has to notice on its way
  // back that the job state was reset and discard a catalog that is valid in itself.
  service_->reset_job();
  data_.open_gate(1);
  auto outcome = run(task.join());
  // Two layers: the outer result says that the task ran to its end, the inner one is the fetch's
  // own and must be the failure.
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), "账户已变化，请重新检查数据。");
  EXPECT_FALSE(service_->state().catalog);
}

TEST_F(DataSyncTest, TwoFetchesInARowStoreTheSecond) {
  data_.set_access(token_, FixtureDataAccess{"subscriber", std::nullopt, false});
  const auto first = fetch();
  ASSERT_TRUE(first) << first.error();
  data_.set_release("release-2");
  const auto second = fetch();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->release_id, digest_of("release-1"));
  // The later catalog replaces the stored one, while the first result is a copy of its own and
  // keeps its release id.
  EXPECT_EQ(service_->state().catalog->release_id, digest_of("release-2"));
}

}  // namespace
}  // namespace kestrova::runtime::data_sync
