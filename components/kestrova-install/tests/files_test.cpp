/*
 * Checks the file work of a setup on real temporary folders: turning listed names into paths,
 * verifying files against digests and sizes, removing listed files with their emptied folders,
 * copying atomically and reducing file maps. A FileMap ties a "/"-separated relative name to the
 * digest and size expected there, and entry_of makes such an entry from the content itself.
 * tree_of lists what is left on disk, so stray temporary files and wrongly kept or pruned folders
 * show up.
 */
#include "kestrova/install/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <sys/stat.h>

#include "kestrova/base/hash.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/test_support/setup_fixture.hpp"

namespace kestrova::install::files {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TemporaryFolder;
using test_support::write_file;

// The size is in bytes, not characters.
Entry entry_of(std::string_view content) { return {base::sha256_hex(content), content.size()}; }

// The names of every entry below `root`, "/"-separated, folders with a trailing "/".
std::set<std::string> tree_of(const fs::path& root) {
  // A sorted set, so comparisons do not depend on the order in which the file system lists
  // entries.
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    names.insert(entry.path().lexically_relative(root).string() + (entry.is_directory() ? "/" : ""));
  }
  return names;
}

TEST(PackageFiles, CheckedPathsRefuseWhatCouldLeaveTheRootOrMisnameAFile) {
  TemporaryFolder folder;
  // Five names of 100 bytes with their slashes make 505, and "bcdefg" brings it to 511. One more
  // byte, in the cases below, is refused. Short components keep clear of the usual limit of 255
  // bytes for a single name, so the total length is what decides.
  std::string longest;  // 511 bytes, in names the file system takes
  for (int i = 0; i < 5; ++i) longest += std::string(100, 'a') + "/";
  longest += "bcdefg";
  ASSERT_EQ(longest.size(), 511u);
  struct Case {
    std::string relative;
    bool accepted;
  };
  // The refused names are empty, absolute, or have empty or dot components, a backslash, a colon,
  // one of the characters # % ?, a component ending in a dot or a blank, or a control character.
  // U+0085 is a control character outside ASCII, so a check of the ASCII range alone would let it
  // through.
  const std::vector<Case> cases = {
      {"bin/app", true},
      {longest, true},
      {"资源/关于 本程序.txt", true},
      {longest + "e", false},
      {"", false},
      {"/bin/app", false},
      {"bin/app/", false},
      {"bin//app", false},
      {".", false},
      {"bin/../app", false},
      {"bin\\app", false},
      {"C:/app", false},
      {"a#b", false},
      {"a%b", false},
      {"a?b", false},
      {"bin./app", false},
      {"a /b", false},
      {"bin/app.", false},
      {"a\u0085b", false},
      {"a\tb", false},
  };
  for (const Case& c : cases) {
    // None of these files exists, so the answer rests on the name and not on the disk.
    auto path = checked_install_path(folder.path(), c.relative);
    if (c.accepted) {
      ASSERT_TRUE(path) << c.relative << ": " << path.error();
      EXPECT_EQ(*path, folder.path() / c.relative);
    } else {
      ASSERT_FALSE(path) << c.relative;
      // The refusals share one message; a test for a new rule cannot tell from it which rule
      // applied.
      EXPECT_EQ(path.error(), kInstallPathInvalid) << c.relative;
    }
  }
}

TEST(PackageFiles, ALinkedFolderOnTheWayIsRefusedAndMissingFoldersPass) {
  TemporaryFolder folder;
  fs::create_directories(folder / "real");
  // The link stays inside the root and is refused even so.
  fs::create_directory_symlink(folder / "real", folder / "linked");
  write_file(folder / "real" / "app", "x");
  auto through_link = checked_install_path(folder.path(), "linked/app");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), core::kLinkRefusedMessage);
  EXPECT_FALSE(sha256_file(folder / "linked" / "app")) << "the digest checks the path too";
  // What does not exist yet cannot be a link, and an install still has to make its folders.
  EXPECT_TRUE(checked_install_path(folder.path(), "not/yet/there"));
}

TEST(PackageFiles, VerificationNamesTheFirstFileThatDiffersOrCannotBeRead) {
  TemporaryFolder folder;
  write_file(folder / "empty", "");
  auto empty = sha256_file(folder / "empty");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, (FileDigest{"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0}));

  write_file(folder / "bin" / "app", "program");
  fs::create_directories(folder / "data");
  // Opening a pipe for reading normally waits for a writer. None ever comes here, so a plain open
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  const Entry app = entry_of("program");
  struct Case {
    const char* name;
    FileMap map;
    std::string expected;  // empty: verified
  };
  Entry upper = app;
  // The digest is the same number in capitals; the comparison is of the text, so it must not
  // match.
  std::transform(upper.sha256.begin(), upper.sha256.end(), upper.sha256.begin(), ::toupper);
  Entry longer = app;
  // The file has 7 bytes and the entry now says 8. The digest still matches, so the size has to be
  // compared as well.
  longer.size_bytes += 1;
  // An empty map is an error, so that a package without a file list does not pass as verified. In
  // the folder case "bin/app" is fine and "data" is the one named. A file that can be read but
  // differs gets another message than one that cannot be read, which also carries the system's
  // reason.
  const std::vector<Case> cases = {
      {"all match", {{"bin/app", app}, {"empty", entry_of("")}}, ""},
      {"no files", {}, std::string(kFileListEmpty)},
      {"upper-case digest", {{"bin/app", upper}}, "文件校验失败，请重新获取安装包：bin/app"},
      {"other size", {{"bin/app", longer}}, "文件校验失败，请重新获取安装包：bin/app"},
      {"missing", {{"bin/gone", app}}, "无法读取安装文件：bin/gone（系统找不到指定的文件或文件夹 (os error 2)）"},
      {"a folder", {{"bin/app", app}, {"data", app}}, "无法读取安装文件：data（目标是一个文件夹 (os error 21)）"},
      {"a pipe, not waited on", {{"pipe", app}}, "无法读取安装文件：pipe（参数无效 (os error 22)）"},
      {"bad key", {{"a/../b", app}}, std::string(kInstallPathInvalid)},
  };
  for (const Case& c : cases) {
    auto verified = verify_package_files(folder.path(), c.map);
    if (c.expected.empty()) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error();
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error(), c.expected) << c.name;
    }
  }
}

TEST(PackageFiles, RemovingUnchangedFilesKeepsEditedOnesAndPrunesOnlyEmptiedFolders) {
  TemporaryFolder folder;
  const fs::path root = folder / "program";
  write_file(root / "lib" / "deep" / "same.so", "same");
  write_file(root / "lib" / "edited.so", "edited by the user");
  write_file(root / "top.txt", "top");
  write_file(root / "kept" / "user.txt", "not listed");
  write_file(root / "kept" / "listed.txt", "listed");
  // The entry for lib/edited.so describes other content than the file has, which is what marks it
  // as edited. missing/file was never written.
  const FileMap map = {
      {"kept/listed.txt", entry_of("listed")},  {"lib/deep/same.so", entry_of("same")},
      {"lib/edited.so", entry_of("original")},  {"missing/file", entry_of("x")},
      {"top.txt", entry_of("top")},
  };
  auto kept = remove_unchanged_files(root, map);
  ASSERT_TRUE(kept) << kept.error();
  // The result lists the files left because they differ; a listed file that is already gone is
  // neither an error nor part of it.
  EXPECT_EQ(*kept, std::vector<std::string>{"lib/edited.so"});
  // "lib/deep" became empty and went, while "lib" stays for the edited file and "kept" for a file
  // that is not in the map.
  EXPECT_EQ(tree_of(root), (std::set<std::string>{"kept/", "kept/user.txt", "lib/", "lib/edited.so"}));
  EXPECT_EQ(read_file(root / "lib" / "edited.so"), "edited by the user");

  // Run again: nothing more goes, but the folders of files an earlier run removed and did not
  // prune go now, also below one already gone. Then the listed removal takes the edited file too,
  // and the emptied "lib", but never the root.
  fs::create_directories(root / "lib" / "deep");
  fs::create_directories(root / "missing");
  EXPECT_EQ(remove_unchanged_files(root, map), std::vector<std::string>{"lib/edited.so"});
  EXPECT_EQ(tree_of(root), (std::set<std::string>{"kept/", "kept/user.txt", "lib/", "lib/edited.so"}));
  fs::create_directories(root / "docs");
  // "docs" exists but "docs/a/b" does not, so pruning has to climb past the absent levels to reach
  // the empty folder.
  EXPECT_EQ(remove_unchanged_files(root, {{"docs/a/b/gone.txt", entry_of("x")}}), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(root / "docs"));
  ASSERT_TRUE(remove_listed_files(root, map));
  EXPECT_EQ(tree_of(root), (std::set<std::string>{"kept/", "kept/user.txt"}));
  fs::remove_all(root / "kept");
  write_file(root / "only", "only");
  // The entry does not match the content, yet the file goes: this removal follows the names and
  // ignores the digests. The root is empty afterwards, which is the case where pruning could go
  // one level too far.
  ASSERT_TRUE(remove_listed_files(root, {{"only", entry_of("anything")}}));
  EXPECT_TRUE(fs::is_directory(root)) << "the root stays";
}

TEST(PackageFiles, AnAtomicCopyReplacesTheTargetOrLeavesItAsItWas) {
  TemporaryFolder folder;
  write_file(folder / "source", "new content");
  write_file(folder / "target" / "file", "old content");
  ASSERT_TRUE(copy_file_atomically(folder / "source", folder / "target" / "file"));
  EXPECT_EQ(read_file(folder / "target" / "file"), "new content");
  EXPECT_EQ(read_file(folder / "source"), "new content");

  ASSERT_TRUE(copy_file_atomically(folder / "source", folder / "made" / "on" / "the" / "way"));
  EXPECT_EQ(read_file(folder / "made" / "on" / "the" / "way"), "new content");

  // Puts the old content back, so that the failed copies below can be seen to leave it alone.
  write_file(folder / "target" / "file", "old content");
  auto missing = copy_file_atomically(folder / "no-source", folder / "target" / "file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "系统找不到指定的文件或文件夹 (os error 2)");
  EXPECT_EQ(read_file(folder / "target" / "file"), "old content");
  // A temporary file left beside the target would appear in this listing.
  EXPECT_EQ(tree_of(folder / "target"), std::set<std::string>{"file"}) << "no temporary file stays";

  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(copy_file_atomically(folder / "pipe", folder / "target" / "file").error(), "参数无效 (os error 22)");
  EXPECT_EQ(read_file(folder / "target" / "file"), "old content");
  EXPECT_EQ(tree_of(folder / "target"), std::set<std::string>{"file"}) << "no temporary file stays";

  // The source can be read here, so the failure comes at the last step, when the finished copy
  // should take the target's place. The prefix tells this from a failure to read the source.
  fs::create_directories(folder / "target" / "folder");
  auto onto_folder = copy_file_atomically(folder / "source", folder / "target" / "folder");
  ASSERT_FALSE(onto_folder);
  EXPECT_TRUE(onto_folder.error().starts_with(kPersistFailedPrefix)) << onto_folder.error();
  EXPECT_EQ(tree_of(folder / "target"), (std::set<std::string>{"file", "folder/"}));
}

TEST(PackageFiles, AnAtomicCopyKeepsTheSourcesPermissionBitsOrTheOwnersOfThem) {
  TemporaryFolder folder;
  // A program stays runnable, a plain file does not become so over a program it replaces.
  write_file(folder / "program", "#!/bin/sh\n");
  // Set explicitly, so the bits do not depend on the creation mask of the process.
  fs::permissions(folder / "program", static_cast<fs::perms>(0750), fs::perm_options::replace);
  write_file(folder / "plain", "text");
  fs::permissions(folder / "plain", static_cast<fs::perms>(0640), fs::perm_options::replace);
  const auto mode = [](const fs::path& path) { return static_cast<int>(fs::status(path).permissions()); };
  ASSERT_TRUE(copy_file_atomically(folder / "program", folder / "installed" / "program"));
  EXPECT_EQ(mode(folder / "installed" / "program"), 0750);
  // The target now exists with 0750. The result has to be the source's 0640, not the bits of the
  // file it replaces.
  ASSERT_TRUE(copy_file_atomically(folder / "plain", folder / "installed" / "program"));
  EXPECT_EQ(mode(folder / "installed" / "program"), 0640);

  // A copy kept in the data root is its owner's alone; one restored from there into a program
  // folder is readable again, as the user's files are (here with the creation mask 022).
  const mode_t kept = ::umask(022);
  // owner_only drops the group and other bits: 0750 gives 0700, and 0640 gives 0600.
  // shared_like_owner repeats the owner's bits for group and others and then applies the mask:
  // 0750 becomes 0777 and with 022 taken off 0755, while 0640 becomes 0666 and then 0644.
  const struct {
    const char* source;
    CopyModes modes;
    int expected;
  } cases[] = {{"program", CopyModes::owner_only, 0700}, {"plain", CopyModes::owner_only, 0600},
               {"program", CopyModes::shared_like_owner, 0755}, {"plain", CopyModes::shared_like_owner, 0644}};
  for (const auto& c : cases) {
    // The same target is used for each case, so a mode left over from the case before would show.
    ASSERT_TRUE(copy_file_atomically(folder / c.source, folder / "copied", c.modes)) << c.source;
    EXPECT_EQ(mode(folder / "copied"), c.expected) << c.source;
  }
  ::umask(kept);
}

TEST(PackageFiles, ReducedMapsCompareKeysByteForByte) {
  const Entry a = entry_of("a"), b = entry_of("b");
  // Keeps the entries of the first map whose key the second lacks. "B.dll" stays because "b.dll"
  // is another key, and "same" goes although its two entries differ, so the contents play no part.
  EXPECT_EQ(collect_file_map({{"a.dll", a}, {"B.dll", b}, {"same", a}}, {{"b.dll", b}, {"same", b}}),
            (FileMap{{"B.dll", b}, {"a.dll", a}}));
  // Just the exact uninstaller key is dropped; a similar name in a folder stays.
  EXPECT_EQ(collect_file_map_except_uninstaller({{std::string(kUninstallerFile), a}, {"bin/uninstall", b}}),
            (FileMap{{"bin/uninstall", b}}));
}

}  // namespace
}  // namespace kestrova::install::files
