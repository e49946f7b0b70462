#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_cleanup.hpp"
#include "kestrova/core/storage/project_review.hpp"
#include "kestrova/core/storage/project_session.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "storage_git_testing.hpp"

namespace kestrova::core::testing {
namespace {

namespace cleanup = project_cleanup;

constexpr std::string_view kSweepThread = "0b6f8c3e-2a41-4d7e-9c1a-5e3f7b2d8a90";
constexpr std::string_view kRun = "1a2b3c4d-0000-4000-8000-000000000001";
constexpr std::uint64_t kExpiry = 2'592'000'000;
constexpr std::uint64_t kLast = 1'000'000;

std::string sweep_text_of(const TextResult<>& result) { return result ? std::string("ok") : result.error(); }

class SweepTest : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    base_ = commit_files({{"main.py", "v1\n"}});
    set_branch(base_);
    session_ = Session{std::string(kSweepThread), {std::string(kRun)}, std::nullopt, kLast};
    ASSERT_TRUE(project_session::write_session(session_, research_));
    area_ = storage_paths::worktree_dir(research_, kSweepThread).value();
    output_ = storage_paths::output_worktree_dir(research_, kRun).value();
    write_file(output_ / "result.csv", "1,2\n");
    job_file_ = research_ / "state" / "cleanup" / (std::string(kSweepThread) + ".json");
  }

  // The thread's work area: its work tree at the base commit and work.json.
  void make_work_area() {
    ASSERT_TRUE(project_repository::add_worktree(repository_, area_ / "source", base_));
    write_file(area_ / "work.json", R"({"base_commit": ")" + base_ + R"(", "other": 1})");
    git(repository_.repository, "update-ref refs/work/" + std::string(kSweepThread) + "/base " + base_);
  }

  void expect_all_gone() {
    EXPECT_FALSE(fs::exists(area_));
    EXPECT_FALSE(fs::exists(output_));
    EXPECT_FALSE(fs::exists(job_file_));
    EXPECT_FALSE(fs::exists(research_ / "state" / "sessions" / (std::string(kSweepThread) + ".json")));
    EXPECT_EQ(git(repository_.repository, "for-each-ref refs/work refs/recovery"), "");
    const std::string listed = git(repository_.repository, "worktree list --porcelain");
    EXPECT_EQ(listed.find("\nworktree "), std::string::npos) << listed;  // only the repository itself
  }

  std::string base_;
  Session session_;
  fs::path area_;
  fs::path output_;
  fs::path job_file_;
};

TEST_F(SweepTest, OnlyIdleSessionsThirtyDaysOldAreSwept) {
  EXPECT_EQ(cleanup::sweep(repository_, research_, session_, kLast + kExpiry - 1),
            std::unexpected(std::string("工程尚未到期或仍在执行")));
  Session active = session_;
  active.active_run = std::string(kRun);
  EXPECT_EQ(cleanup::sweep(repository_, research_, active, kLast + 10 * kExpiry),
            std::unexpected(std::string("工程尚未到期或仍在执行")));
  EXPECT_EQ(cleanup::sweep(repository_, research_, session_, 0), std::unexpected(std::string("工程尚未到期或仍在执行")));
  EXPECT_TRUE(fs::exists(output_));
  EXPECT_FALSE(fs::exists(research_ / "state" / "cleanup"));

  // Without a work tree: null source and recovery, quarantined at once, everything goes.
  ASSERT_EQ(sweep_text_of(cleanup::sweep(repository_, research_, session_, kLast + kExpiry)), "ok");
  expect_all_gone();
}

std::int64_t sweep_second_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void sweep_wait_for_second_start() {
  using namespace std::chrono;
  const auto into_second = system_clock::now().time_since_epoch() % seconds(1);
  std::this_thread::sleep_for(seconds(1) - into_second);
}

TEST_F(SweepTest, JobWithoutWorkTreeAndWithMergedEdits) {
  auto empty = cleanup::build_job(repository_, research_, session_, kLast + kExpiry);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, (Job{session_, std::nullopt, std::nullopt, false}));

  // The same edit is already on the account branch: the sweep's snapshot is
  // the very same commit only when both are made within one second (git
  // stamps commits in seconds), so each attempt starts at the beginning of a
  // second and counts only when the sweep's job was built within it; a fresh
  // project is tried again otherwise. A machine too busy for that in every
  // attempt cannot show the case.
  TextResult<Job> merged = std::unexpected(std::string("no attempt"));
  bool within_one_second = false;
  for (int attempt = 0; attempt < 10 && !within_one_second; ++attempt) {
    if (attempt > 0) {
      TearDown();
      SetUp();
    }
    make_work_area();
    write_file(area_ / "source" / "main.py", "v2\n");
    sweep_wait_for_second_start();
    const std::int64_t started = sweep_second_now();
    set_branch(commit_files({{"main.py", "v2\n"}}, base_));
    merged = cleanup::build_job(repository_, research_, session_, kLast + kExpiry);
    within_one_second = sweep_second_now() == started;
  }
  if (!within_one_second) GTEST_SKIP() << "the machine was too busy to make both commits within one second";
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->recovery, std::nullopt);
  ASSERT_TRUE(merged->source);
  EXPECT_EQ(merged->source->size(), 1u);
  EXPECT_FALSE(fs::exists(research_ / "pending" / "reviews"));
  EXPECT_EQ(git(repository_.repository, "for-each-ref refs/recovery"), "");

  write_file(area_ / "work.json", R"({"base_commit": 5})");
  EXPECT_EQ(cleanup::build_job(repository_, research_, session_, kLast + kExpiry),
            std::unexpected(std::string("临时工程缺少固定版本")));
}

TEST_F(SweepTest, UnmergedEditsBecomeACompactedWorkReview) {
  make_work_area();
  write_file(area_ / "source" / "main.py", "my edit\n");
  ASSERT_EQ(sweep_text_of(cleanup::sweep(repository_, research_, session_, kLast + kExpiry)), "ok");
  expect_all_gone();

  auto reviews = project_review::load_pending(research_);
  ASSERT_TRUE(reviews) << reviews.error();
  ASSERT_EQ(reviews->size(), 1u);
  const Review& kept = reviews->front();
  EXPECT_EQ(kept.kind, "work");
  EXPECT_EQ(kept.ours, base_);
  EXPECT_EQ(kept.thread, std::string(kSweepThread));
  EXPECT_TRUE(kept.compacted);
  EXPECT_FALSE(kept.resolved);
  EXPECT_EQ(kept.created_ms, kLast + kExpiry);
  EXPECT_EQ(git(repository_.repository, "cat-file blob " + kept.theirs + ":main.py"), "my edit\n");
  EXPECT_EQ(resolve("refs/pending/" + kept.id + "/theirs"), kept.theirs);
}

TEST_F(SweepTest, ChangesDuringTheCleanupStopItWithNothingDeleted) {
  make_work_area();
  write_file(area_ / "source" / "main.py", "my edit\n");
  auto job = cleanup::build_job(repository_, research_, session_, kLast + kExpiry);
  ASSERT_TRUE(job);
  // The unmerged edit is kept by the review the job names.
  ASSERT_TRUE(job->recovery);
  auto kept = project_review::load_pending(research_);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().id, *job->recovery);
  fs::create_directories(job_file_.parent_path());
  ASSERT_TRUE(write_json_atomically(job_file_, *job));
  const std::string job_text = read_file(job_file_);

  // A file changed after the job was written.
  write_file(area_ / "source" / "main.py", "changed later\n");
  EXPECT_EQ(cleanup::sweep(repository_, research_, session_, kLast + kExpiry),
            std::unexpected(std::string("回收期间临时源码被修改，已停止删除")));
  EXPECT_EQ(read_file(area_ / "source" / "main.py"), "changed later\n");
  EXPECT_TRUE(fs::exists(output_));
  EXPECT_EQ(read_file(job_file_), job_text);
  write_file(area_ / "source" / "main.py", "my edit\n");

  // The staging folder holds something already.
  const fs::path staging =
      storage_paths::allocate_short_directory(research_ / "state" / "cleanup", kSweepThread).value();
  write_file(staging / "left.txt", "x");
  EXPECT_EQ(cleanup::sweep(repository_, research_, session_, kLast + kExpiry),
            std::unexpected(std::string("回收暂存目录已被占用")));
  EXPECT_TRUE(fs::exists(area_ / "source" / "main.py"));
  fs::remove(staging / "left.txt");

  // A caller's session other than the job's, and a caller older than a run begun on disk.
  Session other = session_;
  other.last_activity_ms -= 1;
  EXPECT_EQ(cleanup::sweep(repository_, research_, other, kLast + kExpiry),
            std::unexpected(std::string("回收期间工程活动改变，材料已保留")));
  fs::remove(job_file_);
  ASSERT_TRUE(project_session::begin_run(research_, kSweepThread, "1a2b3c4d-0000-4000-8000-000000000002", kLast + 5));
  EXPECT_EQ(cleanup::sweep(repository_, research_, session_, kLast + kExpiry),
            std::unexpected(std::string("回收期间工程活动改变，材料已保留")));
  EXPECT_TRUE(fs::exists(job_file_));  // written before the second look, and it blocks new runs
  EXPECT_TRUE(fs::exists(area_ / "source" / "main.py"));
  EXPECT_TRUE(fs::exists(output_));
}

// A sweep really killed at three points resumes to completion with the system git.
TEST_F(SweepTest, KilledSweepsResume) {
  struct Case {
    std::string name;
    std::string body;  // of the killer stand-in
  };
  const std::string kill = kKillTheProgram + "; exit 1";
  const std::vector<Case> cases = {
      // After the job write: the next command checks the work tree's owner again.
      {"after the job write", "case \"$*\" in *\"--git-common-dir\"*) if [ -e " + job_file_.string() + " ]; then " +
                                   kill + "; fi;; esac\nexec /usr/bin/git \"$@\"\n"},
      {"after the move", "/usr/bin/git \"$@\"; code=$?\ncase \"$*\" in *\"worktree move\"*) " + kill +
                             ";; esac\nexit $code\n"},
      {"after the ref deletions", "/usr/bin/git \"$@\"; code=$?\ncase \"$*\" in *\"/edited\"*) " + kill +
                                      ";; esac\nexit $code\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(project_session::write_session(session_, research_));
    write_file(output_ / "result.csv", "1,2\n");
    make_work_area();
    write_file(area_ / "source" / "main.py", "edit " + std::to_string(i) + "\n");
    ProjectRepository killer = through(stand_in("killer" + std::to_string(i), cases[i].body));
    pid_t child = fork_child([&] { return cleanup::sweep(killer, research_, session_, kLast + kExpiry) ? 0 : 3; });
    ASSERT_EQ(wait_child(child), -1);
    ASSERT_TRUE(fs::exists(job_file_));
    EXPECT_EQ(project_session::begin_run(research_, kSweepThread, kRun, kLast + kExpiry),
              std::unexpected(std::string("工程临时目录尚未完成回收，请重试")));

    ASSERT_EQ(sweep_text_of(cleanup::sweep(repository_, research_, session_, kLast + kExpiry)), "ok");
    expect_all_gone();
  }
  auto reviews = project_review::load_pending(research_);
  ASSERT_TRUE(reviews);
  EXPECT_EQ(reviews->size(), cases.size());  // each pass kept its edit once
}

}  // namespace
}  // namespace kestrova::core::testing
