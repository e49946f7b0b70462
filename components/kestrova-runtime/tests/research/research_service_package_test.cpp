// The research service as the runtime starts, addresses and stops it: the
// fixture research package served from the suite's prepared environment,
// its faults asked for through "fixture-faults.json" of the library, real
// loopback requests, and real git for the pinned sources of backtests.

#include <signal.h>
#include <sys/types.h>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "../profiles/runtime_testing.hpp"
#include "research_service_testing.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/research/research_client.hpp"
#include "kestrova/runtime/research/research_environment.hpp"
#include "kestrova/runtime/research/research_execution.hpp"
#include "kestrova/runtime/research/research_search.hpp"
#include "kestrova/runtime/research/research_service.hpp"
#include "kestrova/test_support/research_package.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
namespace package = test_support::research_package;
using namespace std::chrono_literals;
using namespace runtime_testing;
using nlohmann::json;
using profiles_testing::read_file;
using profiles_testing::write_file;

// Counts matches that do not overlap: "aa" is found twice in "aaaa". `part` must not be empty,
// because the search moves on by its length.
std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The live processes whose command line mentions `text`.
std::vector<pid_t> processes_mentioning(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Entries of /proc with purely numeric names are processes; the rest is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = read_file(entry.path() / "cmdline");
    // The kernel separates the arguments with NUL bytes. Turned into spaces, they let a text that
    // spans two arguments match. A zombie has an empty command line and is not found this way.
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Signal 0 delivers nothing and just tests for existence. Only ESRCH counts as gone, so a process
// that may not be signalled still counts as present, and so does a zombie until it is reaped.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A runtime whose research service runs the fixture package.
class ResearchServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime = open_runtime("profile", true); }
  // Runs while the members still exist, so the service is stopped before its folder is removed.
  // The check covers a SetUp that could not open the runtime.
  void TearDown() override {
    if (runtime) ResearchService::stop(*runtime);
  }

  // Opens a profile of the given name under the shared temporary folder and activates the fixture
  // package in it. A failure is reported with EXPECT and a null result, since ASSERT cannot be
  // used in a function that returns a value.
  std::shared_ptr<ProfileRuntime> open_runtime(std::string_view name, bool with_git) {
    ProfileConfig config = research_testing::with_package(account_config(dir.path(), name));
    if (with_git) config.private_git_path = "/usr/bin/git";
    auto opened = ProfileRuntime::open(config, provider_list(), doubles.table(loop));
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return nullptr;
    research_testing::activate_package(**opened);
    return *opened;
  }

  static core::ResearchPaths research_paths(const ProfileRuntime& of) { return research_testing::research_paths(of); }
  core::ResearchPaths paths() const { return research_paths(*runtime); }

  // Replaces the whole file, so each call drops the faults set before it, and an empty object
  // clears them. Tests also call this while the service runs, and the next request follows the new
  // content.
  void faults(const json& wanted) { write_file(paths().library / "fixture-faults.json", wanted.dump()); }
  std::string service_log() const { return read_file(paths().logs / "service.log"); }
  // Null when no service runs. Tests that need the pid or token after a stop have to copy them
  // first.
  std::shared_ptr<RunningService> service() const {
    return std::dynamic_pointer_cast<RunningService>(ResearchService::running(*runtime));
  }
  TextResult<> start(bool during_activation = false, ResearchServiceLimits limits = {}) {
    return ResearchService::ensure_started(*runtime, during_activation, limits);
  }

  // Declared first and so destroyed last, after the runtime and the other members that work inside
  // it.
  profiles_testing::TempDir dir;
  Loop loop;
  Doubles doubles;
  std::shared_ptr<ProfileRuntime> runtime;
};

TEST_F(ResearchServiceTest, AnAnnouncementWithoutAValidPortFailsTheStartAndLeavesNoProcess) {
  // Valid JSON without a usable port gives one text: wrong type, fraction, negative, zero, or
  // 65536, one above the highest port. Text that is not JSON gives the parser's own error, whose
  // position details are why a prefix is compared.
  struct Case {
    std::string announcement;
    std::string error;  // a prefix
  } cases[] = {
      {R"({"port":0})", "研究服务端口无效"},     {R"({"port":65536})", "研究服务端口无效"},
      {R"({"port":-1})", "研究服务端口无效"},    {R"({"port":1.5})", "研究服务端口无效"},
      {R"({"port":"80"})", "研究服务端口无效"},  {R"({"address":1})", "研究服务端口无效"},
      {"[8765]", "研究服务端口无效"},            {"port 8765", "[json.exception.parse_error"},
      {"silence", "研究服务启动超时"},
  };
  for (const auto& c : cases) {
    faults({{"announcement", c.announcement}});
    // The short limit matters for the "silence" case, which has to wait it out in full.
    auto started = start(false, {.announcement = 1s});
    ASSERT_FALSE(started) << c.announcement;
    EXPECT_TRUE(started.error().starts_with(c.error)) << c.announcement << ": " << started.error();
    EXPECT_EQ(ResearchService::state(*runtime), ResearchService::State::stopped);
    // The service's command line contains the library path, so a process left over from the failed
    // start would be listed here.
    EXPECT_TRUE(processes_mentioning(paths().library.string()).empty()) << c.announcement;
  }
  // A service that ends without a word: the reader's empty document.
  faults({{"commands", {{"serve", {{"exit", 0}}}}}});
  auto silent = start();
  ASSERT_FALSE(silent);
  // Its output ended before a line was written, so the parser was handed nothing. This is told
  // apart from the timeout, where the process lives on in silence.
  EXPECT_NE(silent.error().find("unexpected end of input"), std::string::npos) << silent.error();

  // A valid one is reached at its port.
  faults(json::object());
  ASSERT_TRUE(start());
  // The service listens on the loopback address, at a port without a leading zero.
  EXPECT_TRUE(std::regex_match(service()->address(), std::regex(R"(http://127\.0\.0\.1:[1-9][0-9]*/rpc)")));
  auto health = research_execution::execute(*runtime, "health", nullptr);
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ((*health)["status"], "ok");
}

TEST_F(ResearchServiceTest, TheLibraryIsMigratedWhenMissingSeededAtEveryStartAndGuardedByItsMarker) {
  constexpr std::string_view migrated = "研究资料库已从版本", seeded = "研究资料库已填充初始内容";
  ASSERT_TRUE(start());
  std::string log = service_log();
  // The library did not exist before this start, hence one migration.
  ASSERT_EQ(count_of(log, migrated), 1u) << log;
  EXPECT_LT(log.find(migrated), log.find(seeded)) << log;
  ResearchService::stop(*runtime);
  ASSERT_TRUE(start());
  log = service_log();
  // The database is there now, so a second start adds a seeding line but no migration line.
  EXPECT_EQ(count_of(log, migrated), 1u) << log;
  EXPECT_EQ(count_of(log, seeded), 2u) << log;
  ResearchService::stop(*runtime);

  // The marker stops every start but an activation's, which seeds nothing.
  write_file(paths().library / "maintenance.json", "{}");
  const auto before = service_log();
  EXPECT_EQ(start().error(), kResearchMaintenance);
  // An unchanged log shows that the refused start ran neither the migration nor the seeding.
  EXPECT_EQ(service_log(), before);
  ASSERT_TRUE(start(true));
  // Still two seedings after the start for an activation, the number reached before the marker was
  // written.
  EXPECT_EQ(count_of(service_log(), seeded), 2u);
  ResearchService::stop(*runtime);
  fs::remove(paths().library / "maintenance.json");

  // A failed migration names the log, and the next start migrates again, also over the database
  // that a killed migration leaves half made (here: one of its tables made, which a migration
  // run over it again would refuse as already there).
  fs::remove(paths().library / "library.sqlite");
  faults({{"commands", {{"migrate", {{"exit", 3}}}}}});
  // The error ends with the full path of the log, so the whole text can be compared.
  EXPECT_EQ(start().error(), std::string(research_environment::kFailedPrefix) + (paths().logs / "service.log").string());
  faults(json::object());
  {
    sqlite3* half = nullptr;
    // Leaves a real database file with a single table. The file exists, so a start that looked for
    // the file alone would take the library as migrated.
    ASSERT_EQ(sqlite3_open((paths().library / "library.sqlite").c_str(), &half), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(half, "CREATE TABLE studies (id INTEGER PRIMARY KEY)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(half);
  }
  ASSERT_TRUE(start()) << service_log();
  // The count goes from 1 to 2: the run that exited with 3 logged no migration, and this start did
  // one in full.
  EXPECT_EQ(count_of(service_log(), migrated), 2u) << service_log();
  // The mark does not outlast a migration that succeeded.
  EXPECT_FALSE(fs::exists(paths().library / kMigrationMark));
  ResearchService::stop(*runtime);

  fs::remove(paths().research / "state" / "active.json");
  EXPECT_EQ(start().error(), kResearchNotReady);
  runtime->set_closing();
  // active.json is still missing at this point, yet the closing text is given, so closing is
  // tested before readiness.
  EXPECT_EQ(start().error(), kResearchClosing);
  EXPECT_EQ(research_execution::execute(*runtime, "health", nullptr).error(), kResearchClosing);
}

TEST_F(ResearchServiceTest, TheTokenStaysInMemoryAndADeadServiceIsReplacedByTheNextOperation) {
  // No start() comes before this: an operation brings the service up by itself.
  ASSERT_TRUE(research_execution::execute(*runtime, "health", nullptr));
  auto first = service();
  ASSERT_TRUE(first);
  const std::string token = first->token();
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;

  // Killed: noticed by the next operation, which gets a new instance.
  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  // Waits until the exit can be seen, so the next operation meets a service that is certainly
  // dead. An error from exited() counts as not yet.
  ASSERT_TRUE(eventually([&] { return first->exited().value_or(false); }));
  auto again = research_execution::execute(*runtime, "health", nullptr);
  ASSERT_TRUE(again) << again.error();
  auto second = service();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_NE(second->token(), token);
  const std::string log = service_log();
  std::smatch digest;
  std::vector<std::string> digests;
  // Each round continues after the previous match. The matches are iterators into `log`, which
  // therefore has to stay unchanged during the loop.
  for (auto it = log.cbegin(); std::regex_search(it, log.cend(), digest, std::regex("令牌摘要 ([0-9a-f]{16})"));
       it = digest.suffix().first) {
    digests.push_back(digest[1]);
  }
  ASSERT_EQ(digests.size(), 2u) << log;
  EXPECT_NE(digests[0], digests[1]);
  // What the log holds is the first 16 hex digits of the token's SHA-256, enough to tell two
  // instances apart without giving the token.
  EXPECT_EQ(digests[1], base::sha256_hex(second->token()).substr(0, 16));
  // Copied before the pointer is released and the service stopped, because the scan below still
  // needs the value.
  const std::string second_token = second->token();
  second.reset();
  ResearchService::stop(*runtime);

  // Neither token is in any file of the profile's data, cache or logs.
  for (const fs::path& root : {runtime->config().profile_dir, runtime->config().cache_dir, runtime->config().log_dir}) {
    for (const auto& entry : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
      // is_regular_file follows links, so they are excluded separately; a link could lead to a
      // file outside the three roots.
      if (!entry.is_regular_file() || entry.is_symlink()) continue;
      const std::string bytes = read_file(entry.path());
      EXPECT_EQ(bytes.find(token), std::string::npos) << entry.path();
      EXPECT_EQ(bytes.find(second_token), std::string::npos) << entry.path();
    }
  }
}

TEST_F(ResearchServiceTest, ConcurrentStartsStartOneServiceAndAStartInProgressDoesNotHoldUpTheState) {
  // Two starts at once: the second waits for the first and finds it running.
  {
    std::atomic<int> ready{0};
    // Each thread writes to its own slot, so the outcomes need no lock, and they are read after
    // both joins.
    std::vector<TextResult<>> outcomes(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        outcomes[i] = start();
        // Each thread then spins until both starts have returned, so neither thread ends while the
        // other is still starting.
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
      });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& outcome : outcomes) EXPECT_TRUE(outcome) << outcome.error();
    // The seeding line is written once per start of a service, so a single line means the second
    // caller launched nothing.
    EXPECT_EQ(count_of(service_log(), "研究资料库已填充初始内容"), 1u) << service_log();
  }
  ResearchService::stop(*runtime);

  // A start held in its migration.
  fs::remove(paths().library / "library.sqlite");
  // Holds the start inside its migration for three seconds, the time in which the checks below
  // have to run.
  faults({{"commands", {{"migrate", {{"sleep", 3}}}}}});
  std::thread starting([&] { (void)start(); });
  // Goes on once a process of this library with "migrate" in its command line is visible, so the
  // start is known to have reached that step.
  ASSERT_TRUE(eventually([&] {
    for (pid_t pid : processes_mentioning(paths().library.string())) {
      if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find("migrate") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_EQ(ResearchService::state(*runtime), ResearchService::State::stopped);
  EXPECT_EQ(ResearchService::running(*runtime), nullptr);
  // Still in its migration.
  const bool free = runtime->slots().research_start_mutex.try_lock();
  // Released at once if it was obtained, so the start is not blocked by the test.
  if (free) runtime->slots().research_start_mutex.unlock();
  EXPECT_FALSE(free);
  // The thread uses the fixture, so it has to end before the test does.
  starting.join();
}

TEST_F(ResearchServiceTest, StopClosesTheInputAndKillsWhatIgnoresItWithEverythingItStarted) {
  ASSERT_TRUE(start());
  // Kept now, because service() gives null once the service is stopped.
  const pid_t clean = service()->pid();
  ResearchService::stop(*runtime);
  EXPECT_TRUE(process_gone(clean));
  EXPECT_EQ(count_of(service_log(), "研究服务已停止"), 1u) << service_log();

  // The service disregards the end of its input and starts a child of its own, so closing the
  // input cannot end either of them.
  faults({{"commands", {{"serve", {{"ignore_input", true}, {"grandchild", true}}}}}});
  // Shortens the wait between closing the input and killing to 300 ms.
  ASSERT_TRUE(start(false, {.stop_grace = 300ms}));
  const pid_t stubborn = service()->pid();
  fs::path pid_file;
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : fs::recursive_directory_iterator(paths().cache / "queries")) {
      if (entry.path().filename() == "grandchild.pid") pid_file = entry.path();
    }
    // The file can exist before the number is written into it, so both conditions are needed
    // before it is parsed.
    return !pid_file.empty() && !read_file(pid_file).empty();
  }));
  const pid_t grandchild = std::stoi(read_file(pid_file));
  // Without a living grandchild here, finding it gone after the stop would prove nothing.
  ASSERT_FALSE(process_gone(grandchild));
  ResearchService::stop(*runtime);
  EXPECT_TRUE(process_gone(stubborn));
  EXPECT_TRUE(process_gone(grandchild));
  const std::string log = service_log();
  EXPECT_EQ(count_of(log, "研究服务忽略输入结束"), 1u) << log;
  // Still one, from the clean stop earlier in this test: a killed service does not get to write
  // its closing line.
  EXPECT_EQ(count_of(log, "研究服务已停止"), 1u) << log;
  EXPECT_EQ(ResearchService::state(*runtime), ResearchService::State::stopped);
}

TEST_F(ResearchServiceTest, RepliesAreReadByTheirStatusErrorAndResultWithNoProxyTakingPart) {
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  // Pairs a fault with the reply it has to give. A body without "result" reads as null, an "error"
  // that is not a string is passed over in favour of the result (5 and 2 give 2), and status 500
  // wins over a body that does hold a result.
  struct Case {
    json fault;
    TextResult<json> expected;
  } cases[] = {
      {json::object(), json{{"status", "ok"}}},
      {{{"body", R"({"result": {"a": 1}})"}}, json{{"a", 1}}},
      {{{"body", "{}"}}, json(nullptr)},
      {{{"error", "资料库忙"}}, std::unexpected(std::string("资料库忙"))},
      {{{"body", R"({"error": 5, "result": 2})"}}, json(2)},
      {{{"status", 500}, {"body", R"({"result": 1})"}},
       std::unexpected("HTTP status server error (500 Internal Server Error) for url (" + std::string("@") + ")")},
      {{{"body", "not json"}}, std::unexpected(std::string(research_service::kDecodingError))},
  };
  ASSERT_TRUE(start());
  const std::string address = service()->address();
  for (auto& c : cases) {
    // The service keeps running through the loop, and each case changes just how it answers
    // "health".
    faults({{"operations", {{"health", c.fault}}}});
    auto reply = research_execution::execute(*runtime, "health", nullptr);
    if (!c.expected) {
      std::string expected = c.expected.error();
      if (auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, address);
      // Compares both sides as whole results, so a success where an error is expected fails as
      // well.
      EXPECT_EQ(reply, TextResult<json>(std::unexpected(expected))) << c.fault;
    } else if (c.fault.empty()) {
      ASSERT_TRUE(reply) << reply.error();
      // For the untouched reply, just the status is compared, not the full object.
      EXPECT_EQ((*reply)["status"], "ok");
    } else {
      EXPECT_EQ(reply, c.expected) << c.fault;
    }
  }
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("http_proxy");

  // Arguments go as they are, "_execution" included, outside a backtest.
  faults(json::object());
  const json args = {{"_execution", {{"commit", "x"}}}, {"path", ""}};
  EXPECT_EQ(research_execution::execute(*runtime, "backup", args).error(), "备份路径无效");
  // Searches for the journal by file name, since its folder below "queries" is not fixed here.
  // With no journal the text is empty and the search below fails.
  const std::string journal = [&] {
    for (const auto& entry : fs::recursive_directory_iterator(paths().cache / "queries")) {
      if (entry.path().filename() == "requests.jsonl") return read_file(entry.path());
    }
    return std::string();
  }();
  // Compared as raw text, spaces included, which also shows that the empty path and the caller's
  // "_execution" were passed on unchanged.
  EXPECT_NE(journal.find(R"("args": {"_execution": {"commit": "x"}, "path": ""})"), std::string::npos) << journal;
}

// Backtests against the account's repository, made by managed_git, with the
// committed fixture source on its branch.
class BacktestTest : public ResearchServiceTest {
 protected:
  // The base SetUp comes first, because paths() needs the open runtime.
  void SetUp() override {
    ResearchServiceTest::SetUp();
    package::seed_package_cache(paths().cache, "uv");
  }

  core::ProjectRepository repository() {
    auto opened = runtime->managed_git();
    EXPECT_TRUE(opened) << opened.error();
    return *opened;
  }
  // Runs git in the account's repository. A failure is reported here and yields an empty string,
  // so the test goes on to its own comparison.
  std::string git(const std::vector<std::string>& args) {
    auto out = core::project_git::run_in_repository(repository(), args);
    EXPECT_TRUE(out) << out.error();
    return out.value_or("");
  }
  TextResult<json> backtest(const json& args) { return research_execution::execute(*runtime, "backtest", args); }
  static json run_reference(std::string_view id) {
    return {{"reference", {{"kind", "run"}, {"id", id}, {"version", 1}}}};
  }
};

TEST_F(BacktestTest, ARunPinsItsOwnCommitAnyOtherKindTheAccountHeadAndBrokenPinsAreRepaired) {
  const auto repo = repository();
  EXPECT_EQ(git({"symbolic-ref", "HEAD"}), "refs/heads/account");
  const fs::path committed = dir.path() / "committed";
  package::copy_source(committed);
  auto older = core::project_repository::commit_snapshot(repo, committed, std::nullopt, "refs/heads/account");
  ASSERT_TRUE(older) << older.error();
  const std::string tree = git({"rev-parse", *older + "^{tree}"});
  // A second commit with the same tree and `older` as its parent. The files are identical, so the
  // commit id alone tells which of the two was pinned.
  auto head = core::project_repository::commit_tree(repo, tree, {*older});
  ASSERT_TRUE(head) << head.error();
  git({"update-ref", "refs/heads/account", *head});
  // r1 records the older commit while the branch now stands at the newer one; r2 has no source
  // commit.
  faults({{"runs", {{"r1", {{"source_commit", *older}}}, {"r2", {{"seed", 1}}}}}});

  // A run: its own commit, retained, checked out and given an environment;
  // the caller's "_execution" replaced.
  json args = run_reference("r1");
  args["_execution"] = "the caller's";
  auto pinned = backtest(args);
  ASSERT_TRUE(pinned) << pinned.error() << read_file(paths().logs / "python.log");
  const json execution = (*pinned)["_execution"];
  EXPECT_EQ(execution["commit"], *older);
  const fs::path source = execution["source"].get<std::string>();
  EXPECT_EQ(source.filename(), "source");
  // The checkout lies at executables/<folder>/source.
  EXPECT_EQ(source.parent_path().parent_path(), paths().cache / "executables");
  EXPECT_TRUE(fs::is_regular_file(source / "project.json"));
  const fs::path python = execution["python"].get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(python));
  // The interpreter lies below "environments" with three folders in between.
  EXPECT_EQ(python.parent_path().parent_path().parent_path().parent_path(), paths().cache / "environments");
  // As the service receives it: commit, source, python.
  const std::string journal = [&] {
    for (const auto& entry : fs::recursive_directory_iterator(paths().cache / "queries")) {
      if (entry.path().filename() == "requests.jsonl") return read_file(entry.path());
    }
    return std::string();
  }();
  // Matched as text to fix the order of the three keys; dump() quotes and escapes the paths as
  // JSON.
  EXPECT_NE(journal.find(R"("_execution": {"commit": ")" + *older + R"(", "source": )" + json(source.string()).dump() +
                         R"(, "python": )" + json(python.string()).dump() + "}"),
            std::string::npos)
      << journal;
  // A ref of its own keeps the commit reachable, so git's garbage collection does not remove it
  // when the branch moves elsewhere.
  EXPECT_EQ(git({"rev-parse", "refs/retained/" + *older}), *older);
  EXPECT_EQ(core::project_git::run_in(repo, source, {"rev-parse", "HEAD"}).value_or(""), *older);
  {
    // The block limits the lock to this look at the set; the backtests that follow run without the
    // test holding it.
    std::lock_guard lock(runtime->slots().held_cache_mutex);
    EXPECT_TRUE(runtime->slots().held_cache_directories.contains(source));
  }

  // Again: the same work tree, not added anew.
  write_file(source / "marker", "kept");
  const std::string worktrees = git({"worktree", "list", "--porcelain"});
  auto repeated = backtest(run_reference("r1"));
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ((*repeated)["_execution"], execution);
  EXPECT_EQ(git({"worktree", "list", "--porcelain"}), worktrees);
  EXPECT_EQ(read_file(source / "marker"), "kept");

  // A checkout without its project.json, and a registered one whose folder
  // went: both checked out again.
  fs::remove(source / "project.json");
  auto refilled = backtest(run_reference("r1"));
  ASSERT_TRUE(refilled) << refilled.error();
  EXPECT_TRUE(fs::is_regular_file(source / "project.json"));
  // Deleting the folder leaves git's registration of the work tree behind. A plain "worktree add"
  // refuses such a path, so this case needs more than adding it again.
  fs::remove_all(source);
  auto readded = backtest(run_reference("r1"));
  ASSERT_TRUE(readded) << readded.error();
  EXPECT_TRUE(fs::is_regular_file(source / "project.json"));

  // Another kind: the account's head.
  auto study = backtest({{"reference", {{"kind", "study"}, {"id", "market-overview"}, {"version", 1}}}});
  // The fixture's study needs market data, which this profile lacks: the
  // content's own text, before anything is pinned.
  ASSERT_FALSE(study);
  // No retained ref for the head yet, so the content was looked up before the pin was made.
  EXPECT_EQ(git({"for-each-ref", "refs/retained/" + *head}), "");
  // Replaces the content reply, so the strategy "s" gets an item and the backtest can go on to pin
  // its source.
  faults({{"runs", {{"r1", {{"source_commit", *older}}}}},
          {"operations", {{"content", {{"body", R"({"result": {"item": {"title": "t"}}})"}}}}}});
  auto strategy = backtest({{"reference", {{"kind", "strategy"}, {"id", "s"}, {"version", 1}}}});
  ASSERT_TRUE(strategy) << strategy.error();
  // A strategy carries no commit of its own, so the head of the account branch is taken, not the
  // older commit of r1.
  EXPECT_EQ((*strategy)["_execution"]["commit"], *head);
  EXPECT_EQ(git({"rev-parse", "refs/retained/" + *head}), *head);

  // A run without its source commit, and arguments of the wrong kind: refused
  // before anything is pinned.
  faults({{"runs", {{"r2", {{"seed", 1}}}}}});
  // The list of retained refs before the refusals, compared again after them.
  const std::string retained = git({"for-each-ref", "refs/retained/"});
  EXPECT_EQ(backtest(run_reference("r2")).error(), research_execution::kNoRunSource);
  EXPECT_EQ(backtest(json::array()).error(), research_execution::kBacktestArgsNotObject);
  EXPECT_EQ(backtest("r1").error(), research_execution::kBacktestArgsNotObject);
  EXPECT_EQ(git({"for-each-ref", "refs/retained/"}), retained);
}

TEST_F(BacktestTest, AStrategysJobsRunOnePerRequestIdAndTheirSavedRunsNameItAndAreItsResults) {
  const fs::path committed = dir.path() / "committed";
  package::copy_source(committed);
  auto head = core::project_repository::commit_snapshot(repository(), committed, std::nullopt, "refs/heads/account");
  ASSERT_TRUE(head) << head.error();
  const json strategy = {{"kind", "strategy"}, {"id", "5b0f3c8e-6d2a-4c1e-9a57-2f4e8d9b1a30"}, {"version", "1"}};
  // Reports a refused operation with its name and returns null JSON, so the test carries on
  // without reading a missing value.
  const auto request = [&](std::string_view operation, const json& args) {
    auto reply = research_execution::execute(*runtime, operation, args);
    EXPECT_TRUE(reply) << operation << ": " << reply.error();
    return reply.value_or(json());
  };
  const json start = {{"reference", strategy}, {"parameters", {{"fast", 5}, {"slow", 20}}}, {"start", "2024-01-01"},
                      {"end", "2024-06-30"}, {"request_id", "req-1"}};
  const json queued = request("backtest", start);
  EXPECT_EQ(queued["status"], "queued");
  EXPECT_EQ(queued["_execution"]["commit"], *head);
  // The same request again: the same job, not a second one.
  EXPECT_EQ(request("backtest", start)["id"], queued["id"]);
  const json id = {{"id", queued["id"]}};
  // The fixture moves a job one step at each "job" request: queued, then running, then succeeded.
  // A third request changes nothing.
  EXPECT_EQ(request("job", id)["status"], "running");
  const json done = request("job", id);
  ASSERT_EQ(done["status"], "succeeded") << done.dump();
  EXPECT_EQ(request("job", id), done);
  const json results = request("results", {{"reference", strategy}});
  ASSERT_EQ(results.size(), 1u) << results.dump();
  EXPECT_EQ(results[0]["reference"], done["result"]);
  // The saved run refers back to the strategy it was started from.
  EXPECT_EQ(request("content", {{"reference", done["result"]}})["references"], json::array({strategy}));

  // A backtest started from another strategy of the catalog: its run names
  // that strategy, in its record and in the catalog (whence the reader's
  // related content comes), and is among that strategy's results only, the
  // newest first before the two runs the catalog counts for it.
  const auto catalog = [&] { return json(request("list", json::object())["items"]); };
  json other;
  for (const json& item : catalog()) {
    if (item["title"] == "价值增强策略") other = item["reference"];
  }
  ASSERT_TRUE(other.is_object()) << "no 价值增强策略 in the catalog";
  const auto titles = [](const json& items) {
    std::vector<std::string> found;
    for (const json& item : items) found.push_back(item["title"].get<std::string>());
    return found;
  };
  // Taken before the new run, so the same two entries can be found again behind it.
  const json before_run = request("results", {{"reference", other}});
  EXPECT_EQ(titles(before_run), (std::vector<std::string>{"价值增强策略 回测 5", "价值增强策略 回测 2"}));
  const json other_id = {{"id", request("backtest", {{"reference", other}, {"parameters", json::object()},
                                                     {"start", "2020-01-01"}, {"end", "2020-03-31"},
                                                     {"request_id", "req-other"}})["id"]}};
  // The first of two requests, which moves the job to running; its reply is not needed.
  request("job", other_id);
  const json other_done = request("job", other_id);
  ASSERT_EQ(other_done["status"], "succeeded") << other_done.dump();
  const json other_results = request("results", {{"reference", other}});
  ASSERT_EQ(other_results.size(), 3u) << other_results.dump();
  EXPECT_EQ(other_results[0]["reference"], other_done["result"]);
  // The range constructor makes an array of everything after the first entry, which has to equal
  // the list from before the run.
  EXPECT_EQ(json(other_results.begin() + 1, other_results.end()), before_run);
  // The first strategy's results are the same as before, so the new run was not added to them.
  EXPECT_EQ(request("results", {{"reference", strategy}}), results);
  EXPECT_EQ(request("content", {{"reference", other_done["result"]}})["references"], json::array({other}));
  // Collects the references of the two new runs by run id. Comparing the whole object also fails
  // when one of them is absent from the catalog.
  json named = json::object();
  for (const json& item : catalog()) {
    if (item["reference"] == other_done["result"] || item["reference"] == done["result"]) {
      named[item["reference"]["id"].get<std::string>()] = item["references"];
    }
  }
  EXPECT_EQ(named, json({{other_done["result"]["id"].get<std::string>(), json::array({other})},
                         {done["result"]["id"].get<std::string>(), json::array({strategy})}}));
  // Archived from its reader, and restored: its status says so.
  const json saved = {{"reference", other_done["result"]}};
  request("archive", {{"reference", other_done["result"]}, {"archived", true}});
  // "archived_at" holds a number while the run is archived and goes back to null when it is
  // restored.
  EXPECT_TRUE(request("status", saved)["archived_at"].is_number_integer());
  request("archive", {{"reference", other_done["result"]}, {"archived", false}});
  EXPECT_TRUE(request("status", saved)["archived_at"].is_null());

  // A job cancelled while queued stays cancelled; one failed by the faults file.
  json second = start;
  // With the old id the request would return the finished job instead of queuing a new one.
  second["request_id"] = "req-2";
  const json cancelled = request("cancel_job", {{"id", request("backtest", second)["id"]}});
  EXPECT_EQ(cancelled["status"], "cancelled");
  // Asking for a job moves a queued one forward, but leaves a cancelled one as it is.
  EXPECT_EQ(request("job", {{"id", cancelled["id"]}})["status"], "cancelled");
  faults({{"job_failure", "行情数据缺失"}});
  second["request_id"] = "req-3";
  const json failing = {{"id", request("backtest", second)["id"]}};
  // The fault takes effect when the job would finish, so the first request just moves it on and
  // the second one shows the failure.
  request("job", failing);
  const json failed = request("job", failing);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "行情数据缺失");
  // Neither the cancelled nor the failed job saved a run, so the single result from req-1 remains.
  EXPECT_EQ(request("results", {{"reference", strategy}}).size(), 1u);
  EXPECT_EQ(research_execution::execute(*runtime, "job", {{"id", "unknown"}}).error(), "回测任务不存在");
}

TEST_F(BacktestTest, WithoutManagedGitNothingIsCreated) {
  auto without = open_runtime("no-git", false);
  ASSERT_TRUE(without);
  // Written directly, because faults() writes to the library of the fixture's own runtime. The
  // commit has the length of a real id, so the run does name a source and the refusal comes from
  // the missing git.
  write_file(research_paths(*without).library / "fixture-faults.json",
             json{{"runs", {{"r1", {{"source_commit", std::string(40, 'a')}}}}}}.dump());
  EXPECT_EQ(research_execution::execute(*without, "backtest", run_reference("r1")).error(), kNoManagedGit);
  EXPECT_FALSE(fs::exists(research_paths(*without).research / "repository.git"));
  // Refused before either the repository or a checkout folder is made.
  EXPECT_FALSE(fs::exists(research_paths(*without).cache / "executables"));
  // TearDown stops the fixture's runtime, so this second one has to be stopped here.
  ResearchService::stop(*without);
}

TEST_F(ResearchServiceTest, TheSearchIndexFollowsThePackagesChangePages) {
  // A first, empty page of the feed, then the package's own page of its study.
  faults({{"search_changes",
           {{":0", {{"generation", "library-1"}, {"cursor", 0}, {"reset", true}, {"has_more", true},
                    {"documents", json::array()}}}}}});
  auto found = research_search::refresh_index(*runtime, "市场");
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0]["reference"], (json{{"kind", "study"}, {"id", "market-overview"}, {"version", "1"}}));
  EXPECT_EQ((*found)[0]["title"], "市场概览");
  auto missed = research_search::refresh_index(*runtime, "债券");
  ASSERT_TRUE(missed) << missed.error();
  // A word without a match is an empty list, not an error.
  EXPECT_TRUE(missed->empty());
}

TEST_F(ResearchServiceTest, ASearchPageWithAKeyGivenTwiceIsRefusedAndTheIndexKeepsWhatItHad) {
  const std::string good = R"({"generation":"library-1","cursor":1,"reset":true,"has_more":false,"documents":[)"
                           R"({"id":"study/a","item":{"id":"a"},"text":"动量策略"}]})";
  // Each page with the key it repeats, once at the top level and once inside a document. They are
  // written as text because a JSON object in memory cannot hold a key twice.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {R"({"generation":"library-1","cursor":1,"cursor":2,"reset":true,"has_more":false,"documents":[]})", "cursor"},
      {R"({"generation":"library-1","cursor":1,"reset":true,"has_more":false,"documents":[)"
       R"({"id":"study/b","id":"study/c","item":{"id":"b"},"text":"动量"}]})",
       "id"},
  };
  // The page is joined into the body as text, so a repeated key reaches the reader exactly as
  // written.
  faults({{"operations", {{"search_changes", {{"body", R"({"result":)" + good + "}"}}}}}});
  auto first = research_search::refresh_index(*runtime, "动量");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, json::array({json{{"id", "a"}}}));
  for (const auto& [page, key] : pages) {
    faults({{"operations", {{"search_changes", {{"body", R"({"result":)" + page + "}"}}}}}});
    auto refused = research_search::refresh_index(*runtime, "动量");
    ASSERT_FALSE(refused) << page;
    EXPECT_TRUE(refused.error().starts_with(research_search::kSyncFailed)) << refused.error();
    // The refusal has to name the repeated key in backquotes, which shows that it was the reason.
    EXPECT_NE(refused.error().find("`" + key + "`"), std::string::npos) << refused.error();
  }
  // The same pages without the repeated key are taken.
  faults({{"operations", {{"search_changes", {{"body", R"({"result":)" + good + R"(,"extra":1})"}}}}}});
  // An unknown key beside "result" does not disturb the reading, so it is the repetition that gets
  // a page refused, not an unexpected key.
  auto again = research_search::refresh_index(*runtime, "动量");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, json::array({json{{"id", "a"}}}));
}

}  // namespace
}  // namespace kestrova::runtime
