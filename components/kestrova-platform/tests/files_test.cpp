/*
 * Checks the file operations against a real file system: the ways to open or create a file,
 * replacement by rename, copying and removal. Each test works in a fresh folder under /tmp that
 * the fixture makes and removes, so tests share no entries. Errors are compared as well as
 * success, since callers such as the registry decide by the error code.
 */
#include "kestrova/platform/files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "kestrova/platform/paths.hpp"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a modifiable
    // array.
    char pattern[] = "/tmp/kestrova-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = *canonical_path(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path root_;
};

TEST_F(FilesTest, CreateNewRefusesAnyExistingEntryIncludingALink) {
  ASSERT_TRUE(File::create_new(root_ / "a").has_value());
  EXPECT_EQ(File::create_new(root_ / "a").error(), std::errc::file_exists);

  // The link dangles: an open that followed it would succeed and create missing-target, so both
  // the refusal and the target's absence are checked.
  fs::create_symlink(root_ / "missing-target", root_ / "link");
  EXPECT_EQ(File::create_new(root_ / "link").error(), std::errc::file_exists);
  EXPECT_FALSE(fs::exists(root_ / "missing-target"));
}

// The file is written and flushed, and its folder never shows it; a file or a missing folder is
// no place for one.
TEST_F(FilesTest, AnUnnamedFileLeavesNoEntry) {
  auto file = File::create_unnamed(root_);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_TRUE(file->write_all("probe"));
  EXPECT_TRUE(file->sync());
  EXPECT_TRUE(fs::is_empty(root_));
  file->close();
  EXPECT_TRUE(fs::is_empty(root_));
  ASSERT_TRUE(File::create_new(root_ / "a-file"));
  for (const fs::path& place : {root_ / "a-file", root_ / "missing"}) {
    auto refused = File::create_unnamed(place);
    ASSERT_FALSE(refused) << place;
    // An unsuitable place must give a different error from the one that says unnamed files are not
    // supported.
    EXPECT_NE(refused.error(), std::errc::operation_not_supported) << place;
  }
}

TEST_F(FilesTest, WriteSyncRenameReplacesTheTargetWhole) {
  // The old text is longer than the new, so writing over it in place would leave a visible tail.
  std::ofstream(root_ / "target") << "old content that is longer";
  auto file = File::create_new(root_ / "next");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write_all("new").has_value());
  ASSERT_TRUE(file->sync().has_value());
  ASSERT_TRUE(rename_replacing(root_ / "next", root_ / "target").has_value());
  ASSERT_TRUE(sync_directory(root_).has_value());
  EXPECT_EQ(read(root_ / "target"), "new");
  EXPECT_FALSE(fs::exists(root_ / "next"));
}

TEST_F(FilesTest, RenameOverAFolderFailsAndKeepsBoth) {
  // The inner folder makes the target non-empty and shows afterwards that nothing in it was lost.
  fs::create_directories(root_ / "folder" / "inside");
  std::ofstream(root_ / "file") << "x";
  auto renamed = rename_replacing(root_ / "file", root_ / "folder");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error(), std::errc::is_a_directory);
  EXPECT_TRUE(fs::exists(root_ / "file"));
  EXPECT_TRUE(fs::exists(root_ / "folder" / "inside"));
}

TEST_F(FilesTest, OpenOrCreateNeverTruncatesAndReadsToTheEnd) {
  std::ofstream(root_ / "kept") << "content";
  auto file = File::open_or_create(root_ / "kept");
  ASSERT_TRUE(file.has_value());
  // "content" has 7 bytes; an open that truncated would report 0.
  EXPECT_EQ(*file->size(), 7u);
  EXPECT_EQ(*file->read_to_end(), "content");

  auto missing = File::open_read(root_ / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST_F(FilesTest, DescriptorsAreClosedOnExec) {
  auto file = File::open_or_create(root_ / "f");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(::fcntl(file->descriptor(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(FilesTest, CopyContentsCopiesFromThePositionOnAlsoOutOfAPipe) {
  std::string content;
  // Running numbers make a lost, repeated or swapped block show in the comparison, and 300000
  // bytes take more than one 64 KiB buffer.
  for (int i = 0; content.size() < 300000; ++i) content += std::to_string(i) + ",";
  std::ofstream(root_ / "source", std::ios::binary) << content;
  auto source = File::open_read(root_ / "source");
  auto target = File::create_new(root_ / "target");
  ASSERT_TRUE(source && target);
  // The content begins "0,1,2,3,4", so a copy from offset 7 starts with ",4" and lands behind
  // "head:", at the target's own position.
  ASSERT_TRUE(source->seek(7));
  ASSERT_TRUE(target->write_all("head:"));
  ASSERT_TRUE(copy_contents(*source, *target));
  EXPECT_EQ(read(root_ / "target"), "head:" + content.substr(7));

  // A pipe cannot be copied inside the kernel; its bytes go through the buffer.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  // Opening a pipe blocks until its other end is opened too, so the writer needs its own thread.
  // Its file closes when the lambda ends, which gives the reader its end of file.
  std::thread writer([&] {
    auto end = File::create_or_truncate(root_ / "pipe");
    if (end) (void)end->write_all(content);
  });
  auto pipe = File::open_read(root_ / "pipe");
  auto copy = File::create_new(root_ / "copy");
  ASSERT_TRUE(pipe && copy);
  EXPECT_TRUE(copy_contents(*pipe, *copy));
  writer.join();
  EXPECT_EQ(read(root_ / "copy"), content);
}

// Only a regular file opens, tested on the open file: a pipe without a writer
// is refused at once instead of blocking, and a file replaced after the open
// is still the one read.
TEST_F(FilesTest, OpenRegularTakesOnlyARegularFile) {
  std::ofstream(root_ / "table.csv") << "old";
  fs::create_symlink(root_ / "table.csv", root_ / "link");
  fs::create_directory(root_ / "folder");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::error_code error;  // none: opens
  };
  // These codes are compared with their category, unlike the std::errc comparisons elsewhere, so
  // "absent" names the system category while the two refusals of the type use the generic one.
  const Case cases[] = {
      {"table.csv", {}},
      {"link", {}},
      {"folder", std::make_error_code(std::errc::is_a_directory)},
      {"pipe", std::make_error_code(std::errc::invalid_argument)},
      {"absent", std::error_code(ENOENT, std::system_category())},
  };
  for (const auto& c : cases) {
    auto opened = File::open_regular(root_ / c.name);
    // A default error_code holds 0 and tests false, which marks the cases that must open.
    if (!c.error) {
      EXPECT_TRUE(opened) << c.name;
    } else {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error(), c.error) << c.name;
    }
  }
  auto opened = File::open_regular(root_ / "table.csv");
  ASSERT_TRUE(opened);
  // The rename gives the name to another file, but the open descriptor stays with the first, so
  // "old" is still read.
  std::ofstream(root_ / "other.csv") << "replacement";
  ASSERT_TRUE(rename_replacing(root_ / "other.csv", root_ / "table.csv"));
  EXPECT_EQ(opened->read_to_end().value(), "old");
}

TEST_F(FilesTest, RemoveEntryIgnoresAMissingEntry) {
  std::ofstream(root_ / "f") << "x";
  EXPECT_TRUE(remove_entry(root_ / "f").has_value());
  EXPECT_FALSE(fs::exists(root_ / "f"));
  // The second removal finds nothing and still succeeds, so callers need not check for existence
  // first.
  EXPECT_TRUE(remove_entry(root_ / "f").has_value());
}

}  // namespace
}  // namespace kestrova::platform
