/*
 * Drives the archive list, deletion requests, single purge passes and the background purge worker
 * over a profile store, mostly with a scripted engine process and a scripted research service.
 * Tests write rows by SQL, run a call on the loop, then read back the store, the engine's log or
 * the requests the service noted. A deletion request queues threads in archive_deletions and a
 * pass works that queue off in batches; the worker repeats this on an interval, then goes on to
 * retention and the library's expiry. Requests and worker cycles share the memory maintenance
 * mark, so one is refused while the other holds it. The worker runs beside the test, so its tests
 * poll for effects and stop it before the objects it uses go away.
 */
#include "kestrova/runtime/projects/archives.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../services/engine_runtime_fixture.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"
#include "kestrova/runtime/research/research_service.hpp"
#include "kestrova/runtime/services/shutdown.hpp"
#include "kestrova/runtime/services/terminals.hpp"
#include "kestrova/test_support/fake_engine.hpp"
#include "kestrova/test_support/real_engine.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace runtime_testing;

// Archived threads with queued deletions, written as the store keeps them.
class ArchivesTest : public EngineRuntimeTest {
 protected:
  fs::path profile() const { return dir.path() / "profile"; }

  // Runs one statement with bound parameters on the runtime's own store. A failed ASSERT only
  // leaves this helper and the test goes on, so the message carries the statement to show where it
  // began.
  template <class... P>
  void sql(std::string_view statement, const P&... params) {
    // The explicit return type drops whatever execute yields and keeps only success or the error.
    auto done = runtime->with_store([&](core::Store& store) -> core::StoreResult<void> {
      auto executed = store.connection().execute(statement, params...);
      if (!executed) return std::unexpected(executed.error());
      return {};
    });
    ASSERT_TRUE(done) << statement << ": " << done.error().display();
  }
  // A failed read gives -1, which no COUNT can return, so an expected 0 is never met by a query
  // that did not run.
  std::int64_t number(std::string_view statement) {
    return runtime->with_store([&](core::Store& store) { return store.connection().query_integer(statement); })
        .value_or(-1);
  }
  // Only archived_at varies. The default of 1 makes the thread ancient by a real clock, so tests
  // that wake the worker and want a thread kept must pass a recent time.
  void archived_thread(std::string_view id, std::int64_t at = 1) {
    sql("INSERT INTO threads(id,workspace_id,title,created_at,updated_at,title_state,archived,archived_at) "
        "VALUES(?1,'workspace-default','归档',1,1,'manual',1,?2)",
        id, at);
  }
  // A queued deletion of an engine thread "engine-<id>" kept in `home`.
  void queued(std::string_view id, std::optional<fs::path> home) {
    archived_thread(id);
    if (home) {
      // A home outside the profile is only written into the row, not created on disk.
      if (archives::home_inside(*home, profile())) fs::create_directories(*home);
      sql("INSERT INTO archive_deletions(thread_id,engine_id,engine_home) VALUES(?1,?2,?3)", id,
          "engine-" + std::string(id), home->string());
    } else {
      // Both engine columns stay null, which makes a pass delete the thread without starting an
      // engine.
      sql("INSERT INTO archive_deletions(thread_id) VALUES(?1)", id);
    }
  }
  std::int64_t queued_count() { return number("SELECT COUNT(*) FROM archive_deletions"); }
  // Also counts threads that are marked deleted but not yet purged, since it does not look at
  // deleted_at. Threads of other workspaces are left out.
  std::int64_t thread_count() { return number("SELECT COUNT(*) FROM threads WHERE workspace_id='workspace-default'"); }
  // Looks for "app-server" in the whole start entry, so a start of the engine for another purpose
  // is not counted.
  std::size_t engine_starts(const test_support::FakeEngineScenario& scenario) {
    std::size_t starts = 0;
    for (const auto& entry : scenario.log()) {
      if (entry["event"] == "start" && entry.dump().find("app-server") != std::string::npos) ++starts;
    }
    return starts;
  }
  // The home is part of the rule, so records queued with different homes can get different answers
  // to the same method within one pass.
  static json delete_rule(std::string home, json step) {
    return {{"method", "thread/delete"}, {"home", std::move(home)}, {"steps", json::array({std::move(step)})}};
  }
};

TEST_F(ArchivesTest, OnePassDeletesHidesAndFailsEachByTheEnginesAnswer) {
  // The three errors share the code -32600, so the outcome hangs on the message. The no-rollout
  // text counts as deleted only when it names the thread asked for, and the forked-history text
  // hides the thread.
  test_support::FakeEngineScenario scenario(json{
      {"rules",
        json::array({
            delete_rule("home-ok", {{"reply", json::object()}}),
            delete_rule("home-gone",
                        {{"error", {{"code", -32600}, {"message", "no rollout found for thread id engine-gone"}}}}),
            delete_rule("home-forked", {{"error",
                                         {{"code", -32600},
                                          {"message", "cannot delete thread engine-forked: forked history still "
                                                      "references it"}}}}),
            // The no-rollout text of another thread is an ordinary failure.
            delete_rule("home-bad",
                        {{"error", {{"code", -32600}, {"message", "no rollout found for thread id someone-else"}}}}),
        })}});
  open_with_engine(test_support::fake_engine_path(), scenario.environment());
  queued("ok", profile() / "home-ok");
  queued("gone", profile() / "home-gone");
  queued("forked", profile() / "home-forked");
  queued("bad", profile() / "home-bad");
  queued("plain", std::nullopt);
  // Outside the data folder, also when it spells its way out lexically.
  queued("outside", profile() / ".." / "elsewhere");

  auto pass = loop.run(archives::purge_pass(runtime));
  ASSERT_TRUE(pass) << pass.error();
  // "bad" and "outside" make the pass failed. Nothing is left untried, because six records fit
  // into one pass of fifty.
  EXPECT_TRUE(pass->failed);
  EXPECT_FALSE(pass->left);
  EXPECT_EQ(engine_starts(scenario), 4u);  // none for "plain" and "outside"
  // Deleted and purged with their rows.
  for (const char* gone : {"ok", "gone", "plain"}) {
    EXPECT_EQ(number("SELECT COUNT(*) FROM threads WHERE id='" + std::string(gone) + "'"), 0) << gone;
  }
  // Hidden from every list, still queued for later passes.
  EXPECT_EQ(number("SELECT COUNT(*) FROM threads WHERE id='forked' AND deleted_at IS NOT NULL"), 1);
  // The error stays null: waiting for a fork is not a failed attempt, so it gets no retry text.
  EXPECT_EQ(number("SELECT COUNT(*) FROM archive_deletions WHERE thread_id='forked' AND error IS NULL"), 1);
  // Failed: listed as deleting with the retry text.
  auto listed = archives::list_archives(*runtime);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  // Both threads were archived at 1, so the check accepts them in either order. The size of 2
  // already shows that "forked" is not listed.
  for (const auto& record : *listed) {
    EXPECT_TRUE(record.id == "bad" || record.id == "outside") << record.id;
    EXPECT_TRUE(record.deleting);
    EXPECT_EQ(record.error, std::optional<std::string>("删除未完成，将自动重试"));
  }
}

TEST_F(ArchivesTest, APassTriesFiftyNeverAttemptedFirstAndSaysWhatIsLeft) {
  test_support::FakeEngineScenario scenario(json::object());
  open_with_engine(test_support::fake_engine_path(), scenario.environment());
  // Numbering from 100 gives every id three digits, so the text comparison with 't110' below
  // agrees with the numbers: t100 to t109 are the ten tried before.
  for (int i = 0; i < 60; ++i) queued("t" + std::to_string(100 + i), std::nullopt);
  // Ten were tried before: they come after the fifty never tried.
  sql("UPDATE archive_deletions SET attempted_at=5 WHERE thread_id < 't110'");
  auto pass = loop.run(archives::purge_pass(runtime));
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_FALSE(pass->failed);
  // Sixty queued less fifty taken leaves ten, and these must be exactly the ten with an
  // attempted_at. `left` reports them without making the pass a failure.
  EXPECT_TRUE(pass->left);
  EXPECT_EQ(queued_count(), 10);
  EXPECT_EQ(number("SELECT COUNT(*) FROM archive_deletions WHERE thread_id < 't110'"), 10);

  EXPECT_EQ(engine_starts(scenario), 0u);
}

// A deletion answers null when every attempt of its pass succeeded, also when
// more are queued than one pass takes (those wait for the purge worker), and
// the retry text only when an attempt failed.
TEST_F(ArchivesTest, ADeletionAnswersTheRetryTextOnlyForAFailedAttempt) {
  test_support::FakeEngineScenario scenario(json::object());
  open_with_engine(test_support::fake_engine_path(), scenario.environment());
  struct Case {
    std::string label;
    // Threads queued without an engine before the request, each of which succeeds when its turn
    // comes.
    int queued_before;
    bool failing_before;  // a queued deletion whose engine home lies outside the data folder
    std::optional<std::string> answer;
    // Rows still in archive_deletions after the request.
    std::int64_t left;
  };
  // Second case: 60 queued and 1 asked for make 61, a pass takes 50, so 11 stay and the answer is
  // still null. Third case: 3 queued, 1 outside and 1 asked for make 5, four succeed, and the one
  // outside stays and brings the retry text.
  const Case cases[] = {
      {"alone", 0, false, std::nullopt, 0},
      {"more than one pass takes", 60, false, std::nullopt, 11},
      {"a failed attempt", 3, true, std::string(archives::kPartlyDeleted), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The second case leaves 11 rows behind, which would upset the counts of the third.
    sql("DELETE FROM archive_deletions");
    // The distance of `c` from the start of the array is its index, which needs `c` to be a
    // reference. The prefix keeps ids apart, because threads of earlier cases may still have their
    // rows.
    const std::string prefix = "c" + std::to_string(&c - cases);
    for (int i = 0; i < c.queued_before; ++i) queued(prefix + "-q" + std::to_string(100 + i), std::nullopt);
    if (c.failing_before) queued(prefix + "-outside", profile() / ".." / "elsewhere");
    archived_thread(prefix + "-asked");
    auto answer = loop.run(archives::delete_archives(runtime, {prefix + "-asked"}, {}));
    if (c.answer) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.answer);
    } else {
      EXPECT_TRUE(answer) << answer.error();
    }
    EXPECT_EQ(queued_count(), c.left);
  }
  // Not even the third case starts an engine: a home outside the data folder is refused before any
  // launch.
  EXPECT_EQ(engine_starts(scenario), 0u);
}

TEST_F(ArchivesTest, DeletionRefusesWrongIdsCountsAndASecondDeletionBeforeChangingAnything) {
  test_support::FakeEngineScenario scenario(json::object());
  open_with_engine(test_support::fake_engine_path(), scenario.environment());
  archived_thread("a");
  // Not archived, so it is an existing thread that must still be refused.
  sql("INSERT INTO threads(id,workspace_id,title,created_at,updated_at,title_state) "
      "VALUES('live','workspace-default','t',1,1,'manual')");
  auto run = [&](std::vector<std::string> ids, std::vector<std::string> publications = {}) {
    return loop.run(archives::delete_archives(runtime, std::move(ids), std::move(publications)));
  };
  const std::string count_text = "请选择 1–1000 条归档记录";
  const std::string kind_text = "只能删除已归档记录，请刷新后重试";
  EXPECT_EQ(run({}).error(), count_text);
  // The limit counts the ids as given: 1001 repeats of one valid thread are refused although they
  // name a single record.
  EXPECT_EQ(run(std::vector<std::string>(1001, "a")).error(), count_text);
  EXPECT_EQ(run({"live"}).error(), kind_text);
  // A thread id given as a publication (and no studio lists any publication).
  EXPECT_EQ(run({}, {"a"}).error(), kind_text);
  // A deletion while another holds the mark.
  runtime->memory_maintenance().store(true);
  // "a" is a valid archived thread here, so nothing but the mark can refuse it.
  EXPECT_EQ(run({"a"}).error(), "正在维护本地会话或记忆，请稍后再试");
  // The test set the mark by hand, so it must clear it by hand, or the valid deletion below would
  // be refused too.
  runtime->memory_maintenance().store(false);
  EXPECT_EQ(queued_count(), 0);
  // "a" and "live" are both still there after every refusal.
  EXPECT_EQ(thread_count(), 2);

  // Without an engine binding the thread goes without an engine, and the mark is cleared.
  ASSERT_TRUE(run({"a"}));
  EXPECT_EQ(thread_count(), 1);
  // The request must give the mark back at its end; otherwise every later deletion and worker
  // cycle would find it taken.
  EXPECT_FALSE(runtime->memory_maintenance().load());
  EXPECT_EQ(engine_starts(scenario), 0u);
}

// A bound thread whose row cannot be read is not queued without its engine
// thread (its engine copy would then never be deleted): the request fails
// whole and changes nothing.
TEST_F(ArchivesTest, ABoundThreadThatCannotBeReadStopsTheRequestBeforeAnythingIsQueued) {
  test_support::FakeEngineScenario scenario(json::object());
  open_with_engine(test_support::fake_engine_path(), scenario.environment());
  archived_thread("a");
  archived_thread("b");
  // The binding makes the request need the engine thread of "b", and with it the thread's row.
  sql("INSERT INTO engine_bindings(thread_id,engine_thread_id,engine_version,state_ref) "
      "VALUES('b','engine-b','0.1','ref')");
  // SQLite keeps the text 'x' in the column, so a read that wants a number there fails.
  sql("UPDATE threads SET updated_at='x' WHERE id='b'");  // the archive list does not read it
  const auto failed = loop.run(archives::delete_archives(runtime, {"a", "b"}, {}));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("研究记录"), std::string::npos) << failed.error();
  // "a" comes first and can be read, yet it is not queued either: every thread is looked up before
  // the first row is written.
  EXPECT_EQ(queued_count(), 0);
  EXPECT_EQ(thread_count(), 2);
  // The mark must be given back on this early way out as well.
  EXPECT_FALSE(runtime->memory_maintenance().load());
}

// The folder itself counts as inside and a trailing slash changes nothing. The ".." is resolved
// first, so /data/profile/../x becomes /data/x and is refused.
TEST(ArchiveHomes, AHomeMustLieInsideTheDataFolderByNormalisedComponents) {
  EXPECT_TRUE(archives::home_inside("/data/profile/agent", "/data/profile"));
  EXPECT_TRUE(archives::home_inside("/data/profile", "/data/profile/"));
  EXPECT_FALSE(archives::home_inside("/data/profile/../x", "/data/profile"));
  // A plain text prefix would accept this one, because "/data/profile-2" begins with
  // "/data/profile". Whole components must match.
  EXPECT_FALSE(archives::home_inside("/data/profile-2/agent", "/data/profile"));
  EXPECT_FALSE(archives::home_inside("/data", "/data/profile"));
}

TEST_F(ArchivesTest, TheRealEngineCountsAnUnknownThreadAsDeleted) {
  const fs::path engine = test_support::real_engine_binary();
  // The test needs a real engine binary, so a machine without one skips it instead of failing.
  if (!fs::exists(engine)) GTEST_SKIP() << "the engine is not installed";
  open_with_engine(engine, {});
  fs::create_directories(profile() / "agent");
  archived_thread("a");
  // The home was made just now and holds no threads, so the engine cannot know this id.
  sql("INSERT INTO archive_deletions(thread_id,engine_id,engine_home) VALUES('a',?1,?2)",
      std::string("0f0e0d0c-0b0a-4908-8706-050403020100"), (profile() / "agent").string());
  auto pass = loop.run(archives::purge_pass(runtime));
  ASSERT_TRUE(pass) << pass.error();
  // The engine's own refusal has to be read as "already gone". Taken as a failure, the record
  // would stay queued and be tried again by later passes.
  EXPECT_FALSE(pass->failed);
  EXPECT_EQ(queued_count(), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM threads WHERE id='a'"), 0);
}


// ---- publications and the purge worker --------------------------------------

// Answers each operation with its scripted reply (an empty object when none),
// noting what it was asked.
class ResearchDouble final : public ResearchService {
 public:
  std::expected<json, std::string> execute(std::string_view operation, const json& args) override {
    // One lock covers the note and the lookup, because the purge worker may call while the test
    // reads `asked` or changes a reply.
    std::lock_guard lock(mutex);
    asked.emplace_back(operation, args);
    auto found = replies.find(std::string(operation));
    // An operation without a script still succeeds, so a test scripts only the answers it cares
    // about. `asked` shows whether the call came at all.
    if (found == replies.end()) return json::object();
    return found->second;
  }
  void shut_down() override {}

  std::vector<std::string> operations() {
    std::lock_guard lock(mutex);
    std::vector<std::string> names;
    for (const auto& [name, args] : asked) names.push_back(name);
    return names;
  }
  std::size_t count(std::string_view operation) {
    // Goes through operations(), which takes the mutex. It must not be called with the mutex held,
    // as std::mutex cannot be locked twice by one thread.
    auto names = operations();
    return static_cast<std::size_t>(std::ranges::count(names, operation));
  }
  // Replaces an earlier reply to the same operation, so a test can turn a failure into a success
  // between two requests.
  void reply(std::string operation, TextResult<json> answer) {
    std::lock_guard lock(mutex);
    replies.insert_or_assign(std::move(operation), std::move(answer));
  }

  // Guards both members below. Tests that look into `asked` directly while a worker may be calling
  // take it themselves.
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> asked;
  std::map<std::string, TextResult<json>> replies;
};

// One call of the studio retention entry: its time and the threads left then.
struct RetentionCall {
  std::int64_t now;
  // Counted inside the call, so it shows what the purge and retention steps of the same cycle had
  // already removed. It is -1 when the count failed.
  std::int64_t threads;
};

class PublicationsTest : public ArchivesTest {
 protected:
  // Each false flag takes away one thing the code looks for, while the rest of the profile stays
  // complete, so a test sees the effect of that one alone.
  struct Options {
    bool python = true;
    bool source = true;
    bool retention_entry = true;
    fs::path engine = test_support::fake_engine_path();
    std::vector<std::pair<std::string, std::string>> environment = {};
  };

  // Builds the runtime from the options and can be called again after runtime.reset(). The
  // function table is completed first, because it is handed over when the runtime opens.
  void open(Options options) {
    ProfileConfig config = account_config(dir.path());
    config.engine_program = options.engine;
    if (options.python) config.managed_python = "/usr/bin/python3.11";
    RuntimeFunctions functions = doubles.table(loop);
    // `inner` copies the original function before the assignment replaces it. Reading
    // functions.busy_reason inside the lambda would not reach the original any more.
    functions.busy_reason = [this, inner = functions.busy_reason](ProfileRuntime& rt) {
      ++busy_asked;
      return inner(rt);
    };
    if (options.retention_entry) {
      functions.apply_retention = [this](ProfileRuntime& rt, std::int64_t now) -> TextResult<> {
        const auto left = rt.with_store([](core::Store& store) {
          return store.connection().query_integer("SELECT COUNT(*) FROM threads WHERE workspace_id='workspace-default'");
        });
        {
          // The block gives the mutex back before the wait on hold_retention. If it were held
          // there, cycle() could not read the calls while the worker is kept waiting.
          std::lock_guard lock(calls_mutex);
          calls.push_back({now, left.value_or(-1)});
        }
        while (hold_retention.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::unexpected(std::string("保留清理失败"));  // dropped by the worker
      };
    } else {
      // An empty std::function throws when called, so the worker has to test for it and go on.
      functions.apply_retention = nullptr;
    }
    auto opened = ProfileRuntime::open(config, provider_list(), functions);
    ASSERT_TRUE(opened) << opened.error();
    runtime = *opened;
    auto context = std::make_shared<codex::LaunchContext>(codex::LaunchContext{loop.executor(), &workers});
    // The variables go in before the context is handed to the runtime, so an engine started
    // through it can find its scenario.
    for (const auto& [name, value] : options.environment) context->environment.set(name, value);
    runtime->set_launch_context(context);
    if (options.source) {
      fs::create_directories(profile() / "research" / "source");
      fs::create_directories(profile() / "research" / "state");
      // An empty object is enough for the list to ask the service.
      profiles_testing::write_file(profile() / "research" / "state" / "active.json", "{}");
    }
    // Installed even without a source or Python. A test that sees no request then knows the
    // service was passed over, not that there was none.
    ResearchService::install(*runtime, research);
  }

  std::vector<RetentionCall> retention_calls() {
    std::lock_guard lock(calls_mutex);
    return calls;
  }
  // Waits for the n-th call of the retention entry.
  RetentionCall cycle(std::size_t n) {
    // `n` counts from the last time `calls` was empty, not from the last wait. The wait ends
    // inside the cycle, so steps after the retention call may still be running; waiting for call n
    // + 1 shows that cycle n is over.
    EXPECT_TRUE(eventually([&] { return retention_calls().size() >= n; })) << "cycle " << n;
    auto seen = retention_calls();
    return seen.size() >= n ? seen[n - 1] : RetentionCall{-1, -1};
  }
  // Written by the cache retention pass, so its existence shows whether that step ran.
  fs::path schedule() const { return profile() / "research" / "state" / "cache-retention.json"; }
  fs::path library() const { return profile() / "library" / "library.sqlite"; }
  std::optional<RuntimeTask> worker() {
    // The slot is shared with wake and stop, hence its mutex. The returned copy stays usable after
    // the slot is emptied.
    std::lock_guard lock(runtime->slots().purge_mutex);
    return runtime->slots().purge_task;
  }
  void stop_worker() { loop.run(shutdown::stop_purge_worker(runtime, std::chrono::seconds(20))); }
  void queue_bound(std::string_view id, const fs::path& home) {
    archived_thread(id);
    fs::create_directories(home);
    // Unlike queued(), this also writes the binding, so the thread looks like one that really has
    // an engine copy.
    sql("INSERT INTO engine_bindings(thread_id,engine_thread_id,engine_version,state_ref) VALUES(?1,?2,'0.1','ref')",
        id, "engine-" + std::string(id));
    sql("INSERT INTO archive_deletions(thread_id,engine_id,engine_home) VALUES(?1,?2,?3)", id,
        "engine-" + std::string(id), home.string());
  }
  // A queued run of a live thread.
  void active_run() {
    // Adds a live thread to the default workspace, which thread_count() and the retention count
    // then include.
    sql("INSERT INTO threads(id,workspace_id,title,created_at,updated_at,title_state) "
        "VALUES('live','workspace-default','t',1,1,'manual')");
    sql("INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,created_at) "
        "VALUES('r1','live','c1','queued','{\"model\":\"m1\",\"provider\":\"p1\",\"base_url\":\"http://127.0.0.1:9\",\"reasoning_effort\":\"medium\",\"version\":\"v1\"}','p',1)");
  }
  void TearDown() override {
    // The function table and the service refer to members of this class, which are destroyed
    // before the runtime held by the base class. So the worker stops and the runtime goes here.
    // Some tests have already reset the runtime.
    if (runtime) stop_worker();
    runtime.reset();
  }
  std::int64_t failed_rows() { return number("SELECT COUNT(*) FROM archive_deletions WHERE error IS NOT NULL"); }

  static json publication(std::string id, std::int64_t at) {
    // Leaves out "error", the one field an object may lack; it is then listed as null.
    return {{"id", std::move(id)}, {"workspace_id", "w"}, {"kind", "study"},
            {"reference", {{"kind", "study"}, {"id", "s"}, {"version", "1"}}},
            {"summary", "摘要"}, {"title", "研究"}, {"archived_at", at}, {"deleting", false}};
  }

  // A test that opens again puts a new double here first, because open() installs whatever this
  // holds.
  std::shared_ptr<ResearchDouble> research = std::make_shared<ResearchDouble>();
  std::atomic<int> busy_asked{0};
  // While true, the retention entry does not return, which keeps a cycle inside the maintenance
  // mark for as long as the test needs.
  std::atomic<bool> hold_retention{false};
  std::mutex calls_mutex;
  std::vector<RetentionCall> calls;
};

TEST_F(PublicationsTest, TheListAddsTheServicesPublicationsOnlyWhenASourceCanRunAndFailsWhole) {
  struct Case {
    std::string label;
    Options options;
    TextResult<json> reply;
    // The ids in the listed order, or the failure's beginning.
    TextResult<std::vector<std::string>> expected;
  };
  // The positional form of a record: id, workspace, kind, reference, summary, title, archived_at,
  // deleting, error. It needs all nine values, so eight fail for want of the error that an object
  // may leave out, and ten are too many.
  const json eight = json::array({"p", "w", "k", nullptr, "", "t", 1, false});
  json ten = eight;
  ten.push_back(nullptr);
  ten.push_back(nullptr);
  json no_summary = publication("p", 1);
  no_summary.erase("summary");
  json numeric_deleting = publication("p", 1);
  numeric_deleting["deleting"] = 1;
  json unreferenced = publication("loose", 150);
  unreferenced["reference"] = nullptr;
  // t100 and "tie" both count as 100, because t100 takes the time of its workspace and not its own
  // 200.
  const std::vector<std::string> threads = {"t200", "t100", "tie"};
  // In the merged case arr (300) comes before t200 (200) and loose (150), and the three at 100
  // follow as t100, tie, tie-p.
  Case cases[] = {
      {"no source", {.source = false}, json::array({publication("p", 1)}), threads},
      {"no python", {.python = false}, json::array({publication("p", 1)}), threads},
      {"empty", {}, json::array(), threads},
      {"merged",
       {},
       json::array({publication("tie-p", 100), unreferenced, json::array({"arr", "w", "run", json::array({"run", "r", "2"}),
                                                                           "", "a", 300, true, "e"})}),
       std::vector<std::string>{"arr", "t200", "loose", "t100", "tie", "tie-p"}},
      {"an object", {}, json::object(), std::unexpected(std::string("invalid type"))},
      {"eight values", {}, json::array({eight}), std::unexpected(std::string("invalid length 8"))},
      {"ten values", {}, json::array({publication("p", 1), ten}), std::unexpected(std::string("invalid length 10"))},
      {"no summary", {}, json::array({no_summary}), std::unexpected(std::string("missing field `summary`"))},
      {"a numeric flag", {}, json::array({numeric_deleting}), std::unexpected(std::string("invalid type"))},
      {"the service fails", {}, std::unexpected(std::string("研究服务未运行")), std::unexpected(std::string("研究服务未运行"))},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The runtime goes before its folder is removed. The new double then starts with an empty
    // `asked`, so the counts below belong to one case.
    runtime.reset();
    fs::remove_all(profile());
    research = std::make_shared<ResearchDouble>();
    open(c.options);
    // Archived threads: on their own at 200, at 200 inside a workspace archived at 100, at 100.
    sql("INSERT INTO workspaces(id,name,created_at,archived,archived_at) VALUES('ws','工作区',1,1,100)");
    // Its own archived_at is 200 and its workspace's is 100; the list must report the 100.
    sql("INSERT INTO threads(id,workspace_id,title,created_at,updated_at,title_state,archived,archived_at) "
        "VALUES('t100','ws','归档',1,1,'manual',1,200)");
    archived_thread("t200", 200);
    archived_thread("tie", 100);
    research->reply("archives", c.reply);
    auto listed = archives::list_archives(*runtime);
    // Both are needed: without either, the threads are listed alone and the scripted reply is
    // never fetched.
    const bool asked = c.options.source && c.options.python;
    EXPECT_EQ(research->count("archives"), asked ? 1u : 0u);
    if (asked) {
      EXPECT_EQ(research->asked.front().second, json::object());
    }
    if (!c.expected) {
      // One bad record, or a failing service, fails the whole list; the threads are not returned
      // on their own. Only the beginning of the message is compared, as more text may follow it.
      ASSERT_FALSE(listed);
      EXPECT_TRUE(listed.error().starts_with(c.expected.error())) << listed.error();
      continue;
    }
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> ids;
    for (const auto& record : *listed) ids.push_back(record.id);
    EXPECT_EQ(ids, *c.expected);
    for (const auto& record : *listed) {
      if (record.id == "t100") {
        EXPECT_EQ(record.archived_at, 100);
      }
      if (record.id == "loose") {
        EXPECT_FALSE(record.reference);
      }
      // The record came in as a bare array and goes out as an object with named fields in this
      // order.
      if (record.id == "arr") {
        EXPECT_EQ(base::json::to_string(record),
                  R"({"id":"arr","workspace_id":"w","kind":"run","reference":{"kind":"run","id":"r","version":"2"},)"
                  R"("summary":"","title":"a","archived_at":300,"deleting":true,"error":"e"})");
      }
      if (record.id == "tie-p") {
        EXPECT_EQ(base::json::to_string(record),
                  R"({"id":"tie-p","workspace_id":"w","kind":"study","reference":{"kind":"study","id":"s","version":"1"},)"
                  R"("summary":"摘要","title":"研究","archived_at":100,"deleting":false,"error":null})");
      }
    }
  }
}

TEST_F(PublicationsTest, DeletingChecksCountAndKindThenQueuesThreadsAndAsksTheServiceInOrder) {
  open({});
  json publications = json::array();
  for (int i = 0; i < 3; ++i) publications.push_back(publication("p" + std::to_string(i), 10 + i));
  research->reply("archives", publications);
  std::vector<std::string> threads;
  for (int i = 0; i < 1000; ++i) {
    threads.push_back("t" + std::to_string(1000 + i));
    archived_thread(threads.back());
  }
  auto run = [&](std::vector<std::string> ids, std::vector<std::string> publication_ids) {
    return loop.run(archives::delete_archives(runtime, std::move(ids), std::move(publication_ids)));
  };
  // 1000 threads and a publication: 1001 together, nothing changes.
  EXPECT_EQ(run(threads, {"p0"}).error(), archives::kCountInvalid);
  // Ids of the other kind.
  EXPECT_EQ(run({"p0"}, {}).error(), archives::kNotArchived);
  // A thread id among the publications is refused although the thread is archived, so each list is
  // checked against its own kind.
  EXPECT_EQ(run({}, {threads[0]}).error(), archives::kNotArchived);
  EXPECT_EQ(research->count("delete"), 0u);
  EXPECT_EQ(queued_count(), 0);

  // The service's failure is returned; the threads stay queued for the worker.
  research->reply("delete", std::unexpected(std::string("资料库忙")));
  // The threads are queued before the service is asked, and its failure ends the request before a
  // pass runs: one row is queued and all 1000 threads are still there.
  EXPECT_EQ(run({threads[0]}, {"p2", "p0"}).error(), "资料库忙");
  EXPECT_EQ(queued_count(), 1);
  EXPECT_EQ(thread_count(), 1000);
  EXPECT_FALSE(runtime->memory_maintenance().load());

  // 999 threads and a publication pass; "delete" gets the ids in their order.
  research->reply("delete", json::object());
  // 999 threads and one publication make exactly 1000, the most a request may name.
  std::vector<std::string> rest(threads.begin() + 1, threads.end());
  ASSERT_TRUE(run(rest, {"p1"}));
  {
    std::lock_guard lock(research->mutex);
    EXPECT_EQ(research->asked.back(), (std::pair<std::string, json>{"delete", {{"ids", {"p1"}}}}));
    // The first "delete" is the one that failed. Its ids must be p2, p0 as given, not sorted or
    // put into the order of the list.
    const auto first = std::ranges::find_if(research->asked, [](const auto& a) { return a.first == "delete"; });
    EXPECT_EQ(first->second, (json{{"ids", {"p2", "p0"}}}));
  }
  // Queued, and the first fifty purged.
  EXPECT_EQ(thread_count(), 950);
  // One row from the failed request and 999 new ones make 1000, and the pass of this request takes
  // 50.
  EXPECT_EQ(queued_count(), 950);
}

TEST_F(PublicationsTest, TheWorkerCyclesAtOnceAndEveryIntervalRetainingThreadsOfSevenDaysFiftyAtATime) {
  open({});
  constexpr std::int64_t kClock = 1'000'000'000'000;
  // 604,800,000 ms are seven days. A thread archived exactly that long ago is due, and one
  // archived a millisecond later is not.
  archived_thread("due", kClock - 604'800'000);
  archived_thread("young", kClock - 604'800'000 + 1);
  for (int i = 0; i < 120; ++i) archived_thread("old" + std::to_string(100 + i), 5);
  // The clock stands still, so "young" cannot become due while the test waits.
  archives::wake_purge_worker(runtime, {std::chrono::milliseconds(200), [] { return kClock; }});
  const RetentionCall first = cycle(1);
  EXPECT_EQ(first.now, kClock);
  // 122 threads, of which 121 are due at fifty a cycle: 72 are left, then 22, then only "young".
  // The fourth cycle finds nothing due and changes nothing.
  EXPECT_EQ(first.threads, 122 - 50);
  // Gone in the first batch although the 120 others were archived far earlier.
  EXPECT_EQ(number("SELECT COUNT(*) FROM threads WHERE id='due'"), 0);
  EXPECT_EQ(cycle(2).threads, 122 - 100);
  EXPECT_EQ(cycle(3).threads, 1);
  EXPECT_EQ(cycle(4).threads, 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM threads WHERE id='young'"), 1);
  stop_worker();
  // Stopping also empties the slot, so a later wake can start a new worker.
  EXPECT_TRUE(worker() == std::nullopt);
}

TEST_F(PublicationsTest, TheFirstCycleFinishesAPurgeAKillCutShortAndLeavesAParentWaitingForItsFork) {
  open({});
  // Deleted, off the queue, its rows still there: what a process killed
  // between the completion of the deletion and the commit of its purge
  // leaves. Nothing is queued or due.
  archived_thread("cut", base::now_ms());
  // The run and the message hang on the thread, to show that the purge takes them along and not
  // just the thread's own row.
  sql("INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,created_at) "
      "VALUES('r-cut','cut','c-cut','succeeded','{}','p',1)");
  sql("INSERT INTO messages(id,thread_id,run_id,sequence,role,content,partial) "
      "VALUES('m-cut','cut','r-cut',1,'user','问题',0)");
  // A deleted_at without a row in archive_deletions is the whole trace of the interrupted purge,
  // so working off the queue alone would never find it.
  sql("UPDATE threads SET deleted_at=1 WHERE id='cut'");
  // A deleted parent of a live fork waits for it without taking the mark.
  archived_thread("parent", base::now_ms());
  sql("INSERT INTO threads(id,workspace_id,title,created_at,updated_at,title_state) "
      "VALUES('fork','workspace-default','分支',1,1,'manual')");
  sql("INSERT INTO thread_forks VALUES('fork','parent','父','{}')");
  sql("UPDATE threads SET deleted_at=1 WHERE id='parent'");
  // With an hour between ticks, whatever changes below was done by the first cycle.
  archives::wake_purge_worker(runtime, {std::chrono::hours(1), {}});
  // The purge comes before the retention entry within a cycle, so the rows can be checked right
  // away without polling.
  cycle(1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM threads WHERE id='cut'"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM runs WHERE id='r-cut'"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM messages WHERE id='m-cut'"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM threads WHERE id IN ('parent','fork')"), 2);
  stop_worker();
}

TEST_F(PublicationsTest, OneWorkerARuntimeEndedByItsWakeUpOrByItsRuntimeGoing) {
  open({});
  // An hour apart: any cycle seen comes from the first tick.
  const archives::PurgeWorkerSettings hourly{std::chrono::hours(1), {}};
  archives::wake_purge_worker(runtime, hourly);
  auto first = worker();
  ASSERT_TRUE(first);
  cycle(1);
  archives::wake_purge_worker(runtime, hourly);
  ASSERT_TRUE(worker());
  // The same state pointer means the same task: waking a running worker starts no second one.
  EXPECT_EQ(worker()->state(), first->state());
  stop_worker();
  EXPECT_TRUE(first->is_finished());
  // Still one call, so the second wake did not bring on an extra cycle either.
  EXPECT_EQ(retention_calls().size(), 1u);

  // A finished worker makes room for a new one, which ends once the runtime is gone.
  archives::wake_purge_worker(runtime, {std::chrono::milliseconds(200), {}});
  auto second = worker();
  ASSERT_TRUE(second);
  EXPECT_NE(second->state(), first->state());
  // Counts over both workers: the first made one call, so the second call is the new worker's
  // first.
  cycle(2);
  // Nobody stops this worker. It has to notice that the runtime is gone, so it must not keep the
  // runtime alive while it waits.
  runtime.reset();
  EXPECT_TRUE(eventually([&] { return second->is_finished(); }));
}

TEST_F(PublicationsTest, AStopRightBehindTheWakeEndsTheWorkerByItself) {
  open({});
  // The stop often comes before the worker first waits, with its first tick
  // due already: it must still end the worker, not leave it to the stop's
  // time limit and abort.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    archives::wake_purge_worker(runtime, {std::chrono::hours(1), {}});
    std::optional<RuntimeTask> task;
    {
      std::lock_guard lock(runtime->slots().purge_mutex);
      // Wakes the worker and takes its task out of the slot as one step under the mutex. Joining
      // it here by hand shows a worker that did not react, and the emptied slot lets the next
      // round start a new one.
      runtime->slots().purge_wake();
      task = std::exchange(runtime->slots().purge_task, std::nullopt);
    }
    ASSERT_TRUE(task);
    // The outer result is empty when the twenty seconds run out, and the inner one tells how the
    // task itself ended. The abort keeps a stuck worker from outliving the test.
    auto ended = loop.run(task->state()->handle.join_for(std::chrono::seconds(20)));
    if (!ended) task->abort();
    ASSERT_TRUE(ended) << "the worker went on waiting";
    EXPECT_TRUE(ended->has_value());
  }
}

TEST_F(PublicationsTest, ACycleSkipsWholeWhileARunIsActiveAndHoldsTheMarkAgainstDeletions) {
  open({});
  fs::create_directories(library().parent_path());
  // With a library in place the expiry could be asked for, so its absence below is due to the
  // skipped cycle.
  profiles_testing::write_file(library(), "");
  archived_thread("due", 1);
  active_run();
  // A skipped cycle makes no retention call to wait for, so the test counts how often the worker
  // asks whether the runtime is busy.
  const int asked_before = busy_asked.load();
  archives::wake_purge_worker(runtime, {std::chrono::milliseconds(200), {}});
  ASSERT_TRUE(eventually([&] { return busy_asked.load() >= asked_before + 2; }));
  EXPECT_TRUE(retention_calls().empty());
  EXPECT_EQ(queued_count(), 0);
  EXPECT_FALSE(fs::exists(schedule()));
  EXPECT_EQ(research->count("expire"), 0u);

  // The run ends: the next cycle runs, and holds the mark while it works.
  hold_retention = true;
  sql("UPDATE runs SET status='succeeded'");
  cycle(1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM threads WHERE id='due'"), 0);
  // No thread "x" exists, yet the answer is the maintenance text: the mark is tried before the ids
  // are looked up.
  EXPECT_EQ(loop.run(archives::delete_archives(runtime, {"x"}, {})).error(), "正在维护本地会话或记忆，请稍后再试");
  hold_retention = false;
  // After the mark: the cache retention pass, then the library's expiry.
  ASSERT_TRUE(eventually([&] { return research->count("expire") >= 1; }));
  // No polling is needed, because the cache retention comes before the expiry already seen.
  EXPECT_TRUE(fs::is_regular_file(schedule()));
  {
    std::lock_guard lock(research->mutex);
    EXPECT_EQ(research->asked.back(), (std::pair<std::string, json>{"expire", json::object()}));
  }
  stop_worker();
}

TEST_F(PublicationsTest, AStartingTerminalHoldsBackTheCacheRetentionAndTheExpiryNeedsItsLibraryAndPython) {
  for (bool python : {false, true}) {
    SCOPED_TRACE(python ? "python" : "no python");
    runtime.reset();
    fs::remove_all(profile());
    // Starts the numbering of cycle() again for the second round. The worker of the first round
    // has been stopped, so nobody else uses the vector.
    calls.clear();
    research = std::make_shared<ResearchDouble>();
    open({.python = python});
    auto terminal = std::make_shared<Terminal>();  // "starting" until it runs
    // The coroutine takes the runtime and the terminal as parameters, which live in its frame, and
    // captures nothing that could go away before it ends.
    loop.run([](std::shared_ptr<ProfileRuntime> rt, std::shared_ptr<Terminal> t) -> boost::asio::awaitable<void> {
      auto guard = co_await rt->terminals().mutex.lock();
      rt->terminals().terminals.emplace("t", std::move(t));
    }(runtime, terminal));
    archives::wake_purge_worker(runtime, {std::chrono::milliseconds(200), {}});
    cycle(2);
    // The second retention call shows that the first cycle has finished, so these two checks cover
    // one whole cycle.
    EXPECT_FALSE(fs::exists(schedule()));
    EXPECT_EQ(research->count("expire"), 0u);  // no library yet
    fs::create_directories(library().parent_path());
    profiles_testing::write_file(library(), "");
    {
      std::lock_guard lock(terminal->state_mutex);
      terminal->state.status = "exited";
    }
    // The cycle under way may have looked before the terminal ended and the library appeared. The
    // next one starts after both changes, and the call after that shows it has finished.
    const std::size_t seen = retention_calls().size();
    cycle(seen + 2);
    EXPECT_TRUE(fs::is_regular_file(schedule()));
    // Both rounds have a library by now, so only Python decides whether the expiry is asked for.
    EXPECT_EQ(research->count("expire") > 0, python);
    stop_worker();
    loop.run([](std::shared_ptr<ProfileRuntime> rt) -> boost::asio::awaitable<void> {
      auto guard = co_await rt->terminals().mutex.lock();
      rt->terminals().terminals.clear();
    }(runtime));
  }
}

TEST_F(PublicationsTest, ABatchOfTheWorkerEndsAtAnEngineThatCannotStartAndClosingLeavesTheRestPending) {
  // Nothing exists at this path, so every launch fails.
  open({.engine = dir.path() / "no-engine"});
  queue_bound("a", profile() / "agent");
  queue_bound("b", profile() / "agent");
  archives::wake_purge_worker(runtime, {std::chrono::milliseconds(200), {}});
  cycle(1);
  // Two are queued and only one is marked: the batch stops at the failed launch instead of failing
  // each record in turn.
  EXPECT_EQ(failed_rows(), 1);
  cycle(2);
  // The second cycle takes the record never tried before the one just failed. Both stay queued for
  // later cycles.
  EXPECT_EQ(failed_rows(), 2);  // the other one, in its turn
  EXPECT_EQ(queued_count(), 2);
  stop_worker();
}

TEST_F(PublicationsTest, ClosingMidBatchFinishesTheRecordInHandLeavesTheRestAndEndsTheWorker) {
  // The scripted engine answers the deletion only once this file exists, which lets the test hold
  // the worker in the middle of a record.
  const fs::path go = dir.path() / "go";
  test_support::FakeEngineScenario scenario(json{
      {"rules", json::array({{{"method", "thread/delete"},
                              {"steps", json::array({{{"await_file", go.string()}}, {{"reply", json::object()}}})}}})}});
  open({.environment = scenario.environment()});
  queue_bound("a", profile() / "agent");
  queue_bound("b", profile() / "agent");
  archives::wake_purge_worker(runtime, {std::chrono::milliseconds(200), {}});
  // Taken now because this worker ends by itself, and the copy is what tells when.
  auto task = worker();
  ASSERT_TRUE(task);
  // Waits until the engine has logged the request, so that closing surely falls between request
  // and answer.
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : scenario.log()) {
      if (entry.dump().find("thread/delete") != std::string::npos) return true;
    }
    return false;
  }));
  // Must come before the file is written: if the answer came first, the worker could take up "b"
  // before it saw the closing.
  runtime->set_closing();
  profiles_testing::write_file(go, "");
  ASSERT_TRUE(eventually([&] { return task->is_finished(); }));
  EXPECT_EQ(number("SELECT COUNT(*) FROM threads WHERE id='a'"), 0);
  // No error on "b": it was not tried, so it does not count as failed.
  EXPECT_EQ(number("SELECT COUNT(*) FROM archive_deletions WHERE thread_id='b' AND error IS NULL"), 1);
  EXPECT_EQ(engine_starts(scenario), 1u);
}

TEST_F(PublicationsTest, MissedTicksOfALongCycleAreDroppedAndAnEmptyRetentionEntryIsPassedOver) {
  open({.retention_entry = false});
  // Without a library file no expiry is asked for, and the expiry is what this test times the
  // cycles by.
  fs::create_directories(library().parent_path());
  profiles_testing::write_file(library(), "");
  // Each cycle ends by asking for the library's expiry; the first one takes
  // three intervals.
  std::mutex times_mutex;
  std::vector<std::chrono::steady_clock::time_point> expiries;
  struct Slow final : ResearchService {
    // A local class cannot use the test's variables, so the test passes its code in through this
    // function.
    std::function<void()> on_expire;
    std::expected<json, std::string> execute(std::string_view operation, const json&) override {
      if (operation == "expire") on_expire();
      return json::object();
    }
    void shut_down() override {}
  };
  // Declared after the mutex and the vector its callback refers to. The worker has to be stopped
  // before any of them goes out of scope.
  auto slow = std::make_shared<Slow>();
  slow->on_expire = [&] {
    std::size_t count;
    {
      std::lock_guard lock(times_mutex);
      expiries.push_back(std::chrono::steady_clock::now());
      count = expiries.size();
    }
    // The sleep is outside the lock, so the polling test can still read the vector. 1500 ms are
    // three intervals of 500 ms.
    if (count == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  };
  ResearchService::install(*runtime, slow);
  // Intervals long against a loaded machine's stalls.
  archives::wake_purge_worker(runtime, {std::chrono::milliseconds(500), {}});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(times_mutex);
    return expiries.size() >= 3;
  }));
  // Stopped before the lock is taken: a worker inside the callback would wait for times_mutex
  // while the stop waited for the worker.
  stop_worker();
  // The first cycle outlasts the ticks at about 500 and 1000 ms. If they were made up for, the
  // second and third expiry would come almost together; half an interval is asked for, to allow
  // for delays.
  std::lock_guard lock(times_mutex);
  // Not three catching-up cycles one after the other: the third comes a tick after the second.
  EXPECT_GE(expiries[2] - expiries[1], std::chrono::milliseconds(250));
  // The file shows that a cycle without a retention entry still goes on to the cache retention.
  EXPECT_TRUE(fs::is_regular_file(schedule()));
}

}  // namespace
}  // namespace kestrova::runtime
