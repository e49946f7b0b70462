// Conversation titles against a scripted provider on 127.0.0.1: the request
// each protocol sends, the answers that give a title, and every way the
// title ends "failed".

#include "kestrova/runtime/conversation/thread_titles.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "kestrova/base/ids.hpp"
#include "kestrova/runtime/gateway/account_model.hpp"
#include "kestrova/test_support/model_provider.hpp"
#include "title_testing.hpp"

namespace kestrova::runtime {
namespace {

using namespace title_testing;
using conversation_testing::ok;
using test_support::UpstreamScript;
using test_support::UpstreamStep;

// The reply has a reasoning item between two message items. Only the message texts count, and they
// join without a separator: "A" and "B" give "AB".
TEST_F(TitleTest, AResponsesRequestIsExactAndItsMessageItemsJoin) {
  upstream.push(title_json_reply(R"({"output":[{"type":"message","content":[{"text":"A"}]},)"
                           R"({"type":"reasoning","content":[{"text":"x"}]},)"
                           R"({"type":"message","content":[{"text":"B"}]}]})"));
  const core::Run run = queued(request(std::nullopt, "研究一下"));
  thread_titles::generate_title(runtime, run);
  // settled waits only while the state is "generating" and returns any other state at once. It
  // relies on generate_title having claimed the thread before it returns.
  EXPECT_EQ(settled(run), "generated");
  EXPECT_EQ(title_of(run), "AB");

  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/responses");
  // Compared byte for byte, with the members in alphabetical order. The input is itself a JSON
  // text inside a string, hence the escaped quotes, and its assistant part is empty because the
  // run has only been queued.
  EXPECT_EQ(requests[0].body,
            R"({"input":"{\"assistant\":\"\",\"user\":\"研究一下\"}","instructions":")" +
                std::string(thread_titles::kTitleInstruction) +
                R"(","max_output_tokens":2048,"model":"m-title","reasoning":{"effort":"high"},"store":false,)"
                R"("stream":false})");
  EXPECT_EQ(requests[0].headers.find("authorization")->second, "Bearer sk-title-key-00042");
  EXPECT_EQ(std::string(thread_titles::kTitleInstruction).size(), 296u);

  // The thread is titled once: the next run claims nothing.
  finish(run, core::RunStatus::succeeded);
  const core::Run second = queued(request(run.thread_id, "再问"));
  thread_titles::generate_title(runtime, second);
  // state_of is enough here: no task starts, so there is nothing to wait for. No second reply is
  // scripted either.
  EXPECT_EQ(state_of(second), "generated");
  EXPECT_EQ(upstream.requests().size(), 1u);
}

// The configuration lists "low", "none" and "high" with "high" as its default, yet the title asks
// for "none". Its base URL ends in "//", which must not show in the request's target.
TEST_F(TitleTest, AChatCompletionsRequestIsExactWithItsLowestEffort) {
  upstream.push(title_json_reply(R"({"choices":[{"message":{"content":"  “基金比较”  "}}]})"));
  const core::Run run = run_with_config(chat_config());
  // The assistant text is made 4100 characters long before the title is asked for. The body
  // expected below holds 4000 of them, so the excess is cut off and the request still goes out.
  store([&](core::Store& s) {
    ok(s.connection().execute("UPDATE messages SET content=?2 WHERE run_id=?1 AND role='assistant'", run.id,
                              std::string(4100, 'a')));
  });
  thread_titles::generate_title(runtime, run);
  EXPECT_EQ(settled(run), "generated");
  // The answer had spaces around curly quotes, and both are trimmed before the title is stored.
  EXPECT_EQ(title_of(run), "基金比较");

  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].body, R"({"max_tokens":2048,"messages":[{"content":")" +
                                  std::string(thread_titles::kTitleInstruction) +
                                  R"(","role":"system"},{"content":"{\"assistant\":\")" + std::string(4000, 'a') +
                                  R"(\",\"user\":\"比较两只基金\"}","role":"user"}],"model":"m-chat",)"
                                  R"("reasoning_effort":"none","stream":false})");
  // This configuration has no key of its own, and the start-up model's key must not be sent in its
  // place.
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
}

TEST_F(TitleTest, FailuresLeaveTheTitleAndMarkItFailed) {
  // The redirect carries a usable title and points back at the same upstream. Accepting its body
  // would change the title, and following it would add a request; the loop checks for both.
  UpstreamScript redirect = title_json_reply(title_responses_reply("不该采用"), 302);
  redirect.headers.emplace_back("location", upstream.base_url() + "/responses");
  UpstreamScript stalled;
  // A silent script gives no answer, so this case can end only through the time limit.
  stalled.silent = true;
  struct Case {
    std::string name;
    UpstreamScript script;
  };
  const std::vector<Case> cases = {
      {"redirect", redirect},
      {"status", title_json_reply(title_responses_reply("不该采用"), 500)},
      {"too long", title_json_reply(title_padded_reply(131073))},
      {"echoed key", title_json_reply(title_responses_reply("标题 sk-title-key-00042"))},
      {"too many characters", title_json_reply(title_responses_reply(std::string(41, 'a')))},
      {"only quotes", title_json_reply(title_responses_reply(R"(\"\")"))},
      {"not json", title_json_reply("<html>")},
      {"null content, no output", title_json_reply(R"({"choices":[{"message":{"content":null}}]})")},
      {"stalled", stalled},
  };
  // Makes sure the padded reply is one byte past the limit of 131072, so that it fails for its
  // length and not for a slip in the padding. The index relies on the order of the list above.
  ASSERT_EQ(cases[2].script.body[0].bytes.size(), 131073u);
  // Replaces the fixture's 5 seconds so that the stalled case ends soon. The fixture's constructor
  // sets the limit again for each test.
  thread_titles::set_title_timeout(std::chrono::milliseconds(400));
  // The upstream keeps its requests over the whole loop, so the expected number grows by one per
  // case. The stalled case counts too: its request arrives, only the answer is missing.
  std::size_t expected_requests = 0;
  for (const auto& c : cases) {
    upstream.push(c.script);
    // Each case starts a new conversation, because a thread whose title has been tried is no
    // longer pending.
    const core::Run run = queued(request(std::nullopt));
    const std::string title_before = title_of(run);
    const auto started = std::chrono::steady_clock::now();
    thread_titles::generate_title(runtime, run);
    EXPECT_EQ(settled(run), "failed") << c.name;
    // Below the 10 seconds that settled waits at most, so a task that hangs can't pass as a quick
    // failure.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
    EXPECT_EQ(title_of(run), title_before) << c.name;
    EXPECT_EQ(upstream.requests().size(), ++expected_requests) << c.name << ": the redirect is not followed";
  }
}

// The reply reader has the same rule; here it is followed through the request and the store to the
// thread's title.
TEST_F(TitleTest, ANullChoiceContentFallsBackToTheOutputItems) {
  upstream.push(title_json_reply(R"({"choices":[{"message":{"content":null}}],)"
                                 R"("output":[{"type":"message","content":[{"text":"回退标题"}]}]})"));
  const core::Run run = queued(request(std::nullopt));
  thread_titles::generate_title(runtime, run);
  EXPECT_EQ(settled(run), "generated");
  EXPECT_EQ(title_of(run), "回退标题");
}

TEST_F(TitleTest, TwoConcurrentCallsMakeOneRequest) {
  upstream.push(title_json_reply(title_responses_reply("一次")));
  const core::Run run = queued(request(std::nullopt));
  // Either thread may win the claim. The other finds the thread already claimed and returns
  // without a request, so one scripted reply is enough.
  std::thread other([&] { thread_titles::generate_title(runtime, run); });
  thread_titles::generate_title(runtime, run);
  other.join();
  EXPECT_EQ(settled(run), "generated");
  EXPECT_EQ(upstream.requests().size(), 1u);
}

TEST_F(TitleTest, ClosingBetweenClaimAndSpawnFailsWithoutARequest) {
  const core::Run run = queued(request(std::nullopt));
  // Taken before the caller starts. The call claims the thread in the store and then needs this
  // mutex to list its task, so it stops exactly between the two steps.
  std::unique_lock list(runtime->slots().title_mutex);
  // The call needs a thread of its own: made here, it would wait for the mutex that this thread
  // holds.
  std::thread caller([&] { thread_titles::generate_title(runtime, run); });
  while (state_of(run) != "generating") std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Closing is set while the mutex is still held, so the caller is bound to find the runtime
  // closing once it gets the list.
  runtime->set_closing();
  list.unlock();
  caller.join();
  // No waiting is needed: with no task started, the call itself must have written "failed" before
  // it returned. A thread left at "generating" would have nothing to end it.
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
  // A run that has ended leaves the thread "pending", not "failed", since the claim was never
  // made.
  finish(ended, core::RunStatus::cancelled);
  thread_titles::generate_title(runtime, ended);
  EXPECT_EQ(state_of(ended), "pending");

  core::ModelConfig hosted = chat_config();
  // This preset sends the title to the hosted service. No account is set on the runtime, so the
  // title ends "failed" before a request is made.
  hosted.preset = "kestrova";
  const core::Run guest = run_with_config(hosted);
  thread_titles::generate_title(runtime, guest);
  EXPECT_EQ(settled(guest), "failed");
  // Holds for all three conversations, as they share one upstream.
  EXPECT_TRUE(upstream.requests().empty());
}

// The hosted model service as the signed-in account reaches it.
class HostedAccountDouble : public account_model::HostedModelAccount {
 public:
  explicit HostedAccountDouble(std::string base) : base_(std::move(base)) {}
  // Returns the full URL for the protocol together with the sign-in header, so the caller needs no
  // base URL or key from the configuration.
  std::expected<account_model::HostedRequest, account_model::AccountError> bearer(
      core::ModelProtocol protocol) override {
    return account_model::HostedRequest{
        base_ + (protocol == core::ModelProtocol::chat_completions ? "/model/v1/chat/completions"
                                                                   : "/model/v1/responses"),
        {{"Authorization", "Bearer signed-in-token"}}};
  }
  // Puts the status into the error code: 401 gives "model_http_401".
  account_model::AccountError refusal(unsigned status) override {
    return {"model_http_" + std::to_string(status), "拒绝"};
  }

 private:
  std::string base_;
};

TEST_F(TitleTest, ASignedInAccountAsksTheHostedServiceWithAnIdempotencyKey) {
  // Set before the title is asked for; without an account the same configuration fails, as the
  // guest's does above.
  runtime->set_hosted_account(std::make_shared<HostedAccountDouble>(upstream.base_url()));
  upstream.push(title_json_reply(R"({"choices":[{"message":{"content":"托管标题"}}]})"));
  core::ModelConfig hosted = chat_config();
  hosted.preset = "kestrova";
  const core::Run run = run_with_config(hosted);
  thread_titles::generate_title(runtime, run);
  EXPECT_EQ(settled(run), "generated");
  EXPECT_EQ(title_of(run), "托管标题");
  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The upstream's base URL already ends in "/v1", and the double appends
  // "/model/v1/chat/completions" to it.
  EXPECT_EQ(requests[0].target, "/v1/model/v1/chat/completions");
  EXPECT_EQ(requests[0].headers.find("authorization")->second, "Bearer signed-in-token");
  // The double supplies only Authorization, so this header is added by the runtime. Its value is
  // new each time, so only its form is checked.
  const std::string key = requests[0].headers.find("idempotency-key")->second;
  EXPECT_TRUE(base::is_hyphenated_uuid(key)) << key;
}

TEST_F(TitleTest, ClosingTheRuntimeEndsARequestInFlight) {
  UpstreamScript stalled;
  stalled.silent = true;
  upstream.push(stalled);
  // Far longer than the 5 seconds allowed below, so a quick end can come only from closing, not
  // from the time limit.
  thread_titles::set_title_timeout(std::chrono::seconds(60));
  const core::Run run = queued(request(std::nullopt));
  thread_titles::generate_title(runtime, run);
  // Closing has to wait until the request has arrived. Earlier, it could stop the title before
  // anything was sent, which is the case tested above with the mutex.
  ASSERT_TRUE(upstream.wait_for_requests(1, std::chrono::seconds(5)));
  const auto closed = std::chrono::steady_clock::now();
  runtime->set_closing();
  EXPECT_EQ(settled(run), "failed");
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(5));
}

// The fixture model (scripts/demo's) names a conversation after the words the
// user wrote, an attached file's Markdown link by its label, not its path,
// and marks where it cut the words, at a word's end, with "…".
TEST_F(TitleTest, TheFixtureModelTitlesAConversationAfterTheUsersWords) {
  test_support::FixtureModelProvider fixture({"答复"});
  core::ModelConfig model = chat_config();
  model.protocol = core::ModelProtocol::responses;
  model.base_url = fixture.base_url();
  // The titles fit a cut at 20 characters. "prices.csv 分析这个文件的动量" is exactly 20 and stays whole,
  // with the line break turned into a space. In the last case "300" would begin at the 20th
  // character, so the title ends before it, after 18.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[prices.csv](/home/u/data/prices.csv)\n分析这个文件的动量", "prices.csv 分析这个文件的动量"},
      {"![图](/tmp/a.png) 看图说话，再写一份很长很长很长的研究报告", "图 看图说话，再写一份很长很长很长的研究…"},
      {"请比较 daily_prices.csv 的回撤与波动", "请比较 daily_prices.csv…"},
      // Cut where a word ends, not inside "300".
      {"动量因子在样本外还有效吗？请对比沪深 300 与中证 500 的结果。", "动量因子在样本外还有效吗？请对比沪深…"},
  };
  for (const auto& [prompt, title] : cases) {
    const core::Run run = run_with_config(model, prompt);
    thread_titles::generate_title(runtime, run);
    EXPECT_EQ(settled(run), "generated") << prompt;
    EXPECT_EQ(title_of(run), title) << prompt;
  }
}

// A value that turns reasoning off wins over the graded ones wherever it stands in the list:
// "disabled" is taken although "minimal" comes first. Without such a value "low" is taken before
// "high", and an empty list gives no effort at all.
TEST(TitleEffort, TheLowestEffortOfAModel) {
  using thread_titles::lowest_effort;
  EXPECT_EQ(lowest_effort({}), std::nullopt);
  EXPECT_EQ(lowest_effort({"low", "high"}), "low");
  EXPECT_EQ(lowest_effort({"high", "off", "none"}), "off");
  EXPECT_EQ(lowest_effort({"minimal", "disabled"}), "disabled");
}

}  // namespace
}  // namespace kestrova::runtime
