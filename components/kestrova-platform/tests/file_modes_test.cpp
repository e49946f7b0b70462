// Who may read what the programs make: the private creation mask with the user's one kept, the
// bits of a copy shared as the user's files are, and folders and trees closed to all but their
// owner (links and others' entries left alone).

#include "kestrova/platform/file_modes.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrova/platform/paths.hpp"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;

unsigned file_modes_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class FileModes : public ::testing::Test {
 protected:
  void SetUp() override {
    kept_ = ::umask(022);
    char pattern[] = "/tmp/kestrova-modes-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = *canonical_path(pattern);
  }
  void TearDown() override {
    fs::remove_all(root_);
    ::umask(kept_);
  }
  mode_t kept_ = 022;
  fs::path root_;
};

TEST_F(FileModes, CreatedFilesArePrivateWhileTheUsersMaskStaysKnownAndCanBeLent) {
  // Before the switch the user's mask is the current one.
  EXPECT_EQ(user_creation_mask(), 022u);
  make_created_files_private();
  make_created_files_private();  // a second call keeps the first mask as the user's
  EXPECT_EQ(user_creation_mask(), 022u);
  fs::create_directory(root_ / "folder");
  ASSERT_TRUE(File::create_new(root_ / "file"));
  EXPECT_EQ(file_modes_of(root_ / "folder"), 0700u);
  EXPECT_EQ(file_modes_of(root_ / "file"), 0600u);
  {
    const UserCreationMask shared;
    fs::create_directory(root_ / "shared");
    ASSERT_TRUE(File::create_new(root_ / "shared" / "file"));
  }
  EXPECT_EQ(file_modes_of(root_ / "shared"), 0755u);
  EXPECT_EQ(file_modes_of(root_ / "shared" / "file"), 0644u);
  ASSERT_TRUE(File::create_new(root_ / "after"));
  EXPECT_EQ(file_modes_of(root_ / "after"), 0600u) << "private again after the lent mask";

  // A copy shared as the user's files are: the owner's bits, read and execute for the rest.
  const struct {
    unsigned mode, owner, shared;
  } cases[] = {{0755, 0700, 0755}, {0744, 0700, 0755}, {0640, 0600, 0644}, {04711, 0700, 0755}, {0400, 0400, 0444},
               {0300, 0300, 0311}};
  for (const auto& c : cases) {
    EXPECT_EQ(owner_only(c.mode), c.owner) << std::oct << c.mode;
    EXPECT_EQ(shared_like_owner(c.mode), c.shared) << std::oct << c.mode;
  }
}

TEST_F(FileModes, FoldersAreClosedToOthersWithoutFollowingLinksOrTouchingDeeperOnes) {
  const fs::path data = root_ / "data";
  for (const char* folder : {"data/config/deep", "data/logs", "data/other", "outside"}) {
    fs::create_directories(root_ / folder);
  }
  ASSERT_TRUE(File::create_new(data / "cache"));  // a file where a folder is named
  fs::create_directory_symlink(root_ / "outside", data / "temp");
  fs::create_directories(root_ / "theirs");
  fs::create_directory_symlink(root_ / "theirs", data / "webview");
  fs::create_directory(data / "accounts");
  ASSERT_EQ(::chown((data / "accounts").c_str(), 65534, 65534), 0) << "the tests run as root";
  for (const fs::path& path : {root_, data, data / "config", data / "config" / "deep", data / "logs", data / "other",
                               root_ / "outside", data / "accounts"}) {
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  const std::string_view names[] = {"config", "logs", "cache", "temp", "webview", "accounts", "missing", "..", "a/b"};
  auto changed = restrict_folders_to_owner(data, names);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, 3u);
  EXPECT_EQ(file_modes_of(data), 0700u);
  EXPECT_EQ(file_modes_of(data / "config"), 0700u);
  EXPECT_EQ(file_modes_of(data / "logs"), 0700u);
  EXPECT_EQ(file_modes_of(data / "config" / "deep"), 0755u) << "nothing deeper";
  EXPECT_EQ(file_modes_of(data / "other"), 0755u) << "only the names given";
  EXPECT_EQ(file_modes_of(root_ / "outside"), 0755u) << "a link is not followed";
  EXPECT_EQ(file_modes_of(data / "accounts"), 0755u) << "another user's folder stays as it is";
  EXPECT_EQ(file_modes_of(root_), 0755u) << "nor is the parent touched";
  EXPECT_EQ(*restrict_folders_to_owner(data, names), 0u) << "a second pass finds nothing to do";
  // A link at the folder itself, and a missing folder, are left alone.
  fs::create_directory_symlink(root_ / "outside", root_ / "linked");
  EXPECT_EQ(*restrict_folders_to_owner(root_ / "linked", names), 0u);
  EXPECT_EQ(file_modes_of(root_ / "outside"), 0755u);
  EXPECT_EQ(*restrict_folders_to_owner(root_ / "missing", names), 0u);
}

// A program that creates with the user's mask (022 here) makes nothing open to others in a folder
// kept private, nor anywhere below it, whatever bits it asks for; links are not followed and
// another user's folder is left as it is.
TEST_F(FileModes, WhatIsCreatedInAFolderKeptPrivateIsTheOwnersWhateverTheMask) {
  const fs::path data = root_ / "data";
  for (const char* folder : {"data/config", "data/theirs", "outside"}) fs::create_directories(root_ / folder);
  fs::create_directory_symlink(root_ / "outside", data / "temp");
  ASSERT_EQ(::chown((data / "theirs").c_str(), 65534, 65534), 0) << "the tests run as root";
  const std::string_view names[] = {"config", "temp", "theirs", "missing"};
  auto kept = keep_created_entries_private(data, names);
  ASSERT_TRUE(kept) << kept.error().message();
  if (*kept == 0) GTEST_SKIP() << "this file system keeps no access lists";
  EXPECT_EQ(*kept, 2u) << "the folder and config";
  fs::create_directories(data / "new" / "deeper");
  fs::create_directory(data / "config" / "made");
  const auto create = [](const fs::path& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, mode);
    EXPECT_GE(fd, 0) << path;
    ::close(fd);
  };
  create(data / "file", 0666);
  create(data / "new" / "deeper" / "program", 0755);
  create(data / "config" / "made" / "file", 0644);
  create(data / "temp" / "through-link", 0644);
  create(data / "theirs" / "file", 0644);
  const struct {
    fs::path path;
    unsigned mode;
  } expected[] = {{data / "file", 0600},
                  {data / "new", 0700},
                  {data / "new" / "deeper", 0700},
                  {data / "new" / "deeper" / "program", 0700},
                  {data / "config" / "made", 0700},
                  {data / "config" / "made" / "file", 0600},
                  {root_ / "outside" / "through-link", 0644},
                  {data / "theirs" / "file", 0644}};
  for (const auto& entry : expected) EXPECT_EQ(file_modes_of(entry.path), entry.mode) << entry.path;
}

// What a tool left open below a private folder (uv's lock files and unpacked programs), taken
// back level by level: links neither followed nor changed, nor another user's files.
TEST_F(FileModes, ATreeIsClosedToOthersBelowItsRootToTheDepthAsked) {
  const fs::path tree = root_ / "environment";
  fs::create_directories(tree / "lib" / "package");
  const struct {
    fs::path path;
    unsigned mode;
  } made[] = {{tree / ".lock", 0666}, {tree / "lib" / "package" / "tool.so", 0711}, {tree / "lib" / "package" / "a.py", 0644},
              {root_ / "outside", 0644}, {tree / "theirs", 0644}};
  for (const auto& entry : made) {
    ASSERT_TRUE(File::create_new(entry.path)) << entry.path;
    ASSERT_EQ(::chmod(entry.path.c_str(), entry.mode), 0);
  }
  ASSERT_EQ(::chown((tree / "theirs").c_str(), 65534, 65534), 0);
  for (const fs::path& folder : {tree, tree / "lib", tree / "lib" / "package"}) ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  fs::create_symlink(root_ / "outside", tree / "link");

  auto shallow = restrict_tree_to_owner(tree, 1);
  ASSERT_TRUE(shallow) << shallow.error().message();
  EXPECT_EQ(*shallow, 2u) << "the lock file and the folder lib";
  EXPECT_EQ(file_modes_of(tree / "lib" / "package"), 0755u);
  auto deep = restrict_tree_to_owner(tree);
  ASSERT_TRUE(deep) << deep.error().message();
  EXPECT_EQ(*deep, 3u);
  const struct {
    fs::path path;
    unsigned mode;
  } expected[] = {{tree, 0755},  // the root itself is not the tree's to change
                  {tree / ".lock", 0600},
                  {tree / "lib", 0700},
                  {tree / "lib" / "package", 0700},
                  {tree / "lib" / "package" / "tool.so", 0700},
                  {tree / "lib" / "package" / "a.py", 0600},
                  {tree / "theirs", 0644},
                  {root_ / "outside", 0644}};
  for (const auto& entry : expected) EXPECT_EQ(file_modes_of(entry.path), entry.mode) << entry.path;
  EXPECT_EQ(*restrict_tree_to_owner(root_ / "missing"), 0u);
}

}  // namespace
}  // namespace kestrova::platform
