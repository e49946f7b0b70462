// The official update's merge over real git, from a studio set up on a
// packed 1.0.0 and a selected 1.1.0: a user edit carried over, a second
// merge resuming the first, a conflict kept for a repair, explicit retries,
// a resolved conflict taken up again; and the retry request file.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <functional>
#include <fstream>

#include "kestrova/base/hash.hpp"
#include "kestrova/core/storage/project_git.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/project_review.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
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

// Merges official releases into a user's edited project with real git and checks what each attempt
// leaves behind: an error or a candidate, pending records, refs and a work tree. The fixture packs
// 1.0.0 and prepares a context on it; a test then edits the user's source, adopts a later release
// and calls merge_official_update. What carries over from one call to the next is the pending
// record on disk, so the tests count records and compare their identities to tell a resumed update
// from a new one. The retry request file is tested separately, in a folder of its own.
class OfficialUpdateMerge : public ::testing::Test {
 protected:
  // The release has to be packed first, since fresh prepares the studio from its folder.
  void SetUp() override {
    first = pack("1.0.0", "VERSION = '1.0.0'\n");
    fresh("studio");
  }
  // A new studio in the folder `label` on the packed 1.0.0.
  void fresh(const std::string& label) {
    const fs::path root = folder.root / label;
    // Data, cache and logs all lie below the label, so a second studio in the same test starts
    // without the first one's repository or pending updates.
    paths = core::ResearchPaths::create(root / "data", root / "cache", root / "logs");
    auto opened = core::project_repository::init_bare("/usr/bin/git", paths.research / "repository.git");
    ASSERT_TRUE(opened) << opened.error();
    git = *opened;
    auto prepared = studio_activation::prepare(paths, std::nullopt, first.folder, git);
    ASSERT_TRUE(prepared) << prepared.error();
    // Replaces the context, as paths and git were replaced above. Values a test took from the
    // earlier studio don't describe the new one.
    context = std::move(*prepared);
  }

  PackedRelease pack(const std::string& version, const std::string& version_file) {
    // Only backend/version.py differs between two versions. A user's edit of that file therefore
    // conflicts with an update, and an edit of another file does not.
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
    // The selection is a file holding the release's id as a JSON string, hence the quotes. It must
    // be written before the refresh.
    std::ofstream(paths.research / "state" / "selected-release.json", std::ios::trunc) << "\"" << release.id << "\"";
    auto refreshed = studio_activation::refresh_selected_release(context);
    ASSERT_TRUE(refreshed) << refreshed.error();
    // The refresh could succeed without switching, so the id is checked as well.
    ASSERT_EQ(context.release.id, release.id);
  }
  void edit(const std::string& path, std::string_view text) { shell::testing::shell_write(context.source / path, text); }
  // A revision that doesn't resolve gives an empty string, so the tests use empty() to say that a
  // ref does not exist.
  std::string resolve(std::string_view revision) {
    auto commit = core::project_git::rev_parse_verify(git, revision);
    return commit.value_or("");
  }
  // Reads the records from disk on each call, so a record a test keeps is a snapshot and may be
  // out of date after the next merge. Resolved updates are listed too.
  std::vector<core::Review> pending() {
    auto listed = core::project_review::load_pending(paths.research);
    EXPECT_TRUE(listed) << listed.error();
    return listed.value_or(std::vector<core::Review>{});
  }

  // The packer is built from folder.root, so the folder must stay declared before it. One packer
  // serves a test's releases, which puts 1.1.0 into the same history as 1.0.0.
  shell::testing::HostFolder folder;
  core::ResearchPaths paths;
  core::ProjectRepository git;
  StudioWatchContext context;
  ReleasePacker packer{folder.root / "packer", studio_download::official_location().repository};
  PackedRelease first;
};

TEST_F(OfficialUpdateMerge, TheUsersEditOfAnotherFileIsCarriedOverAndASecondMergeResumesTheFirst) {
  // Taken before any merge, as the point from which the branch must or must not have moved.
  const std::string account = resolve(core::project_repository::kAccountBranch);
  adopt(pack("1.1.0", "VERSION = '1.1.0'\n"));

  // A source equal to the account branch makes no commit of its own.
  auto untouched = studio_update::merge_official_update(context, std::nullopt);
  ASSERT_TRUE(untouched) << untouched.error();
  EXPECT_EQ(untouched->local, account);

  edit("backend/mine.py", "MINE = 1\n");
  auto merged = studio_update::merge_official_update(context, std::nullopt);
  ASSERT_TRUE(merged) << merged.error();
  // The edit is first committed to the account branch. The merge's local side is that new commit,
  // and the branch now points to it.
  EXPECT_NE(merged->local, account);
  EXPECT_EQ(resolve(core::project_repository::kAccountBranch), merged->local);
  EXPECT_EQ(file_text(merged->candidate / "backend" / "mine.py"), "MINE = 1\n");
  EXPECT_EQ(file_text(merged->candidate / "backend" / "version.py"), "VERSION = '1.1.0'\n");
  // The candidate is the "source" folder inside the update's pending folder, so its parent is the
  // review folder compared further down.
  EXPECT_EQ(merged->candidate.filename(), "source");
  EXPECT_TRUE(merged->source_files.contains("backend/mine.py"));
  EXPECT_EQ(merged->candidate_files.at("backend/mine.py"), merged->source_files.at("backend/mine.py"));
  // The user's own folder is not touched.
  EXPECT_EQ(file_text(context.source / "backend" / "version.py"), "VERSION = '1.0.0'\n");
  const std::string review = file_text(paths.cache / "update-review.json");
  // Compared as a whole text: the keys in alphabetical order, two spaces of indent and no newline
  // at the end.
  EXPECT_EQ(review, "{\n  \"candidate\": \"" + merged->candidate.string() + "\",\n  \"local\": \"" + merged->local +
                        "\",\n  \"merged\": \"" + merged->merged + "\",\n  \"upstream\": \"" + context.release.commit +
                        "\"\n}");
  // Two updates are pending, because the merge before the edit and the one after it started from
  // different local commits.
  ASSERT_EQ(pending().size(), 2u);

  auto again = studio_update::merge_official_update(context, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  // Nothing changed in between, so the same commit and folder come back and no third record is
  // made.
  EXPECT_EQ(again->merged, merged->merged);
  EXPECT_EQ(again->candidate, merged->candidate);
  EXPECT_EQ(pending().size(), 2u);

  // Preparing goes through the same pending update: its review folder and baseline are those of
  // the merge above.
  auto prepared = studio_update::prepare_official_update(context, std::nullopt);
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_TRUE(*prepared);
  EXPECT_EQ((*prepared)->review, merged->candidate.parent_path());
  EXPECT_EQ((*prepared)->baseline, merged->local);
}

// A merge whose caller gave up while git was merging ends after that step:
// no candidate is recorded and no work tree made; the next merge takes the
// update up again.
TEST_F(OfficialUpdateMerge, AMergeAbandonedWhileGitMergesGoesNoFurtherAndIsTakenUpAgain) {
  edit("backend/mine.py", "MINE = 1\n");
  adopt(pack("1.1.0", "VERSION = '1.1.0'\n"));
  // git held at the merge itself until the test lets it go on.
  const fs::path held = folder.root / "git-held";
  const fs::path go = folder.root / "git-go";
  const fs::path wrapper = folder.root / "git";
  // The arguments are padded with spaces so that merge-tree matches only as a whole word. At that
  // step the script creates the "held" file, waits for the "go" file and then hands over to the
  // real git with the same arguments; other git calls pass straight through. Streaming a path puts
  // it in double quotes, which the shell needs as well.
  std::ofstream(wrapper) << "#!/bin/sh\ncase \" $* \" in *\" merge-tree \"*) : > " << held << "; until [ -e " << go
                         << " ]; do /bin/sleep 0.01; done ;; esac\nexec /usr/bin/git \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  // A copy, so that only this merge uses the wrapper and the later one runs git directly.
  StudioWatchContext held_context = context;
  held_context.git.git = wrapper;
  std::atomic<bool> abandoned{false};
  auto merging = std::async(std::launch::async, [&] {
    return studio_update::merge_official_update(held_context, std::nullopt, abandoned);
  });
  // Waits for git to reach the merge. It also ends when the call returns early, so a failure
  // before that step can't hang the test; the 10 ms wait doubles as the pause between looks.
  while (!fs::exists(held) && merging.wait_for(10ms) != std::future_status::ready) {
  }
  // The flag must be set before the "go" file appears. The other way round, git could finish and
  // the merge carry on before it sees the flag.
  abandoned = true;
  std::ofstream{go};
  auto merged = merging.get();
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(), kUpdateAbandoned);
  // The record was stored before git merged, so it stays pending without a candidate.
  ASSERT_EQ(pending().size(), 1u);
  const core::Review record = pending().at(0);
  EXPECT_FALSE(record.candidate);
  EXPECT_FALSE(fs::exists(*core::project_review::pending_dir(record, paths.research) / "source"));

  auto again = studio_update::merge_official_update(context, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(file_text(again->candidate / "backend" / "mine.py"), "MINE = 1\n");
  EXPECT_EQ(file_text(again->candidate / "backend" / "version.py"), "VERSION = '1.1.0'\n");
  // The second merge finished the abandoned record and made none of its own.
  EXPECT_EQ(pending().size(), 1u);
}

TEST_F(OfficialUpdateMerge, AConflictIsKeptForARepairAndOnlyAnExplicitRetryMergesAgain) {
  // Both sides change the same line of 1.0.0, the user to 'mine' and the release to '1.1.0', so
  // git can't merge them.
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
  // The error text is a fixed prefix followed by the path of conflict.json, so whoever gets the
  // error can find the details from the text alone.
  EXPECT_EQ(conflicted.error(), std::string(core::project_repository::kMergeConflictPrefix) +
                                    (*dir / "conflict.json").string());
  const nlohmann::json conflict = nlohmann::json::parse(file_text(*dir / "conflict.json"));
  EXPECT_EQ(conflict["code_problem"], true);
  EXPECT_EQ(record.release, context.release.id);
  EXPECT_EQ(record.theirs, context.release.commit);
  // The sides of the conflict are kept as refs under the record's id. There is no candidate ref,
  // since nothing was merged.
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
  // Passing the record's id is what makes a retry explicit. The conflict is still there, so the
  // same text comes back and the same record is used.
  auto retried = studio_update::merge_official_update(context, record.id);
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error(), conflicted.error());
  EXPECT_EQ(pending().size(), 1u);

  // Once the user's project changed, the old update no longer matches.
  edit("backend/other.py", "OTHER = 1\n");
  // The record names the user's commit it was made for. With another file added the source no
  // longer matches it, and the retry is refused instead of merging something else under the old
  // id.
  auto stale = studio_update::merge_official_update(context, record.id);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), kUpdateTargetChanged);
  // An automatic attempt isn't tied to the old record. It starts a new update for the changed
  // source, meets the same conflict and leaves a second record.
  EXPECT_FALSE(studio_update::merge_official_update(context, std::nullopt));
  EXPECT_EQ(pending().size(), 2u);
}

TEST_F(OfficialUpdateMerge, AResolvedConflictIsCommittedFromItsPendingSourceWhileTheAccountStaysPut) {
  edit("backend/version.py", "VERSION = 'mine'\n");
  adopt(pack("1.1.0", "VERSION = '1.1.0'\n"));
  ASSERT_FALSE(studio_update::merge_official_update(context, std::nullopt));
  core::Review record = pending().at(0);

  // While the record names no candidate there is nothing to take up.
  auto unresolved = studio_update::resolved_candidate(context, record);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), kConflictUnresolved);

  // A resolution names a candidate; its pending source is added on first use.
  record.candidate = record.theirs;
  ASSERT_TRUE(core::project_review::store_review_refs(record, git, paths.research));
  // This local name hides the fixture's packed release for the rest of the test.
  auto first = studio_update::resolved_candidate(context, record);
  ASSERT_TRUE(first) << first.error();
  // The source is still as the candidate has it, so no new commit is made.
  EXPECT_EQ(first->commit, record.theirs);
  EXPECT_EQ(file_text(first->source / "backend" / "version.py"), "VERSION = '1.1.0'\n");

  shell::testing::shell_write(first->source / "backend" / "version.py", "VERSION = 'both'\n");
  // The changed folder is committed as a new candidate. The record is read again from disk, and
  // both its candidate and the ref must then name the new commit.
  auto second = studio_update::resolved_candidate(context, pending().at(0));
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->commit, first->commit);
  EXPECT_EQ(second->source, first->source);
  EXPECT_EQ(resolve("refs/pending/" + record.id + "/candidate"), second->commit);
  EXPECT_EQ(pending().at(0).candidate, second->commit);

  // The account branch moved on since the review.
  edit("backend/other.py", "OTHER = 1\n");
  auto account = resolve(core::project_repository::kAccountBranch);
  // Moves the account branch by a commit made outside the review, so the record's "ours" is no
  // longer the branch's tip.
  ASSERT_TRUE(core::project_repository::commit_snapshot(git, context.source, account,
                                                        core::project_repository::kAccountBranch));
  shell::testing::shell_write(first->source / "backend" / "version.py", "VERSION = 'third'\n");
  auto moved = studio_update::resolved_candidate(context, pending().at(0));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), kAccountMovedSinceReview);
  const std::string kept = resolve("refs/pending/" + record.id + "/candidate");
  // The call is refused, yet the edited source was committed and recorded first. The work on the
  // conflict is kept even though it can't be used on the moved branch.
  EXPECT_NE(kept, second->commit);
  EXPECT_EQ(pending().at(0).candidate, kept);
}

TEST_F(OfficialUpdateMerge, AMergedUpdateIsTakenUpAgainUnlessItsChecksFoundACodeProblemAndNoRetryAsksForIt) {
  const PackedRelease next = pack("1.1.0", "VERSION = '1.1.0'\n");
  struct Case {
    std::function<void(const OfficialMerge&)> leave;  // what the checks or the user left behind
    bool retry;
    std::string error;  // empty: taken up again
    std::optional<std::string> mine;  // the candidate's backend/mine.py then, when it changed
  };
  // Makes a step that writes a failure for the merged commit into the update's review folder. Only
  // the code_problem flag differs between its uses.
  const auto failed = [&](bool code_problem) {
    return [this, code_problem](const OfficialMerge& merged) {
      ASSERT_TRUE(studio_update::write_failure(merged.candidate.parent_path(), merged.merged, "检查失败",
                                               folder.root / "update.log", code_problem));
    };
  };
  // A recorded code problem stops an automatic attempt but not a retry by id. A failure that is no
  // code problem stops neither. An edit inside the candidate is taken in as a new commit.
  const Case cases[] = {
      {failed(true), false, std::string(kUpdateNeedsRepair), std::nullopt},
      {failed(true), true, "", std::nullopt},
      {failed(false), false, "", std::nullopt},
      {[](const OfficialMerge& merged) { shell::testing::shell_write(merged.candidate / "backend" / "mine.py", "MINE = 2\n"); },
       false, "", "MINE = 2\n"},
  };
  // One studio for all: each case's own edit makes a pending update of its own.
  adopt(next);
  std::size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index);
    // Case 0 writes "MINE = 0" and leaves index at 1, which is then also the number of updates
    // that should be pending.
    edit("backend/mine.py", "MINE = " + std::to_string(index++) + "\n");
    auto merged = studio_update::merge_official_update(context, std::nullopt);
    ASSERT_TRUE(merged) << merged.error();
    ASSERT_EQ(pending().size(), index);
    const auto of_this_case = [&] {
      const auto records = pending();
      // Looks the update up by the user's commit, which differs in each case, so the order of the
      // records doesn't matter.
      auto found = std::ranges::find(records, merged->local, &core::Review::ours);
      return found == records.end() ? std::string() : found->id;
    };
    const std::string id = of_this_case();
    ASSERT_FALSE(id.empty());
    c.leave(*merged);

    auto again = studio_update::merge_official_update(context, c.retry ? std::optional<std::string>(id) : std::nullopt);
    if (!c.error.empty()) {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), c.error);
    } else {
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(again->candidate, merged->candidate);
      EXPECT_EQ(again->local, merged->local);
      // Without an edit the commit must be the same one, and with an edit it must differ. The last
      // case merges "MINE = 3" and then leaves "MINE = 2" in the candidate, so the content really
      // changes.
      EXPECT_EQ(again->merged == merged->merged, !c.mine);
      EXPECT_EQ(resolve("refs/pending/" + id + "/candidate"), again->merged);
      if (c.mine) {
        EXPECT_EQ(again->candidate_files.at("backend/mine.py"), base::sha256_hex(*c.mine));
      }
    }
    ASSERT_EQ(pending().size(), index);
    // The update was continued under the same id, not replaced by another record, and this holds
    // for the refused case too.
    EXPECT_EQ(of_this_case(), id);
  }
}

TEST_F(OfficialUpdateMerge, AFreshMergeThatFailedIsMergedAgainUnderItsIdentityAndNeverFromAFolderItDidNotMake) {
  edit("backend/mine.py", "MINE = 1\n");
  adopt(pack("1.1.0", "VERSION = '1.1.0'\n"));
  // The cached copy of the release in use is gone.
  auto installed = core::storage_paths::release_dir(paths, context.active.baseline);
  ASSERT_TRUE(installed) << installed.error();
  // Moved aside and not deleted, because the second half of the test puts it back.
  fs::rename(*installed / "release.json", folder.root / "release.json");
  // Reading the folder directly gives the error text that the merge is expected to pass on
  // unchanged.
  const auto unreadable = studio_download::read_release_manifest(*installed);
  ASSERT_FALSE(unreadable);
  auto missing = studio_update::merge_official_update(context, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), unreadable.error());
  ASSERT_EQ(pending().size(), 1u);
  // The failure comes after the record was stored. The user's commit and the release's are already
  // in it, but the base, which needs the installed release's manifest, is not.
  const core::Review created = pending().at(0);
  EXPECT_EQ(created.release, context.release.id);
  EXPECT_FALSE(created.base);
  EXPECT_FALSE(created.candidate);
  EXPECT_EQ(resolve(core::project_repository::kAccountBranch), created.ours);
  EXPECT_FALSE(resolve("refs/pending/" + created.id + "/theirs").empty());
  EXPECT_TRUE(resolve("refs/pending/" + created.id + "/base").empty());

  // Back in the cache, but a folder stands where the work tree goes: every
  // attempt stops there, and the folder never becomes the candidate.
  fs::rename(folder.root / "release.json", *installed / "release.json");
  auto dir = core::project_review::pending_dir(created, paths.research);
  ASSERT_TRUE(dir) << dir.error();
  shell::testing::shell_write(*dir / "source" / "stray.txt", "not the merge\n");
  // Tried twice, because the second attempt finds the record left by the first and must not take
  // the stray folder for a finished work tree.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto blocked = studio_update::merge_official_update(context, std::nullopt);
    ASSERT_FALSE(blocked) << attempt;
    EXPECT_EQ(blocked.error(), core::project_repository::kWorktreeExistsMessage) << attempt;
    ASSERT_EQ(pending().size(), 1u);
    // The manifest can be read again, so the base is now recorded, although the work tree still
    // can't be made.
    EXPECT_TRUE(pending().at(0).base);
    EXPECT_FALSE(pending().at(0).candidate) << attempt;
  }

  fs::remove_all(*dir / "source");
  auto merged = studio_update::merge_official_update(context, std::nullopt);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->candidate, *dir / "source");
  EXPECT_EQ(file_text(merged->candidate / "backend" / "mine.py"), "MINE = 1\n");
  EXPECT_EQ(file_text(merged->candidate / "backend" / "version.py"), "VERSION = '1.1.0'\n");
  ASSERT_EQ(pending().size(), 1u);
  // Three failed attempts and the successful one share a single record.
  EXPECT_EQ(pending().at(0).id, created.id);
  EXPECT_EQ(pending().at(0).candidate, merged->merged);

  // A resolved update is passed over: the next merge records a new one.
  ASSERT_TRUE(core::project_review::resolve_review(git, paths.research, *dir));
  auto anew = studio_update::merge_official_update(context, std::nullopt);
  ASSERT_TRUE(anew) << anew.error();
  EXPECT_NE(anew->candidate, merged->candidate);
  const auto records = pending();
  ASSERT_EQ(records.size(), 2u);
  // The resolved record stays in the list beside the new one, so callers have to look at its flag
  // and not just at its presence.
  EXPECT_EQ(std::ranges::count(records, true, &core::Review::resolved), 1);
  EXPECT_EQ(std::ranges::count(records, created.id, &core::Review::id), 1);
}

TEST_F(OfficialUpdateMerge, AnOfficialHistoryWithoutTheInstalledTreeIsRefusedAndOneRewrittenAroundItIsMerged) {
  struct Case {
    bool holds_installed_tree;  // the new history has a commit with 1.0.0's tree
    std::string error;          // empty: merged
  };
  const Case cases[] = {
      {false, std::string(core::project_repository::kNoBaselineMessage)},
      {true, ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index);
    const std::string label = "history-" + std::to_string(index++);
    // Each case gets its own studio, always set up on the fixture's 1.0.0, so one case's pending
    // record is not counted in the next.
    fresh(label);
    const std::string account = resolve(core::project_repository::kAccountBranch);
    edit("backend/mine.py", "MINE = 1\n");
    // A second packer means a second history, which shares no commits with the one the installed
    // 1.0.0 came from.
    ReleasePacker other{folder.root / label / "packer", studio_download::official_location().repository};
    auto source = ReleasePacker::minimal_source();
    if (c.holds_installed_tree) {
      source["backend/version.py"] = "VERSION = '1.0.0'\n";
      // Adds a commit with the same files as the installed release. The commit itself is a
      // different one, so the merge has to find its base by the tree.
      other.pack("1.0.0", source, ReleasePacker::minimal_build());
    }
    source["backend/version.py"] = "VERSION = '1.1.0'\n";
    adopt(other.pack("1.1.0", source, ReleasePacker::minimal_build()));

    auto merged = studio_update::merge_official_update(context, std::nullopt);
    // The user's source is on the account branch either way.
    const std::string user = resolve(core::project_repository::kAccountBranch);
    // The user's edit is committed before the base is looked for, so the branch has moved even
    // when the merge is refused.
    EXPECT_NE(user, account);
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending().at(0).ours, user);
    if (!c.error.empty()) {
      ASSERT_FALSE(merged);
      EXPECT_EQ(merged.error(), c.error);
      EXPECT_FALSE(pending().at(0).base);
      continue;
    }
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(merged->local, user);
    EXPECT_EQ(file_text(merged->candidate / "backend" / "mine.py"), "MINE = 1\n");
    EXPECT_EQ(file_text(merged->candidate / "backend" / "version.py"), "VERSION = '1.1.0'\n");
  }
}

TEST(StudioRetryRequest, ARequestIsTakenOnceAndAnInvalidOneGoesAside) {
  shell::testing::HostFolder folder;
  const fs::path research = folder.root / "research";
  const fs::path file = research / "state" / "retry-update.json";
  fs::create_directories(research / "state");
  // No file is the ordinary state: a success that holds no request.
  auto none = studio_retry::take_retry_request(research);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  const std::string id = "0c6f3a52-5b5e-4d7c-9a0e-3f1d2b4c6e8a";
  // The blank before the string and the newline after it are allowed around a request.
  std::ofstream(file, std::ios::trunc) << " \"" << id << "\"\n";
  auto taken = studio_retry::take_retry_request(research);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(*taken, id);
  // Taking a request removes its file, so a later look doesn't start the same retry again.
  EXPECT_FALSE(fs::exists(file));

  // Upper case, no identity, no text, trailing content: none is a request.
  for (const std::string& text : {std::string("\"0C6F3A52-5B5E-4D7C-9A0E-3F1D2B4C6E8A\""), std::string("\"not-an-id\""),
                                  std::string("42"), "\"" + id + "\" 1"}) {
    SCOPED_TRACE(text);
    std::ofstream(file, std::ios::trunc) << text;
    auto read = studio_retry::take_retry_request(research);
    // An invalid request isn't reported as an error; it reads as no request, and the file still
    // leaves its place.
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(*read);
    EXPECT_FALSE(fs::exists(file));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      // Only the start of the name is checked, since what follows it is chosen by the code under
      // test.
      if (entry.path().filename().string().starts_with("retry-update.json.invalid-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    // The content is kept exactly as it was. The file is then removed, so the next text must again
    // find just one set aside.
    EXPECT_EQ(file_text(aside.front()), text);
    fs::remove(aside.front());
  }
}

}  // namespace
}  // namespace kestrova::desktop::studio
