// Thread samples: validation, the withdrawal on cancellation or time-out, and
// the checks of an answer.

#include "kestrova/codex/samples.hpp"

#include <gtest/gtest.h>

#include "operations_fixture.hpp"

namespace kestrova::codex {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Request ids: 1 is "initialize", so the first sample is 2 and its cancel 3.
const json kGoodSample = {{"sourceTurnId", "turn-1"}, {"responseId", "resp-1"}, {"text", "下一步？"}};

class SamplesTest : public ops_testing::OperationsTest {
 protected:
  // The default turn is the sourceTurnId of kGoodSample, so a test that passes only a prompt gets
  // an answer whose identity matches. A test that wants another outcome changes one argument or
  // the engine's rules.
  EngineResult<EngineSample> sample(CodexEngine& engine, std::string prompt = "predict", std::string thread = "t1",
                                    std::string turn = "turn-1") {
    return run(engine.thread_sample(std::move(thread), std::move(turn), std::move(prompt), cancel_));
  }
  // Handed to each sample of a test. A permit stored here before the call is still found by the
  // sample that starts later.
  base::Notify cancel_;
};

TEST_F(SamplesTest, AnAcceptedSample) {
  auto engine = this->engine({ops_testing::reply_rule("thread/sample", kGoodSample)});
  auto sampled = sample(*engine, "  predict the next message \n");
  ASSERT_TRUE(sampled) << sampled.error().display();
  EXPECT_EQ(sampled->text, "下一步？");
  // The prompt goes out with its two leading spaces and its newline: surrounding blanks are not
  // trimmed. Comparing the whole list also proves that one request was sent, and the order of the
  // keys doesn't matter to the comparison.
  EXPECT_EQ(sent("thread/sample"), (std::vector<json>{{{"disableMcp", false},
                                                      {"expectedTurnId", "turn-1"},
                                                      {"prompt", "  predict the next message \n"},
                                                      {"threadId", "t1"},
                                                      {"turnTrigger", "composer_predictions"}}}));
}

TEST_F(SamplesTest, InvalidInputIsRefusedBeforeAnythingIsSent) {
  auto engine = this->engine({ops_testing::reply_rule("thread/sample", kGoodSample)});
  // The longest accepted prompt: 4000 characters pass, and 4001 in the first row below do not.
  // This call is also the single request counted at the end.
  EXPECT_TRUE(sample(*engine, std::string(4000, 'p')));
  // Each row breaks one argument and leaves the other two good. The blank prompt includes U+3000,
  // the ideographic space, so the test for blanks has to cover more than ASCII.
  for (const auto& [prompt, thread, turn] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {std::string(4001, 'p'), "t1", "turn-1"},
           {" \n\t\u3000", "t1", "turn-1"},
           {"predict", "", "turn-1"},
           {"predict", "t1", ""}}) {
    auto refused = sample(*engine, prompt, thread, turn);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "agent protocol response was invalid: invalid prediction sample input");
  }
  // The one request is the prompt of 4000 characters. A refused row that still reached the engine
  // would raise the count.
  EXPECT_EQ(sent("thread/sample").size(), 1u);
}

TEST_F(SamplesTest, AnUninitializedEngineIsReportedFirst) {
  test_support::FakeEngineScenario scenario(json::object());
  auto engine = start_fake(scenario);
  // The empty prompt would be refused as invalid input on an initialized engine, so this kind of
  // error shows that the state of the engine is checked before the arguments.
  EXPECT_EQ(sample(*engine, "").error().kind(), AgentError::Kind::NotInitialized);
}

TEST_F(SamplesTest, APendingCancelWithdrawsTheSampleAndDiscardsItsLateAnswer) {
  // The engine answers the sample only once it is withdrawn: inside the grace.
  auto engine = this->engine({{{"method", "thread/sample"}, {"steps", json::array()}},
                              {{"method", "thread/sample/cancel"},
                               {"steps",
                                {{{"reply", json::object()}},
                                 {{"send", {{"id", 2}, {"result", kGoodSample}}}}}}}});
  cancel_.notify_one();  // before the sample begins: the permit waits for it
  const auto began = Clock::now();
  auto sampled = sample(*engine);
  ASSERT_FALSE(sampled);
  // The late answer is kGoodSample, which is accepted when it comes in time. The error therefore
  // comes from the withdrawal and not from the content of the answer.
  EXPECT_EQ(sampled.error().display(), "agent protocol response was invalid: prediction sample canceled or timed out");
  // The clock started before the sample did, so the request, its withdrawal, the reply to the
  // cancel and the late answer all have to fit into 900 ms.
  EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(900));
  EXPECT_EQ(methods(), (std::vector<std::string>{"thread/sample", "thread/sample/cancel"}));
  // The cancel names the request it withdraws, id 2, and not its own id 3.
  EXPECT_EQ(sent("thread/sample/cancel"), (std::vector<json>{{{"requestId", 2}}}));
  // Neither the sample nor its cancel may stay registered once the call has returned, or entries
  // would pile up with each withdrawn sample.
  EXPECT_EQ(engine->request_path().pending_table()->pending_count(), 0u);
}

TEST_F(SamplesTest, ALateAnswerIsWithdrawnAfterTheRequestTimeout) {
  EngineSettings settings;
  settings.request_timeout = std::chrono::seconds(1);  // also the handshake's, so not too short
  settings.sample_cancel_deadline = std::chrono::milliseconds(200);
  settings.sample_grace = std::chrono::milliseconds(100);
  // The cancel request itself is never answered: its deadline and the grace
  // both run out.
  auto engine = this->engine({{{"method", "thread/sample"}, {"steps", json::array()}},
                              {{"method", "thread/sample/cancel"}, {"steps", json::array()}}},
                             settings);
  const auto began = Clock::now();
  auto sampled = sample(*engine);
  const auto took = Clock::now() - began;
  ASSERT_FALSE(sampled);
  // The same text as for a cancel by the caller: the message alone doesn't tell the two causes
  // apart.
  EXPECT_EQ(sampled.error().display(), "agent protocol response was invalid: prediction sample canceled or timed out");
  // The three waits follow each other: 1000 ms for the answer, 200 ms for the reply to the cancel,
  // then 100 ms of grace, 1300 ms in all. If the grace ran alongside the cancel's deadline, the
  // call could end after 1200 ms and fail here. There is no upper bound, so a slow machine doesn't
  // break the test.
  EXPECT_GE(took, std::chrono::milliseconds(1000 + 200 + 100));
  EXPECT_EQ(sent("thread/sample/cancel"), (std::vector<json>{{{"requestId", 2}}}));
  EXPECT_EQ(engine->request_path().pending_table()->pending_count(), 0u);
}

TEST_F(SamplesTest, TheEngineGoingAwaySendsNoCancel) {
  // The process exits while the sample is waiting, so no reply will come. The caller has to see
  // the end of the process instead of the message for a canceled or timed-out sample.
  auto engine = this->engine({{{"method", "thread/sample"}, {"steps", {{{"exit", 0}}}}}});
  auto sampled = sample(*engine);
  ASSERT_FALSE(sampled);
  EXPECT_EQ(sampled.error().kind(), AgentError::Kind::ProcessTerminated);
  EXPECT_TRUE(sent("thread/sample/cancel").empty());
}

TEST_F(SamplesTest, AnEngineErrorIsTheSamplesError) {
  auto engine = this->engine(
      {{{"method", "thread/sample"}, {"steps", {{{"error", {{"code", -32600}, {"message", "stale source"}}}}}}}});
  // The engine's code and message reach the caller as they are, without the "response was invalid"
  // wording that a malformed answer gets.
  EXPECT_EQ(sample(*engine).error().display(), "agent protocol returned error -32600: stale source");
}

TEST(CheckSampleTest, IdentitySizeAndUsage) {
  // Two messages separate two stages. A missing responseId or a negative count can't be read as a
  // sample at all; a readable sample can still break a limit. Those limits are a text of at most
  // 65536 bytes and no more cached than input tokens: 10 of 10 passes, 11 of 10 fails. With
  // inputTokens absent there is nothing to compare, so 11 cached tokens pass. A missing text is
  // accepted too.
  struct Case {
    json result;
    std::string error;  // empty: accepted
  } cases[] = {
      {{{"sourceTurnId", "turn-1"}, {"responseId", "r"}}, ""},
      {{{"sourceTurnId", "turn-1"}, {"responseId", "r"}, {"text", std::string(65536, 'a')}}, ""},
      {{{"sourceTurnId", "turn-1"}, {"responseId", "r"}, {"inputTokens", 10}, {"cachedInputTokens", 10}}, ""},
      {{{"sourceTurnId", "turn-1"}, {"responseId", "r"}, {"cachedInputTokens", 11}}, ""},
      {{{"sourceTurnId", "turn-2"}, {"responseId", "r"}}, "invalid sample identity, size or usage"},
      {{{"sourceTurnId", "turn-1"}, {"responseId", ""}}, "invalid sample identity, size or usage"},
      {{{"sourceTurnId", "turn-1"}, {"responseId", "r"}, {"text", std::string(65537, 'a')}},
       "invalid sample identity, size or usage"},
      {{{"sourceTurnId", "turn-1"}, {"responseId", "r"}, {"inputTokens", 10}, {"cachedInputTokens", 11}},
       "invalid sample identity, size or usage"},
      {{{"sourceTurnId", "turn-1"}}, "invalid sample response"},
      {{{"sourceTurnId", "turn-1"}, {"responseId", "r"}, {"inputTokens", -1}}, "invalid sample response"},
  };
  for (const auto& c : cases) {
    // Cut to 120 bytes because two of the cases carry a text of about 64 KiB, which would flood
    // the output of a failure.
    SCOPED_TRACE(c.result.dump().substr(0, 120));
    auto checked = predictions::check_sample(c.result, "turn-1");
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().display();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().display(), "agent protocol response was invalid: " + c.error);
    }
  }
}

}  // namespace
}  // namespace kestrova::codex
