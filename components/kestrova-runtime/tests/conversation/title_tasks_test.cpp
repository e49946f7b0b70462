// Conversation titles against a scripted provider on 127.0.0.1: the request
// each protocol sends, the answers that give a title, and every way the
// title ends "failed".

#include "kestrova/runtime/conversation/title_tasks.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "../profiles/runtime_testing.hpp"
#include "conversation_testing.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/test_support/scripted_upstream.hpp"

namespace kestrova::runtime {
namespace {

using conversation_testing::ok;
using test_support::ScriptedUpstream;
using test_support::UpstreamScript;
using test_support::UpstreamStep;

constexpr std::string_view kTitleKey = "sk-title-key";

UpstreamScript title_json_reply(std::string body, unsigned status = 200) {
  UpstreamScript script;
  script.status = status;
  script.headers = {{"content-type", "application/json"}};
  script.body = {UpstreamStep::send(std::move(body))};
  return script;
}

std::string title_responses_reply(std::string_view text) {
  return R"({"output":[{"type":"message","content":[{"type":"output_text","text":")" + std::string(text) +
         R"("}]}]})";
}

// A reply body of exactly `size` bytes.
std::string title_padded_reply(std::size_t size) {
  const std::string head = R"({"output":[],"pad":")";
  return head + std::string(size - head.size() - 2, 'x') + R"("})";
}

class TitleTest : public conversation_testing::ConversationTest {
 protected:
  TitleTest() {
    ProfileConfig settings = config("m-title");
    settings.startup_model->base_url = upstream.base_url();
    settings.startup_model->api_key = std::string(kTitleKey);
    open(std::move(settings));
    runtime->set_launch_context(
        std::make_shared<codex::LaunchContext>(codex::LaunchContext{loop.executor(), &workers}));
    thread_titles::set_title_timeout(std::chrono::seconds(5));
  }
  ~TitleTest() override { runtime.reset(); }

  // A saved configuration of the scripted provider, selected by a new run.
  core::Run run_with_config(core::ModelConfig model) {
    model.id = "config-" + base::new_uuid_v4();
    model.version = base::new_uuid_v4();
    const std::vector<core::model_catalog::ModelEntry> entries = {{model, std::nullopt}};
    store([&](core::Store& s) { ok(core::model_catalog::save_model_version_entry(s, entries, std::nullopt)); });
    core::ComposerRequest r = request(std::nullopt, "比较两只基金");
    r.selection = core::ModelSelection{model.id, model.version, std::nullopt, false};
    return queued(r);
  }
  core::ModelConfig chat_config() {
    core::ModelConfig model;
    model.name = "聊天";
    model.preset = "custom";
    model.protocol = core::ModelProtocol::chat_completions;
    model.base_url = upstream.base_url() + "//";
    model.model = "m-chat";
    model.efforts = {"low", "none", "high"};
    model.default_effort = "high";
    return model;
  }

  std::string state_of(const core::Run& run) {
    return text("SELECT title_state FROM threads WHERE id=?1", run.thread_id);
  }
  std::string title_of(const core::Run& run) {
    return text("SELECT coalesce(title,'') FROM threads WHERE id=?1", run.thread_id);
  }
  // The thread's title state once its task has ended.
  std::string settled(const core::Run& run) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (state_of(run) == "generating" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return state_of(run);
  }

  ScriptedUpstream upstream;
  runtime_testing::Loop loop;
  base::WorkerPool workers{2};
};

TEST_F(TitleTest, AResponsesRequestIsExactAndItsMessageItemsJoin) {
  upstream.push(title_json_reply(R"({"output":[{"type":"message","content":[{"text":"A"}]},)"
                           R"({"type":"reasoning","content":[{"text":"x"}]},)"
                           R"({"type":"message","content":[{"text":"B"}]}]})"));
  const core::Run run = queued(request(std::nullopt, "研究一下"));
  thread_titles::generate_title(runtime, run);
  EXPECT_EQ(settled(run), "generated");
  EXPECT_EQ(title_of(run), "AB");

  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/responses");
  EXPECT_EQ(requests[0].body,
            R"({"input":"{\"assistant\":\"\",\"user\":\"研究一下\"}","instructions":")" +
                std::string(thread_titles::kTitleInstruction) +
                R"(","max_output_tokens":2048,"model":"m-title","reasoning":{"effort":"high"},"store":false,)"
                R"("stream":false})");
  EXPECT_EQ(requests[0].headers.find("authorization")->second, "Bearer sk-title-key");
  EXPECT_EQ(std::string(thread_titles::kTitleInstruction).size(), 296u);

  // The thread is titled once: the next run claims nothing.
  finish(run, core::RunStatus::succeeded);
  const core::Run second = queued(request(run.thread_id, "再问"));
  thread_titles::generate_title(runtime, second);
  EXPECT_EQ(state_of(second), "generated");
  EXPECT_EQ(upstream.requests().size(), 1u);
}

TEST_F(TitleTest, AChatCompletionsRequestIsExactWithItsLowestEffort) {
  upstream.push(title_json_reply(R"({"choices":[{"message":{"content":"  “基金比较”  "}}]})"));
  const core::Run run = run_with_config(chat_config());
  store([&](core::Store& s) {
    ok(s.connection().execute("UPDATE messages SET content=?2 WHERE run_id=?1 AND role='assistant'", run.id,
                              std::string(4100, 'a')));
  });
  thread_titles::generate_title(runtime, run);
  EXPECT_EQ(settled(run), "generated");
  EXPECT_EQ(title_of(run), "基金比较");

  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].body, R"({"max_tokens":2048,"messages":[{"content":")" +
                                  std::string(thread_titles::kTitleInstruction) +
                                  R"(","role":"system"},{"content":"{\"assistant\":\")" + std::string(4000, 'a') +
                                  R"(\",\"user\":\"比较两只基金\"}","role":"user"}],"model":"m-chat",)"
                                  R"("reasoning_effort":"none","stream":false})");
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
}

TEST_F(TitleTest, FailuresLeaveTheTitleAndMarkItFailed) {
  UpstreamScript redirect = title_json_reply(title_responses_reply("不该采用"), 302);
  redirect.headers.emplace_back("location", upstream.base_url() + "/responses");
  UpstreamScript stalled;
  stalled.silent = true;
  struct Case {
    std::string name;
    UpstreamScript script;
  };
  const std::vector<Case> cases = {
      {"redirect", redirect},
      {"status", title_json_reply(title_responses_reply("不该采用"), 500)},
      {"too long", title_json_reply(title_padded_reply(131073))},
      {"echoed key", title_json_reply(title_responses_reply("标题 sk-title-key"))},
      {"too many characters", title_json_reply(title_responses_reply(std::string(41, 'a')))},
      {"only quotes", title_json_reply(title_responses_reply(R"(\"\")"))},
      {"not json", title_json_reply("<html>")},
      {"stalled", stalled},
  };
  ASSERT_EQ(cases[2].script.body[0].bytes.size(), 131073u);
  thread_titles::set_title_timeout(std::chrono::milliseconds(400));
  std::size_t expected_requests = 0;
  for (const auto& c : cases) {
    upstream.push(c.script);
    const core::Run run = queued(request(std::nullopt));
    const std::string title_before = title_of(run);
    const auto started = std::chrono::steady_clock::now();
    thread_titles::generate_title(runtime, run);
    EXPECT_EQ(settled(run), "failed") << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
    EXPECT_EQ(title_of(run), title_before) << c.name;
    EXPECT_EQ(upstream.requests().size(), ++expected_requests) << c.name << ": the redirect is not followed";
  }
}

TEST_F(TitleTest, TwoConcurrentCallsMakeOneRequest) {
  upstream.push(title_json_reply(title_responses_reply("一次")));
  const core::Run run = queued(request(std::nullopt));
  std::thread other([&] { thread_titles::generate_title(runtime, run); });
  thread_titles::generate_title(runtime, run);
  other.join();
  EXPECT_EQ(settled(run), "generated");
  EXPECT_EQ(upstream.requests().size(), 1u);
}

TEST_F(TitleTest, ClosingBetweenClaimAndSpawnFailsWithoutARequest) {
  const core::Run run = queued(request(std::nullopt));
  std::unique_lock list(runtime->slots().title_mutex);
  std::thread caller([&] { thread_titles::generate_title(runtime, run); });
  while (state_of(run) != "generating") std::this_thread::sleep_for(std::chrono::milliseconds(2));
  runtime->set_closing();
  list.unlock();
  caller.join();
  EXPECT_EQ(state_of(run), "failed");
  EXPECT_TRUE(runtime->slots().title_tasks.empty());
  EXPECT_TRUE(upstream.requests().empty());
}

TEST_F(TitleTest, NoClaimNoRequest) {
  // A manual title, a run that has ended, a hosted configuration for the guest.
  const core::Run manual = queued(request(std::nullopt));
  store([&](core::Store& s) {
    ok(s.connection().execute("UPDATE threads SET title='我的标题',title_state='manual' WHERE id=?1",
                              manual.thread_id));
  });
  thread_titles::generate_title(runtime, manual);
  EXPECT_EQ(state_of(manual), "manual");
  EXPECT_EQ(title_of(manual), "我的标题");

  const core::Run ended = queued(request(std::nullopt));
  finish(ended, core::RunStatus::cancelled);
  thread_titles::generate_title(runtime, ended);
  EXPECT_EQ(state_of(ended), "pending");

  core::ModelConfig hosted = chat_config();
  hosted.preset = "kestrova";
  const core::Run guest = run_with_config(hosted);
  thread_titles::generate_title(runtime, guest);
  EXPECT_EQ(settled(guest), "failed");
  EXPECT_TRUE(upstream.requests().empty());
}

TEST(TitleEffort, TheLowestEffortOfAModel) {
  using thread_titles::lowest_effort;
  EXPECT_EQ(lowest_effort({}), std::nullopt);
  EXPECT_EQ(lowest_effort({"low", "high"}), "low");
  EXPECT_EQ(lowest_effort({"high", "off", "none"}), "off");
  EXPECT_EQ(lowest_effort({"minimal", "disabled"}), "disabled");
}

}  // namespace
}  // namespace kestrova::runtime
