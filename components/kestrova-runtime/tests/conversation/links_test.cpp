// Skill links found in prompts, reference links written for paths, and the
// resolution of references to the files of earlier runs.

#include <gtest/gtest.h>

#include <fstream>

#include "conversation_testing.hpp"
#include "kestrova/runtime/conversation/path_reference.hpp"
#include "kestrova/runtime/conversation/skill_links.hpp"
#include "kestrova/runtime/conversation/thread_forks.hpp"

namespace kestrova::runtime {
namespace {

using skill_links::SkillLink;

// Runs tables of prompts through parse_skill_links and of labels and paths through the reference
// link writer, comparing each result with a literal. In SkillCase an empty `error` marks a row
// that must parse; otherwise `links` is not looked at. ResolveTest needs a live runtime instead:
// it builds references by hand, and for saved results it queues a run and puts a file into that
// run's thread directory, so the lookup goes from run id to directory to file.
struct SkillCase {
  std::string prompt;
  std::vector<SkillLink> links;
  std::string error;
};

// The query goes in unencoded, so each row decides which keys are missing and which bytes arrive
// percent-encoded.
std::string skill_link(std::string_view label, std::string_view query) {
  return "[" + std::string(label) + "](kestrova-skill://invoke?" + std::string(query) + ")";
}

TEST(SkillLinks, TheEdgeCases) {
  // Expected links are sorted by name, then path, with repeats merged: links b, a, b give a, b,
  // and /s/a precedes /s/a/x. Of two `name` keys the last counts, and `+` decodes to a space. One
  // bad link fails the whole prompt, even after a good one.
  const std::vector<SkillCase> cases = {
      {"没有链接，也没有 [普通](https://example.com/?name=a&path=/x) 链接", {}, ""},
      {"见 [a](kestrova-skill://invoke?name=a&path=/s/a 没有右括号", {}, "技能引用不完整，请重新选择"},
      {skill_link("a", "path=/s/a"), {}, "技能名称缺失"},
      {skill_link("a", ""), {}, "技能名称缺失"},
      {skill_link("a", "name=a"), {}, "技能路径缺失"},
      {skill_link("a", "name=&path=/s/a"), {}, "技能身份无效，请重新选择"},
      {skill_link("a", "name=a&path=skills/a"), {}, "技能身份无效，请重新选择"},
      {skill_link("a", "name=a&path=C:%5Cskills%5Ca"), {}, "技能身份无效，请重新选择"},
      {skill_link("b", "name=a&name=b&path=/s/b"), {{"b", "/s/b"}}, ""},
      {skill_link("a", "name=%E6%8A%80%E8%83%BD+one&path=/s%5Ca%20b"), {{"技能 one", "/s\\a b"}}, ""},
      {skill_link("b", "name=b&path=/s/b") + " 和 " + skill_link("a", "name=a&path=/s/a") + skill_link("b2", "path=/s/b&name=b"),
       {{"a", "/s/a"}, {"b", "/s/b"}},
       ""},
      {skill_link("a", "name=a&path=/s/a/x") + skill_link("a", "name=a&path=/s/a"), {{"a", "/s/a"}, {"a", "/s/a/x"}}, ""},
      {skill_link("a", "name=a&path=/s/a") + " 然后 [坏](kestrova-skill://invoke?path=/x)", {}, "技能名称缺失"},
  };
  for (const auto& c : cases) {
    auto parsed = skill_links::parse_skill_links(c.prompt);
    if (c.error.empty()) {
      // ASSERT leaves the test before a failed parse could be dereferenced below; the streamed
      // error() is evaluated just when the assertion fails.
      ASSERT_TRUE(parsed.has_value()) << c.prompt << ": " << parsed.error();
      EXPECT_EQ(*parsed, c.links) << c.prompt;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.prompt;
      EXPECT_EQ(parsed.error(), c.error) << c.prompt;
    }
  }
}

struct LinkCase {
  std::string label;
  std::string path;
  bool folder;
  std::string link;
};

TEST(ReferenceLinks, TheEdgeCases) {
  // A `\\?\` prefix is dropped and a folder link ends in one slash, added or already there.
  // Characters with a meaning in links are escaped (`#` becomes %23), and so is the wide space
  // U+3000, byte by byte, as %E3%80%80; Chinese characters stay readable.
  const std::vector<LinkCase> cases = {
      {"reports", "C:\\Data\\reports", true, "[reports](C:/Data/reports/)"},
      {"根", "", true, "[根](/)"},
      {"a [b](c) \\", "/x/a.md", false, "[a \\[b\\](c) \\\\](/x/a.md)"},
      {"f", "/data/my file#1.csv", false, "[f](/data/my%20file%231.csv)"},
      {"f", "/data/收益\u3000率\u00a0表.csv", false, "[f](/data/收益%E3%80%80率%C2%A0表.csv)"},
      {"f", "/d/%()<>?[]", false, "[f](/d/%25%28%29%3C%3E%3F%5B%5D)"},
      {"f", "/d/tab\there", false, "[f](/d/tab%09here)"},
      {"v", "\\\\?\\C:\\x", false, "[v](C:/x)"},
      {"u", "\\\\?\\UNC\\server\\share\\f", false, "[u](//server/share/f)"},
      {"d", "/already/", true, "[d](/already/)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_reference::reference_link_text(c.label, c.path, c.folder), c.link) << c.path;
  }
  // A lone 0xFF is not valid UTF-8, so U+FFFD takes its place, as raw bytes rather than
  // percent-encoded.
  EXPECT_EQ(path_reference::reference_link("坏", std::filesystem::path("/x/\xff.txt"), false),
            "[坏](/x/\xEF\xBF\xBD.txt)");
}

class ResolveTest : public conversation_testing::ConversationTest {
 protected:
  // The location stays empty, which leaves the run id and the relative path as the way to the
  // file.
  path_reference::PathReference saved_result(std::optional<std::string> run_id, std::string path) {
    return {core::SourceReference{"source-1", "artifact", "", "identity", "结果", std::move(run_id)}, std::move(path),
            "file"};
  }
};

TEST_F(ResolveTest, FolderSourcesNeedAnAbsoluteLocation) {
  path_reference::PathReference folder{
      core::SourceReference{"s", "directory", "/data/research", "id", "研究", std::nullopt}, "reports/q1.csv", "file"};
  EXPECT_EQ(conversation_testing::ok(path_reference::resolve(*runtime, folder)),
            std::filesystem::path("/data/research/reports/q1.csv"));
  // An empty path means the folder itself, without a trailing slash.
  folder.path = "";
  EXPECT_EQ(conversation_testing::ok(path_reference::resolve(*runtime, folder)),
            std::filesystem::path("/data/research"));
  folder.source.location = "data/research";
  auto relative = path_reference::resolve(*runtime, folder);
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error(), "旧引用缺少绝对路径，请修正草稿");
}

TEST_F(ResolveTest, SavedResultsResolveInTheirRunsDirectory) {
  auto missing_origin = path_reference::resolve(*runtime, saved_result(std::nullopt, "out.csv"));
  ASSERT_FALSE(missing_origin.has_value());
  EXPECT_EQ(missing_origin.error(), "旧产物引用缺少原始记录，请从历史结果重新选择");

  // A run id that matches no run gives a different error from a missing one.
  auto deleted = path_reference::resolve(*runtime, saved_result("run-that-was-deleted", "out.csv"));
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error(), "执行记录不存在");

  const core::Run run = queued(request(std::nullopt));
  const auto directory = conversation_testing::ok(thread_forks::thread_directories(*runtime, run.thread_id));
  std::filesystem::create_directories(directory / "charts");
  // The temporary stream closes at the end of the statement, so the file is complete before
  // resolve looks for it.
  std::ofstream(directory / "charts" / "out.csv") << "a,b\n";
  EXPECT_EQ(conversation_testing::ok(path_reference::resolve(*runtime, saved_result(run.id, "charts/out.csv"))),
            directory / "charts" / "out.csv");

  // The file still exists in the run's directory, but under another path: resolve must report it
  // gone, not search for its name.
  std::filesystem::rename(directory / "charts" / "out.csv", directory / "moved.csv");
  auto moved = path_reference::resolve(*runtime, saved_result(run.id, "charts/out.csv"));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), "旧产物引用没有可定位的原文件；历史副本仍保留，请从历史结果重新选择");
}

}  // namespace
}  // namespace kestrova::runtime
