// The road of one message on the real engine: a queued run taken by its turn
// task runs through the continuation (tool endpoint, model gateway, engine)
// to a scripted provider, and the run's end is stored.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kestrova/base/base64.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/core/drafts.hpp"
#include "kestrova/core/input_attachments.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/core/submissions.hpp"
#include "kestrova/core/storage/project_session.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "../conversation/image_testing.hpp"
#include "kestrova/runtime/conversation/continuation.hpp"
#include "kestrova/runtime/conversation/submission.hpp"
#include "kestrova/runtime/studio/studio_work.hpp"
#include "kestrova/runtime/turn/queued_turn.hpp"
#include "real_turn_testing.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::UpstreamScript;

constexpr std::string_view kQueuedSecret = real_turn_testing::kTurnSecret;

UpstreamScript queued_turn_answer(const std::string& text) { return real_turn_testing::answer(text); }

std::vector<fs::path> queued_turn_files_with(const fs::path& root, std::string_view needle) {
  return real_turn_testing::files_with(root, needle);
}

class QueuedTurnEngine : public real_turn_testing::RealTurnTest {
 protected:
  // A queued run whose first request the provider refuses with a 503, its
  // turn started in the background; `done` is ready when the turn ended.
  struct RefusedTurn {
    core::Run run;
    std::future<void> done;
  };
  RefusedTurn refused_turn() {
    UpstreamScript refused;
    refused.status = 503;
    refused.headers = {{"content-type", "application/json"}};
    refused.body = {test_support::UpstreamStep::send(R"({"error":{"message":"overloaded"}})")};
    provider_.push(refused);
    RefusedTurn turn{queued(request(std::nullopt, "回测一下均线策略")), {}};
    auto finished = std::make_shared<std::promise<void>>();
    turn.done = finished->get_future();
    boost::asio::co_spawn(
        loop_.executor(),
        [this, run = turn.run, finished]() -> boost::asio::awaitable<void> {
          co_await execute::run_queued_turn(runtime, run);
          finished->set_value();
        },
        boost::asio::detached);
    return turn;
  }

  // The run's recovery entry once the failed attempt left it. The engine
  // retries the refused request itself first, for about 25 s on a quiet
  // machine: the wait allows two minutes.
  std::optional<core::RunRecovery> recovery_of(const std::string& run_id) {
    for (int i = 0; i < 2400; ++i) {
      {
        std::lock_guard lock(runtime->recovery_mutex());
        auto found = runtime->recoveries().find(run_id);
        if (found != runtime->recoveries().end()) return found->second;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
};

TEST_F(QueuedTurnEngine, AQueuedRunEndsSucceededWithItsStreamedAnswerAndLeavesNoSecretOnDisk) {
  provider_.push(queued_turn_answer("均线策略年化收益 12%。"));
  core::Run run = queued(request(std::nullopt, "回测一下均线策略"));

  loop_.run(execute::run_queued_turn(runtime, run));

  const core::Run ended = stored_run(run.id);
  EXPECT_EQ(ended.status, core::RunStatus::succeeded) << ended.error.value_or("");
  EXPECT_FALSE(ended.error);
  EXPECT_EQ(stored_messages(run.id), std::vector<std::string>{"均线策略年化收益 12%。"});
  ASSERT_FALSE(provider_.requests().empty());
  EXPECT_NE(real_turn_testing::body_text(provider_.requests()[0].body).find("回测一下均线策略"), std::string::npos);
  {
    std::lock_guard lock(runtime->recovery_mutex());
    EXPECT_TRUE(runtime->recoveries().empty());
  }
  // The key reached the provider only: no file of the profile holds it.
  EXPECT_EQ(queued_turn_files_with(config().profile_dir, kQueuedSecret), std::vector<fs::path>{});
}

// A saved model whose configuration grants image input and efforts, with no
// catalog metadata (so the engine describes it from its own catalog): the
// image the desktop accepted reaches the provider as an image, with the
// chosen effort.
TEST_F(QueuedTurnEngine, AnImageForASavedModelWithImageInputAndNoMetadataReachesTheProvider) {
  core::ModelConfig model;
  model.id = base::new_uuid_v4();
  model.version = base::new_uuid_v4();
  model.name = "看图模型";
  model.preset = "custom";
  model.base_url = provider_.base_url();
  model.model = "vision-research-1";
  model.efforts = {"low", "high"};
  model.image = true;
  const core::model_catalog::ModelEntry saved{model, std::nullopt};
  store([&](core::Store& s) { conversation_testing::ok(core::model_catalog::save_model_version_entry(s, std::span(&saved, 1), {})); });

  core::ComposerRequest sent = request(std::nullopt, "这张净值曲线说明了什么？");
  sent.selection = core::ModelSelection{model.id, model.version, "high", false};
  const std::string png = image_testing::png_of(4, 4);
  const auto staged = store([&](core::Store& s) {
    return conversation_testing::ok(
        core::add_draft_attachment(s, core::draft_key_of(sent), "净值.png", "image", "image/png", png));
  });
  sent.attachments = {staged.id};
  const auto profile = submission::resolve_profile(*runtime, sent);
  ASSERT_TRUE(profile) << profile.error();
  const core::Run run =
      store([&](core::Store& s) { return conversation_testing::ok(core::accept_submission(s, sent, *profile)); }).run;
  provider_.push(queued_turn_answer("曲线稳步上升。"));

  loop_.run(execute::run_queued_turn(runtime, run));

  const core::Run ended = stored_run(run.id);
  ASSERT_EQ(ended.status, core::RunStatus::succeeded) << ended.error.value_or("");
  // The engine's model request of the turn; the title request beside it
  // has the prompt as text only.
  json body;
  for (const auto& recorded : provider_.requests()) {
    json parsed = json::parse(recorded.body);
    if (body.is_null() && parsed["input"].is_array() && parsed.dump().find("这张净值曲线") != std::string::npos) {
      body = std::move(parsed);
    }
  }
  ASSERT_TRUE(body.is_object()) << "no model request of the engine";
  EXPECT_EQ(body["model"], "vision-research-1");
  EXPECT_EQ(body["reasoning"]["effort"], "high");
  std::vector<std::string> images;
  for (const json& item : body["input"]) {
    if (!item.is_object() || item.value("role", "") != "user" || !item["content"].is_array()) continue;
    for (const json& part : item["content"]) {
      if (part.value("type", "") == "input_image") images.push_back(part.value("image_url", ""));
    }
  }
  EXPECT_EQ(images, std::vector<std::string>{"data:image/png;base64," + base::base64_encode(png)}) << body.dump();
  EXPECT_EQ(body.dump().find("do not support image input"), std::string::npos);
}

// The research session around a turn: its start prunes the thread's session
// (the mark of a run that has ended is settled), its end clears the mark that
// a work preparation during the turn left.
TEST_F(QueuedTurnEngine, ATurnPrunesItsThreadsSessionFirstAndClearsItsActiveMarkAtTheEnd) {
  const fs::path research = core::storage_paths::research_dir(config().profile_dir);
  std::optional<core::Session> at_start;
  reopen([&](RuntimeFunctions& table) {
    table.prune_sessions_now = [&, real = table.prune_sessions_now](ProfileRuntime& rt, const core::Run& r) {
      auto pruned = real(rt, r);
      if (auto loaded = core::project_session::load_session(research, r.thread_id); loaded) at_start = *loaded;
      (void)core::project_session::begin_run(research, r.thread_id, r.id, studio_work::now_ms());
      return pruned;
    };
  });
  provider_.push(queued_turn_answer("工程已准备。"));
  core::Run run = queued(request(std::nullopt, "准备工程"));
  const std::string ended = base::new_uuid_v4();
  ASSERT_TRUE(core::project_session::write_session(core::Session{run.thread_id, {ended}, ended, 1000}, research));
  const std::uint64_t start = studio_work::now_ms();

  loop_.run(execute::run_queued_turn(runtime, run));

  EXPECT_EQ(stored_run(run.id).status, core::RunStatus::succeeded) << stored_run(run.id).error.value_or("");
  ASSERT_TRUE(at_start);
  EXPECT_FALSE(at_start->active_run) << "the ended run's mark is settled before the turn";
  EXPECT_GE(at_start->last_activity_ms, start);
  auto after = core::project_session::load_session(research, run.thread_id);
  ASSERT_TRUE(after && *after);
  EXPECT_FALSE((*after)->active_run);
  EXPECT_EQ((*after)->runs, (std::set<std::string>{ended, run.id}));
}

TEST_F(QueuedTurnEngine, AnUpstream503WaitsForRecoveryAndRetryNowResumesWithTheReconnectText) {
  auto [run, done] = refused_turn();

  // The failed attempt leaves a recovery entry on the run, due in 30 s.
  const std::optional<core::RunRecovery> entry = recovery_of(run.id);
  ASSERT_TRUE(entry) << "no recovery entry; run: " << stored_run(run.id).error.value_or("-");
  EXPECT_EQ(entry->id.size(), 36U);
  EXPECT_EQ(entry->message, "上游模型服务异常（HTTP 503）");
  EXPECT_NEAR(static_cast<double>(entry->retry_at), static_cast<double>(base::now_ms() + 30000), 5000.0);

  // An old id changes nothing; the entry's own id retries at once.
  provider_.push(queued_turn_answer("已重新连接并完成。"));
  ASSERT_TRUE(continuation::retry_now(*runtime, run.id, "00000000-0000-4000-8000-000000000000"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(runtime->recovery_mutex());
    EXPECT_TRUE(runtime->recoveries().contains(run.id));
  }
  ASSERT_TRUE(continuation::retry_now(*runtime, run.id, entry->id));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);

  const core::Run ended = stored_run(run.id);
  EXPECT_EQ(ended.status, core::RunStatus::succeeded) << ended.error.value_or("");
  EXPECT_EQ(stored_messages(run.id), std::vector<std::string>{"已重新连接并完成。"});
  const auto requests = provider_.requests();
  ASSERT_GE(requests.size(), 2U);
  EXPECT_NE(real_turn_testing::body_text(requests.back().body).find("上次模型连接暂时中断"), std::string::npos);
  std::lock_guard lock(runtime->recovery_mutex());
  EXPECT_TRUE(runtime->recoveries().empty());
}

TEST_F(QueuedTurnEngine, StoppingARunInItsRecoveryWaitEndsItCancelledWithoutAnEntry) {
  auto [run, done] = refused_turn();
  ASSERT_TRUE(recovery_of(run.id));
  ASSERT_TRUE(continuation::stop_active_run(*runtime, run.id));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(stored_run(run.id).status, core::RunStatus::cancelled);
  std::lock_guard lock(runtime->recovery_mutex());
  EXPECT_TRUE(runtime->recoveries().empty());
}

}  // namespace
}  // namespace kestrova::runtime
