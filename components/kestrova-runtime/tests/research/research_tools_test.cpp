// The research operations plane: the run checks and tool names of its entry,
// the market-data paragraph of a turn's instructions, and activation
// requests against a real account repository with the candidate checks and
// the pending review as doubles.

#include "kestrova/runtime/research/research_tools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../conversation/conversation_testing.hpp"
#include "../profiles/runtime_testing.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/storage/project_git.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/research/research_data.hpp"
#include "kestrova/runtime/research/research_requests.hpp"
#include "kestrova/runtime/turn/continuation_run.hpp"
#include "kestrova/runtime/turn/execute.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using profiles_testing::put_file;

class ResearchPlane : public conversation_testing::ConversationTest {
 protected:
  ResearchPlane() { reopen(); }
  ~ResearchPlane() override {
    settle();
    runtime.reset();
  }

  // The runtime again (a new epoch), with the plane's doubles and a git.
  void reopen(bool with_context = true) {
    settle();
    ProfileConfig with_git = config();
    with_git.private_git_path = "/usr/bin/git";
    RuntimeFunctions table = functions();
    table.run_candidate_checks = [this](std::shared_ptr<ProfileRuntime>, fs::path,
                                        fs::path) -> base::Awaitable<BuildResult<fs::path>> {
      ++checks;
      co_await runtime_testing::sleep_for(std::chrono::milliseconds(20));
      co_return scratch.path() / "builds" / "build-2";
    };
    table.pending_source_for = [](ProfileRuntime&, const AgentCallContext&)
        -> TextResult<std::optional<fs::path>> { return std::optional<fs::path>(); };
    table.load_work_for_run = [this](ProfileRuntime&, std::string_view) -> TextResult<json> { return work_record; };
    if (!with_work) table.load_work_for_run = nullptr;
    table.research_tool_call = tool_call;
    runtime.reset();
    auto opened = ProfileRuntime::open(with_git, ProviderCatalog{std::vector<json>{}, std::nullopt, false}, table);
    ASSERT_TRUE(opened) << opened.error();
    runtime = *opened;
    if (with_context) {
      runtime->set_launch_context(
          std::make_shared<codex::LaunchContext>(codex::LaunchContext{loop.executor(), &workers}));
    }
  }

  // Waits until every task of the runtime's list has ended.
  void settle() {
    if (!runtime) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      bool running = false;
      {
        auto gate = runtime->execution_gate().lock();
        for (const auto& task : gate.tasks()) running = running || !task.is_finished();
      }
      if (!running || std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  TextResult<json> call(const core::Run& of, const json& request) {
    return research_tools::call(runtime, of.id, request);
  }
  std::string error_of(const core::Run& of, const json& request) {
    auto answer = call(of, request);
    return answer ? "answered " + answer->dump() : answer.error();
  }

  // A research project: "research/source" active, committed as the account
  // baseline, and a candidate commit on top of it.
  void lay_out() {
    research = core::storage_paths::research_dir(runtime->config().profile_dir);
    put_file(research / "source" / "a.txt", "baseline");
    put_file(research / "state" / "active.json", json{{"build", "b1"}}.dump());
    auto repository = runtime->managed_git();
    ASSERT_TRUE(repository) << repository.error();
    baseline = conversation_testing::ok(core::project_repository::commit_snapshot(*repository, research / "source", std::nullopt,
                                                            "refs/heads/account"));
    put_file(scratch.path() / "next" / "a.txt", "candidate");
    commit = conversation_testing::ok(core::project_repository::commit_snapshot(*repository, scratch.path() / "next", baseline, "refs/heads/next"));
  }
  json activation(std::string id) { return {{"name", "activate_research"}, {"arguments", {{"request_id", id}, {"commit", commit}, {"baseline", baseline}}}}; }
  fs::path status_file(const json& status) { return fs::path(status["directory"].get<std::string>()) / "status.json"; }
  bool retained(const std::string& id) {
    auto repository = runtime->managed_git();
    return repository && core::project_git::rev_parse_verify(*repository, "refs/retained/" + id).has_value();
  }

  profiles_testing::TempDir scratch;
  runtime_testing::Loop loop;
  base::WorkerPool workers{2};
  std::atomic<int> checks{0};
  bool with_work = true;
  decltype(RuntimeFunctions::research_tool_call) tool_call;
  json work_record = json::object();
  fs::path research;
  std::string baseline, commit;
};

TEST_F(ResearchPlane, AStoppedRunRefusesEveryToolAndTheNameDecidesTheRest) {
  const core::Run succeeded = running(), failed = running(), cancelling = running();
  finish(succeeded, core::RunStatus::succeeded);
  finish(failed, core::RunStatus::failed);
  store([&](core::Store& s) { conversation_testing::ok(core::request_cancel_run(s, cancelling.id)); });
  for (const core::Run& stopped : {succeeded, failed, cancelling}) {
    for (const json& request : {json{{"name", "data_catalog"}}, json{{"name", "prepare_research"}},
                                json{{"name", "activate_research"}}, json{{"name", "other"}}, json("x")}) {
      EXPECT_EQ(error_of(stopped, request), research_tools::kRunStopped) << request.dump();
    }
  }
  core::Run unknown = running();
  unknown.id = "no-such-run";
  EXPECT_EQ(error_of(unknown, json{{"name", "data_catalog"}}), "执行记录不存在");

  const core::Run queued_run = queued(request(std::nullopt));
  for (const core::Run& live : {running(), queued_run}) {
    for (const json& request : {json::object(), json{{"name", 7}}, json{{"name", "Data_Catalog"}},
                                json{{"name", "prepare"}}, json("data_catalog"), json::array({"data_catalog"})}) {
      EXPECT_EQ(error_of(live, request), "未知研究工具") << request.dump();
    }
  }
}

TEST_F(ResearchPlane, TheCatalogOfAGuestAndAnUnfilledWorkEntryAnswerTheirTexts) {
  // No data service in the slot (a guest runtime): no paragraph either.
  runtime->set_research_data(nullptr);
  const core::Run run = running();
  EXPECT_EQ(error_of(run, json{{"name", "data_catalog"}}), research_tools::kNoDataService);
  EXPECT_EQ(error_of(run, json{{"name", "data_catalog"}, {"arguments", {{"query", "x"}}}}),
            research_tools::kNoDataService);
  EXPECT_EQ(research_data::prompt_section(*runtime), "");

  work_record = json{{"project", 5}, {"results", "/r"}, {"base_commit", "c"}};
  EXPECT_EQ(error_of(run, json{{"name", "prepare_research"}}), research_tools::kInvalidProjectPath);
  with_work = false;
  reopen();
  EXPECT_EQ(error_of(running(), json{{"name", "prepare_research"}}), kLoadWorkMissing);
}

TEST_F(ResearchPlane, TheMarketDataParagraphReachesTheInstructionsOfAnAccountRuntimeOnly) {
  EXPECT_EQ(research_data::kPromptSection.size(), 245u);
  EXPECT_TRUE(research_data::kPromptSection.starts_with("\n需要本地行情时使用 data_catalog"));
  const core::Run run = running();
  runtime->set_research_data(admission);
  auto account = execute::developer_instructions(*runtime, run);
  ASSERT_TRUE(account) << account.error();
  EXPECT_NE(account->find(std::string(research_data::kPromptSection) + "\n当前执行身份"), std::string::npos) << *account;

  runtime->set_research_data(nullptr);
  auto guest = execute::developer_instructions(*runtime, run);
  ASSERT_TRUE(guest) << guest.error();
  EXPECT_EQ(guest->find("data_catalog"), std::string::npos);

  // A table without the entry ends the instructions with its text.
  runtime.reset();
  auto opened = ProfileRuntime::open(config(), ProviderCatalog{std::vector<json>{}, std::nullopt, false},
                                     [this] {
                                       RuntimeFunctions table = functions();
                                       table.research_prompt_section = nullptr;
                                       return table;
                                     }());
  ASSERT_TRUE(opened) << opened.error();
  runtime = *opened;
  auto unfilled = execute::developer_instructions(*runtime, run);
  ASSERT_FALSE(unfilled);
  EXPECT_EQ(unfilled.error(), kResearchPromptMissing);
}

TEST_F(ResearchPlane, TheEndpointsResearchCallsRunTheEntryOnTheWorkersAndWithoutItAnswerItsText) {
  const core::Run run = running();
  auto unfilled = loop.run(continuation::research_on_workers(runtime, workers, run.id, json{{"name", "data_catalog"}}));
  ASSERT_FALSE(unfilled);
  EXPECT_EQ(unfilled.error(), kNoAccountProject);

  std::thread::id ran_on;
  tool_call = [&](std::shared_ptr<ProfileRuntime> rt, std::string_view run_id, const json& research) -> TextResult<json> {
    ran_on = std::this_thread::get_id();
    return research_tools::call(std::move(rt), run_id, research);
  };
  reopen();
  const core::Run live = running();
  auto answered = loop.run(continuation::research_on_workers(runtime, workers, live.id, json{{"name", "nope"}}));
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), "未知研究工具");
  EXPECT_NE(ran_on, std::thread::id());
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST_F(ResearchPlane, ANewActivationRequestIsCheckedRecordedAndAnsweredFromItsRecordLater) {
  lay_out();
  const core::Run run = running();
  EXPECT_EQ(error_of(run, {{"name", "activate_research"}, {"arguments", {{"request_id", "r-1"}}}}),
            research_activation::kCommitRequired);
  EXPECT_EQ(error_of(run, {{"name", "activate_research"}, {"arguments", {{"request_id", 5}}}}),
            research_activation::kMissingRequestId);
  EXPECT_EQ(error_of(run, {{"name", "activate_research"}}), research_activation::kMissingRequestId);
  EXPECT_EQ(error_of(run, {{"name", "activate_research"}, {"arguments", {{"request_id", "r-1"}, {"commit", commit}}}}),
            research_activation::kBaselineRequired);
  EXPECT_EQ(error_of(run, {{"name", "activate_research"},
                           {"arguments", {{"request_id", "r-1"}, {"commit", "abc"}, {"baseline", baseline}}}}),
            "工程提交身份无效");

  auto first = call(run, activation("r-1"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["state"], "checking");
  EXPECT_EQ((*first)["epoch"], runtime->instance_id());
  EXPECT_EQ((*first)["request_id"], "r-1");
  EXPECT_EQ((*first)["commit"], commit);
  EXPECT_EQ((*first)["baseline"], baseline);
  EXPECT_EQ(json::parse(profiles_testing::read_file(status_file(*first))), *first);
  EXPECT_TRUE(retained(commit));

  // Asked again while the check runs or after it ended: the record, one check.
  auto again = call(run, activation("r-1"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["directory"], (*first)["directory"]);
  EXPECT_NE((*again)["state"], "failed") << again->dump();
  settle();
  EXPECT_EQ(checks.load(), 1);
  auto queried = call(run, {{"name", "activate_research"}, {"arguments", {{"request_id", "r-1"}}}});
  ASSERT_TRUE(queried) << queried.error();
  EXPECT_EQ((*queried)["state"], "waiting") << queried->dump();
  EXPECT_EQ(*queried, json::parse(profiles_testing::read_file(status_file(*first))));

  json other = activation("r-1");
  other["arguments"]["commit"] = baseline;
  EXPECT_EQ(error_of(run, other), research_activation::kOtherVersion);
  EXPECT_EQ(checks.load(), 1);
}

TEST_F(ResearchPlane, ARequestLeftCheckingByAnEarlierRuntimeFailsWithTheRestartText) {
  lay_out();
  // The check never gets to run: the runtime is replaced first.
  const core::Run run = running();
  auto made = call(run, activation("r-restart"));
  ASSERT_TRUE(made) << made.error();
  const fs::path status = status_file(*made);
  settle();
  json left = json::parse(profiles_testing::read_file(status));
  left["state"] = "checking";
  put_file(status, left.dump());
  reopen();
  auto answered = call(running(), {{"name", "activate_research"}, {"arguments", {{"request_id", "r-restart"}}}});
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ((*answered)["state"], "failed");
  EXPECT_EQ((*answered)["error"], research_activation::kRestarted);
  EXPECT_EQ(json::parse(profiles_testing::read_file(status)), *answered);
}

TEST_F(ResearchPlane, ACandidateMustExistAsGivenAndDescendFromTheCurrentBaseline) {
  lay_out();
  const core::Run run = running();
  std::string upper = commit;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  json shouted = activation("r-upper");
  shouted["arguments"]["commit"] = upper;
  ASSERT_NE(upper, commit);
  EXPECT_EQ(error_of(run, shouted), research_activation::kNoSuchCandidate);

  // The account moved on: the baseline the candidate names is an older one.
  auto repository = runtime->managed_git();
  ASSERT_TRUE(repository);
  put_file(research / "source" / "b.txt", "more");
  const std::string newer = conversation_testing::ok(core::project_repository::commit_snapshot(*repository, research / "source", baseline,
                                                                         "refs/heads/account"));
  EXPECT_EQ(error_of(run, activation("r-old")), research_activation::kBaselineNotCurrent);

  // A candidate beside the baseline, not on top of it.
  put_file(scratch.path() / "apart" / "a.txt", "apart");
  commit = conversation_testing::ok(core::project_repository::commit_snapshot(*repository, scratch.path() / "apart", std::nullopt, "refs/heads/apart"));
  baseline = newer;
  EXPECT_EQ(error_of(run, activation("r-apart")), research_activation::kBaselineNotAncestor);
  EXPECT_FALSE(retained(commit));
  EXPECT_EQ(checks.load(), 0);
}

TEST_F(ResearchPlane, AFailureAfterTheCandidateIsRetainedLeavesNoStatusAndTheRequestIsNewAgain) {
  lay_out();
  reopen(/*with_context=*/false);
  const core::Run run = running();
  EXPECT_EQ(error_of(run, activation("r-again")), research_activation::kNoTaskRuntime);
  EXPECT_TRUE(retained(commit));
  const fs::path operations = research / "pending" / "operations";
  for (const auto& entry : fs::directory_iterator(operations)) {
    if (entry.is_directory()) {
      EXPECT_FALSE(fs::exists(entry.path() / "status.json")) << entry.path();
    }
  }
  reopen();
  auto made = call(running(), activation("r-again"));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ((*made)["state"], "checking");
  settle();
  EXPECT_EQ(checks.load(), 1);
}

TEST_F(ResearchPlane, TwoRequestsAtOnceAreHandledOneAfterTheOther) {
  lay_out();
  const core::Run run = running();
  for (int round = 0; round < 3; ++round) {
    const std::string id = "r-both-" + std::to_string(round);
    TextResult<json> a, b;
    std::thread first([&] { a = call(run, activation(id)); });
    std::thread second([&] { b = call(run, activation(id)); });
    first.join();
    second.join();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ((*a)["directory"], (*b)["directory"]);
    settle();
    EXPECT_EQ(checks.load(), round + 1);
  }
}

}  // namespace
}  // namespace kestrova::runtime
