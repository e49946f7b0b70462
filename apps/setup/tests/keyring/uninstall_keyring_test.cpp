// The uninstall through the program itself, over an installation made by the front end's install
// sequence, with account, cache, market and credential data written by the product's own code.

#include <gtest/gtest.h>

#include "kestrova/base/hash.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/install/credentials.hpp"
#include "kestrova/install/install_record.hpp"
#include "kestrova/install/registration.hpp"
#include "kestrova/install/registry_access.hpp"
#include "kestrova/platform/files.hpp"
#include "kestrova/platform/locks.hpp"
#include "kestrova/runtime/market/data_store.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/test_support/keyring_lock.hpp"
#include "kestrova/test_support/setup_fixture.hpp"

namespace kestrova::setup {
namespace {

namespace fs = std::filesystem;
namespace sp = core::storage_paths;
namespace credential_store = runtime::credential_store;
using test_support::file_tree;
using test_support::read_file;
using test_support::TemporaryFolder;
using test_support::write_file;

// Names the installation in the package, on the command line and in the credential prefix. The
// three must agree, or the uninstall would look for another installation than the one SetUp made.
constexpr std::string_view kInstance = "fixture-uninstall";

// Turns a run into one comparable text. A result file that cannot be read gives "no result: ..."
// and so matches none of the expected messages; a result without an error key gives an empty text.
std::string error_of(const test_support::SetupRun& run) {
  const auto result = run.result();
  if (!result) return "no result: " + result.error();
  return result->contains("error") ? result->at("error") : "";
}

// Each test starts from a complete installation with data in every area an uninstall has to decide
// about: program, account, caches, temporary runs, market and credentials. The tests then run the
// real program and look at the files, the registry store and the keyring afterwards.
class SetupUninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    manifest_ = test_support::build_setup_package(folder_ / "packages" / "v1",
                                                  test_support::setup_package_v1(std::string(kInstance)));
    // Everything below writes into the folders this install makes, hence the fatal assertion. When
    // SetUp fails fatally the test body is skipped, but TearDown still runs.
    const auto done = front_end_.install(manifest_, folders_);
    ASSERT_TRUE(done.ok()) << done.error();
    const fs::path& data = folders_.application;
    // The account folder's path comes from the product's own function, so the data lies where the
    // uninstall expects it.
    auto account = sp::account_dir(data, "account-1");
    ASSERT_TRUE(account) << account.error();
    write_file(*account / "client.sqlite", "conversations");
    write_file(*account / "conversations" / "thread-1" / "entries.json", "[]");
    write_file(data / "config" / "general.json", "{}");
    auto cache = sp::account_cache_dir(data, "account-1");
    ASSERT_TRUE(cache);
    // The returned object ends with SetUp; only its path is kept, for the checks on whether the
    // folder was removed.
    auto build = sp::ensure_cache_directory(*cache / "research" / "builds", "build-1", false);
    ASSERT_TRUE(build) << build.error();
    write_file(build->path() / "output.bin", "build");
    build_ = build->path();
    auto run = sp::ensure_cache_directory(data / "temp" / "runs", "run-1", false);
    ASSERT_TRUE(run);
    run_ = run->path();
    // The market store of the install's market folder.
    runtime::DatasetPlan dataset;
    runtime::DataFile file;
    // The file entry must describe the object written below: the hash of "bars" is the object's
    // file name, and 4 is its length in bytes.
    file.sha256 = base::sha256_hex("bars");
    file.size_bytes = 4;
    dataset.files.push_back(std::move(file));
    runtime::DataPlan plan;
    // Copies the dataset, so its file has to be in the list by now.
    plan.datasets = {dataset};
    const std::string text = *runtime::data_store::manifest_text(plan);
    // A manifest is named by the hash of its own text. The same string is therefore hashed and
    // written; a second serialisation that differed in one byte would no longer match the name.
    write_file(folders_.market / "manifests" / (base::sha256_hex(text) + ".json"), text);
    write_file(folders_.market / "objects" / (base::sha256_hex("bars") + ".parquet"), "bars");
    ASSERT_TRUE(runtime::data_store::write_record(folders_.market / "index.json", runtime::Index{}));
    // Credentials of this instance and of another one.
    own_target_ = install::credentials::credential_target_prefix(kInstance) + "model/1";
    // The same suffix under another instance's prefix, so that only the instance tells the two
    // credentials apart.
    other_target_ = install::credentials::credential_target_prefix("fixture-other") + "model/1";
    ASSERT_TRUE(credential_store::write(own_target_, "secret"));
    ASSERT_TRUE(credential_store::write(other_target_, "secret"));
  }
  void TearDown() override {
    (void)credential_store::remove(own_target_);
    (void)credential_store::remove(other_target_);
  }

  // Leaving out --all-data is itself the choice to keep the user's data, and a later run is held
  // to the choice of the run it resumes.
  test_support::SetupRun uninstall(bool all_data) const {
    std::vector<std::string> arguments{"uninstall", "--program", folders_.program.string(), "--instance",
                                       std::string(kInstance)};
    if (all_data) arguments.emplace_back("--all-data");
    return runner_.run_with_result(arguments);
  }
  test_support::SetupRun inspect() const {
    return runner_.run_with_result(
        {"uninstall-inspect", "--program", folders_.program.string(), "--instance", std::string(kInstance)});
  }
  bool stored(const std::string& target) const {
    auto read = credential_store::read(target);
    return read && read->has_value();
  }
  // A read that fails counts as registered. EXPECT_FALSE(registered()) thus passes only when the
  // registry was read and held no entry.
  bool registered() const {
    auto found = install::registration::read_registration(*registry_, kInstance);
    return !found || found->has_value();
  }
  // Program, data and market folder all lie below "chosen", so one tree covers the whole
  // installation. The runner's work folder and a market folder moved to "away" are outside it.
  std::map<std::string, std::string> everything() const { return file_tree(folder_ / "chosen"); }

  // Declared first because the initialisers of the members below use it, and so destroyed last.
  // `runner_` likewise has to come before `front_end_` and `registry_`.
  TemporaryFolder folder_;
  test_support::SetupRunner runner_{KESTROVA_SETUP_PATH, folder_ / "work"};
  test_support::SetupFrontEnd front_end_{runner_};
  test_support::SetupFolders folders_{folder_ / "chosen" / "program", folder_ / "chosen" / "data",
                                      folder_ / "chosen" / "market"};
  // Opens the same store the program's runs use, so the test sees the entries they write and
  // remove.
  std::unique_ptr<install::registry_access::Registry> registry_ =
      install::registry_access::store_registry(runner_.registry_folder());
  fs::path manifest_, build_, run_;
  std::string own_target_, other_target_;
};

TEST_F(SetupUninstall, WithoutAllDataOnlyCachesTemporaryAreasAndTheMarkerGo) {
  const auto inspected = inspect();
  ASSERT_EQ(inspected.exit_code, 0) << error_of(inspected);
  EXPECT_EQ(inspected.result()->at("resuming"), "0");
  EXPECT_EQ(inspected.result()->at("application"), folders_.application.string());
  EXPECT_EQ(inspected.result()->at("markets"), folders_.market.string());
  EXPECT_EQ(inspected.result()->at("all_data"), "0");
  // Taken after the inspection and before the uninstall, so a difference later can only come from
  // the uninstall.
  const auto market_before = file_tree(folders_.market);
  // What a save of the recovery record killed before its rename leaves.
  write_file(folders_.program / ".tmpAb12Cd", "{\"schema\"");

  const auto run = uninstall(false);
  ASSERT_EQ(run.exit_code, 0) << error_of(run);
  // Stays empty although account, configuration and market data are still there: what the user
  // chose to keep is not reported as left over.
  EXPECT_EQ(run.result()->at("retained"), "");
  EXPECT_FALSE(fs::exists(build_));
  EXPECT_FALSE(fs::exists(run_));
  EXPECT_FALSE(fs::exists(folders_.application / "config" / "removal.json"));
  EXPECT_TRUE(fs::exists(folders_.application / "config" / "general.json"));
  auto account = sp::account_dir(folders_.application, "account-1");
  EXPECT_EQ(read_file(*account / "client.sqlite"), "conversations");
  EXPECT_TRUE(fs::exists(*account / "conversations" / "thread-1" / "entries.json"));
  EXPECT_EQ(file_tree(folders_.market), market_before);
  EXPECT_TRUE(stored(own_target_));
  // is_empty throws for a missing path, so this also requires the program folder itself to remain.
  // The temporary file written above must be gone with the rest.
  EXPECT_TRUE(fs::is_empty(folders_.program));
  EXPECT_FALSE(registered());

  // The data root is kept for a later install, which finds its market location again.
  const auto again = front_end_.inspect(manifest_, folders_);
  ASSERT_EQ(again.exit_code, 0) << error_of(again);
  EXPECT_EQ(again.result()->at("market_retained"), "1");
}

// A file the product did not write keeps the data root alive, and the root is then reported as
// retained. Market folder, own credential, registration and recovery record go all the same.
TEST_F(SetupUninstall, WithAllDataAForeignFileKeepsTheDataRootsIdentity) {
  write_file(folders_.application / "notes.txt", "mine");
  const auto run = uninstall(true);
  ASSERT_EQ(run.exit_code, 0) << error_of(run);
  EXPECT_EQ(run.result()->at("retained"), folders_.application.string());
  // The whole tree is compared, so any further file left behind fails the test. The storage.json
  // entry is read from the same folder, so its presence counts here and its content does not.
  EXPECT_EQ(file_tree(folders_.application),
            (std::map<std::string, std::string>{{"notes.txt", "mine"},
                                                {"config/storage.json",
                                                 *read_file(folders_.application / "config" / "storage.json")},
                                                {".storage.lock", ""}}));
  EXPECT_FALSE(fs::exists(folders_.market));
  EXPECT_FALSE(stored(own_target_));
  EXPECT_TRUE(stored(other_target_));
  EXPECT_FALSE(fs::exists(folders_.program / ".kestrova-uninstall.json"));
  EXPECT_FALSE(registered());
}

// The run has to fail while the credential cannot be removed, and to leave the recovery record
// from which the second run goes on. Unlocking is the only change between the two runs.
TEST_F(SetupUninstall, WithAllDataALockedKeyringStopsTheRunWithTheCredentialKept) {
  ASSERT_EQ(test_support::keyring_lock::lock_default(), "");
  const auto stopped = uninstall(true);
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_EQ(error_of(stopped), "部分本产品凭据未能清除，请重试");
  // Uses the full target as its own prefix. A listing works on a locked keyring, so the item can
  // be seen before the unlock below.
  auto listed = platform::credentials::secret_service()->targets_with_prefix(own_target_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<std::string>{own_target_});
  EXPECT_TRUE(fs::exists(folders_.program / ".kestrova-uninstall.json"));

  ASSERT_EQ(test_support::keyring_lock::unlock_default(), "");
  const auto finished = uninstall(true);
  ASSERT_EQ(finished.exit_code, 0) << error_of(finished);
  EXPECT_FALSE(stored(own_target_));
  EXPECT_TRUE(stored(other_target_));
}

TEST_F(SetupUninstall, AMissingMarketLocationStopsTheRunUntilItIsBack) {
  // Plays a disk that was disconnected: the recorded market path leads nowhere, while its content
  // waits in "away".
  fs::rename(folders_.market, folder_ / "away");
  const auto stopped = uninstall(true);
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_EQ(error_of(stopped), "行情位置不可用，已保留清理记录。连接磁盘后重试：" + folders_.market.string());
  EXPECT_TRUE(fs::exists(folders_.program / ".kestrova-uninstall.json"));
  // A desktop does not start meanwhile.
  EXPECT_EQ(install::install_record::acquire_runtime_lock(folders_.application, install::LockMode::shared).error(),
            install::kSetupUnfinished);

  // The other choice is refused and changes nothing.
  const auto before = everything();
  // The stopped run chose to remove all data. Asking for the other choice now would leave the
  // cleanup half one and half the other, so it is turned down until the first has finished.
  const auto other = uninstall(false);
  EXPECT_EQ(error_of(other), "请按上次卸载选择完成待处理清理");
  EXPECT_EQ(everything(), before);

  // A desktop that was running holds its lock: a resumed inspection takes none.
  {
    // Locks the file directly, because acquire_runtime_lock already refuses while the cleanup is
    // pending, as checked above. A new inspection fails under such a lock; a resumed one must not.
    // The block ends the lock's holder before the finishing uninstall.
    auto lock_file = platform::File::open_or_create(folders_.application / "config" / "runtime.lock");
    ASSERT_TRUE(lock_file);
    ASSERT_TRUE(platform::lock_file(*lock_file, platform::LockKind::shared, platform::LockWait::fail_now));
    const auto inspected = inspect();
    ASSERT_EQ(inspected.exit_code, 0) << error_of(inspected);
    EXPECT_EQ(inspected.result()->at("resuming"), "1");
    EXPECT_EQ(inspected.result()->at("all_data"), "1");
  }

  // Back at the recorded path. The same choice then completes, and with no foreign file in it the
  // data root goes entirely.
  fs::rename(folder_ / "away", folders_.market);
  const auto finished = uninstall(true);
  ASSERT_EQ(finished.exit_code, 0) << error_of(finished);
  EXPECT_FALSE(fs::exists(folders_.market));
  EXPECT_FALSE(fs::exists(folders_.application));
}

// Changes the main program and one file in a subfolder after the install, so that their content no
// longer fits what was recorded. Such files may hold someone's work and have to survive the
// uninstall.
TEST_F(SetupUninstall, ChangedProgramFilesStayAndAreListed) {
  const auto spec = test_support::setup_package_v1(std::string(kInstance));
  write_file(folders_.program / spec.executable, "changed");
  std::string resource;
  // Ends with the last key that has a folder part. A file below a subfolder is needed to see that
  // its folder is kept and listed too.
  for (const auto& [key, content] : spec.files) {
    if (key.find('/') != std::string::npos) resource = key;
  }
  ASSERT_FALSE(resource.empty());
  write_file(folders_.program / resource, "changed too");
  const auto run = uninstall(false);
  ASSERT_EQ(run.exit_code, 0) << error_of(run);
  // The first folder of the key: "a/b.txt" gives "a".
  const std::string top = resource.substr(0, resource.find('/'));
  std::vector<std::string> keys{spec.executable, resource};
  std::ranges::sort(keys);
  // The changed files come first in the report, as sorted keys joined by "；". Full paths of what
  // stayed on disk follow; these are only searched for, so their order is left open.
  const std::string listed = keys[0] + "；" + keys[1];
  const std::string retained = run.result()->at("retained");
  EXPECT_TRUE(retained.starts_with(listed + "；")) << retained;
  EXPECT_NE(retained.find((folders_.program / top).string()), std::string::npos) << retained;
  EXPECT_NE(retained.find((folders_.program / spec.executable).string()), std::string::npos) << retained;
  EXPECT_EQ(read_file(folders_.program / spec.executable), "changed");
}

TEST_F(SetupUninstall, ALinkOnARemovalPathStopsWithoutRemovingBelowIt) {
  write_file(folder_ / "outside" / "keep.txt", "keep");
  // The name has to be free before the link can be made, and the install may have put a real
  // folder there.
  fs::remove_all(folders_.application / "logs");
  fs::create_directory_symlink(folder_ / "outside", folders_.application / "logs");
  const auto run = uninstall(true);
  EXPECT_EQ(error_of(run), "研究路径不能包含链接或重解析点");
  // The decisive check: the file lies behind the link, outside the data root, and a removal that
  // followed the link would have deleted it.
  EXPECT_EQ(read_file(folder_ / "outside" / "keep.txt"), "keep");
}

TEST_F(SetupUninstall, ADesktopThatRunsBlocksANewUninstall) {
  // The outer test asks whether the call succeeded, the inner one whether a lock was really
  // obtained. `lock` lives to the end of the test, so all runs below meet it.
  auto lock = install::install_record::acquire_runtime_lock(folders_.application, install::LockMode::shared);
  ASSERT_TRUE(lock && *lock);
  const auto inspected = inspect();
  EXPECT_EQ(error_of(inspected), install::kRuntimeInUse);
  // The key is there although the inspection failed, so it is reported before the lock is tried.
  EXPECT_EQ(inspected.result()->at("resuming"), "0");
  EXPECT_EQ(error_of(uninstall(true)), install::kRuntimeInUse);
  // A blocked uninstall must stop before it touches the credentials, even with all data chosen.
  EXPECT_TRUE(stored(own_target_));
}

}  // namespace
}  // namespace kestrova::setup
