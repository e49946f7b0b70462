// Installing the built-in skills: a fresh folder, an unchanged one, repairs
// of edited files, and folders that are not what they should be.

#include "kestrova/runtime/profiles/product_skills.hpp"

#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "profiles_testing.hpp"

namespace kestrova::runtime::product_skills {
namespace {

namespace fs = std::filesystem;
using profiles_testing::read_file;
using profiles_testing::TempDir;
using profiles_testing::write_file;

// Shows whether a file was replaced: one written anew and renamed into place gets another inode,
// while an untouched file keeps its own. Gives 0 when the file cannot be examined.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(ProductSkills, AFreshFolderGetsEveryFileAndASecondInstallWritesNothing) {
  TempDir dir;
  const fs::path skills = skills_directory(dir.path(), dir.path() / "profile");
  // The folder lies under the first path, and the profile folder given second is not used here.
  EXPECT_EQ(skills, dir.path() / "skills");
  ASSERT_EQ(*install_skills(skills), skills);
  std::map<std::string, ino_t> inodes;
  for (const EmbeddedFile& entry : files()) {
    EXPECT_EQ(read_file(skills / entry.path), entry.content()) << entry.path;
    inodes[entry.path] = inode_of(skills / entry.path);
  }
  EXPECT_TRUE(fs::exists(skills / "kestrova-manual" / "SKILL.md"));
  // The manual comes first in the list. The tests below rely on this when they compare its
  // SKILL.md with files().front() and expect it to be written before a later failure.
  EXPECT_EQ(std::string_view(files().front().path).substr(0, 16), "kestrova-manual/");

  ASSERT_TRUE(install_skills(skills));
  for (const EmbeddedFile& entry : files()) EXPECT_EQ(inode_of(skills / entry.path), inodes[entry.path]) << entry.path;
}

TEST(ProductSkills, EditedFilesComeBackAndTheUsersOwnStay) {
  TempDir dir;
  const fs::path skills = dir.path() / "skills";
  ASSERT_TRUE(install_skills(skills));
  write_file(skills / "kestrova-manual" / "SKILL.md", "edited");
  // This name is not among the embedded files, so an install neither overwrites nor removes it.
  write_file(skills / "kestrova-manual" / "mine.md", "the user's");
  ASSERT_TRUE(install_skills(skills));
  EXPECT_EQ(read_file(skills / "kestrova-manual" / "SKILL.md"), files().front().content());
  EXPECT_EQ(read_file(skills / "kestrova-manual" / "mine.md"), "the user's");
}

TEST(ProductSkills, AFileInAFoldersPlaceStopsTheInstallAfterTheEarlierEntries) {
  TempDir dir;
  const fs::path skills = dir.path() / "skills";
  fs::create_directories(skills / "kestrova-manual");
  // A plain file stands where the manual's subfolder belongs, so the entries below it cannot be
  // written.
  write_file(skills / "kestrova-manual" / "references", "not a folder");
  auto installed = install_skills(skills);
  ASSERT_FALSE(installed);
  EXPECT_FALSE(installed.error().empty());
  // Entries are written in list order and are not undone. What came before the failure stays, and
  // what comes after is never started.
  EXPECT_TRUE(fs::exists(skills / "kestrova-manual" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(skills / "joinquant-strategy"));
}

TEST(ProductSkills, ALinkInsideTheFolderIsRefusedAndNothingIsWrittenThroughIt) {
  TempDir dir;
  const fs::path skills = dir.path() / "skills";
  fs::create_directories(skills / "kestrova-manual");
  fs::create_directory(dir.path() / "elsewhere");
  // Installing through this link would put files outside the skills folder. The target must stay
  // empty and the install must fail with the link text.
  fs::create_directory_symlink(dir.path() / "elsewhere", skills / "kestrova-manual" / "agents");
  auto installed = install_skills(skills);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "研究路径不能包含链接或重解析点");
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

TEST(ProductSkills, TheManualTextIsTheOverviewPage) {
  TempDir dir;
  // Installs straight into the temporary folder, so the manual's files lie directly under it.
  ASSERT_TRUE(install_skills(dir.path()));
  EXPECT_EQ(manual_text(), read_file(dir.path() / "kestrova-manual" / "references" / "manual.md"));
  EXPECT_TRUE(manual_text().starts_with("<!--"));
  EXPECT_EQ(manual_text().data(), manual_text().data());  // built once
}

}  // namespace
}  // namespace kestrova::runtime::product_skills
