// Whole files read through descriptors no child inherits, up to a limit, and appended to.

#include "kestrova/platform/whole_files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;

TEST(WholeFiles, AreReadUpToALimitAndAppendedTo) {
  char pattern[] = "/tmp/kestrova-whole-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  const fs::path log = root / "log";
  ASSERT_TRUE(append_file(log, "one\n"));
  ASSERT_TRUE(append_file(log, "two\n"));
  EXPECT_EQ(read_file(log).value_or("?"), "one\ntwo\n");
  EXPECT_EQ(read_file(log, 5).value_or("?"), "one\nt");
  EXPECT_EQ(read_file(log, 0).value_or("?"), "");
  EXPECT_EQ(read_file(root / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(root).error(), std::errc::is_a_directory);
  auto file = File::open_read(log);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->seek(4));
  EXPECT_EQ(read_from(*file).value_or("?"), "two\n");
  fs::remove_all(root);
}

}  // namespace
}  // namespace kestrova::platform
