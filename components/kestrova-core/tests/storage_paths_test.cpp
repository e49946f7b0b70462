/*
 * Pins down the folder layout and the text forms used to compare paths. Fixed names are checked as
 * plain joins that need no disk, while folders named after an owner, a conversation, a release or
 * an activity are created under a temporary root. Path keys are then checked for existing, missing
 * and linked folders, and for Windows prefixes treated purely as text.
 */
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_session.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "storage_testing.hpp"

namespace kestrova::core::storage_paths {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

constexpr std::string_view kThread = "0b9c2d4e-1b2a-4c3d-8e9f-0a1b2c3d4e5f";

class StoragePathsTest : public testing::StorageTest {};

// A plain TEST without the fixture: these paths are only computed, and none of them has to exist.
TEST(StorageLayout, FixedNamesJoinTheirRoots) {
  const fs::path a = "/data/Kestrova";
  const fs::path p = "/data/Kestrova/accounts/i4ikch1n";
  // Project, cache and log roots are passed separately. Builds and releases follow the cache root
  // to /c/research, while the repository and state stay under the project.
  ResearchPaths research = ResearchPaths::create(p, "/c", "/l");
  const std::pair<fs::path, fs::path> cases[] = {
      {product_dir("/home/u/.local/share"), "/home/u/.local/share/Kestrova"},
      {config_dir(a), a / "config"},
      {cache_dir(a), a / "cache"},
      {logs_dir(a), a / "logs"},
      {temp_dir(a), a / "temp"},
      {webview_dir(a), a / "webview"},
      {market_data_dir(a), a / "market-data"},
      {backups_dir(p), p / "backups"},
      {conversations_dir(p), p / "conversations"},
      {agent_dir(p), p / "agent"},
      {conversation_db_path(p), p / "client.sqlite"},
      {research_dir(p), p / "research"},
      {research.research, p / "research"},
      {research.library, p / "library"},
      {research.cache, "/c/research"},
      {research.logs, "/l/research"},
      {repository_dir(research), p / "research" / "repository.git"},
      {state_dir(research), p / "research" / "state"},
      {builds_dir(research), "/c/research/builds"},
      {releases_dir(research), "/c/research/releases"},
  };
  for (const auto& [computed, expected] : cases) EXPECT_EQ(computed, expected);
}

TEST_F(StoragePathsTest, OwnersGetShortFoldersRecordedWhereTheyLive) {
  auto account = account_dir(root_, "user-1");
  auto account_cache = account_cache_dir(root_, "user-1");
  ASSERT_TRUE(account.has_value() && account_cache.has_value());
  EXPECT_EQ(account->parent_path(), root_ / "accounts");
  EXPECT_EQ(account_cache->parent_path(), root_ / "cache" / "accounts");
  // One owner gets the same short name below both parents, although each parent keeps its own
  // .directories.json.
  EXPECT_EQ(account->filename(), account_cache->filename());
  EXPECT_TRUE(fs::exists(root_ / "accounts" / ".directories.json"));
  EXPECT_TRUE(fs::exists(root_ / "cache" / "accounts" / ".directories.json"));

  auto conversation = conversation_dir(*account, std::string(kThread));
  ASSERT_TRUE(conversation.has_value());
  EXPECT_EQ(conversation->parent_path(), *account / "conversations");

  ResearchPaths research = ResearchPaths::create(*account, *account_cache, root_ / "logs" / "x");
  auto release = release_dir(research, "v1-2-3");
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(release->parent_path(), *account_cache / "research" / "releases");
  // The dot makes the key invalid, whereas the hyphens in "v1-2-3" above are accepted.
  EXPECT_EQ(account_dir(root_, "bad.key").error(), kInvalidDirectoryIdentityMessage);
}

TEST_F(StoragePathsTest, WorkTreesNeedCanonicalActivityIds) {
  auto worktree = worktree_dir(root_, kThread);
  auto output = output_worktree_dir(root_, kThread);
  ASSERT_TRUE(worktree.has_value() && output.has_value());
  EXPECT_EQ(worktree->parent_path(), root_ / "worktrees");
  EXPECT_EQ(output->parent_path(), root_ / "worktrees" / "outputs");

  fs::path other = root_ / "other";
  // Stricter than storage ids: upper case, braces and missing hyphens are refused here, so one
  // activity cannot have several spellings and thus several folders.
  for (std::string bad : {std::string("0B9C2D4E-1B2A-4C3D-8E9F-0A1B2C3D4E5F"), "{" + std::string(kThread) + "}",
                          std::string("0b9c2d4e1b2a4c3d8e9f0a1b2c3d4e5f"), " " + std::string(kThread),
                          std::string("abc")}) {
    EXPECT_EQ(project_session::validate_activity_id(bad).error(), "工程活动身份无效") << bad;
    EXPECT_EQ(worktree_dir(other, bad).error(), "工程活动身份无效") << bad;
  }
  // The id is checked before anything is created, so not even the parent folder appears.
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(StoragePathsTest, WorktreeKeysCompareTheSameFolderHoweverWritten) {
  fs::create_directories(root_ / "Research" / "WorkTrees");
  // Missing and Deeper do not exist and are added as written, and the "./" drops out. Unlike the
  // data directory key, this one keeps letter case.
  auto key = worktree_path_key(root_ / "Research" / "./WorkTrees" / "Missing" / "Deeper");
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(*key, path_key_text(root_.string()) + "/Research/WorkTrees/Missing/Deeper");
  EXPECT_EQ(*worktree_path_key(root_ / "research" / ".." / "Research" / "WorkTrees"),
            path_key_text(root_.string()) + "/Research/WorkTrees");
  // Letter case names another folder.
  EXPECT_NE(*worktree_path_key(root_ / "research" / "worktrees"), *worktree_path_key(root_ / "Research" / "WorkTrees"));

  fs::create_directory_symlink(root_ / "Research", root_ / "linked");
  // The link is refused even though x below it does not exist.
  EXPECT_EQ(worktree_path_key(root_ / "linked" / "x").error(), kLinkRefusedMessage);
  EXPECT_EQ(worktree_path_key("kestrova-missing-relative-name").error(), kInvalidWorktreeParentMessage);
}

TEST(PathKeyText, DropsVerbatimPrefixesAndKeepsTheNames) {
  // The drive form just loses its prefix, but the UNC form must get its two leading backslashes
  // back to remain a network path. In the last case a backslash is an ordinary character of a name
  // and stays.
  EXPECT_EQ(path_key_text("\\\\?\\C:\\Users\\A"), "C:\\Users\\A");
  EXPECT_EQ(path_key_text("\\\\?\\UNC\\Server\\Share"), "\\\\Server\\Share");
  EXPECT_EQ(path_key_text("/Data/研究/ÄB\\x"), "/Data/研究/ÄB\\x");
}

}  // namespace
}  // namespace kestrova::core::storage_paths
