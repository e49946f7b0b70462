// Topics and reply feedback through the runtime: one store call each, the
// store's texts passed on.

#include <gtest/gtest.h>

#include <string>

#include "conversation_testing.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/runtime/conversation/reply_feedback.hpp"
#include "kestrova/runtime/conversation/topics.hpp"

namespace kestrova::runtime {
namespace {

using conversation_testing::ok;

// The character takes three bytes in UTF-8, so sixty of them are 180 bytes, and a limit that
// counted bytes would show up as a refusal.
std::string topic_chars(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "题";
  return out;
}

class TopicsTest : public conversation_testing::ConversationTest {
 protected:
  // The ids run from thread-0 to thread-(count-1) and start over on every call, so a test calls
  // this once and grows the returned list itself. The rows are written by SQL and not through the
  // runtime.
  std::vector<std::string> threads(std::size_t count) {
    // Plain rows in one transaction keep five hundred threads quick.
    return store([&](core::Store& s) {
      ok(s.connection().execute("BEGIN"));
      std::vector<std::string> ids;
      for (std::size_t i = 0; i < count; ++i) {
        ids.push_back("thread-" + std::to_string(i));
        ok(s.connection().execute("INSERT INTO threads(id,workspace_id,title,created_at,updated_at,title_state) "
                                  "VALUES(?1,'workspace-default','新会话',1,1,'manual')",
                                  ids.back()));
      }
      ok(s.connection().execute("COMMIT"));
      return ids;
    });
  }
  // The coalesce stands around the whole subquery, so a thread without a row still gives one
  // result. The empty string therefore means "in no topic".
  std::string topic_of(const std::string& thread) {
    return text("SELECT coalesce((SELECT topic_id FROM thread_topics WHERE thread_id=?1),'')", thread);
  }
};

TEST_F(TopicsTest, NamesAreTrimmedAndLimitedToSixtyCharacters) {
  // Sixty characters plus four spaces make 64, which passes only because the trimming comes before
  // the count.
  ok(topics::save_topic(*runtime, "t-60", "  " + topic_chars(60) + "  ", {}));
  EXPECT_EQ(text("SELECT name FROM topics WHERE id='t-60'"), topic_chars(60));
  auto long_name = topics::save_topic(*runtime, "t-61", topic_chars(61), {});
  ASSERT_FALSE(long_name.has_value());
  EXPECT_EQ(long_name.error(), "内容为空、过长或包含无效字符");
  // Spaces alone trim to nothing, and an empty name is refused.
  auto blank = topics::save_topic(*runtime, "t-blank", "   ", {});
  ASSERT_FALSE(blank.has_value());
  // Only t-60 has a row: neither refusal left one behind.
  EXPECT_EQ(number("SELECT count(*) FROM topics"), 1);
}

TEST_F(TopicsTest, ARenameKeepsThePlaceAndMovesThreads) {
  const auto ids = threads(2);
  ok(topics::save_topic(*runtime, "b", "先建", {ids[0]}));
  ok(topics::save_topic(*runtime, "a", "后建", {}));
  // Read before the rename, to show that saving an existing id updates the row and keeps its
  // creation time.
  const auto created = number("SELECT created_at FROM topics WHERE id='b'");
  // The list names only the second thread, yet the first stays in the topic below: the threads
  // given to a save are added and do not replace the members.
  ok(topics::save_topic(*runtime, "b", "改名", {ids[1]}));
  EXPECT_EQ(number("SELECT created_at FROM topics WHERE id='b'"), created);
  EXPECT_EQ(text("SELECT name FROM topics WHERE id='b'"), "改名");
  EXPECT_EQ(topic_of(ids[0]), "b");

  // A thread has one topic at most. The move from b to a must replace the row, which the count of
  // 1 confirms.
  ok(topics::set_thread_topics(*runtime, {ids[0]}, "a"));
  EXPECT_EQ(topic_of(ids[0]), "a");
  EXPECT_EQ(number("SELECT count(*) FROM thread_topics WHERE thread_id=?1", ids[0]), 1);
  // No topic id takes the thread out of its topic.
  ok(topics::set_thread_topics(*runtime, {ids[0]}, std::nullopt));
  EXPECT_EQ(topic_of(ids[0]), "");

  // The thread exists here, so the unknown topic is the sole cause of the refusal. The next two
  // calls turn this round with a topic that exists and a list that is empty or names no known
  // thread.
  auto unknown = topics::set_thread_topics(*runtime, {ids[0]}, "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "主题不存在，请重新选择");
  auto none = topics::set_thread_topics(*runtime, {}, "a");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "请选择对话");
  auto gone = topics::set_thread_topics(*runtime, {"no-such-thread"}, "a");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "选中的对话已不存在，请刷新后重试");

  // Since the rename, b still holds the second thread. Deleting the topic must also release its
  // threads.
  ok(topics::delete_topic(*runtime, "b"));
  EXPECT_EQ(topic_of(ids[1]), "");
  // Deleting an id that never existed succeeds, so a delete can be repeated.
  ok(topics::delete_topic(*runtime, "never-was"));
}

TEST_F(TopicsTest, FiveHundredThreadsPassAndFiveHundredAndOneAreRefused) {
  auto ids = threads(500);
  ok(topics::save_topic(*runtime, "many", "很多", {}));
  // The limit is inclusive: exactly 500 threads go through in one call.
  ok(topics::set_thread_topics(*runtime, ids, "many"));
  EXPECT_EQ(number("SELECT count(*) FROM thread_topics WHERE topic_id='many'"), 500);
  ok(topics::save_topic(*runtime, "other", "另一个", {}));
  // This id has no row in threads, yet the error expected is the one about the count: the size of
  // the list is judged before its threads are looked up.
  ids.push_back("one-more");
  auto over = topics::set_thread_topics(*runtime, ids, "other");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "每次最多整理 500 条对话");
  // Saving a topic with a list is held to the same limit as moving threads.
  auto over_save = topics::save_topic(*runtime, "other", "另一个", ids);
  ASSERT_FALSE(over_save.has_value());
  EXPECT_EQ(over_save.error(), "每次最多整理 500 条对话");
  // The first 500 ids were valid, so a count of 0 shows that a refused call moves none of them.
  EXPECT_EQ(number("SELECT count(*) FROM thread_topics WHERE topic_id='other'"), 0);
}

class FeedbackTest : public conversation_testing::ConversationTest {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts with its own thread and
  // one finished reply without a rating.
  FeedbackTest() {
    const core::Run run = queued(request(std::nullopt, "问题"));
    thread_ = run.thread_id;
    finish(run, core::RunStatus::succeeded);
    // The run's reply, as the turn leaves it when it has answered.
    store([&](core::Store& s) {
      // This updates the assistant message that the run already has. An UPDATE that matches no row
      // is no error in SQL, so the row has to exist by now.
      ok(s.connection().execute("UPDATE messages SET content='回答',partial=0 WHERE run_id=?1 AND role='assistant'",
                                run.id));
      // The run id is bound once and used three times: id and source_id both become the run id
      // followed by "/1".
      ok(s.connection().execute(
          "INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,phase,content,status,tool_call_id,"
          "revision) VALUES(?1||'/1',?1,?1||'/1',1,'message','final_answer','回答','completed',NULL,1)",
          run.id));
    });
    reply_ = text("SELECT id FROM messages WHERE run_id=?1 AND role='assistant'", run.id);
  }
  // This fills in and freezes the draft but does not publish the rating, which takes a separate
  // submit. The last argument is the same in every call, so a retry differs only in what the test
  // changes.
  TextResult<core::ReplyFeedback> send(const std::string& draft, std::string rating, std::optional<std::string> reason,
                                       std::string details = "") {
    return reply_feedback::load_draft(*runtime, draft, rating, reason, details, "0.1.0");
  }

  std::string thread_;
  std::string reply_;
};

TEST_F(FeedbackTest, ASentFormIsFrozen) {
  const std::string draft = ok(reply_feedback::prepare(*runtime, thread_, reply_));
  // The details are trimmed before they are stored, so the retry below without the spaces counts
  // as the same form and gets the same submission id and time.
  const auto first = ok(send(draft, "negative", "incorrect", "  数字不对  "));
  const auto again = ok(send(draft, "negative", "incorrect", "数字不对"));
  EXPECT_EQ(again.submission_id, first.submission_id);
  EXPECT_EQ(again.submitted_at, first.submitted_at);
  // Only the reason differs, which is enough to be refused once the draft is frozen.
  auto changed = send(draft, "negative", "unclear", "数字不对");
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error(), "此次提交已冻结，请重试或重新打开评价");

  // A frozen form is not a rating yet: the reply has none until submit.
  EXPECT_EQ(ok(reply_feedback::get_rating(*runtime, thread_, reply_)), std::nullopt);
  ok(reply_feedback::submit(*runtime, draft));
  EXPECT_EQ(ok(reply_feedback::get_rating(*runtime, thread_, reply_)), "negative");
  ok(reply_feedback::clear(*runtime, thread_, reply_));
  EXPECT_EQ(ok(reply_feedback::get_rating(*runtime, thread_, reply_)), std::nullopt);
  // Clearing a reply that has no rating left succeeds as well.
  ok(reply_feedback::clear(*runtime, thread_, reply_));
  // An unknown thread is an error, unlike a known reply without a rating, which gives an empty
  // value.
  auto no_thread = reply_feedback::get_rating(*runtime, "no-thread", reply_);
  ASSERT_FALSE(no_thread.has_value());
  EXPECT_EQ(no_thread.error(), "会话不存在");
}

TEST_F(FeedbackTest, TheDetailsLeaveWithoutAStoredCredential) {
  // The redaction goes by the runtime's known secrets, so the key has to be registered before the
  // form is sent.
  runtime->known_secrets().insert("sk-feedback-key-31");
  const std::string draft = ok(reply_feedback::prepare(*runtime, thread_, reply_));
  const auto sent = ok(send(draft, "negative", "incorrect", "我的 sk-feedback-key-31 不能用"));
  EXPECT_EQ(sent.details, "我的 [REDACTED] 不能用");
  // A retry of the same words matches the frozen form.
  EXPECT_EQ(ok(send(draft, "negative", "incorrect", "我的 sk-feedback-key-31 不能用")).submission_id, sent.submission_id);
}

TEST_F(FeedbackTest, TheFormsLimits) {
  struct Case {
    std::string rating;
    std::optional<std::string> reason;
    std::string details;
    bool accepted;
  };
  // Reasons depend on the rating: "incorrect" is refused for a positive one, while "other" suits
  // both without details. With no reason the details must hold more than spaces. 4000 characters
  // are 12000 bytes here, so the limit counts characters.
  const std::vector<Case> cases = {
      {"positive", "incorrect", "", false}, {"positive", "other", "", true},   {"negative", "other", "", true},
      {"negative", std::nullopt, "   ", false}, {"negative", std::nullopt, topic_chars(4000), true},
      {"negative", std::nullopt, topic_chars(4001), false}, {"neutral", "other", "", false},
  };
  for (const auto& c : cases) {
    // Each case needs a new draft. An accepted one is frozen, and the next case would then meet
    // the frozen error and not the form's own.
    const std::string draft = ok(reply_feedback::prepare(*runtime, thread_, reply_));
    auto sent = send(draft, c.rating, c.reason, c.details);
    EXPECT_EQ(sent.has_value(), c.accepted) << c.rating << " " << c.reason.value_or("-") << " " << c.details.size();
    // EXPECT_EQ lets the test go on after a mismatch, and error() may not be called on a result
    // that holds a value, hence the second check.
    if (!c.accepted && !sent) {
      EXPECT_EQ(sent.error(), "请选择反馈原因或填写详情（最多4000字）");
    }
  }
}

TEST_F(FeedbackTest, AnOpenDraftOlderThanADayGoesWithTheNextPreparation) {
  const std::string stale = ok(reply_feedback::prepare(*runtime, thread_, reply_));
  // Two drafts for one reply can exist side by side. Only this one gets frozen.
  const std::string frozen = ok(reply_feedback::prepare(*runtime, thread_, reply_));
  ok(send(frozen, "positive", "clear"));
  // 25 * 3600 * 1000 is 90000000 milliseconds, one hour past the day.
  const std::int64_t hours_25 = 25LL * 3600 * 1000;
  store([&](core::Store& s) {
    // Both drafts are moved back by the same time, so being frozen is all that sets them apart.
    ok(s.connection().execute("UPDATE reply_feedback_drafts SET created_at=created_at-?1", hours_25));
  });
  // The cleaning happens inside prepare: the open draft goes and the frozen one stays.
  ok(reply_feedback::prepare(*runtime, thread_, reply_));
  EXPECT_EQ(number("SELECT count(*) FROM reply_feedback_drafts WHERE id=?1", stale), 0);
  EXPECT_EQ(number("SELECT count(*) FROM reply_feedback_drafts WHERE id=?1", frozen), 1);
  // The id of a removed draft can no longer be sent.
  EXPECT_FALSE(send(stale, "positive", "clear").has_value());
}

}  // namespace
}  // namespace kestrova::runtime
