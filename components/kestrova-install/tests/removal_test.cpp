#include "kestrova/install/removal.hpp"

#include <gtest/gtest.h>

#include "kestrova/test_support/setup_fixture.hpp"

namespace kestrova::install {
namespace {

namespace fs = std::filesystem;

Removal sample(const fs::path& program) {
  Removal removal{.schema = 1};
  removal.record.schema = 1;
  removal.record.program = program.string();
  removal.record.application = (program.parent_path() / "data").string();
  removal.record.package.instance = "fixture-removal";
  return removal;
}

TEST(RemovalRecord, EmptiesAreWrittenAsEmptyListsAndObjectAndReadBack) {
  test_support::TemporaryFolder folder;
  const Removal removal = sample(folder.path());
  ASSERT_TRUE(save_removal(removal));
  const auto text = test_support::read_file(folder / ".kestrova-uninstall.json");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"markets\": [],\n  \"completed_markets\": [],\n  \"market_files\": {},"), std::string::npos)
      << *text;
  auto read = parse_removal(*text);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(save_removal(*read));
  EXPECT_EQ(test_support::read_file(folder / ".kestrova-uninstall.json"), text);
}

TEST(RemovalRecord, RepeatsOfACompletedMarketCountOnceAndEveryKeyIsRequired) {
  test_support::TemporaryFolder folder;
  Removal removal = sample(folder.path());
  removal.market_files["id-1"]["objects/a.parquet"] = Entry{std::string(64, 'a'), 3};
  ASSERT_TRUE(save_removal(removal));
  const std::string text = *test_support::read_file(folder / ".kestrova-uninstall.json");

  std::string repeated = text;
  repeated.replace(repeated.find("\"completed_markets\": []"), 23, "\"completed_markets\": [\"id-1\", \"id-1\"]");
  auto read = parse_removal(repeated);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->completed_markets, std::set<std::string>{"id-1"});
  ASSERT_TRUE(save_removal(*read));
  const std::string written = *test_support::read_file(folder / ".kestrova-uninstall.json");
  EXPECT_NE(written.find("\"completed_markets\": [\n    \"id-1\"\n  ]"), std::string::npos) << written;

  std::string missing = text;
  missing.replace(missing.find("\"credentials_done\": false,"), 26, "");
  EXPECT_FALSE(parse_removal(missing));
  std::string extra = text;
  extra.replace(extra.find("\"schema\": 1,"), 12, "\"schema\": 1, \"extra\": 1,");
  EXPECT_FALSE(parse_removal(extra));
  std::string twice = text;
  twice.replace(twice.find("\"schema\": 1,"), 12, "\"schema\": 1, \"schema\": 1,");
  EXPECT_FALSE(parse_removal(twice));
  // A market file map's keys are data: the later value of a repeated key wins.
  std::string later = text;
  const std::string key = "\"objects/a.parquet\": {";
  later.insert(later.find(key), key + "\"sha256\": \"" + std::string(64, 'b') + "\", \"size_bytes\": 9},\n");
  read = parse_removal(later);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->market_files.at("id-1").at("objects/a.parquet").size_bytes, 3u);
}

}  // namespace
}  // namespace kestrova::install
