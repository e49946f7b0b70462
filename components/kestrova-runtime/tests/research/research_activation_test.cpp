// The recovery of an activation from its record, and the backup's place:
// what the record alone decides, without a research service.

#include "kestrova/runtime/research/research_activation.hpp"

#include <gtest/gtest.h>

#include "../profiles/runtime_testing.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using namespace runtime_testing;
using nlohmann::json;

using profiles_testing::put_file;

// Takes the base by value, so the shared record stays as it is. Keys in `more` replace those of
// the same name and the rest remain: a "source" of 1 replaces the path and leaves "before" alone.
json with(json base, const json& more) {
  base.update(more);
  return base;
}

// Opens a runtime directly and starts no service. The paths come from the same config as the
// runtime, so the files a test writes are the ones recover reads.
class ResearchRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ProfileConfig config = account_config(dir.path());
    config.private_git_path = "/usr/bin/git";
    auto opened = ProfileRuntime::open(config, provider_list(), doubles.table(loop));
    ASSERT_TRUE(opened) << opened.error();
    runtime = *opened;
    paths = core::ResearchPaths::create(config.profile_dir, config.cache_dir, config.log_dir);
  }
  fs::path record() const { return paths.research / "state" / "database-activation.json"; }
  fs::path marker() const { return paths.library / "maintenance.json"; }

  profiles_testing::TempDir dir;
  Loop loop;
  Doubles doubles;
  std::shared_ptr<ProfileRuntime> runtime;
  core::ResearchPaths paths;
};

TEST_F(ResearchRecovery, TheRecordDecidesWhatIsFinishedAndWhatStays) {
  // No record: nothing to do, nothing made.
  ASSERT_TRUE(research_activation::recover(*runtime));
  EXPECT_FALSE(fs::exists(paths.research / "state"));

  // A record with the fields recovery may need. The cases add the two flags to it, or spell out a
  // shorter record where a field must be missing.
  const json whole{{"active", json::object()}, {"after", std::string(40, 'b')}, {"before", std::string(40, 'a')},
                   {"source", (paths.research / "source").string()}};
  const struct {
    const char* name;
    json record;
    std::optional<std::string> error;  // none: cleaned up
  } cases[] = {
      {"committed", with(whole, {{"backup_ready", true}, {"committed", true}}), std::nullopt},
      {"not backed up", with(whole, {{"backup_ready", false}, {"committed", false}}), std::nullopt},
      {"no source", json{{"backup_ready", true}, {"committed", false}, {"before", std::string(40, 'a')}},
       std::string(research_activation::kNoRecoverySource)},
      {"source not text", with(whole, {{"backup_ready", true}, {"committed", false}, {"source", 1}}),
       std::string(research_activation::kNoRecoverySource)},
      {"no before", json{{"backup_ready", true}, {"committed", false}, {"source", (paths.research / "source").string()}},
       std::string(research_activation::kNoRecoveryBaseline)},
  };
  // Two records need no restoring: one is already committed, the other has no backup ready. The
  // remaining three have a backup and no commit but lack a usable source or "before", so recover
  // refuses and leaves both files for a later attempt.
  for (const auto& c : cases) {
    // Both files are written anew for each case, because a cleaned-up case removes them and a
    // refused one leaves its own behind.
    put_file(record(), c.record.dump());
    put_file(marker(), "{}");
    auto recovered = research_activation::recover(*runtime);
    if (!c.error) {
      EXPECT_TRUE(recovered) << c.name << ": " << recovered.error();
      EXPECT_FALSE(fs::exists(record())) << c.name;
      EXPECT_FALSE(fs::exists(marker())) << c.name;
    } else {
      ASSERT_FALSE(recovered) << c.name;
      EXPECT_EQ(recovered.error(), *c.error) << c.name;
      EXPECT_TRUE(fs::exists(record())) << c.name;
      EXPECT_TRUE(fs::exists(marker())) << c.name;
    }
  }

  // A record that is there but cannot be looked at is an error, not "none".
  fs::remove_all(paths.research / "state");
  // With a plain file in place of the folder, looking up the record fails with "not a directory",
  // which differs from a record that does not exist.
  put_file(paths.research / "state", "a file where the folder belongs");
  auto unreadable = research_activation::recover(*runtime);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "路径中的某一级不是文件夹");
  // The plain file must go first, or the folder for the next record could not be made. That record
  // is cut-off JSON: it exists but cannot be parsed, so it is an error and stays on disk.
  fs::remove(paths.research / "state");
  put_file(record(), "{");
  EXPECT_FALSE(research_activation::recover(*runtime));
  EXPECT_TRUE(fs::exists(record()));
}

TEST_F(ResearchRecovery, TheBackupLiesInTheProfilesOwnFolderUnderBackups) {
  // The expected layout is backups/research, then a folder with a name of 8 characters, then
  // activation.sqlite.
  auto first = research_activation::backup_path(*runtime);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->filename(), "activation.sqlite");
  EXPECT_EQ(first->parent_path().parent_path(), dir.path() / "backups" / "research");
  EXPECT_EQ(first->parent_path().filename().string().size(), 8u);
  // The call makes the folder itself; the test creates none.
  EXPECT_TRUE(fs::is_directory(first->parent_path()));
  // Asking again gives the same place, so a backup can be found later without its path being
  // stored.
  EXPECT_EQ(research_activation::backup_path(*runtime), first);
}

}  // namespace
}  // namespace kestrova::runtime
