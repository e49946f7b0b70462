// The data catalog tool over a real local market-data store, filled by a
// sync against the fixture data service: the snapshot's account checks, the
// filters, the file paths, and the cache file of a large catalog.

#include "kestrova/runtime/research/research_data.hpp"

#include <gtest/gtest.h>

#include "../market/data_fixture_testing.hpp"
#include "../profiles/runtime_testing.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/runtime/research/research_tools.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FixtureDataset;

// The data service, with a profile switch (a reset of its job) made while
// the snapshot reads the index.
class CatalogSwitchingData final : public DataReadiness {
 public:
  explicit CatalogSwitchingData(std::shared_ptr<DataService> service) : service_(std::move(service)) {}
  core::TextResult<> check_ready() override { return service_->check_ready(); }
  std::uint64_t generation() const override { return service_->generation(); }
  bool signed_in() const override { return service_->signed_in(); }
  core::TextResult<fs::path> market_root() const override { return service_->market_root(); }
  // The selection is read before the job is reset, so the caller gets a real selection from a
  // sign-in that has just ended. Only a second look at the account after this call can notice the
  // switch.
  core::TextResult<std::optional<json>> current_selection(const fs::path& root) const override {
    auto selection = service_->current_selection(root);
    service_->reset_job();
    return selection;
  }

 private:
  std::shared_ptr<DataService> service_;
};

// Joins a data service from the base fixture with a profile runtime of its own. A test starts with
// no selection; one that needs datasets calls install() first.
class ResearchDataCatalog : public market_testing::DataFixtureTest {
 protected:
  // The two datasets differ in file count, one against two, and the tests rely on that: file_count
  // is 1 for the calendar and 2 for the bars.
  ResearchDataCatalog() {
    data_.set_free({FixtureDataset{"raw/market/calendar", {Service::bytes("calendar", 3000)}},
                    FixtureDataset{"raw/market/bars_1d_equity",
                                   {Service::bytes("bars-a", 5000), Service::bytes("bars-b", 7000)}}});
    service_->attach_runtime(loop_.executor(), pool_);
    auto opened = ProfileRuntime::open(runtime_testing::account_config(profile_dir_.path()),
                                       runtime_testing::provider_list(), doubles_.table(runtime_loop_));
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed open
    // is thrown and the test body does not run.
    if (!opened) throw std::runtime_error(opened.error());
    runtime_ = *opened;
    research_data::reset(*runtime_, service_);
  }
  // The runtime's reference is dropped before the service restarts. The base fixture's members are
  // still alive here, since a derived destructor runs first.
  ~ResearchDataCatalog() override {
    runtime_.reset();
    run(service_->restart());
  }

  // An ASSERT that fails in here returns from install() only; the calling test goes on and fails
  // at its own checks.
  void install() {
    ASSERT_TRUE(run(service_->start_sync(true)));
    // The job handle is copied out inside the callback and joined outside it, so the wait for the
    // sync does not happen within with_job.
    auto job = service_->with_job([](DataService::Job& slot) { return slot; });
    ASSERT_TRUE(job);
    ASSERT_TRUE(run(job->join()));
    ASSERT_TRUE(service_->state().initial_ready) << service_->state().error.value_or("");
  }

  // The call goes through the runtime, so it reads from whichever source research_data::reset was
  // last given.
  TextResult<json> catalog(const json& arguments) { return research_tools::data_catalog(*runtime_, arguments); }
  // Keeps the order of the reply, so comparisons with this list check the order of the datasets
  // too.
  std::vector<std::string> ids(const json& reply) {
    std::vector<std::string> found;
    for (const json& entry : reply.at("datasets")) found.push_back(entry.at("dataset_id").get<std::string>());
    return found;
  }
  fs::path indexes() const { return runtime_->config().cache_dir / "research" / "indexes"; }

  // Members are destroyed in reverse order, so the folder, loop and doubles that the runtime was
  // opened with must stay declared above it.
  market_testing::TempDir profile_dir_;
  runtime_testing::Loop runtime_loop_;
  runtime_testing::Doubles doubles_;
  std::shared_ptr<ProfileRuntime> runtime_;
};

TEST_F(ResearchDataCatalog, WithoutASelectionTheReplyListsNothing) {
  // No install() here: with nothing synced the tool still succeeds, with an empty list rather than
  // an error.
  auto reply = catalog(nullptr);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (json{{"current_only", true}, {"datasets", json::array()}, {"downloaded_only", true}}));
}

TEST_F(ResearchDataCatalog, TheFiltersPickDatasetsAndOneDatasetCarriesItsFieldsAndFiles) {
  install();
  // This is the order in which the fixture published the datasets, not alphabetical order.
  const std::vector<std::string> all = {"raw/market/calendar", "raw/market/bars_1d_equity"};
  struct Case {
    std::string name;
    json arguments;
    std::vector<std::string> ids;
  };
  // The query ignores case, while the dataset filter must match exactly. A filter that is not a
  // string counts as absent, so 5 and 7 together still list both datasets.
  const std::vector<Case> cases = {
      {"no arguments", nullptr, all},
      {"upper case matches lower case", {{"query", "CALENDAR"}}, {"raw/market/calendar"}},
      {"a key of the view matches every dataset", {{"query", "name"}}, all},
      {"a Chinese query", {{"query", "数据集 raw/market/BARS"}}, {"raw/market/bars_1d_equity"}},
      {"nothing matches", {{"query", "minute"}}, {}},
      {"numbers are ignored", {{"query", 5}, {"dataset", 7}}, all},
      {"the dataset in another case", {{"dataset", "RAW/market/calendar"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = catalog(c.arguments);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(ids(*reply), c.ids);
    // None of these cases names an existing dataset exactly, so the entries must stay short,
    // without files or spec. The loop checks nothing for the cases that expect an empty list.
    for (const json& entry : reply->at("datasets")) {
      EXPECT_FALSE(entry.contains("files"));
      EXPECT_FALSE(entry.contains("spec"));
      EXPECT_EQ(entry.at("release_id"), data_.release_id());
      EXPECT_EQ(entry.at("selection_id").get<std::string>().size(), 64u);
    }
  }

  // Both filters apply together: the exact name picks the dataset, and the upper-case query must
  // still match it.
  auto one = catalog({{"dataset", "raw/market/bars_1d_equity"}, {"query", "BARS"}});
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->at("datasets").size(), 1u);
  const json& entry = one->at("datasets")[0];
  EXPECT_EQ(entry.at("file_count"), 2);
  EXPECT_TRUE(entry.at("spec").is_object());
  ASSERT_EQ(entry.at("files").size(), 2u);
  // Objects are stored under their own hash, so the file name, the reply's sha256 and a fresh hash
  // of the bytes on disk must all agree.
  for (const json& file : entry.at("files")) {
    const fs::path path = file.at("path").get<std::string>();
    EXPECT_EQ(path.parent_path(), market() / "objects");
    EXPECT_EQ(path.filename().string(), file.at("sha256").get<std::string>() + ".parquet");
    EXPECT_EQ(base::sha256_hex(market_testing::read_file(path)), file.at("sha256"));
  }
}

TEST_F(ResearchDataCatalog, ALargeCatalogGoesToItsCacheFileAndTheToolAnswersASummary) {
  install();
  // One snapshot serves all the replies below, so they can differ only through the limit passed
  // in.
  auto data_service = research_data::local_data(*service_);
  ASSERT_TRUE(data_service) << data_service.error();
  const json arguments{{"dataset", "raw/market/calendar"}};
  auto full = research_tools::catalog_reply(*data_service, arguments, indexes());
  ASSERT_TRUE(full) << full.error();
  const std::string text = full->dump();
  // If the full reply exceeded the default limit, it would itself be a summary, and its length
  // would be no use as the boundary below.
  ASSERT_LT(text.size(), research_tools::kInlineCatalogLimit);

  // At the limit the reply is inline; one byte over, it is summarised.
  auto at_limit = research_tools::catalog_reply(*data_service, arguments, indexes(), text.size());
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(*at_limit, *full);
  // This must come before the next call: an inline reply leaves no folder behind, but a summarised
  // one creates it.
  EXPECT_FALSE(fs::exists(indexes()));
  // The limit is inclusive: a reply of 900 bytes would be inline at 900 and summarised at 899.
  auto over = research_tools::catalog_reply(*data_service, arguments, indexes(), text.size() - 1);
  ASSERT_TRUE(over) << over.error();
  EXPECT_EQ(over->at("message"), research_tools::kCatalogSummary);
  EXPECT_EQ(over->at("current_only"), true);
  EXPECT_EQ(over->at("downloaded_only"), true);
  const fs::path path = over->at("path").get<std::string>();
  EXPECT_EQ(path.filename(), "data-catalog.json");
  // The file lies one folder below the indexes folder. The name of that folder is left open here.
  EXPECT_EQ(path.parent_path().parent_path(), indexes());
  EXPECT_EQ(market_testing::read_file(path), text);
  ASSERT_EQ(over->at("datasets").size(), 1u);
  const json& summary = over->at("datasets")[0];
  std::vector<std::string> keys;
  // A json object iterates its keys in sorted order, so the expected list is alphabetical. It is
  // also complete: files or spec in a summary would fail the comparison.
  for (const auto& [key, value] : summary.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"dataset_id", "date_mode", "dates", "file_count", "name", "release_id",
                                            "selection_id", "snapshot_at"}));
  EXPECT_EQ(summary.at("dataset_id"), "raw/market/calendar");
  EXPECT_EQ(summary.at("snapshot_at"), nullptr);
  EXPECT_EQ(summary.at("file_count"), 1);

  // The same content again: the same file.
  auto again = research_tools::catalog_reply(*data_service, arguments, indexes(), text.size() - 1);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->at("path"), over->at("path"));
  EXPECT_EQ(market_testing::read_file(path), text);
}

TEST_F(ResearchDataCatalog, AnAccountThatChangesOrSignsOutRefusesTheSnapshot) {
  install();
  // The wrapper shares the same service, so the installed data stays in place and only the switch
  // during the read is new.
  research_data::reset(*runtime_, std::make_shared<CatalogSwitchingData>(service_));
  auto switched = catalog(nullptr);
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error(), research_data::kAccountChanged);

  // With the plain service back, the next refusal can come only from the sign-out.
  research_data::reset(*runtime_, service_);
  service_->set_switch(false);
  auto signed_out = catalog(nullptr);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), research_data::kSignInRequired);
  service_->set_switch(true);
  // A refusal does not stick: once the switch is on again, the same runtime answers without
  // another sync.
  EXPECT_TRUE(catalog(nullptr));
}

}  // namespace
}  // namespace kestrova::runtime
