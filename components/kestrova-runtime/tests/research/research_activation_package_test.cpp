// Activations of a candidate with the fixture research package in real
// environments, a real account repository and the package's real library:
// the whole switch, and the roll-backs of failed steps.

#include <gtest/gtest.h>

#include "../profiles/runtime_testing.hpp"
#include "research_service_testing.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/runtime/research/research_activation.hpp"
#include "kestrova/runtime/research/research_queue.hpp"
#include "kestrova/runtime/research/research_service.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
namespace package = test_support::research_package;
using namespace runtime_testing;
using nlohmann::json;
using profiles_testing::read_file;

using profiles_testing::put_file;

// The package as the account's project (research/source, a work tree of
// the account branch) and a candidate built on it with another README.
class ResearchActivationTest : public ::testing::Test {
 protected:
  // Builds the state an activation starts from: an open runtime, the package committed on the
  // account branch and adopted as the project, and a candidate commit on top of it. The order
  // matters, since the repository comes from the runtime and the candidate needs the base commit.
  void SetUp() override {
    ProfileConfig config = research_testing::with_package(account_config(dir.path()));
    config.research_source_path.reset();
    config.private_git_path = "/usr/bin/git";
    RuntimeFunctions table = doubles.table(loop);
    table.record_origin = research_testing::settle_ready;
    auto opened = ProfileRuntime::open(config, provider_list(), std::move(table));
    ASSERT_TRUE(opened) << opened.error();
    runtime = *opened;
    paths = research_testing::research_paths(*runtime);
    auto repo = runtime->managed_git();
    ASSERT_TRUE(repo) << repo.error();
    repository = *repo;

    // One snapshot serves three times: as the list of files for both copies, and as what the
    // candidate expects the account's source to be.
    auto files = core::project_files::snapshot_directory(package::prepared().source);
    ASSERT_TRUE(files) << files.error();
    const fs::path scratch = dir.path() / "scratch";
    ASSERT_TRUE(core::project_files::copy_file_map(package::prepared().source, scratch, *files));
    // No parent is given, so this is the first commit of the account branch. The candidate's
    // commit below gets it as its parent.
    auto base = core::project_repository::commit_snapshot(repository, scratch, std::nullopt, "refs/heads/account");
    ASSERT_TRUE(base) << base.error();
    ASSERT_TRUE(core::project_repository::adopt_directory(repository, paths.research, *base));
    put_file(paths.research / "state" / "active.json", active.dump());
    fs::create_directories(paths.library);

    candidate.source = dir.path() / "candidate";
    ASSERT_TRUE(core::project_files::copy_file_map(scratch, candidate.source, *files));
    // The change is made after the snapshot, so candidate.expected still describes the baseline
    // while candidate.source already differs from it.
    put_file(candidate.source / "README.md", "候选版本\n");
    auto made = core::project_repository::commit_snapshot(repository, candidate.source, *base, "refs/heads/candidate");
    ASSERT_TRUE(made) << made.error();
    candidate.commit = *made;
    candidate.baseline = *base;
    candidate.expected = *files;
    // "previous" names the build in active.json, b1, which this activation replaces by b2.
    candidate.next = {{"build", "b2"}, {"source", "s2"}, {"baseline", *base}, {"previous", "b1"}};
    candidate.log = paths.logs / "check-test.log";
    // Both trees are given the prepared environment, since the old source has to work during the
    // switch and after a roll-back, and the candidate's after a success.
    research_testing::link_prepared_environment(*runtime, paths.research / "source");
    research_testing::link_prepared_environment(*runtime, candidate.source);
  }
  void TearDown() override {
    // SetUp may have failed before the runtime was opened, and gtest still calls TearDown then,
    // hence the test for null.
    if (runtime) ResearchService::stop(*runtime);
  }

  // Replaces the whole fault file that the fixture package reads from its library folder. Faults
  // do not add up from call to call, and an empty object clears them.
  void faults(const json& wanted) { put_file(paths.library / "fixture-faults.json", wanted.dump()); }
  std::string account() const { return *core::project_git::rev_parse_verify(repository, "refs/heads/account"); }
  // There while an activation is unfinished. Its absence after a failure means that the roll-back
  // is complete.
  fs::path record() const { return paths.research / "state" / "database-activation.json"; }
  fs::path marker() const { return paths.library / "maintenance.json"; }

  // The folder is declared first and so removed last, after the runtime that works in it; loop and
  // doubles also outlive the runtime, whose function table is made from them.
  profiles_testing::TempDir dir;
  Loop loop;
  Doubles doubles;
  std::shared_ptr<ProfileRuntime> runtime;
  core::ResearchPaths paths;
  core::ProjectRepository repository;
  const json active{{"build", "b1"}, {"source", "s1"}, {"baseline", "x"}};
  research_activation::Candidate candidate;
};

TEST_F(ResearchActivationTest, AFailedStepIsRolledBackAndAFailedRecoveryIsFinishedLater) {
  // The freeze fails: its text alone, and nothing is left.
  faults({{"operations", {{"freeze", {{"error", "冻结失败"}}}}}});
  auto frozen = research_activation::activate(*runtime, candidate);
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error().text, "冻结失败");
  // The stage tells a failure among the recorded steps from a refusal before the record was
  // written, which the next test covers.
  EXPECT_EQ(frozen.error().stage, research_activation::FailureStage::steps);
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(account(), candidate.baseline);

  // The migration fails after the backup: the library comes back from it.
  faults({{"commands", {{"migrate", {{"exit", 3}}}}}});
  auto migrated = research_activation::activate(*runtime, candidate);
  ASSERT_FALSE(migrated);
  EXPECT_TRUE(migrated.error().text.starts_with("研究环境准备失败，详情：")) << migrated.error().text;
  // This phrase would mean that the recovery failed as well. Without it, the same call has already
  // undone the migration.
  EXPECT_EQ(migrated.error().text.find("恢复尚未完成"), std::string::npos) << migrated.error().text;
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(account(), candidate.baseline);
  EXPECT_NE(read_file(paths.logs / "recovery.log").find("研究资料库已从备份恢复"), std::string::npos);

  // Migration and restore fail: both texts, the record stays, and the next
  // recovery completes once the fault is gone.
  faults({{"commands", {{"migrate", {{"exit", 3}}}, {"restore", {{"exit", 4}}}}}});
  auto both = research_activation::activate(*runtime, candidate);
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().text.find("；恢复尚未完成：研究环境准备失败"), std::string::npos) << both.error().text;
  ASSERT_TRUE(fs::exists(record()));
  // The kept record says that the backup was finished, which is what a later recovery needs to
  // know to restore from it.
  EXPECT_TRUE(json::parse(read_file(record()))["backup_ready"].get<bool>());
  faults(json::object());
  // Works from what is on disk alone: the call gets no candidate, just the runtime.
  auto recovered = research_activation::recover(*runtime);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(ResearchActivationTest, ASuccessfulActivationSwitchesTheProjectAndServesAgain) {
  auto before = candidate;
  // A wrong entry for README.md stands for a project edited since the candidate was made. The
  // refusal comes before anything is recorded, so the untouched candidate can be activated right
  // after it.
  before.expected["README.md"] = "0";
  auto changed = research_activation::activate(*runtime, before);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text, research_activation::kSourceChanged);
  EXPECT_EQ(changed.error().stage, research_activation::FailureStage::before_record);

  auto done = research_activation::activate(*runtime, candidate);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(account(), candidate.commit);
  EXPECT_EQ(json::parse(read_file(paths.research / "state" / "active.json")), candidate.next);
  EXPECT_EQ(read_file(paths.research / "source" / "README.md"), "候选版本\n");
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(ResearchService::state(*runtime), ResearchService::State::running);
  // The backup outlives a successful switch, unlike the record and the marker.
  EXPECT_TRUE(fs::is_regular_file(*research_activation::backup_path(*runtime)));
}

TEST_F(ResearchActivationTest, TheQueueWaitsForBacktestsAndActivatesInItsTurn) {
  using Kind = ActivationOutcome::Kind;
  // The two file maps differ: the first describes the baseline the account must still have, the
  // second the candidate with its new README. "next" has no "previous" here.
  ResearchCandidate queued{candidate.source, candidate.commit, candidate.baseline, candidate.expected,
                           *core::project_files::snapshot_directory(candidate.source),
                           {{"build", "b2"}, {"source", "s2"}, {"baseline", candidate.baseline}}, candidate.log,
                           OfficialOrigin{(dir.path() / "review").string()}};
  // Uses EXPECT because gtest's ASSERT macros return without a value, which a lambda with a result
  // does not allow.
  const auto take = [&](std::string_view id) {
    EXPECT_TRUE(research_queue::enqueue_candidate(*runtime, id, queued));
    auto next = research_queue::next_waiting(*runtime);
    EXPECT_TRUE(next && *next);
    return std::move(**next);
  };

  // Backtests still run: the entry waits as it was.
  faults({{"operations", {{"freeze", {{"error", "仍有策略正在回测，请稍后"}}}}}});
  QueuedResearchActivation entry = take("official-1");
  const std::string stored = read_file(entry.path);
  // The same step failed the activation in the first test, but with this text the queue treats it
  // as busy and leaves the entry's file as it was, byte for byte.
  EXPECT_EQ(research_queue::process(*runtime, entry), (ActivationOutcome{Kind::waiting, {}}));
  EXPECT_EQ(read_file(entry.path), stored);

  // In the studio's pass a failure of the steps, rolled back, is final.
  faults({{"commands", {{"migrate", {{"exit", 3}}}}}});
  runtime->studio_activation() = true;
  auto failed = research_queue::process(*runtime, entry);
  // Reset before the assertions, so that the flag covers this one pass and the next activation
  // runs outside the studio's.
  runtime->studio_activation() = false;
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->kind, Kind::failed);
  EXPECT_EQ(json::parse(read_file(entry.path))["state"], "failed");
  EXPECT_EQ(account(), candidate.baseline);

  faults(json::object());
  // The first entry is stored as failed and no longer waits, so the next one taken is the new
  // entry.
  QueuedResearchActivation again = take("official-2");
  EXPECT_EQ(research_queue::process(*runtime, again), (ActivationOutcome{Kind::ready, {}}));
  EXPECT_EQ(account(), candidate.commit);
  json next = queued.next;
  // The queue fills in "previous" when the entry's turn comes, from the build active then: b1, as
  // the failed attempt was rolled back.
  next["previous"] = "b1";
  EXPECT_EQ(json::parse(read_file(paths.research / "state" / "active.json")), next);
  EXPECT_EQ(json::parse(read_file(again.path))["state"], "ready");
}

}  // namespace
}  // namespace kestrova::runtime
