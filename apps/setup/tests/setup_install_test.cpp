// Installs through the program itself as the installer front end drives it (inspect, prepare,
// staging, commit; cancel and recover), over real folders and the registry store of the run.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/install/install_record.hpp"
#include "kestrova/install/install_transaction.hpp"
#include "kestrova/install/registration.hpp"
#include "kestrova/install/registry_access.hpp"
#include "kestrova/platform/files.hpp"
#include "kestrova/platform/locks.hpp"
#include "kestrova/test_support/setup_fixture.hpp"

namespace kestrova::setup {
namespace {

namespace fs = std::filesystem;
using test_support::file_tree;
using test_support::read_file;
using test_support::SetupPackageSpec;
using test_support::TemporaryFolder;
using test_support::write_file;

// Both package versions are built for this one instance, so installing v2 after v1 counts as an
// upgrade. Recovery has to be given the same name, and a job of another instance is refused.
constexpr std::string_view kInstallInstance = "fixture-install";

// Every test gets its own object, and with it its own temporary folder, program runs and registry
// store, so nothing carries over between tests. The helpers drive the program from outside and
// then judge it by what is on disk: the transaction file, the install record, the file trees and
// the registration.
class SetupInstallation : public ::testing::Test {
 protected:
  // Answers the path of the manifest, whose parent folder holds the whole package. A test that
  // builds several packages gives each its own name so that they do not share a folder.
  fs::path package(const SetupPackageSpec& spec, std::string name) {
    return test_support::build_setup_package(folder_ / "packages" / name, spec);
  }
  SetupPackageSpec v1() const { return test_support::setup_package_v1(std::string(kInstallInstance)); }
  SetupPackageSpec v2() const { return test_support::setup_package_v2(std::string(kInstallInstance)); }

  // Installs `spec` and expects it to succeed.
  void install(const SetupPackageSpec& spec, std::string name) {
    // A failed ASSERT leaves only this helper, not the calling test, so later checks of that test
    // still run and may fail as a consequence.
    const auto done = front_end_.install(package(spec, std::move(name)), folders_);
    ASSERT_TRUE(done.ok()) << done.error();
  }
  // Inspect and prepare; answers the job and its stage.
  std::pair<fs::path, fs::path> prepare(const fs::path& manifest) {
    // Stops before staging, so the caller can look at the open job, spoil it or cancel it. On
    // failure it records the error and answers two empty paths instead of throwing, which is why a
    // caller may test job.empty().
    const auto run = front_end_.prepare(manifest, folders_);
    const auto result = run.result();
    EXPECT_TRUE(result && result->at("status") == "ok") << (result ? result->at("error") : result.error());
    if (!result || !result->contains("job")) return {};
    return {fs::path(result->at("job")), fs::path(result->at("stage"))};
  }
  // Empty means the run wrote a result without an error. An unreadable result gives a text of its
  // own, so it can match neither success nor an expected message.
  static std::string error_of(const test_support::SetupRun& run) {
    const auto result = run.result();
    if (!result) return "no result: " + result.error();
    return result->contains("error") ? result->at("error") : "";
  }
  // Needs an open job: the transaction file is read without a check, so this must not be called
  // once a job has been cancelled or committed.
  static std::string phase_of(const fs::path& job) {
    return nlohmann::json::parse(*read_file(job / "transaction.json")).at("phase").get<std::string>();
  }
  // A missing record becomes JSON null instead of a parse error, so record()["package"]["version"]
  // then simply compares unequal and the test fails with a readable message.
  nlohmann::json record() const {
    return nlohmann::json::parse(read_file(folders_.program / ".kestrova-install.json").value_or("null"));
  }
  // The program folder without its record.
  std::map<std::string, std::string> program_files() const {
    // The record is left out because it holds values of the single installation, such as its
    // install_id, which the tree computed from a package cannot contain.
    auto tree = file_tree(folders_.program);
    tree.erase(".kestrova-install.json");
    return tree;
  }
  // Keeps two cases apart: a store that cannot be read is a test failure, while an instance that
  // is not registered is a plain nullopt for the caller to compare.
  std::optional<fs::path> registered() const {
    auto found = install::registration::read_registration(*registry_, kInstallInstance);
    EXPECT_TRUE(found) << found.error();
    return found ? *found : std::nullopt;
  }
  // The job root holds nothing but its short-name record and lock.
  void expect_no_job_left() const {
    // The pointer in config/setup.json and the job folder have to go together. Comparing the
    // complete set of names makes any leftover job folder show up as an extra entry. The iterator
    // throws when temp/setup does not exist, so at least one job must have been prepared before.
    EXPECT_FALSE(fs::exists(folders_.application / "config" / "setup.json"));
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folders_.application / "temp" / "setup")) {
      names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{".directories.json", ".directories.lock"}));
  }

  // Declaration order matters from here on: the runner works below folder_, the front end uses the
  // runner, and the registry opens the runner's folder. Members are built in this order and
  // destroyed in reverse, so the temporary folder outlives its users.
  TemporaryFolder folder_;
  test_support::SetupRunner runner_{KESTROVA_SETUP_PATH, folder_ / "work"};
  test_support::SetupFrontEnd front_end_{runner_};
  test_support::SetupFolders folders_{folder_ / "chosen" / "program", folder_ / "chosen" / "data",
                                      folder_ / "chosen" / "market"};
  // Opens the same store the started program uses, so registered() sees what another process wrote
  // and not a copy held in this one.
  std::unique_ptr<install::registry_access::Registry> registry_ =
      install::registry_access::store_registry(runner_.registry_folder());
};

TEST_F(SetupInstallation, AFirstInstallLeavesThePackageItsRecordAndTheRegistrationAndNoJob) {
  const auto manifest = package(v1(), "v1");
  const auto [job, stage] = prepare(manifest);
  ASSERT_FALSE(job.empty());
  EXPECT_EQ(stage, job / "stage");
  // Job and stage live below the data root, which is why prepare can finish without the program
  // folder existing at all.
  EXPECT_EQ(job.parent_path(), folders_.application / "temp" / "setup");
  EXPECT_EQ(phase_of(job), "staging");
  // The pointer is a single JSON string, quotes included, with no newline after it. The quotes are
  // added by hand here, which fits as long as the path holds nothing that JSON would escape.
  EXPECT_EQ(read_file(folders_.application / "config" / "setup.json"), "\"" + job.string() + "\"");
  EXPECT_FALSE(fs::exists(folders_.program)) << "prepare leaves the program folder alone";
  // A desktop cannot start on the data root while the job is open.
  EXPECT_EQ(install::install_record::acquire_runtime_lock(folders_.application, install::LockMode::shared).error(),
            install::kSetupUnfinished);

  // Copying the package into the stage is the front end's part, done between prepare and commit.
  // The program itself only checks and applies what it finds there.
  test_support::SetupFrontEnd::stage(manifest, stage);
  const auto commit = front_end_.commit(job);
  ASSERT_EQ(commit.exit_code, 0) << error_of(commit);
  EXPECT_EQ(commit.result()->at("program"), folders_.program.string());
  EXPECT_EQ(program_files(), test_support::setup_program_tree(v1()));
  const auto written = record();
  EXPECT_EQ(written["program"], folders_.program.string());
  EXPECT_EQ(written["desktop_shortcut"], false);
  // The record lists the uninstaller and the manifest next to the files the package names, so they
  // belong to the installed version like any other file.
  EXPECT_TRUE(written["package"]["files"].contains("uninstall"));
  EXPECT_TRUE(written["package"]["files"].contains("setup-package.json"));
  EXPECT_EQ(registered(), folders_.program);
  expect_no_job_left();
  EXPECT_TRUE(install::install_record::acquire_runtime_lock(folders_.application, install::LockMode::shared));
}

TEST_F(SetupInstallation, AnUpgradeRemovesObsoleteFilesAndKeepsTheInstallsChoicesAndTheUsersFiles) {
  install(v1(), "v1");
  // A first install records desktop_shortcut as false. Setting it through the program here gives
  // the upgrade a value that differs from the default, so finding true afterwards shows it was
  // carried over.
  ASSERT_EQ(runner_.run_with_result({"shortcut", "--program", folders_.program.string(), "--instance",
                                     std::string(kInstallInstance), "--desktop"})
                .exit_code,
            0);
  // Read before the upgrade, because the second install rewrites the record and the old id could
  // not be compared any more.
  const auto install_id = record()["install_id"];
  write_file(folders_.program / "notes.txt", "the user's own\n");
  write_file(folders_.application / "notes" / "mine.txt", "the user's data\n");

  install(v2(), "v2");
  // The expected tree is the new package plus the one unlisted file. Comparing whole trees catches
  // both an old file left behind and a user's file lost.
  auto expected = test_support::setup_program_tree(v2());
  expected["notes.txt"] = "the user's own\n";
  EXPECT_EQ(read_file(folders_.application / "notes" / "mine.txt"), "the user's data\n");
  EXPECT_EQ(program_files(), expected);
  EXPECT_EQ(record()["install_id"], install_id);
  EXPECT_EQ(record()["desktop_shortcut"], true);
  EXPECT_EQ(record()["package"]["version"], "1.1.0");
  EXPECT_EQ(registered(), folders_.program);
  expect_no_job_left();

  // An unchanged obsolete file goes, with the folder it emptied.
  auto v3 = v2();
  // The readme is the only file below runtime, so dropping it empties runtime/tool and then
  // runtime itself. Both levels must disappear, not just the innermost one.
  v3.version = "1.2.0";
  v3.files.erase("runtime/tool/readme.md");
  install(v3, "v3");
  EXPECT_FALSE(fs::exists(folders_.program / "runtime"));
}

TEST_F(SetupInstallation, TheStagedFilesMustFitTheSignedBudgetToTheByte) {
  // Exactly program_bytes: the listed files, the uninstaller and the manifest.
  install(v1(), "exact");
  EXPECT_EQ(registered(), folders_.program);

  // One byte more than the budget, on an upgrade.
  auto over = v2();
  // The budget is set one below what v2 needs: if v2 takes N bytes, N - 1 are allowed and the
  // stage holds N.
  over.program_bytes = test_support::setup_program_bytes(v2()) - 1;
  const auto manifest = package(over, "over");
  // Measures the built package from disk, manifest included, so that the refusal below is certain
  // to come from an overshoot of exactly one byte.
  std::uint64_t staged = 0;
  for (const auto& [path, content] : file_tree(manifest.parent_path())) staged += content.size();
  ASSERT_EQ(staged, *over.program_bytes + 1);
  const auto before = file_tree(folders_.program);
  const auto [job, stage] = prepare(manifest);
  test_support::SetupFrontEnd::stage(manifest, stage);
  const auto commit = front_end_.commit(job);
  EXPECT_EQ(commit.exit_code, 1);
  EXPECT_EQ(error_of(commit), "安装文件超出已签名空间预算，请重新获取安装包");
  // The refusal comes before anything is applied: the job is still in its staging phase and the
  // program folder equals the snapshot.
  EXPECT_EQ(phase_of(job), "staging");
  EXPECT_EQ(file_tree(folders_.program), before);
}

TEST_F(SetupInstallation, ACommitStopsBeforeAnyChangeOnAStageOrProgramFolderThatDoesNotFit) {
  install(v1(), "v1");
  const auto manifest = package(v2(), "v2");
  // Each case breaks one thing and can undo it again. The stage is passed in, while cases about
  // the installed files ignore it and reach the program folder through the fixture.
  struct Case {
    const char* what;
    std::function<void(const fs::path& stage)> spoil;
    std::function<void(const fs::path& stage)> mend;
    std::string error;
  };
  const Case cases[] = {
      {"no uninstaller staged", [](const fs::path& stage) { fs::remove(stage / "uninstall"); },
       [&](const fs::path& stage) { test_support::SetupFrontEnd::stage(manifest, stage); },
       "系统找不到指定的文件或文件夹 (os error 2)"},
      {"a staged file changed", [](const fs::path& stage) { write_file(stage / "resources" / "app.txt", "changed"); },
       [&](const fs::path& stage) { test_support::SetupFrontEnd::stage(manifest, stage); },
       "文件校验失败，请重新获取安装包：resources/app.txt"},
      {"an unlisted file where the new version puts one",
       [this](const fs::path&) { write_file(folders_.program / "resources" / "new.txt", "the user's"); },
       [this](const fs::path&) { fs::remove(folders_.program / "resources" / "new.txt"); },
       "安装位置有同名未登记文件，已保留：resources/new.txt"},
      {"a tampered file of the installed version",
       [this](const fs::path&) { write_file(folders_.program / "resources" / "app.txt", "tampered"); },
       [this](const fs::path&) { write_file(folders_.program / "resources" / "app.txt", v1().files.at("resources/app.txt")); },
       "文件校验失败，请重新获取安装包：resources/app.txt"},
  };
  // One job serves all cases, so a refused commit must leave it usable for the next attempt.
  const auto [job, stage] = prepare(manifest);
  test_support::SetupFrontEnd::stage(manifest, stage);
  for (const Case& c : cases) {
    c.spoil(stage);
    // Taken after the spoiling, so a file the case itself put or changed in the program folder
    // belongs to the expected state and must survive the refused commit.
    const auto before = file_tree(folders_.program);
    const auto commit = front_end_.commit(job);
    EXPECT_EQ(error_of(commit), c.error) << c.what;
    EXPECT_EQ(phase_of(job), "staging") << c.what;
    EXPECT_EQ(file_tree(folders_.program), before) << c.what << ": the program folder is untouched";
    EXPECT_EQ(record()["package"]["version"], "1.0.0");
    // Without the mending, the fault of this case would still be there in the next one and could
    // be reported in its place.
    c.mend(stage);
  }
  // With every fault undone, the job that was refused four times commits, without a new prepare.
  const auto commit = front_end_.commit(job);
  EXPECT_EQ(commit.exit_code, 0) << error_of(commit);
  EXPECT_EQ(program_files(), test_support::setup_program_tree(v2()));
}

TEST_F(SetupInstallation, CancelAndRecoverEndAJobThatHasNotApplied) {
  install(v1(), "v1");
  const auto before = file_tree(folders_.program);
  const auto manifest = package(v2(), "v2");

  // Cancelled: the job goes, the installation stays.
  auto [job, stage] = prepare(manifest);
  test_support::SetupFrontEnd::stage(manifest, stage);
  const auto cancel = front_end_.cancel(job);
  EXPECT_EQ(cancel.exit_code, 0) << error_of(cancel);
  expect_no_job_left();
  EXPECT_EQ(file_tree(folders_.program), before);
  EXPECT_FALSE(fs::exists(job));
  // Once cancelled, the job folder is gone, so a late commit fails on the missing path and cannot
  // bring the job back.
  EXPECT_EQ(error_of(front_end_.commit(job)), "系统找不到指定的文件或文件夹 (os error 2)");

  // A phase of another writer is cancelled like a staging job.
  std::tie(job, stage) = prepare(manifest);
  // The ordered JSON type keeps the keys in their written order, so the phase is the only value
  // that changes in the rewritten file.
  auto transaction = nlohmann::ordered_json::parse(*read_file(job / "transaction.json"));
  transaction["phase"] = "paused";
  write_file(job / "transaction.json", transaction.dump(2));
  // Unlike cancel, recover gets no job path: the data root and the instance are all it has to find
  // the open job with.
  const auto recover = front_end_.recover(folders_.application, kInstallInstance);
  EXPECT_EQ(recover.exit_code, 0) << error_of(recover);
  expect_no_job_left();
  EXPECT_EQ(file_tree(folders_.program), before);

  // Nothing to recover is success too.
  EXPECT_EQ(front_end_.recover(folders_.application, kInstallInstance).exit_code, 0);
}

TEST_F(SetupInstallation, AJobOfAnotherInstanceOrBesideARunningDesktopIsLeftAlone) {
  const auto manifest = package(v1(), "v1");
  const auto [job, stage] = prepare(manifest);
  test_support::SetupFrontEnd::stage(manifest, stage);
  // The instance is compared before anything is ended, so the job stays open for its rightful
  // owner.
  EXPECT_EQ(error_of(front_end_.recover(folders_.application, "fixture-other")), "安装恢复记录所属实例不匹配");
  EXPECT_EQ(phase_of(job), "staging");

  // A desktop holds the data root: the job cannot be touched.
  auto lock = platform::File::open_or_create(folders_.application / "config" / "runtime.lock");
  ASSERT_TRUE(lock);
  // A shared lock, taken without waiting, is enough to keep all three commands below from working
  // on this data root.
  ASSERT_TRUE(platform::lock_file(*lock, platform::LockKind::shared, platform::LockWait::fail_now));
  // The list is filled from left to right before the loop body starts, so all three runs happen
  // while the lock is held, and none of them may end the job for the next.
  for (const auto& run : {front_end_.cancel(job), front_end_.commit(job), front_end_.recover(folders_.application, kInstallInstance)}) {
    EXPECT_EQ(error_of(run), "Kestrova 正在运行，请正常关闭后重新检查。");
  }
  EXPECT_EQ(phase_of(job), "staging");
  // Closing the file gives up the lock, after which the same job can still be committed.
  lock->close();
  EXPECT_EQ(front_end_.commit(job).exit_code, 0);
  EXPECT_EQ(registered(), folders_.program);
}

// The entries below `root` (itself included), links aside, as path -> permission bits.
std::map<std::string, unsigned> install_modes(const fs::path& root) {
  // Uses lstat so that a link is recognised and skipped, not reported with the mode of its target.
  // The mask 07777 keeps the set-id and sticky bits in the comparison, and the root itself appears
  // as ".".
  std::map<std::string, unsigned> modes;
  const auto add = [&](const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
      modes[path.lexically_relative(root).string()] = info.st_mode & 07777;
    }
  };
  add(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) add(entry.path());
  return modes;
}

// Those of `modes` with a bit for group or others.
std::map<std::string, unsigned> install_open_to_others(const std::map<std::string, unsigned>& modes) {
  std::map<std::string, unsigned> open;
  for (const auto& [path, mode] : modes) {
    // For example 0744 & 077 is 044, so the entry is kept, while 0700 & 077 is 0 and the entry is
    // left out.
    if ((mode & 077) != 0) open.emplace(path, mode);
  }
  return open;
}

TEST_F(SetupInstallation, TheDataRootIsTheUsersAloneWhileTheProgramFolderStaysReadable) {
  // The installer front end starts the program with the usual mask, which lets others read.
  const mode_t kept = ::umask(022);
  install(v1(), "v1");
  // Under mask 022 a folder made in the ordinary way would be 0755, so an empty result shows that
  // the program narrows the data root by itself.
  EXPECT_EQ(install_open_to_others(install_modes(folders_.application)), (std::map<std::string, unsigned>{}));
  EXPECT_EQ(install_open_to_others(install_modes(folders_.market)), (std::map<std::string, unsigned>{}));
  // Each installed file keeps its staged bits; folders and the record are readable.
  const std::map<std::string, unsigned> installed{
      {".", 0755},          {".kestrova-install.json", 0644}, {"kestrova-desktop", 0755},  {"obsolete.txt", 0644},
      {"resources", 0755},  {"resources/app.txt", 0644},      {"resources/关于.txt", 0644}, {"runtime", 0755},
      {"runtime/tool", 0755}, {"runtime/tool/readme.md", 0644}, {"setup-package.json", 0644}, {"uninstall", 0744}};
  EXPECT_EQ(install_modes(folders_.program), installed);

  // An upgrade stopped by a user's file where it needs a folder rolls back: the installation comes
  // back from its backup, which the data root held for the owner alone, readable again.
  auto blocked = v2();
  // The new file needs runtime/new to be a folder, but a plain file of that name is there. The
  // conflict is not on a listed path, and it ends in a rollback instead of a refusal ahead of any
  // change.
  blocked.files["runtime/new/file.txt"] = "new in 1.1.0\n";
  write_file(folders_.program / "runtime" / "new", "the user's file\n");
  const auto manifest = package(blocked, "blocked");
  const auto [job, stage] = prepare(manifest);
  test_support::SetupFrontEnd::stage(manifest, stage);
  const auto commit = front_end_.commit(job);
  EXPECT_EQ(commit.exit_code, 1);
  EXPECT_TRUE(error_of(commit).starts_with(install::kInstallRolledBackPrefix)) << error_of(commit);
  ::umask(kept);
  EXPECT_EQ(record()["package"]["version"], "1.0.0");
  EXPECT_EQ(install_open_to_others(install_modes(folders_.application)), (std::map<std::string, unsigned>{}));
  auto restored = installed;
  restored["runtime/new"] = 0644;
  // The owner's read and execute bits are repeated for the others: 0744 has 7 for the owner and
  // comes back as 0755, while a 0644 file has 6 and stays 0644.
  restored["uninstall"] = 0755;  // the owner's bits shared: its own were not kept in the backup
  EXPECT_EQ(install_modes(folders_.program), restored);
}

// Folders chosen below a link (a home folder on another disk): the install goes to the folders the
// link leads to and records those, and a later run named through the link finds that installation.
// A link inside a chosen folder is still refused.
TEST_F(SetupInstallation, FoldersChosenBelowALinkAreInstalledAtTheirRealPaths) {
  const fs::path real = folder_ / "disk";
  fs::create_directories(real);
  fs::create_directory_symlink(real, folder_ / "home");
  // Replaces the fixture's folders, so install() and the other helpers now name everything through
  // the link.
  folders_ = {folder_ / "home" / "program", folder_ / "home" / "data", folder_ / "home" / "market"};
  install(v1(), "v1");
  // Read at the real path, not with record(), to show that the files truly lie on the link's
  // target.
  const auto written = nlohmann::json::parse(read_file(real / "program" / ".kestrova-install.json").value_or("null"));
  EXPECT_EQ(written["program"], (real / "program").string());
  EXPECT_EQ(written["application"], (real / "data").string());
  EXPECT_EQ(registered(), real / "program");
  EXPECT_TRUE(fs::is_regular_file(real / "data" / "config" / "storage.json"));
  EXPECT_TRUE(fs::is_regular_file(real / "market" / "storage.json"));
  EXPECT_TRUE(install::install_record::read_install_record(real / "program", std::string(kInstallInstance)));
  // Still names the folders through the link, so the program has to resolve them again before it
  // can match the recorded installation.
  const auto again = front_end_.inspect(package(v1(), "again"), folders_);
  ASSERT_EQ(again.exit_code, 0) << error_of(again);
  EXPECT_EQ(again.result()->at("program"), (real / "program").string());

  // A data folder whose "config" is a link elsewhere.
  fs::create_directories(folder_ / "elsewhere");
  // The content is copied so that the linked folder holds the same valid files as before. The link
  // is then the only difference, and the refusal can have no other cause.
  fs::copy(real / "data" / "config", folder_ / "elsewhere", fs::copy_options::recursive);
  fs::remove_all(real / "data" / "config");
  fs::create_directory_symlink(folder_ / "elsewhere", real / "data" / "config");
  EXPECT_EQ(error_of(front_end_.inspect(package(v1(), "linked"), folders_)), core::kLinkRefusedMessage);
}

TEST_F(SetupInstallation, APointerThatIsNotAPathBlocksPrepare) {
  install(v1(), "v1");
  // This is valid JSON of the wrong shape, an object where a string is expected, so the check must
  // go beyond parsing.
  write_file(folders_.application / "config" / "setup.json", "{\"job\": 1}");
  const auto run = front_end_.prepare(package(v2(), "v2"), folders_);
  EXPECT_EQ(error_of(run), "安装恢复指针损坏");
}

}  // namespace
}  // namespace kestrova::setup
