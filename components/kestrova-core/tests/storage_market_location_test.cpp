/*
 * Covers the rules for where data may lie and the records that tell an application where its
 * market folder is. The DataDirectoriesTest cases check single folders, the keys used to compare
 * them, and which program, data, market and application folders may contain one another. The
 * MarketLocationTest cases start from a claimed application root and follow config/market.json,
 * the current location, and config/market-roots.json, the list of registered ones. They tie both
 * to the identity stored in the market folder itself, so a folder that was replaced, removed or
 * belongs elsewhere is reported and the records stay as they were.
 */
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/market_location.hpp"
#include "kestrova/core/storage/storage_identity.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "storage_testing.hpp"

namespace kestrova::core::storage_paths {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class DataDirectoriesTest : public testing::StorageTest {};

TEST_F(DataDirectoriesTest, FoldersMustBeCompleteLocalAndFreeOfLinks) {
  write_file(root_ / "file", "x");
  fs::create_directory_symlink(root_, root_ / "linked");
  // Dot components are refused as written, even where the path would resolve to a usable folder.
  // An ordinary file gives two messages: one when it is the chosen path itself, another when it
  // stands above it.
  const std::pair<fs::path, std::string> refused[] = {
      {"/", std::string(kNotDedicatedFolderMessage)},
      {"//", std::string(kNotDedicatedFolderMessage)},
      {"relative/data", std::string(kNotDedicatedFolderMessage)},
      {root_ / ".." / "data", std::string(kNotDedicatedFolderMessage)},
      {root_ / "a" / "..", std::string(kNotDedicatedFolderMessage)},
      {root_ / "." / "data", std::string(kNotDedicatedFolderMessage)},
      {root_ / "file" / "below", std::string(kParentNotFolderMessage)},
      {root_ / "file", std::string(kNotDedicatedFolderMessage)},
      {root_ / "linked" / "data", std::string(kLinkRefusedMessage)},
  };
  for (const auto& [path, message] : refused) {
    auto key = validate_data_directory(path);
    ASSERT_FALSE(key.has_value()) << path;
    EXPECT_EQ(key.error(), message) << path;
  }
}

TEST_F(DataDirectoriesTest, TheKeyIsTheCanonicalAncestorWithTheMissingRestInLowerCase) {
  fs::create_directories(root_ / "Data");
  // Only Data exists. Its canonical path is taken, New/Market is added, the trailing slash goes
  // and the whole is lower-cased, which gives <root>/data/new/market.
  auto key = validate_data_directory(root_ / "Data" / "New" / "Market/");
  ASSERT_TRUE(key.has_value()) << key.error();
  std::string lower_root = root_.string();
  // The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  for (char& c : lower_root) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(*key, lower_root + "/data/new/market");
  EXPECT_EQ(*validate_data_directory(root_ / "Data"), lower_root + "/data");
  EXPECT_TRUE(validate_data_directory("/kestrova-missing-top-level").has_value());
}

TEST(DirectoryKeys, CompareComponentByComponent) {
  EXPECT_TRUE(key_starts_with("/a/b", "/a/b"));
  EXPECT_TRUE(key_starts_with("/a/b/c", "/a/b"));
  // "/a/bc" begins with the text "/a/b" but is a different folder, so a plain string prefix test
  // would be wrong here.
  EXPECT_FALSE(key_starts_with("/a/bc", "/a/b"));
  EXPECT_FALSE(key_starts_with("/a", "/a/b"));
}

TEST_F(DataDirectoriesTest, ProgramDataAndMarketFoldersMustNotOverlap) {
  fs::path program = root_ / "program";
  fs::path data = root_ / "data";
  fs::path market = root_ / "market";
  const std::string overlap(kFoldersOverlapMessage);
  struct Case {
    fs::path program, data, market;
    std::string error;
  };
  // The market folder may lie inside the data folder only as exactly data/market-data, neither
  // beside that name nor below it. Any other containment, in either direction and between any two
  // of the three folders, is an overlap.
  const Case cases[] = {
      {program, data, market, ""},
      {program, data, data / "market-data", ""},
      {program, data, data / "MARKET-DATA", ""},  // keys are lower-cased
      {program, data, data / "other", overlap},
      {program, data, data / "market-data" / "below", overlap},
      {program, data, data, overlap},
      {program, data, root_, overlap},       // the market folder contains the data folder
      {program, program / "data", market, overlap},
      {program / "app" / "..", data, market, std::string(kNotDedicatedFolderMessage)},
      {data, data / "program", market, overlap},
      {program, data, program / "market", overlap},
      {program / "market", data, program, overlap},
  };
  for (const Case& c : cases) {
    auto checked = validate_market_data_dir(c.program, c.data, c.market);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.market << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.program << " " << c.data << " " << c.market;
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

TEST_F(DataDirectoriesTest, TheMarketFolderMayLieInsideTheApplicationOnlyAsItsDefault) {
  fs::path app = root_ / "app";
  const std::string refused(kMarketCoversApplicationMessage);
  // "market-data2" shares its first letters with the default name but is another folder, and so is
  // refused. root_ is refused because it contains the application.
  const std::pair<fs::path, std::string> cases[] = {
      {root_ / "market", ""},
      {app / "market-data", ""},
      {app / "market-data2", refused},
      {app / "market-data" / "sub", refused},
      {app, refused},
      {root_, refused},
  };
  for (const auto& [market, error] : cases) {
    auto checked = check_market_inside_application(app, market);
    // Folds both outcomes into one string, with the empty string standing for accepted.
    EXPECT_EQ(checked.has_value() ? std::string() : checked.error(), error) << market;
  }
}

TEST_F(DataDirectoriesTest, FreeSpaceIsReadFromTheNearestExistingFolder) {
  // Neither "not" nor "yet" exists, so the figure has to come from root_. This lets space be
  // checked before a folder is created.
  auto free = free_disk_space(root_ / "not" / "yet");
  ASSERT_TRUE(free.has_value()) << free.error();
  EXPECT_GT(*free, 0u);
  fs::create_directory_symlink(root_, root_ / "linked");
  EXPECT_EQ(free_disk_space(root_ / "linked").error(), kLinkRefusedMessage);
}

class MarketLocationTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    app_ = root_ / "app";
    // The application has to be claimed first, since a market location carries its id. A fatal
    // failure in SetUp keeps the test body from running.
    auto identity = read_application_identity(app_, "kestrova");
    ASSERT_TRUE(identity.has_value()) << identity.error();
    app_id_ = identity->storage_id;
  }

  // The registered locations in file order. ASSERT cannot be used in a function that returns a
  // value, so an unreadable list is reported and an empty one returned.
  std::vector<MarketLocation> registered() {
    auto roots = read_json_text<std::vector<MarketLocation>>(read_file(app_ / "config" / "market-roots.json"));
    EXPECT_TRUE(roots.has_value());
    return roots.value_or(std::vector<MarketLocation>{});
  }

  fs::path app_;
  std::string app_id_;
};

TEST_F(MarketLocationTest, TheFirstReadClaimsTheDefaultAndTheSecondCreatesNothing) {
  auto location = read_market_location(app_, "kestrova");
  ASSERT_TRUE(location.has_value()) << location.error();
  EXPECT_EQ(location->application_id, app_id_);
  EXPECT_EQ(location->path, (app_ / "market-data").string());
  // One call writes both records and claims the market folder, which gets a lock and an identity
  // of its own.
  EXPECT_EQ(testing::tree(app_), (std::set<std::string>{".storage.lock", "config", "config/storage.json",
                                                        "config/market.json", "config/market-roots.json",
                                                        "market-data", "market-data/.storage.lock",
                                                        "market-data/storage.json"}));
  auto market_identity = read_json_text<StorageIdentity>(read_file(app_ / "market-data" / "storage.json"));
  EXPECT_EQ(market_identity->kind, "market");
  // The location repeats the id held in the folder; later reads rely on this pair to notice a
  // replaced folder.
  EXPECT_EQ(market_identity->storage_id, location->storage_id);

  std::string market_json = read_file(app_ / "config" / "market.json");
  // The write time is compared too, as a rewrite with identical content would not show in the
  // text.
  auto written = fs::last_write_time(app_ / "config" / "market.json");
  auto again = read_market_location(app_, "kestrova");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->storage_id, location->storage_id);
  EXPECT_EQ(fs::last_write_time(app_ / "config" / "market.json"), written);
  EXPECT_EQ(read_file(app_ / "config" / "market.json"), market_json);
  EXPECT_EQ(registered().size(), 1u);
}

TEST_F(MarketLocationTest, MovingAwayAndBackListsEachLocationOnce) {
  auto home = read_market_location(app_, "kestrova");
  ASSERT_TRUE(home.has_value());
  auto away = claim_market_location(app_, root_ / "disk2" / "market", "kestrova");
  ASSERT_TRUE(away.has_value()) << away.error();
  EXPECT_EQ(testing::entry_names(app_ / "config").count("market.json"), 1u);
  ASSERT_TRUE(register_market_root(*away, app_, "kestrova").has_value());
  // After registration the read follows to the new folder instead of returning to the default.
  EXPECT_EQ(read_market_location(app_, "kestrova")->storage_id, away->storage_id);

  MarketLocation back = *home;
  // The trailing slash changes the text of the path but not the folder, so registering it again
  // must not add a third entry.
  back.path += "/";  // the same folder written differently
  ASSERT_TRUE(register_market_root(back, app_, "kestrova").has_value());
  ASSERT_TRUE(register_market_root(*away, app_, "kestrova").has_value());
  auto roots = registered();
  ASSERT_EQ(roots.size(), 2u);
  // The list keeps the order of first registration: home stays in front although away was
  // registered last.
  EXPECT_EQ(roots[0].storage_id, home->storage_id);
  EXPECT_EQ(roots[1].storage_id, away->storage_id);
}

TEST_F(MarketLocationTest, AReplacedMarketFolderIsNotTakenOver) {
  auto location = read_market_location(app_, "kestrova");
  ASSERT_TRUE(location.has_value());
  fs::remove_all(app_ / "market-data");
  // The new claim gives the same path a new storage_id, while market.json still holds the old one.
  ASSERT_TRUE(claim_directory_identity(app_ / "market-data", "storage.json", "market", "kestrova").has_value());
  std::string market_json = read_file(app_ / "config" / "market.json");
  EXPECT_EQ(read_market_location(app_, "kestrova").error(), kMarketReplacedMessage);
  // The record keeps the old id; adopting the new one would hide that the earlier data is gone.
  EXPECT_EQ(read_file(app_ / "config" / "market.json"), market_json);
}

TEST_F(MarketLocationTest, AMissingMarketFolderIsReportedWithItsCheck) {
  auto location = read_market_location(app_, "kestrova");
  ASSERT_TRUE(location.has_value());
  fs::remove_all(app_ / "market-data");
  EXPECT_EQ(read_market_location(app_, "kestrova").error(),
            std::string(kMarketUnavailablePrefix) + "系统找不到指定的文件或文件夹");
  // Only the first read creates the default folder. Once a location is recorded, a missing folder
  // is an error and is not made again.
  EXPECT_FALSE(fs::exists(app_ / "market-data"));
}

TEST_F(MarketLocationTest, DamagedAndForeignRecordsAreRefusedAndKept) {
  // Creates valid records, which the steps below then spoil one at a time.
  ASSERT_TRUE(read_market_location(app_, "kestrova").has_value());
  fs::path market_json = app_ / "config" / "market.json";
  std::string good = read_file(market_json);

  // Valid JSON without the remaining members counts as damaged, not as foreign.
  write_file(market_json, R"({"schema_version":1})");
  EXPECT_EQ(read_market_location(app_, "kestrova").error(), kDamagedMarketLocationMessage);

  auto location = *read_json_text<MarketLocation>(good);
  MarketLocation foreign = location;
  // A well-formed id of another application, so ownership is the only thing wrong with the record.
  foreign.application_id = "2b0c2d4e-1b2a-4c3d-8e9f-0a1b2c3d4e5f";
  ASSERT_TRUE(write_json_atomically(market_json, foreign).has_value());
  EXPECT_EQ(read_market_location(app_, "kestrova").error(), kForeignMarketLocationMessage);
  MarketLocation newer = location;
  newer.schema_version = 2;
  // An unknown schema version gets the same answer as a foreign id, here from registration instead
  // of a read.
  EXPECT_EQ(register_market_root(newer, app_, "kestrova").error(), kForeignMarketLocationMessage);

  // Restores the good record, so the next error can come only from the damaged list.
  write_file(market_json, good);
  fs::path roots = app_ / "config" / "market-roots.json";
  write_file(roots, R"([{"schema_version":1}])");
  EXPECT_EQ(register_market_root(location, app_, "kestrova").error(), kDamagedMarketRootsMessage);
  // The unreadable list is kept as it is; starting a new one would lose the locations it names.
  EXPECT_EQ(read_file(roots), R"([{"schema_version":1}])");
  EXPECT_EQ(read_file(market_json), good);
}

TEST_F(MarketLocationTest, AMarketFolderHoldingDataIsNotClaimed) {
  write_file(root_ / "old-market" / "index.json", "{}");
  EXPECT_EQ(claim_market_location(app_, root_ / "old-market", "kestrova").error(), kUnregisteredContentMessage);
  // Inside the application only the default market-data is allowed, so this is refused although
  // nothing exists there.
  EXPECT_EQ(claim_market_location(app_, app_ / "elsewhere", "kestrova").error(), kMarketCoversApplicationMessage);
  // An application root without an identity is not claimed on the way; the failed lookup's own
  // text comes back.
  EXPECT_EQ(claim_market_location(root_ / "unclaimed", root_ / "m", "kestrova").error(), "系统找不到指定的文件或文件夹");
}

}  // namespace
}  // namespace kestrova::core::storage_paths
