/*
 * Runs the research activation queue at two levels: the pass that works on a worker thread while
 * it holds the profiles for an update, and the entries stored as candidate.json files under
 * state/activation-queue. In the second, an enqueued candidate is found again by next_waiting and
 * handed to process or mark, which write its state to the entry and, for an agent's candidate, to
 * the status.json of its request. One fixture supplies the guard a pass needs; the other supplies
 * a real Git repository with a baseline commit and a candidate built on it. A guard must be taken
 * before a pass starts, and an entry must be stored before it can be processed.
 */
#include "kestrova/runtime/research/research_queue.hpp"

#include <gtest/gtest.h>

#include "../profiles/runtime_testing.hpp"
#include "research_service_testing.hpp"
#include "kestrova/base/async/task.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/profiles_async.hpp"

namespace kestrova::runtime {
namespace {

using namespace runtime_testing;

// Holds the profiles and a pool with a single worker, so a pass does its work off the loop's
// thread while the loop stays free to wait, abort or poll.
class ResearchQueuePass : public ::testing::Test {
 protected:
  void SetUp() override {
    ProfileConfig base = account_config(dir.path());
    base.profile_dir = dir.path() / "root";
    auto made = RuntimeProfiles::create(base, provider_list(), doubles.table(loop));
    ASSERT_TRUE(made) << made.error();
    profiles = *made;
  }
  // Takes the update hold by running the request on the loop. The result has two layers, an error
  // or an answer that may be empty, and both must be filled. The caller owns the guard, and leases
  // are refused until it is released.
  ProfileUpdateGuard hold() {
    auto guard = loop.run(ProfilesAsync::begin_update(profiles));
    EXPECT_TRUE(guard && *guard);
    return std::move(**guard);
  }

  profiles_testing::TempDir dir;
  Loop loop;
  Doubles doubles;
  base::WorkerPool workers{1};
  std::shared_ptr<RuntimeProfiles> profiles;
};

TEST_F(ResearchQueuePass, EveryEndOfThePassGivesTheProfilesBack) {
  using Outcome = TextResult<ActivationOutcome>;
  const ActivationOutcome ready{ActivationOutcome::Kind::ready, {}};
  const struct {
    // The three processors cover the ways the work can end: a result, a returned error and an
    // exception. A returned error comes out unchanged, while the text of the exception, "fault",
    // is replaced by a fixed message.
    research_queue::Processor processor;
    Outcome expected;
  } cases[] = {
      {[&](ProfileRuntime&, QueuedResearchActivation entry) -> Outcome {
         // An entry that did not reach the worker intact would come out as this error and fail the
         // comparison.
         if (entry.candidate.commit != "c1") return std::unexpected(std::string("wrong entry"));
         return ready;
       },
       ready},
      {[](ProfileRuntime&, QueuedResearchActivation) -> Outcome { return std::unexpected(std::string("队列失败")); },
       std::unexpected(std::string("队列失败"))},
      {[](ProfileRuntime&, QueuedResearchActivation) -> Outcome { throw std::runtime_error("fault"); },
       std::unexpected(std::string("研究队列处理被中断"))},
  };
  QueuedResearchActivation entry;
  entry.candidate.commit = "c1";
  for (const auto& c : cases) {
    ProfileUpdateGuard guard = hold();
    EXPECT_EQ(profiles->lease().error(), kLeaseUpdating);
    // The guard is moved into the pass, so nothing in the test can release it and the checks below
    // measure the pass alone. The entry is copied, so each case starts from the same one.
    auto outcome = loop.run(research_queue::run_pass(workers, std::move(guard), entry, c.processor));
    EXPECT_EQ(outcome, c.expected);
    EXPECT_FALSE(profiles->is_updating());
    EXPECT_EQ(profiles->lease_count(), 0u);
    // The profiles are free only if a new lease is granted too; this one is dropped at once,
    // before the next case takes its hold.
    EXPECT_TRUE(profiles->lease());
  }
}

// A pass whose wait is aborted while its work still runs keeps the profiles
// held until the work ends: the work still uses them.
TEST_F(ResearchQueuePass, AnAbortedWaitLeavesTheHoldWithTheWorkStillRunning) {
  std::atomic<bool> started{false};
  Release finish;
  // The processor refers to locals of the test from the worker's thread, so the test must not
  // return before the work has ended. The last wait below sees to that as well.
  research_queue::Processor processor = [&](ProfileRuntime&, QueuedResearchActivation) -> TextResult<ActivationOutcome> {
    started = true;
    while (!finish.set.load()) std::this_thread::sleep_for(5ms);
    return ActivationOutcome{};
  };
  ProfileUpdateGuard guard = hold();
  auto task = base::spawn_task(loop.executor(), research_queue::run_pass(workers, std::move(guard), {}, processor));
  // The abort waits until the work has started; an earlier one could end the pass before the
  // worker had anything to do. The join makes sure the aborted wait is over before the hold is
  // checked.
  loop.run([&]() -> asio::awaitable<void> {
    while (!started.load()) co_await sleep_for(5ms);
    task.abort();
    (void)co_await task.join();
  }());
  EXPECT_TRUE(profiles->is_updating()) << "released while the work still runs";
  finish.set = true;
  loop.run([&]() -> asio::awaitable<void> {
    // Bounded to 4000 rounds of 5 ms, about 20 seconds, so a hold that is never released fails the
    // test instead of hanging it. Waiting on the loop lets the loop go on with its own work
    // meanwhile.
    for (int i = 0; i < 4000 && profiles->is_updating(); ++i) co_await sleep_for(5ms);
  }());
  EXPECT_FALSE(profiles->is_updating());
  EXPECT_TRUE(profiles->lease());
}

namespace fs = std::filesystem;
using nlohmann::json;
using profiles_testing::read_file;

using profiles_testing::put_file;

// A profile with a real account repository: the branch "account" at the
// active source's files, and a candidate commit built on it.
class ResearchQueueTest : public ::testing::Test {
 protected:
  // The order matters: the source files must exist before they are committed, and the baseline
  // must be known before the candidate can be built on it. The candidate goes to a branch of its
  // own, so the account branch stays at the baseline.
  void SetUp() override {
    ProfileConfig config = account_config(dir.path());
    config.private_git_path = "/usr/bin/git";
    RuntimeFunctions table = doubles.table(loop);
    // Counts its calls and then either settles the entry as ready or answers that the function is
    // missing, depending on record_origin_fills.
    table.record_origin = [this](ProfileRuntime& of, QueuedResearchActivation entry) -> TextResult<ActivationOutcome> {
      ++origins;
      if (!record_origin_fills) return std::unexpected(std::string(kRecordOriginMissing));
      return research_testing::settle_ready(of, std::move(entry));
    };
    auto opened = ProfileRuntime::open(config, provider_list(), std::move(table));
    ASSERT_TRUE(opened) << opened.error();
    runtime = *opened;
    research = core::ResearchPaths::create(config.profile_dir, config.cache_dir, config.log_dir).research;
    put_file(research / "source" / "a.txt", "baseline");
    put_file(research / "state" / "active.json", active.dump());
    auto repository = runtime->managed_git();
    ASSERT_TRUE(repository) << repository.error();
    auto base = core::project_repository::commit_snapshot(*repository, research / "source", std::nullopt,
                                                          "refs/heads/account");
    ASSERT_TRUE(base) << base.error();
    baseline = *base;
    put_file(dir.path() / "candidate" / "a.txt", "candidate");
    auto made = core::project_repository::commit_snapshot(*repository, dir.path() / "candidate", baseline,
                                                          "refs/heads/candidate");
    ASSERT_TRUE(made) << made.error();
    commit = *made;
    // The epoch is a value the queue has no part in; the tests check that it survives each change
    // of state.
    put_file(operation() / "status.json", json{{"request_id", "r1"}, {"state", "checking"}, {"epoch", "e"}}.dump());
  }

  fs::path operation() const { return dir.path() / "operation"; }
  fs::path queue() const { return research / "state" / "activation-queue"; }

  // Both file lists are taken at the moment of the call: expected from the active source, files
  // from the candidate's folder. A file changed afterwards therefore no longer agrees with the
  // candidate. The flag chooses between an agent's request and an official origin, which has no
  // status file here.
  ResearchCandidate candidate(bool agent = true) {
    ResearchCandidate made;
    made.path = dir.path() / "candidate";
    made.commit = commit;
    made.baseline = baseline;
    made.expected = *core::project_files::snapshot_directory(research / "source");
    made.files = *core::project_files::snapshot_directory(made.path);
    made.next = {{"build", "b2"}, {"source", "s2"}, {"baseline", "base"}};
    made.log = dir.path() / "logs" / "check.log";
    if (agent) made.origin = AgentOrigin{"run-1", operation().string(), std::nullopt};
    else made.origin = OfficialOrigin{(dir.path() / "review").string()};
    return made;
  }

  // Stores the candidate and reads it back, so what it returns has been through the file. It gives
  // the oldest waiting entry, which is the new one only while no other entry waits.
  QueuedResearchActivation enqueued(ResearchCandidate made, std::string_view id = "agent-one") {
    EXPECT_TRUE(research_queue::enqueue_candidate(*runtime, id, std::move(made)));
    auto next = research_queue::next_waiting(*runtime);
    EXPECT_TRUE(next && *next) << (next ? "none" : next.error());
    return std::move(**next);
  }

  json status() const { return json::parse(read_file(operation() / "status.json")); }

  profiles_testing::TempDir dir;
  Loop loop;
  Doubles doubles;
  std::shared_ptr<ProfileRuntime> runtime;
  fs::path research;
  const json active{{"build", "b1"}, {"source", "s1"}, {"baseline", "base"}};
  std::string baseline, commit;
  std::atomic<int> origins{0};
  // Turned off by a test to make the recording of the origin fail.
  bool record_origin_fills = true;
};

TEST_F(ResearchQueueTest, TheOldestWaitingEntryComesFirstAndOneBadFileIsSetAside) {
  // The queue folder does not exist yet, and that counts as an empty queue, not as an error.
  auto none = research_queue::next_waiting(*runtime);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  // Writes entries directly, past enqueue_candidate, so that the test can choose the folder, the
  // creation time and the state.
  const auto put = [&](std::string_view folder, std::uint64_t created, std::string_view state) {
    QueuedResearchActivation entry{candidate(), created, std::string(state), std::nullopt, queue() / folder / "candidate.json"};
    fs::create_directories(entry.path.parent_path());
    ASSERT_TRUE(research_queue::write_entry(entry));
  };
  // The oldest entry, aaaaaaaa, is no longer waiting, and dddddddd is later. The two at 5 are
  // tied, and bbbbbbbb wins by its path although it was written second.
  put("cccccccc", 5, "waiting");
  put("bbbbbbbb", 5, "waiting");
  put("aaaaaaaa", 1, "ready");
  put("dddddddd", 9, "waiting");
  // A folder without an entry and a plain file are passed over without an error.
  fs::create_directories(queue() / "eeeeeeee");
  put_file(queue() / "plain", "{}");
  // This folder's name sorts before all others, so a pass that gave up at the first bad file would
  // not reach the good ones. The file is renamed with its content unchanged.
  put_file(queue() / "00000000" / "candidate.json", "{not json");

  auto next = research_queue::next_waiting(*runtime);
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE(*next);
  EXPECT_EQ((*next)->path, queue() / "bbbbbbbb" / "candidate.json");
  EXPECT_EQ((*next)->candidate.next, candidate().next);
  EXPECT_FALSE(fs::exists(queue() / "00000000" / "candidate.json"));
  EXPECT_EQ(read_file(queue() / "00000000" / "candidate.json.corrupt"), "{not json");

  // The stored form: keys in their fixed order.
  const std::string text = read_file(queue() / "bbbbbbbb" / "candidate.json");
  std::vector<std::size_t> at;
  for (std::string_view key : {"\"candidate\"", "\"path\"", "\"commit\"", "\"baseline\"", "\"expected\"", "\"files\"",
                               "\"next\"", "\"log\"", "\"origin\"", "\"created_ms\"", "\"state\"", "\"error\""}) {
    at.push_back(text.find(key));
  }
  // A missing key gives npos, the largest position: anywhere but last it breaks the order, and in
  // the last place the second condition catches it.
  EXPECT_TRUE(std::ranges::is_sorted(at) && at.back() != std::string::npos) << text;
}

TEST_F(ResearchQueueTest, AnEntryThatHoldsNoEntryFailsItsRequestAndOneThatCannotBeReadStopsThePass) {
  const fs::path request = research / "pending" / "operations" / "req00002";
  put_file(request / "status.json", json{{"request_id", "r2"}, {"state", "checking"}, {"epoch", "e"}}.dump());
  ResearchCandidate made = candidate();
  made.origin = AgentOrigin{"run-2", request.string(), std::nullopt};
  ASSERT_TRUE(research_queue::enqueue_candidate(*runtime, "agent-req00002", made));
  // The same id leads to the folder enqueue_candidate used, so the good entry is replaced by JSON
  // that parses but is no entry. It no longer says where it came from, yet the request must still
  // be told; the id agent-req00002 and the request's folder req00002 share their ending.
  const fs::path folder = *core::storage_paths::allocate_short_directory(queue(), "agent-req00002");
  put_file(folder / "candidate.json", R"({"candidate": 1})");

  auto next = research_queue::next_waiting(*runtime);
  ASSERT_TRUE(next) << next.error();
  EXPECT_FALSE(*next);
  EXPECT_FALSE(fs::exists(folder / "candidate.json"));
  EXPECT_EQ(read_file(folder / "candidate.json.corrupt"), R"({"candidate": 1})");
  const json told = json::parse(read_file(request / "status.json"));
  EXPECT_EQ(told["state"], "failed");
  // Only the beginning is compared, so details may follow the fixed message.
  EXPECT_TRUE(told["error"].get<std::string>().starts_with(research_queue::kEntryUnreadable)) << told.dump();
  EXPECT_EQ(told["request_id"], "r2");

  // What cannot be read at all is not set aside: the pass ends with its error.
  fs::create_directories(queue() / "ffffffff" / "candidate.json");
  EXPECT_FALSE(research_queue::next_waiting(*runtime));
  EXPECT_TRUE(fs::is_directory(queue() / "ffffffff" / "candidate.json"));
}

TEST_F(ResearchQueueTest, AnAgentEntryMirrorsItsStateIntoTheRequestAndAnOfficialOneWritesOnlyItsEntry) {
  // An id with a space in it is refused before anything is queued.
  EXPECT_FALSE(research_queue::enqueue_candidate(*runtime, "agent one", candidate()));
  QueuedResearchActivation entry = enqueued(candidate());
  json mirrored = status();
  EXPECT_EQ(mirrored["state"], "waiting");
  EXPECT_TRUE(mirrored["error"].is_null());
  EXPECT_EQ(mirrored["epoch"], "e");
  EXPECT_EQ(mirrored["request_id"], "r1");
  // One call writes the state and the error to both files and returns them as the outcome.
  auto marked = research_queue::mark(*runtime, entry, "failed", "失败了");
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_EQ(*marked, (ActivationOutcome{ActivationOutcome::Kind::failed, "失败了"}));
  mirrored = status();
  EXPECT_EQ(mirrored["state"], "failed");
  EXPECT_EQ(mirrored["error"], "失败了");
  EXPECT_EQ(mirrored["epoch"], "e");
  EXPECT_EQ(json::parse(read_file(entry.path))["error"], "失败了");
  auto gone = research_queue::next_waiting(*runtime);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone) << "a final entry came back";

  // Kept to show that marking an official entry leaves the agent's status file unchanged to the
  // byte.
  const std::string before = read_file(operation() / "status.json");
  QueuedResearchActivation official = enqueued(candidate(false), "official-1");
  ASSERT_TRUE(research_queue::mark(*runtime, official, "failed", "官方失败"));
  EXPECT_EQ(read_file(operation() / "status.json"), before);
  EXPECT_EQ(json::parse(read_file(official.path))["state"], "failed");
  // The folder carries a short name of 8 characters and not the id, which has 10.
  EXPECT_EQ(fs::path(official.path).parent_path().filename().string().size(), 8u);

  // A status that is not an object is refused, not overwritten.
  put_file(operation() / "status.json", "[1]");
  EXPECT_EQ(research_queue::write_status(entry).error(), research_queue::kStatusNotObject);
  EXPECT_EQ(read_file(operation() / "status.json"), "[1]");
}

TEST_F(ResearchQueueTest, ProcessingDecidesBeforeItActivates) {
  using Kind = ActivationOutcome::Kind;
  // The account commit and active record are the candidate's already: only
  // its origin is recorded.
  {
    ResearchCandidate done = candidate();
    // The baseline is the head of the account branch and next equals the active record, so there
    // is nothing left to activate.
    done.commit = baseline;
    done.next = active;
    QueuedResearchActivation entry = enqueued(done);
    auto outcome = research_queue::process(*runtime, entry);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->kind, Kind::ready);
    EXPECT_EQ(status()["state"], "ready");
    record_origin_fills = false;
    EXPECT_EQ(research_queue::process(*runtime, entry).error(), kRecordOriginMissing);
    record_origin_fills = true;
  }
  // A moved baseline, a changed candidate, an activation that fails before
  // it changes anything (no managed Python): with the studio's flag set it
  // waits for the next pass, without it the entry fails.
  {
    ResearchCandidate moved = candidate();
    // The candidate claims to be built on a commit that is not the head of the account branch. The
    // outcome is a failure, but the request is told needs_integration, which sets it apart from a
    // candidate that is itself at fault.
    moved.baseline = commit;
    QueuedResearchActivation entry = enqueued(moved);
    EXPECT_EQ(research_queue::process(*runtime, entry), (ActivationOutcome{Kind::failed, std::string(research_queue::kBaselineMoved)}));
    EXPECT_EQ(status()["state"], "needs_integration");
  }
  {
    QueuedResearchActivation entry = enqueued(candidate());
    // The file is added after the candidate's list was taken, so the folder no longer matches it.
    // It is removed again below, so that later candidates are as they were committed.
    put_file(dir.path() / "candidate" / "b.txt", "later");
    EXPECT_EQ(research_queue::process(*runtime, entry), (ActivationOutcome{Kind::failed, std::string(research_queue::kCandidateChanged)}));
    EXPECT_EQ(status()["state"], "failed");
    fs::remove(dir.path() / "candidate" / "b.txt");
  }
  {
    QueuedResearchActivation entry = enqueued(candidate());
    // The flag is set for this one call only. With it the problem comes back as an error and the
    // entry stays waiting; the second call, on the same entry, turns the same text into a failed
    // outcome.
    runtime->studio_activation() = true;
    auto kept = research_queue::process(*runtime, entry);
    runtime->studio_activation() = false;
    ASSERT_FALSE(kept);
    EXPECT_EQ(status()["state"], "waiting");
    EXPECT_EQ(json::parse(read_file(entry.path))["state"], "waiting");
    EXPECT_EQ(research_queue::process(*runtime, entry), (ActivationOutcome{Kind::failed, kept.error()}));
    EXPECT_EQ(status()["error"], kept.error());
    EXPECT_FALSE(fs::exists(research / "state" / "database-activation.json"));
  }
  // Last, an active run: waiting, nothing touched.
  {
    QueuedResearchActivation entry = enqueued(candidate());
    const std::string stored = read_file(entry.path);
    runtime->set_research_data(std::make_shared<ReadyData>());
    {
      // The lock covers just the change of the record and ends with the block, before send is
      // called.
      std::lock_guard lock(runtime->environment_mutex());
      runtime->environment_record().status = ExecutionEnvironmentState::ready;
    }
    auto sent = runtime->send(new_thread_request());
    ASSERT_TRUE(sent) << sent.error();
    auto outcome = research_queue::process(*runtime, entry);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->kind, Kind::waiting);
    // Waiting for the run must not rewrite the entry, not even with equal values in another form.
    EXPECT_EQ(read_file(entry.path), stored);
  }
  // Both calls come from the first block, the one that succeeds and the one made to fail; no later
  // case gets as far as recording an origin.
  EXPECT_EQ(origins.load(), 2);
}

}  // namespace
}  // namespace kestrova::runtime
