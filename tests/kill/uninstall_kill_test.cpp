// Uninstalls through the setup program ended with SIGKILL after each of its durable steps in turn
// (the kestrova-setup-kill build counts them), for both choices, each followed by an uninstall
// with the same choice killed again and then one that runs to its end. Runs under gnome-keyring in
// a private session (tests/support/with-keyring): the all-data uninstall removes the instance's
// stored credentials. After every kill a desktop cannot start; at the end nothing outside the
// uninstall's lists is gone, the registration is, and after an all-data run a new install into the
// same folders goes through.

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <iostream>

#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/install/credentials.hpp"
#include "kestrova/install/install_record.hpp"
#include "kestrova/install/registration.hpp"
#include "kestrova/install/registry_access.hpp"
#include "kestrova/platform/credentials.hpp"
#include "kestrova/test_support/setup_fixture.hpp"

namespace kestrova::setup {
namespace {

namespace fs = std::filesystem;
using test_support::file_tree;
using test_support::read_file;
using test_support::SetupPackageSpec;
using test_support::SetupRun;
using test_support::write_file;

constexpr std::string_view kInstance = "fixture-unkill";
constexpr std::string_view kOtherInstance = "fixture-unkill-other";

SetupPackageSpec small_package(std::string_view instance) {
  SetupPackageSpec spec;
  spec.instance = std::string(instance);
  spec.files = {{"kestrova-desktop", "#!/bin/sh\necho 'Kestrova 1.0.0'\n"},
                {"resources/app.txt", "application resources\n"}};
  return spec;
}

// Every entry below `root`, folders too.
std::string listing(const fs::path& root) {
  std::string text;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    text += it->path().lexically_relative(root).generic_string() + " ";
  }
  return text;
}

class UninstallKills : public ::testing::Test {
 protected:
  fs::path root() const { return scratch_.path() / "run"; }
  fs::path record() const { return folders_.program / ".kestrova-uninstall.json"; }

  void save() {
    const fs::path saved = scratch_.path() / "saved";
    fs::remove_all(saved);
    fs::create_directories(saved);
    fs::copy(root() / "chosen", saved / "chosen", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy(runner_.registry_folder(), saved / "registry", fs::copy_options::recursive);
  }
  void restore() {
    const fs::path saved = scratch_.path() / "saved";
    fs::remove_all(root() / "chosen");
    fs::remove_all(runner_.registry_folder());
    fs::copy(saved / "chosen", root() / "chosen", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy(saved / "registry", runner_.registry_folder(), fs::copy_options::recursive);
    for (const std::string& target : targets_) ASSERT_TRUE(keyring_->write(target, "secret"));
  }

  // An installation of kInstance with data of every kind, and one of another instance beside it.
  void lay_out() {
    fs::create_directories(root() / "chosen");
    const auto other = front_end_.install(package(kOtherInstance), other_folders_);
    ASSERT_TRUE(other.ok()) << other.error();
    const auto done = front_end_.install(package(kInstance), folders_);
    ASSERT_TRUE(done.ok()) << done.error();
    write_file(folders_.program / "notes.txt", "the user's own\n");
    write_file(folders_.market / "mine.csv", "the user's market file\n");
    write_file(folders_.market / "objects" / "0123.parquet", "market data\n");
    auto account = core::storage_paths::account_dir(folders_.application, "account-1");
    ASSERT_TRUE(account) << account.error();
    write_file(*account / "client.sqlite", "conversations\n");
    write_file(*account / "research" / "notes.md", "research\n");
    account_ = account->lexically_relative(folders_.application).generic_string();
    write_file(folders_.application / "config" / "general.json", "{\"theme\":\"dark\"}");
    write_file(folders_.application / "temp" / "runs" / "stale.txt", "temporary\n");
    const std::string prefix = install::credentials::credential_target_prefix(kInstance);
    targets_ = {prefix + "account/1", prefix + "model/1"};
    other_target_ = install::credentials::credential_target_prefix(kOtherInstance) + "model/1";
    ASSERT_TRUE(keyring_->write(other_target_, "other"));
    save();
    restore();
  }

  fs::path package(std::string_view instance) {
    const fs::path folder = scratch_.path() / "packages" / std::string(instance);
    if (!fs::exists(folder)) test_support::build_setup_package(folder, small_package(instance));
    return folder / "setup-package.json";
  }

  SetupRun uninstall(const test_support::SetupRunner& runner, bool all_data) const {
    std::vector<std::string> arguments{"uninstall", "--program", folders_.program.string(), "--instance",
                                       std::string(kInstance)};
    if (all_data) arguments.emplace_back("--all-data");
    return runner.run_with_result(arguments);
  }
  SetupRun killed_uninstall(long step, bool all_data) {
    killer_.environment["KESTROVA_SETUP_KILL_AT"] = std::to_string(step);
    SetupRun run = uninstall(killer_, all_data);
    killer_.environment.erase("KESTROVA_SETUP_KILL_AT");
    return run;
  }

  bool stored(const std::string& target) const {
    auto read = keyring_->read(target);
    return read && read->has_value();
  }

  // Right after a kill: while the recovery record is there the desktop of this program folder
  // refuses to start, and while the data root is marked no desktop takes its lock.
  void expect_desktop_kept_out(const std::string& where) const {
    if (fs::exists(folders_.application / "config" / "removal.json")) {
      const auto lock = install::install_record::acquire_runtime_lock(folders_.application, install::LockMode::shared);
      EXPECT_EQ(lock ? std::string("granted") : lock.error(), install::kSetupUnfinished) << where;
    }
  }

  // What a finished uninstall leaves.
  void expect_finished(bool all_data, const std::string& where) {
    EXPECT_EQ(file_tree(folders_.program), (std::map<std::string, std::string>{{"notes.txt", "the user's own\n"}}))
        << where;
    auto registered = install::registration::read_registration(*registry_, kInstance);
    EXPECT_TRUE(registered && !registered->has_value()) << where;
    auto other = install::registration::read_registration(*registry_, kOtherInstance);
    EXPECT_TRUE(other && other->has_value()) << where;
    EXPECT_EQ(file_tree(root() / "chosen" / "other"), other_tree_) << where;
    EXPECT_TRUE(stored(other_target_)) << where;
    EXPECT_EQ(read_file(folders_.market / "mine.csv"), "the user's market file\n") << where;
    if (all_data) {
      EXPECT_FALSE(fs::exists(folders_.application)) << where << ": " << listing(folders_.application);
      std::set<std::string> left;
      for (const auto& [name, content] : file_tree(folders_.market)) left.insert(name);
      EXPECT_EQ(left, (std::set<std::string>{".storage.lock", "mine.csv", "objects/0123.parquet", "storage.json"}))
          << where << ": files no manifest names stay";
      for (const std::string& target : targets_) EXPECT_FALSE(stored(target)) << where;
    } else {
      auto kept = file_tree(folders_.application);
      for (const std::string& name : std::vector<std::string>{account_ + "/client.sqlite", account_ + "/research/notes.md", "config/general.json", "config/market.json",
                                     "config/market-roots.json", "config/storage.json"}) {
        EXPECT_EQ(kept[name], data_before_.at(name)) << where << ": " << name;
      }
      EXPECT_FALSE(kept.contains("config/removal.json")) << where;
      EXPECT_EQ(file_tree(folders_.market), market_before_) << where;
      for (const std::string& target : targets_) EXPECT_TRUE(stored(target)) << where;
    }
  }

  void run_matrix(bool all_data);

  test_support::TemporaryFolder scratch_{"kestrova-uninstall-kill", true};
  test_support::SetupRunner runner_{KESTROVA_SETUP_PATH, root() / "work"};
  test_support::SetupRunner killer_{KESTROVA_SETUP_KILL_PATH, root() / "work"};
  test_support::SetupFrontEnd front_end_{runner_};
  test_support::SetupFolders folders_{root() / "chosen" / "program", root() / "chosen" / "data",
                                      root() / "chosen" / "market"};
  test_support::SetupFolders other_folders_{root() / "chosen" / "other" / "program",
                                            root() / "chosen" / "other" / "data",
                                            root() / "chosen" / "other" / "market"};
  std::unique_ptr<install::registry_access::Registry> registry_ =
      install::registry_access::store_registry(runner_.registry_folder());
  std::unique_ptr<platform::credentials::Backend> keyring_ = platform::credentials::secret_service();
  std::vector<std::string> targets_;
  std::string account_;
  std::string other_target_;
  std::map<std::string, std::string> other_tree_, data_before_, market_before_;
};

void UninstallKills::run_matrix(bool all_data) {
  lay_out();
  if (HasFatalFailure()) return;
  other_tree_ = file_tree(root() / "chosen" / "other");
  data_before_ = file_tree(folders_.application);
  market_before_ = file_tree(folders_.market);
  const std::string choice = all_data ? "all data" : "program only";
  long steps = 0;
  for (long n = 1;; ++n) {
    restore();
    if (HasFatalFailure()) return;
    const std::string where = choice + ", killed at step " + std::to_string(n);
    const auto run = killed_uninstall(n, all_data);
    if (!run.signal) {
      ASSERT_EQ(run.exit_code, 0) << where << ": " << run.error();
      expect_finished(all_data, where);
      steps = n - 1;
      break;
    }
    ASSERT_EQ(run.signal, SIGKILL) << where;
    expect_desktop_kept_out(where);
    // A kill after the record's removal leaves nothing to resume; otherwise the next run, killed
    // once more at the same step, and then one that ends by itself.
    for (const bool kill_again : {true, false}) {
      if (!fs::exists(record())) break;
      const std::string again = where + (kill_again ? ", then again at that step" : ", then to the end");
      const auto resumed = kill_again ? killed_uninstall(n, all_data) : uninstall(runner_, all_data);
      if (resumed.signal) {
        ASSERT_EQ(resumed.signal, SIGKILL) << again;
        expect_desktop_kept_out(again);
        continue;
      }
      ASSERT_EQ(resumed.exit_code, 0) << again << ": " << resumed.error();
      break;
    }
    expect_finished(all_data, where);
    if (HasFailure()) return;
  }
  std::cout << choice << ": the uninstall has " << steps << " steps\n";
  EXPECT_GE(steps, 10);

  if (all_data) {
    // The installer's road ends in a new install into the same folders, once the user has taken
    // away the own file that the uninstall listed as kept in the program folder.
    fs::remove(folders_.program / "notes.txt");
    const auto again = front_end_.install(package(kInstance), folders_);
    EXPECT_TRUE(again.ok()) << again.error() << " " << listing(root() / "chosen");
  }

  // An installer run after an uninstall killed half-way: its inspection finishes the uninstall with
  // the choice it was started with, then installs anew, and the desktop may start again.
  restore();
  const std::string halfway = choice + ", killed at step " + std::to_string(steps / 2) + ", then installed";
  ASSERT_EQ(killed_uninstall(steps / 2, all_data).signal, SIGKILL) << halfway;
  ASSERT_TRUE(fs::exists(record())) << halfway;
  fs::remove(folders_.program / "notes.txt");  // a fresh install wants an empty program folder
  const auto installed = front_end_.install(package(kInstance), folders_);
  ASSERT_TRUE(installed.ok()) << halfway << ": " << installed.error();
  EXPECT_FALSE(fs::exists(record())) << halfway;
  EXPECT_TRUE(install::install_record::acquire_runtime_lock(folders_.application, install::LockMode::shared))
      << halfway << ": no uninstall marker is left";
  EXPECT_EQ(fs::exists(folders_.application / account_ / "client.sqlite"), !all_data) << halfway;
  for (const std::string& target : targets_) EXPECT_EQ(stored(target), !all_data) << halfway;
  EXPECT_TRUE(stored(other_target_)) << halfway;
}

TEST_F(UninstallKills, EveryStepOfAnUninstallOfTheProgramOnly) { run_matrix(false); }

TEST_F(UninstallKills, EveryStepOfAnUninstallOfAllData) { run_matrix(true); }

}  // namespace
}  // namespace kestrova::setup
