/*
 * Tests the decisions a setup takes before it changes an installation: the mode a package gets
 * against the recorded one, whether a target folder may be used, and how many bytes each volume
 * needs. SetUp builds a 1.0.0 installation in a temporary folder for every test, and its record is
 * what the answers are measured against. Volumes and free space come from callbacks, so the sums
 * do not depend on the machine, while the folder checks run on real files.
 */
#include "kestrova/install/inspection.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "kestrova/core/storage/storage_identity.hpp"
#include "kestrova/test_support/installed_copy.hpp"

namespace kestrova::install::inspection {
namespace {

namespace fs = std::filesystem;
using test_support::TemporaryFolder;

constexpr std::string_view kInstance = "fixture-plan";

class InspectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capital letter counts: the upgrade test creates "program" beside this "Program" and
    // expects the two to be told apart.
    copy_ = test_support::install_with_writers(test_support::setup_package_v1(std::string(kInstance)),
                                               folder_ / "Program", folder_ / "data");
  }
  // Program and application are taken from the record itself, so a test that changes nothing asks
  // for the very folders that were installed.
  Locations installed_locations() const {
    return {copy_.record.program, copy_.record.application, (folder_ / "market").string()};
  }
  // Every folder on the volume "/v" with unlimited room, but the temporary folder below "tmp" on
  // "/t".
  SetupContext context() {
    return {*registry_,
            {[this](const fs::path& existing) -> platform::SysResult<fs::path> {
               // The first component below the temporary folder decides: "tmp/x" gives "tmp" and
               // so "/t", "Program" gives "/v", and the temporary folder itself gives "." and so
               // "/v" too.
               return fs::path(existing.lexically_relative(folder_.path()).begin()->string() == "tmp" ? "/t" : "/v");
             },
             [](const fs::path&) -> TextResult<std::uint64_t> { return std::numeric_limits<std::uint64_t>::max(); }},
            {folder_ / "tmp", std::nullopt},
            [] { return true; }};
  }

  TemporaryFolder folder_;
  // Must stay below folder_: members are initialised in the order of their declaration, and this
  // one needs the folder's path. It is also destroyed before the folder.
  std::unique_ptr<registry_access::Registry> registry_ = registry_access::store_registry(folder_ / "registry");
  test_support::InstalledCopy copy_;
};

TEST_F(InspectionTest, AnUpgradeKeepsTheInstanceAndTheVeryFolders) {
  Package next = copy_.record.package;
  // One step above the installed 1.0.0. With the folders unchanged, the version alone makes this
  // an upgrade; the same package again is a repair.
  next.version = "1.0.1";
  EXPECT_EQ(choose_upgrade_mode(next, installed_locations(), copy_.record), std::string(kModeUpgrade));
  Locations trailing = installed_locations();
  trailing.program += "/";
  EXPECT_EQ(choose_upgrade_mode(copy_.record.package, trailing, copy_.record), std::string(kModeRepair));

  // Both spellings exist as folders of their own from here on, so the refusal below does not come
  // from a missing folder.
  fs::create_directories(folder_ / "program");
  struct Case {
    const char* name;
    std::function<void(Package&, Locations&)> change;
  };
  const std::vector<Case> cases = {
      {"another instance", [](Package& p, Locations&) { p.instance = "fixture-other"; }},
      {"the program folder in other letter case", [&](Package&, Locations& l) { l.program = (folder_ / "program").string(); }},
      {"another data root", [&](Package&, Locations& l) { l.application = (folder_ / "other-data").string(); }},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case, so that one change does not carry over and each refusal has a
    // single cause. The base is the 1.0.1 package, which is accepted without the change.
    Package package = next;
    Locations locations = installed_locations();
    c.change(package, locations);
    EXPECT_EQ(choose_upgrade_mode(package, locations, copy_.record).error(), kLocationChangeRefused) << c.name;
  }
  // Set only after the loop, whose cases copy next and need it to be a valid upgrade.
  next.version = "0.9.0";
  EXPECT_EQ(choose_upgrade_mode(next, installed_locations(), copy_.record).error(), kDowngradeRefused);
}

TEST_F(InspectionTest, TargetFoldersAreEmptyOrThisInstancesOwn) {
  test_support::write_file(folder_ / "a-file", "x");
  test_support::write_file(folder_ / "full" / ".hidden", "");
  fs::create_directories(folder_ / "empty");
  // What a claim of an identity killed part-way leaves, and the same with content of someone's.
  test_support::write_file(folder_ / "claimed-data" / ".storage.lock", "");
  test_support::write_file(folder_ / "claimed-data" / "config" / "runtime.lock", "");
  // JSON cut off in the middle of a key, as a write that was stopped leaves it. The check has to
  // accept the temporary file without being able to parse it.
  test_support::write_file(folder_ / "claimed-data" / "config" / ".tmpAb12Cd", "{\"schema");
  test_support::write_file(folder_ / "claimed-market" / ".storage.lock", "");
  test_support::write_file(folder_ / "claimed-market" / ".tmpAb12Cd", "");
  test_support::write_file(folder_ / "used-data" / ".storage.lock", "");
  // A finished file under a name of its own is content, so the lock file beside it no longer
  // helps.
  test_support::write_file(folder_ / "used-data" / "config" / "general.json", "{}");
  struct Case {
    fs::path folder;
    std::string_view identity_file, kind, instance;
    std::string expected;  // empty: accepted
  };
  using namespace core::storage_paths;
  // The identity file decides which leftovers count. "claimed-data" is accepted for the
  // application, whose claim works in "config", but refused as a market folder, where the accepted
  // leftovers lie at the top level. A folder with another instance's identity gets the mismatch
  // text, not the one for a folder in use. A file and a relative path share one message.
  const std::vector<Case> cases = {
      {folder_ / "missing", kMarketIdentityFile, kMarketKind, kInstance, ""},
      {folder_ / "empty", kMarketIdentityFile, kMarketKind, kInstance, ""},
      {copy_.application, kApplicationIdentityFile, kApplicationKind, kInstance, ""},
      {folder_ / "claimed-data", kApplicationIdentityFile, kApplicationKind, kInstance, ""},
      {folder_ / "claimed-market", kMarketIdentityFile, kMarketKind, kInstance, ""},
      {folder_ / "used-data", kApplicationIdentityFile, kApplicationKind, kInstance, std::string(kFolderNotEmpty)},
      {folder_ / "claimed-data", kMarketIdentityFile, kMarketKind, kInstance, std::string(kFolderNotEmpty)},
      {folder_ / "full", kMarketIdentityFile, kMarketKind, kInstance, std::string(kFolderNotEmpty)},
      {folder_ / "a-file", kMarketIdentityFile, kMarketKind, kInstance, std::string(kNotDedicatedFolderMessage)},
      {copy_.application, kApplicationIdentityFile, kApplicationKind, "fixture-other",
       std::string(kIdentityMismatchMessage)},
      {"relative/folder", kMarketIdentityFile, kMarketKind, kInstance, std::string(kNotDedicatedFolderMessage)},
  };
  for (const Case& c : cases) {
    auto checked = check_target_identity(c.folder, c.identity_file, c.kind, c.instance);
    if (c.expected.empty()) {
      EXPECT_TRUE(checked) << c.folder << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.folder;
      EXPECT_EQ(checked.error(), c.expected) << c.folder;
    }
  }
}

TEST_F(InspectionTest, AtCommitTheStagedProgramAndTheTemporaryShareAreNotCountedAgain) {
  const Package& package = copy_.record.package;
  const Budget& budget = package.budget;
  fs::create_directories(folder_ / "tmp");
  // The size of the recorded files, which is counted on top of the budget in both plans below.
  std::uint64_t installed = 0;
  for (const auto& [key, entry] : package.files) installed += entry.size_bytes;

  auto inspected = plan_installation(package, installed_locations(), &copy_.record, true, false, context());
  ASSERT_TRUE(inspected) << inspected.error();
  EXPECT_EQ(inspected->mode, kModeRepair);
  EXPECT_EQ(inspected->previous_version, "1.0.0");
  ASSERT_EQ(inspected->volumes.size(), 2u);
  EXPECT_EQ(inspected->volumes[0].key, "/t");
  EXPECT_EQ(inspected->volumes[1].path, fs::path(copy_.record.program));
  // Before the commit the program's volume carries the program budget twice, plus the installed
  // files, both data budgets, the web view share and the margin.
  EXPECT_EQ(inspected->volumes[1].required_bytes,
            2 * budget.program_bytes + installed + budget.research_bytes + budget.free_market_bytes +
                budget.webview_bytes + budget::kVolumeMarginBytes);

  auto committed = plan_installation(package, installed_locations(), &copy_.record, false, true, context());
  ASSERT_TRUE(committed) << committed.error();
  ASSERT_EQ(committed->volumes.size(), 1u) << "the temporary folder needs nothing";
  // Exactly program_bytes + webview_bytes less than the first plan: one copy of the program is
  // already staged, and the web view share is gone.
  EXPECT_EQ(committed->volumes[0].required_bytes, budget.program_bytes + installed + budget.research_bytes +
                                                      budget.free_market_bytes + budget::kVolumeMarginBytes);
  // The fixture's installation does not create this file, so it comes from the planning above, and
  // it stays there afterwards.
  EXPECT_TRUE(fs::is_regular_file(copy_.application / "config" / "runtime.lock"));
}

}  // namespace
}  // namespace kestrova::install::inspection
