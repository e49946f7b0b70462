// Cache retention passes over a real profile runtime: real cache directories
// with their records and leases, real virtual environments, a real git
// repository with work trees, registered logs, and the schedule file.

#include "kestrova/runtime/market/cache_retention.hpp"

#include <gtest/gtest.h>

#include <future>

#include "../profiles/runtime_testing.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/platform/process.hpp"
#include "kestrova/runtime/profiles/log_file.hpp"
#include "kestrova/runtime/profiles/studio_work.hpp"
#include "kestrova/runtime/research/research_environment.hpp"

namespace kestrova::runtime::cache_retention {
namespace {

namespace fs = std::filesystem;
using namespace runtime_testing;
using profiles_testing::read_file;

using profiles_testing::put_file;

constexpr std::uint64_t kOld = 31 * kDayMs;  // past every category's age
// The schedule's clock in milliseconds, passed to each pass so that due times can be checked
// exactly. It is separate from the real clock that record ages are counted from, so moving it by
// minutes does not age a directory.
constexpr std::int64_t kNow = 1'900'000'000'000;

// Looks at the path itself without following a link, so a dangling link still counts as present
// and a sweep that left one behind is noticed.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Runs the command through the shell with each part in single quotes, so no part may contain a
// single quote itself. The `cd` affects that child shell and not the test process. Error output is
// merged into the returned text, which lets a failed command show its own message.
std::string run_command(const std::vector<std::string>& command, const fs::path& cwd = {}) {
  std::string line;
  for (const auto& part : command) line += "'" + part + "' ";
  if (!cwd.empty()) line = "cd '" + cwd.string() + "' && " + line;
  line += "2>&1";
  std::string out;
  if (FILE* pipe = ::popen(line.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // The pipe has been read to its end by now, so the child cannot be blocked on a full pipe
    // while this waits for it. A nonzero status marks the test failed but still returns the
    // output.
    EXPECT_EQ(::pclose(pipe), 0) << line << "\n" << out;
  }
  return out;
}

class CacheRetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Goes in before the runtime opens: the environment key of a source in use needs this lock
    // file, and the last test removes it to make the key fail.
    put_file(dir.path() / "source" / "backend" / "uv.lock", "version = 1\n");
    open();
  }

  // Can be called again within a test to swap the runtime. The old one is let go first, so two are
  // not held here at once. The assertion leaves this helper but not its caller, and `runtime` is
  // then null.
  void open(std::string_view name = "profile", bool with_git = true, bool with_device_root = true) {
    runtime.reset();
    ProfileConfig config = account_config(dir.path(), name);
    if (with_git) config.private_git_path = "/usr/bin/git";
    if (!with_device_root) config.device_root.reset();
    config.managed_python = "/usr/bin/python3.11";
    config.research_source_path = dir.path() / "source";
    auto opened = ProfileRuntime::open(config, provider_list(), doubles.table(loop));
    ASSERT_TRUE(opened) << opened.error();
    runtime = *opened;
  }

  // The reference belongs to the current runtime and must not be kept across a call to `open`.
  const ProfileConfig& config() const { return runtime->config(); }
  core::ResearchPaths paths() const {
    return core::ResearchPaths::create(config().profile_dir, config().cache_dir, config().log_dir);
  }
  fs::path schedule_file() const { return paths().research / "state" / std::string(kScheduleFile); }
  // The switch has no default, so a compiler can warn when a new root is added without a folder
  // here.
  fs::path root_of(Root root) const {
    switch (root) {
      case Root::research_cache: return paths().cache;
      case Root::profile_temp: return config().temp_dir;
      case Root::profile_cache: return config().cache_dir;
      case Root::data_root: return dir.path();
    }
    return {};
  }

  // An owned cache directory under `root`, last used `age` ms ago (before the
  // real clock, which the sweeps read), with a file of `bytes` in it.
  fs::path owned(const fs::path& root, std::string identity, std::uint64_t age, std::size_t bytes = 16) {
    // This helper returns a value, which the fatal assertions do not allow, so a failed lease is
    // recorded and an empty path comes back.
    auto lease = core::storage_paths::ensure_cache_directory(root, identity, false);
    EXPECT_TRUE(lease) << lease.error();
    if (!lease) return {};
    const fs::path path = lease->path();
    put_file(path / "content", std::string(bytes, 'x'));
    lease->release();
    auto record_path = core::storage_paths::cache_record_path(path);
    core::Record record = *core::storage_paths::read_cache_record(path);
    // The age is written over the record after the content is in place and the lease released. The
    // subtraction is unsigned: an age greater than the current time would wrap to a date far in
    // the future.
    record.last_used_ms = base::now_ms_unsigned() - age;
    EXPECT_TRUE(core::write_json_atomically(*record_path, record));
    return path;
  }

  // The active research source with its lock file, marked active.
  fs::path active_source() {
    put_file(paths().research / "state" / "active.json", "{}");
    return dir.path() / "source";
  }

  // Success alone does not prove a sweep: a pass that is not due, or is skipped for an active run,
  // succeeds too. Tests therefore also look at the folders.
  TextResult<> pass(std::int64_t now = kNow) { return run(*runtime, now); }

  // Members are destroyed in reverse order, so the fixture lets go of the runtime while the
  // doubles, the loop and the folder still exist.
  profiles_testing::TempDir dir;
  Loop loop;
  Doubles doubles;
  std::shared_ptr<ProfileRuntime> runtime;
};

TEST_F(CacheRetentionTest, APassKeepsOnlyWhatIsInUseOrReferredToAndSchedulesTheNextIn30Minutes) {
  // One old directory in every category.
  std::vector<fs::path> swept;
  // `swept` follows the order of `kCategories`, and the indexes 2 and 14 used below rely on it:
  // they must stay the environments and executables entries if categories are added or moved.
  for (const Category& category : kCategories) {
    swept.push_back(owned(root_of(category.root) / fs::path(category.folder), "old", kOld));
  }
  // What the release state names: a build by its folder name, the release of
  // a queued candidate by its 64-hex identity.
  const fs::path build = owned(paths().cache / "builds", "named-build", kOld);
  const std::string release_id(64, 'a');
  const fs::path release = owned(paths().cache / "releases", release_id, kOld);
  put_file(paths().research / "state" / "active.json",
             nlohmann::json{{"build", build.filename().string()}}.dump());
  put_file(paths().research / "state" / "activation-queue" / "q1" / "candidate.json",
             nlohmann::json{{"state", "waiting"}, {"release", {{"digest", release_id}}}}.dump());
  // The environment of the source in use, and an old one: real venvs, with
  // their links.
  const fs::path source = dir.path() / "source";
  // The key is computed first and then used as the directory's identity. That match is what keeps
  // this environment, although it is as old as the stale one.
  auto key = research_environment::environment_key(*runtime, source);
  ASSERT_TRUE(key) << key.error();
  const fs::path environment = owned(paths().cache / "environments", *key, kOld);
  const fs::path stale_environment = swept[2];
  for (const fs::path& venv : {environment, stale_environment}) {
    run_command({"/usr/bin/python3.11", "-m", "venv", "--without-pip", (venv / "venv").string()});
    // Makes sure the trees really hold links. Links inside an old directory must not stop its
    // removal, unlike a link in place of a category's folder, which fails the pass.
    ASSERT_TRUE(fs::is_symlink(venv / "venv" / "bin" / "python"));
  }
  // A real work tree in the old executables directory.
  auto repository = runtime->managed_git();
  ASSERT_TRUE(repository) << repository.error();
  put_file(dir.path() / "committed" / "project.json", "{}");
  auto commit = core::project_repository::commit_snapshot(*repository, dir.path() / "committed", std::nullopt,
                                                          "refs/heads/account");
  ASSERT_TRUE(commit) << commit.error();
  const fs::path executables = swept[14];
  ASSERT_TRUE(core::project_repository::add_worktree(*repository, executables / "source", *commit));
  // Asks git itself, because git goes on listing a work tree whose folder was merely deleted. The
  // check after the pass thus covers the registration as well as the files.
  const auto worktrees = [&] {
    return run_command({"git", "--git-dir", repository->repository.string(), "worktree", "list", "--porcelain"});
  };
  // Without this, the later absence from the list would prove nothing.
  ASSERT_NE(worktrees().find((executables / "source").string()), std::string::npos);

  auto swept_pass = pass();
  ASSERT_TRUE(swept_pass) << swept_pass.error();
  for (const fs::path& path : swept) EXPECT_FALSE(present(path)) << path;
  for (const fs::path& path : {build, release, environment}) EXPECT_TRUE(fs::is_directory(path)) << path;
  EXPECT_EQ(worktrees().find((executables / "source").string()), std::string::npos) << worktrees();
  // Compares the exact text, layout included: 1'900'000'000'000 + 1'800'000 gives a `next_ms` of
  // 1900001800000.
  EXPECT_EQ(read_file(schedule_file()),
            "{\n  \"next_ms\": " + std::to_string(kNow + 1'800'000) + ",\n  \"failures\": 0,\n  \"error\": null\n}");

  // 29 minutes later: not due, nothing swept, nothing written.
  const fs::path later = owned(paths().cache / "builds", "later", kOld);
  // `later` is old enough to be swept, so its survival comes from the schedule alone: 1'740'000 ms
  // have passed of the 1'800'000.
  const std::string schedule = read_file(schedule_file());
  ASSERT_TRUE(pass(kNow + 29 * 60'000));
  EXPECT_TRUE(fs::is_directory(later));
  EXPECT_EQ(read_file(schedule_file()), schedule);
  // At 30 minutes it is due again.
  ASSERT_TRUE(pass(kNow + 30 * 60'000));
  EXPECT_FALSE(present(later));
}

TEST_F(CacheRetentionTest, AnActiveRunStopsThePassBeforeTheScheduleIsRead) {
  // Any attempt to read the schedule would fail, so a successful pass shows that the run check
  // comes first.
  fs::create_directories(schedule_file());  // a folder where the schedule belongs: unreadable
  const fs::path old = owned(paths().cache / "builds", "old", kOld);
  // A run that is merely queued already counts as active. The loop stops at the first statement
  // that fails and hands its error to the assertion.
  ASSERT_TRUE(runtime->with_store([](core::Store& store) -> core::StoreResult<void> {
    for (const char* statement :
         {"INSERT INTO threads(id,workspace_id,title,created_at,updated_at,title_state) "
          "VALUES('live','workspace-default','t',1,1,'manual')",
          "INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,created_at) "
          "VALUES('r1','live','c1','queued','{\"model\":\"m1\",\"provider\":\"p1\",\"base_url\":\"http://127.0.0.1:9\",\"reasoning_effort\":\"medium\",\"version\":\"v1\"}','p',1)"}) {
      if (auto done = store.connection().execute(statement); !done) return std::unexpected(done.error());
    }
    return {};
  }));
  auto skipped = pass();
  EXPECT_TRUE(skipped) << skipped.error();
  EXPECT_TRUE(fs::is_directory(old));
  EXPECT_TRUE(fs::is_directory(schedule_file()));

  // Without the run the folder is read and fails the pass; it stays.
  ASSERT_TRUE(runtime->with_store([](core::Store& store) {
    return store.connection().execute("UPDATE runs SET status='succeeded'");
  }));
  EXPECT_FALSE(pass());
  EXPECT_TRUE(fs::is_directory(schedule_file()));
  EXPECT_TRUE(fs::is_directory(old));
}

TEST_F(CacheRetentionTest, FailuresBackOffToAnHourAndOneSuccessResets) {
  const fs::path build = owned(paths().cache / "builds", "old", kOld);
  const fs::path check = owned(paths().cache / "checks", "old", kOld);
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // The link's target exists, so the refusal is about the link itself and not about a missing
  // folder.
  fs::create_symlink(elsewhere, paths().cache / "packages");

  // The link stops the pass where it stands: builds swept, checks not.
  auto failed = pass();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), core::kLinkRefusedMessage);
  EXPECT_FALSE(present(build));
  EXPECT_TRUE(fs::is_directory(check));

  std::int64_t now = kNow;
  std::uint32_t expected_failures = 1;
  for (int i = 0; i < 6; ++i) {
    auto schedule = parse_schedule(read_file(schedule_file()));
    ASSERT_TRUE(schedule) << schedule.error();
    EXPECT_EQ(schedule->failures, expected_failures);
    // The wait doubles with each failure: 60'000 << 1 is 2 minutes after the first, 60'000 << 2 is
    // 4 after the second, and 60'000 << 6 is 64 after the sixth.
    EXPECT_EQ(schedule->next_ms, static_cast<std::uint64_t>(now) + (60'000u << expected_failures));
    ASSERT_TRUE(pass(static_cast<std::int64_t>(schedule->next_ms) - 1));  // a millisecond early: not due
    EXPECT_EQ(parse_schedule(read_file(schedule_file())), schedule);
    now = static_cast<std::int64_t>(schedule->next_ms);
    EXPECT_FALSE(pass(now));
    // The count stops at 6. The loop's last pass is the seventh failure in a row, and the checks
    // below still find 6 and a wait of 3'840'000 ms.
    expected_failures = std::min<std::uint32_t>(expected_failures + 1, 6);
  }
  auto backed_off = parse_schedule(read_file(schedule_file()));
  ASSERT_TRUE(backed_off);
  EXPECT_EQ(backed_off->failures, 6u);
  EXPECT_EQ(backed_off->next_ms, static_cast<std::uint64_t>(now) + 3'840'000);
  // The stored text is the redaction's.
  EXPECT_EQ(backed_off->error, std::optional<std::string>(std::string(core::kLinkRefusedMessage)));
  EXPECT_EQ(doubles.redacted.back(), core::kLinkRefusedMessage);

  // Removes the link and not its target, so the next due pass can get beyond packages and reach
  // checks.
  fs::remove(paths().cache / "packages");
  now = static_cast<std::int64_t>(backed_off->next_ms);
  ASSERT_TRUE(pass(now));
  EXPECT_FALSE(present(check));
  EXPECT_EQ(parse_schedule(read_file(schedule_file())), (Schedule{static_cast<std::uint64_t>(now) + 1'800'000, 0, {}}));
}

TEST_F(CacheRetentionTest, ADamagedScheduleOrLogRegistrationDoesNotStopRetentionForGood) {
  // "{": swept as if there were no schedule, and rewritten.
  put_file(schedule_file(), "{");
  const fs::path first = owned(paths().cache / "builds", "first", kOld);
  ASSERT_TRUE(pass());
  EXPECT_FALSE(present(first));
  EXPECT_EQ(parse_schedule(read_file(schedule_file())), (Schedule{kNow + 1'800'000, 0, {}}));

  // A damaged registration keeps its log, every category is still swept, and
  // the pass fails with the registration's text.
  const fs::path logs = paths().logs;
  ASSERT_TRUE(log_file::append(logs / "kept.log", "line\n"));
  // The registration sits beside its log, named with a leading dot and `.owned.json` after the
  // log's full name.
  put_file(logs / ".damaged.log.owned.json", "{");
  put_file(logs / "damaged.log", "text");
  const fs::path build = owned(paths().cache / "builds", "second", kOld);
  const fs::path tools = owned(config().cache_dir / "tools", "second", kOld);
  // Exactly when the rewritten schedule falls due; any earlier and the pass would succeed without
  // looking at the logs.
  auto failed = pass(kNow + 1'800'000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "日志登记损坏");
  EXPECT_FALSE(present(build));
  EXPECT_FALSE(present(tools));
  EXPECT_TRUE(fs::is_regular_file(logs / "damaged.log"));
  // The pass counts as failed although its directories were swept, so the next one follows the
  // backoff and not the half-hour interval.
  EXPECT_EQ(parse_schedule(read_file(schedule_file()))->failures, 1u);
}

TEST_F(CacheRetentionTest, RowsWithoutTheirRootAreLeftAlone) {
  // Reopens with neither git nor a device root. The paths below are taken afterwards, so they
  // belong to the new profile.
  open("bare", false, false);
  const fs::path executables = owned(paths().cache / "executables", "old", kOld);
  const fs::path guests = owned(dir.path() / "temp" / "guests", "old", kOld);
  const fs::path build = owned(paths().cache / "builds", "old", kOld);
  auto swept = pass();
  ASSERT_TRUE(swept) << swept.error();
  EXPECT_FALSE(present(build));
  EXPECT_TRUE(fs::is_directory(executables));
  EXPECT_TRUE(fs::is_directory(guests));
  // The pass must not create the managed repository as a side effect of looking for work trees.
  EXPECT_FALSE(present(paths().research / "repository.git"));
}

TEST_F(CacheRetentionTest, ThePassWaitsForTheStudioWorkLockAndAnEnvironmentKeyFailureFailsIt) {
  const fs::path old = owned(paths().cache / "builds", "old", kOld);
  // Declared outside the block so that the lock is released before the result is awaited. Inside
  // it, the future's destructor would wait for a pass that is itself waiting for the lock.
  std::future<TextResult<>> waiting;
  {
    auto held = studio_work::lock_work(*runtime);
    ASSERT_TRUE(held);
    waiting = std::async(std::launch::async, [&] { return pass(); });
    // The timeout shows the pass is still blocked, and the untouched directory shows that it takes
    // the lock before sweeping.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_TRUE(fs::is_directory(old));
  }
  EXPECT_TRUE(waiting.get());
  EXPECT_FALSE(present(old));

  // A source in use without its lock file: the system's text, nothing swept.
  active_source();
  fs::remove(dir.path() / "source" / "backend" / "uv.lock");
  const fs::path next = owned(paths().cache / "builds", "next", kOld);
  // Due exactly now, after the success above. The failure has to come before the first removal,
  // since even the old build stays.
  auto failed = pass(kNow + 1'800'000);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("系统找不到指定的文件"), std::string::npos) << failed.error();
  EXPECT_TRUE(fs::is_directory(next));
}

}  // namespace
}  // namespace kestrova::runtime::cache_retention
