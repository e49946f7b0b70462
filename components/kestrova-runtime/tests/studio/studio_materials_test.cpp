// Repair materials: staged from real commits of the project before a repair
// of a pending update, checked and copied into the run's recovery folder
// before its turn.

#include <gtest/gtest.h>

#include <functional>

#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/runtime/studio/studio_origin.hpp"
#include "kestrova/runtime/studio/studio_work.hpp"
#include "studio_pending_testing.hpp"

namespace kestrova::runtime {
namespace {

using namespace studio_testing;
using studio_repair::PageFailure;
using studio_work::Materials;

// The tests write reviews into a temporary project, have preflight_repair stage their commits as
// plain folders with a record beside the review, and have prepare_repair_materials check that
// record and copy the folders for a run. The helpers read the results back from disk, so a test
// compares what was stored and not what a call returned. Staging must come before installing, and
// a run is tied to its review only by the context file that repair_run writes.
class StudioMaterials : public PendingProject {
 public:  // also for the arrangements of the installation cases
  // The file map of the project's files with README.md replaced.
  core::project_files::FileMap tree_with(std::string_view readme) {
    // The new UUID keeps the folders apart when one test builds several trees.
    const fs::path staging = runtime->config().temp_dir / ("tree-" + base::new_uuid_v4());
    test_support::research_package::copy_source(staging);
    put_file(staging / "README.md", readme);
    auto files = core::project_files::snapshot_directory(staging);
    // The folder goes before the result is checked, so a failed snapshot leaves no copy behind
    // when the next line throws.
    fs::remove_all(staging);
    if (!files) throw std::runtime_error(files.error());
    return *files;
  }

  // Throws because gtest's ASSERT macros work only in functions returning void; gtest reports the
  // exception as a failure of the test.
  static core::project_files::FileMap snapshot(const fs::path& folder) {
    auto files = core::project_files::snapshot_directory(folder);
    if (!files) throw std::runtime_error(files.error());
    return *files;
  }

  // The "pending:" prefix is what sends preflight_repair to a review. A revision without it, such
  // as "rev", is a page failure and stages nothing.
  static PageFailure failure_of(const core::Review& review) {
    return PageFailure{review.id, "pending:" + review.id, "", "d", {}, false, false, std::nullopt};
  }

  fs::path error_file() const { return research() / studio_work::kPreflightErrorFile; }

  // Reads the file on each call, so the result reflects the latest preflight or rewrite.
  Materials materials_of(const core::Review& review) {
    auto read = core::read_json_text<Materials>(read_file(folder_of(review) / studio_work::kMaterialsFile));
    if (!read) throw std::runtime_error(read.error());
    return *read;
  }

  // A queued run whose repair context names the review.
  core::Run repair_run(const core::Review& review) {
    // The run comes first, since the path of its context file is built from its client_request_id.
    core::Run run = queue_run();
    const fs::path path = studio_repair::repair_context_path(*runtime, run.client_request_id);
    fs::create_directories(path.parent_path());
    if (!core::write_json_atomically(path, failure_of(review))) throw std::runtime_error("context");
    return run;
  }

  // Alters the stored record alone and leaves the staged folders as they are, unless the change
  // itself touches them.
  void rewrite(const core::Review& review, const std::function<void(Materials&)>& change) {
    Materials materials = materials_of(review);
    change(materials);
    // A failed ASSERT leaves only this function; the calling test carries on.
    ASSERT_TRUE(core::write_json_atomically(folder_of(review) / studio_work::kMaterialsFile, materials));
  }

  fs::path recovery_of(const core::Run& run) {
    auto results = core::storage_paths::output_worktree_dir(research(), run.id);
    if (!results) throw std::runtime_error(results.error());
    return *results / "recovery";
  }
};

TEST_F(StudioMaterials, ThePreflightStagesTheFourCommitsAsPlainTrees) {
  // Both sides of this update change README.md, so there is no merged candidate to stage.
  const core::Review conflicted = conflicted_update();
  ASSERT_TRUE(studio_work::preflight_repair(*runtime, failure_of(conflicted)));
  Materials materials = materials_of(conflicted);
  const fs::path staged = materials.directory;
  EXPECT_EQ(staged.parent_path(), research() / studio_work::kMaterialsRoot);
  // The base is the commit both sides started from, so it must equal the untouched project files.
  EXPECT_EQ(snapshot(staged / "base"), snapshot(project.source));
  EXPECT_EQ(snapshot(staged / "previous"), tree_with("ours\n"));
  EXPECT_EQ(snapshot(staged / "incoming"), tree_with("theirs\n"));
  EXPECT_FALSE(fs::exists(staged / "candidate"));
  EXPECT_EQ(materials.ours, conflicted.ours);
  EXPECT_EQ(materials.theirs, conflicted.theirs);
  EXPECT_EQ(materials.candidate, std::nullopt);
  // One map covers the whole staged folder, so its paths begin with "base", "previous" or
  // "incoming". A change in any of these trees therefore shows up in this single comparison.
  EXPECT_EQ(materials.files, snapshot(staged));
  // The missing candidate has to be written as an explicit null and not left out of the record.
  EXPECT_NE(read_file(folder_of(conflicted) / studio_work::kMaterialsFile).find("\"candidate\": null"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(error_file()));

  // A merged candidate whose checks failed is staged too.
  const std::string ours = commit_with("o\n", "refs/test/o");
  const std::string theirs = commit_with("t\n", "refs/test/t");
  core::Review review = core::project_review::new_review("official", ours, theirs, 7);
  review.candidate = commit_with("c\n", "refs/test/c", ours);
  auto repository = runtime->managed_git();
  ASSERT_TRUE(core::project_review::store_review_refs(review, *repository, research()));
  // Without a conflict or failure record an official review is refused as kNotForAgent, as the
  // next test shows; this record makes it one for the agent.
  put_file(folder_of(review) / "failure.json", R"({"code_problem":true})");
  ASSERT_TRUE(studio_work::preflight_repair(*runtime, failure_of(review)));
  materials = materials_of(review);
  EXPECT_EQ(materials.candidate, review.candidate);
  EXPECT_EQ(snapshot(fs::path(materials.directory) / "candidate"), tree_with("c\n"));
  // Each of the two reviews has a staging folder of its own, so the second does not overwrite the
  // first.
  EXPECT_NE(fs::path(materials.directory), staged);
}

TEST_F(StudioMaterials, EveryPreflightFailureIsRecordedAndAnsweredWithTheOneText) {
  // Has neither a conflict nor a failure record, which the third case relies on.
  const core::Review plain = store_review("official", project.commit, commit_with("p\n", "refs/test/p"));
  struct Case {
    std::string revision;
    std::function<void()> arrange;
    std::string recorded;
  };
  // The last case removes the active state file and nothing puts it back, so a new case belongs
  // before it.
  const std::vector<Case> cases = {
      {"pending:" + base::new_uuid_v4(), [] {}, std::string(studio_work::kReviewChanged)},
      {"pending:", [] {}, std::string(studio_work::kReviewChanged)},
      {"pending:" + plain.id, [] {}, std::string(studio_work::kNotForAgent)},
      {"rev", [&] { fs::remove(research() / core::project_repository::kActiveStateFile); },
       std::string(kNoAccountProject)},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.revision);
    // Without this a case could pass on the file left by the one before.
    fs::remove(error_file());
    one.arrange();
    const std::string id = base::new_uuid_v4();
    auto done = studio_work::preflight_repair(*runtime, PageFailure{id, one.revision, "", "", {}, false, true, {}});
    ASSERT_FALSE(done);
    // The caller gets the same general text in every case; the particular reason goes only to the
    // error file.
    EXPECT_EQ(done.error(), studio_work::kPreflightFailed);
    // The whole object is compared, so an additional field in the error file would fail the test
    // as well.
    EXPECT_EQ(json::parse(read_file(error_file())), (json{{"diagnostic", one.recorded}, {"id", id}}));
    EXPECT_NE(std::find(doubles.redacted.begin(), doubles.redacted.end(), one.recorded), doubles.redacted.end());
  }
}

TEST_F(StudioMaterials, APageFailurePassesTheChecksAndStagesNothing) {
  ASSERT_TRUE(studio_work::preflight_repair(*runtime, PageFailure{"f", "rev", "", "", {}, false, true, {}}));
  EXPECT_FALSE(fs::exists(research() / studio_work::kMaterialsRoot));
  EXPECT_FALSE(fs::exists(error_file()));
}

TEST_F(StudioMaterials, AnOrdinaryTurnInstallsNothing) {
  const core::Run run = queue_run();
  ASSERT_TRUE(studio_work::prepare_repair_materials(*runtime, run));
  // Not even the work area of the thread may appear, as this run has no repair context.
  EXPECT_FALSE(fs::exists(area_of(run.thread_id)));
  EXPECT_FALSE(fs::exists(recovery_of(run).parent_path()));
}

// One changed condition and its expected answer. The answer is a view, so it must refer to text
// that outlives the suite, such as a literal or a constant.
struct InstallCase {
  std::string name;
  // Changes the staged state of the review before the installation.
  std::function<void(StudioMaterials&, const core::Review&, const core::Run&)> arrange;
  std::string_view answer;  // empty: installed
};

// Adds only the parameter interface, because the fixture already derives from testing::Test and
// TestWithParam would bring in a second such base.
class StudioMaterialsInstall : public StudioMaterials, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(StudioMaterialsInstall, TheStagedStateDecidesTheInstallation) {
  const core::Review review = conflicted_update();
  ASSERT_TRUE(studio_work::preflight_repair(*runtime, failure_of(review)));
  const core::Run run = repair_run(review);
  // Runs between staging and installing, so each case starts from a valid record and spoils one
  // thing.
  GetParam().arrange(*this, review, run);
  auto installed = studio_work::prepare_repair_materials(*runtime, run);
  if (GetParam().answer.empty()) {
    ASSERT_TRUE(installed) << installed.error();
    // Equality of the full maps also catches extra files in the recovery folder, which is how the
    // left-over case is decided.
    EXPECT_EQ(snapshot(recovery_of(run)), materials_of(review).files);
  } else {
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), GetParam().answer);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StudioMaterialsInstall,
    ::testing::Values(
        InstallCase{"Installed", [](auto&, auto&, auto&) {}, ""},
        InstallCase{"LeftOverFileRemoved",
                    [](StudioMaterials& t, const core::Review&, const core::Run& run) {
                      // If the copy merged into an existing folder, "stale.txt" would be an
                      // additional key in the snapshot.
                      put_file(t.recovery_of(run) / "stale.txt", "from an earlier attempt");
                    },
                    ""},
        InstallCase{"Resolved",
                    [](StudioMaterials& t, const core::Review& review, const core::Run&) {
                      // Only the stored review changes; the materials still match, so the refusal
                      // must come from the review's state.
                      core::Review done = review;
                      done.resolved = true;
                      ASSERT_TRUE(core::write_json_atomically(
                          t.folder_of(review) / core::project_review::kSourceStateFile, done));
                    },
                    studio_work::kReviewSettled},
        InstallCase{"MissingRecord",
                    [](StudioMaterials& t, const core::Review& review, const core::Run&) {
                      // The staged folders stay, but without the record there is nothing to check
                      // them against.
                      fs::remove(t.folder_of(review) / studio_work::kMaterialsFile);
                    },
                    studio_work::kMaterialsMissing},
        InstallCase{"ChangedCommit",
                    [](StudioMaterials& t, const core::Review& review, const core::Run&) {
                      // The record held null here, so it now names a commit the review does not
                      // have as its candidate, while every staged file is intact.
                      t.rewrite(
                          review, [&](Materials& m) { m.candidate = review.ours; });
                    },
                    studio_work::kMaterialsChanged},
        InstallCase{"FolderOutsideTheMaterials",
                    [](StudioMaterials& t, const core::Review& review, const core::Run&) {
                      t.rewrite(review, [&](Materials& m) {
                        // A full copy has the same file map, so only the check of its location can
                        // refuse it.
                        const fs::path copy = t.research() / "elsewhere" / "m";
                        fs::create_directories(copy);
                        fs::copy(m.directory, copy, fs::copy_options::recursive);
                        m.directory = copy.string();
                      });
                    },
                    studio_work::kMaterialsChanged},
        InstallCase{"ParentOfTheMaterials",
                    [](StudioMaterials& t, const core::Review& review, const core::Run&) {
                      t.rewrite(review, [&](Materials& m) {
                        // The path begins with the materials root but resolves to the folder above
                        // it, so comparing the beginning of the text would not be enough.
                        m.directory = (t.research() / studio_work::kMaterialsRoot / "..").string();
                      });
                    },
                    studio_work::kMaterialsChanged},
        InstallCase{"ChangedStagedFile",
                    [](StudioMaterials& t, const core::Review& review, const core::Run&) {
                      // The record and the location stay valid; only the content of one file no
                      // longer agrees with the recorded map.
                      put_file(fs::path(t.materials_of(review).directory) / "incoming" / "README.md", "edited\n");
                    },
                    studio_work::kMaterialsChanged}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrova::runtime
