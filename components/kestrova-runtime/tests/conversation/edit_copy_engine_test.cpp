// Editing the last message and copying a conversation on the real engine: a
// finished turn binds its thread, then the edit forks and rolls back the
// engine thread and queues a replacement the provider sees without the old
// message, and copies get engine threads and folders of their own.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>

#include "../turn/real_turn_testing.hpp"
#include "kestrova/core/run_continuation.hpp"
#include "kestrova/core/thread_edits.hpp"
#include "kestrova/runtime/conversation/edit_last.hpp"
#include "kestrova/runtime/conversation/thread_forks.hpp"
#include "kestrova/runtime/turn/queued_turn.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;

class EditCopyEngine : public real_turn_testing::RealTurnTest {
 protected:
  // A thread whose one run the real engine answered.
  core::Run answered(const std::string& prompt, const std::string& reply) {
    provider_.push(real_turn_testing::answer(reply));
    core::Run run = queued(request(std::nullopt, prompt));
    loop_.run(execute::run_queued_turn(runtime, run));
    const core::Run ended = stored_run(run.id);
    EXPECT_EQ(ended.status, core::RunStatus::succeeded) << ended.error.value_or("");
    return ended;
  }
  core::EngineBinding binding_of(const std::string& thread) {
    auto bound = store([&](core::Store& s) { return conversation_testing::ok(core::engine_binding(s.connection(), thread)); });
    EXPECT_TRUE(bound);
    return bound.value_or(core::EngineBinding{});
  }
  TextResult<core::Run> edit(core::EditRequest request) {
    return loop_.run(edit_last::edit_last(runtime, std::move(request)));
  }
  TextResult<core::Thread> copy(const std::string& thread) {
    return loop_.run(thread_forks::copy_thread(runtime, thread));
  }
  // The model requests since the first `before`, but for the engine's own
  // memory consolidation, which it may run after any turn on a thread of its
  // own; each as its target and the start of its body, so that one that came
  // tells where it came from.
  std::vector<std::string> new_requests(std::size_t before) {
    const auto requests = provider_.requests();
    std::vector<std::string> found;
    for (std::size_t at = before; at < requests.size(); ++at) {
      const std::string& body = requests[at].body;
      const auto value = nlohmann::json::parse(body, nullptr, false);
      const bool consolidation = value.is_object() && value.contains("client_metadata") &&
                                 value["client_metadata"].is_object() &&
                                 value["client_metadata"].value("x-openai-subagent", "") == "memory_consolidation";
      if (!consolidation) found.push_back(requests[at].target + " " + body.substr(0, 2000));
    }
    return found;
  }
};

TEST_F(EditCopyEngine, AnEditQueuesAReplacementWithoutTheOldMessageAndRebindsTheThread) {
  const core::Run old = answered("旧问题：双均线 alpha-old", "旧回答");
  const core::EngineBinding before = binding_of(old.thread_id);
  const std::size_t requests_before = provider_.requests().size();

  const core::EditRequest request{"edit-1", old.thread_id, old.id, "新问题：布林带 beta-new"};
  auto replacement = edit(request);
  ASSERT_TRUE(replacement) << replacement.error();
  EXPECT_EQ(replacement->status, core::RunStatus::queued);
  EXPECT_EQ(replacement->prompt, "新问题：布林带 beta-new");
  EXPECT_FALSE(runtime->memory_maintenance().load());
  ASSERT_EQ(started().size(), 1U);
  EXPECT_EQ(started()[0].id, replacement->id);
  const core::EngineBinding after = binding_of(old.thread_id);
  EXPECT_NE(after.engine_thread_id, before.engine_thread_id);
  EXPECT_EQ(after.thread_id, old.thread_id);
  // The fork asked no model.
  EXPECT_EQ(new_requests(requests_before), std::vector<std::string>{});

  // A repeat answers the same run and starts nothing; other content under the id is refused.
  auto again = edit(request);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id, replacement->id);
  EXPECT_EQ(started().size(), 1U);
  core::EditRequest other = request;
  other.prompt = "另一个问题";
  EXPECT_EQ(edit(other), TextResult<core::Run>(std::unexpected(std::string("编辑请求标识已用于其他内容"))));

  // The replacement runs on the rolled-back fork: the old message is gone from the provider's view.
  provider_.push(real_turn_testing::answer("新回答"));
  loop_.run(execute::run_queued_turn(runtime, *replacement));
  EXPECT_EQ(stored_run(replacement->id).status, core::RunStatus::succeeded);
  EXPECT_EQ(stored_messages(replacement->id), std::vector<std::string>{"新回答"});
  const auto requests = provider_.requests();
  ASSERT_GT(requests.size(), requests_before);
  // The turn's own request: another request of the engine may follow it.
  std::string sent;
  for (std::size_t at = requests_before; at < requests.size() && sent.empty(); ++at) {
    std::string text = real_turn_testing::body_text(requests[at].body);
    if (text.find("beta-new") != std::string::npos) sent = std::move(text);
  }
  ASSERT_FALSE(sent.empty()) << "no request carried the edited question";
  EXPECT_EQ(sent.find("alpha-old"), std::string::npos);
  EXPECT_EQ(sent.find("旧回答"), std::string::npos);
}

TEST_F(EditCopyEngine, ARefusedEditStartsNoEngineAndLeavesTheFlagClear) {
  const core::Run old = answered("第一问", "第一答");
  const core::EngineBinding before = binding_of(old.thread_id);
  const std::size_t requests_before = provider_.requests().size();
  struct Case {
    const char* name;
    core::EditRequest request;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"not the last run", {"edit-a", old.thread_id, "run-of-nobody", "改写"}, "只能编辑当前会话最后一条用户消息"},
      {"prompt too long", {"edit-b", old.thread_id, old.id, std::string(16001, 'x')}, "内容为空、过长或包含无效字符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(edit(c.request), TextResult<core::Run>(std::unexpected(c.text)));
    EXPECT_FALSE(runtime->memory_maintenance().load());
  }
  // While closing the edit never reaches the engine either.
  runtime->set_closing();
  EXPECT_EQ(edit({"edit-c", old.thread_id, old.id, "改写"}),
            TextResult<core::Run>(std::unexpected(std::string("应用或执行环境尚未就绪，原问答未修改"))));
  EXPECT_EQ(binding_of(old.thread_id), before);
  EXPECT_TRUE(started().empty());
  EXPECT_EQ(new_requests(requests_before), std::vector<std::string>{});
}

TEST_F(EditCopyEngine, CopiesGetTheirOwnEngineThreadAndFolderAndAreNumbered) {
  const core::Run parent = answered("回测动量策略", "动量回答");
  const core::EngineBinding parent_binding = binding_of(parent.thread_id);
  const fs::path parent_dir = conversation_testing::ok(thread_forks::thread_directories(*runtime, parent.thread_id));
  std::ofstream(parent_dir / "strategy.py") << "print('动量')\n";
  const std::string parent_title =
      store([&](core::Store& s) { return conversation_testing::ok(core::load_thread(s.connection(), parent.thread_id)); }).title;

  auto first = copy(parent.thread_id);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->title, parent_title + " 副本1");
  const core::EngineBinding copied = binding_of(first->id);
  EXPECT_EQ(copied.thread_id, first->id);
  EXPECT_NE(copied.engine_thread_id, parent_binding.engine_thread_id);
  const fs::path copy_dir = conversation_testing::ok(thread_forks::thread_directories(*runtime, first->id));
  EXPECT_NE(copy_dir, parent_dir);
  std::ifstream copied_file(copy_dir / "strategy.py");
  std::string line;
  std::getline(copied_file, line);
  EXPECT_EQ(line, "print('动量')");
  EXPECT_EQ(binding_of(parent.thread_id), parent_binding);
  EXPECT_FALSE(runtime->memory_maintenance().load());

  // A copy started while another one forks is refused with the busy text.
  auto pending = boost::asio::co_spawn(loop_.executor(), thread_forks::copy_thread(runtime, parent.thread_id),
                                       boost::asio::use_future);
  for (int i = 0; i < 400 && !runtime->memory_maintenance().load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(runtime->memory_maintenance().load());
  EXPECT_EQ(copy(parent.thread_id),
            TextResult<core::Thread>(std::unexpected(std::string("正在维护本地会话或记忆，请稍后再试"))));
  auto second = pending.get();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->title, parent_title + " 副本2");
  EXPECT_FALSE(runtime->memory_maintenance().load());

  // The copy carries on in its own engine thread.
  provider_.push(real_turn_testing::answer("副本回答"));
  core::Run follow = queued(request(first->id, "继续在副本里回测"));
  loop_.run(execute::run_queued_turn(runtime, follow));
  EXPECT_EQ(stored_run(follow.id).status, core::RunStatus::succeeded) << stored_run(follow.id).error.value_or("");
  EXPECT_EQ(binding_of(first->id).engine_thread_id, copied.engine_thread_id);
}

}  // namespace
}  // namespace kestrova::runtime
