// The submission protocol through the dispatcher, on runtimes whose turn
// runner records the runs it is handed (the turn itself is not run here).

#include <boost/asio/awaitable.hpp>

#include "kestrova/runtime/profiles/profiles.hpp"
#include "studio/studio_idle.hpp"
#include "studio/studio_runtime.hpp"
#include "shell/commands.hpp"
#include "shell/profile_state.hpp"
#include "shell/startup.hpp"
#include "shell/startup_sequence.hpp"
#include "shell_testing.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

namespace asio = boost::asio;

class SubmitNamespaceClient : public runtime::AccountClient {
 public:
  std::string account_namespace() const override { return "Kestrova/v3/test/account"; }
  std::shared_ptr<runtime::AccountClient> clone() const override { return std::make_shared<SubmitNamespaceClient>(); }
};

// Market data admitted, as the data service would say.
class SubmitAdmitted : public runtime::DataReadiness {
 public:
  core::TextResult<> check_ready() override { return {}; }
};

struct StartedTurns {
  std::mutex mutex;
  std::vector<std::string> runs;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return runs.size();
  }
};

class SubmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HeadlessShell& shell = desktop.make();
    auto turns = this->turns;
    auto root = folder.root / "profiles";
    shell.manage(std::make_shared<StartupSequence>(StartupSequence{[turns, root, this](AppHandle& app) -> asio::awaitable<bool> {
      runtime::ProfileConfig base;
      base.profile_dir = root;
      base.cache_dir = root / "cache";
      base.log_dir = root / "logs";
      base.temp_dir = root / "temp";
      base.startup_model = runtime::StartupModelSettings{"model-a", "http://127.0.0.1:9/v1", "medium", ""};
      auto functions = runtime_functions(desktop.runtime());
      functions.run_queued_turn = [turns](std::shared_ptr<runtime::ProfileRuntime>, core::Run run) {
        std::lock_guard lock(turns->mutex);
        turns->runs.push_back(run.id);
        return runtime::RuntimeTask(nullptr);
      };
      auto made = runtime::RuntimeProfiles::create(base, runtime::ProviderCatalog{std::string("目录"), std::nullopt, false},
                                                   functions);
      if (!made) co_return false;
      app.manage(*made);
      // The switch stops and restarts the studio.
      app.manage(studio::Studio::create(root / "program", {}));
      app.manage(std::make_shared<studio::Views>());
      auto switched = co_await profile_state::switch_profile(app, std::make_shared<SubmitNamespaceClient>(), "account-1");
      co_return switched.has_value();
    }}));
    ASSERT_TRUE(shell.start());
    ASSERT_TRUE(shell_answer(shell.invoke("startup_wait")).ok);
    profiles = shell.state<runtime::RuntimeProfiles>();
    profiles->lease()->runtime().set_research_data(std::make_shared<SubmitAdmitted>());
  }

  InvokeOutcome call(std::string name, nlohmann::json args) {
    return invoke_answer(desktop.shell(), std::move(name), std::move(args));
  }
  static nlohmann::json request(std::string id, std::string prompt) {
    return {{"request",
             {{"client_request_id", std::move(id)},
              {"workspace_id", "workspace-default"},
              {"thread_id", nullptr},
              {"topic_id", nullptr},
              {"draft_id", nullptr},
              {"prompt", std::move(prompt)},
              {"retry_of", nullptr},
              {"selection", nullptr},
              {"goal", false},
              {"attachments", nlohmann::json::array()}}}};
  }

  HostFolder folder;
  DesktopOnHeadlessShell desktop{folder};
  std::shared_ptr<StartedTurns> turns = std::make_shared<StartedTurns>();
  std::shared_ptr<runtime::RuntimeProfiles> profiles;
};

// Runtimes opened through the profiles carry no start-up model, so every
// submission here is refused before it is stored; the kinds say so.
TEST_F(SubmitTest, RefusalsSayWhetherTheRequestCanStillHaveRun) {
  const InvokeOutcome first = call("submit", request("req-1", "研究一下"));
  EXPECT_EQ(first.value, (nlohmann::json{{"kind", "rejected"}, {"message", "请先配置模型"}}));
  // Its id is abandoned now; the model check still comes first, and the kind stays.
  const InvokeOutcome again = call("submit", request("req-1", "研究一下"));
  EXPECT_EQ(again.value, first.value);
  EXPECT_EQ(call("submission", {{"requestId", "req-1"}}).value, nullptr);

  EXPECT_EQ(call("abandon_submission", {{"requestId", "req-2"}}).value, nullptr);
  EXPECT_EQ(call("abandon_submission", {{"requestId", "req-2"}}).value, nullptr);
  EXPECT_EQ(call("submit", request("req-2", "研究一下")).value["kind"], "rejected");

  // A missing request is a plain argument text, not a failure record.
  EXPECT_EQ(call("submit", nlohmann::json::object()).value,
            "invalid args `request` for command `submit`: command submit missing required key request");

  profiles->lease()->runtime().set_closing();
  const InvokeOutcome closing = call("submit", request("req-3", "研究一下"));
  EXPECT_EQ(closing.value, (nlohmann::json{{"kind", "rejected"}, {"message", "应用正在关闭，草稿已保留"}}));
  EXPECT_EQ(call("submission", {{"requestId", "req-3"}}).value, nullptr);
  EXPECT_EQ(turns->count(), 0u);
  EXPECT_EQ(settled_leases(*profiles, 0), 0u);
}

// The thread commands reach the runtime's copy, edit, model and topic
// operations; none of these calls needs the engine.
TEST_F(SubmitTest, ThreadCommandsCopyEditReadTheModelAndGroupTopics) {
  const InvokeOutcome created = call("create", {{"kind", "thread"}, {"name", ""}, {"workspaceId", "workspace-default"}});
  ASSERT_TRUE(created.ok) << created.value;
  const std::string thread = created.value;

  // A thread without runs and engine context is copied by the store alone.
  const InvokeOutcome first = call("duplicate_thread", {{"threadId", thread}});
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value["title"], "新会话 副本1");
  EXPECT_EQ(call("duplicate_thread", {{"threadId", thread}}).value["title"], "新会话 副本2");
  EXPECT_EQ(call("duplicate_thread", {{"threadId", "thread-none"}}).value, "会话不存在");

  // No run: no model, and nothing to edit.
  EXPECT_EQ(call("thread_model", {{"threadId", thread}}).value, nullptr);
  const nlohmann::json edit = {{"request",
                                {{"client_request_id", "edit-1"},
                                 {"thread_id", thread},
                                 {"run_id", "run-none"},
                                 {"prompt", "改写"}}}};
  const InvokeOutcome refused = call("edit_last", edit);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "只能编辑当前会话最后一条用户消息");
  EXPECT_FALSE(profiles->lease()->runtime().memory_maintenance().load());
  EXPECT_EQ(call("edit_last", {{"request", {{"thread_id", thread}}}}).value,
            "invalid args `request` for command `edit_last`: missing field `client_request_id`");

  // Topics: saved, threads moved in and out, deleted; an absent id is an empty one.
  EXPECT_EQ(call("save_topic", {{"id", "topic-1"}, {"name", " 动量 "}, {"threadIds", {thread}}}).value, nullptr);
  EXPECT_EQ(call("set_thread_topics", {{"threadIds", {thread}}, {"topicId", "topic-missing"}}).value,
            "主题不存在，请重新选择");
  EXPECT_EQ(call("set_thread_topics", {{"threadIds", {thread}}}).value, nullptr);
  EXPECT_EQ(call("delete_topic", {{"id", "topic-1"}}).value, nullptr);
  EXPECT_EQ(call("save_topic", {{"name", "无标识"}, {"threadIds", nlohmann::json::array()}}).value,
            "内容为空、过长或包含无效字符");
  EXPECT_EQ(profiles->lease_count(), 0u);
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
