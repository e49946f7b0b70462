// The engine state backup copy: links refused, missing sources skipped, every
// other failure reported.

#include "kestrova/codex/backup_copy.hpp"

#include <gtest/gtest.h>

#include "operations_fixture.hpp"

namespace kestrova::codex {
namespace {

namespace fs = std::filesystem;

// Tests build small trees in a scratch folder, run the copy through error_of and compare the
// resulting text, then mostly look at the destination on disk to see what was or was not written.
class BackupCopyTest : public ::testing::Test {
 protected:
  // A state tree with nested folders, an empty folder and an empty file.
  fs::path state_tree() {
    const fs::path source = scratch_.folder("state");
    scratch_.file("state/config.toml", "model = \"m\"\n");
    scratch_.file("state/sessions/2025/rollout.jsonl", "{}\n{}\n");
    scratch_.file("state/empty.txt");
    scratch_.folder("state/cache");
    return source;
  }
  // Success becomes the empty string, so one comparison covers both outcomes and a failing test
  // prints the actual error.
  std::string error_of(const fs::path& source, const fs::path& destination) {
    auto copied = upgrade::copy_backup_tree(source, destination);
    return copied ? std::string() : copied.error().display();
  }
  ops_testing::ScratchFolder scratch_;
};

TEST_F(BackupCopyTest, CopiesTheWholeTree) {
  const fs::path source = state_tree();
  const fs::path backup = scratch_.path() / "backup";
  ASSERT_EQ(error_of(source, backup), "");
  std::vector<std::string> copied;
  for (const auto& entry : fs::recursive_directory_iterator(backup)) {
    // The trailing slash tells folders from files, so the empty folder has to arrive as "cache/"
    // and not merely as some entry named cache.
    copied.push_back(fs::relative(entry.path(), backup).string() + (entry.is_directory() ? "/" : ""));
  }
  // Directory iteration has no specified order, so the list is sorted before it is compared.
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied, (std::vector<std::string>{"cache/", "config.toml", "empty.txt", "sessions/", "sessions/2025/",
                                              "sessions/2025/rollout.jsonl"}));
  // Two lines of "{}" with their newlines make 3 + 3 = 6 bytes.
  EXPECT_EQ(fs::file_size(backup / "sessions" / "2025" / "rollout.jsonl"), 6u);
  EXPECT_EQ(fs::file_size(backup / "empty.txt"), 0u);
}

// All links here have existing targets, which separates them from the dangling ones that count as
// missing. Targets inside the same tree are refused too.
TEST_F(BackupCopyTest, ALinkAnywhereIsRefused) {
  const std::string refused = "引擎备份目录包含重解析点，请先检查";
  struct Case {
    const char* name;
    void (*make)(const fs::path& source);
  } cases[] = {
      {"link to a file inside", [](const fs::path& s) { fs::create_symlink(s / "config.toml", s / "alias.toml"); }},
      {"link to a folder inside", [](const fs::path& s) { fs::create_directory_symlink(s / "cache", s / "sessions/c"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own folder, since a link left by the case before would cause the refusal
    // by itself.
    ops_testing::ScratchFolder scratch;
    const fs::path source = scratch.folder("state");
    scratch.file("state/config.toml", "x");
    scratch.folder("state/cache");
    scratch.folder("state/sessions");
    c.make(source);
    EXPECT_EQ(error_of(source, scratch.path() / "backup"), refused);
  }
  // Here the source path itself is the link, and the refusal comes before the destination is
  // created.
  const fs::path source = state_tree();
  fs::create_directory_symlink(source, scratch_.path() / "state-link");
  EXPECT_EQ(error_of(scratch_.path() / "state-link", scratch_.path() / "backup"), refused);
  EXPECT_FALSE(fs::exists(scratch_.path() / "backup"));
}

// A dangling link is treated like a path that does not exist: the copy succeeds and creates no
// destination.
TEST_F(BackupCopyTest, AMissingSourceIsNothingToCopy) {
  fs::create_symlink(scratch_.path() / "gone", scratch_.path() / "dangling");
  for (const fs::path& source : {scratch_.path() / "missing", scratch_.path() / "dangling"}) {
    EXPECT_EQ(error_of(source, scratch_.path() / "backup"), "");
    EXPECT_FALSE(fs::exists(scratch_.path() / "backup"));
  }
  // Inside a tree too, a link to nothing is an entry that is not there.
  const fs::path source = state_tree();
  fs::create_symlink(source / "gone", source / "cache" / "dangling");
  EXPECT_EQ(error_of(source, scratch_.path() / "backup"), "");
  // The folder around the dangling link is still copied; only the link is left out.
  EXPECT_TRUE(fs::is_empty(scratch_.path() / "backup" / "cache"));
}

TEST_F(BackupCopyTest, AnExistingDestinationFailsBeforeAnythingIsCopied) {
  const fs::path source = state_tree();
  const fs::path backup = scratch_.folder("backup");
  EXPECT_EQ(error_of(source, backup), "File exists (os error 17)");
  // The existing folder was empty, so a single copied entry would show here.
  EXPECT_TRUE(fs::is_empty(backup));
  scratch_.file("backup-file", "old");
  // A single file as source follows the same rule and does not overwrite the old file.
  EXPECT_EQ(error_of(source / "config.toml", scratch_.path() / "backup-file"), "File exists (os error 17)");
}

TEST_F(BackupCopyTest, AnEntryThatCannotBeExaminedFailsTheCopy) {
  // A link loop cannot be followed: not a missing entry, so no silent hole.
  const fs::path source = state_tree();
  // A link to itself fails with ELOOP when followed, not with the "no such file" of a dangling
  // link, so it must not be skipped.
  fs::create_symlink(source / "loop", source / "loop");
  EXPECT_EQ(error_of(source, scratch_.path() / "backup"), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(error_of(source / "loop", scratch_.path() / "other"), "Too many levels of symbolic links (os error 40)");
}

}  // namespace
}  // namespace kestrova::codex
