/*
 * Checks what opening a Store does to the disk and which failures it reports. An open creates the
 * profile folder, takes the lock file beside the database, brings the schema up to date and then
 * makes the attachments folder. The tests follow that order and check that the lock is free again
 * after a store is destroyed, its process is killed or an open fails. Each test works in its own
 * temporary folder, and the two helpers below compare the error of a refused open.
 */
#include <kestrova/core/lib.hpp>
#include <kestrova/core/migrations.hpp>

#include "store_fixtures.hpp"
#include "test_database.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <spawn.h>

// This must stand outside the namespaces, or it would declare a different variable inside them.
extern char** environ;

namespace kestrova::core {
namespace {

using testing::ok;

// A failed ASSERT leaves just this helper, and the calling test continues. The text compared is
// the bare message, without words for the kind.
void expect_message(const StoreResult<Store>& opened, std::string_view text) {
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), StoreError::Kind::Message);
  EXPECT_EQ(opened.error().text(), text);
}

// Just the kind is compared, because the rest of the text comes from the operating system.
void expect_io(const StoreResult<Store>& opened) {
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), StoreError::Kind::Io) << opened.error().display();
}

// The members are initialised in the order they are declared, and each path is built from an
// earlier one, so the order must stay. The profile folder is not created here; a test that needs
// it before the open makes it.
class StoreOpenTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::filesystem::path profile = dir.path() / "profiles" / "guest";
  std::filesystem::path database = profile / "client.sqlite";
  std::filesystem::path lock_path = profile / "client.lock";
};

TEST_F(StoreOpenTest, AFreshPathGetsItsFolderLockFileAndAttachmentsAndIsSetUp) {
  auto store = ok(Store::open(database));
  EXPECT_TRUE(std::filesystem::is_regular_file(database));
  EXPECT_TRUE(std::filesystem::is_regular_file(lock_path));
  EXPECT_TRUE(std::filesystem::is_directory(profile / "attachments"));
  EXPECT_EQ(store.attachments_dir(), profile / "attachments");

  // Foreign keys, the busy timeout and the synchronous level belong to a connection and not to the
  // database file, so they have to be read through the store's own connection.
  Connection& db = store.connection();
  EXPECT_EQ(ok(schema_version(db)), kSchemaVersion);
  EXPECT_EQ(testing::query_text(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(testing::query_int(db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(testing::query_int(db, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(testing::query_int(db, "PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(testing::query_text(db, "SELECT name FROM workspaces WHERE is_default=1"), "我的研究");
}

TEST_F(StoreOpenTest, ASecondOpenInThisProcessIsRefusedUntilTheFirstIsDropped) {
  {
    auto first = ok(Store::open(database));
    // The lock must also conflict between two handles of the same process, which classic POSIX
    // record locks would not do.
    expect_message(Store::open(database), kStoreInUseMessage);
    EXPECT_FALSE(testing::lock_is_free(lock_path));
  }
  EXPECT_TRUE(testing::lock_is_free(lock_path));
  EXPECT_TRUE(Store::open(database).has_value());
}

TEST_F(StoreOpenTest, AnOpenFromAnotherProcessIsRefusedUntilThatProcessDies) {
  {
    // The child's store lives until the child is killed.
    testing::KilledChild holder([&] { new Store(ok(Store::open(database))); });
    ASSERT_TRUE(holder.worked());
    // At the end of this block the holder is killed with SIGKILL and waited for. No destructor of
    // its store runs, so the system alone lets go of the lock.
    expect_message(Store::open(database), kStoreInUseMessage);
  }
  EXPECT_TRUE(Store::open(database).has_value());
}

TEST_F(StoreOpenTest, AChildStartedWhileOpenDoesNotKeepTheDatabaseLocked) {
  pid_t child = -1;
  {
    auto store = ok(Store::open(database));
    // A plain spawn closes only the descriptors marked close-on-exec.
    const char* argv[] = {"sleep", "30", nullptr};
    // This has to be an ASSERT: after a failed spawn `child` could still be -1, and kill(-1,
    // SIGKILL) would hit every process this one may signal.
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
  }
  // The reopen has to come while the sleep still runs. Killing the child first would close any
  // descriptor it had inherited and hide a lock kept alive through it.
  auto reopened = Store::open(database);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(reopened.has_value()) << reopened.error().display();
}

TEST_F(StoreOpenTest, ReopeningACurrentDatabaseMakesNoBackupCopy) {
  // The store returned here is destroyed at the end of the statement, which frees the lock for the
  // next open.
  ok(Store::open(database));
  ok(Store::open(database));
  for (const auto& entry : std::filesystem::directory_iterator(profile)) {
    EXPECT_EQ(entry.path().filename().string().find("before-v"), std::string::npos)
        << entry.path();
  }
}

TEST_F(StoreOpenTest, ANewerDatabaseIsRefusedUntouchedAndTheLockIsReleased) {
  ok(Store::open(database));
  std::vector<std::string> before;
  {
    auto db = testing::open_database(database);
    ok(db.execute_batch("PRAGMA user_version=30;"));
    // The listing is taken after the version change, so any difference found later comes from the
    // refused open.
    before = testing::schema_listing(db);
  }
  expect_message(Store::open(database), kNewerDatabaseMessage);
  EXPECT_TRUE(testing::lock_is_free(lock_path));
  auto db = testing::open_database(database);
  EXPECT_EQ(testing::listing_difference(before, testing::schema_listing(db)), "");
  EXPECT_EQ(ok(schema_version(db)), 30);
}

TEST_F(StoreOpenTest, AnAttachmentsFileFailsAfterTheMigrationCommittedAndReleasesTheLock) {
  std::filesystem::create_directories(profile);
  std::ofstream(profile / "attachments") << "not a folder";
  expect_io(Store::open(database));
  EXPECT_TRUE(testing::lock_is_free(lock_path));
  auto db = testing::open_database(database);
  // The attachments folder is made last, so the failed open leaves a fully migrated database
  // behind.
  EXPECT_EQ(ok(schema_version(db)), kSchemaVersion);
}

TEST_F(StoreOpenTest, ABareFileNameOpensInTheWorkingFolder) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::create_directories(profile);
  std::filesystem::current_path(profile);
  auto store = Store::open("client.sqlite");
  // The working folder belongs to the whole process, so it is restored before the first ASSERT can
  // leave the test.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(store.has_value()) << store.error().display();
  // A bare name has no parent folder, so the attachments path stays relative and depends on the
  // working folder at the time of use.
  EXPECT_EQ(store->attachments_dir(), std::filesystem::path("attachments"));
  EXPECT_TRUE(std::filesystem::is_regular_file(database));
  EXPECT_TRUE(std::filesystem::is_regular_file(lock_path));
  EXPECT_TRUE(std::filesystem::is_directory(profile / "attachments"));
}

TEST_F(StoreOpenTest, PathsThatCannotHoldTheFilesFailBeforeTheDatabaseIsTouched) {
  // A file where the profile folder should be.
  std::filesystem::create_directories(dir.path() / "profiles");
  std::ofstream(profile) << "";
  expect_io(Store::open(database));
  // The file has to go, because the next step needs a folder at this path.
  std::filesystem::remove(profile);

  // A folder where the lock file should be.
  std::filesystem::create_directories(lock_path);
  expect_io(Store::open(database));
  // The lock comes before the database, so a lock that cannot be taken leaves no database file.
  EXPECT_FALSE(std::filesystem::exists(database));
  std::filesystem::remove(lock_path);

  // A path that names no file.
  expect_message(Store::open(profile.string() + "/"), kInvalidProfileFolderMessage);
  expect_message(Store::open("/"), kInvalidProfileFolderMessage);
}

}  // namespace
}  // namespace kestrova::core
