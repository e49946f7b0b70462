// The last step of an activation over real files and git: the origin record
// of an agent candidate, the pinned review, the entry settled "ready"; the
// reading of origin records by digest.

#include <gtest/gtest.h>

#include "kestrova/core/storage/project_review.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"
#include "kestrova/runtime/research/research_queue.hpp"
#include "kestrova/runtime/studio/studio_origin.hpp"
#include "kestrova/runtime/studio/studio_work.hpp"
#include "studio_project_testing.hpp"

namespace kestrova::runtime {
namespace {

using studio_testing::json;
using profiles_testing::read_file;
namespace fs = std::filesystem;
using studio_origin::Origin;

// Each test queues a candidate, takes it back as a waiting entry and passes it to record_origin.
// The outcome is then read from three places: the record under state/origins, the operation's
// status.json and the entry's own file. An agent run's record is looked up by the digest of the
// files the candidate expected and written under the digest of the active source, so the fixture
// keeps these two digests different.
class StudioOrigins : public studio_testing::StudioProject {
 protected:
  fs::path operation() const { return dir.path() / "operation"; }
  fs::path origins() const { return research() / "state" / "origins"; }

  // A waiting entry of the queue for an agent run (or an official release
  // with `review`), built on the active source as it is now.
  QueuedResearchActivation entry(std::string run_id, std::optional<std::string> review = std::nullopt,
                                 bool official = false) {
    fs::create_directories(operation());
    // Reset for each entry, so a later "ready" can only come from the call under test.
    studio_testing::put_file(operation() / "status.json", json{{"state", "checking"}, {"error", nullptr}}.dump());
    ResearchCandidate candidate;
    // The candidate is the active source itself, as these tests begin after the files have been
    // put in place.
    candidate.path = project.source;
    candidate.commit = project.commit;
    candidate.baseline = project.commit;
    // A made-up map that does not describe the real source. Its digest names the record to
    // continue, while source_digest() names the one to be written.
    candidate.expected = expected;
    candidate.files = expected;
    candidate.next = {{"build", "b2"}};
    candidate.log = dir.path() / "check.log";
    // An official candidate takes its origin from the review, so callers must pass one along with
    // the flag.
    if (official) candidate.origin = OfficialOrigin{*review};
    else candidate.origin = AgentOrigin{std::move(run_id), operation().string(), std::move(review)};
    const std::string id = "entry-" + base::new_uuid_v4();
    auto queued = research_queue::enqueue_candidate(*runtime, id, std::move(candidate));
    EXPECT_TRUE(queued) << queued.error();
    // Another entry still waiting could be returned here instead, so a test settles one entry
    // before it makes the next.
    auto next = research_queue::next_waiting(*runtime);
    EXPECT_TRUE(next && *next);
    // The outer layer is the result of the call, the inner one the optional entry.
    return std::move(**next);
  }

  // A stored official review whose refs are then dropped again.
  fs::path official_review(core::Review& review) {
    auto repository = runtime->managed_git();
    // Both sides are the project's commit, which is enough here because only the refs matter, not
    // a merge.
    review = core::project_review::new_review("official", project.commit, project.commit, 1);
    EXPECT_TRUE(core::project_review::store_review_refs(review, *repository, research()));
    for (std::string_view side : {"ours", "theirs"}) {
      // With the refs gone, finding them later proves that record_origin pinned the review again.
      git({"update-ref", "-d", "refs/pending/" + review.id + "/" + std::string(side)});
    }
    return *core::project_review::pending_dir(review, research());
  }

  // Computed from the folder at the time of the call, so it follows changes a test makes to the
  // source.
  std::string source_digest() { return core::project_files::file_map_digest(*core::project_files::snapshot_directory(project.source)); }
  std::string canonical() { return fs::canonical(project.source).string(); }
  Origin stored(const std::string& digest) {
    return *base::json::read<Origin>(read_file(origins() / (digest + ".json")));
  }
  void put_origin(const std::string& digest, const Origin& origin) {
    fs::create_directories(origins());
    ASSERT_TRUE(core::write_json_atomically(origins() / (digest + ".json"), origin));
  }

  core::project_files::FileMap expected{{"a.txt", std::string(64, 'a')}};
};

TEST_F(StudioOrigins, AnOfficialCandidatePinsItsReviewAndWritesNoOrigin) {
  core::Review review;
  const fs::path folder = official_review(review);
  QueuedResearchActivation queued = entry("", folder.string(), true);
  // Removed so that the check below can show that an official candidate does not write it.
  fs::remove(operation() / "status.json");
  // Subscribed before the call, so the revision it publishes is seen.
  auto revisions = runtime->revisions().channel.subscribe();

  auto outcome = studio_origin::record_origin(*runtime, queued);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->kind, ActivationOutcome::Kind::ready);
  const std::string refs = git({"show-ref"});
  EXPECT_NE(refs.find(project.commit + " refs/pending/" + review.id + "/ours"), std::string::npos) << refs;
  EXPECT_NE(refs.find("refs/pending/" + review.id + "/theirs"), std::string::npos) << refs;
  EXPECT_FALSE(fs::exists(origins()));
  EXPECT_FALSE(fs::exists(operation() / "status.json"));
  EXPECT_EQ(json::parse(read_file(queued.path))["state"], "ready");
  EXPECT_TRUE(revisions.try_recv());
  // The first receive took the one revision; a second would mean the change was announced twice.
  EXPECT_FALSE(revisions.try_recv()) << "one revision";
}

TEST_F(StudioOrigins, AnAgentCandidateContinuesTheRecordOfItsExpectedFiles) {
  const std::string expected_digest = core::project_files::file_map_digest(expected);
  // A run already listed moves to the end: r1, r9, r2 with the new run r9 becomes r1, r2, r9. A
  // record whose source is another folder is not continued, so r1 and r2 are dropped and only r9
  // remains.
  const struct {
    std::string_view name;
    std::optional<Origin> before;
    std::vector<std::string> runs;
  } cases[] = {
      {"no record", std::nullopt, {"r9"}},
      {"already listed", Origin{"", {"r1", "r9", "r2"}}, {"r1", "r2", "r9"}},
      {"another folder", Origin{"/elsewhere", {"r1", "r2"}}, {"r9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the record written by the previous case, which would otherwise still be there under
    // the source digest.
    fs::remove_all(origins());
    if (c.before) {
      Origin before = *c.before;
      // An empty source in the table stands for the project's own folder.
      if (before.source.empty()) before.source = canonical();
      put_origin(expected_digest, before);
    }
    QueuedResearchActivation queued = entry("r9");
    auto outcome = studio_origin::record_origin(*runtime, queued);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(stored(source_digest()), (Origin{canonical(), c.runs}));
    EXPECT_EQ(json::parse(read_file(operation() / "status.json"))["state"], "ready");
    EXPECT_EQ(json::parse(read_file(queued.path))["state"], "ready");
  }

  // Named by the source after activation: build outputs do not count.
  fs::remove_all(origins());
  QueuedResearchActivation first = entry("r1");
  ASSERT_TRUE(studio_origin::record_origin(*runtime, first));
  // The file is added between two activations. Both must give the same digest and so the same file
  // name, or the directory would hold two records.
  studio_testing::put_file(project.source / "node_modules" / "x.js", "x");
  QueuedResearchActivation second = entry("r2");
  ASSERT_TRUE(studio_origin::record_origin(*runtime, second));
  std::vector<fs::path> files;
  for (const auto& one : fs::directory_iterator(origins())) files.push_back(one.path().filename());
  EXPECT_EQ(files, std::vector<fs::path>{source_digest() + ".json"});
}

TEST_F(StudioOrigins, AnAgentCandidateWithoutAReviewNeedsNoGit) {
  // The runtime is reopened before the entry is made, so that queueing and recording both run
  // without a git.
  open([](ProfileConfig& config) { config.private_git_path.reset(); });
  QueuedResearchActivation queued = entry("r1");
  auto outcome = studio_origin::record_origin(*runtime, queued);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(stored(source_digest()).runs, std::vector<std::string>{"r1"});

  // With a review it asks for the git and stops at its text.
  core::Review review;
  // Storing the review needs the git, so it is switched on for that step and off again before the
  // entry is recorded.
  open();
  const fs::path folder = official_review(review);
  open([](ProfileConfig& config) { config.private_git_path.reset(); });
  QueuedResearchActivation reviewed = entry("r2", folder.string());
  EXPECT_EQ(studio_origin::record_origin(*runtime, reviewed).error(), kNoManagedGit);
  // The entry is not settled when its review cannot be pinned.
  EXPECT_EQ(json::parse(read_file(reviewed.path))["state"], "waiting");
}

TEST_F(StudioOrigins, FailuresLeaveWhatTheirStepsSay) {
  // No active source: nothing written.
  QueuedResearchActivation queued = entry("r1");
  // Kept as text so the check below compares the file byte for byte, not only its state.
  const std::string status = read_file(operation() / "status.json");
  // Moved and not deleted, because the second half of the test needs the active source back.
  fs::rename(research() / "state" / "active.json", dir.path() / "active.json");
  EXPECT_EQ(studio_origin::record_origin(*runtime, queued).error(), kNoAccountProject);
  EXPECT_FALSE(fs::exists(origins()));
  EXPECT_EQ(read_file(operation() / "status.json"), status);
  EXPECT_EQ(json::parse(read_file(queued.path))["state"], "waiting");
  fs::rename(dir.path() / "active.json", research() / "state" / "active.json");

  // candidate.json cannot be written: the origin and status.json are in
  // place; a repeat writes the same record.
  QueuedResearchActivation blocked = queued;
  // A folder stands where the entry's file should be written, so that write fails after the
  // earlier steps have succeeded. The copy leaves queued.path pointing at the real entry, which
  // must remain "waiting".
  blocked.path = dir.path() / "blocked";
  fs::create_directories(blocked.path);
  ASSERT_FALSE(studio_origin::record_origin(*runtime, blocked));
  const std::string record = read_file(origins() / (source_digest() + ".json"));
  EXPECT_EQ(json::parse(read_file(operation() / "status.json"))["state"], "ready");
  EXPECT_EQ(json::parse(read_file(queued.path))["state"], "waiting");
  // The repeat again looks for a record of the expected files, finds none and starts from an empty
  // list, so r1 is listed once and not twice.
  ASSERT_FALSE(studio_origin::record_origin(*runtime, blocked));
  EXPECT_EQ(read_file(origins() / (source_digest() + ".json")), record);
  EXPECT_EQ(stored(source_digest()).runs, std::vector<std::string>{"r1"});
}

TEST_F(StudioOrigins, OnlyAFullDigestNamesARecordFile) {
  const Origin origin{"/src", {"r1"}};
  const std::string digest(64, 'c');
  const std::string upper(64, 'C');
  const std::string odd = std::string(63, 'c') + "g";
  // A valid record is stored under every name, so a refusal below is due to the name and not to a
  // missing file.
  for (const std::string& name : {digest, upper, std::string(63, 'c'), std::string(65, 'c'), odd}) {
    put_origin(name, origin);
  }
  EXPECT_EQ(studio_origin::load_origin(*runtime, digest), origin);
  EXPECT_EQ(studio_origin::load_origin(*runtime, upper), origin);
  // One character short, one too long, and 64 characters with a "g", which is no hexadecimal
  // digit. Each gives an empty origin, not an error.
  for (const std::string& name : {std::string(63, 'c'), std::string(65, 'c'), odd}) {
    EXPECT_EQ(studio_origin::load_origin(*runtime, name), Origin{}) << name;
  }
  const std::string broken(64, 'd');
  // Broken JSON, then a record without runs, then one without a source: both fields are required,
  // and a record that cannot be read counts as none.
  for (std::string_view text : {"{", "{\"source\": \"/src\"}", "{\"runs\": []}"}) {
    studio_testing::put_file(origins() / (broken + ".json"), text);
    EXPECT_EQ(studio_origin::load_origin(*runtime, broken), Origin{}) << text;
  }
  // A well-formed digest without a file gives the same empty origin.
  EXPECT_EQ(studio_origin::load_origin(*runtime, std::string(64, 'e')), Origin{});
}

}  // namespace
}  // namespace kestrova::runtime
