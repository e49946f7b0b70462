// The pending sources as the front end lists them, over real reviews of a
// real project repository.

#include <gtest/gtest.h>

#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_cleanup.hpp"
#include "kestrova/runtime/studio/studio_pending.hpp"
#include "kestrova/runtime/studio/studio_retention.hpp"
#include "kestrova/runtime/studio/studio_work.hpp"
#include "studio_pending_testing.hpp"

namespace kestrova::runtime {
namespace {

using namespace studio_testing;
using studio_pending::DiagnosticEntry;

// The tests store reviews in the project's repository, add or change the record files in their
// folders, and check how pending_sources turns them into entries. Listing also writes: a review
// whose changes have already arrived is marked resolved on disk. For that reason the order of
// listing and reading a review matters in these tests.
class StudioPending : public PendingProject {
 protected:
  std::vector<DiagnosticEntry> listed() {
    auto entries = studio_pending::pending_sources(*runtime);
    EXPECT_TRUE(entries) << entries.error();
    // A failed listing is reported above and then read as an empty one, so the calling test goes
    // on without touching a missing value.
    return entries.value_or(std::vector<DiagnosticEntry>{});
  }
};

TEST_F(StudioPending, AConflictedOfficialUpdateIsListedWithItsFixedTextAndConflictRecord) {
  EXPECT_TRUE(listed().empty());
  const core::Review review = conflicted_update(5000);
  // Read as raw text, because the diagnostic is expected to carry the record unchanged after the
  // fixed text.
  const std::string conflict = read_file(folder_of(review) / "conflict.json");
  ASSERT_FALSE(conflict.empty());

  const auto entries = listed();
  ASSERT_EQ(entries.size(), 1u);
  const DiagnosticEntry& entry = entries[0];
  EXPECT_EQ(entry.id, review.id);
  EXPECT_EQ(entry.kind, "official");
  EXPECT_EQ(entry.created_ms, 5000u);
  EXPECT_EQ(entry.diagnostic, std::string(studio_pending::kOfficialDiagnostic) + conflict);
  // No repair has been asked for, so the notice names only the review and leaves thread, workspace
  // and request unset.
  EXPECT_EQ(entry.repair, (studio_repair::PageFailureNotice{review.id, false, std::nullopt, std::nullopt,
                                                            std::nullopt}));
  EXPECT_TRUE(entry.can_retry);
  EXPECT_TRUE(entry.can_repair);
  // The text is checked from both ends, which fixes the order of the fields and the explicit
  // nulls. The diagnostic in between is left out, as its quotes are escaped there.
  const std::string text = base::json::to_string(entry);
  EXPECT_TRUE(text.starts_with(R"({"id":")" + review.id + R"(","kind":"official","created_ms":5000,"diagnostic":)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(,"repair":{"failure_id":")" + review.id +
                             R"(","pending":false,"thread_id":null,"workspace_id":null,"request_id":null},)"
                             R"("can_retry":true,"can_repair":true})"))
      << text;
}

TEST_F(StudioPending, LongRecordsAreCutAtTheirFirst32768BytesAndAnEntryWithoutRecordsHasTheTextAlone) {
  const core::Review work = store_review("work", project.commit, commit_with("kept\n", "refs/test/kept"), 1);
  auto entries = listed();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].diagnostic, studio_pending::kWorkDiagnostic);
  // Kept work is not an update that could be fetched again, unlike the official entry above.
  EXPECT_FALSE(entries[0].can_retry);

  // A record with a character at the cut: `kept` of its bytes fall within
  // the first 32768, and a character cut in two reads as one U+FFFD.
  put_file(folder_of(work) / "failure.json", "sk-secret failed");
  const struct {
    std::string character;
    std::size_t kept;
    std::string shown;
  } cases[] = {
      {"中", 1, "\xEF\xBF\xBD"},
      {"中", 2, "\xEF\xBF\xBD"},
      {"中", 3, "中"},
      {"\xF0\x9F\x98\x80", 3, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string conflict = R"({"diagnostic":")";
    // Fills the record up to just before the cut. The opening text has 15 bytes, so with kept = 1
    // there are 32768 - 1 - 15 = 32752 letters and the head ends at byte 32767. One byte of the
    // character then still fits. With kept = 3 the head ends at 32765 and all three bytes of "中"
    // fit.
    conflict += std::string(studio_pending::kRecordExcerptBytes - c.kept - conflict.size(), 'c');
    const std::string head = conflict;
    conflict += c.character + "tail\"}";
    put_file(folder_of(work) / "conflict.json", conflict);
    entries = listed();
    ASSERT_EQ(entries.size(), 1u);
    // The tail lies beyond the cut and must not appear; the failure record has its own allowance
    // and still follows in full.
    EXPECT_EQ(entries[0].diagnostic, std::string(studio_pending::kWorkDiagnostic) + head + c.shown +
                                         "[REDACTED] failed")
        << c.kept << " bytes of " << c.character;
  }
}

TEST_F(StudioPending, AnEntryAlreadyInTheAccountBranchIsMarkedResolvedAndNotListed) {
  // The incoming commit is itself the tip of the account branch, so there is nothing left to
  // merge.
  const std::string incoming = commit_with("merged\n", "refs/heads/account");
  const core::Review review = store_review("official", project.commit, incoming);
  // This call has to precede the read below, since the listing is what marks the review as
  // resolved.
  EXPECT_TRUE(listed().empty());
  auto stored = core::project_review::read_source_state(folder_of(review));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(stored->resolved);
  // A resolved review can no longer be handed over, even by a caller that still holds its id.
  auto handed = studio_pending::resolve_pending(*runtime, review.id, base::new_uuid_v4(), std::nullopt);
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error(), studio_pending::kEntryGone);
}

TEST_F(StudioPending, AnUnknownKindFailsTheListing) {
  const core::Review review = store_review("official", project.commit, commit_with("x\n", "refs/test/x"));
  core::Review odd = review;
  odd.kind = "other";
  // Stored with a valid kind first and overwritten afterwards, so only the kind is wrong. One such
  // review fails the whole listing and is not skipped.
  ASSERT_TRUE(core::write_json_atomically(folder_of(review) / core::project_review::kSourceStateFile, odd));
  auto entries = studio_pending::pending_sources(*runtime);
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error(), core::project_review::kInvalidKindMessage);
}

TEST_F(StudioPending, CanRepairFollowsTheReviewBase) {
  // An official update without a conflict or failure record is one for the
  // client to retry, not for the agent.
  const core::Review plain = store_review("official", project.commit, commit_with("p\n", "refs/test/p"), 1);
  const core::Review conflicted = conflicted_update(2);
  const auto entries = listed();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, plain.id);
  EXPECT_FALSE(entries[0].can_repair);
  EXPECT_EQ(entries[1].id, conflicted.id);
  EXPECT_TRUE(entries[1].can_repair);
  auto repository = runtime->managed_git();
  for (const core::Review& review : {plain, conflicted}) {
    auto base = core::project_review::review_base(review, *repository, research());
    ASSERT_TRUE(base);
    // Having no base is a valid answer and not an error. It occurs for the plain review only, the
    // same one that cannot be repaired.
    EXPECT_EQ(base->has_value(), review.id == conflicted.id);
  }
}

TEST_F(StudioPending, TheKeptChangesOfASweptWorkAreaAreListedAsWork) {
  const core::Run run = queue_run();
  // Prepares the work area, which must exist before a file in it is edited.
  auto prepared = studio_work::load_work_for_run(*runtime, run.id);
  ASSERT_TRUE(prepared) << prepared.error();
  put_file(area_of(run.thread_id) / "source" / "strategy.py", "print('kept')\n");
  set_status(run, "succeeded");
  // One minute ahead, so the end of the run lies after the times stamped while it was set up.
  const std::uint64_t ended = studio_work::now_ms() + 60'000;
  ASSERT_TRUE(core::project_session::finish_run(research(), run.thread_id, run.id, ended));
  // Exactly the idle period after the end, the first moment at which the area is expected to be
  // swept. The edit then survives only as a pending review.
  ASSERT_TRUE(studio_retention::apply_retention(*runtime, ended + core::project_cleanup::kIdleExpiryMs));

  const auto entries = listed();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, "work");
  EXPECT_TRUE(entries[0].diagnostic.starts_with(studio_pending::kWorkDiagnostic)) << entries[0].diagnostic;
  EXPECT_FALSE(entries[0].can_retry);
  EXPECT_EQ(entries[0].repair.failure_id, entries[0].id);
}

TEST_F(StudioPending, ARepairRecordStandsForTheEntry) {
  const core::Review review = conflicted_update();
  // Its text differs from the fixed one, so the listing shows which of the two was used.
  studio_repair::PageFailure failure{review.id, "pending:" + review.id, "", "修复中", {}, false, false, std::nullopt};
  ASSERT_TRUE(core::write_json_atomically(folder_of(review) / "repair.json", failure));
  auto built = studio_pending::entry_failure(*runtime, review);
  ASSERT_TRUE(built) << built.error();
  // The stored record comes back whole and is not rebuilt from the review.
  EXPECT_EQ(*built, failure);
  const auto entries = listed();
  ASSERT_EQ(entries.size(), 1u);
  // The text stands alone: neither the fixed official text nor the conflict record is added to it.
  EXPECT_EQ(entries[0].diagnostic, "修复中");
}

}  // namespace
}  // namespace kestrova::runtime
