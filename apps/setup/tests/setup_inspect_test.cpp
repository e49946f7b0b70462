// The inspect and shortcut subcommands of the program itself, over real folders, the registry
// store of the run and the packages of the test support.

#include <gtest/gtest.h>

#include <regex>

#include "kestrova/core/storage/market_location.hpp"
#include "kestrova/core/storage/storage_identity.hpp"
#include "kestrova/install/install_record.hpp"
#include "kestrova/install/registry_access.hpp"
#include "kestrova/test_support/installed_copy.hpp"
#include "kestrova/test_support/setup_fixture.hpp"

namespace kestrova::setup {
namespace {

namespace fs = std::filesystem;
using test_support::SetupResult;
using test_support::TemporaryFolder;
using test_support::write_file;

// Packages, installed copies, data roots and shortcut commands all use this name, so that the
// program relates them to one another.
constexpr std::string_view kInstance = "fixture-inspect";

// Every file below `root` with its content, and every folder.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Folders get an entry of their own, so a run that makes or removes an empty folder is noticed.
  // Names are relative to `root`, and an unreadable file keeps its place in the map with a marker
  // instead of dropping out.
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    tree[name] = entry.is_directory() ? "<folder>" : test_support::read_file(entry.path()).value_or("<unreadable>");
  }
  return tree;
}

// Drops the values, some of which, such as the free space, differ from machine to machine.
std::set<std::string> keys_of(const SetupResult& result) {
  std::set<std::string> keys;
  for (const auto& [key, value] : result) keys.insert(key);
  return keys;
}

// Runs the real program against folders below "chosen" and, where a test needs one, an earlier
// installation below "installed". Keeping the two apart lets a test tell whether the program
// followed the command line or the registration.
class SetupInspect : public ::testing::Test {
 protected:
  // Builds into `name` below the temporary folder. Calls with the default name share one folder,
  // so only the package built last is to be used.
  fs::path package(std::string version, std::string name = "package") {
    auto spec = test_support::setup_package_v1(std::string(kInstance));
    spec.version = std::move(version);
    return test_support::build_setup_package(folder_ / name, spec);
  }
  // Makes the earlier installation without running the program and hands it the registry the
  // program will read. The returned copy holds the folders and the record to compare with.
  test_support::InstalledCopy installed(std::string version) {
    auto spec = test_support::setup_package_v1(std::string(kInstance));
    spec.version = std::move(version);
    return test_support::install_with_writers(spec, folder_ / "installed" / "program", folder_ / "installed" / "data",
                                              registry_.get());
  }
  test_support::SetupRun inspect(const fs::path& manifest, const fs::path& program, const fs::path& application,
                                 const fs::path& market) {
    return runner_.run_with_result({"inspect", "--package", manifest.string(), "--program", program.string(),
                                    "--application", application.string(), "--market", market.string()});
  }
  // Only names a path. Nothing is created, so a test can check that the program made nothing there
  // either.
  fs::path at(std::string_view name) const { return folder_ / "chosen" / name; }

  // First, since the runner is built from it, and the registry in turn from the runner.
  TemporaryFolder folder_;
  test_support::SetupRunner runner_{KESTROVA_SETUP_PATH, folder_ / "work"};
  std::unique_ptr<install::registry_access::Registry> registry_ =
      install::registry_access::store_registry(runner_.registry_folder());
};

TEST_F(SetupInspect, AFreshInstallReportsItsFoldersAndTheRoomOfOneVolume) {
  const fs::path manifest = package("1.0.0");
  const auto run = inspect(manifest, at("program"), at("data"), at("market"));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto result = run.result();
  ASSERT_TRUE(result) << result.error();
  // The exact set of keys: one too many fails as much as one missing.
  EXPECT_EQ(keys_of(*result), (std::set<std::string>{"application", "market", "market_retained", "market_space", "mode",
                                                     "previous", "program", "program_space", "space", "status",
                                                     "version"}));
  EXPECT_EQ(result->at("market_retained"), "0");
  EXPECT_EQ(result->at("program"), at("program").string());
  EXPECT_EQ(result->at("application"), at("data").string());
  EXPECT_EQ(result->at("market"), at("market").string());
  EXPECT_EQ(result->at("version"), "1.0.0");
  EXPECT_EQ(result->at("previous"), "");
  EXPECT_EQ(result->at("mode"), "install");
  // Everything lies on the volume of the temporary folder: one line, with the margin.
  EXPECT_TRUE(std::regex_match(result->at("space"), std::regex("/[^；]*：需要 [0-9]+\\.[0-9]{2} GB，可用 [0-9]+\\.[0-9]{2} GB")))
      << result->at("space");
  // The test package is so small that its size rounds to 0.00 GB.
  EXPECT_TRUE(std::regex_match(result->at("program_space"), std::regex("预计需要 0\\.00 GB · 磁盘可用 [0-9]+\\.[0-9]{2} GB")))
      << result->at("program_space");
  // A new market folder is given 0.20 GB, whereas one that is already recorded adds 0.00 GB, as
  // the test of the recorded folder shows.
  EXPECT_TRUE(std::regex_match(result->at("market_space"), std::regex("预计需要 0\\.20 GB · 磁盘可用 [0-9]+\\.[0-9]{2} GB")))
      << result->at("market_space");
  EXPECT_FALSE(fs::exists(folder_ / "chosen")) << "nothing is made for a fresh install";
}

TEST_F(SetupInspect, ANonEmptyProgramFolderFailsAfterTheVersionKeys) {
  write_file(at("program") / "left-over.txt", "not ours");
  const auto run = inspect(package("1.0.0"), at("program"), at("data"), at("market"));
  EXPECT_EQ(run.exit_code, 1);
  // Comparing the whole result also shows what is absent: none of the space keys is written once
  // the folder is refused. Mode and version are already known at that point.
  EXPECT_EQ(run.result(), (SetupResult{{"application", at("data").string()},
                                       {"error", "所选目录包含未登记内容，请选择空目录"},
                                       {"market", at("market").string()},
                                       {"market_retained", "0"},
                                       {"mode", "install"},
                                       {"previous", ""},
                                       {"program", at("program").string()},
                                       {"status", "error"},
                                       {"version", "1.0.0"}}));
}

TEST_F(SetupInspect, ARegisteredInstallationDecidesTheModeByVersionAndKeepsItsFolders) {
  struct Case {
    const char* installed;
    const char* next;
    const char* mode;
    const char* error;  // none: inspected
  };
  // The rows cover the order of versions. A pre-release is older than its release, so 1.4.0 to
  // 1.4.0-beta.2 is a downgrade. Build numbers count too, although Semantic Versioning ignores
  // them: 1.4.0 is older than 1.4.0+7. They compare as numbers, since as text "10" would sort
  // before "9" and the last row would be a downgrade.
  const Case cases[] = {
      {"1.4.0", "1.3.9", "newer", "已安装更新版本，不能降级"},
      {"1.4.0", "1.4.0", "repair", nullptr},
      {"1.4.0", "1.4.1", "upgrade", nullptr},
      {"1.4.0", "1.4.0-beta.2", "newer", "已安装更新版本，不能降级"},
      {"1.4.0+7", "1.4.0", "newer", "已安装更新版本，不能降级"},
      {"1.4.0+9", "1.4.0+10", "upgrade", nullptr},
  };
  for (const Case& c : cases) {
    // Clears the folders of the previous case, while the registry store stays the same throughout
    // the loop.
    fs::remove_all(folder_ / "installed");
    const auto copy = installed(c.installed);
    // Passes folders that differ from the installed ones; the checks below expect the registered
    // ones to win.
    const auto run = inspect(package(c.next), at("elsewhere"), at("other-data"), at("market"));
    const auto result = run.result();
    ASSERT_TRUE(result) << c.next << ": " << result.error();
    EXPECT_EQ(result->at("mode"), c.mode) << c.installed << " -> " << c.next;
    EXPECT_EQ(result->at("previous"), c.installed) << c.next;
    EXPECT_EQ(result->at("program"), copy.program.string()) << "the command line's program folder is ignored";
    EXPECT_EQ(result->at("application"), copy.application.string());
    if (c.error) {
      EXPECT_EQ(run.exit_code, 1) << c.next;
      EXPECT_EQ(result->at("error"), c.error) << c.next;
      // A refused downgrade ends the run before the room is worked out.
      EXPECT_FALSE(result->contains("space")) << c.next;
    } else {
      // The streamed text is evaluated only when the check fails, so a successful result needs no
      // error key.
      EXPECT_EQ(run.exit_code, 0) << c.next << ": " << result->at("error");
      EXPECT_TRUE(result->contains("program_space")) << c.next;
    }
  }
  // Checked once for all cases: a folder that was ignored must not have been created either.
  EXPECT_FALSE(fs::exists(at("elsewhere")));
}

TEST_F(SetupInspect, ADataRootKeepsItsRecordedMarketFolderAndOnlyTheLockFileIsNew) {
  const fs::path data = at("data");
  const fs::path recorded = folder_ / "recorded-market";
  ASSERT_TRUE(core::storage_paths::read_application_identity(data, kInstance));
  // The claim yields the location that the registration then takes, so the two calls cannot change
  // places. The recorded folder lies outside "chosen", which is why it gets a snapshot of its own.
  auto location = core::storage_paths::claim_market_location(data, recorded, kInstance);
  ASSERT_TRUE(location) << location.error();
  ASSERT_TRUE(core::storage_paths::register_market_root(*location, data, kInstance));
  write_file(recorded / "index.json", "{}");
  const fs::path manifest = package("1.0.0");
  const auto before = snapshot(folder_.path() / "chosen");
  const auto market_before = snapshot(recorded);

  // Names "other-market" on purpose; the market folder recorded in the data root has to win over
  // it.
  const auto run = inspect(manifest, at("program"), data, at("other-market"));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto result = run.result();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->at("market_retained"), "1");
  EXPECT_EQ(result->at("market"), recorded.string());
  EXPECT_TRUE(std::regex_match(result->at("market_space"), std::regex("预计需要 0\\.00 GB · 磁盘可用 [0-9]+\\.[0-9]{2} GB")))
      << result->at("market_space");
  EXPECT_EQ(result->at("space").find("；"), std::string::npos) << "one volume, one line: " << result->at("space");

  auto after = snapshot(folder_.path() / "chosen");
  // erase returns how many entries it removed. This one call thus checks that the lock file
  // appeared and takes it out, so that the rest can be compared with the earlier state. That
  // comparison also shows that neither the program folder nor "other-market" was made.
  EXPECT_EQ(after.erase("data/config/runtime.lock"), 1u) << "the lock file is made where config exists";
  EXPECT_EQ(after, before);
  EXPECT_EQ(snapshot(recorded), market_before);
}

TEST_F(SetupInspect, ARunningDesktopStopsTheInspectionAfterTheMode) {
  ASSERT_TRUE(core::storage_paths::read_application_identity(at("data"), kInstance));
  // Holds the lock in the shared mode from the test process, in the place of a running desktop. It
  // has to stay alive while the program runs.
  auto desktop = install::install_record::acquire_runtime_lock(at("data"), install::LockMode::shared);
  ASSERT_TRUE(desktop && *desktop);
  const auto run = inspect(package("1.0.0"), at("program"), at("data"), at("market"));
  EXPECT_EQ(run.exit_code, 1);
  const auto result = run.result();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->at("error"), "Kestrova 正在运行，请正常关闭后重新检查。");
  // The mode is settled before the lock is tried and so is still reported; the space comes after
  // it and is missing.
  EXPECT_EQ(result->at("mode"), "install");
  EXPECT_FALSE(result->contains("space"));
}

TEST_F(SetupInspect, TheShortcutChoiceChangesOnlyThatField) {
  const auto copy = installed("1.0.0");
  const fs::path record_file = copy.program / install::kInstallRecordFile;
  // The order matters: the second run leaves out --desktop and must turn off what the first turned
  // on. A missing flag is thus a choice, not "no change".
  for (bool desktop : {true, false}) {
    std::vector<std::string> arguments = {"shortcut", "--program", copy.program.string(), "--instance",
                                          std::string(kInstance)};
    if (desktop) arguments.push_back("--desktop");
    const auto run = runner_.run_with_result(arguments);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.result(), (SetupResult{{"status", "ok"}}));
    auto written = install::parse_install_record(*test_support::read_file(record_file));
    ASSERT_TRUE(written);
    // Starts from the record of the original install and changes one field, so the equality below
    // covers all the others as well.
    auto expected = copy.record;
    expected.desktop_shortcut = desktop;
    EXPECT_EQ(*written, expected);
  }
  // The main program no longer has the content that was recorded for it, and the command then
  // refuses to work on the installation.
  write_file(copy.program / "kestrova-desktop", "replaced");
  const auto refused = runner_.run_with_result({"shortcut", "--program", copy.program.string(), "--instance",
                                                std::string(kInstance), "--desktop"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.result().value().at("error"), "已有主程序与登记版本不一致，请检查安装目录");
}

}  // namespace
}  // namespace kestrova::setup
