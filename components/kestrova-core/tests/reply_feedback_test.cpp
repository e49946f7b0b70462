/*
 * Checks how ReplyFeedback::build turns a conversation into a feedback draft: the rated reply with
 * its neighbours as question and answer pairs, and the position of the rated one among them.
 * FeedbackSnapshot appends runs, messages and items to a Conversation, so the order of its calls
 * is the order of the conversation. Each test shapes such a snapshot, passes it to the builder
 * with the id of an assistant message, and compares either the draft or the exact refusal text.
 */
#include <kestrova/base/ids.hpp>
#include <kestrova/base/json.hpp>
#include <kestrova/core/records/reply_feedback.hpp>

#include "store_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::core {
namespace {

using testing::failure_text;
using Strings = std::vector<std::string>;

// A snapshot built in memory: the draft builder reads nothing else.
class FeedbackSnapshot {
 public:
  // A run "<id>" with the user message "<id>-u" (text "问 <id>") and the
  // assistant message "<id>-a" (text `reply`).
  Run& run(const std::string& id, RunStatus status = RunStatus::succeeded, std::string reply = "",
           std::int64_t content_schema = 0) {
    Run run;
    run.id = id;
    run.thread_id = "t";
    run.status = status;
    run.profile = {"model-" + id, "provider-" + id, "http://127.0.0.1:9", "high", "v1"};
    run.created_at = 1000;
    // Runs in any other status have no finish time, and tests rely on that to see an empty time in
    // a pair.
    run.finished_at = status == RunStatus::succeeded ? std::optional<std::int64_t>(2000) : std::nullopt;
    run.content_schema = content_schema;
    conversation.runs.push_back(run);
    message(id + "-u", id, "user", "问 " + id);
    // An empty reply stands for the default text, so a test that wants a blank answer has to pass
    // spaces instead.
    message(id + "-a", id, "assistant", reply.empty() ? "答 " + id : reply);
    // The reference points into the runs vector and may dangle after the next call of run(), so
    // changes through it must come before that.
    return conversation.runs.back();
  }
  void message(const std::string& id, const std::string& run_id, const std::string& role,
               const std::string& content) {
    conversation.messages.push_back({id, run_id, role, content, false});
  }
  void item(const std::string& run_id, const std::string& kind, std::optional<std::string> phase,
            const std::string& content) {
    // Counts items across all runs, starting at 1: after five items of the run "finals", the first
    // item of "commentary" gets the id "commentary/6".
    const auto sequence = static_cast<std::int64_t>(conversation.items.size() + 1);
    conversation.items.push_back({run_id + "/" + std::to_string(sequence), run_id, sequence, kind,
                                  std::move(phase), content, "completed", std::nullopt, 1});
  }

  Conversation conversation;
};

Strings answers(const ReplyFeedback& draft) {
  Strings out;
  for (const FeedbackPair& pair : draft.context) out.push_back(pair.answer);
  return out;
}

TEST(ReplyFeedbackBuild, WindowAroundTheRatedReply) {
  struct Case {
    int replies;
    int rated;
    Strings context;
    std::uint64_t target_index;
  };
  // The window holds up to three pairs with the rated one in the middle. At either end it shifts
  // inwards to stay full: of ten replies, rating the last gives r7, r8 and r9 with index 2. With
  // fewer than three replies it takes what there is.
  const std::vector<Case> cases = {
      {10, 0, {"答 r0", "答 r1", "答 r2"}, 0},
      {10, 5, {"答 r4", "答 r5", "答 r6"}, 1},
      {10, 9, {"答 r7", "答 r8", "答 r9"}, 2},
      {2, 1, {"答 r0", "答 r1"}, 1},
      {1, 0, {"答 r0"}, 0},
  };
  for (const Case& c : cases) {
    FeedbackSnapshot snapshot;
    for (int i = 0; i < c.replies; ++i) snapshot.run("r" + std::to_string(i));
    const std::string reply = "r" + std::to_string(c.rated) + "-a";
    const auto draft = ReplyFeedback::build(snapshot.conversation, reply);
    ASSERT_TRUE(draft) << failure_text(draft);
    EXPECT_EQ(answers(*draft), c.context) << c.replies << "/" << c.rated;
    EXPECT_EQ(draft->target_index, c.target_index) << c.replies << "/" << c.rated;
    EXPECT_EQ(draft->reply_id, reply);
  }
}

// The running r2 and the blank r3 drop out before the window is cut, so r4 is preceded by r0 and
// r1. The failed r1 serves as context although it can't be rated itself.
TEST(ReplyFeedbackBuild, OnlyASucceededReplyIsRatedButEveryEndedOneIsContext) {
  FeedbackSnapshot snapshot;
  snapshot.run("r0");
  snapshot.run("r1", RunStatus::failed);
  snapshot.run("r2", RunStatus::running);
  snapshot.run("r3", RunStatus::interrupted, "   ");  // a blank answer is no pair
  snapshot.run("r4");
  snapshot.message("orphan-a", "gone", "assistant", "没有执行");

  const auto draft = ReplyFeedback::build(snapshot.conversation, "r4-a");
  ASSERT_TRUE(draft) << failure_text(draft);
  EXPECT_EQ(answers(*draft), (Strings{"答 r0", "答 r1", "答 r4"}));
  EXPECT_EQ(draft->target_index, 2u);

  // A reply that ended without success gets a message of its own. The ones below share another:
  // still running, blank, a user message, a run that doesn't exist, and an unknown id.
  EXPECT_EQ(failure_text(ReplyFeedback::build(snapshot.conversation, "r1-a")), "此回复暂不可评价");
  for (const char* reply : {"r2-a", "r3-a", "r0-u", "orphan-a", "unknown"}) {
    EXPECT_EQ(failure_text(ReplyFeedback::build(snapshot.conversation, reply)), "回复不存在或尚未完成")
        << reply;
  }
}

TEST(ReplyFeedbackBuild, PairFieldsComeFromTheRun) {
  FeedbackSnapshot snapshot;
  snapshot.run("r0");
  // The namespace is needed because plain Run, inside a test body, finds the member function of
  // ::testing::Test.
  core::Run& cancelled = snapshot.run("r1", RunStatus::cancelled);
  cancelled.created_at = 5000;
  const auto draft = ReplyFeedback::build(snapshot.conversation, "r0-a");
  ASSERT_TRUE(draft) << failure_text(draft);
  ASSERT_EQ(draft->context.size(), 2u);
  EXPECT_EQ(draft->context[0], (FeedbackPair{"问 r0", "答 r0", "model-r0", "provider-r0", "high", 1000, 2000}));
  // The cancelled run never got a finish time, so the last field is empty rather than zero.
  EXPECT_EQ(draft->context[1],
            (FeedbackPair{"问 r1", "答 r1", "model-r1", "provider-r1", "high", 5000, std::nullopt}));
}

// With content schema 1 the answer comes from the message items: the final answers joined by an
// empty line, or the other messages if there is no final answer. With schema 0 the text of the
// message counts and items are ignored.
TEST(ReplyFeedbackBuild, AnswersByContentSchema) {
  FeedbackSnapshot snapshot;
  snapshot.run("finals", RunStatus::succeeded, "消息正文", 1);
  snapshot.item("finals", "message", "final_answer", "A");
  snapshot.item("finals", "message", "commentary", "C");
  snapshot.item("finals", "tool", std::nullopt, "");
  snapshot.item("finals", "message", "final_answer", "B");
  snapshot.item("finals", "message", "final_answer", " \n ");
  snapshot.run("commentary", RunStatus::succeeded, "消息正文", 1);
  snapshot.item("commentary", "message", "commentary", "C");
  snapshot.item("commentary", "message", std::nullopt, "D");
  snapshot.run("empty", RunStatus::succeeded, "消息正文", 1);
  snapshot.run("schema0", RunStatus::succeeded, "消息正文", 0);
  snapshot.item("schema0", "message", "final_answer", "A");

  const auto& c = snapshot.conversation;
  // The commentary C gives way to the final answers, and the final answer made of white space adds
  // neither text nor a separator.
  EXPECT_EQ(ReplyFeedback::answer_text(c.runs[0], c.items, "消息正文"), "A\n\nB");
  EXPECT_EQ(ReplyFeedback::answer_text(c.runs[1], c.items, "消息正文"), "C\n\nD");
  EXPECT_EQ(ReplyFeedback::answer_text(c.runs[2], c.items, "消息正文"), "");
  EXPECT_EQ(ReplyFeedback::answer_text(c.runs[3], c.items, "消息正文"), "消息正文");

  // The schema 1 run without message items has no answer and is no pair.
  const auto draft = ReplyFeedback::build(c, "schema0-a");
  ASSERT_TRUE(draft) << failure_text(draft);
  EXPECT_EQ(answers(*draft), (Strings{"A\n\nB", "C\n\nD", "消息正文"}));
  EXPECT_EQ(failure_text(ReplyFeedback::build(c, "empty-a")), "回复不存在或尚未完成");
}

TEST(ReplyFeedbackBuild, QuestionJoinsUserMessagesThenUserItems) {
  FeedbackSnapshot snapshot;
  snapshot.run("r0");
  // run() adds the user message first, so this replaces the question of r0.
  snapshot.conversation.messages.front().content = "P";
  // Added before the message Q yet expected after it: messages come first and items follow,
  // regardless of when each was added.
  snapshot.item("r0", "user", std::nullopt, "R");
  snapshot.message("r0-u2", "r0", "user", "Q");
  const auto draft = ReplyFeedback::build(snapshot.conversation, "r0-a");
  ASSERT_TRUE(draft) << failure_text(draft);
  EXPECT_EQ(draft->context.at(0).question, "P\n\nQ\n\nR");
}

TEST(ReplyFeedbackBuild, ContextOfExactlyTheLimitIsAccepted) {
  // The JSON text of the context grows by one byte per ASCII letter of the
  // answer, so a first build tells how many letters reach the limit.
  const auto build_with = [](std::size_t letters) {
    FeedbackSnapshot snapshot;
    snapshot.run("r0", RunStatus::succeeded, std::string(letters, 'x'));
    return ReplyFeedback::build(snapshot.conversation, "r0-a");
  };
  // Starts at one letter, because run() would replace an empty reply with its default text and
  // spoil the count.
  const auto small = build_with(1);
  ASSERT_TRUE(small) << failure_text(small);
  // The extra 1 is the letter already in the first build. If that context took 200 bytes and the
  // limit were 1000, 801 letters would fill it exactly.
  const std::size_t letters = kFeedbackContextMaxBytes - base::json::to_string(small->context).size() + 1;

  const auto at_limit = build_with(letters);
  ASSERT_TRUE(at_limit) << failure_text(at_limit);
  EXPECT_EQ(base::json::to_string(at_limit->context).size(), kFeedbackContextMaxBytes);
  // One byte over the limit refuses the whole draft; the neighbours aren't cut to make it fit.
  EXPECT_EQ(failure_text(build_with(letters + 1)), "相邻问答内容过长，暂时无法提交反馈");
}

TEST(ReplyFeedbackBuild, TwoDraftsDifferOnlyInTheirSubmissionId) {
  FeedbackSnapshot snapshot;
  snapshot.run("r0");
  snapshot.run("r1");
  auto first = ReplyFeedback::build(snapshot.conversation, "r1-a");
  auto second = ReplyFeedback::build(snapshot.conversation, "r1-a");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(base::is_uuid(first->submission_id));
  EXPECT_NE(first->submission_id, second->submission_id);
  EXPECT_EQ(first->schema_version, 1);
  // From here on these are fields the builder leaves at their empty values, as it knows nothing of
  // the user's rating.
  EXPECT_EQ(first->rating, "");
  EXPECT_FALSE(first->reason.has_value());
  EXPECT_EQ(first->details, "");
  EXPECT_EQ(first->submitted_at, 0);
  EXPECT_EQ(first->client_version, "");
  // With the ids made equal, comparing the whole drafts covers all the other fields that equality
  // looks at.
  second->submission_id = first->submission_id;
  EXPECT_EQ(*first, *second);
}

}  // namespace
}  // namespace kestrova::core
