/*
 * Covers the recovery file that lets an interrupted uninstall go on: how it is written and parsed,
 * and when a resumed uninstall accepts it. Each record starts from one small sample, is saved into
 * its program folder and is then changed as text, so the parser meets faults that the writer would
 * not produce. Parsing decides whether the file is whole; inspection then checks that its schema,
 * program folder and instance fit the uninstall being asked for.
 */
#include "kestrova/install/removal.hpp"
#include "kestrova/install/uninstall.hpp"

#include <gtest/gtest.h>

#include "kestrova/test_support/setup_fixture.hpp"

namespace kestrova::install {

namespace fs = std::filesystem;

// A removal state of a program folder, as far as the record's own checks need it.
Removal sample(const fs::path& program);

// Neither folder is created here. The data folder is set beside the program folder, so for
// "x/program" it is "x/data"; fields not set keep their defaults.
Removal sample(const fs::path& program) {
  Removal removal;
  removal.schema = 1;
  removal.record.schema = 1;
  removal.record.program = program.string();
  removal.record.application = (program.parent_path() / "data").string();
  removal.record.package.instance = "fixture-removal";
  return removal;
}

namespace {

TEST(RemovalRecord, EmptiesAreWrittenAsEmptyListsAndObjectAndReadBack) {
  test_support::TemporaryFolder folder;
  const Removal removal = sample(folder.path());
  ASSERT_TRUE(save_removal(removal));
  const auto text = test_support::read_file(folder / ".kestrova-uninstall.json");
  ASSERT_TRUE(text);
  // Pins the exact layout, with empty containers written as [] and {} and not as null.
  EXPECT_NE(text->find("\"markets\": [],\n  \"completed_markets\": [],\n  \"market_files\": {},"), std::string::npos)
      << *text;
  auto read = parse_removal(*text);
  ASSERT_TRUE(read) << read.error();
  // Saving what was parsed must give the same bytes, so a resumed uninstall that changes nothing
  // leaves the file as it was.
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
  // 23 is the length of the text searched for, as 26 and 12 are below. If the layout changes and
  // the search finds nothing, `replace` throws, so the test fails instead of checking an unchanged
  // text.
  repeated.replace(repeated.find("\"completed_markets\": []"), 23, "\"completed_markets\": [\"id-1\", \"id-1\"]");
  auto read = parse_removal(repeated);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->completed_markets, std::set<std::string>{"id-1"});
  ASSERT_TRUE(save_removal(*read));
  const std::string written = *test_support::read_file(folder / ".kestrova-uninstall.json");
  EXPECT_NE(written.find("\"completed_markets\": [\n    \"id-1\"\n  ]"), std::string::npos) << written;

  std::string missing = text;
  // The comma goes with the member, so the text stays valid JSON and the absent key is the sole
  // reason for refusal.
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
  // The new entry, size 9, goes in front of the original, size 3. The original is then the later
  // one, so 3 must be read.
  later.insert(later.find(key), key + "\"sha256\": \"" + std::string(64, 'b') + "\", \"size_bytes\": 9},\n");
  read = parse_removal(later);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->market_files.at("id-1").at("objects/a.parquet").size_bytes, 3u);
}

}  // namespace
}  // namespace kestrova::install

namespace kestrova::install::uninstall {
namespace {

// The recovery record binds a resumed uninstall to its program folder and instance.
TEST(ResumedUninstall, TheRecordMustBeThisFoldersAndThisInstancesAndWhole) {
  test_support::TemporaryFolder folder;
  const fs::path program = folder / "program";
  fs::create_directories(program);
  Removal removal = sample(program);
  // Not the default, so finding it set after inspection shows that the choice came from the file.
  removal.all_data = true;
  ASSERT_TRUE(save_removal(removal));
  const std::string text = *test_support::read_file(program / ".kestrova-uninstall.json");

  auto resumed = inspect_uninstall(program, "fixture-removal");
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_TRUE(resumed->all_data);
  EXPECT_EQ(inspect_uninstall(program, "fixture-other"), std::unexpected(std::string(kRemovalRecordMismatch)));

  // Schema 2 still parses and is refused as a mismatch; the lone "{" further down cannot be parsed
  // and is reported as damaged.
  std::string schema_two = text;
  schema_two.replace(schema_two.find("\"schema\": 1,"), 12, "\"schema\": 2,");
  test_support::write_file(program / ".kestrova-uninstall.json", schema_two);
  EXPECT_EQ(inspect_uninstall(program, "fixture-removal"), std::unexpected(std::string(kRemovalRecordMismatch)));

  test_support::write_file(program / ".kestrova-uninstall.json", "{");
  EXPECT_EQ(inspect_uninstall(program, "fixture-removal"), std::unexpected(std::string(kRemovalRecordDamaged)));

  // Copied into another program folder.
  const fs::path copy = folder / "copy";
  // The text still names the first program folder, so its place in the copy contradicts it.
  test_support::write_file(copy / ".kestrova-uninstall.json", text);
  EXPECT_EQ(inspect_uninstall(copy, "fixture-removal"), std::unexpected(std::string(kRemovalRecordMismatch)));
}

TEST(ResumedUninstall, WithoutAnyRecordNothingIsWritten) {
  test_support::TemporaryFolder folder;
  fs::create_directories(folder / "program");
  auto inspected = inspect_uninstall(folder / "program", "fixture-removal");
  ASSERT_FALSE(inspected);
  // The install record's own text.
  EXPECT_EQ(inspected.error(), install_record::read_install_record(folder / "program", "fixture-removal").error());
  // Inspection that fails must not leave a recovery file or anything else behind, or a later run
  // could take it for an uninstall already begun.
  EXPECT_TRUE(fs::is_empty(folder / "program"));
}

}  // namespace
}  // namespace kestrova::install::uninstall
