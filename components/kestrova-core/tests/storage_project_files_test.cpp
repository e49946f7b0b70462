/*
 * Checks the path rule, the single-file reads and writes, the folder snapshot, its digest and the
 * copy, each against real files below root_. Limits are tested from both sides: the largest
 * accepted size, count or depth must pass, and one more must fail with its own message. A snapshot
 * maps relative paths to SHA-256 digests, and that map is what the digest and the copy take as
 * input. Refusals come back as error values that the tests compare with named constants or the
 * literal system text.
 */
#include <unistd.h>

#include "kestrova/base/hash.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "storage_testing.hpp"

namespace kestrova::core::project_files {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The fixture adds a helper for large files, since the size limits would otherwise need hundreds
// of megabytes of real data.
class ProjectFilesTest : public testing::StorageTest {
 protected:
  // A file of `size` bytes that takes no disk space.
  void sparse_file(const fs::path& path, std::uint64_t size) {
    // The file has to exist before truncate can stretch it; the stretched part is a hole that
    // reads as zeros, so the length is real while almost nothing is stored.
    write_file(path, "");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  }
};

TEST(SafeRelativePaths, FollowTheirRules) {
  // The length limit falls between 511 and 512 bytes. The rows for `a#b`, `a%b` and `a?b` show
  // that characters legal in a Linux file name are refused too.
  const std::pair<std::string, bool> cases[] = {
      {"src/main.py", true},
      {"研究/策略.py", true},
      {"a", true},
      {".env", true},
      {"a b/c\u00a0d", true},  // no-break space is not a control character
      {std::string(511, 'a'), true},
      {std::string(512, 'a'), false},
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"./a", false},
      {"a/./b", false},
      {"a/..", false},
      {"..", false},
      {"a\\b", false},
      {"a:b", false},
      {"a#b", false},
      {"a%b", false},
      {"a?b", false},
      {"a\tb", false},
      {"a\x1f", false},
      {"a\x7f", false},
      {"a\u0085b", false},  // C1 control
      {"a\u009fb", false},
      {"a\xff", false},  // not UTF-8
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(is_safe_relative_path(path), safe) << path;
}

TEST_F(ProjectFilesTest, ReadsUpTo32MiBAndRefusesMore) {
  sparse_file(root_ / "exact.bin", kMaxSourceFileBytes);
  sparse_file(root_ / "over.bin", kMaxSourceFileBytes + 1);
  auto exact = read_source_file(root_, "exact.bin");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), kMaxSourceFileBytes);
  EXPECT_EQ(read_source_file(root_, "over.bin").error(), kFileTooLargeMessage);
}

TEST_F(ProjectFilesTest, ReadAndWriteRefuseUnsafePathsAndLinks) {
  EXPECT_EQ(read_source_file(root_, "../x").error(), kInvalidPathMessage);
  EXPECT_EQ(write_source_file(root_, "a/../x", "").error(), kInvalidPathMessage);
  EXPECT_EQ(read_source_file(root_, "absent.py").error(), "系统找不到指定的文件或文件夹");

  write_file(root_ / "real" / "a.py", "print(1)");
  // The link is a parent folder, not the last part of the path, and `real/a.py` does exist behind
  // it, so the refusal comes from the check on links along the way and not from a missing file.
  fs::create_directory_symlink(root_ / "real", root_ / "linked");
  EXPECT_EQ(read_source_file(root_, "linked/a.py").error(), kLinkRefusedMessage);
  EXPECT_EQ(write_source_file(root_, "linked/b.py", "x").error(), kLinkRefusedMessage);
  // A refused write must leave nothing on the far side of the link.
  EXPECT_FALSE(fs::exists(root_ / "real" / "b.py"));

  ASSERT_TRUE(write_source_file(root_, "新/深/c.py", "内容").has_value());
  EXPECT_EQ(*read_source_file(root_, "新/深/c.py"), "内容");
  ASSERT_TRUE(write_source_file(root_, "新/深/c.py", "x").has_value());  // truncates
  EXPECT_EQ(read_file(root_ / "新" / "深" / "c.py"), "x");
}

TEST_F(ProjectFilesTest, SnapshotSkipsBuildOutputsInAnyCaseAndCredentialsByChoice) {
  // These are near misses: `distribution` starts with `dist`, `x.env` ends in `.env`, and
  // `.tmpAb3xYz` starts with `.tmp`. They stay in the snapshot because whole names are compared,
  // not beginnings or ends.
  const char* kept[] = {"src/main.py", "x.env", "distribution/a.txt", ".tmpAb3xYz", "nested/.tmpfile"};
  const char* skipped[] = {"NODE_MODULES/pkg/index.js", "a/b/__PyCache__/m.pyc", "Dist", "web/dist/app.js",
                           ".git/HEAD", ".Venv/bin/python", "target/debug/x", "coverage/lcov.info",
                           ".ruff_cache/x", ".mypy_cache/x", ".pytest_cache/x", "deep/.TMP/x"};
  const char* credentials[] = {".env", ".env.local", ".ENV.production", ".pypirc", ".npmrc", "sub/.env"};
  // Each file holds its own path as content, which lets the digest of `src/main.py` be worked out
  // below from the path alone.
  for (const char* path : kept) write_file(root_ / path, path);
  for (const char* path : skipped) write_file(root_ / path, path);
  for (const char* path : credentials) write_file(root_ / path, path);

  auto map = snapshot_directory(root_);
  ASSERT_TRUE(map.has_value()) << map.error();
  std::set<std::string> keys;
  for (const auto& [key, digest] : *map) keys.insert(key);
  EXPECT_EQ(keys, std::set<std::string>(std::begin(kept), std::end(kept)));
  EXPECT_EQ(map->at("src/main.py"), base::sha256_hex("src/main.py"));

  auto all = snapshot_directory_all(root_);
  ASSERT_TRUE(all.has_value());
  // 5 kept files and 6 credential files give 11, so the build outputs stay out of this variant
  // too.
  EXPECT_EQ(all->size(), std::size(kept) + std::size(credentials));
  EXPECT_TRUE(all->contains(".ENV.production"));
}

TEST_F(ProjectFilesTest, SnapshotWalks24LevelsAndRefuses25) {
  fs::path deep = root_;
  for (int level = 1; level <= 24; ++level) deep /= "d";
  write_file(deep / "leaf.txt", "x");
  auto map = snapshot_directory(root_);
  ASSERT_TRUE(map.has_value()) << map.error();
  EXPECT_EQ(map->size(), 1u);

  // The folder holds no file, yet the walk fails: depth is judged by folders reached, not by files
  // found.
  fs::create_directory(deep / "d");  // an empty folder 25 levels below the root
  EXPECT_EQ(snapshot_directory(root_).error(), kTooDeepMessage);
}

TEST_F(ProjectFilesTest, SnapshotTakes10000FilesAndRefusesOneMore) {
  // The remainder spreads the files over ten folders of 1000, so the count has to run across the
  // whole tree. They are empty to keep the byte limit out of play.
  for (int i = 0; i < 10000; ++i) write_file(root_ / std::to_string(i % 10) / std::to_string(i), "");
  auto map = snapshot_directory(root_);
  ASSERT_TRUE(map.has_value()) << map.error();
  EXPECT_EQ(map->size(), 10000u);
  write_file(root_ / "one-more", "");
  EXPECT_EQ(snapshot_directory(root_).error(), kTooLargeMessage);
}

TEST_F(ProjectFilesTest, SnapshotTakes256MiBAndRefusesOneByteMore) {
  // Eight files of 32 MiB make exactly 256 MiB while each stays within the limit for one file, so
  // the next byte can break only the total.
  for (int i = 0; i < 8; ++i) sparse_file(root_ / ("part" + std::to_string(i)), kMaxSourceFileBytes);
  ASSERT_TRUE(snapshot_directory(root_).has_value());
  write_file(root_ / "byte", "x");
  EXPECT_EQ(snapshot_directory(root_).error(), kTooLargeMessage);
}

TEST_F(ProjectFilesTest, SnapshotFailsOnLinksUnsafeNamesAndAMissingRoot) {
  write_file(root_ / "tree" / "a.py", "x");
  fs::create_directories(root_ / "tree" / "sub");
  // The link leads to an ordinary file inside the same tree and still fails the whole snapshot
  // instead of being skipped.
  fs::create_symlink(root_ / "tree" / "a.py", root_ / "tree" / "sub" / "b.py");
  EXPECT_EQ(snapshot_directory(root_ / "tree").error(), kLinkRefusedMessage);

  write_file(root_ / "odd" / "a#b.py", "x");
  EXPECT_EQ(snapshot_directory(root_ / "odd").error(), kInvalidPathMessage);

  EXPECT_EQ(snapshot_directory(root_ / "absent").error(), "系统找不到指定的文件或文件夹");
}

TEST_F(ProjectFilesTest, DigestIsTheHashOfTheCompactMapText) {
  EXPECT_EQ(file_map_digest({}), base::sha256_hex("{}"));
  // The entries are given out of order. The expected text has them sorted by key, without spaces,
  // with the quotes escaped and the Chinese character left as plain UTF-8.
  FileMap map{{"b/\"q\".py", "2"}, {"a/中.py", "1"}};
  EXPECT_EQ(file_map_digest(map), base::sha256_hex(R"({"a/中.py":"1","b/\"q\".py":"2"})"));
}

TEST_F(ProjectFilesTest, CopyVerifiesEachFileAgainstTheMap) {
  write_file(root_ / "source" / "a.py", "a");
  write_file(root_ / "source" / "b" / "c.py", "c");
  auto map = snapshot_directory(root_ / "source");
  ASSERT_TRUE(map.has_value());
  ASSERT_TRUE(copy_file_map(root_ / "source", root_ / "copy", *map).has_value());
  EXPECT_EQ(*snapshot_directory(root_ / "copy"), *map);

  // The map still holds the digest of the old content, so the second copy meets a mismatch at this
  // file.
  write_file(root_ / "source" / "b" / "c.py", "edited");
  EXPECT_EQ(copy_file_map(root_ / "source", root_ / "second", *map).error(), kChangedWhileCopyingMessage);
  EXPECT_EQ(read_file(root_ / "second" / "a.py"), "a");  // copied before the change was found
  // Not even the folder is made for the mismatching file, while the files copied earlier are not
  // rolled back.
  EXPECT_FALSE(fs::exists(root_ / "second" / "b"));
}

}  // namespace
}  // namespace kestrova::core::project_files
