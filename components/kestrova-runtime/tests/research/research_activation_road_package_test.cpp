// The road of an agent's activation request with the fixture research
// package: a candidate that raises the library's schema is requested, checked
// and queued, then activated by the studio's pass in an environment synced
// for it alone (the suite's prepared environment installs the prepared copy
// of the package, so it could not run the candidate's code), and a failed
// activation after the migration leaves the library as the backup had it.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "../profiles/runtime_testing.hpp"
#include "research_service_testing.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/runtime/profiles/profiles_async.hpp"
#include "kestrova/runtime/research/research_activation.hpp"
#include "kestrova/runtime/research/research_execution.hpp"
#include "kestrova/runtime/research/research_queue.hpp"
#include "kestrova/runtime/research/research_requests.hpp"
#include "kestrova/runtime/research/research_service.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
namespace package = test_support::research_package;
using namespace runtime_testing;
using nlohmann::json;
using profiles_testing::read_file;

using profiles_testing::put_file;

// The rows of one statement, each row's columns joined by "|".
std::vector<std::string> road_rows(const fs::path& database, const char* statement) {
  // Returns an empty list when the file cannot be opened or the statement does not compile, after
  // recording a test failure. Opening read-only also means that a missing library is reported here
  // and not created as an empty database.
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a handle even when it fails, so the handle is closed on this
    // path too; closing a null one does nothing.
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << database;
    return out;
  }
  // Stays null when the statement does not compile. sqlite3_finalize accepts null, so both
  // branches share the cleanup at the end.
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(db, statement, -1, &query, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(query) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(query); ++i) {
        const auto* text = sqlite3_column_text(query, i);
        // SQLite returns a null pointer for an SQL NULL, which a std::string cannot be built from,
        // so it is written as the word. A row of 7 and NULL becomes "7|NULL".
        row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      out.push_back(std::move(row));
    }
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  return out;
}

// Gives each test a runtime whose active project is the package at schema version 1, and a commit
// that raises it to 2. The candidate's files stay in the "next" folder and its commit on a branch
// of its own, so nothing is activated until a test does it.
class ResearchActivationRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ProfileConfig config = research_testing::with_package(account_config(dir.path()));
    config.research_source_path.reset();
    config.private_git_path = "/usr/bin/git";
    RuntimeFunctions table = doubles.table(loop);
    table.record_origin = research_testing::settle_ready;
    // Runs no checks: it answers at once with a build folder. Its last part, "build-2", is the
    // build name the queued candidate must carry later. Both lambdas hold `this`, so the table
    // must not be called once the fixture is gone.
    table.run_candidate_checks = [this](std::shared_ptr<ProfileRuntime>, fs::path,
                                        fs::path) -> base::Awaitable<BuildResult<fs::path>> {
      co_return dir.path() / "builds" / "build-2";
    };
    table.pending_source_for = [this](ProfileRuntime&,
                                      const AgentCallContext&) -> TextResult<std::optional<fs::path>> {
      return dir.path() / "review";
    };
    auto made = RuntimeProfiles::create(config, provider_list(), std::move(table));
    ASSERT_TRUE(made) << made.error();
    profiles = *made;
    auto lease = profiles->lease();
    ASSERT_TRUE(lease) << lease.error();
    // The lease is local to SetUp; the shared pointer keeps the runtime alive for the test after
    // the lease has ended.
    runtime = lease->shared_runtime();
    paths = research_testing::research_paths(*runtime);
    auto repo = runtime->managed_git();
    ASSERT_TRUE(repo) << repo.error();
    repository = *repo;

    // The baseline: the prepared package as the account's project. Its
    // environment and the candidate's are synced offline from the package
    // cache scripts/setup filled, each installing its own source.
    files = *core::project_files::snapshot_directory(package::prepared().source);
    const fs::path scratch = dir.path() / "scratch";
    ASSERT_TRUE(core::project_files::copy_file_map(package::prepared().source, scratch, files));
    auto base = core::project_repository::commit_snapshot(repository, scratch, std::nullopt, "refs/heads/account");
    ASSERT_TRUE(base) << base.error();
    baseline = *base;
    ASSERT_TRUE(core::project_repository::adopt_directory(repository, paths.research, baseline));
    // The queue test finds "b1" again as `previous` in the candidate's next state.
    put_file(paths.research / "state" / "active.json", json{{"build", "b1"}, {"source", "s1"}, {"baseline", "x"}}.dump());
    fs::create_directories(paths.library);
    package::seed_package_cache(paths.cache, "uv");

    // The candidate raises the schema; migrate adds the column it brings.
    const fs::path next = dir.path() / "next";
    ASSERT_TRUE(core::project_files::copy_file_map(scratch, next, files));
    const fs::path version = next / "backend" / "kestrova_research" / "__init__.py";
    std::string init = read_file(version);
    // Without this check a changed spelling in the package would make replace throw on npos. The
    // 18 below is the length of "SCHEMA_VERSION = 1", so the text before and after it stays as it
    // was.
    const auto at = init.find("SCHEMA_VERSION = 1");
    ASSERT_NE(at, std::string::npos);
    init.replace(at, 18, "SCHEMA_VERSION = 2");
    put_file(version, init);
    // Committed under refs/heads/next, so refs/heads/account still names the baseline. The tests
    // read that ref to tell whether an activation took effect.
    auto committed = core::project_repository::commit_snapshot(repository, next, baseline, "refs/heads/next");
    ASSERT_TRUE(committed) << committed.error();
    commit = *committed;
  }
  // GoogleTest calls this even when an ASSERT ended SetUp early, and then the runtime may still be
  // null. The service is stopped here, before the members, and with them the temporary folder, are
  // destroyed.
  void TearDown() override {
    if (runtime) ResearchService::stop(*runtime);
  }

  // Writes the status file of a request in the state "checking" and returns a request holding the
  // same JSON and the path of that file. The folder is named after the request, so two requests in
  // one test need different names.
  research_activation::ActivationRequest request(std::string_view name) {
    const fs::path folder = paths.research / "pending" / "operations" / name;
    json status{{"request_id", name}, {"commit", commit}, {"baseline", baseline}, {"state", "checking"},
                {"directory", folder.string()}, {"epoch", runtime->instance_id()}};
    put_file(folder / "status.json", status.dump());
    return {folder, commit, baseline, folder / "status.json", status, {"thread-1", "run-1"}};
  }
  // Runs the loop until the update has begun, then moves the guard out, so the caller owns it and
  // decides how long the update is held.
  ProfileUpdateGuard hold() {
    auto guard = loop.run(ProfilesAsync::begin_update(profiles));
    EXPECT_TRUE(guard && *guard);
    return std::move(**guard);
  }
  std::string account() const { return *core::project_git::rev_parse_verify(repository, "refs/heads/account"); }
  // Empty when no service is running. The test rules that out for the first address, because a
  // later comparison with an empty one would prove nothing.
  std::string address() {
    auto running = std::dynamic_pointer_cast<RunningService>(ResearchService::running(*runtime));
    return running ? running->address() : std::string();
  }
  fs::path library() const { return paths.library / "library.sqlite"; }

  // Members are destroyed in reverse order: the runtime and its profiles go before the loop and
  // doubles they were built with, and the folder goes last.
  profiles_testing::TempDir dir;
  Loop loop;
  Doubles doubles;
  base::WorkerPool workers{1};
  std::shared_ptr<RuntimeProfiles> profiles;
  std::shared_ptr<ProfileRuntime> runtime;
  core::ResearchPaths paths;
  core::ProjectRepository repository;
  core::project_files::FileMap files;
  std::string baseline, commit;
};

// The status file carries the request from step to step: check_request moves it from "checking" to
// "waiting", next_waiting turns it into a queue entry, and run_pass activates that entry and
// leaves "ready".
TEST_F(ResearchActivationRoad, ASchemaRaisingCandidateGoesFromItsRequestToTheServedLibrary) {
  // The baseline serves its library at version 1.
  auto health = research_execution::execute(*runtime, "health", json::object());
  // This has to come before address(): SetUp starts no service, and the address is read from the
  // one running after this call.
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ((*health)["schema_version"], 1);
  const std::string before = address();
  ASSERT_FALSE(before.empty());

  auto made = request("req-schema");
  loop.run(research_activation::check_request(runtime, workers, made));
  const json checked = json::parse(read_file(made.status_path));
  ASSERT_EQ(checked["state"], "waiting") << checked.dump();

  auto next = research_queue::next_waiting(*runtime);
  // The outer value says whether the queue could be read, the inner one whether something waits.
  // The message follows the same split, since error() may be read only when the outer value is
  // missing.
  ASSERT_TRUE(next && *next) << (next ? "none" : next.error());
  QueuedResearchActivation entry = std::move(**next);
  EXPECT_EQ(entry.candidate.next["previous"], "b1");
  EXPECT_EQ(entry.candidate.next["build"], "build-2");
  EXPECT_EQ(entry.candidate.next["source"], core::project_files::file_map_digest(entry.candidate.files));
  // Copied now because the entry is moved into the pass below, while active.json is compared with
  // it afterwards.
  const json expected_active = entry.candidate.next;

  // The flag is up just for the pass and is lowered before the outcome is asserted, so a failing
  // assertion cannot leave it set for TearDown.
  runtime->studio_activation() = true;
  // The guard is a temporary of this statement, so the test holds no update by the time it calls
  // the service again.
  auto outcome = loop.run(research_queue::run_pass(workers, hold(), std::move(entry)));
  runtime->studio_activation() = false;
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->kind, ActivationOutcome::Kind::ready) << outcome->text;

  EXPECT_EQ(account(), commit);
  // Compared as parsed JSON, so spacing and key order in the file do not matter.
  EXPECT_EQ(json::parse(read_file(paths.research / "state" / "active.json")), expected_active);
  EXPECT_EQ(json::parse(read_file(made.status_path))["state"], "ready");
  // Read from the database file itself, so the result does not depend on what the service reports.
  EXPECT_EQ(road_rows(library(), "PRAGMA user_version"), std::vector<std::string>{"2"});
  EXPECT_EQ(road_rows(library(), "SELECT count(*) FROM pragma_table_info('studies') WHERE name = 'note'"),
            std::vector<std::string>{"1"});
  // A record or marker left behind would mean an activation that recovery still has to settle.
  EXPECT_FALSE(fs::exists(paths.research / "state" / "database-activation.json"));
  EXPECT_FALSE(fs::exists(paths.library / "maintenance.json"));

  // The service runs the candidate's code, on a new port.
  auto served = research_execution::execute(*runtime, "health", json::object());
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ((*served)["schema_version"], 2);
  EXPECT_NE(address(), before);
}

// Calls activate directly, without request or queue, with a fault that makes the package's check
// command exit with 3. Whatever the migration changed must then be undone: version, column and
// rows.
TEST_F(ResearchActivationRoad, AFailedCheckAfterTheMigrationLeavesTheLibraryOfTheBackup) {
  auto health = research_execution::execute(*runtime, "health", json::object());
  ASSERT_TRUE(health) << health.error();
  // Taken before the activation and required to have rows; two empty lists would compare equal and
  // show nothing.
  const auto studies = road_rows(library(), "SELECT id, version, title FROM studies ORDER BY id");
  ASSERT_FALSE(studies.empty());

  // The candidate's migration raises the library's schema, then its check
  // fails: the library comes back from the backup.
  put_file(paths.library / "fixture-faults.json", json{{"commands", {{"check", {{"exit", 3}}}}}}.dump());
  // Filled by hand in place of a queue entry. The source is the edited folder, so its code brings
  // schema version 2, and `previous` matches the "b1" in active.json.
  research_activation::Candidate candidate;
  candidate.source = dir.path() / "next";
  candidate.commit = commit;
  candidate.baseline = baseline;
  candidate.expected = files;  // the active source as the candidate was checked against it
  candidate.next = {{"build", "b2"}, {"source", "s2"}, {"baseline", baseline}, {"previous", "b1"}};
  candidate.log = paths.logs / "check-rows.log";
  auto failed = research_activation::activate(*runtime, candidate);
  ASSERT_FALSE(failed);
  EXPECT_EQ(account(), baseline);
  // The log line reports the library's migration from version 1 to 2. Without it, a failure before
  // the migration would pass the checks below just as well, as the library would never have
  // changed.
  EXPECT_NE(read_file(paths.logs / "check-rows.log").find("研究资料库已从版本 1 迁移到 2"), std::string::npos);
  EXPECT_EQ(road_rows(library(), "PRAGMA user_version"), std::vector<std::string>{"1"});
  EXPECT_EQ(road_rows(library(), "SELECT count(*) FROM pragma_table_info('studies') WHERE name = 'note'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(road_rows(library(), "SELECT id, version, title FROM studies ORDER BY id"), studies);
}

}  // namespace
}  // namespace kestrova::runtime
