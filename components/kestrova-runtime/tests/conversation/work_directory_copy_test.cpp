// Copying a thread's working folder on real files: the limits, links and the
// refusals of the copy.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "../profiles/profiles_testing.hpp"
#include "kestrova/runtime/conversation/thread_forks.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using thread_forks::CopyCounters;

// Both folders exist before each test, because the copy fills a destination root that is already
// there. Everything lies below one temporary folder.
class WorkDirectoryCopy : public ::testing::Test {
 protected:
  fs::path source() const { return dir.path() / "source"; }
  fs::path destination() const { return dir.path() / "destination"; }
  void SetUp() override {
    fs::create_directories(source());
    fs::create_directories(destination());
  }
  // Each call starts with new counters, so an earlier copy in the same test cannot use up the
  // limits. Tests that check the counts pass their own.
  TextResult<> copy() {
    CopyCounters counters;
    return thread_forks::copy_work_directory(source(), destination(), counters);
  }
  // A sparse file of `size` bytes with a marker at its start.
  static void sparse_file(const fs::path& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "head", 4), 4);
    // Growing the file by ftruncate writes no data, so a file of 256 MiB costs next to no disk
    // space where the file system supports holes.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  // A file that cannot be opened reads as an empty string, so compare the result with text that is
  // not empty.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  profiles_testing::TempDir dir;
};

TEST_F(WorkDirectoryCopy, TheTreeArrivesByteForByteWithItsHoles) {
  fs::create_directories(source() / "a" / "b");
  fs::create_directories(source() / "empty");
  std::ofstream(source() / "top.txt") << "顶层";
  // The explicit length is needed: the literal starts with a zero byte and would otherwise give an
  // empty string.
  std::ofstream(source() / "a" / "b" / "deep.bin", std::ios::binary) << std::string("\0\1\2x", 4);
  sparse_file(source() / "a" / "sparse", 8 << 20);
  ASSERT_TRUE(copy());
  EXPECT_EQ(read(destination() / "top.txt"), "顶层");
  EXPECT_EQ(read(destination() / "a" / "b" / "deep.bin"), std::string("\0\1\2x", 4));
  EXPECT_TRUE(fs::is_directory(destination() / "empty"));
  EXPECT_EQ(fs::file_size(destination() / "a" / "sparse"), 8u << 20);
  struct stat copied {};
  ASSERT_EQ(::stat((destination() / "a" / "sparse").c_str(), &copied), 0);
  // st_blocks counts units of 512 bytes. The file is 8 MiB long, so less than 1 MiB on disk proves
  // the hole survived, with room for the file system's block size.
  EXPECT_LT(copied.st_blocks * 512, 1 << 20) << "the hole was written out";
  std::string head(4, '\0');
  std::ifstream(destination() / "a" / "sparse", std::ios::binary).read(head.data(), 4);
  EXPECT_EQ(head, "head");

  // An empty source copies nothing and succeeds.
  fs::remove_all(source());
  fs::create_directories(source());
  fs::remove_all(destination());
  fs::create_directories(destination());
  ASSERT_TRUE(copy());
  EXPECT_TRUE(fs::is_empty(destination()));
}

TEST_F(WorkDirectoryCopy, TenThousandEntriesPassAndOneMoreFails) {
  // 99 folders of 100 files and one file at the top: 10000 entries.
  for (int d = 0; d < 99; ++d) {
    const fs::path folder = source() / ("d" + std::to_string(d));
    fs::create_directory(folder);
    for (int f = 0; f < 100; ++f) std::ofstream(folder / std::to_string(f));
  }
  // 99 folders, 99 * 100 = 9900 files and this one make 10000, so folders count as entries too.
  std::ofstream(source() / "top");
  CopyCounters counters;
  ASSERT_TRUE(thread_forks::copy_work_directory(source(), destination(), counters));
  EXPECT_EQ(counters.entries, 10000u);
  // All files are empty, so only the limit on entries is in play.
  EXPECT_EQ(counters.bytes, 0u);

  std::ofstream(source() / "one-more");
  // The first copy left its folders here, and an existing folder is refused with another error.
  // The destination must be emptied to reach the limit.
  fs::remove_all(destination());
  fs::create_directories(destination());
  EXPECT_EQ(copy().error(), "工作目录超过副本上限（10000 项或 512 MB）");
}

TEST_F(WorkDirectoryCopy, FiveHundredTwelveMebibytesPassAndOneByteMoreFails) {
  fs::create_directories(source() / "folder");
  // 268435456 bytes are 256 MiB, and two such files make 536870912. Holes count by file length,
  // and the sum runs over the whole tree, as one file lies in a folder and the other at the top.
  sparse_file(source() / "folder" / "half", 268435456);
  sparse_file(source() / "rest", 268435456);
  CopyCounters counters;
  ASSERT_TRUE(thread_forks::copy_work_directory(source(), destination(), counters));
  EXPECT_EQ(counters.bytes, 536870912u);

  // This brings the total to 536870913 bytes, one above the limit.
  std::ofstream(source() / "byte") << "x";
  fs::remove_all(destination());
  fs::create_directories(destination());
  EXPECT_EQ(copy().error(), "工作目录超过副本上限（10000 项或 512 MB）");
}

TEST_F(WorkDirectoryCopy, ALinkDeepInTheTreeFailsBeforeAnythingBelowItIsRead) {
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside / "secret");
  std::ofstream(outside / "secret" / "key") << "sk-outside";
  fs::create_directories(source() / "a" / "b");
  // The link sits two real folders down, so the walk has to check every level and not just the
  // top.
  fs::create_directory_symlink(outside / "secret", source() / "a" / "b" / "link");
  EXPECT_EQ(copy().error(), "工作目录包含链接，无法安全创建副本");
  // Neither the link itself nor the file behind it may turn up in the destination.
  EXPECT_FALSE(fs::exists(destination() / "a" / "b" / "link"));
  EXPECT_FALSE(fs::exists(destination() / "a" / "b" / "key"));

  // A link to a file is refused the same way.
  fs::remove(source() / "a" / "b" / "link");
  fs::create_symlink(outside / "secret" / "key", source() / "a" / "file-link");
  fs::remove_all(destination());
  fs::create_directories(destination());
  EXPECT_EQ(copy().error(), "工作目录包含链接，无法安全创建副本");
}

TEST_F(WorkDirectoryCopy, ExistingFoldersMissingSourcesAndOddEntriesAreRefused) {
  fs::create_directories(source() / "sub");
  fs::create_directories(destination() / "sub");
  // The copy does not merge: a folder that already exists in the destination ends it.
  EXPECT_EQ(copy().error(), "无法复制目录");

  CopyCounters counters;
  EXPECT_EQ(thread_forks::copy_work_directory(dir.path() / "missing", destination(), counters).error(),
            "原会话工作目录不存在");
  std::ofstream(dir.path() / "plain-file");
  // A source that exists but is no folder has its own text, apart from the one for a missing
  // source.
  EXPECT_EQ(thread_forks::copy_work_directory(dir.path() / "plain-file", destination(), counters).error(),
            "无法读取原工作目录");

  // A named pipe is no file to copy (and must not block the copy).
  fs::remove_all(source() / "sub");
  // The folder goes on both sides, so that the pipe is the only thing left to refuse.
  fs::remove_all(destination() / "sub");
  // A plain open of a pipe for reading waits until a writer comes, and none does here.
  ASSERT_EQ(::mkfifo((source() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(copy().error(), "无法复制工作文件");
}

}  // namespace
}  // namespace kestrova::runtime
