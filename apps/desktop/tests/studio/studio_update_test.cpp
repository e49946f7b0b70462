// The official update's merge over real git, from a studio set up on a
// packed 1.0.0 and a selected 1.1.0: a user edit carried over, a second
// merge resuming the first, a conflict kept for a repair, explicit retries,
// a resolved conflict taken up again; and the retry request file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kestrova/core/storage/project_git.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/project_review.hpp"
#include "kestrova/test_support/release_packer.hpp"
#include "studio/studio_activation.hpp"
#include "studio/studio_download.hpp"
#include "studio/studio_retry.hpp"
#include "studio/studio_update.hpp"
#include "../shell/shell_testing.hpp"
#include "studio_testing.hpp"

namespace kestrova::desktop::studio {
namespace {

namespace fs = std::filesystem;
using test_support::release_packer::PackedRelease;
using test_support::release_packer::ReleasePacker;
using testing::file_text;

class OfficialUpdateMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = core::ResearchPaths::create(folder.root / "data", folder.root / "cache", folder.root / "logs");
    auto opened = core::project_repository::init_bare("/usr/bin/git", paths.research / "repository.git");
    ASSERT_TRUE(opened) << opened.error();
    git = *opened;
    const PackedRelease first = pack("1.0.0", "VERSION = '1.0.0'\n");
    auto prepared = studio_activation::prepare(paths, std::nullopt, first.folder, git);
    ASSERT_TRUE(prepared) << prepared.error();
    context = std::move(*prepared);
  }

  PackedRelease pack(const std::string& version, const std::string& version_file) {
    auto source = ReleasePacker::minimal_source();
    source["backend/version.py"] = version_file;
    return packer.pack(version, source, ReleasePacker::minimal_build());
  }
  // Stores and selects `release`, and takes it into the context as the
  // watch's selection step does.
  void adopt(const PackedRelease& release) {
    auto manifest = studio_download::read_release_manifest(release.folder);
    ASSERT_TRUE(manifest) << manifest.error();
    auto stored = studio_activation::install_release(paths, release.folder, *manifest);
    ASSERT_TRUE(stored) << stored.error();
    std::ofstream(paths.research / "state" / "selected-release.json", std::ios::trunc) << "\"" << release.id << "\"";
    auto refreshed = studio_activation::refresh_selected_release(context);
    ASSERT_TRUE(refreshed) << refreshed.error();
    ASSERT_EQ(context.release.id, release.id);
  }
  void edit(const std::string& path, std::string_view text) { shell::testing::shell_write(context.source / path, text); }
  std::string resolve(std::string_view revision) {
    auto commit = core::project_git::rev_parse_verify(git, revision);
    return commit.value_or("");
  }
  std::vector<core::Review> pending() {
    auto listed = core::project_review::load_pending(paths.research);
    EXPECT_TRUE(listed) << listed.error();
    return listed.value_or(std::vector<core::Review>{});
  }

  shell::testing::HostFolder folder;
  core::ResearchPaths paths;
  core::ProjectRepository git;
  StudioWatchContext context;
  ReleasePacker packer{folder.root / "packer", studio_download::official_location().repository};
};

TEST_F(OfficialUpdateMerge, TheUsersEditOfAnotherFileIsCarriedOverAndASecondMergeResumesTheFirst) {
  const std::string account = resolve(core::project_repository::kAccountBranch);
  adopt(pack("1.1.0", "VERSION = '1.1.0'\n"));

  // A source equal to the account branch makes no commit of its own.
  auto untouched = studio_update::merge_official_update(context, std::nullopt);
  ASSERT_TRUE(untouched) << untouched.error();
  EXPECT_EQ(untouched->local, account);

  edit("backend/mine.py", "MINE = 1\n");
  auto merged = studio_update::merge_official_update(context, std::nullopt);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_NE(merged->local, account);
  EXPECT_EQ(resolve(core::project_repository::kAccountBranch), merged->local);
  EXPECT_EQ(file_text(merged->candidate / "backend" / "mine.py"), "MINE = 1\n");
  EXPECT_EQ(file_text(merged->candidate / "backend" / "version.py"), "VERSION = '1.1.0'\n");
  EXPECT_EQ(merged->candidate.filename(), "source");
  EXPECT_TRUE(merged->source_files.contains("backend/mine.py"));
  EXPECT_EQ(merged->candidate_files.at("backend/mine.py"), merged->source_files.at("backend/mine.py"));
  // The user's own folder is not touched.
  EXPECT_EQ(file_text(context.source / "backend" / "version.py"), "VERSION = '1.0.0'\n");
  const std::string review = file_text(paths.cache / "update-review.json");
  EXPECT_EQ(review, "{\n  \"candidate\": \"" + merged->candidate.string() + "\",\n  \"local\": \"" + merged->local +
                        "\",\n  \"merged\": \"" + merged->merged + "\",\n  \"upstream\": \"" + context.release.commit +
                        "\"\n}");
  ASSERT_EQ(pending().size(), 2u);

  auto again = studio_update::merge_official_update(context, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->merged, merged->merged);
  EXPECT_EQ(again->candidate, merged->candidate);
  EXPECT_EQ(pending().size(), 2u);

  auto prepared = studio_update::prepare_official_update(context, std::nullopt);
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_TRUE(*prepared);
  EXPECT_EQ((*prepared)->review, merged->candidate.parent_path());
  EXPECT_EQ((*prepared)->baseline, merged->local);
}

TEST_F(OfficialUpdateMerge, AConflictIsKeptForARepairAndOnlyAnExplicitRetryMergesAgain) {
  edit("backend/version.py", "VERSION = 'mine'\n");
  adopt(pack("1.1.0", "VERSION = '1.1.0'\n"));

  auto conflicted = studio_update::merge_official_update(context, std::nullopt);
  ASSERT_FALSE(conflicted);
  auto records = pending();
  ASSERT_EQ(records.size(), 1u);
  const core::Review record = records[0];
  auto dir = core::project_review::pending_dir(record, paths.research);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->parent_path(), paths.research / "pending" / "updates");
  EXPECT_EQ(conflicted.error(), std::string(core::project_repository::kMergeConflictPrefix) +
                                    (*dir / "conflict.json").string());
  const nlohmann::json conflict = nlohmann::json::parse(file_text(*dir / "conflict.json"));
  EXPECT_EQ(conflict["code_problem"], true);
  EXPECT_EQ(record.release, context.release.id);
  EXPECT_EQ(record.theirs, context.release.commit);
  for (const char* name : {"ours", "theirs", "base"}) {
    EXPECT_FALSE(resolve("refs/pending/" + record.id + "/" + name).empty()) << name;
  }
  EXPECT_TRUE(resolve("refs/pending/" + record.id + "/candidate").empty());
  EXPECT_FALSE(record.candidate);
  EXPECT_FALSE(fs::exists(*dir / "source"));

  // Automatic attempts stop at the code problem; a retry merges again.
  auto automatic = studio_update::merge_official_update(context, std::nullopt);
  ASSERT_FALSE(automatic);
  EXPECT_EQ(automatic.error(), kUpdateNeedsRepair);
  auto retried = studio_update::merge_official_update(context, record.id);
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error(), conflicted.error());
  EXPECT_EQ(pending().size(), 1u);

  // Once the user's project changed, the old update no longer matches.
  edit("backend/other.py", "OTHER = 1\n");
  auto stale = studio_update::merge_official_update(context, record.id);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), kUpdateTargetChanged);
  EXPECT_FALSE(studio_update::merge_official_update(context, std::nullopt));
  EXPECT_EQ(pending().size(), 2u);
}

TEST_F(OfficialUpdateMerge, AResolvedConflictIsCommittedFromItsPendingSourceWhileTheAccountStaysPut) {
  edit("backend/version.py", "VERSION = 'mine'\n");
  adopt(pack("1.1.0", "VERSION = '1.1.0'\n"));
  ASSERT_FALSE(studio_update::merge_official_update(context, std::nullopt));
  core::Review record = pending().at(0);

  auto unresolved = studio_update::resolved_candidate(context, record);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), kConflictUnresolved);

  // A resolution names a candidate; its pending source is added on first use.
  record.candidate = record.theirs;
  ASSERT_TRUE(core::project_review::store_review_refs(record, git, paths.research));
  auto first = studio_update::resolved_candidate(context, record);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->commit, record.theirs);
  EXPECT_EQ(file_text(first->source / "backend" / "version.py"), "VERSION = '1.1.0'\n");

  shell::testing::shell_write(first->source / "backend" / "version.py", "VERSION = 'both'\n");
  auto second = studio_update::resolved_candidate(context, pending().at(0));
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->commit, first->commit);
  EXPECT_EQ(second->source, first->source);
  EXPECT_EQ(resolve("refs/pending/" + record.id + "/candidate"), second->commit);
  EXPECT_EQ(pending().at(0).candidate, second->commit);

  // The account branch moved on since the review.
  edit("backend/other.py", "OTHER = 1\n");
  auto account = resolve(core::project_repository::kAccountBranch);
  ASSERT_TRUE(core::project_repository::commit_snapshot(git, context.source, account,
                                                        core::project_repository::kAccountBranch));
  shell::testing::shell_write(first->source / "backend" / "version.py", "VERSION = 'third'\n");
  auto moved = studio_update::resolved_candidate(context, pending().at(0));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), kAccountMovedSinceReview);
  const std::string kept = resolve("refs/pending/" + record.id + "/candidate");
  EXPECT_NE(kept, second->commit);
  EXPECT_EQ(pending().at(0).candidate, kept);
}

TEST(StudioRetryRequest, ARequestIsTakenOnceAndAnInvalidOneStaysInPlace) {
  shell::testing::HostFolder folder;
  const fs::path research = folder.root / "research";
  const fs::path file = research / "state" / "retry-update.json";
  fs::create_directories(research / "state");
  auto none = studio_retry::take_retry_request(research);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  const std::string id = "0c6f3a52-5b5e-4d7c-9a0e-3f1d2b4c6e8a";
  std::ofstream(file, std::ios::trunc) << " \"" << id << "\"\n";
  auto taken = studio_retry::take_retry_request(research);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(*taken, id);
  EXPECT_FALSE(fs::exists(file));

  struct Case {
    std::string text;
    std::string error;  // a prefix of the answer
  };
  const Case cases[] = {
      {"\"0C6F3A52-5B5E-4D7C-9A0E-3F1D2B4C6E8A\"", "工程活动身份无效"},
      {"\"not-an-id\"", "工程活动身份无效"},
      {"42", ""},
      {"\"" + id + "\" 1", ""},
  };
  for (const Case& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.text;
    auto refused = studio_retry::take_retry_request(research);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_TRUE(refused.error().starts_with(c.error)) << c.text << ": " << refused.error();
    EXPECT_FALSE(refused.error().empty());
    EXPECT_EQ(file_text(file), c.text);
  }
}

}  // namespace
}  // namespace kestrova::desktop::studio
