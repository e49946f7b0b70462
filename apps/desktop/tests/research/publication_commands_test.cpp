// The studio's publication commands through the in-process invoke entry,
// signed in, on the desktop's real registry, against the fixture research
// package's real service over its own library.

#include <gtest/gtest.h>

#include <sstream>

#include "research_commands_testing.hpp"
#include "kestrova/base/base64.hpp"
#include "kestrova/core/sqlite.hpp"
#include "kestrova/runtime/research/research_execution.hpp"
#include "kestrova/runtime/research/research_service.hpp"
#include "studio/publication_commands.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

using nlohmann::json;

// The study most tests here act on; its kind, id and version are also the folders that
// overview_file builds its path from.
const json kOverview = {{"kind", "study"}, {"id", "market-overview"}, {"version", "1"}};

// Adds to the research fixture a way to place files in the overview study's folder, a count of the
// "research-changed" events, and a shorthand for that study's status. Tests compare the replies
// with the fixture service's journal, which tells whether a request reached the service and with
// which arguments.
class PublicationCommandsTest : public ResearchCommandTest {
 protected:
  fs::path overview_file(std::string_view name) const {
    return library() / "files" / "study" / "market-overview" / "1" / name;
  }
  void put_file(std::string_view name, const std::string& bytes) const {
    fs::create_directories(overview_file(name).parent_path());
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // the next command asks for them. Binary mode keeps them as given.
    std::ofstream(overview_file(name), std::ios::binary) << bytes;
  }
  // Takes the event list as an argument, so that the waiting predicate can count in the list it is
  // handed without asking the shell again.
  static std::size_t research_changes_in(const std::vector<HeadlessShell::Event>& events) {
    std::size_t count = 0;
    for (const auto& event : events) count += event.name == "research-changed" ? 1 : 0;
    return count;
  }
  // The count runs over the events the shell has gathered so far, so tests take it once beforehand
  // and compare with that number plus one or two.
  std::size_t research_changes() { return research_changes_in(desktop.shell().events()); }
  bool research_changes_reach(std::size_t count) {
    // Satisfied by at least this many, within 20 seconds; a test that must rule out surplus events
    // compares the exact count afterwards.
    return desktop.shell().wait_events(
        [&](const std::vector<HeadlessShell::Event>& events) { return research_changes_in(events) >= count; }, 20s);
  }
  // Goes through the real command, so a call adds an entry to the journal under "status", which
  // matters to tests that count those entries.
  json status() {
    const InvokeOutcome answered = call("studio_publication_status", {{"reference", kOverview}});
    EXPECT_TRUE(answered.ok) << answered.value.dump();
    return answered.value;
  }
};

// The gate compares operation names exactly: a change of case, a hyphen for the underscore or a
// trailing space is enough for refusal. Real service operations such as list and archive are
// refused as well when they come by this command.
TEST_F(PublicationCommandsTest, OnlyTheSixPageOperationsPassTheGateAndTheirArgumentsGoAsGiven) {
  struct Row {
    std::string operation;
    bool allowed;
  };
  const std::vector<Row> rows = {
      {"list", false},    {"JOB", false},    {"cancel-job", false}, {"Cancel_job", false}, {"job ", false},
      {"archive", false}, {"", false},       {"rows", true},        {"table", true},       {"results", true},
      {"job", true},      {"cancel_job", true},
  };
  for (const Row& row : rows) {
    // The operation's name is part of the argument, for instance "j-rows", so a journal entry can
    // be tied to its row.
    const json args = {{"job_id", "j-" + row.operation}};
    const InvokeOutcome answered = call("research_request", {{"operation", row.operation}, {"args", args}});
    EXPECT_FALSE(answered.ok) << row.operation;
    // An allowed name reaches the fixture service, which refuses these
    // arguments with its own text.
    if (row.allowed) {
      // Two refusals are ruled out: the gate's own, and the service's answer for an operation it
      // does not know. What remains is a complaint about the arguments, so the name was accepted
      // on both sides.
      EXPECT_NE(answered.value, studio::kOperationRefused) << row.operation;
      EXPECT_NE(answered.value, "研究服务不支持此操作") << row.operation;
    } else {
      EXPECT_EQ(answered.value, studio::kOperationRefused) << row.operation;
    }
    // The journal settles it: a passed request appears once with its arguments untouched, a
    // refused one leaves no entry.
    EXPECT_EQ(journaled(row.operation), row.allowed ? std::vector<json>{args} : std::vector<json>{}) << row.operation;
  }
  EXPECT_TRUE(journaled("list").empty());
  EXPECT_TRUE(journaled("archive").empty());

  // With a scripted reply the service no longer judges the arguments, so a null can be followed
  // all the way through.
  answer("cancel_job", {{"cancelled", true}});
  const InvokeOutcome cancelled = call("research_request", {{"operation", "cancel_job"}, {"args", nullptr}});
  ASSERT_TRUE(cancelled.ok) << cancelled.value.dump();
  EXPECT_EQ(cancelled.value, (json{{"cancelled", true}}));
  // The loop left an earlier cancel_job entry, hence back(). The null arrives as null and is not
  // turned into an empty object.
  EXPECT_EQ(journaled("cancel_job").back(), nullptr);
}

// The request is handed on without added defaults, and the reply comes back with its empty and
// null members kept.
TEST_F(PublicationCommandsTest, APageRequestGoesAsGivenAndItsReplyComesBackUnchanged) {
  const json request = {{"kind", "study"}, {"page", 1}, {"query", "市场"}};
  const InvokeOutcome page = call("studio_publication_page", {{"request", request}});
  ASSERT_TRUE(page.ok) << page.value.dump();
  // As the service wrote it.
  EXPECT_EQ(page.value, (json{{"page", 1},
                              {"total", 1},
                              {"items",
                               {{{"reference", kOverview},
                                 {"title", "市场概览"},
                                 {"summary", ""},
                                 {"registered_at", ""},
                                 {"cover", nullptr},
                                 {"origin", ""},
                                 {"data_nature", ""},
                                 {"references", json::array()}}}}}));
  const InvokeOutcome refused = call("studio_publication_page", {{"request", {{"kind", "study"}, {"page", 0}}}});
  EXPECT_EQ(refused.value, "页面参数无效");
  // Page 0 is in the journal too, so the range is judged by the service and not by the command
  // before it.
  EXPECT_EQ(journaled("page"), (std::vector<json>{request, {{"kind", "study"}, {"page", 0}}}));
}

// Runs paging, sorting and filtering over the seeded library, then follows one study from its list
// entry to its record and file, and finally asks for the strategy that is marked as deleted.
TEST_F(PublicationCommandsTest, TheSeededLibraryPagesTwentyAtATimeAndKeepsItsDeletedStrategyOutOfTheLists) {
  const InvokeOutcome listed = call("studio_publications");
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  std::map<std::string, json> series;
  // References of the series are gathered by title, so the rows below need not know a series id.
  for (const json& item : listed.value["items"]) {
    if (item["reference"]["kind"] == "series") series[item["title"].get<std::string>()] = item["reference"];
  }
  // Stops here if a series is missing, before at() would throw on the title.
  ASSERT_EQ(series.size(), 3u);

  struct Row {
    json request;
    int total, page, items;  // total -1: refused with "页面参数无效"
  };
  const std::string basics = series.at("因子基础系列")["id"];
  // With 20 items a page, 45 studies make pages of 20, 20 and 5. Page 3 therefore holds 5, and a
  // request for page 5 is answered as page 3.
  const std::vector<Row> rows = {
      {{{"kind", "study"}, {"page", 1}}, 45, 1, 20},
      {{{"kind", "study"}, {"page", 3}, {"sort", "oldest"}}, 45, 3, 5},
      {{{"kind", "study"}, {"page", 5}, {"sort", "title"}}, 45, 3, 5},  // past the end: the last page
      {{{"kind", "study"}, {"page", 1}, {"series", basics}}, 6, 1, 6},
      {{{"kind", "study"}, {"page", 1}, {"series", "gone"}}, 45, 1, 20},  // an unknown series: all of them
      {{{"kind", "study"}, {"page", 1}, {"query", "动量"}, {"series", ""}}, 4, 1, 4},
      {{{"kind", "strategy"}, {"page", 2}}, 5, 1, 5},  // the seeded strategy among them
      {{{"kind", "strategy"}, {"page", 1}, {"query", "反转"}}, 0, 1, 0},  // the deleted one matches, unlisted
      {{{"kind", "series"}, {"page", 1}}, -1, 0, 0},
      {{{"kind", "study"}, {"page", 1}, {"sort", "best"}}, -1, 0, 0},
      {{{"kind", "study"}, {"page", true}}, -1, 0, 0},
  };
  for (const Row& row : rows) {
    const InvokeOutcome answered = call("studio_publication_page", {{"request", row.request}});
    // A refused row has no total or items to compare, so it ends here.
    if (row.total < 0) {
      EXPECT_EQ(answered.value, "页面参数无效") << row.request.dump();
      continue;
    }
    ASSERT_TRUE(answered.ok) << row.request.dump() << answered.value.dump();
    EXPECT_EQ(answered.value["total"], row.total) << row.request.dump();
    // The page in the reply is the one really served: strategy page 2 comes back as page 1, since
    // 5 items fill a single page.
    EXPECT_EQ(answered.value["page"], row.page) << row.request.dump();
    EXPECT_EQ(answered.value["items"].size(), static_cast<std::size_t>(row.items)) << row.request.dump();
  }
  // Newest first; oldest reverses it.
  const json newest = call("studio_publication_page", {{"request", {{"kind", "study"}, {"page", 1}}}}).value["items"];
  const json oldest = call("studio_publication_page", {{"request", {{"kind", "study"}, {"page", 3}, {"sort", "oldest"}}}})
                          .value["items"];
  // The last page in oldest order holds positions 41 to 45, so its index 4 is the 45th study,
  // which must be the first in newest order.
  EXPECT_EQ(newest[0], oldest[4]);

  // A study's record lists its files, which the text operation reads.
  const json study = newest[0]["reference"];
  const InvokeOutcome record = call("studio_publication", {{"reference", study}});
  ASSERT_TRUE(record.ok) << record.value.dump();
  // The record carries the same summary item as the page, so a reader can go from one to the other
  // without a mismatch.
  EXPECT_EQ(record.value["item"], newest[0]);
  ASSERT_TRUE(record.value["body"].is_string());
  const json& files = record.value["files"];
  // Checked before the text is read, so a missing file shows up here with the file list and not as
  // a failed read.
  ASSERT_TRUE(std::ranges::any_of(files, [](const json& file) { return file["path"] == "data/returns.csv"; }))
      << files.dump();
  const InvokeOutcome csv = call("studio_publication_text", {{"reference", study}, {"path", "data/returns.csv"}});
  ASSERT_TRUE(csv.ok) << csv.value.dump();
  EXPECT_TRUE(csv.value.get<std::string>().starts_with("date,return\n"));

  // The deleted strategy: its status tells so, its record and its archive are refused.
  auto library_db = core::Connection::open(library() / "library.sqlite");
  ASSERT_TRUE(library_db) << library_db.error().display();
  // The lists leave the deleted strategy out, so its id has to come from the database.
  auto deleted_id = library_db->query_row("SELECT id FROM publications WHERE deleted_at IS NOT NULL",
                                          [](const core::Row& found) { return found.text(0); });
  ASSERT_TRUE(deleted_id) << deleted_id.error().display();
  const json gone = {{"kind", "strategy"}, {"id", *deleted_id}, {"version", "1"}};
  const InvokeOutcome gone_status = call("studio_publication_status", {{"reference", gone}});
  ASSERT_TRUE(gone_status.ok) << gone_status.value.dump();
  // The status still answers for deleted content, with the time of deletion and the summary, while
  // the two calls below are refused.
  EXPECT_TRUE(gone_status.value["deleted_at"].is_number());
  EXPECT_EQ(gone_status.value["summary"], "已弃用的反转策略的调仓规则与风控设定。");
  EXPECT_EQ(call("studio_publication", {{"reference", gone}}).value, "研究内容已删除");
  EXPECT_EQ(call("studio_publication_archive", {{"reference", gone}, {"archived", true}}).value, "研究内容已删除");
}

// The command has two sources. Without a query it passes on the service's list, an object with
// "items"; with one, even an empty one, it answers a bare array of hits from the search.
TEST_F(PublicationCommandsTest, TheCatalogIsTheServiceListWithoutAQueryAndTheSearchIndexWithOne) {
  // A null query counts as none: both forms reach the service as list with an empty object.
  for (const json& args : {json::object(), json{{"query", nullptr}}}) {
    const InvokeOutcome listed = call("studio_publications", args);
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    // The seeded library: 45 studies, 3 series, 6 runs and 5 strategies (the seeded one with its
    // backtest among them; a sixth one is deleted).
    ASSERT_EQ(listed.value["items"].size(), 59u) << listed.value.dump();
    const auto overview = std::ranges::find_if(listed.value["items"], [](const json& item) { return item["reference"] == kOverview; });
    ASSERT_NE(overview, listed.value["items"].end());
    EXPECT_EQ((*overview)["title"], "市场概览");
  }
  EXPECT_EQ(journaled("list"), (std::vector<json>{json::object(), json::object()}));

  // 120 more studies: the empty query matches every item, at most 100.
  {
    auto library_db = core::Connection::open(library() / "library.sqlite");
    ASSERT_TRUE(library_db) << library_db.error().display();
    for (int i = 0; i < 120; ++i) {
      char id[16];
      // Three digits give study-000 to study-119, nine characters and the end mark, which fits the
      // 16 bytes.
      std::snprintf(id, sizeof id, "study-%03d", i);
      ASSERT_TRUE(library_db->execute("INSERT INTO studies (id, version, title) VALUES (?, 1, ?)", std::string(id),
                                      "动量研究 " + std::to_string(i)));
    }
  }
  const InvokeOutcome everything = call("studio_publications", {{"query", ""}}, 60s);
  ASSERT_TRUE(everything.ok) << everything.value.dump();
  ASSERT_TRUE(everything.value.is_array());
  // The library now holds 59 + 120 = 179 items, so the result is cut at 100.
  EXPECT_EQ(everything.value.size(), 100u);
  const InvokeOutcome overview = call("studio_publications", {{"query", "市场概览"}});
  ASSERT_TRUE(overview.ok) << overview.value.dump();
  ASSERT_EQ(overview.value.size(), 1u) << overview.value.dump();
  // A hit is the summary item the catalog lists.
  const InvokeOutcome catalog = call("studio_publications");
  json hit = *std::ranges::find_if(catalog.value["items"], [](const json& item) { return item["reference"] == kOverview; });
  // Catalog items carry archived_at and search hits do not; the other members must agree.
  hit.erase("archived_at");
  EXPECT_EQ(overview.value[0], hit);
  const InvokeOutcome strategy = call("studio_publications", {{"query", "双均线"}});
  ASSERT_TRUE(strategy.ok) << strategy.value.dump();
  ASSERT_EQ(strategy.value.size(), 1u) << strategy.value.dump();
  EXPECT_EQ(strategy.value[0]["reference"]["id"], "5b0f3c8e-6d2a-4c1e-9a57-2f4e8d9b1a30");
  // Two entries come from the loop and one from the catalog call just above; the three searches
  // added none.
  EXPECT_EQ(journaled("list").size(), 3u);

  // A failing feed answers its failure, and no list.
  faults({{"operations", {{"search_changes", {{"error", "索引暂不可用"}}}}}});
  const InvokeOutcome failed = call("studio_publications", {{"query", "动量"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.value.get<std::string>().find("索引暂不可用"), std::string::npos) << failed.value.dump();
  // Still 3: a failed search does not fall back on the service's list.
  EXPECT_EQ(journaled("list").size(), 3u);
}

// Replies pass through as the service gave them, and so do its refusals. Malformed references and
// a stale profile scope are stopped earlier, which the journal count at the end confirms.
TEST_F(PublicationCommandsTest, TheRecordAndTheStatusAreTheServiceRepliesAndItsRefusalsStand) {
  const json run = {{"kind", "run"}, {"id", "r-1"}, {"version", "1"}};
  // Gives the service a run r-1 with a configuration, which the record must then show.
  faults({{"runs", {{"r-1", {{"rule", "动量"}}}}}});
  const InvokeOutcome record = call("studio_publication", {{"reference", run}});
  ASSERT_TRUE(record.ok) << record.value.dump();
  EXPECT_EQ(record.value, (json{{"item", {{"kind", "run"}, {"id", "r-1"}, {"version", "1"}, {"title", "回测记录 r-1"}}},
                                {"config", {{"rule", "动量"}}}}));
  EXPECT_EQ(status(), (json{{"archived_at", nullptr}, {"deleted_at", nullptr}, {"summary", ""}, {"title", "市场概览"}}));
  EXPECT_EQ(journaled("content"), (std::vector<json>{{{"reference", run}}}));
  EXPECT_EQ(journaled("status"), (std::vector<json>{{{"reference", kOverview}}}));

  struct Row {
    std::string name;
    json args;
    std::string answer;  // empty: an argument error
  };
  const json missing = {{"kind", "study"}, {"id", "absent"}, {"version", "1"}};
  const std::vector<Row> rows = {
      {"studio_publication", {{"reference", missing}}, "研究内容不存在"},
      {"studio_publication_status", {{"reference", missing}}, "研究内容不存在"},
      {"studio_publication_status", {{"reference", {{"kind", "study"}, {"id", "x"}}}}, ""},
      {"studio_publication", {{"reference", {{"kind", "note"}, {"id", "x"}, {"version", "1"}}}}, ""},
      {"studio_publication_status", {{"reference", kOverview}, {"profileScope", "previous"}}, "账户已切换，请重新操作。"},
  };
  for (const Row& row : rows) {
    const InvokeOutcome answered = call(row.name, row.args);
    EXPECT_FALSE(answered.ok) << row.name << " " << row.args.dump();
    if (!row.answer.empty()) {
      // For an argument error the test fixes the failure but not the wording.
      EXPECT_EQ(answered.value, row.answer) << row.args.dump();
    }
  }
  // Only the two well-formed references of the current account reached the service.
  EXPECT_EQ(journaled("content").size() + journaled("status").size(), 4u);
}

// Follows archived_at from null to a number and back, while counting the change events that tell
// the pages to reload.
TEST_F(PublicationCommandsTest, ArchivingAndRestoringPublishOneRevisionEachAndARefusalNone) {
  ASSERT_EQ(status()["archived_at"], nullptr);
  // Taken after the first status call and before any archive request, as the base for the counts
  // below.
  const std::size_t before = research_changes();

  const json other_version = {{"kind", "study"}, {"id", "market-overview"}, {"version", "2"}};
  // The id exists but version 2 does not, so a reference must match in its version as well.
  const InvokeOutcome refused = call("studio_publication_archive", {{"reference", other_version}, {"archived", true}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "研究内容不存在");

  const InvokeOutcome archived = call("studio_publication_archive", {{"reference", kOverview}, {"archived", true}});
  ASSERT_TRUE(archived.ok) << archived.value.dump();
  EXPECT_EQ(archived.value, nullptr);
  // The test waits here because the event need not have been gathered by the time the command
  // answers.
  ASSERT_TRUE(research_changes_reach(before + 1));
  EXPECT_TRUE(status()["archived_at"].is_number());
  // The archives page lists it.
  const InvokeOutcome listed = call("archive_records");
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  const auto archived_overview = [](const json& records) {
    // A record without a reference yields null from value() and so does not match, where indexing
    // a const record for a missing key would not be allowed.
    return std::ranges::count_if(records, [](const json& record) { return record.value("reference", json()) == kOverview; });
  };
  EXPECT_EQ(archived_overview(listed.value), 1) << listed.value.dump();

  const InvokeOutcome restored = call("studio_publication_archive", {{"reference", kOverview}, {"archived", false}});
  ASSERT_TRUE(restored.ok) << restored.value.dump();
  EXPECT_EQ(restored.value, nullptr);
  ASSERT_TRUE(research_changes_reach(before + 2));
  EXPECT_EQ(status()["archived_at"], nullptr);
  EXPECT_EQ(archived_overview(call("archive_records").value), 0);
  // The waits above accept more events than asked for. This exact comparison shows that the
  // refusal, the listings and the status calls published nothing.
  EXPECT_EQ(research_changes(), before + 2);
  // The refused request is journaled first, so it was the service that turned it down.
  EXPECT_EQ(journaled("archive"), (std::vector<json>{{{"reference", other_version}, {"archived", true}},
                                                     {{"reference", kOverview}, {"archived", true}},
                                                     {{"reference", kOverview}, {"archived", false}}}));
  // As the service is given them: the reference's members, then the request's, in their order.
  EXPECT_NE(journal_lines("archive")[0].find(
                R"("args": {"reference": {"kind": "study", "id": "market-overview", "version": "2"}, "archived": true})"),
            std::string::npos)
      << journal_lines("archive")[0];
}

// Covers a real file read through the service, scripted replies of the wrong JSON type, and a path
// with no file behind it.
TEST_F(PublicationCommandsTest, TheTextIsTheReplyWhenItIsAStringAndAnythingElseIsRefused) {
  put_file("notes.md", "# 研究笔记\n动量因子");
  const json args = {{"reference", kOverview}, {"path", "notes.md"}};
  const InvokeOutcome text = call("studio_publication_text", args);
  ASSERT_TRUE(text.ok) << text.value.dump();
  EXPECT_EQ(text.value, "# 研究笔记\n动量因子");
  EXPECT_EQ(journaled("text"), (std::vector<json>{args}));

  // A number, an object, null and an array stand for replies that are not text; they get the same
  // refusal and are not converted to a string.
  for (const json& reply : {json(3), json::object(), json(nullptr), json::array({"a"})}) {
    answer("text", reply);
    const InvokeOutcome refused = call("studio_publication_text", args);
    EXPECT_FALSE(refused.ok) << reply.dump();
    EXPECT_EQ(refused.value, studio::kNotUtf8Text) << reply.dump();
  }
  // Clears the scripted reply, so the service looks for the file itself again.
  faults(json::object());
  const InvokeOutcome missing = call("studio_publication_text", {{"reference", kOverview}, {"path", "absent.md"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "研究文件不存在");
}

// An image must pass two conditions: its size is at most kMaxImageBytes, and its type is one of
// png, jpeg, gif, webp and svg, compared exactly. The result is a data address with the type and
// the bytes in base64.
TEST_F(PublicationCommandsTest, AnImageIsADataAddressWithinEightMebibytesAndOfTheFiveTypesOnly) {
  // One repeated byte is no valid PNG, yet limit.png is answered as image/png, so the content is
  // not decoded to find the type.
  const std::string limit(studio::kMaxImageBytes, '\x89');
  put_file("limit.png", limit);
  // A single byte above the limit, to pin down that the limit itself is still allowed.
  put_file("over.png", limit + "x");
  put_file("chart.gif", "GIF89a\x01\x00\x01\x00");
  put_file("chart.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  put_file("table.csv", "a,b\n1,2\n");

  struct Row {
    std::string path;
    std::optional<std::string> mime;  // a scripted reply with this type; none: the file as it is
    std::optional<std::string> data;  // the answer's type; none: refused
  };
  // Rows without a scripted type use the file as stored. The scripted ones keep the path chart.gif
  // and vary the reply's type, so the answer must follow the reply and not the file name:
  // "image/JPEG" and "image/jpg" are refused, "image/jpeg" passes.
  const std::vector<Row> rows = {
      {"limit.png", std::nullopt, "image/png"},
      {"over.png", std::nullopt, std::nullopt},
      {"chart.gif", std::nullopt, "image/gif"},
      {"chart.svg", std::nullopt, "image/svg+xml"},
      {"table.csv", std::nullopt, std::nullopt},
      {"chart.gif", "image/JPEG", std::nullopt},
      {"chart.gif", "image/jpg", std::nullopt},
      {"chart.gif", "image/jpeg", "image/jpeg"},
      {"chart.gif", "image/webp", "image/webp"},
  };
  for (const Row& row : rows) {
    if (row.mime) {
      answer("file", {{"bytes", base::base64_encode("GIF89a")}, {"mime", *row.mime}});
    } else {
      // An empty fault set removes any reply left by an earlier row, so the stored file is read.
      faults(json::object());
    }
    const InvokeOutcome answered =
        call("studio_publication_image", {{"reference", kOverview}, {"path", row.path}}, 60s);
    const std::string label = row.path + " " + row.mime.value_or("");
    if (!row.data) {
      EXPECT_FALSE(answered.ok) << label;
      EXPECT_EQ(answered.value, studio::kImageRefused) << label;
      continue;
    }
    // The message is cut to 200 characters because an address for the largest image runs to
    // millions.
    ASSERT_TRUE(answered.ok) << label << " " << answered.value.dump().substr(0, 200);
    const std::string prefix = "data:" + *row.data + ";base64,";
    const std::string address = answered.value.get<std::string>();
    ASSERT_TRUE(address.starts_with(prefix)) << label << " " << address.substr(0, 60);
    if (row.path == "limit.png") {
      // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both of these very long strings
      // on a mismatch.
      EXPECT_TRUE(address.substr(prefix.size()) == base::base64_encode(limit));
    }
    if (row.mime) {
      EXPECT_EQ(address.substr(prefix.size()), base::base64_encode("GIF89a"));
    }
    if (row.path == "chart.svg" && !row.mime) {
      // Decoding the address back shows that the svg markup arrives unchanged.
      EXPECT_EQ(base::base64_decode(address.substr(prefix.size())), "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    }
  }
  // One entry a row, so the refused images were also asked of the service.
  EXPECT_EQ(journaled("file").size(), rows.size());
  faults(json::object());
  // A path that leaves the publication's folder gets the service's own text, not the general image
  // refusal.
  const InvokeOutcome missing = call("studio_publication_image", {{"reference", kOverview}, {"path", "../x.png"}});
  EXPECT_EQ(missing.value, "研究文件路径无效");
}

// When the service fails to start, the commands must answer its failure and announce no change;
// once it can start again, the same archive request works.
TEST_F(PublicationCommandsTest, AServiceThatCannotStartAnswersItsOwnTextAndAnArchiveThenPublishesNothing) {
  ASSERT_EQ(status()["archived_at"], nullptr);
  // The status call above has started the service. It must be stopped first, because the fault
  // below acts on its start and would not touch one already running.
  runtime::ResearchService::stop(*rt);
  faults({{"commands", {{"serve", {{"exit", 1}}}}}});
  const std::size_t before = research_changes();
  // Asks the service directly, past the commands, to learn the failure text they are then expected
  // to repeat.
  const auto direct = runtime::research_execution::execute(*rt, "status", {{"reference", kOverview}});
  ASSERT_FALSE(direct);
  ASSERT_FALSE(direct.error().empty());
  const InvokeOutcome refused = call("studio_publication_archive", {{"reference", kOverview}, {"archived", true}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, direct.error());
  const InvokeOutcome image = call("studio_publication_image", {{"reference", kOverview}, {"path", "a.png"}});
  EXPECT_EQ(image.value, direct.error());
  const InvokeOutcome searched = call("studio_publications", {{"query", ""}});
  // A search with an empty query fails too, and does not pass for a library with no matches.
  EXPECT_FALSE(searched.ok);

  faults(json::object());
  // The service starts again with the fault gone, and null shows that the refused archive request
  // left no mark.
  EXPECT_EQ(status()["archived_at"], nullptr);
  const InvokeOutcome archived = call("studio_publication_archive", {{"reference", kOverview}, {"archived", true}});
  ASSERT_TRUE(archived.ok) << archived.value.dump();
  ASSERT_TRUE(research_changes_reach(before + 1));
  EXPECT_TRUE(status()["archived_at"].is_number());
  // Exactly one more than before the failure, so the event belongs to the successful request and
  // the refused one published none.
  EXPECT_EQ(research_changes(), before + 1);
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
