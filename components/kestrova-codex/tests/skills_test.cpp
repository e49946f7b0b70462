// Skill listing, extra roots, switching skills and the input items of a turn.

#include "kestrova/codex/skills.hpp"

#include <gtest/gtest.h>

#include "operations_fixture.hpp"

namespace kestrova::codex {
namespace {

using nlohmann::json;
using ops_testing::catalog_result;
using ops_testing::reply_rule;
using ops_testing::skill_entry;
using ops_testing::thread_result;
namespace fs = std::filesystem;

class SkillsTest : public ops_testing::OperationsTest {};

TEST_F(SkillsTest, ListingSendsTheDirectoryAndAcceptsItsOtherSpelling) {
  const fs::path work = scratch_.folder("work");
  fs::create_directory_symlink(work, scratch_.path() / "alias");
  // The engine names the directory through a link and a "..": still the same directory.
  auto engine = this->engine({reply_rule("skills/list", catalog_result(scratch_.path() / "alias" / ".." / "work"))});
  auto catalog = run(engine->skills_list(scratch_.path() / "alias"));
  ASSERT_TRUE(catalog) << catalog.error().display();
  // The two spellings are resolved only to compare them. The catalog keeps the engine's spelling,
  // and the request below carries the caller's "alias" unresolved.
  EXPECT_EQ(catalog->cwd, (scratch_.path() / "alias" / ".." / "work").string());
  EXPECT_EQ(sent("skills/list"),
            (std::vector<json>{{{"cwds", {(scratch_.path() / "alias").string()}}, {"forceReload", true}}}));
}

TEST_F(SkillsTest, ListingFailures) {
  const fs::path work = scratch_.folder("work");
  const fs::path elsewhere = scratch_.folder("elsewhere");
  // Takes the single catalog out of a good answer, so a case can put it into a list of another
  // length. The plain auto return type makes a copy, which matters because the indexed element
  // belongs to a larger JSON value.
  auto one = [](const fs::path& cwd) { return catalog_result(cwd)["data"][0]; };
  // The answer must hold exactly one catalog: two are refused even though both are for the right
  // directory. A catalog that can't be read has its own message. A directory that doesn't exist
  // gets the same message as an existing one that is not the one asked for.
  struct Case {
    const char* name;
    json result;
    std::string error;
  } cases[] = {
      {"two catalogs", {{"data", {one(work), one(work)}}}, "invalid skills/list response"},
      {"no catalog", {{"data", json::array()}}, "invalid skills/list response"},
      {"no data", json::object(), "invalid skills/list response"},
      {"unreadable catalog", {{"data", {{{"cwd", 5}}}}}, "invalid skill catalog"},
      {"another directory", catalog_result(elsewhere), "skill catalog belongs to another workspace"},
      {"missing directory", catalog_result(scratch_.path() / "gone"), "skill catalog belongs to another workspace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake engine's rules are given when it is started, so each case gets a new engine.
    auto engine = this->engine({reply_rule("skills/list", c.result)});
    auto catalog = run(engine->skills_list(work));
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error().display(), "agent protocol response was invalid: " + c.error);
  }
}

TEST_F(SkillsTest, ARelativeDirectoryIsRefusedBeforeAnythingIsSent) {
  auto engine = this->engine(json::array());
  auto catalog = run(engine->skills_list("relative/work"));
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().display(), "配置错误：Skill 会话目录必须是绝对路径");
  // The engine has no rules and nothing was sent, so the refusal is made on this side. The path is
  // not completed from the current directory either.
  EXPECT_TRUE(methods().empty());
}

TEST_F(SkillsTest, ExtraRoots) {
  const fs::path first = scratch_.folder("roots/a");
  const fs::path second = scratch_.folder("roots/b");
  // The engine answers with a null result, which has to count as success.
  auto engine = this->engine({reply_rule("skills/extraRoots/set", json())});
  // An empty list is not skipped: it is sent as an empty array, the first of the two requests
  // expected at the end.
  ASSERT_TRUE(run(engine->skills_extra_roots_set({})));
  // Given as b before a and expected in that order below: the roots are not sorted.
  ASSERT_TRUE(run(engine->skills_extra_roots_set({second, first})));
  // One bad root refuses the whole list, even next to the good folder "roots/a". The other two
  // lists hold a relative path and a path that exists but is a file.
  for (const std::vector<fs::path>& refused : std::vector<std::vector<fs::path>>{
           {first, scratch_.path() / "roots" / "missing"}, {"roots/a"}, {scratch_.file("roots/file")}}) {
    auto set = run(engine->skills_extra_roots_set(refused));
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().display(), "配置错误：Skill 根目录不存在或不是绝对路径");
  }
  EXPECT_EQ(sent("skills/extraRoots/set"),
            (std::vector<json>{{{"extraRoots", json::array()}}, {{"extraRoots", {second.string(), first.string()}}}}));
}

TEST_F(SkillsTest, SwitchingASkillSendsTheCallersSpellingOnceItIsDiscovered) {
  const fs::path work = scratch_.folder("work");
  const fs::path skill = scratch_.file("work/skills/report/SKILL.md", "# report");
  const fs::path spelled = work / "skills" / "." / "report" / "SKILL.md";
  auto engine = this->engine({reply_rule("skills/list", catalog_result(work, {skill_entry("report", skill, false)})),
                              reply_rule("skills/config/write", json::object())});
  // The path is matched to the listed skill although it is spelled with an extra ".". The request
  // then carries the caller's spelling, with the "." still in it.
  ASSERT_TRUE(run(engine->skills_config_write(work, spelled, true)));
  EXPECT_EQ(sent("skills/config/write"), (std::vector<json>{{{"enabled", true}, {"path", spelled.string()}}}));

  // This SKILL.md exists on disk but is not in the engine's list, so existing is not enough. The
  // count below stays at 1 because no second write is sent.
  auto unknown = run(engine->skills_config_write(work, scratch_.file("work/other/SKILL.md"), false));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "配置错误：Skill 尚未发现，无法修改启用状态");
  EXPECT_EQ(sent("skills/config/write").size(), 1u);
}

TEST(SkillInputTest, ItemsOfEachKind) {
  ops_testing::ScratchFolder scratch;
  const fs::path skill = scratch.file("skills/report/SKILL.md", "# report");
  const fs::path disabled = scratch.file("skills/old/SKILL.md", "# old");
  SkillCatalog catalog{scratch.path().string(),
                       {{"report", "", skill.string(), "repo", true, std::nullopt},
                        {"old", "", disabled.string(), "repo", false, std::nullopt}},
                       {}};
  // A skill must match an enabled catalog entry by exact name, so "Report" is refused, and by the
  // file its path leads to. The item then carries the catalog's spelling of the path, unlike
  // skills_config_write, which sends the caller's. Text and image inputs don't depend on the
  // catalog.
  struct Case {
    const char* name;
    TurnInput input;
    json item;  // null: refused
  } cases[] = {
      {"text", TextInput{"hello"}, {{"text", "hello"}, {"type", "text"}}},
      {"image", LocalImageInput{"/tmp/chart.png"}, {{"path", "/tmp/chart.png"}, {"type", "localImage"}}},
      {"skill spelled otherwise", SkillInput{"report", scratch.path() / "skills" / "x" / ".." / "report" / "SKILL.md"},
       {{"name", "report"}, {"path", skill.string()}, {"type", "skill"}}},
      {"disabled skill", SkillInput{"old", disabled}, json()},
      {"other name", SkillInput{"Report", skill}, json()},
      {"path is a directory", SkillInput{"report", skill.parent_path()}, json()},
      {"missing file", SkillInput{"report", scratch.path() / "skills" / "none.md"}, json()},
  };
  // The spelling "skills/x/../report" can only be followed on disk if "x" exists. Creating it
  // after the table is early enough, because building a path doesn't touch the disk.
  fs::create_directories(scratch.path() / "skills" / "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = skills::input_item(c.input, catalog);
    if (c.item.is_null()) {
      ASSERT_FALSE(item);
      // The four refused cases share one message, so the text doesn't say whether the name, the
      // path or the disabled state was the reason.
      EXPECT_EQ(item.error().display(), "配置错误：所选 Skill 不存在、未发现或已禁用，请刷新后重试");
    } else {
      ASSERT_TRUE(item) << item.error().display();
      EXPECT_EQ(*item, c.item);
    }
  }
}

TEST_F(SkillsTest, TurnInputNeedsARecordedThreadAndListsItsSkillsFirst) {
  const fs::path work = scratch_.folder("work");
  const fs::path skill = scratch_.file("work/skills/report/SKILL.md");
  auto engine = this->engine({reply_rule("thread/start", thread_result("t1")),
                              reply_rule("skills/list", catalog_result(work, {skill_entry("report", skill)}))});
  // Even plain text is refused as long as no working directory is recorded for the thread, and
  // this is found out before any request is made.
  auto unbound = run(skills::prepare_turn_input(*engine, "t1", {TextInput{"hi"}}));
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().display(),
            "agent protocol response was invalid: start or resume the thread before sending input");
  EXPECT_TRUE(methods().empty());

  // Starts the thread through the engine, which accounts for the "thread/start" below and records
  // the directory that the skill listing needs.
  bind_thread(*engine, "t1", work);
  auto items = run(skills::prepare_turn_input(*engine, "t1", {SkillInput{"report", skill}, TextInput{"go"}}));
  ASSERT_TRUE(items) << items.error().display();
  ASSERT_EQ(items->size(), 2u);
  // The items come out in the order of the inputs, the skill first and then the text.
  EXPECT_EQ((*items)[0]["type"], "skill");
  EXPECT_EQ((*items)[1]["text"], "go");
  // Preparing the input sends the listing and nothing more; no turn is started by it.
  EXPECT_EQ(methods(), (std::vector<std::string>{"thread/start", "skills/list"}));
}

TEST(ThreadTablesTest, ALaterRecordReplacesTheEarlierOne) {
  // Both values of a thread are replaced together: after the second record, t1 has "/work/b" and
  // "second", with nothing left of the first. An empty context is a recorded value of its own,
  // while a thread that was never recorded has no workspace at all.
  ThreadTables tables;
  tables.record("t1", "/work/a", "first");
  tables.record("t1", "/work/b", "second");
  tables.record("t2", "/work/c", "");
  EXPECT_EQ(tables.workspace("t1"), fs::path("/work/b"));
  EXPECT_EQ(tables.runtime_context("t1"), "second");
  EXPECT_EQ(tables.runtime_context("t2"), "");
  EXPECT_EQ(tables.workspace("t3"), std::nullopt);
}

}  // namespace
}  // namespace kestrova::codex
