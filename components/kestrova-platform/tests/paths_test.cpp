/*
 * Checks link detection, path resolution, disk queries and the choice of the data folder against
 * the real file system and environment. The fixture builds a small tree of folders, files and
 * links anew for each of its tests, and table rows pair an input with the expected answer. Tests
 * that change the current folder or the environment put them back, because both belong to the
 * whole process.
 */
#include "kestrova/platform/paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrova-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // Link checks look at every ancestor, so a link above the temporary folder would turn the rows
    // that expect false into true. Resolved paths are also compared with root_ as a prefix.
    root_ = *canonical_path(pattern);
    fs::create_directories(root_ / "plain" / "sub");
    fs::create_directories(root_ / "real");
    // The target comes first, the new link second: linked points to real.
    fs::create_directory_symlink(root_ / "real", root_ / "linked");
    std::ofstream(root_ / "plain" / "file") << "x";
    fs::create_symlink(root_ / "plain" / "file", root_ / "plain" / "file-link");
  }
  // Removes links themselves without following them, so even the dangling and looping ones made by
  // tests go away.
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST_F(PathsTest, LinksAreFoundOnThePathAndEveryAncestor) {
  struct Case {
    const char* relative;
    bool linked;
  };
  const Case cases[] = {
      {"plain/sub", false},
      {"plain/file", false},
      {"plain/missing/deeper", false},  // missing components are skipped
      {"plain/file/below", false},      // a file as an ancestor counts as missing below it
      {"plain/file-link", true},        // the final component itself
      {"linked", true},
      {"linked/missing/deeper", true},  // a link above components that do not exist yet
  };
  for (const Case& c : cases) {
    auto result = has_link_on_path(root_ / c.relative);
    ASSERT_TRUE(result.has_value()) << c.relative;
    EXPECT_EQ(*result, c.linked) << c.relative;
  }
  // The root has no parent, so the walk upwards has to end here with a plain no.
  EXPECT_FALSE(*has_link_on_path("/"));
}

TEST_F(PathsTest, CanonicalPathResolvesLinksAndRefusesMissingPaths) {
  EXPECT_EQ(*canonical_path(root_ / "linked"), root_ / "real");
  EXPECT_EQ(*canonical_path(root_ / "plain" / ".." / "real"), root_ / "real");
  // Every component must exist here, unlike real_path below, which accepts a missing tail.
  EXPECT_EQ(canonical_path(root_ / "absent").error(), std::errc::no_such_file_or_directory);
}

TEST_F(PathsTest, RealPathFollowsTheLinksAboveWhatDoesNotExistYet) {
  // The target is never created, so the link exists while following it fails.
  fs::create_symlink(root_ / "nowhere", root_ / "plain" / "dangling");
  // The existing front of a path is resolved and the missing rest appended. For
  // linked/data/deeper, linked becomes real, while data and deeper do not exist and stay, giving
  // real/data/deeper. An empty last component, as a trailing slash leaves, is dropped.
  const struct {
    fs::path given;
    fs::path real;
  } cases[] = {
      {root_ / "linked", root_ / "real"},
      {root_ / "linked" / "data" / "deeper", root_ / "real" / "data" / "deeper"},
      {root_ / "linked" / "data" / "", root_ / "real" / "data"},
      {root_ / "plain" / "sub", root_ / "plain" / "sub"},
      // A link that leads nowhere stays in the path, for the link checks below to refuse.
      {root_ / "plain" / "dangling" / "data", root_ / "plain" / "dangling" / "data"},
      // ".." after a missing name takes it back; after an existing one, as the system reads it
      // (through the link); "." goes.
      {root_ / "missing" / ".." / "data", root_ / "data"},
      {root_ / "missing" / "deeper" / ".." / ".." / "linked" / "data", root_ / "real" / "data"},
      {root_ / "plain" / ".." / "data", root_ / "data"},
      {root_ / "linked" / ".." / "data", root_ / "data"},
      {root_ / "plain" / "." / "missing" / "." / "data", root_ / "plain" / "missing" / "data"},
  };
  for (const auto& c : cases) {
    auto real = real_path(c.given);
    ASSERT_TRUE(real) << c.given;
    EXPECT_EQ(*real, c.real) << c.given;
  }
  // A relative path is resolved from the current folder, entered here through a link: data becomes
  // real/data. The old folder is restored before the check, so later tests and the removal of the
  // tree are not affected.
  const fs::path before = fs::current_path();
  fs::current_path(root_ / "linked");
  auto relative = real_path("data");
  fs::current_path(before);
  EXPECT_EQ(*relative, root_ / "real" / "data");
  // A loop of links is the system's failure, not a missing folder.
  fs::create_symlink(root_ / "loop", root_ / "loop");
  // A link to itself can never be resolved, so it gives an error, whereas the dangling link above
  // is kept in the result.
  EXPECT_EQ(real_path(root_ / "loop" / "data").error(), std::errc::too_many_symbolic_link_levels);
}

TEST(RemoteFileSystems, NetworkAndUserSpaceTypesAreNotLocal) {
  // Signed 64-bit values keep the large types positive: 0xFF534D42 is 4283649346, beyond the
  // signed 32-bit limit of 2147483647.
  const std::pair<std::int64_t, bool> cases[] = {
      {0x6969, true},       // NFS
      {0x517B, true},       // SMB
      {0xFF534D42, true},   // CIFS
      {0xFE534D42, true},   // SMB2
      {0x65735546, true},   // FUSE
      {0xEF53, false},      // ext4
      {0x01021994, false},  // tmpfs
      {0x58465342, false},  // XFS
      {0x9123683E, false},  // Btrfs
  };
  // Hex output makes a failing type readable against the table.
  for (auto [type, remote] : cases) EXPECT_EQ(is_remote_file_system_type(type), remote) << std::hex << type;
}

TEST_F(PathsTest, TheTestFolderIsOnALocalDiskWithFreeSpace) {
  EXPECT_TRUE(*is_on_local_disk(root_));
  EXPECT_GT(*free_space(root_), 0u);
  // A missing folder is an error; the space of its existing parent is not reported in its place.
  EXPECT_EQ(free_space(root_ / "absent").error(), std::errc::no_such_file_or_directory);
}

// Remembers one environment variable and puts it back at the end of the scope, also when a failed
// assertion leaves the test early. An empty optional means the variable was not set, which differs
// from being set to an empty string.
class EnvironmentGuard {
 public:
  explicit EnvironmentGuard(const char* name) : name_(name) {
    // Copied into a string, because the pointer from getenv may become invalid once the variable
    // is changed.
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~EnvironmentGuard() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; string literals do.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(LocalAppData, XdgDataHomeWinsWhenAbsoluteElseHome) {
  EnvironmentGuard data_home("XDG_DATA_HOME");
  EnvironmentGuard home("HOME");
  ::setenv("HOME", "/home/researcher", 1);

  ::setenv("XDG_DATA_HOME", "/data/share", 1);
  EXPECT_EQ(*local_app_data_dir(), fs::path("/data/share"));

  ::setenv("XDG_DATA_HOME", "relative/share", 1);
  // A relative value is ignored as if unset, so the answer is built from HOME.
  EXPECT_EQ(*local_app_data_dir(), fs::path("/home/researcher/.local/share"));

  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(*local_app_data_dir(), fs::path("/home/researcher/.local/share"));

  ::unsetenv("HOME");
  // With neither variable usable the call fails rather than inventing a folder.
  EXPECT_FALSE(local_app_data_dir().has_value());
}

}  // namespace
}  // namespace kestrova::platform
