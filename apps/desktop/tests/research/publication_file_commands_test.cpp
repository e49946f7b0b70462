// The publication file commands (file information, actions, preview, table
// pages and export) through the in-process invoke entry, signed in, on the
// desktop's real registry, against the fixture research package's real
// service. A project without file path support is the service refusing
// "file_path" by the faults file; other replies are scripted there too, and
// what the service was asked is read from its journal.

#include <gtest/gtest.h>

#include "../../../../components/kestrova-runtime/tests/research/research_service_testing.hpp"
#include "../shell/command_modules_testing.hpp"
#include "kestrova/base/base64.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/runtime/research/research_service.hpp"
#include "studio/publication_file_commands.hpp"
#include "window/dialogs.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

using nlohmann::json;
namespace research_testing = runtime::research_testing;
namespace files = desktop::publication_file_commands;

// Drives the commands from the invoke entry and checks them from three sides: the reply, the files
// on disk and the requests in the service's journal. A test puts files into one study's folder in
// the library, sets the faults file, calls a command and reads the journal again. Faults stay in
// force until the next write replaces them, and the journal keeps earlier requests, so counts are
// taken before a call and compared after it. Exports go through scripted dialogs, whose answers
// must be pushed before the command that asks.
const json kFileStudy = {{"kind", "study"}, {"id", "market-overview"}, {"version", "1"}};
const std::string kNoPath(files::kNoPathSupport);

// Binary mode keeps line ends and NUL bytes as they are. A file that cannot be opened reads as an
// empty string, with no error.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets a started runtime with the package active and an empty folder for exports. The
// helpers come in three groups: those that lay out files, those that script replies and those that
// read back what the service was asked.
class PublicationFileCommandsTest : public CommandModuleTest {
 protected:
  void SetUp() override {
    module_testing::Options options;
    options.config = [](runtime::ProfileConfig& config) { config = research_testing::with_package(config); };
    // A fatal failure inside start() ends only start(), so it is passed on here before rt is
    // dereferenced below.
    ASSERT_NO_FATAL_FAILURE(start(options));
    ASSERT_TRUE(rt);
    research_testing::activate_package(*rt);
    // saved_entries() iterates this folder, and directory_iterator throws when it does not exist.
    fs::create_directories(saved());
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, when rt may still be null.
    if (rt) runtime::ResearchService::stop(*rt);
  }

  fs::path library() const { return research_testing::research_paths(*rt).library; }
  fs::path saved() const { return folder.root / "saved"; }
  // The folders below "files" are the kind, id and version of kFileStudy, so the two change
  // together. A name may hold further folders, as "outputs/report.csv" does.
  fs::path overview_file(std::string_view name) const {
    return library() / "files" / "study" / "market-overview" / "1" / name;
  }
  void put_file(std::string_view name, const std::string& bytes) const {
    fs::create_directories(overview_file(name).parent_path());
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // a command reads them.
    std::ofstream(overview_file(name), std::ios::binary) << bytes;
  }
  // Writes the whole script anew: an operation left out of `operations` is no longer scripted, and
  // an empty object clears them all.
  void faults(const json& operations) const {
    shell_write(library() / "fixture-faults.json", json{{"operations", operations}}.dump());
  }
  static json refused(std::string_view text) { return {{"error", std::string(text)}}; }
  // The reply is JSON text inside JSON: "body" holds the dumped {"result": ...} as a string. This
  // lets a test send results of the wrong type or with sizes that contradict the bytes.
  static json replying(const json& result) { return {{"body", json{{"result", result}}.dump()}}; }
  // A project without file path support, with `more` scripted besides.
  void without_paths(json more = json::object()) const {
    // Set last, so it replaces any "file_path" entry in `more`.
    more["file_path"] = refused(files::kUnsupported);
    faults(more);
  }
  // The journal's line of every request of `operation`: its arguments in the order received.
  std::vector<std::string> journal_lines(std::string_view operation) const {
    std::vector<std::string> found;
    const fs::path cache = research_testing::research_paths(*rt).cache;
    // Before the cache folder exists there is nothing to report, and the recursive iterator would
    // throw.
    if (!fs::exists(cache)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(cache)) {
      if (entry.path().filename() != "requests.jsonl") continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        if (json::parse(line)["operation"] == operation) found.push_back(line);
      }
    }
    return found;
  }
  // For tests that compare values only; the order of the members is gone here.
  std::vector<json> journaled(std::string_view operation) const {
    std::vector<json> found;
    for (const auto& line : journal_lines(operation)) found.push_back(json::parse(line)["args"]);
    return found;
  }
  // The reference and the path are set after `more`, so a test cannot override them through it. A
  // path is passed on unchecked, whether or not put_file wrote it.
  InvokeOutcome on_file(std::string command, std::string_view path, json more = json::object()) {
    more["reference"] = kFileStudy;
    more["path"] = std::string(path);
    return call(std::move(command), std::move(more), 60s);
  }
  InvokeOutcome action(std::string_view path, std::string_view name) {
    return on_file("studio_file_action", path, {{"action", std::string(name)}});
  }
  window::ScriptedDialogs& dialogs() { return desktop.shell().scripted_dialogs(); }
  std::vector<fs::path> saved_entries() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(saved())) found.push_back(entry.path());
    return found;
  }
};

TEST_F(PublicationFileCommandsTest, WithoutPathSupportTheFileIsReadInChunksThroughTheServiceAndPathActionsAreRefused) {
  // Three million bytes take exactly three requests when a chunk is from 1000000 to 1499999 bytes,
  // so the counts below depend on kChunkBytes staying in that range.
  const std::string big(3000000, 'a');
  put_file("report.md", "# 报告\n动量");
  // The explicit length keeps the NUL: the file is the five bytes a, b, NUL, c, d. Without it the
  // string would end after "ab" and pass as text.
  put_file("binary.md", std::string("ab\0cd", 5));
  put_file("big.txt", big);
  without_paths();

  // One information request per row; copy_reason is null where nothing speaks against copying the
  // content.
  struct Row {
    std::string path;
    bool check_text;
    json copy_reason;
  };
  for (const Row& row : std::vector<Row>{{"report.md", false, nullptr},
                                         {"report.md", true, nullptr},
                                         {"binary.md", true, "文件编码无法解码或是二进制文件"}}) {
    const InvokeOutcome info = on_file("studio_file_info", row.path, {{"checkText", row.check_text}});
    ASSERT_TRUE(info.ok) << info.value.dump();
    EXPECT_EQ(info.value["kind"], "file");
    EXPECT_EQ(info.value["path"], row.path);
    EXPECT_EQ(info.value["size"], fs::file_size(overview_file(row.path)));
    EXPECT_EQ(info.value["path_reason"], kNoPath);
    EXPECT_EQ(info.value["copy_reason"], row.copy_reason) << row.path;
  }
  // Read before any content is copied, so the journal holds only what the information requests
  // asked for: the first 8192 bytes, with no revision as there is no earlier reply to match.
  for (const json& chunk : journaled("file_chunk")) {
    EXPECT_EQ(chunk["offset"], 0);
    EXPECT_EQ(chunk["length"], 8192);
    EXPECT_FALSE(chunk.contains("revision"));
  }

  const InvokeOutcome text = action("report.md", "content");
  ASSERT_TRUE(text.ok) << text.value.dump();
  EXPECT_EQ(text.value, "# 报告\n动量");
  // Names are matched exactly, so "Content" is not "content". Without path support the missing
  // path is answered before the name is judged; with a path, the same "Content" gets the
  // unsupported action message in a later test.
  for (const char* name : {"path", "explorer", "default", "Content", "open"}) {
    const InvokeOutcome answered = action("report.md", name);
    EXPECT_FALSE(answered.ok) << name;
    EXPECT_EQ(answered.value, kNoPath) << name;
  }

  // Three requests, the later two carrying the revision of the reply before.
  const std::size_t before = journaled("file_chunk").size();
  const InvokeOutcome whole = action("big.txt", "content");
  ASSERT_TRUE(whole.ok) << whole.value.dump().substr(0, 200);
  // Compared as a bool, so that a mismatch does not print three megabytes of text.
  EXPECT_TRUE(whole.value == big);
  const auto chunks = journaled("file_chunk");
  ASSERT_EQ(chunks.size(), before + 3);
  // The service's revision is the SHA-256 of the whole file, not of the chunk, which is why one
  // value fits both later requests.
  const std::string revision = base::sha256_hex(big);
  // The offsets are 0, kChunkBytes and twice kChunkBytes. The last request still asks for a full
  // chunk although fewer bytes remain, and the reply is then shorter.
  for (std::size_t i = 0; i < 3; ++i) {
    const json& chunk = chunks[before + i];
    EXPECT_EQ(chunk["offset"], i * files::kChunkBytes);
    EXPECT_EQ(chunk["length"], files::kChunkBytes);
    EXPECT_EQ(chunk.contains("revision"), i > 0);
    if (i > 0) {
      EXPECT_EQ(chunk["revision"], revision);
    }
  }

  // A preview is one request of 262144 bytes.
  const InvokeOutcome preview = on_file("studio_publication_preview", "big.txt");
  ASSERT_TRUE(preview.ok) << preview.value.dump().substr(0, 200);
  // The text is cut to the one request, while the size in "info" stays that of the whole file:
  // 262144 of 3000000 bytes, hence truncated. The content is ASCII, so the cut cannot split a
  // character.
  EXPECT_EQ(preview.value["text"].get<std::string>().size(), 262144u);
  EXPECT_EQ(preview.value["truncated"], true);
  EXPECT_EQ(preview.value["info"]["size"], 3000000);
  EXPECT_EQ(journaled("file_chunk").back()["length"], 262144);
  // Counted from the same `before`: three requests for the copy and one for the preview.
  EXPECT_EQ(journaled("file_chunk").size(), before + 4);
}

TEST_F(PublicationFileCommandsTest, TheServicesReadRepliesAndRefusalsDecideTheAnswer) {
  put_file("report.md", "# 报告");
  // An empty `action` means the command is called as it stands. Otherwise the call goes through
  // action(), and `command` only serves the failure message.
  struct Row {
    std::string label;
    json operations;
    std::string command;
    std::string action;  // of studio_file_action
    std::string answer;
    std::size_t chunks;  // file_chunk requests made
  };
  // 20971521 is 20 * 1024 * 1024 + 1, one byte over the limit. Only three bytes are delivered, so
  // the refusal rests on the reported size and comes after the first request.
  const json oversized = replying({{"bytes", base::base64_encode("abc")}, {"size", 20971521}, {"revision", "r"}});
  // No bytes although ten are reported: a reader that waited for the rest would never advance, so
  // the read has to end with an error.
  const json short_read = replying({{"bytes", ""}, {"size", 10}, {"revision", "r"}});
  const std::vector<Row> rows = {
      // Another refusal of "file_path" is answered as it came, without a fallback.
      {"not running", {{"file_path", refused("研究服务未运行")}}, "studio_file_info", "", "研究服务未运行", 0},
      {"not running", {{"file_path", refused("研究服务未运行")}}, "studio_file_action", "content", "研究服务未运行", 0},
      {"not running", {{"file_path", refused("研究服务未运行")}}, "studio_publication_preview", "", "研究服务未运行", 0},
      {"over 20 MiB", {{"file_chunk", oversized}}, "studio_file_action", "content", "文件超过 20 MiB，不能复制全部内容", 1},
      {"short read", {{"file_chunk", short_read}}, "studio_file_action", "content", "文件读取未完成", 1},
      {"chunk refused", {{"file_chunk", refused("文件已变化，请重新读取")}}, "studio_file_info", "",
       "文件已变化，请重新读取", 1},
  };
  for (const Row& row : rows) {
    json operations = row.operations;
    // The chunk rows need the path refused as unsupported. Otherwise the service would answer a
    // path, the file would be read locally and the scripted chunk reply would go unused.
    if (row.label != "not running") operations["file_path"] = refused(files::kUnsupported);
    faults(operations);
    const std::size_t before = journaled("file_chunk").size();
    const InvokeOutcome answered =
        row.action.empty() ? on_file(row.command, "report.md") : action("report.md", row.action);
    EXPECT_FALSE(answered.ok) << row.label << " " << row.command;
    EXPECT_EQ(answered.value, row.answer) << row.label << " " << row.command;
    EXPECT_EQ(journaled("file_chunk").size(), before + row.chunks) << row.label << " " << row.command;
  }
  // Replaces the last row's script, whose refused "file_chunk" would otherwise remain in force.
  without_paths();
  const InvokeOutcome not_text = action("chart.png", "content");
  EXPECT_EQ(not_text.value, "此文件不是可复制的文本格式");
}

TEST_F(PublicationFileCommandsTest, AnAnsweredPathIsUsedOnlyWhenItIsARegularFileInsideTheProfilesResearchFolders) {
  put_file("report.md", "# 报告");
  // The command answers the resolved path. The expected one is resolved too, so a link somewhere
  // above the test's folder makes no difference.
  const fs::path file = fs::canonical(overview_file("report.md"));

  // The service's own answer: the file in the library.
  const InvokeOutcome path = action("report.md", "path");
  ASSERT_TRUE(path.ok) << path.value.dump();
  EXPECT_EQ(path.value, file.string());
  const InvokeOutcome text = action("report.md", "content");
  ASSERT_TRUE(text.ok) << text.value.dump();
  EXPECT_EQ(text.value, "# 报告");
  const InvokeOutcome info = on_file("studio_file_info", "report.md", {{"checkText", true}});
  ASSERT_TRUE(info.ok) << info.value.dump();
  EXPECT_EQ(info.value["path"], file.string());
  EXPECT_EQ(info.value["path_reason"], nullptr);
  EXPECT_EQ(info.value["copy_reason"], nullptr);
  // With a path available the name itself is judged, and it is case-sensitive.
  EXPECT_EQ(action("report.md", "Content").value, "不支持的文件操作");
  // The content and the text check above were served from the local file, without asking the
  // service for bytes.
  EXPECT_TRUE(journaled("file_chunk").empty());

  // Every target below exists, so a refusal is about where the path leads and not about a missing
  // file.
  const fs::path outside = folder.root / "outside.md";
  shell_write(outside, "外部");
  const fs::path link = overview_file("link.md");
  fs::create_symlink(outside, link);
  const fs::path inner_link = overview_file("inner-link.md");
  fs::create_symlink(file, inner_link);
  // The dot-dot entry starts in folder "1" and climbs through market-overview, study, files and
  // library to the library's parent. It begins with the library's own path, so a plain prefix
  // comparison would accept it. The last three are no usable path at all: empty, a number and an
  // object.
  const std::vector<json> answers = {
      "report.md",                                        // relative
      outside.string(),                                   // outside both folders
      link.string(),                                      // a link out
      inner_link.string(),                                // a link, even to a file inside
      overview_file("").parent_path().string(),           // a folder
      (overview_file("") / ".." / ".." / ".." / ".." / ".." / "outside.md").string(),  // dot-dot out
      "",
      3,
      json::object(),
  };
  for (const json& answer : answers) {
    faults({{"file_path", replying(answer)}});
    // Even "path", which only hands the text back, is held to the same check as reading or opening
    // the file.
    for (const char* name : {"path", "content", "default"}) {
      const InvokeOutcome refused = action("report.md", name);
      EXPECT_FALSE(refused.ok) << answer.dump() << " " << name;
      EXPECT_EQ(refused.value, files::kInvalidPath) << answer.dump() << " " << name;
    }
    EXPECT_EQ(on_file("studio_file_info", "report.md").value, files::kInvalidPath) << answer.dump();
  }
  // An invalid path is final: unlike missing path support, it does not make the commands fall back
  // to reading chunks.
  EXPECT_TRUE(journaled("file_chunk").empty());
}

TEST_F(PublicationFileCommandsTest, AnExportProposesTheLastNameSavesEveryChunkAndLeavesNothingBehindOnFailure) {
  std::string content;
  // Each row carries its own number, so a chunk that is lost, repeated or out of place changes the
  // content. The loop stops at the first row that reaches 2500000 bytes.
  for (int i = 0; content.size() < 2500000; ++i) content += "row " + std::to_string(i) + ",value\n";
  put_file("outputs/report.csv", content);

  // Cancelled: false, and nothing read.
  const InvokeOutcome cancelled = on_file("studio_publication_export", "outputs/report.csv");
  ASSERT_TRUE(cancelled.ok) << cancelled.value.dump();
  EXPECT_EQ(cancelled.value, false);
  ASSERT_EQ(dialogs().requests().size(), 1u);
  const auto request = std::get<window::SaveRequest>(dialogs().requests()[0]);
  EXPECT_EQ(request.title, "保存成果文件");
  // Only the last part of "outputs/report.csv" is proposed, so the publication's folders do not
  // reach the dialog.
  EXPECT_EQ(request.file_name, "report.csv");
  EXPECT_TRUE(request.filters.empty());
  // The dialog comes before the first request, so a cancelled export costs no reading.
  EXPECT_TRUE(journaled("file_chunk").empty());

  // Saved over an existing file, in three chunks of one version.
  const fs::path target = saved() / "report.csv";
  shell_write(target, "old");
  dialogs().push(std::vector<fs::path>{target});
  const InvokeOutcome exported = on_file("studio_publication_export", "outputs/report.csv");
  ASSERT_TRUE(exported.ok) << exported.value.dump();
  EXPECT_EQ(exported.value, true);
  EXPECT_TRUE(file_bytes(target) == content);
  // The path is not refused in this test, yet the export still reads through "file_chunk" and
  // keeps to one revision across the requests.
  const auto chunks = journaled("file_chunk");
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2]["revision"], base::sha256_hex(content));
  // The target is the only entry, so nothing used while saving is left beside it.
  EXPECT_EQ(saved_entries(), std::vector<fs::path>{target});

  // An empty file is saved empty; the service's read failures and a short
  // read leave no file in the folder.
  put_file("empty.csv", "");
  dialogs().push(std::vector<fs::path>{saved() / "empty.csv"});
  EXPECT_EQ(on_file("studio_publication_export", "empty.csv").value, true);
  EXPECT_EQ(fs::file_size(saved() / "empty.csv"), 0u);
  // Removed so that the comparisons below can expect the target alone.
  fs::remove(saved() / "empty.csv");
  struct Row {
    json operations;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {{{"file_chunk", replying({{"bytes", ""}, {"size", 10}, {"revision", "r"}})}}, "文件读取未完成"},
      {{{"file_chunk", refused("研究服务未运行")}}, "研究服务未运行"},
      {{{"file_chunk", replying({{"bytes", 3}, {"size", 10}, {"revision", "r"}})}}, "文件内容无效"},
  };
  for (const Row& row : rows) {
    faults(row.operations);
    dialogs().push(std::vector<fs::path>{saved() / "short.csv"});
    const InvokeOutcome failed = on_file("studio_publication_export", "outputs/report.csv");
    EXPECT_FALSE(failed.ok) << row.operations.dump();
    EXPECT_EQ(failed.value, row.answer);
    // short.csv must not exist, not even empty or partly written, and the earlier export must
    // still be there.
    EXPECT_EQ(saved_entries(), std::vector<fs::path>{target}) << row.operations.dump();
  }

  // Places that are not a local file path.
  faults(json::object());
  // A relative path is refused as not local. For an absolute path in a missing folder the folder
  // is not created, and the export fails instead.
  for (const auto& [chosen, answer] : std::vector<std::pair<fs::path, std::string>>{
           {"relative/report.csv", "请选择本地保存位置"},
           {saved() / "missing" / "report.csv", "无法创建保存文件"}}) {
    dialogs().push(std::vector<fs::path>{chosen});
    EXPECT_EQ(on_file("studio_publication_export", "outputs/report.csv").value, answer) << chosen;
  }
}

TEST_F(PublicationFileCommandsTest, ATableIsPagedAlikeLocallyAndByTheService) {
  std::string csv = "name,value\n";
  for (int i = 1; i <= 250; ++i) csv += "行" + std::to_string(i) + "," + std::to_string(i * 10) + "\n";
  put_file("data/result.csv", csv);
  // The local pass must come first: the journal is not cleared between passes, and the check on
  // "table_preview" expects it to be empty after that one.
  for (const bool local : {true, false}) {
    if (local) {
      faults(json::object());
    } else {
      without_paths();
    }
    std::vector<std::uint64_t> starts;
    std::vector<std::vector<std::string>> rows;
    json cursor = nullptr;
    // Three pages are enough for 250 rows. The fourth turn bounds a cursor that never becomes
    // null, which would then show as an extra start.
    for (int page = 0; page < 4; ++page) {
      const InvokeOutcome answered = on_file("studio_publication_table", "data/result.csv", {{"cursor", cursor}});
      ASSERT_TRUE(answered.ok) << local << " " << answered.value.dump().substr(0, 200);
      EXPECT_EQ(answered.value["headers"], (json{"name", "value"}));
      starts.push_back(answered.value["start"].get<std::uint64_t>());
      for (const auto& row : answered.value["rows"]) rows.push_back(row.get<std::vector<std::string>>());
      // The cursor is handed back as received; the test does not build one itself.
      cursor = answered.value["next"];
      if (cursor.is_null()) break;
    }
    // Starts count data rows from 1, without the header: rows 1 to 100, 101 to 200 and 201 to 250.
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{1, 101, 201})) << local;
    ASSERT_EQ(rows.size(), 250u) << local;
    EXPECT_EQ(rows[249], (std::vector<std::string>{"行250", "2500"})) << local;
    EXPECT_EQ(journaled("table_preview").empty(), local);
  }
  // The service is given the members in their order: the reference's, the request's, the cursor's.
  const auto pages = journal_lines("table_preview");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_NE(pages[0].find(R"("args": {"reference": {"kind": ")"), std::string::npos) << pages[0];
  EXPECT_NE(pages[0].find(R"(, "path": "data/result.csv", "cursor": null})"), std::string::npos) << pages[0];
  EXPECT_NE(pages[1].find(R"(, "path": "data/result.csv", "cursor": {"offset": )"), std::string::npos) << pages[1];
  EXPECT_NE(pages[1].find(R"(, "row": 101, "revision": )"), std::string::npos) << pages[1];
  // Parquet through the service's local reader, by the answered path.
  faults(json::object());
  const json strategy = {{"kind", "strategy"}, {"id", "5b0f3c8e-6d2a-4c1e-9a57-2f4e8d9b1a30"}, {"version", "1"}};
  const InvokeOutcome prices =
      call("studio_publication_table", {{"reference", strategy}, {"path", "data/prices.parquet"}}, 60s);
  ASSERT_TRUE(prices.ok) << prices.value.dump().substr(0, 300);
  EXPECT_EQ(prices.value["headers"], (json{"day", "close", "volume"}));
  EXPECT_EQ(prices.value["rows"].size(), 100u);
  EXPECT_EQ(prices.value["next"]["row"], 101);
  // Asked by path and cursor, without a reference, unlike "table_preview".
  ASSERT_EQ(journaled("local_table_preview").size(), 1u);
  EXPECT_NE(journal_lines("local_table_preview")[0].find(R"("args": {"path": ")"), std::string::npos);
  EXPECT_TRUE(journal_lines("local_table_preview")[0].ends_with(R"(, "cursor": null}})"))
      << journal_lines("local_table_preview")[0];
  // A cursor has an offset, a row and a revision; one with the offset alone is refused.
  EXPECT_EQ(call("studio_publication_table", {{"reference", kFileStudy}, {"path", "data/result.csv"},
                                               {"cursor", {{"offset", 0}}}})
                .ok,
            false);
}

TEST_F(PublicationFileCommandsTest, TheSeededStrategysTableIsFilteredSortedAndPagedByTwentyAndItsRowsServeCharts) {
  const json strategy = {{"kind", "strategy"}, {"id", "5b0f3c8e-6d2a-4c1e-9a57-2f4e8d9b1a30"}, {"version", "1"}};
  // Adds the strategy's reference and the table's path to the arguments, so each call below names
  // only what it varies.
  const auto request = [&](std::string operation, json args) {
    args["reference"] = strategy;
    args["path"] = "data/result.csv";
    return call("research_request", {{"operation", std::move(operation)}, {"args", std::move(args)}}, 60s);
  };
  const InvokeOutcome record = call("studio_publication", {{"reference", strategy}}, 60s);
  ASSERT_TRUE(record.ok) << record.value.dump();
  EXPECT_TRUE(record.value["config"]["backtest"]["parameters"].is_array());
  for (const char* block : {"```metrics", "```datatable", "```echarts"}) {
    EXPECT_NE(record.value["body"].get<std::string>().find(block), std::string::npos) << block;
  }

  // The trading days of January 2024 under the headers the strategy's table shows.
  const InvokeOutcome first = request("table", {{"query", ""}, {"page", 1}, {"sort", ""}, {"descending", false}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["total"], 22);
  EXPECT_EQ(first.value["rows"].size(), 20u);
  EXPECT_EQ(first.value["columns"], (json{"日期", "净值", "基准", "仓位"}));
  EXPECT_EQ(first.value["rows"][0]["日期"], "2024-01-02");
  // Row 4 is the fifth trading day: after January 2, 3, 4 and 5 comes the weekend, then the 8th.
  EXPECT_EQ(first.value["rows"][4]["日期"], "2024-01-08");
  // Page 9 is past the end and is answered as the last page, 2, with the 22 - 20 = 2 remaining
  // rows.
  const InvokeOutcome last = request("table", {{"query", ""}, {"page", 9}, {"sort", "净值"}, {"descending", true}});
  ASSERT_TRUE(last.ok) << last.value.dump();
  EXPECT_EQ(last.value["page"], 2);
  ASSERT_EQ(last.value["rows"].size(), 2u);
  EXPECT_GE(last.value["rows"][0]["净值"].get<double>(), last.value["rows"][1]["净值"].get<double>());
  const InvokeOutcome filtered = request("table", {{"query", "空仓"}, {"page", 1}, {"sort", ""}, {"descending", false}});
  ASSERT_TRUE(filtered.ok) << filtered.value.dump();
  EXPECT_EQ(filtered.value["total"], 4);

  // The offset counts from 0, so 20 skips the first twenty days. Five rows are asked for, but only
  // January 30 and 31 remain.
  const InvokeOutcome rows = request("rows", {{"columns", {"日期", "净值"}}, {"offset", 20}, {"limit", 5}});
  ASSERT_TRUE(rows.ok) << rows.value.dump();
  ASSERT_EQ(rows.value.size(), 2u);
  EXPECT_EQ(rows.value[1]["日期"], "2024-01-31");
  // A row holds only the requested columns.
  EXPECT_FALSE(rows.value[1].contains("仓位"));
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
