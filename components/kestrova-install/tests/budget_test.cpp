/*
 * Checks how much disk space a setup asks for and whether the chosen folders can take it. A Budget
 * and the caller's facts become a list of folder targets, which check_space adds up per volume and
 * compares with the free bytes. FakeVolumes stands in for the system's volumes there, so free
 * space can be any number up to the largest. The writability checks and the volume lookup run
 * against the real file system.
 */
#include "kestrova/install/budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include <unistd.h>

#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/data_directories.hpp"
#include "kestrova/test_support/setup_fixture.hpp"

namespace kestrova::install::budget {
namespace {

namespace fs = std::filesystem;
using test_support::TemporaryFolder;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The shares all differ, so a wrong sum shows which share was left out or added twice.
Budget test_budget() {
  return {1, 1'000'000'000, 200'000'000, 300'000'000, 400'000'000, 50'000'000, "measured"};
}

// Volumes of our own: folders below `root`/<name> lie on the volume "/<name>", with the free bytes
// set per volume; every free-space query is counted.
struct FakeVolumes {
  // The fixture's temporary folder; its direct children play the volumes.
  fs::path root;
  std::map<std::string, std::uint64_t> free;
  // The paths asked for free space, in order of the queries, over the whole life of the object.
  std::vector<fs::path> measured;

  // The callbacks hold `this`, so the object must outlive the query. They read `free` at call
  // time, so a change between two checks takes effect.
  VolumeQuery query() {
    return {
        [this](const fs::path& existing) -> platform::SysResult<fs::path> {
          const fs::path relative = existing.lexically_relative(root);
          // A path outside `root` belongs to no volume and gets an error instead of a made-up key.
          if (relative.empty() || *relative.begin() == "..") return std::unexpected(std::make_error_code(std::errc::io_error));
          // For example root/data/program is "data/program" relative to the root, and its volume
          // is "/data".
          return fs::path("/") / *relative.begin();
        },
        [this](const fs::path& path) -> TextResult<std::uint64_t> {
          measured.push_back(path);
          const fs::path relative = path.lexically_relative(root);
          // at() throws for a volume the test gave no free bytes, so a forgotten entry cannot pass
          // as zero.
          return free.at("/" + relative.begin()->string());
        },
    };
  }
};

class BudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Just the volume folders exist; the program, application and market folders below them do
    // not.
    for (const char* volume : {"data", "backup"}) fs::create_directories(folder_ / volume);
  }
  fs::path on(std::string_view volume, std::string_view rest) const { return folder_ / volume / rest; }
  Locations locations(std::string_view market_volume = "data") const {
    return {on("data", "program").string(), on("data", "application").string(),
            on(market_volume, "market").string()};
  }

  // Must stay declared before volumes_, whose initializer reads folder_.path().
  TemporaryFolder folder_;
  FakeVolumes volumes_{folder_.path(), {}, {}};
};

TEST_F(BudgetTest, TargetsFollowTheBudgetAndTheCallersFacts) {
  const Budget budget = test_budget();
  const UserFolders folders{on("data", "tmp"), on("backup", "local")};
  // With both flags set, the application folder needs the staged program, its own share and the
  // caller's 123 bytes: 1,000,000,000 + 200,000,000 + 123 = 1,200,000,123.
  auto fresh = target_volume_budget(budget, locations(), folders, {123, true, true});
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(*fresh, (std::vector<BudgetTarget>{{on("data", "program"), 1'000'000'000},
                                               {on("data", "application"), 1'200'000'123},
                                               {on("data", "market"), 300'000'000},
                                               {on("data", "tmp"), 50'000'000},
                                               {on("backup", "local"), 400'000'000}}));
  // With both flags off, the application folder keeps the program and the 123 bytes, and the
  // market need falls to 0. The list still has five entries, so the fixed positions used below
  // hold.
  auto upgrade = target_volume_budget(budget, locations(), {on("data", "tmp"), std::nullopt}, {123, false, false});
  ASSERT_TRUE(upgrade);
  EXPECT_EQ((*upgrade)[1].bytes, 1'000'000'123u);
  EXPECT_EQ((*upgrade)[2].bytes, 0u);
  EXPECT_EQ((*upgrade)[4], (BudgetTarget{on("data", "application"), 0})) << "no local data folder: the data root";

  // At commit the staged program is in place and the temporary share spent.
  adjust_for_commit(*fresh, budget.program_bytes);
  // 1,200,000,123 less the 1,000,000,000 program bytes.
  EXPECT_EQ((*fresh)[1].bytes, 200'000'123u);
  EXPECT_EQ((*fresh)[3].bytes, 0u);
  // A list of two entries is shorter than the usual five. Here 10 - 1,000 would wrap around in
  // unsigned arithmetic, so the need has to stop at 0.
  std::vector<BudgetTarget> small = {{"/a", 1}, {"/b", 10}};
  adjust_for_commit(small, 1'000);
  EXPECT_EQ(small[1].bytes, 0u) << "not below 0";

  Budget incomplete = budget;
  // A share of 0 means that the budget was not filled in, which is an error and not a need of
  // nothing.
  incomplete.webview_bytes = 0;
  EXPECT_EQ(target_volume_budget(incomplete, locations(), folders, {}).error(), kBudgetIncomplete);
}

TEST_F(BudgetTest, OneVolumeTakesEveryNeedOnceWithOneMargin) {
  volumes_.free = {{"/data", kMax}};
  auto targets = target_volume_budget(test_budget(), locations(), {on("data", "tmp"), on("data", "local")},
                                      {0, true, true});
  auto spaces = check_space(*targets, volumes_.query());
  ASSERT_TRUE(spaces) << spaces.error();
  // The program counts twice, once in its own folder and once staged in the application folder.
  // The sum is 2,950,000,000, and the margin comes on top once, not once per target.
  const std::uint64_t need = 2 * 1'000'000'000ull + 200'000'000 + 300'000'000 + 50'000'000 + 400'000'000;
  // The folder reported for a volume is that of the first target on it.
  EXPECT_EQ(*spaces, (std::vector<VolumeSpace>{{"/data", on("data", "program"), need + kVolumeMarginBytes, kMax}}));
  EXPECT_EQ(volumes_.measured, std::vector<fs::path>{on("data", "program")}) << "one query per volume";
}

TEST_F(BudgetTest, VolumesComeInKeyOrderAndTargetsWithoutNeedAreNotLookedAt) {
  volumes_.free = {{"/data", kMax}, {"/backup", kMax}};
  // The relative path would get an error from the fake volume lookup, so success shows that a
  // target with need 0 is skipped before the lookup. The targets name "/data" first, yet "/backup"
  // comes first in the result.
  const std::vector<BudgetTarget> targets = {
      {on("data", "program"), 10}, {on("backup", "application"), 20}, {"relative/not/looked/at", 0}};
  auto spaces = check_space(targets, volumes_.query());
  ASSERT_TRUE(spaces) << spaces.error();
  ASSERT_EQ(spaces->size(), 2u);
  EXPECT_EQ((*spaces)[0].key, "/backup");
  EXPECT_EQ((*spaces)[0].required_bytes, 20 + kVolumeMarginBytes);
  EXPECT_EQ((*spaces)[1].key, "/data");
}

TEST_F(BudgetTest, FreeSpaceMustCoverTheNeedAndTheMargin) {
  const std::vector<BudgetTarget> targets = {{on("data", "program"), 1'500'000'000}};
  // Exactly enough passes; one byte less, as set next, fails.
  volumes_.free = {{"/data", 1'500'000'000 + kVolumeMarginBytes}};
  EXPECT_TRUE(check_space(targets, volumes_.query()));
  volumes_.free = {{"/data", 1'500'000'000 + kVolumeMarginBytes - 1}};
  // The two amounts differ by one byte and so read the same after rounding to two decimals.
  EXPECT_EQ(check_space(targets, volumes_.query()).error(),
            "空间不足：/data 需要 1.57 GB，可用 1.57 GB。请释放空间后重新检查。");
  // Both volumes are short now. "/backup" is reported although its target is listed second, since
  // volumes are checked in key order.
  volumes_.free = {{"/data", 1'234'567'890}, {"/backup", 0}};
  const std::vector<BudgetTarget> two = {{on("data", "program"), 1'500'000'000}, {on("backup", "market"), 1}};
  // The checks above have recorded their queries too, and the count below is for the next call
  // alone.
  volumes_.measured.clear();
  EXPECT_EQ(check_space(two, volumes_.query()).error(),
            "空间不足：/backup 需要 0.07 GB，可用 0.00 GB。请释放空间后重新检查。");
  EXPECT_EQ(volumes_.measured.size(), 1u) << "volumes after the first short one are not measured";
  volumes_.free["/backup"] = kMax;
  EXPECT_EQ(check_space(two, volumes_.query()).error(),
            "空间不足：/data 需要 1.57 GB，可用 1.23 GB。请释放空间后重新检查。");
}

TEST_F(BudgetTest, ASaturatedNeedFailsOnlyWhenAnotherTargetAddsToIt) {
  volumes_.free = {{"/data", kMax}, {"/backup", kMax}};
  // The application need is 1,000,000,000 + (2^64 - 1 - 5), which does not fit in 64 bits and is
  // held at the largest value instead of wrapping to a small one.
  auto saturated = target_volume_budget(test_budget(), locations(), {on("backup", "tmp"), std::nullopt},
                                        {kMax - 5, false, false});
  ASSERT_TRUE(saturated);
  EXPECT_EQ((*saturated)[1].bytes, kMax);
  EXPECT_EQ(check_space(*saturated, volumes_.query()).error(), kBudgetTooLarge) << "the program shares its volume";
  (*saturated)[0].path = on("backup", "program");
  // Now "/data" has a single target with a need. Adding the margin saturates again, and a free
  // space of the same largest value covers it.
  EXPECT_TRUE(check_space(*saturated, volumes_.query())) << "alone it saturates with the margin";
  volumes_.free["/data"] = kMax - 1;
  EXPECT_EQ(check_space(*saturated, volumes_.query()).error(),
            "空间不足：/data 需要 18446744073.71 GB，可用 18446744073.71 GB。请释放空间后重新检查。");
}

TEST_F(BudgetTest, AChosenLocationMustTakeAFileAndKeepsNoProbe) {
  // None of these folders exists yet; missing levels are no reason to refuse.
  EXPECT_TRUE(check_writable(on("data", "new/deeper/still")));
  EXPECT_TRUE(check_writable(on("data", "")));
  // A file is no folder to choose: the folder check refuses it before any probe.
  test_support::write_file(on("data", "a-file"), "x");
  EXPECT_EQ(check_writable(on("data", "a-file")).error(), core::storage_paths::kNotDedicatedFolderMessage);
  if (::geteuid() != 0) {  // the superuser writes into any folder
    fs::create_directories(on("data", "read-only"));
    fs::permissions(on("data", "read-only"), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(check_writable(on("data", "read-only/new")).error(), kNotWritable);
    fs::permissions(on("data", "read-only"), fs::perms::owner_all);
  }
  // The link leads to a writable folder, so the refusal comes from the link on the way and not
  // from a failed write.
  fs::create_directory_symlink(on("data", ""), on("backup", "link"));
  EXPECT_EQ(check_writable(on("backup", "link/x")).error(), core::kLinkRefusedMessage);
  // Covers the refused locations as well as the accepted ones. The iterator does not follow the
  // folder link, so "data" is walked once.
  for (const auto& entry : fs::recursive_directory_iterator(folder_.path())) {
    EXPECT_FALSE(core::is_leftover_temporary_name(entry.path().filename().string())) << entry.path();
  }
}

TEST(SystemVolumes, TheKeyIsTheMountPointTheKernelLists) {
  // The longest mount point of /proc/self/mountinfo that the canonical folder lies in.
  const auto listed_mount = [](const fs::path& folder) {
    const fs::path canonical = fs::canonical(folder);
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    fs::path best = "/";
    while (std::getline(info, line)) {
      std::istringstream fields(line);
      std::string id, parent, device, root, mount;
      // In mountinfo the mount point is the fifth field of a line.
      fields >> id >> parent >> device >> root >> mount;
      const fs::path point(mount);
      // Compares whole path components, so "/dev/shm" does not count as holding "/dev/shmem". A
      // mount point longer than the folder runs out of folder first and does not match.
      const auto [end, _] = std::mismatch(point.begin(), point.end(), canonical.begin(), canonical.end());
      if (end == point.end() && std::distance(point.begin(), point.end()) > std::distance(best.begin(), best.end())) {
        best = point;
      }
    }
    return best.string();
  };
  TemporaryFolder folder;
  // The first place does not exist, so volume_root has to climb to a folder that does.
  std::vector<fs::path> places = {folder / "not" / "yet", fs::temp_directory_path()};
  if (fs::is_directory("/dev/shm")) places.push_back("/dev/shm/kestrova-volume-test");
  for (const fs::path& place : places) {
    auto key = volume_root(place, VolumeQuery::of_system());
    ASSERT_TRUE(key) << place << ": " << key.error();
    // fs::canonical throws for a path that does not exist, hence the step to the nearest existing
    // ancestor on this side.
    EXPECT_EQ(*key, listed_mount(core::storage_paths::nearest_existing_ancestor(place).value())) << place;
  }
}

// 0.125 and 0.375 lie exactly between two results and go to the even last digit, 0.12 and 0.38;
// rounding ties up would give 0.13 for the first.
TEST(Gigabytes, TwoDecimalsWithTiesToEven) {
  EXPECT_EQ(gigabytes_text(1'570'000'000), "1.57");
  EXPECT_EQ(gigabytes_text(0), "0.00");
  EXPECT_EQ(gigabytes_text(125'000'000), "0.12");
  EXPECT_EQ(gigabytes_text(375'000'000), "0.38");
  EXPECT_EQ(gigabytes_text(1'234'567'890), "1.23");
}

}  // namespace
}  // namespace kestrova::install::budget
