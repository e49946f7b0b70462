// Table pages of linked CSV files through the dispatcher, on real files:
// paging by byte offsets, the dialect, the header and page limits, stale
// cursors and files that change between pages.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "files/table_preview.hpp"
#include "files_testing.hpp"
#include "kestrova/runtime/research/research_execution.hpp"
#include "kestrova/runtime/research/research_service.hpp"

namespace kestrova::desktop::files::testing {
namespace {

class TablePreviewTest : public FilesDesktop {
 protected:
  shell::InvokeOutcome page(std::string_view path, nlohmann::json cursor = nullptr) {
    return link("link_table_preview", path, {{"cursor", std::move(cursor)}});
  }
};

TEST_F(TablePreviewTest, PagesFollowTheByteOffsetsOfTheirRows) {
  std::string text = "id,name\n";
  std::vector<std::uint64_t> ends;  // the offset after each row's LF
  for (int i = 1; i <= 250; ++i) {
    text += std::to_string(i) + ",row " + std::to_string(i) + "\n";
    ends.push_back(text.size());
  }
  put("out/data.csv", text);
  std::vector<std::uint64_t> starts;
  nlohmann::json cursor = nullptr;
  std::size_t rows = 0;
  for (int n = 0; n < 3; ++n) {
    auto answer = page("out/data.csv", cursor);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["headers"], nlohmann::json({"id", "name"}));
    starts.push_back(answer.value["start"]);
    rows += answer.value["rows"].size();
    cursor = answer.value["next"];
    if (n < 2) {
      ASSERT_TRUE(cursor.is_object());
      EXPECT_EQ(cursor["offset"], ends[100 * (n + 1) - 1]);
    }
  }
  EXPECT_EQ(starts, (std::vector<std::uint64_t>{1, 101, 201}));
  EXPECT_EQ(rows, 250u);
  EXPECT_TRUE(cursor.is_null());

  // Exactly 100 rows ending at the file's end: no next page.
  std::string hundred = "a\n";
  for (int i = 0; i < 100; ++i) hundred += "x\n";
  put("full.csv", hundred);
  EXPECT_TRUE(page("full.csv").value["next"].is_null());
  put("empty.csv", "");
  auto empty = page("empty.csv");
  EXPECT_EQ(empty.value, nlohmann::json::parse(R"({"headers":[],"rows":[],"start":1,"next":null})"));
}

TEST_F(TablePreviewTest, TheDialect) {
  put("bom.csv", "\xEF\xBB\xBFname,value\nx,1\n");
  auto bom = page("bom.csv");
  ASSERT_TRUE(bom.ok) << bom.value;
  EXPECT_EQ(bom.value["headers"][0], "name");
  put("quoted.CSV", "a,b\n\"one, two\",\"say \"\"hi\"\"\nagain\"\r\nlast,row");
  auto quoted = page("quoted.CSV");
  ASSERT_TRUE(quoted.ok) << quoted.value;
  EXPECT_EQ(quoted.value["rows"], nlohmann::json::parse(R"([["one, two","say \"hi\"\nagain"],["last","row"]])"));
  put("Data.TSV", "a\tb\n1,2\t3\n");
  EXPECT_EQ(page("Data.TSV").value["rows"], nlohmann::json::parse(R"([["1,2","3"]])"));
  for (const char* name : {"data.txt", ".csv", "noext"}) {
    put(name, "a\n");
    EXPECT_EQ(page(name).value, error_of(table_preview::kUnsupportedFormat)) << name;
  }
  put("prices.parquet", "PAR1");
  // Parquet goes to the research service, which cannot start without an
  // active research source.
  EXPECT_EQ(page("prices.parquet").value, error_of(runtime::kResearchNotReady));
  put("short.csv", "a,b\n1\n");
  EXPECT_EQ(page("short.csv").value, error_of(table_preview::kFieldCountMismatch));
  put("later.csv", "a,b\n1,2\n3\n");
  EXPECT_TRUE(page("later.csv").value.get<std::string>().starts_with("无法解析 UTF-8 CSV 表格："));
  put("latin.csv", "a\ncaf\xE9\n");
  EXPECT_TRUE(page("latin.csv").value.get<std::string>().starts_with("无法解析 UTF-8 CSV 表格："));
  fs::create_directories(work / "folder.csv");
  EXPECT_EQ(page("folder.csv").value, error_of(table_preview::kCannotOpen));
  EXPECT_EQ(page("missing.csv").value, error_of(table_preview::kCannotOpen));
  fs::create_symlink(work / "bom.csv", work / "linked.csv");
  EXPECT_EQ(page("linked.csv").value, error_of(table_preview::kNotRegular));
}

TEST_F(TablePreviewTest, HeaderAndPageLimits) {
  auto header_of = [](std::size_t fields) {
    std::string line;
    for (std::size_t i = 0; i < fields; ++i) line += (i ? ",c" : "c") + std::to_string(i);
    return line + "\n";
  };
  put("h256.csv", header_of(256));
  put("h257.csv", header_of(257));
  EXPECT_TRUE(page("h256.csv").ok);
  EXPECT_EQ(page("h257.csv").value, error_of(table_preview::kHeaderTooLarge));
  // A header whose line ends at byte 4194303 passes; at 4194304 it fails.
  put("long-ok.csv", std::string(table_preview::kReaderWindow - 2, 'h') + "\n");
  put("long-bad.csv", std::string(table_preview::kReaderWindow - 1, 'h') + "\n");
  auto ok = page("long-ok.csv");
  EXPECT_TRUE(ok.ok) << ok.value.dump().substr(0, 200);
  EXPECT_EQ(page("long-bad.csv").value, error_of(table_preview::kHeaderTooLarge));

  std::string big = "a\n";
  for (int i = 0; i < 110; ++i) big += std::string(49999, 'x') + "\n";
  put("big.csv", big);
  EXPECT_EQ(page("big.csv").value, error_of(table_preview::kPageTooLarge));
  // The last stretch of a file is never refused for its size.
  std::string tail = "a\n";
  for (int i = 0; i < 100; ++i) tail += std::string(40000, 'x') + "\n";
  put("tail.csv", tail);
  auto first = page("tail.csv");
  ASSERT_TRUE(first.ok) << first.value.dump().substr(0, 200);
  EXPECT_EQ(first.value["rows"].size(), 100u);
}

TEST_F(TablePreviewTest, StaleCursorsAndChangedFiles) {
  std::string text = "n\n";
  for (int i = 0; i < 150; ++i) text += std::to_string(i) + "\n";
  const fs::path path = put("t.csv", text);
  auto first = page("t.csv");
  ASSERT_TRUE(first.ok) << first.value;
  nlohmann::json cursor = first.value["next"];
  auto second = page("t.csv", nlohmann::json::array({cursor["offset"], cursor["row"], cursor["revision"]}));
  ASSERT_TRUE(second.ok) << second.value;
  EXPECT_EQ(second.value["start"], 101);
  EXPECT_EQ(second.value["rows"].size(), 50u);

  auto stale = cursor;
  for (auto change : {std::pair<std::string, nlohmann::json>{"row", 0}, {"offset", text.size() + 1}, {"revision", "1:2"}}) {
    stale = cursor;
    stale[change.first] = change.second;
    EXPECT_EQ(page("t.csv", stale).value, error_of(table_preview::kChanged)) << change.first;
  }
  auto at_end = cursor;
  at_end["offset"] = text.size();
  auto end_page = page("t.csv", at_end);
  EXPECT_EQ(end_page.value["rows"].size(), 0u);
  EXPECT_TRUE(end_page.value["next"].is_null());

  // A new last-write time between pages.
  const struct timespec times[2] = {{1, 0}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(page("t.csv", cursor).value, error_of(table_preview::kChanged));
  // A cursor that does not read as one is refused by the frame.
  EXPECT_FALSE(page("t.csv", nlohmann::json::array({1, 2})).ok);
}

// Another file renamed over the table after the page opened it: the page is
// the open file's, with its revision, and the next page refuses the cursor
// instead of reading the other file from the old offset.
TEST_F(TablePreviewTest, AFileRenamedOverTheTableDuringAPageIsNeverMixedIn) {
  std::string original = "n\n";
  for (int i = 0; i < 150; ++i) original += "old-" + std::to_string(i) + "\n";
  const fs::path path = put("t.csv", original);
  std::string other = "n\n";
  for (int i = 0; i < 150; ++i) other += "replacement-row-" + std::to_string(i) + "\n";
  const fs::path replacement = put("other.csv", other);
  auto first = table_preview::local_page(path, std::nullopt, [&] { fs::rename(replacement, path); });
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->rows.size(), 100u);
  EXPECT_EQ(first->rows.front(), std::vector<std::string>{"old-0"});
  EXPECT_EQ(first->rows.back(), std::vector<std::string>{"old-99"});
  ASSERT_TRUE(first->next);
  EXPECT_TRUE(first->next->revision.starts_with(std::to_string(original.size()) + ":")) << first->next->revision;

  auto second = page("t.csv", base::json::to_value(*first->next));
  EXPECT_EQ(second.value, error_of(table_preview::kChanged));
}

// The answer reaches the page with its keys in the order of the records.
TEST_F(TablePreviewTest, TheAnswerKeepsTheKeyOrderOfPageAndCursor) {
  std::string text = "n\n";
  for (int i = 0; i < 101; ++i) text += std::to_string(i) + "\n";
  put("order.csv", text);
  auto first = page("order.csv");
  ASSERT_TRUE(first.ok) << first.value;
  std::string rows;
  for (int i = 0; i < 100; ++i) rows += (i ? ",[\"" : "[\"") + std::to_string(i) + "\"]";
  const std::string revision = first.value["next"]["revision"];
  EXPECT_EQ(first.text, R"({"headers":["n"],"rows":[)" + rows + R"(],"start":1,"next":{"offset":)" +
                            std::to_string(text.size() - 4) + R"(,"row":101,"revision":")" + revision + R"("}})");
}

}  // namespace
}  // namespace kestrova::desktop::files::testing
