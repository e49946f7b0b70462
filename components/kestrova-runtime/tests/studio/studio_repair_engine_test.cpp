// The road of one repair on the real engine: the repair submission queues a
// run in a new repair thread and starts its turn, and the scripted provider
// receives the repair text with the turn's instructions.

#include <gtest/gtest.h>

#include "../research/research_project_testing.hpp"
#include "../turn/real_turn_testing.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/submissions.hpp"
#include "kestrova/runtime/conversation/followups.hpp"
#include "kestrova/runtime/conversation/submission.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/runtime/studio/studio_repair.hpp"
#include "kestrova/runtime/studio/studio_repair_send.hpp"
#include "kestrova/runtime/turn/queued_turn.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;

// Swaps the table entries a repair submission passes through for the runtime's own functions, so
// that one send goes on to a started turn and ends at the scripted provider. The test then works
// backwards from what is stored: the request id gives the run, the run's status tells when the
// turn is over, and the provider's recorded requests show what text the turn carried.
class StudioRepairEngine : public real_turn_testing::RealTurnTest {
 protected:
  void SetUp() override {
    // The skip returns before anything is reopened, and a skip in SetUp also keeps the test body
    // from running.
    if (!fs::exists(test_support::real_engine_binary())) GTEST_SKIP() << "the engine is not installed";
    reopen(
        [&](RuntimeFunctions& table) {
          table.check_can_send = followups::check_can_send;
          table.redact_secrets = [](ProfileRuntime& rt, std::string_view text) {
            return models::redact_secrets(rt, text);
          };
          table.resolve_profile = [](ProfileRuntime& rt, const core::ComposerRequest& request) {
            return submission::resolve_profile(rt, request);
          };
          table.run_queued_turn = execute::queued_turn_entry(loop_.executor());
        },
        [](ProfileConfig& config) { config.private_git_path = "/usr/bin/git"; });
    // The project comes after the reopen because it is laid out through the reopened runtime, with
    // its git path already set.
    research_testing::lay_out_project(*runtime);
  }
};

TEST_F(StudioRepairEngine, ARepairRunsInANewRepairThreadAndTheProviderSeesTheRepairText) {
  // The answer is scripted before the send, since the turn starts by itself once the repair is
  // queued.
  provider_.push(real_turn_testing::answer("已修复研究页面。"));
  ASSERT_TRUE(studio_repair::open_failure(*runtime, "rev-engine", "fixture1", "页面构建失败：缺少模块"));
  auto failure = studio_repair::read_page_failure(*runtime);
  // Two layers are checked: the outer one says the read worked, the inner one that a record
  // exists. Both must hold before the id is taken.
  ASSERT_TRUE(failure && *failure);
  const std::string id = base::new_uuid_v4();
  auto notice = studio_repair_send::send_repair(*runtime, (*failure)->id, id, std::nullopt);
  ASSERT_TRUE(notice) << notice.error();
  ASSERT_TRUE(notice->thread_id);
  const core::Thread thread = store([&](core::Store& s) {
    return conversation_testing::ok(core::load_thread(s.connection(), *notice->thread_id));
  });
  EXPECT_EQ(thread.title, "修复研究页面");
  EXPECT_EQ(thread.workspace_id, "workspace-default");

  const core::Run queued = store([&](core::Store& s) {
    return *conversation_testing::ok(core::run_for_request(s.connection(), id));
  });
  // The turn ends on its own time, so the test polls. Any status other than queued or running ends
  // the wait, so a failed run is reported below with its error instead of as a timeout.
  ASSERT_TRUE(runtime_testing::eventually([&] {
    const auto status = stored_run(queued.id).status;
    return status != core::RunStatus::queued && status != core::RunStatus::running;
  }));
  const core::Run ended = stored_run(queued.id);
  EXPECT_EQ(ended.status, core::RunStatus::succeeded) << ended.error.value_or("");
  // The turn's request to the provider (others may come, such as a title).
  std::string body;
  // The fixed page prompt picks the turn's request out of the others; if several match, the last
  // one is kept.
  for (const auto& request : provider_.requests()) {
    const std::string text = real_turn_testing::body_text(request.body);
    if (text.find(studio_repair_send::kPagePrompt) != std::string::npos) body = text;
  }
  ASSERT_FALSE(body.empty()) << provider_.requests().size() << " requests, none with the repair prompt";
  // The prompt alone would only prove that the submission arrived. The intro and the diagnostic
  // belong to the repair context, so finding them shows that the context was added to the turn.
  EXPECT_NE(body.find(studio_repair::kRepairIntro), std::string::npos) << body;
  EXPECT_NE(body.find("页面构建失败：缺少模块"), std::string::npos);
}

}  // namespace
}  // namespace kestrova::runtime
