// The one-time backup of an engine state directory.

#include <gtest/gtest.h>

#include "engine_setup_fixture.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/codex/state_backup.hpp"

namespace kestrova::codex {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class StateBackup : public testing::EngineSetupTest {
 protected:
  fs::path root() const { return temp_.path(); }
  fs::path marker() const { return root() / ".engine-0.164.0"; }

  // Finds the backup folders by their prefix and ignores the rest of the root. The order of a
  // directory iteration is unspecified, so a caller may only index the result when it holds a
  // single folder.
  std::vector<fs::path> backups() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(root())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("before-codex-0.164.0-")) {
        // The prefix has 21 characters, so the rest of the name is the id that keeps repeated
        // backups apart. A change to the version in the prefix may change this offset.
        EXPECT_TRUE(base::is_uuid(name.substr(21))) << name;
        found.push_back(entry.path());
      }
    }
    return found;
  }

  // Every entry below `folder`, relative, with file contents.
  static std::map<std::string, std::string> tree(const fs::path& folder) {
    // Folders are entered as "/", so an empty one shows up in the comparison too, and the map's
    // sorted keys make the result independent of the iteration order.
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const std::string name = fs::relative(entry.path(), folder).string();
      entries[name] = entry.is_directory() ? "/" : read_file(entry.path());
    }
    return entries;
  }
};

TEST_F(StateBackup, AnExistingMarkerMeansNothingToDo) {
  write_file(root() / "codex-home" / "config.toml", "x");
  // There is state to copy, so only the marker can prevent a backup. Its content differs from what
  // a backup writes, which shows that existing is enough.
  write_file(marker(), "anything");
  EXPECT_TRUE(upgrade::backup_engine_state(root()));
  fs::remove(marker());
  fs::create_directory(marker());  // a folder of that name counts too
  EXPECT_TRUE(upgrade::backup_engine_state(root()));
  EXPECT_TRUE(backups().empty());
}

TEST_F(StateBackup, EmptyOrMissingStateNeedsNoBackup) {
  fs::create_directories(root() / "codex-home");
  EXPECT_TRUE(upgrade::backup_engine_state(root()));
  EXPECT_TRUE(backups().empty());
  // The marker is written even though nothing was copied, so the next call has nothing left to do.
  EXPECT_EQ(read_file(marker()), "codex-cli 0.164.0");
}

TEST_F(StateBackup, CopiesBothStateFoldersAsTheyWere) {
  // Left empty on purpose. Since "sqlite" has content, a backup is made, and the empty home is
  // then copied as an empty folder. In the next test the home is missing and is left out.
  fs::create_directories(root() / "codex-home");
  write_file(root() / "sqlite" / "state.db", "rows");
  write_file(root() / "sqlite" / "logs" / "one.txt", "log");
  ASSERT_TRUE(run(upgrade::backup_engine_home(workers_, EngineLaunch("/unused", root()))));
  auto made = backups();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(tree(made[0]), (std::map<std::string, std::string>{{"codex-home", "/"},
                                                               {"complete", "offline state backup\n"},
                                                               {"sqlite", "/"},
                                                               {"sqlite/logs", "/"},
                                                               {"sqlite/logs/one.txt", "log"},
                                                               {"sqlite/state.db", "rows"}}));
  EXPECT_EQ(read_file(marker()), "codex-cli 0.164.0");
  ASSERT_TRUE(upgrade::backup_engine_state(root()));  // done once only
  EXPECT_EQ(backups().size(), 1u);
}

TEST_F(StateBackup, AMissingHomeIsLeftOut) {
  write_file(root() / "sqlite" / "state.db", "rows");
  ASSERT_TRUE(upgrade::backup_engine_state(root()));
  auto made = backups();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(tree(made[0]), (std::map<std::string, std::string>{
                               {"complete", "offline state backup\n"}, {"sqlite", "/"}, {"sqlite/state.db", "rows"}}));
}

TEST_F(StateBackup, ALinkInsideTheStateStopsTheBackupUntilItIsGone) {
  write_file(root() / "codex-home" / "config.toml", "x");
  fs::create_directory_symlink("/etc", root() / "codex-home" / "elsewhere");
  // The failed attempt leaves its folder behind but writes no marker, so the second call tries
  // again from the start: one folder after the first attempt, two after the second.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto failed = run(upgrade::backup_engine_home(workers_, EngineLaunch("/unused", root())));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "agent transport I/O failed: 引擎备份目录包含重解析点，请先检查");
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(backups().size(), static_cast<std::size_t>(attempt));  // each attempt in a new folder
  }
  // The "complete" file is what tells a finished backup from a folder left by a failed attempt, so
  // it must not appear before the copy is done.
  for (const auto& folder : backups()) EXPECT_FALSE(fs::exists(folder / "complete"));
}

TEST_F(StateBackup, AMarkerThatCannotBeWrittenMeansAnotherBackupNextTime) {
  write_file(root() / "codex-home" / "config.toml", "x");
  fs::create_symlink(root() / "nowhere", marker());  // dangling: the marker counts as missing, and refuses writes
  auto failed = upgrade::backup_engine_state(root());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AgentError::Kind::Transport);
  ASSERT_EQ(backups().size(), 1u);
  // The copy was finished and labelled complete before the marker was tried. In the other order, a
  // failure in between could leave a marker without a backup, and later calls would skip the work.
  EXPECT_EQ(read_file(backups()[0] / "complete"), "offline state backup\n");
  // The dangling link is still there, so this call fails the same way and adds a second full copy.
  EXPECT_FALSE(upgrade::backup_engine_state(root()));
  EXPECT_EQ(backups().size(), 2u);
}

}  // namespace
}  // namespace kestrova::codex
