/*
 * Checks what the market-data service reports about its local store: readiness worked out from the
 * index and the objects on disk, the sync setting, and the key that keeps selections apart. The
 * fixture gives each test a temporary root. A test opens the service, writes objects, activates a
 * plan under with_state, then damages or rewrites files and reads the result from a status or from
 * check_ready. Opening comes before writing objects, because it claims the folder they go into.
 * Several tests call init on a prepared root to see what a start makes of the files it finds.
 */
#include <gtest/gtest.h>

#include <functional>

#include "kestrova/core/storage/market_location.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/market/data_index.hpp"
#include "kestrova/runtime/market/data_local.hpp"
#include "kestrova/runtime/market/data_store.hpp"
#include "market_testing.hpp"

namespace kestrova::runtime::data_local {
namespace {

using namespace market_testing;

// Each text is an object's whole content, and its digest names the object's file. The end of the
// range, 2024-03-29, is the date that a status later reports as local_daily_date.
const std::vector<DatasetObjects> kObjects = {
    {std::string(data_index::kDailyBarsDataset), {"bars one", "bars two"}, DataRange{"2024-01-02", "2024-03-29"}},
    {"raw/market/calendar", {"calendar"}}};

class MarketLocalTest : public ::testing::Test {
 protected:
  // With an unconfigured client the selection key is fixed: the digest of the word "unconfigured".
  MarketLocalTest() : client_(unconfigured_client()) {}

  fs::path market() const { return app() / "market-data"; }
  const fs::path& app() const { return dir_.path(); }

  // Opens the service once (claiming the default market folder) and
  // activates the plan of kObjects for the service's selection.
  std::shared_ptr<DataService> installed() {
    auto service = ok(open_service(app(), client_));
    put_objects(market(), kObjects);
    // Activation updates the status it is given, so it runs inside with_state on the service's own
    // status rather than on a copy from state().
    service->with_state([&](DataServiceStatus& status) {
      ok(data_store::activate(market(), service->selection_key(), status, make_plan(kObjects)));
    });
    return service;
  }

  TempDir dir_;
  account::AccountClient client_;
};

TEST_F(MarketLocalTest, AnEmptyRootOpensIdleWithAutomaticSyncOn) {
  auto service = ok(open_service(app(), client_));
  const DataServiceStatus status = service->state();
  // An empty store is not an error: the service is merely not ready, and its phase stays idle.
  EXPECT_FALSE(status.initial_ready);
  EXPECT_EQ(status.phase, DataServicePhase::idle);
  EXPECT_TRUE(status.auto_sync);
  EXPECT_FALSE(status.error.has_value());
  EXPECT_EQ(status.location, market());
  EXPECT_TRUE(fs::is_directory(market() / "objects"));
  EXPECT_TRUE(fs::is_directory(market() / "downloads"));
  EXPECT_EQ(service->selection_key(), digest_of("unconfigured"));
  EXPECT_EQ(ok(service->market_root()), market());
}

TEST_F(MarketLocalTest, IncompleteObjectsMakeTheProfileNotReady) {
  auto service = installed();
  EXPECT_TRUE(ok(data_index::check_local(market(), service->selection_key())).initial_ready);
  // Three kinds of damage to one object. An existence test would catch just the first; the second
  // keeps the file but cuts "bars two" from 8 bytes to 7, and the third leaves a folder under the
  // object's name.
  const auto damage = std::vector<std::pair<std::string, std::function<void(const fs::path&)>>>{
      {"deleted", [](const fs::path& p) { fs::remove(p); }},
      {"one byte short", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 1); }},
      {"a folder", [](const fs::path& p) {
         fs::remove(p);
         fs::create_directories(p);
       }},
  };
  for (const auto& [what, change] : damage) {
    SCOPED_TRACE(what);
    const fs::path object = object_file(market(), "bars two");
    // The content is read before the damage, since the deleted case leaves nothing to restore
    // from.
    const std::string kept = read_file(object);
    change(object);
    // check_local takes a folder and a key, not the service, so this status comes from the disk.
    // The service's own status is examined after check_ready below.
    auto status = ok(data_index::check_local(market(), service->selection_key()));
    EXPECT_FALSE(status.initial_ready);
    EXPECT_EQ(status.phase, DataServicePhase::idle);
    EXPECT_EQ(status.error, std::string(data_index::kLocalIncomplete));
    EXPECT_EQ(status.installed.size(), 1u) << "the plan is still installed";
    EXPECT_EQ(status.local_daily_date, "2024-03-29");

    // The caller gets the general refusal, while the specific cause is left in the service's
    // status.
    EXPECT_EQ(service->check_ready().error(), kDataNotReady);
    EXPECT_EQ(service->state().error, std::string(data_index::kLocalIncomplete));
    // remove_all copes with a file, a folder or nothing at all, so write_file can put a plain file
    // back.
    fs::remove_all(object);
    write_file(object, kept);
    EXPECT_TRUE(service->check_ready().has_value()) << "ready again without a restart";
  }
}

TEST_F(MarketLocalTest, AFailedRefreshOfAReadyServiceMakesItNotReady) {
  auto service = installed();
  ok(refresh(*service));
  EXPECT_TRUE(service->state().initial_ready);
  // A lone brace is unfinished JSON, so the index exists but cannot be parsed.
  write_file(market() / "index.json", "{");
  EXPECT_EQ(refresh(*service).error(), data_index::kIndexDamaged);
  const auto status = service->state();
  EXPECT_FALSE(status.initial_ready);
  EXPECT_EQ(status.error, std::string(data_index::kIndexDamaged));
  EXPECT_EQ(status.phase, DataServicePhase::ready) << "the phase is not the refresh's";
  EXPECT_EQ(service->check_ready().error(), data_index::kIndexDamaged);
}

TEST_F(MarketLocalTest, ASameSizeChangePassesTheStartUpCheckButNotTheFileMap) {
  auto service = installed();
  // One letter changes case and the length stays 8 bytes, so a comparison of sizes sees no
  // difference; the file map notices because it goes by content.
  write_file(object_file(market(), "calendar"), "Calendar");
  EXPECT_TRUE(ok(data_index::check_local(market(), service->selection_key())).initial_ready);
  EXPECT_EQ(data_index::file_map(market()).error(), data_index::kFileMapMismatch);
}

TEST_F(MarketLocalTest, TheFileMapListsSharedObjectsOnce) {
  EXPECT_TRUE(ok(data_index::file_map(market())).empty());
  auto service = installed();
  const std::vector<DatasetObjects> other = {{"raw/market/calendar", {"calendar", "other"}}};
  put_objects(market(), other);
  // A second selection is activated in the same store with a status that belongs to no service.
  DataServiceStatus status;
  const std::string other_key = digest_of("another service");
  ok(data_store::activate(market(), other_key, status, make_plan(other, "other release")));
  const auto map = ok(data_index::file_map(market()));
  std::vector<std::string> paths;
  for (const auto& [path, file] : map) paths.push_back(path);
  std::size_t objects = 0, manifests = 0;
  for (const auto& path : paths) {
    objects += path.starts_with("objects/");
    manifests += path.starts_with("manifests/");
  }
  // The two plans name 3 + 2 objects, and the shared calendar counts once, which leaves 4. Each
  // selection still has its own manifest.
  EXPECT_EQ(objects, 4u) << "bars one, bars two, calendar once, other";
  EXPECT_EQ(manifests, 2u);
  ASSERT_TRUE(map.contains("index.json"));
  EXPECT_EQ(map.at("index.json").sha256, digest_of(read_file(market() / "index.json")));
  EXPECT_EQ(map.at("objects/" + digest_of("calendar") + ".parquet"), file_of("calendar"));

  auto exported = ok(data_index::build(market(), other_key));
  ASSERT_TRUE(exported.has_value());
  EXPECT_EQ((*exported)["plan"], data_records::to_value(make_plan(other, "other release")));
  EXPECT_EQ((*exported)["id"], ok(data_index::load(market())).selections.at(other_key));
  // A key without a selection is an empty result, not an error.
  EXPECT_FALSE(ok(data_index::build(market(), digest_of("nobody"))).has_value());
}

TEST_F(MarketLocalTest, TheSyncSettingIsOneJsonBoolean) {
  ok(open_service(app(), client_));  // the root claimed first
  const fs::path setting = core::storage_paths::config_dir(app()) / "data-sync.json";
  const struct {
    std::string content;
    bool degraded;
    bool auto_sync;
  } cases[] = {
      {"true", false, true}, {" false\n", false, false}, {"\"false\"", true, false}, {"0", true, false},
      {"", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    fs::create_directories(setting.parent_path());
    write_file(setting, c.content);
    auto service = init(app(), client_);
    const auto status = service->state();
    EXPECT_EQ(status.auto_sync, c.auto_sync);
    EXPECT_EQ(status.error, c.degraded ? std::optional<std::string>(kSyncSettingsDamaged) : std::nullopt);
  }
  fs::remove(setting);
  // A folder in the file's place cannot be read at all, which is reported differently from bad
  // content.
  fs::create_directories(setting);
  EXPECT_EQ(init(app(), client_)->state().error, std::string(kSyncSettingsUnreadable));

  // A write that fails leaves the status alone; one that succeeds sets it.
  auto service = init(app(), client_);
  const bool before = service->state().auto_sync;
  // The folder still blocks the write. Asking for the opposite of the current value is what makes
  // an unchanged status meaningful.
  EXPECT_FALSE(set_auto_sync(*service, !before).has_value());
  EXPECT_EQ(service->state().auto_sync, before);
  fs::remove(setting);
  ok(set_auto_sync(*service, false));
  EXPECT_EQ(read_file(setting), "false");
  EXPECT_FALSE(service->state().auto_sync);
  EXPECT_FALSE(ok(open_service(app(), client_))->state().auto_sync);
}

TEST_F(MarketLocalTest, AnUnopenableRootGivesADegradedService) {
  ok(open_service(app(), client_));
  // The recorded folder is gone (a disconnected drive) and a file stands in its place.
  fs::remove_all(market());
  // The location stays recorded, but a plain file now has its name, so the root cannot be opened
  // as a folder.
  write_file(market(), "not a folder");
  auto service = init(app(), client_);
  const auto status = service->state();
  ASSERT_TRUE(status.error.has_value());
  EXPECT_FALSE(status.initial_ready);
  EXPECT_FALSE(status.auto_sync);
  EXPECT_EQ(status.phase, DataServicePhase::idle);
  EXPECT_FALSE(status.location.has_value());
  EXPECT_EQ(service->check_ready().error(), *status.error) << "admission refuses with the location's text";
  EXPECT_FALSE(service->state().initial_ready);
}

TEST_F(MarketLocalTest, AStoreTheIndexCannotAccountForDegradesTheService) {
  ok(open_service(app(), client_));
  fs::create_directories(market() / "manifests");
  // A manifests folder with content but no index beside it is a store whose index is lost, not a
  // new empty one.
  write_file(market() / "manifests" / "notes.txt", "x");
  const auto before = snapshot(app());
  EXPECT_EQ(init(app(), client_)->state().error, std::string(data_index::kIndexMissing));
  // Equal snapshots show that init reported the problem without creating an index or altering the
  // store.
  EXPECT_EQ(snapshot(app()), before);
}

TEST(MarketSelectionKey, OneKeyPerServiceAddress) {
  auto endpoint = [](std::string_view address) {
    auto made = account::service_endpoint(address, std::nullopt);
    // Fatal gtest assertions need a function returning void, so this lambda throws to fail the
    // test.
    if (!made) throw std::runtime_error(made.error());
    return account::AccountClient(std::string(kInstance), *made);
  };
  const std::string a = selection_key(endpoint("https://a.example.test"));
  const std::string b = selection_key(endpoint("https://b.example.test"));
  EXPECT_NE(a, b);
  EXPECT_EQ(a, digest_of(std::get<std::shared_ptr<const account::ServiceEndpoint>>(
                             endpoint("https://a.example.test").service_state())
                             ->base_text));
  // A client with no service and one whose service setting is invalid share a single key.
  EXPECT_EQ(selection_key(unconfigured_client()), digest_of("unconfigured"));
  EXPECT_EQ(selection_key(account::AccountClient(std::string(kInstance), account::Invalid{"broken"})),
            digest_of("unconfigured"));
}

}  // namespace
}  // namespace kestrova::runtime::data_local
