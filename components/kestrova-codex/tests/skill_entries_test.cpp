// The composer's skill entries over real skill folders.

#include "kestrova/codex/skill_entries.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine_setup_fixture.hpp"
#include "kestrova/base/base64.hpp"

namespace kestrova::codex::skills {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Builds skill metadata by hand next to real files, so the display and icon code can be tested on
// actual paths and links without an engine that lists the skills.
class SkillEntriesTest : public ::testing::Test {
 protected:
  // A skill with its SKILL.md at `folder`/SKILL.md under the temporary root.
  SkillMetadata skill(const std::string& folder, const std::string& name, const std::string& scope = "user",
                      bool enabled = true, std::optional<SkillInterface> ui = std::nullopt) {
    const fs::path file = dir_.path() / folder / "SKILL.md";
    write_file(file, "---\nname: " + name + "\n---\n");
    return SkillMetadata{.name = name,
                         .description = name + " description",
                         .path = file.string(),
                         .scope = scope,
                         .enabled = enabled,
                         .interface = std::move(ui)};
  }

  // Only records the icon's path as written and doesn't create the file. Each test decides what,
  // if anything, lies at that path below icons_dir().
  SkillMetadata with_icon(const std::string& icon_small) {
    return skill("icons", "icons", "user", true, SkillInterface{.display_name = std::nullopt,
                                                                .short_description = std::nullopt,
                                                                .icon_small = icon_small});
  }

  fs::path icons_dir() const { return dir_.path() / "icons"; }

  TempDir dir_;
};

TEST_F(SkillEntriesTest, ShowsSkillsInOrderAndHidesSystemSkills) {
  const SkillInterface creator_ui{.display_name = "技能创建器", .short_description = "ignored", .icon_small = {}};
  const SkillInterface own_ui{.display_name = "My Tool", .short_description = "short text", .icon_small = {}};
  // Five of the eight are shown. Left out are index 0, a disabled system skill, index 3, which has
  // user scope but lies under ".system", and index 7, a system skill with no special name. Index 4
  // also lies under ".system" but is shown with a fixed description. The review-agent at index 1
  // has repo scope and keeps its own texts, while the system one at index 6 gets fixed texts even
  // though own_ui offers others.
  const std::vector<SkillMetadata> skills = {
      skill("a/review-agent", "review-agent", "system", false),
      skill("user/review-agent", "review-agent", "repo"),
      skill("sys/skill-creator", "skill-creator", "system", true, creator_ui),
      skill("home/.system/other-tool", "other-tool", "user"),
      skill("home/.system/skill-installer", "skill-installer", "user"),
      skill("repo/other-tool", "other-tool", "repo", true, own_ui),
      skill("sys/review-agent", "review-agent", "system", true, own_ui),
      skill("sys/other-tool", "other-tool", "system"),
  };
  std::vector<std::pair<std::string, std::string>> shown;
  std::vector<std::string> paths;
  for (const ComposerSkillEntry& entry : system_skill_display(skills)) {
    shown.emplace_back(entry.label, entry.description);
    paths.push_back(entry.path);
    // None of these skills names a small icon, so no entry may carry one.
    EXPECT_FALSE(entry.icon.has_value());
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"review-agent", "review-agent description"},
      {"技能创建器", "创建或修改技能"},
      {"skill-installer", "从官方技能库或其他仓库安装技能"},
      {"My Tool", "short text"},
      {"代码审查", "检查代码改动，找出可修复的问题"},
  };
  EXPECT_EQ(shown, expected);
  // The paths tell apart entries that share a name: indexes 1 and 6 are both "review-agent". They
  // also show that the order of the input is kept.
  EXPECT_EQ(paths, (std::vector<std::string>{skills[1].path, skills[2].path, skills[4].path, skills[5].path,
                                             skills[6].path}));
  // Pins the order of the fields and that a missing icon is written as null instead of being
  // dropped. The path is pasted in unescaped, which works as long as the temporary folder's path
  // needs no JSON escaping.
  EXPECT_EQ(base::json::to_string(system_skill_display({skills[1]}).front()),
            R"({"name":"review-agent","path":")" + skills[1].path +
                R"(","label":"review-agent","description":"review-agent description","icon":null})");
}

TEST_F(SkillEntriesTest, IconsByTypeAndSize) {
  constexpr char kPngLike[] = "\x89PNG\r\n\x1a\n binary \0 bytes";
  // The length is given because the content has a zero byte in the middle: building the string
  // from the pointer alone would stop there. Subtracting 1 drops only the literal's closing zero.
  const std::string small(kPngLike, sizeof kPngLike - 1);
  struct Case {
    std::string file;
    std::string content;
    std::optional<std::string> type;  // none: no icon
  };
  // The type follows from the extension alone, without regard to case: the same PNG-like bytes
  // become image/jpeg under ".jpg". An unknown or absent extension gives no icon. A file of
  // exactly kMaxIconBytes is accepted and one byte more is not, while an empty file still gives a
  // URL.
  const std::vector<Case> cases = {
      {"icon.png", small, "image/png"},
      {"icon.PNG", small, "image/png"},
      {"icon.jpg", small, "image/jpeg"},
      {"icon.JPEG", small, "image/jpeg"},
      {"icon.webp", small, "image/webp"},
      {"icon.svg", "<svg/>", "image/svg+xml"},
      {"icon.gif", small, std::nullopt},
      {"icon", small, std::nullopt},
      {"exact.png", std::string(kMaxIconBytes, 'x'), "image/png"},
      {"large.png", std::string(kMaxIconBytes + 1, 'x'), std::nullopt},
      {"empty.png", "", "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const SkillMetadata metadata = with_icon("assets/" + c.file);
    write_file(icons_dir() / "assets" / c.file, c.content);
    auto url = image_data_url(metadata);
    if (!c.type) {
      EXPECT_FALSE(url.has_value());
      continue;
    }
    ASSERT_TRUE(url.has_value());
    const std::string prefix = "data:" + *c.type + ";base64,";
    ASSERT_TRUE(url->starts_with(prefix));
    // Decoding the rest of the URL compares each byte, including the zero. For the empty file the
    // URL ends with the prefix, and substr at that position gives an empty string instead of
    // throwing.
    EXPECT_EQ(base::base64_decode(url->substr(prefix.size())), c.content);
  }
}

TEST_F(SkillEntriesTest, IconsOutsideTheSkillFolderOrMissingGiveNone) {
  write_file(dir_.path() / "shared" / "icon.png", "png");
  write_file(icons_dir() / "inside.png", "png");
  // A folder with an accepted extension, so its name can't be the reason for giving no icon.
  fs::create_directories(icons_dir() / "folder.png");
  fs::create_symlink(dir_.path() / "shared" / "icon.png", icons_dir() / "link-out.png");
  fs::create_symlink(icons_dir() / "inside.png", icons_dir() / "link-in.png");
  // What counts is where the path ends up, not how it is spelled. "link-out.png" lies in the skill
  // folder but leads to the shared file, so it gives none; "link-in.png" leads to a file inside
  // and is shown. The shared icon does exist, so the first two rows fail for its place and not
  // because it is missing.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"../shared/icon.png", false},
      {(dir_.path() / "shared" / "icon.png").string(), false},
      {"link-out.png", false},
      {"missing.png", false},
      {"folder.png", false},
      {".", false},
      {"link-in.png", true},
      {"./sub/../inside.png", false},  // "sub" does not exist
      {"inside.png", true},
  };
  for (const auto& [icon_small, shown] : cases) {
    EXPECT_EQ(image_data_url(with_icon(icon_small)).has_value(), shown) << icon_small;
  }
  // Without an interface or without iconSmall there is nothing to look at.
  EXPECT_FALSE(image_data_url(skill("plain", "plain")).has_value());
  SkillMetadata no_icon = with_icon("inside.png");
  // The file inside.png exists and was shown above, so only the missing icon_small can give none
  // here.
  no_icon.interface->icon_small.reset();
  EXPECT_FALSE(image_data_url(no_icon).has_value());
}

// The names of the composer's entries for a catalog of user skills given as
// (name, label) in catalog order.
TEST_F(SkillEntriesTest, ComposerOrderIsRankThenLabelBytesAndStable) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> skills;  // name, label
    std::vector<std::string> order;                           // names
  };
  // In the first case the labels alone would put "ordinary" first, with A before Y before Z; the
  // rank overrides that. The others compare labels byte by byte: B (0x42) comes before b (0x62),
  // and z (0x7a) before the lead bytes 0xc3 and 0xe7. Comparing the bytes as signed values would
  // move those last two to the front.
  std::vector<Case> cases = {
      {"manual first, then the creator, whatever their labels",
       {{"ordinary", "A"}, {"skill-creator", "Y"}, {"kestrova-manual", "Z"}},
       {"kestrova-manual", "skill-creator", "ordinary"}},
      {"upper case before lower case", {{"lower", "beta"}, {"upper", "Beta"}}, {"upper", "lower"}},
      {"a prefix first", {{"long", "abc"}, {"short", "ab"}, {"empty", ""}}, {"empty", "short", "long"}},
      {"bytes above 0x7f after ASCII", {{"chinese", "研究"}, {"latin", "zeta"}, {"accent", "\xc3\xa9"}},
       {"latin", "accent", "chinese"}},
      {"equal labels keep the catalog's order", {{"second", "same"}, {"first", "same"}, {"a", "aaa"}},
       {"a", "second", "first"}},
  };
  // A list long enough for a merge sort: 25 equal labels among others.
  Case long_list{"a long list stays stable", {}, {}};
  long_list.skills.emplace_back("zz", "zz");
  for (int i = 0; i < 25; ++i) long_list.skills.emplace_back("s" + std::to_string(i), "m");
  long_list.skills.emplace_back("kestrova-manual", "zzz");
  long_list.skills.emplace_back("aa", "a");
  // Of the 28 entries the manual comes first by rank although its label "zzz" is the last. Then
  // come the labels "a", 25 times "m", and "zz". Within the equal labels s10 must follow s9, so
  // the name can't serve as a tie-break: by name s10 would come before s2.
  long_list.order = {"kestrova-manual", "aa"};
  for (int i = 0; i < 25; ++i) long_list.order.push_back("s" + std::to_string(i));
  long_list.order.push_back("zz");
  cases.push_back(long_list);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SkillCatalog catalog{.cwd = dir_.path().string(), .skills = {}, .errors = {}};
    int folder = 0;
    for (const auto& [name, label] : c.skills) {
      // Numbered folders give each skill a path of its own. The label is set even when it is
      // empty, and an empty label stays empty: if it fell back to the name "empty", that skill
      // would sort after "abc" and not first.
      catalog.skills.push_back(skill("skills/" + std::to_string(folder++), name, "user", true,
                                     SkillInterface{.display_name = label, .short_description = {}, .icon_small = {}}));
    }
    std::vector<std::string> names;
    for (const ComposerSkillEntry& entry : collect_sorted_records(catalog).skills) names.push_back(entry.name);
    EXPECT_EQ(names, c.order);
  }
}

TEST_F(SkillEntriesTest, ComposerAnswerListsUsableSkillsWithTheirTextsAndTheCatalogsErrors) {
  write_file(icons_dir() / "icon.PNG", "png");
  // Has an upper-case extension and a real file behind it, so it is the one entry expected to
  // carry an icon.
  SkillMetadata icon = with_icon("icon.PNG");
  icon.interface->display_name = "图标";
  // Three of the seven are dropped: "off" is disabled, "other" is a system skill with no special
  // name, and the system skill-creator is disabled. The rest are sorted by label, with "图标" last
  // because its bytes lie above ASCII. skill-installer gets no rank of its own here and comes
  // after "plain".
  const SkillCatalog catalog{
      .cwd = dir_.path().string(),
      .skills = {skill("a/plain", "plain"), skill("b/off", "off", "user", false),
                 skill("home/.system/skill-installer", "skill-installer", "user"),
                 skill("sys/other", "other", "system"), icon,
                 skill("sys/skill-creator", "skill-creator", "system", false),
                 skill("user/review-agent", "review-agent", "user")},
      .errors = {{"/z/SKILL.md", "second"}, {"/a/SKILL.md", "first"}},
  };
  const ComposerSkillsResult result = collect_sorted_records(catalog);
  std::vector<std::tuple<std::string, std::string, std::string, bool>> shown;
  for (const ComposerSkillEntry& entry : result.skills) {
    shown.emplace_back(entry.name, entry.label, entry.description, entry.icon.has_value());
  }
  const std::vector<std::tuple<std::string, std::string, std::string, bool>> expected = {
      {"plain", "plain", "plain description", false},
      {"review-agent", "review-agent", "review-agent description", false},
      {"skill-installer", "skill-installer", "从官方技能库或其他仓库安装技能", false},
      {"icons", "图标", "icons description", true},
  };
  EXPECT_EQ(shown, expected);
  // The errors keep the catalog's order, unlike the skills: "/z" stays ahead of "/a".
  ASSERT_EQ(result.errors.size(), 2u);
  EXPECT_EQ(result.errors[0].message, "second");
  EXPECT_EQ(result.errors[1].message, "first");

  // Cut down to one skill and one error so that the complete JSON can be written out below. It is
  // also the valid starting point for the two broken copies.
  const ComposerSkillsResult one{.skills = {result.skills[0]}, .errors = {result.errors[1]}};
  EXPECT_EQ(serialize(one), R"({"skills":[{"name":"plain","path":")" + result.skills[0].path +
                                R"(","label":"plain","description":"plain description","icon":null}],)"
                                R"("errors":[{"path":"/a/SKILL.md","message":"first"}]})");
  // An empty catalog still gives both arrays, so a reader of the JSON needs no case for a missing
  // key.
  EXPECT_EQ(serialize(collect_sorted_records(SkillCatalog{})), R"({"skills":[],"errors":[]})");
  ComposerSkillsResult bad_path = one;
  // The byte 0xff occurs nowhere in valid UTF-8. One such path makes the whole answer fail; the
  // entry is not skipped or repaired.
  bad_path.errors[0].path = "/a/\xff/SKILL.md";
  EXPECT_EQ(serialize(bad_path), std::unexpected(std::string("path contains invalid UTF-8 characters")));
  // Starts again from the valid answer, so the failure comes from the skill's path alone. Here
  // 0xc3 opens a two-byte character, but the "/" after it can't continue one.
  bad_path = one;
  bad_path.skills[0].path = "/\xc3/SKILL.md";
  EXPECT_FALSE(serialize(bad_path).has_value());
}

}  // namespace
}  // namespace kestrova::codex::skills
