// Path commands through the dispatcher on real folders: describing, listing
// with filter and pages, candidates of a draft, and the pick dialog.

#include <gtest/gtest.h>

#include "files/path_commands.hpp"
#include "files_testing.hpp"
#include "window/dialogs.hpp"

namespace kestrova::desktop::files::testing {
namespace {

using path_commands::fuzzy_positions;

// Runs the path commands against a small tree kept apart from the workspace folder, and the
// matching functions directly. It goes from describing a path, through listing a folder in pages,
// to offering candidates for a draft and picking with a dialog. Results are compared by name and
// order, refusals by their exact text, and one request combines two faults to show which check
// comes first.
class PathCommandsTest : public FilesDesktop {
 protected:
  // FilesDesktop::SetUp has to be called by hand, as overriding it replaces it; without the call
  // no desktop would be started.
  void SetUp() override {
    FilesDesktop::SetUp();
    tree = signed_in.folder.root / "tree";
    fs::create_directories(tree);
  }
  // A null cursor asks for the first page; later ones pass back the "next" of the previous answer.
  shell::InvokeOutcome browse(const fs::path& folder, std::string_view query, nlohmann::json cursor = nullptr) {
    return signed_in.call("path_browse", {{"path", folder.string()}, {"query", query}, {"cursor", std::move(cursor)}});
  }
  void touch(const fs::path& path) { std::ofstream(path) << "x"; }

  fs::path tree;
};

TEST_F(PathCommandsTest, DescribingRefusesLinksAndListingIsBoundedSortedAndPaged) {
  touch(tree / "a.txt");
  touch(tree / "B.txt");
  fs::create_directories(tree / "sub");
  fs::create_symlink(tree / "a.txt", tree / "link.txt");
  auto resolved = signed_in.call("path_resolve", {{"path", (tree / "a.txt").string()}});
  ASSERT_TRUE(resolved.ok) << resolved.value;
  EXPECT_EQ(resolved.value, nlohmann::json({{"path", (tree / "a.txt").string()}, {"name", "a.txt"}, {"kind", "file"}, {"size", 1}}));
  EXPECT_EQ(signed_in.call("path_resolve", {{"path", (tree / "link.txt").string()}}).value,
            error_of(path_commands::kUnsupportedType));
  EXPECT_EQ(signed_in.call("path_resolve", {{"path", (tree / "none").string()}}).value, error_of(path_commands::kPathMissing));
  // The root has no last path part, so its name falls back to the path.
  EXPECT_EQ(signed_in.call("path_resolve", {{"path", "/"}}).value["name"], "/");

  auto listed = browse(tree, "");
  ASSERT_TRUE(listed.ok) << listed.value;
  std::vector<std::string> names;
  for (const auto& entry : listed.value["entries"]) names.push_back(entry["name"]);
  // Byte order, with files and folders mixed: "B" comes before "a". The symbolic link is left out
  // without an error.
  EXPECT_EQ(names, (std::vector<std::string>{"B.txt", "a.txt", "sub"}));
  EXPECT_TRUE(listed.value["next"].is_null());
  EXPECT_EQ(browse(tree, "b.TXT").value["entries"].size(), 1u);

  EXPECT_TRUE(browse(tree, std::string(512, 'x')).ok);
  // The folder is missing too, so the answer shows that the filter's length is checked before the
  // folder is opened.
  EXPECT_EQ(browse(tree / "nowhere", std::string(513, 'x')).value, error_of(path_commands::kFilterTooLong));
  EXPECT_EQ(browse(tree / "nowhere", "").value, error_of(path_commands::kFolderMissing));
}

TEST_F(PathCommandsTest, TenThousandEntriesAndPagesOfFifty) {
  const fs::path many = tree / "many";
  fs::create_directories(many);
  for (int i = 0; i < 10000; ++i) touch(many / ("f" + std::to_string(i)));
  // The filter matches nothing, so the limit counts the entries read, not the matches: 10000 pass
  // and one more is refused.
  auto full = browse(many, "zzz-none");
  ASSERT_TRUE(full.ok) << full.value;
  EXPECT_TRUE(full.value["entries"].empty());
  touch(many / "one-more");
  EXPECT_EQ(browse(many, "zzz-none").value, error_of(path_commands::kFolderTooLarge));

  const fs::path pages = tree / "pages";
  fs::create_directories(pages);
  // 120 matches of "REP" whatever the case, plus one name that doesn't match, give pages of 50, 50
  // and 20.
  for (int i = 0; i < 120; ++i) touch(pages / ("rep" + std::to_string(1000 + i)));
  touch(pages / "other");
  std::vector<std::size_t> sizes;
  nlohmann::json cursor = nullptr;
  do {
    auto page = browse(pages, "REP", cursor);
    ASSERT_TRUE(page.ok) << page.value;
    sizes.push_back(page.value["entries"].size());
    cursor = page.value["next"];
  } while (!cursor.is_null() && sizes.size() < 5);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
}

TEST(PathMatching, SubsequencePositions) {
  // Each letter takes the first place after the one before: r at 0, p at 2, t at 5, not the t at
  // 7.
  EXPECT_EQ(fuzzy_positions("report.txt", "rpt"), (std::vector<std::uint64_t>{0, 2, 5}));
  EXPECT_EQ(fuzzy_positions("Report.TXT", "RPT"), (std::vector<std::uint64_t>{0, 2, 5}));
  // Positions count characters, not bytes; in UTF-8 the third character starts at byte 6.
  EXPECT_EQ(fuzzy_positions("研究报告.md", "报告"), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(fuzzy_positions("report.txt", "x y"), std::nullopt);
  EXPECT_EQ(fuzzy_positions("abc", ""), std::vector<std::uint64_t>{});
  path_commands::FileMatch match{"/data/rpt/notes.md", "notes.md", "file", 1, std::nullopt};
  // A match in the path alone gives an empty list, as the name has nothing to highlight; an empty
  // query gives no list at all, and no match gives no candidate.
  EXPECT_EQ(path_commands::match_candidate(match, "rpt")->matches, std::vector<std::uint64_t>{});
  EXPECT_EQ(path_commands::match_candidate(match, "")->matches, std::nullopt);
  EXPECT_FALSE(path_commands::match_candidate(match, "zzz"));
}

TEST_F(PathCommandsTest, CandidatesOfADraft) {
  touch(tree / "report.txt");
  fs::create_directories(tree / "rpt");
  touch(tree / "rpt" / "notes.md");
  const std::string draft(input::testing::kInputDraft);
  // Four recent paths give two candidates: the repeated one counts once and the one that is gone
  // is dropped. notes.md stays because its folder is named rpt.
  auto found = signed_in.call("path_candidates", {{"draft", draft}, {"query", "rpt"},
                                                  {"recent", {(tree / "report.txt").string(), (tree / "rpt" / "notes.md").string(),
                                                              (tree / "report.txt").string(), (tree / "gone").string()}}});
  ASSERT_TRUE(found.ok) << found.value;
  ASSERT_EQ(found.value.size(), 2u);
  EXPECT_EQ(found.value[0]["name"], "report.txt");
  EXPECT_EQ(found.value[0]["matches"], nlohmann::json({0, 2, 5}));
  EXPECT_EQ(found.value[1]["matches"], nlohmann::json::array());
  // An absolute query: described, else its parent listed by its last part.
  auto typed = signed_in.call("path_candidates", {{"draft", draft}, {"query", "  " + (tree / "REP").string() + " "}, {"recent", nlohmann::json::array()}});
  ASSERT_TRUE(typed.ok) << typed.value;
  ASSERT_EQ(typed.value.size(), 1u);
  EXPECT_EQ(typed.value[0]["name"], "report.txt");
  EXPECT_FALSE(typed.value[0].contains("matches"));

  const std::string discarded = "new:workspace-default:draft:11111111-2222-4333-8444-555555555555";
  ASSERT_TRUE(signed_in.call("input_discard_drafts", {{"drafts", {discarded}}}).ok);
  EXPECT_EQ(signed_in.call("path_candidates", {{"draft", discarded}, {"query", tree.string()}, {"recent", nlohmann::json::array()}}).value,
            error_of("这份草稿已放弃，请新建对话"));
}

TEST_F(PathCommandsTest, PickingThroughTheDialog) {
  auto& dialogs = signed_in.desktop.shell().scripted_dialogs();
  touch(tree / "a.csv");
  touch(tree / "book.pdf");
  dialogs.push(std::vector<fs::path>{tree / "a.csv", tree / "book.pdf"});
  auto picked = signed_in.call("path_pick", {{"directory", false}, {"previewOnly", nullptr}});
  ASSERT_TRUE(picked.ok) << picked.value;
  EXPECT_EQ(picked.value.size(), 2u);
  dialogs.push(std::vector<fs::path>{tree / "a.csv", tree / "book.pdf"});
  // One file that can't be previewed refuses the whole pick, a.csv included.
  EXPECT_EQ(signed_in.call("path_pick", {{"directory", false}, {"previewOnly", true}}).value,
            error_of(path_commands::kNotPreviewable));
  dialogs.push(std::vector<fs::path>{});
  EXPECT_EQ(signed_in.call("path_pick", {{"directory", true}, {"previewOnly", false}}).value, nlohmann::json::array());
  auto requests = dialogs.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(std::get<window::OpenFilesRequest>(requests[0]).title, "引用文件");
  const auto& preview = std::get<window::OpenFilesRequest>(requests[1]);
  EXPECT_EQ(preview.title, "打开文件");
  ASSERT_EQ(preview.filters.size(), 1u);
  EXPECT_EQ(preview.filters[0].name, "可预览文件");
  EXPECT_EQ(preview.filters[0].extensions.size(), 61u);
  EXPECT_EQ(std::get<window::FolderRequest>(requests[2]).title, "引用文件夹");
}

}  // namespace
}  // namespace kestrova::desktop::files::testing
