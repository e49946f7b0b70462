// Activation requests: the check of a requested commit up to the queue, and
// the answers to queries about a request, with a real account repository.

#include "kestrova/runtime/research/research_requests.hpp"

#include <gtest/gtest.h>

#include "../profiles/runtime_testing.hpp"
#include "kestrova/base/async/task.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"
#include "kestrova/runtime/research/research_queue.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using namespace runtime_testing;
using nlohmann::json;
using profiles_testing::read_file;

using profiles_testing::put_file;

// Fixture around a real runtime in a temporary folder, with two of its table entries scripted.
// SetUp commits a baseline on the account branch and a candidate on another. A test builds a
// request with request(), runs it with check(), then reads the status file back through
// status_of(), so verdicts come from what was saved on disk.
class ActivationRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    ProfileConfig config = account_config(dir.path());
    config.private_git_path = "/usr/bin/git";
    RuntimeFunctions table = doubles.table(loop);
    // Stands in for the candidate checks. The 30 ms sleep gives each run a measurable length, and
    // the last part of the returned path, "build-7", is what the queued entry later shows as its
    // build.
    table.run_candidate_checks = [this](std::shared_ptr<ProfileRuntime>, fs::path source,
                                        fs::path) -> base::Awaitable<BuildResult<fs::path>> {
      // Changes the checked source while the check is still running, which has to end in
      // kCandidateChangedDuringCheck.
      if (edit_during_checks) put_file(source / "sneaked.txt", "x");
      const auto start = std::chrono::steady_clock::now();
      co_await sleep_for(std::chrono::milliseconds(30));
      spans.emplace_back(start, std::chrono::steady_clock::now());
      co_return dir.path() / "builds" / "build-7";
    };
    table.pending_source_for = [this](ProfileRuntime&, const AgentCallContext& call)
        -> TextResult<std::optional<fs::path>> {
      // The run id has to arrive here unchanged from the request, which request() fills with
      // "run-1"; another id turns the lookup into an error.
      if (call.run_id != "run-1") return std::unexpected(std::string("wrong run"));
      return dir.path() / "review";
    };
    // Entries are cleared after they were set and before open() takes the table, so the runtime
    // never sees the scripted version of a cleared entry.
    if (unfilled == Unfilled::checks) table.run_candidate_checks = nullptr;
    if (unfilled == Unfilled::pending) table.pending_source_for = nullptr;
    auto opened = ProfileRuntime::open(config, provider_list(), std::move(table));
    ASSERT_TRUE(opened) << opened.error();
    runtime = *opened;
    research = core::ResearchPaths::create(config.profile_dir, config.cache_dir, config.log_dir).research;
    put_file(research / "source" / "a.txt", "baseline");
    // The queued entry is derived from this one: "build" b1 reappears there as "previous", and
    // "other" has to be carried over untouched.
    put_file(research / "state" / "active.json", json{{"build", "b1"}, {"baseline", "x"}, {"other", 1}}.dump());
    auto repository = runtime->managed_git();
    ASSERT_TRUE(repository) << repository.error();
    baseline = *core::project_repository::commit_snapshot(*repository, research / "source", std::nullopt,
                                                           "refs/heads/account");
    put_file(dir.path() / "next" / "a.txt", "candidate");
    // The candidate is a child of the baseline but sits on its own ref, so the account branch
    // stays at the baseline. A request that names the candidate as its baseline therefore
    // disagrees with the account branch.
    commit = *core::project_repository::commit_snapshot(*repository, dir.path() / "next", baseline, "refs/heads/next");
  }

  // Writes the status file and returns a request holding the same status, as a check in progress
  // of this runtime. The status is built before the return, because the return moves from
  // `with_baseline`.
  research_activation::ActivationRequest request(std::string_view name, std::string with_baseline) {
    const fs::path folder = research / "pending" / "operations" / name;
    json status{{"request_id", name}, {"commit", commit}, {"baseline", with_baseline}, {"state", "checking"},
                {"directory", folder.string()}, {"epoch", runtime->instance_id()}};
    put_file(folder / "status.json", status.dump());
    return {folder, commit, std::move(with_baseline), folder / "status.json", status, {"thread-1", "run-1"}};
  }
  json status_of(const research_activation::ActivationRequest& made) {
    return json::parse(read_file(made.status_path));
  }
  void check(research_activation::ActivationRequest made) {
    loop.run(research_activation::check_request(runtime, workers, std::move(made)));
  }

  profiles_testing::TempDir dir;
  Loop loop;
  Doubles doubles;
  base::WorkerPool workers{1};
  std::shared_ptr<ProfileRuntime> runtime;
  fs::path research;
  std::string baseline, commit;
  // Read by the scripted checks when they run, so a test can switch it between two checks.
  bool edit_during_checks = false;
  // Read in SetUp, so it has to be set before that runs. The parameterised tests cast 1 and 2 to
  // `checks` and `pending`, which ties them to the order of these names.
  enum class Unfilled { none, checks, pending } unfilled = Unfilled::none;
  // Start and end of each scripted check, added when it finishes.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> spans;
};

TEST_F(ActivationRequests, ACheckedRequestIsQueuedAndAFailedOneSaysWhy) {
  auto moved = request("req-moved", commit);
  check(moved);
  EXPECT_EQ(status_of(moved)["state"], "failed");
  EXPECT_EQ(status_of(moved)["error"], research_activation::kBaselineMovedBeforeCheck);
  // The refusal comes before a source folder is laid out for the request.
  EXPECT_FALSE(fs::exists(moved.folder / "source"));

  edit_during_checks = true;
  auto edited = request("req-edited", baseline);
  check(edited);
  EXPECT_EQ(status_of(edited)["error"], research_activation::kCandidateChangedDuringCheck);
  edit_during_checks = false;

  auto good = request("req-good", baseline);
  check(good);
  json status = status_of(good);
  EXPECT_EQ(status["state"], "waiting") << status.dump();
  EXPECT_EQ(status["epoch"], runtime->instance_id());
  auto next = research_queue::next_waiting(*runtime);
  // The result has two layers: an error, or an optional that is empty when nothing waits. The
  // message tells the two apart.
  ASSERT_TRUE(next && *next) << (next ? "none" : next.error());
  const ResearchCandidate& queued = (*next)->candidate;
  EXPECT_EQ(queued.path, good.folder / "source");
  EXPECT_EQ(queued.commit, commit);
  EXPECT_EQ(queued.next["previous"], "b1");
  EXPECT_EQ(queued.next["build"], "build-7");
  EXPECT_EQ(queued.next["other"], 1);
  EXPECT_EQ(queued.next["source"], core::project_files::file_map_digest(queued.files));
  // A fresh snapshot of the folder has to equal the queued file map, and the digest above is taken
  // from that same map.
  EXPECT_EQ(queued.files, *core::project_files::snapshot_directory(good.folder / "source"));
  EXPECT_EQ(std::get<AgentOrigin>(queued.origin).review, (dir.path() / "review").string());
  EXPECT_EQ(queued.log.filename(), "check-req-good.log");
  // A finished check takes its folder out of the running set; a query reads a folder left there as
  // a check still going on.
  EXPECT_TRUE(runtime->research_checks().running.empty());
}

TEST_F(ActivationRequests, ChecksOfSeveralRequestsRunOneAfterAnother) {
  auto first = request("req-1", baseline), second = request("req-2", baseline);
  // The closure is a temporary that lives until the end of this full expression, so its captures
  // are still valid while loop.run drives the coroutine. Both requests are passed as copies
  // because their status files are read afterwards.
  loop.run([&]() -> asio::awaitable<void> {
    auto a = base::spawn_task(loop.executor(), research_activation::check_request(runtime, workers, first));
    auto b = base::spawn_task(loop.executor(), research_activation::check_request(runtime, workers, second));
    (void)co_await a.join();
    (void)co_await b.join();
  }());
  ASSERT_EQ(spans.size(), 2u);
  // Either order is accepted. Spans of 0-30 and 30-60 ms pass, while 0-30 and 10-40 ms fail both
  // comparisons.
  EXPECT_TRUE(spans[0].second <= spans[1].first || spans[1].second <= spans[0].first);
  // The second one is queued too: the same candidate under its own id.
  EXPECT_EQ(status_of(first)["state"], "waiting");
  EXPECT_EQ(status_of(second)["state"], "waiting");
}

// Entries of later services left empty fail the check with their texts.
class UnfilledActivationRequests : public ActivationRequests,
                                   public ::testing::WithParamInterface<std::pair<int, std::string_view>> {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp, which builds the table from this value.
    unfilled = static_cast<Unfilled>(GetParam().first);
    ActivationRequests::SetUp();
  }
};

TEST_P(UnfilledActivationRequests, FailTheCheckWithTheirOwnersText) {
  auto made = request("req-unfilled", baseline);
  check(made);
  EXPECT_EQ(status_of(made)["state"], "failed");
  EXPECT_EQ(status_of(made)["error"], GetParam().second);
  // The call succeeds with an empty optional, so the failed request left nothing in the queue.
  auto none = research_queue::next_waiting(*runtime);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

INSTANTIATE_TEST_SUITE_P(Entries, UnfilledActivationRequests,
                         ::testing::Values(std::pair<int, std::string_view>{1, kCandidateChecksMissing},
                                           std::pair<int, std::string_view>{2, kPendingSourceMissing}));

TEST_F(ActivationRequests, AQueryAnswersTheStatusAndNoticesChecksThatEnded) {
  auto made = request("req-q", baseline);
  // Captures `made` by reference, so the later calls use the request that is rebuilt further down.
  const auto validate = [&](const json& query, std::string_view epoch) {
    return research_activation::validate_activation_request(*runtime, made.status_path, query, epoch);
  };
  // A status file that does not exist gives an empty answer, not an error.
  auto unknown = research_activation::validate_activation_request(*runtime, research / "none" / "status.json",
                                                                  json::object(), runtime->instance_id());
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  // Still being checked: unchanged.
  runtime->research_checks().running.insert(made.folder);
  auto running = validate(json{{"commit", commit}, {"baseline", baseline}}, runtime->instance_id());
  ASSERT_TRUE(running && *running);
  EXPECT_EQ((**running)["state"], "checking");
  // The query names another commit than the status holds, and is refused even while the check
  // runs.
  EXPECT_EQ(validate(json{{"commit", baseline}}, runtime->instance_id()).error(), research_activation::kOtherVersion);
  runtime->research_checks().running.clear();

  // Its check ended without saving; a restart cut another one off.
  auto ended = validate(json::object(), runtime->instance_id());
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((**ended)["error"], research_activation::kCheckEndedUnsaved);
  // The answer is also saved, so the file no longer says "checking".
  EXPECT_EQ(status_of(made)["state"], "failed");
  // Puts the status back to "checking", since the previous query left it failed.
  made = request("req-q", baseline);
  // The epoch passed here differs from the one in the status, which selects the restart text over
  // the one for an unsaved end.
  auto restarted = validate(json{{"request_id", "req-q"}}, "an earlier epoch");
  ASSERT_TRUE(restarted && *restarted);
  EXPECT_EQ((**restarted)["error"], research_activation::kRestarted);
  EXPECT_EQ(status_of(made)["error"], research_activation::kRestarted);

  // A file that exists but cannot be parsed is an error, unlike the missing one above.
  put_file(made.status_path, "{");
  EXPECT_FALSE(validate(json::object(), runtime->instance_id()));
}

}  // namespace
}  // namespace kestrova::runtime
