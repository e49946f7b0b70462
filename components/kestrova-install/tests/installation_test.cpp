/*
 * Tests the JSON forms of the installation's files: the install record, the pointer files that
 * hold one path, and the list of market roots. The record goes through a full round trip, from
 * sample_record through the atomic write to the bytes of kGolden and back through
 * parse_install_record. The other tests change one piece of a good text, or put bytes into a path
 * that are not UTF-8, and check that the reader or writer refuses the whole. Parsing settles shape
 * and types here; whether the values make sense is left to later checks.
 */
#include "kestrova/install/installation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrova/test_support/setup_fixture.hpp"

namespace kestrova::install {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TemporaryFolder;
using test_support::write_file;

// Picks values that put the written form to the test: a real tab and Chinese characters in a path,
// a file of size 0 and a helper figure of 0. desktop_shortcut is not set, so kGolden also pins its
// default, false. A change here needs the same change in kGolden.
installation::Record sample_record() {
  installation::Record record;
  record.schema = 1;
  record.install_id = "6f9619ff-8b86-4d11-b42d-00c04fc964ff";
  record.program = "/opt/研究\t程序/kestrova";
  record.application = "/home/u/.local/share/Kestrova";
  record.application_id = "0b8a3c1e-4f2d-4c6b-9a1e-2d3f4a5b6c7d";
  record.package.schema = 1;
  record.package.version = "1.0.0";
  record.package.product_name = "Kestrova";
  record.package.instance = "kestrova";
  record.package.executable = "kestrova-desktop";
  record.package.files = {{"kestrova-desktop", {std::string(64, 'a'), 7}}, {"resources/关于.txt", {std::string(64, 'b'), 0}}};
  record.package.budget = {1, 100, 200, 300, 400, 0, "measured"};
  return record;
}

// The indented form, byte for byte: keys in field order, files in byte order, the tab escaped, the
// solidus and the Chinese text as they are, no final line break.
constexpr std::string_view kGolden = R"({
  "schema": 1,
  "install_id": "6f9619ff-8b86-4d11-b42d-00c04fc964ff",
  "program": "/opt/研究\t程序/kestrova",
  "application": "/home/u/.local/share/Kestrova",
  "application_id": "0b8a3c1e-4f2d-4c6b-9a1e-2d3f4a5b6c7d",
  "desktop_shortcut": false,
  "package": {
    "schema": 1,
    "version": "1.0.0",
    "product_name": "Kestrova",
    "instance": "kestrova",
    "executable": "kestrova-desktop",
    "files": {
      "kestrova-desktop": {
        "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "size_bytes": 7
      },
      "resources/关于.txt": {
        "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
        "size_bytes": 0
      }
    },
    "budget": {
      "schema": 1,
      "program_bytes": 100,
      "research_bytes": 200,
      "free_market_bytes": 300,
      "webview_bytes": 400,
      "helper_bytes": 0,
      "evidence": "measured"
    }
  }
})";

// Names without their folder, in whatever order the system lists them. The callers compare with a
// single name, so the order does not matter to them.
std::vector<fs::path> folder_entries(const fs::path& folder) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path().filename());
  return entries;
}

TEST(InstallRecordFile, WrittenFormIsStableAndReadsBackEqual) {
  TemporaryFolder folder;
  const fs::path target = folder / ".kestrova-install.json";
  ASSERT_TRUE(core::write_json_atomically(target, sample_record()));
  const auto first = read_file(target);
  // The second write replaces an existing file and has to give the same bytes, with nothing
  // appended and no part that varies from run to run.
  ASSERT_TRUE(core::write_json_atomically(target, sample_record()));
  EXPECT_EQ(read_file(target), first);
  // Equality with itself would not notice a changed format; the fixed text does. Records already
  // on disk have this form.
  EXPECT_EQ(*first, kGolden);
  const auto read = parse_install_record(*first);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, sample_record());
}

TEST(InstallRecordFile, APathThatIsNotUtf8IsRefusedAndTheOldFileStays) {
  TemporaryFolder folder;
  const fs::path target = folder / ".kestrova-install.json";
  ASSERT_TRUE(core::write_json_atomically(target, sample_record()));
  // The plus sign turns each lambda into a plain function pointer. Without it the two would have
  // different types and could not share one list. FF never occurs in UTF-8, and C0 AF is an
  // overlong form of "/", which a lenient decoder would take for a separator.
  for (auto change : {+[](installation::Record& r) { r.program = "/opt/\xFF\xFE"; },
                      +[](installation::Record& r) { r.application = "/data/\xC0\xAF"; }}) {
    installation::Record record = sample_record();
    change(record);
    const auto written = core::write_json_atomically(target, record);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "path contains invalid UTF-8 characters");
    // The refusal has to come before the old file is replaced: it still holds the good record,
    // byte for byte.
    EXPECT_EQ(read_file(target), std::string(kGolden));
    EXPECT_EQ(folder_entries(folder.path()), std::vector<fs::path>{".kestrova-install.json"}) << "a temporary file is left";
  }
  // The third path is checked like the others, and in another type than the record.
  Locations locations{"/p", "/a", "/m\xFF"};
  EXPECT_EQ(core::write_json_atomically(folder / "locations.json", locations).error(),
            "path contains invalid UTF-8 characters");
}

TEST(InstallRecordFile, ReadingRules) {
  const std::string good(kGolden);
  // Changes the first match only. "schema": 1 stands in the record, in the package and in the
  // budget, so the short pattern reaches the record's own. A pattern that is not found fails the
  // expectation, and replace then throws out_of_range, so a case cannot pass on an unchanged text.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string name;
    std::string text;
    bool parses;
  };
  // Keys must be there exactly once, in the right letter case and with the right type; unknown
  // ones are refused, inside the package too. That case takes the line of "version" into its
  // pattern to get past the record's "schema". White space may follow the value, other text may
  // not. Schema 2 and the upper-case id have the right types, so they parse and are left to a
  // check of the content.
  const std::vector<Case> cases = {
      {"the written form", good, true},
      {"compact", base::json::to_string(sample_record()), true},
      {"spaces and line breaks after it", good + " \r\n\n", true},
      {"schema 2 is a content question", with(R"("schema": 1,)", R"("schema": 2,)"), true},
      {"an upper-case install id is a content question", with("6f9619ff-8b86", "6F9619FF-8B86"), true},
      {"{}", "{}", false},
      {"no desktop_shortcut", with(R"(  "desktop_shortcut": false,)" "\n", ""), false},
      {"an extra key", with(R"("schema": 1,)", R"("schema": 1, "extra": 0,)"), false},
      {"Schema for schema", with(R"("schema": 1,)", R"("Schema": 1,)"), false},
      {"program twice", with(R"("schema": 1,)", R"("schema": 1, "program": "/x",)"), false},
      {"desktop_shortcut null", with(R"("desktop_shortcut": false)", R"("desktop_shortcut": null)"), false},
      {"desktop_shortcut a string", with(R"("desktop_shortcut": false)", R"("desktop_shortcut": "false")"), false},
      {"schema 1.0", with(R"("schema": 1,)", R"("schema": 1.0,)"), false},
      {"schema -1", with(R"("schema": 1,)", R"("schema": -1,)"), false},
      {"package null", good.substr(0, good.find(R"("package": {)")) + "\"package\": null\n}", false},
      {"an unknown key inside the package", with(R"("schema": 1,
    "version")", R"("schema": 1, "more": 1,
    "version")"), false},
      {"a byte-order mark", "\xEF\xBB\xBF" + good, false},
      {"an empty file", "", false},
      {"text after it", good + "\n}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_install_record(c.text).has_value(), c.parses) << c.name;
}

TEST(PointerFile, APathWrittenAsOneStringAndOnlyThatReads) {
  TemporaryFolder folder;
  const fs::path pointer = folder / "setup.json";
  // The C++ literal holds one backslash, which is an ordinary character in a path here. JSON
  // writes it as two, as the raw string below shows, and reading gives the one back.
  ASSERT_TRUE(write_path_json(pointer, "/data/temp/setup/任务\\1"));
  EXPECT_EQ(read_file(pointer), R"("/data/temp/setup/任务\\1")");
  EXPECT_EQ(parse_path_json(*read_file(pointer)), fs::path("/data/temp/setup/任务\\1"));
  // Other JSON types, nothing at all and two strings in a row: the text has to be a single string
  // and nothing else.
  for (std::string_view text : {R"({"path":"/x"})", "1", "null", R"(["/x"])", "", R"("/x" "/y")"}) {
    EXPECT_FALSE(parse_path_json(text)) << text;
  }
  EXPECT_EQ(write_path_json(pointer, "/data/\xFF").error(), "path contains invalid UTF-8 characters");
  // The refused write left no temporary file beside the pointer.
  EXPECT_EQ(folder_entries(folder.path()), std::vector<fs::path>{"setup.json"});
}

TEST(MarketRoots, TheListReadsWholeOrNotAtAll) {
  const auto empty = parse_market_roots("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  const std::string entry = R"({"schema_version":1,"application_id":"a","storage_id":"s","path":"/m/行情"})";
  // The same entry twice gives two elements: the reader does not merge duplicates. The line break
  // between them is plain white space.
  const auto two = parse_market_roots("[" + entry + ",\n" + entry + "]");
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].path, "/m/行情");
  // In the first two texts a good entry comes before a bad one, which lacks schema_version or has
  // a key too many. The good one is not returned on its own. The last two are valid JSON but not
  // lists.
  for (const std::string& text : {"[" + entry + R"(,{"application_id":"a","storage_id":"s","path":"/m"}])",
                                  "[" + entry.substr(0, entry.size() - 1) + R"(,"extra":1}])", std::string("{}"),
                                  std::string("null")}) {
    EXPECT_FALSE(parse_market_roots(text)) << text;
  }
}

}  // namespace
}  // namespace kestrova::install
