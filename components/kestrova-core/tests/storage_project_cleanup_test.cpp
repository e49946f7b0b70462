/*
 * Checks deletion confined to a root folder. Each test starts with a tree inside root and a
 * sibling beside it, calls recycle_path, and looks at what survived; links are tried both inside
 * the deleted tree and on the way to it.
 */
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_cleanup.hpp"
#include "storage_testing.hpp"

namespace kestrova::core::project_cleanup {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class RecycleTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    root = root_ / "research";
    write_file(root / "work" / "a" / "b.py", "x");
    write_file(root_ / "sibling" / "kept.txt", "x");
  }
  // The boundary given to recycle_path, not the fixture's root_, which lies one level above.
  fs::path root;
};

TEST_F(RecycleTest, DeletesATreeStrictlyInsideTheRoot) {
  ASSERT_TRUE(recycle_path(root, root / "work").has_value());
  EXPECT_FALSE(fs::exists(root / "work"));
  EXPECT_TRUE(fs::exists(root));
  EXPECT_TRUE(recycle_path(root, root / "work").has_value());  // missing: done
}

TEST_F(RecycleTest, RefusesTheRootItselfAndAnythingOutsideIt) {
  for (const fs::path& target : {root, root / "work" / "..", root_ / "sibling", root_, fs::path(root.string() + "x")}) {
    // The neighbour must exist, because a missing target could pass as already deleted. Its name
    // begins with root's full text, which catches a plain prefix comparison.
    fs::create_directories(root.string() + "x");
    EXPECT_EQ(recycle_path(root, target).error(), kOutsideRootMessage) << target;
  }
  EXPECT_TRUE(fs::exists(root / "work" / "a" / "b.py"));
  EXPECT_TRUE(fs::exists(root_ / "sibling" / "kept.txt"));
}

TEST_F(RecycleTest, ALinkInsideTheTreeGoesAsItselfButALinkOnTheWayIsRefused) {
  fs::create_directory_symlink(root_ / "sibling", root / "work" / "a" / "out");
  fs::create_symlink(root_ / "sibling" / "kept.txt", root / "work" / "kept-link");
  ASSERT_TRUE(recycle_path(root, root / "work").has_value());
  // symlink_status does not follow links, so a leftover dangling link would be noticed too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "work")));
  EXPECT_TRUE(fs::exists(root_ / "sibling" / "kept.txt"));

  fs::create_directories(root / "real" / "inner");
  fs::create_directory_symlink(root / "real", root / "shortcut");
  // A link is refused as the target itself, and below as a parent of the target.
  EXPECT_EQ(recycle_path(root, root / "shortcut").error(), kLinkRefusedMessage);
  EXPECT_EQ(recycle_path(root, root / "shortcut" / "inner").error(), kLinkRefusedMessage);
  EXPECT_TRUE(fs::exists(root / "real" / "inner"));
  EXPECT_EQ(reject_linked_tree(root).error(), kLinkRefusedMessage);
  EXPECT_TRUE(reject_linked_tree(root_ / "sibling").has_value());
}

}  // namespace
}  // namespace kestrova::core::project_cleanup
