// The `data_catalog` command against the fixture data service on the fixture
// account service, with the sign-in in a memory credential store.

#include "command_modules_testing.hpp"
#include "kestrova/platform/credentials.hpp"
#include "kestrova/runtime/market/data_local.hpp"
#include "kestrova/runtime/market/data_records.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/test_support/data_service.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

using nlohmann::json;
using platform::credentials::MemoryBackend;
using test_support::FixtureDataAccess;
using test_support::FixtureDataService;
using test_support::FixtureDataset;

class DataCatalogCommandTest : public CommandModuleTest {
 protected:
  // Builds one account client and gives it to both the desktop and the data service, so they share
  // a sign-in. The token is stored before the desktop starts, and the service is managed by the
  // shell before the first call.
  void SetUp() override {
    auto endpoint = runtime::account::service_endpoint(account.base_url(), std::nullopt);
    ASSERT_TRUE(endpoint) << endpoint.error();
    const runtime::account::AccountClient client("catalog-root", *endpoint, &store);
    // The token is written straight into the items that the store's backends share, under the
    // target this client reads.
    shared->items[client.credential_target()] = token;
    module_testing::Options options;
    options.account = client;
    start(options);
    data = runtime::data_local::init(folder.root / "application", client);
    desktop.shell().manage(data);
    // One free and one paid dataset are offered, so the catalog of a subscriber must hold two.
    data_service.set_free({FixtureDataset{"raw/market/calendar", {FixtureDataService::bytes("calendar", 30)}}});
    data_service.set_paid({FixtureDataset{"raw/market/bars_1m_equity", {FixtureDataService::bytes("minute", 30)}}});
  }

  // Members are initialised in this order and depend on it: the store's factory copies this
  // pointer, and the data service and the token need the account service.
  std::shared_ptr<MemoryBackend::Shared> shared = std::make_shared<MemoryBackend::Shared>();
  // The factory makes a new backend each time, but all of them work on the same shared items, so a
  // stored token stays visible.
  runtime::credential_store::CredentialStore store{[s = shared] { return std::make_unique<MemoryBackend>(s); }};
  test_support::FixtureAccountService account;
  FixtureDataService data_service{account};
  std::string token = account.sign_in("13800000002");
  std::shared_ptr<runtime::DataService> data;
};

TEST_F(DataCatalogCommandTest, TheCommandAnswersTheCompactCatalogOrTheText) {
  data_service.set_access(token, FixtureDataAccess{"subscriber", "2099-01-01T00:00:00Z", true});
  const InvokeOutcome answered = call("data_catalog");
  ASSERT_TRUE(answered.ok) << answered.value.dump();
  ASSERT_TRUE(data->state().catalog);
  // The call fills the service's own catalog, and the answer must equal its compact form.
  // Comparing parsed values leaves spacing and key order out of this check.
  EXPECT_EQ(answered.value, json::parse(runtime::data_records::compact(*data->state().catalog)));
  EXPECT_EQ(answered.value["access"]["tier"], "subscriber");
  EXPECT_EQ(answered.value["datasets"].size(), 2u);

  // The token and the access stay as they were; turning the switch off is enough to get the
  // sign-in text, even though a catalog was fetched before.
  data->set_switch(false);
  const InvokeOutcome refused = call("data_catalog");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "请先登录 Kestrova。");
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
