/*
 * Tests the install record on disk and the runtime lock that keeps desktops and the setup program
 * apart. The record tests damage or move one thing in a real installation and then read it with
 * read_install_record, or with open_installation, which also hashes the main program. The lock
 * tests need several processes, so RuntimeLockHolder takes locks in children while the test
 * process asks for its own. Shared locks stand for desktops, the exclusive one for the setup
 * program.
 */
#include "kestrova/install/install_record.hpp"

#include <gtest/gtest.h>

#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/storage_identity.hpp"
#include "kestrova/test_support/installed_copy.hpp"
#include "forked_holder.hpp"

namespace kestrova::install::install_record {
namespace {

namespace fs = std::filesystem;
using test_support::TemporaryFolder;
using test_support::write_file;

constexpr std::string_view kInstance = "fixture-record";

// A runtime lock held by a child process of its own, from before the constructor returns until the
// object goes (or the child is killed).
class RuntimeLockHolder : public install_testing::ForkedHolder {
 public:
  RuntimeLockHolder(const fs::path& application, LockMode mode)
      : ForkedHolder([&] {
          // Static, because the lock has to outlive this function: a local one would be released
          // on return, before the parent could test against it. Each child is a process of its own
          // and so initialises its own copy.
          static auto lock = acquire_runtime_lock(application, mode);
          // Two questions in one: the call may fail, or it may succeed without a lock, as it does
          // where there is no config folder. Neither counts as held.
          return lock && *lock;
        }) {}
};

class InstallRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    copy_ = test_support::install_with_writers(test_support::setup_package_v1(std::string(kInstance)),
                                               folder_ / "Program", folder_ / "data");
  }
  void rewrite(const installation::Record& record) {
    // A failed ASSERT in a helper leaves the helper only; the calling test is marked as failed but
    // runs on.
    ASSERT_TRUE(write_install_record(copy_.program / kInstallRecordFile, record));
  }

  TemporaryFolder folder_;
  test_support::InstalledCopy copy_;
};

TEST_F(InstallRecordTest, AnInstallationOpensOnlyAsItWasRecorded) {
  auto opened = open_installation(copy_.program, kInstance);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, copy_.record);
  // The record holds the path without the separator, so the comparison cannot be one of plain
  // text.
  EXPECT_TRUE(open_installation(copy_.program.string() + "/", kInstance)) << "a trailing separator is the same folder";

  struct Case {
    const char* name;
    std::function<void(installation::Record&)> change;
    std::string instance;
    std::string expected;
  };
  // Each record is well-formed JSON and fails on its content. The second case changes nothing in
  // the record and asks for another instance instead. The last one shows that the text of the
  // package check comes through as it is and is not replaced by a general one.
  const std::vector<Case> cases = {
      {"schema 2", [](auto& r) { r.schema = 2; }, std::string(kInstance), std::string(kInstallIdentityMismatch)},
      {"another instance", [](auto&) {}, "fixture-other", std::string(kInstallIdentityMismatch)},
      {"no UUID", [](auto& r) { r.install_id = "install-1"; }, std::string(kInstance),
       std::string(kInstallIdentityMismatch)},
      {"another program folder", [&](auto& r) { r.program = (folder_ / "elsewhere").string(); }, std::string(kInstance),
       std::string(kInstallIdentityMismatch)},
      {"another data root id", [](auto& r) { r.application_id = "0b8a3c1e-4f2d-4c6b-9a1e-2d3f4a5b6c7d"; },
       std::string(kInstance), std::string(kApplicationIdentityMismatch)},
      {"a package that fails its check", [](auto& r) { r.package.version = "v1"; }, std::string(kInstance),
       std::string(kPackageVersionInvalid)},
  };
  for (const Case& c : cases) {
    // Starts from the good record each time, since the file on disk still holds the change of the
    // case before.
    installation::Record record = copy_.record;
    c.change(record);
    rewrite(record);
    auto read = read_install_record(copy_.program, c.instance);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.expected) << c.name;
  }
  // Valid JSON without the fields is damage, a different answer from a record whose values do not
  // fit.
  write_file(copy_.program / kInstallRecordFile, "{}");
  EXPECT_EQ(read_install_record(copy_.program, kInstance).error(), kInstallRecordDamaged);
  fs::remove(copy_.program / kInstallRecordFile);
  // The operating system's own error 2, in words: the file or folder cannot be found. A missing
  // record is not reported as a damaged one.
  EXPECT_EQ(open_installation(copy_.program, kInstance).error(), "系统找不到指定的文件或文件夹 (os error 2)");
}

// The file system tells letter case apart: a record copied into "program" from "Program" is not
// that folder's own, and an uninstall there would work on the folder it names.
TEST_F(InstallRecordTest, ARecordCopiedIntoAFolderOfOtherLetterCaseIsForeign) {
  fs::copy(copy_.program, folder_ / "program", fs::copy_options::recursive);
  auto copied = read_install_record(folder_ / "program", kInstance);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), kInstallIdentityMismatch);
  EXPECT_TRUE(read_install_record(copy_.program, kInstance));
}

TEST_F(InstallRecordTest, OnlyTheMainProgramIsHashed) {
  const fs::path program = copy_.program / "kestrova-desktop";
  const std::string original = *test_support::read_file(program);
  std::string bytes = original;
  // One flipped bit and the same length, so comparing sizes would not notice it; the digest has
  // to.
  bytes[bytes.size() - 2] ^= 1;
  write_file(program, bytes);
  auto opened = open_installation(copy_.program, kInstance);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kMainProgramMismatch);
  EXPECT_TRUE(read_install_record(copy_.program, kInstance)) << "reading alone does not hash";

  // The main program must be whole again, or the next check would fail for the old reason.
  write_file(program, original);
  write_file(copy_.program / "resources" / "app.txt", "changed by the user");
  EXPECT_TRUE(open_installation(copy_.program, kInstance)) << "other files of the package do not count";
}

TEST_F(InstallRecordTest, TheShortcutChoiceIsWrittenInOneRename) {
  installation::Record record = copy_.record;
  record.desktop_shortcut = true;
  rewrite(record);
  EXPECT_EQ(read_install_record(copy_.program, kInstance)->desktop_shortcut, true);
  // The write does not create a missing parent: it fails and leaves the disk as it was.
  auto no_parent = write_install_record(folder_ / "missing" / kInstallRecordFile, record);
  ASSERT_FALSE(no_parent);
  EXPECT_FALSE(fs::exists(folder_ / "missing"));
  // Covers the finished writes into this folder: their temporary file must have been renamed, not
  // left beside the record.
  for (const auto& entry : fs::directory_iterator(copy_.program)) {
    EXPECT_FALSE(core::is_leftover_temporary_name(entry.path().filename().string())) << entry.path();
  }
}

TEST_F(InstallRecordTest, DesktopsShareTheLockAndKeepTheSetupProgramOut) {
  const fs::path application = copy_.application;
  RuntimeLockHolder first(application, LockMode::shared);
  RuntimeLockHolder second(application, LockMode::shared);
  ASSERT_TRUE(first.held());
  ASSERT_TRUE(second.held()) << "shared beside shared";
  // Asked for in the test process while two children hold the shared lock, so the conflict is
  // between processes.
  auto setup = acquire_runtime_lock(application, LockMode::exclusive);
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error(), kRuntimeInUse);
  first.kill_hard();
  EXPECT_FALSE(acquire_runtime_lock(application, LockMode::exclusive)) << "the second desktop still holds it";
  second.kill_hard();
  // Stays in scope to the end of the test, which is what refuses the new child below.
  auto free = acquire_runtime_lock(application, LockMode::exclusive);
  ASSERT_TRUE(free && *free) << "a killed holder leaves no lock";
  EXPECT_FALSE(RuntimeLockHolder(application, LockMode::shared).held()) << "the setup program keeps desktops out";
  // Releasing a lock does not delete its file; the file alone says nothing about whether someone
  // holds it.
  EXPECT_TRUE(fs::is_regular_file(application / "config" / "runtime.lock"));
}

TEST_F(InstallRecordTest, UnfinishedWorkKeepsDesktopsOutButNotTheSetupProgram) {
  const fs::path config = copy_.application / "config";
  // Either marker is enough by itself. The one just tested is removed at the end of the round, so
  // the next is seen alone.
  for (const char* marker : {"setup.json", "removal.json"}) {
    write_file(config / marker, "\"/somewhere\"");
    auto desktop = acquire_runtime_lock(copy_.application, LockMode::shared);
    ASSERT_FALSE(desktop) << marker;
    EXPECT_EQ(desktop.error(), kSetupUnfinished);
    // desktop is still in scope here. If the refusal had kept its shared lock, this exclusive one
    // in the child could not be had.
    RuntimeLockHolder setup(copy_.application, LockMode::exclusive);
    EXPECT_TRUE(setup.held()) << marker << ": the refused desktop kept its lock";
    fs::remove(config / marker);
  }
}

TEST_F(InstallRecordTest, TheLockFileMustBeAPlainFileInAnExistingConfigFolder) {
  for (LockMode mode : {LockMode::shared, LockMode::exclusive}) {
    auto none = acquire_runtime_lock(folder_ / "no-config", mode);
    // No config folder means nothing to lock: the call succeeds with an empty result, in both
    // modes, and creates nothing. Callers have to look at both levels.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  EXPECT_FALSE(fs::exists(folder_ / "no-config"));

  const fs::path lock = copy_.application / "config" / "runtime.lock";
  write_file(folder_ / "elsewhere.lock", "");
  // The link's target is a plain, usable file, so the refusal is for the link itself.
  // create_symlink would throw if the name were taken, so the installation has no lock file yet.
  fs::create_symlink(folder_ / "elsewhere.lock", lock);
  auto linked = acquire_runtime_lock(copy_.application, LockMode::exclusive);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), core::kLinkRefusedMessage);
  // Removes the link and not its target, which frees the name for the folder of the next check.
  fs::remove(lock);
  fs::create_directories(lock);
  auto folder = acquire_runtime_lock(copy_.application, LockMode::shared);
  ASSERT_FALSE(folder);
  // Error 21 of the operating system, in words: the target is a folder.
  EXPECT_EQ(folder.error(), "目标是一个文件夹 (os error 21)");
}

}  // namespace
}  // namespace kestrova::install::install_record
