/*
 * Drives write_json_atomically, read_json_text and their helpers against real files under root_,
 * which the StorageTest base supplies. Most tests write a value, then compare the target's exact
 * bytes and the folder's full list of names, so a changed layout and a forgotten temporary file
 * both show up. Refusals are compared by message text, which makes the wording part of the tested
 * behaviour. Two tests put writers under stress, one by killing child processes in mid-write and
 * one with eight threads on a single target, and accept nothing but one complete content
 * afterwards.
 */
#include <signal.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/storage_records.hpp"
#include "storage_testing.hpp"

namespace {

// A record of the shapes the stored files hold: text, an empty and a full map, an empty list, and
// a free value whose members were inserted out of order.
struct Sample {
  std::string title;
  std::map<std::string, std::string> empty_map;
  std::vector<std::string> empty_list;
  std::map<std::string, std::string> files;
  nlohmann::json extra;
};

}  // namespace

// The order of this tuple is the order of the keys in the expected text below, so moving an entry
// breaks the byte comparison. The specialization stands outside the unnamed namespace because C++
// wants it in a namespace that encloses the primary template.
template <>
struct kestrova::base::json::Describe<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::tuple{
      field("title", &Sample::title), field("empty_map", &Sample::empty_map),
      field("empty_list", &Sample::empty_list), field("files", &Sample::files), field("extra", &Sample::extra),
  };
};

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;
using testing::entry_names;
using testing::read_file;
using testing::write_file;

class AtomicFilesTest : public testing::StorageTest {};

TEST_F(AtomicFilesTest, WritesTheIndentedFormByteForByte) {
  Sample sample;
  sample.title = "研究\t\"笔记\"";
  // std::map sorts by byte value, so the file lists "B.py" (0x42) before "a.py" (0x61) and
  // "b/c.py" (0x62), whatever order is given here.
  sample.files = {{"b/c.py", "2"}, {"B.py", "1"}, {"a.py", "3"}};
  sample.extra = nlohmann::json::object();
  // nlohmann::json keeps object keys sorted by default, so "alpha" comes out ahead of "zeta"
  // although it is inserted later.
  sample.extra["zeta"] = 1;
  sample.extra["alpha"] = nlohmann::json::array({true, nullptr});
  fs::path target = root_ / "sample.json";
  ASSERT_TRUE(write_json_atomically(target, sample).has_value());
  // Chinese text stays as plain UTF-8 while the tab and the quotes are escaped. Empty containers
  // take no inner line, and no newline follows the last brace.
  EXPECT_EQ(read_file(target),
            "{\n"
            "  \"title\": \"研究\\t\\\"笔记\\\"\",\n"
            "  \"empty_map\": {},\n"
            "  \"empty_list\": [],\n"
            "  \"files\": {\n"
            "    \"B.py\": \"1\",\n"
            "    \"a.py\": \"3\",\n"
            "    \"b/c.py\": \"2\"\n"
            "  },\n"
            "  \"extra\": {\n"
            "    \"alpha\": [\n"
            "      true,\n"
            "      null\n"
            "    ],\n"
            "    \"zeta\": 1\n"
            "  }\n"
            "}");
  EXPECT_EQ(entry_names(root_), std::set<std::string>{"sample.json"});
}

// A file set aside twice within one second never replaces the first copy,
// and one already gone counts as moved.
TEST_F(AtomicFilesTest, SettingAsideKeepsEveryCopyBesideTheFile) {
  const fs::path file = root_ / "state.json";
  write_file(file, "first");
  ASSERT_TRUE(set_aside_unreadable(file));
  write_file(file, "second");
  ASSERT_TRUE(set_aside_unreadable(file));
  EXPECT_FALSE(fs::exists(file));
  // Directory order is unspecified, so the contents are collected without regard to it. A multiset
  // still counts the copies: had the second move replaced the first, one element would be left.
  std::multiset<std::string> kept;
  for (const auto& entry : fs::directory_iterator(root_)) {
    // This also fails for an entry still called "state.json", since it lacks the suffix.
    EXPECT_TRUE(entry.path().filename().string().starts_with("state.json.invalid-")) << entry.path();
    kept.insert(read_file(entry.path()));
  }
  EXPECT_EQ(kept, (std::multiset<std::string>{"first", "second"}));
  EXPECT_TRUE(set_aside_unreadable(file));
}

TEST_F(AtomicFilesTest, StorageRecordsAreWrittenInTheirFileForm) {
  StorageIdentity identity{1, "app.kestrova.desktop", "application", "kestrova", "9f0c2d4e-1b2a-4c3d-8e9f-0a1b2c3d4e5f"};
  ASSERT_TRUE(write_json_atomically(root_ / "storage.json", identity).has_value());
  EXPECT_EQ(read_file(root_ / "storage.json"),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"product\": \"app.kestrova.desktop\",\n"
            "  \"kind\": \"application\",\n"
            "  \"instance\": \"kestrova\",\n"
            "  \"storage_id\": \"9f0c2d4e-1b2a-4c3d-8e9f-0a1b2c3d4e5f\"\n"
            "}");

  // The number is 2^64 - 1, the largest 64-bit value. It has to come out digit for digit; passing
  // through a double would round it up to 18446744073709551616.
  Record record{1, "abc", 18446744073709551615u, true};
  ASSERT_TRUE(write_json_atomically(root_ / ".x.cache.json", record).has_value());
  EXPECT_EQ(read_file(root_ / ".x.cache.json"),
            "{\n  \"schema\": 1,\n  \"identity\": \"abc\",\n  \"last_used_ms\": 18446744073709551615,\n"
            "  \"ephemeral\": true\n}");

  // A list is written as a top-level array, with its objects indented one step further than a lone
  // record.
  std::vector<MarketLocation> roots{{1, "a", "m", "/data/行情"}};
  ASSERT_TRUE(write_json_atomically(root_ / "market-roots.json", roots).has_value());
  EXPECT_EQ(read_file(root_ / "market-roots.json"),
            "[\n  {\n    \"schema_version\": 1,\n    \"application_id\": \"a\",\n    \"storage_id\": \"m\",\n"
            "    \"path\": \"/data/行情\"\n  }\n]");
  // Writing an empty list over the earlier one leaves the two characters "[]" and no file of zero
  // length.
  ASSERT_TRUE(write_json_atomically(root_ / "market-roots.json", std::vector<MarketLocation>{}).has_value());
  EXPECT_EQ(read_file(root_ / "market-roots.json"), "[]");
}

TEST_F(AtomicFilesTest, StorageRecordReadersAreStrict) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The first row shows that key order is free and that the reader accepts a schema_version other
  // than 1. In the error rows the column is the last character consumed: `{"schema_version":-1` is
  // 20 characters long, hence column 20. 4294967296 is 2^32, one more than a u32 holds. For "[]x"
  // the wrong length is reported before the stray x is reached.
  const Case identity_cases[] = {
      {R"({"storage_id":"s","instance":"i","kind":"k","product":"p","schema_version":2})", ""},
      {R"({"schema_version":1,"product":"p","kind":"k","instance":"i","storage_id":"s","extra":1})",
       "unknown field `extra`, expected one of `schema_version`, `product`, `kind`, `instance`, `storage_id` at line 1 column 84"},
      {R"({"schema_version":1,"product":"p","kind":"k","instance":"i"})", "missing field `storage_id` at line 1 column 60"},
      {R"({"schema_version":-1,"product":"p","kind":"k","instance":"i","storage_id":"s"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"schema_version":4294967296,"product":"p","kind":"k","instance":"i","storage_id":"s"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {"[]x", "invalid length 0, expected struct StorageIdentity with 5 elements at line 1 column 2"},
      {"\"x\"", "invalid type: string \"x\", expected struct StorageIdentity at line 1 column 3"},
  };
  for (const Case& c : identity_cases) {
    auto read = read_json_text<StorageIdentity>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.text;
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // A number written with a fraction is refused for an integer field even when its value is whole.
  EXPECT_EQ(read_json_text<Record>(R"({"schema":1,"identity":"a","last_used_ms":1.0,"ephemeral":false})").error(),
            "invalid type: floating point `1.0`, expected u64 at line 1 column 45");
  // An explicit null does not count as an empty string or as a missing field; it gets a type error
  // of its own.
  EXPECT_EQ(read_json_text<MarketLocation>(R"({"schema_version":1,"application_id":"a","storage_id":"s","path":null})")
                .error(),
            "invalid type: null, expected a string at line 1 column 69");
  EXPECT_TRUE(read_json_text<std::vector<MarketLocation>>("[]")->empty());
  // One incomplete element fails the whole list, so a caller does not get the good first element
  // alone.
  EXPECT_FALSE(read_json_text<std::vector<MarketLocation>>(
                   R"([{"schema_version":1,"application_id":"a","storage_id":"s","path":"p"},{"schema_version":1}])")
                   .has_value());
}

TEST_F(AtomicFilesTest, ReplacesAnExistingTargetWhole) {
  // The old content is much longer than the new one, so a write in place without truncation would
  // leave x characters after the closing bracket.
  write_file(root_ / "state.json", std::string(10000, 'x'));
  ASSERT_TRUE(write_json_atomically(root_ / "state.json", std::vector<std::string>{"a"}).has_value());
  EXPECT_EQ(read_file(root_ / "state.json"), "[\n  \"a\"\n]");
  EXPECT_EQ(entry_names(root_), std::set<std::string>{"state.json"});
}

TEST_F(AtomicFilesTest, RefusesPathsWithoutFolderOrName) {
  EXPECT_EQ(write_json_atomically("/", 1).error(), "状态目录无效");
  fs::create_directories(root_ / "sub");
  // The folder exists, so the path does lead somewhere; what is refused is the last component
  // "..", which is no file name.
  EXPECT_EQ(write_json_atomically(root_ / "sub" / "..", 1).error(), "状态文件名无效");
  // Removed so that the final check can expect an empty root_.
  fs::remove(root_ / "sub");
  // Missing parent folders are an error and are not created, which the empty listing below
  // confirms.
  auto missing = write_json_atomically(root_ / "missing" / "deeper" / "state.json", 1);
  EXPECT_EQ(missing.error(), "系统找不到指定的文件或文件夹");
  EXPECT_TRUE(entry_names(root_).empty());
}

TEST_F(AtomicFilesTest, RefusesATargetThroughALinkAndWritesNothing) {
  fs::create_directories(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "linked");
  EXPECT_EQ(write_json_atomically(root_ / "linked" / "state.json", 1).error(), kLinkRefusedMessage);
  // The link is an ancestor here and the folder below it does not exist. The refusal of the link
  // has to win over the not-found error.
  EXPECT_EQ(write_json_atomically(root_ / "linked" / "missing" / "state.json", 1).error(), kLinkRefusedMessage);
  write_file(root_ / "real" / "target.json", "old");
  fs::create_symlink(root_ / "real" / "target.json", root_ / "real" / "link.json");
  // Now the target itself is the link. Writing through it would change target.json and renaming
  // over it would replace link.json, so the listing and the old content are both checked.
  EXPECT_EQ(write_json_atomically(root_ / "real" / "link.json", 1).error(), kLinkRefusedMessage);
  EXPECT_EQ(entry_names(root_ / "real"), (std::set<std::string>{"link.json", "target.json"}));
  EXPECT_EQ(read_file(root_ / "real" / "target.json"), "old");
  // The same folder reached without a link accepts the write, so the refusals above were due to
  // the links.
  EXPECT_TRUE(write_json_atomically(root_ / "real" / "state.json", 1).has_value());
}

TEST_F(AtomicFilesTest, AFolderInTheTargetsPlaceFailsAndLeavesNoTemporaryFile) {
  write_file(root_ / "state.json" / "inside", "kept");
  auto written = write_json_atomically(root_ / "state.json", 1);
  ASSERT_FALSE(written.has_value());
  // The prefix places the failure at persisting the temporary file, so the listing below is what
  // shows that this file was cleaned up.
  EXPECT_EQ(written.error(), "failed to persist temporary file: 目标是一个文件夹");
  EXPECT_EQ(entry_names(root_), std::set<std::string>{"state.json"});
  EXPECT_EQ(read_file(root_ / "state.json" / "inside"), "kept");
}

TEST_F(AtomicFilesTest, AValueThatCannotBeWrittenLeavesTheTargetAlone) {
  write_file(root_ / "market.json", "old");
  // The byte 0xff cannot occur in valid UTF-8. The record is tried both alone and inside a list,
  // and each time the old target must survive.
  MarketLocation location{1, "a", "m", "/data/\xff"};
  EXPECT_EQ(write_json_atomically(root_ / "market.json", location).error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(write_json_atomically(root_ / "market.json", std::vector{location}).error(),
            "path contains invalid UTF-8 characters");
  EXPECT_EQ(entry_names(root_), std::set<std::string>{"market.json"});
  EXPECT_EQ(read_file(root_ / "market.json"), "old");
}

TEST_F(AtomicFilesTest, AKilledWriterNeverLeavesAPartialTarget) {
  // The two contents differ in letter and in length (1 MiB and 512 KiB), so both a mixture and a
  // truncated file fail the comparison.
  const std::string contents[] = {std::string(1 << 20, 'a'), std::string(1 << 19, 'b')};
  fs::path target = root_ / "state.json";
  // The target must exist before the first round, because a child may be killed before it
  // completes a single write.
  ASSERT_TRUE(write_json_atomically(target, contents[1]).has_value());
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    pid_t child = testing::fork_child([&] {
      for (int i = 0;; ++i) (void)write_json_atomically(target, contents[i % 2]);
      return 0;
    });
    // Delays run from 0 to 19999 microseconds, so the kills land at different stages of a write.
    // The fixed seed repeats the delays, though not the scheduling.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(child, SIGKILL);
    // kill merely sends the signal. Waiting makes sure the child is gone before the target is
    // read.
    testing::wait_child(child);
    std::string text = read_file(target);
    // A string is stored as JSON, so the expected text is the content plus one quote at each end.
    EXPECT_TRUE(text == "\"" + contents[0] + "\"" || text == "\"" + contents[1] + "\"") << "round " << round;
  }
  // Leftover temporary files of killed writers are the only other entries, and the next write
  // takes them away.
  for (const std::string& name : entry_names(root_)) {
    EXPECT_TRUE(name == "state.json" || is_leftover_temporary_name(name)) << name;
  }
  ASSERT_TRUE(write_json_atomically(target, contents[0]).has_value());
  EXPECT_EQ(entry_names(root_), std::set<std::string>{"state.json"});
}

// A temporary file somebody still writes is no leftover: the next write beside it leaves it alone.
TEST_F(AtomicFilesTest, AWriteBesideOneStillUnderWayLeavesItsTemporaryFile) {
  auto held = create_temporary_file(root_);
  ASSERT_TRUE(held.has_value()) << held.error();
  write_file(root_ / ".tmpQ1w2E3", "");  // a dead writer's
  ASSERT_TRUE(write_json_atomically(root_ / "state.json", std::string("x")).has_value());
  EXPECT_EQ(entry_names(root_), (std::set<std::string>{"state.json", held->path.filename().string()}));
  // Renaming the held file still works, so its writer could have finished normally after the
  // neighbouring write.
  ASSERT_TRUE(platform::rename_replacing(held->path, root_ / "other.json").has_value());
}

TEST_F(AtomicFilesTest, ConcurrentWritersLeaveExactlyOneCompleteContent) {
  fs::path target = root_ / "state.json";
  std::vector<std::string> contents;
  // Each writer gets its own letter and a length from 100000 to 100007, so a blend of two writers
  // matches no entry.
  for (int i = 0; i < 8; ++i) contents.push_back(std::string(100000 + i, static_cast<char>('a' + i)));
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    writers.emplace_back([&, i] {
      for (int n = 0; n < 20; ++n) EXPECT_TRUE(write_json_atomically(target, contents[i]).has_value());
    });
  }
  for (auto& writer : writers) writer.join();
  std::string text = read_file(target);
  int matches = 0;
  // Each comparison adds 0 or 1. A sum of 0 would mean a torn file.
  for (const std::string& content : contents) matches += text == "\"" + content + "\"";
  EXPECT_EQ(matches, 1);
  EXPECT_EQ(entry_names(root_), std::set<std::string>{"state.json"});
}

TEST(LeftoverTemporaryNames, AreTmpFollowedBySixLettersOrDigits) {
  EXPECT_TRUE(is_leftover_temporary_name(".tmpAb3xYz"));
  EXPECT_TRUE(is_leftover_temporary_name(".tmp000000"));
  EXPECT_FALSE(is_leftover_temporary_name(".tmp"));
  // The near misses each break one part of the pattern: five characters, seven characters, a
  // hyphen among the six, and a wrong first character.
  EXPECT_FALSE(is_leftover_temporary_name(".tmpAb3xY"));
  EXPECT_FALSE(is_leftover_temporary_name(".tmpAb3xYz1"));
  EXPECT_FALSE(is_leftover_temporary_name(".tmpAb-xYz"));
  EXPECT_FALSE(is_leftover_temporary_name("xtmpAb3xYz"));
}

}  // namespace
}  // namespace kestrova::core
