#include "kestrova/install/install_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "kestrova/platform/locks.hpp"

namespace kestrova::install {
namespace {

namespace fs = std::filesystem;

class RuntimeReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kestrova-install-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(RuntimeReferenceTest, DesktopsShareTheLockAndTheSetupProgramIsKeptOut) {
  auto first = install_record::open_runtime_reference(root_, true);
  ASSERT_TRUE(first && *first) << (first ? "" : first.error());
  EXPECT_TRUE(fs::is_regular_file(root_ / "runtime.lock"));
  auto second = install_record::open_runtime_reference(root_, true);
  ASSERT_TRUE(second && *second);
  auto setup = install_record::open_runtime_reference(root_, false);
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error(), kRuntimeInUse);
  first->reset();
  second->reset();
  // Every desktop gone: the setup program takes it, and then no desktop may.
  auto exclusive = install_record::open_runtime_reference(root_, false);
  ASSERT_TRUE(exclusive && *exclusive);
  auto desktop = install_record::open_runtime_reference(root_, true);
  ASSERT_FALSE(desktop);
  EXPECT_EQ(desktop.error(), kRuntimeInUse);
}

TEST_F(RuntimeReferenceTest, MissingRootGivesNoReference) {
  auto reference = install_record::open_runtime_reference(root_ / "missing", true);
  ASSERT_TRUE(reference);
  EXPECT_FALSE(reference->has_value());
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(RuntimeReferenceTest, UnfinishedSetupWorkIsRefusedOnlyWithTheCheckAndTheLockIsReleased) {
  for (const char* marker : {"setup.json", "removal.json"}) {
    std::ofstream(root_ / marker) << "{}";
    auto desktop = install_record::open_runtime_reference(root_, true);
    ASSERT_FALSE(desktop) << marker;
    EXPECT_EQ(desktop.error(), kSetupUnfinished);
    auto setup = install_record::open_runtime_reference(root_, false);
    EXPECT_TRUE(setup && *setup) << marker << ": the refused desktop kept its lock";
    fs::remove(root_ / marker);
  }
}

TEST_F(RuntimeReferenceTest, AFolderInPlaceOfTheLockFileGivesItsDescription) {
  fs::create_directories(root_ / "runtime.lock");
  auto reference = install_record::open_runtime_reference(root_, true);
  ASSERT_FALSE(reference);
  EXPECT_FALSE(reference.error().empty());
}

TEST(InstallationRecord, ValidationSaysItIsNotAvailableYet) {
  auto record = install_record::validate_installation(fs::temp_directory_path(), "kestrova");
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(), kInstallationCheckUnavailable);
}

}  // namespace
}  // namespace kestrova::install
