// The research service's slot and the road of research_execution::execute
// around a service of the test's own, and the account's project repository.

#include "kestrova/runtime/research/research_service.hpp"

#include <gtest/gtest.h>

#include "../profiles/runtime_testing.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/runtime/research/research_execution.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace runtime_testing;

// Answers every operation with what it was asked; `on_exited` decides what
// the liveness question answers.
class EchoService final : public ResearchService {
 public:
  std::expected<json, std::string> execute(std::string_view operation, const json& args) override {
    return json{{"operation", operation}, {"args", args}};
  }
  void shut_down() override { ++shut_downs; }
  core::TextResult<bool> exited() override { return on_exited ? on_exited() : core::TextResult<bool>(false); }

  std::function<core::TextResult<bool>()> on_exited;
  int shut_downs = 0;
};

class ResearchSlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = ProfileRuntime::open(config(), provider_list(), doubles.table(loop));
    ASSERT_TRUE(opened) << opened.error();
    runtime = *opened;
    ResearchService::install(*runtime, service);
  }
  virtual ProfileConfig config() { return account_config(dir.path()); }

  profiles_testing::TempDir dir;
  Loop loop;
  Doubles doubles;
  std::shared_ptr<ProfileRuntime> runtime;
  std::shared_ptr<EchoService> service = std::make_shared<EchoService>();
};

TEST_F(ResearchSlotTest, ALiveServiceIsAskedAsItIsAndAVanishedOneAnswersNotRunning) {
  const json args = {{"_execution", "the caller's"}, {"n", 1}};
  EXPECT_EQ(research_execution::execute(*runtime, "content", args), (json{{"operation", "content"}, {"args", args}}));

  // Stopped by another thread between the start and the request.
  service->on_exited = [&]() -> core::TextResult<bool> {
    ResearchService::install(*runtime, nullptr);
    return false;
  };
  EXPECT_EQ(research_execution::execute(*runtime, "content", args).error(), research_execution::kNotRunning);

  // A liveness question that fails answers the system's text; the service stays.
  ResearchService::install(*runtime, service);
  service->on_exited = [] { return core::TextResult<bool>(std::unexpected(std::string("没有这个进程"))); };
  EXPECT_EQ(research_execution::execute(*runtime, "list", nullptr).error(), "没有这个进程");
  EXPECT_EQ(ResearchService::running(*runtime), service);

  // An ended one is taken out and shut down; without an active source no
  // other starts.
  service->on_exited = [] { return core::TextResult<bool>(true); };
  EXPECT_EQ(research_execution::execute(*runtime, "list", nullptr).error(), kResearchNotReady);
  EXPECT_EQ(service->shut_downs, 1);
  EXPECT_EQ(ResearchService::state(*runtime), ResearchService::State::stopped);
}

TEST_F(ResearchSlotTest, ManagedGitMakesTheBareRepositoryOnTheAccountBranchOnce) {
  // Without a configured git nothing is touched.
  const fs::path research = dir.path() / "profile" / "research";
  EXPECT_EQ(runtime->managed_git().error(), kNoManagedGit);
  EXPECT_FALSE(fs::exists(research));

  ProfileConfig with_git = account_config(dir.path(), "git");
  with_git.private_git_path = "/usr/bin/git";
  auto opened = ProfileRuntime::open(with_git, provider_list(), doubles.table(loop));
  ASSERT_TRUE(opened) << opened.error();
  // Gone since the runtime opened: made again.
  const fs::path repository = dir.path() / "git" / "research" / "repository.git";
  fs::remove_all(repository);
  auto first = (*opened)->managed_git();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->repository, repository);
  EXPECT_EQ(core::project_git::run_in_repository(*first, {"symbolic-ref", "HEAD"}), "refs/heads/account");
  ASSERT_TRUE(core::project_git::run_in_repository(*first, {"config", "kestrova.test", "kept"}));
  auto again = (*opened)->managed_git();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(core::project_git::run_in_repository(*again, {"config", "kestrova.test"}), "kept");
}

}  // namespace
}  // namespace kestrova::runtime
