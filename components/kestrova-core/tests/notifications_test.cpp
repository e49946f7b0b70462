/*
 * Follows a desktop notification from queueing through composing to its delivery mark, and checks
 * the plain-text excerpt used in its body. A queued row holds a kind, a run and a source; the text
 * is built when it is composed, from the run, answers and questions as they are at that moment.
 * The tests therefore queue first, change the database and compose the same id again. An empty
 * result means there is nothing to show now, while a failed composition marks the row as failed
 * and takes it out of the pending list.
 */
#include <kestrova/core/notifications.hpp>

#include "question_fixtures.hpp"

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

using testing::failure_text;
using testing::ok;

TEST(NotificationExcerptTest, PlainTextOfTheMarkdown) {
  std::string accented;
  // Counting characters instead of clusters would cut this text after 50 accented letters, though
  // 100 clusters are still within the limit.
  for (int i = 0; i < 100; ++i) accented += "e\u0301";  // one cluster, two characters
  std::string chinese;
  for (int i = 0; i < 150; ++i) chinese += "字";
  std::string first_hundred;
  for (int i = 0; i < 100; ++i) first_hundred += "字";
  struct Case {
    std::string_view name;
    std::string markdown;
    std::string excerpt;
  };
  // Code blocks, tables, images, rules and HTML blocks leave no text. Inline tags vanish but their
  // content stays. Pieces split by markup or line breaks are joined with one space, which is why
  // "见 [文档](…)。" gets a space before its full stop. The ellipsis appears from the 101st cluster
  // on.
  const Case cases[] = {
      {"code block and table", "```\nlet x = 1;\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n", ""},
      {"150 characters", chinese, first_hundred + "…"},
      {"exactly 100 clusters", accented, accented},
      {"101 clusters", accented + "e\u0301", accented + "…"},
      {"inline markup", "a **bold** plain `code` ![alt text](x.png) tail", "a bold plain code tail"},
      {"line breaks", "one\ntwo  \nthree", "one two three"},
      {"heading and paragraph", "# 标题\n\n正文", "标题 正文"},
      {"html and rules", "<div>隐藏</div>\n\n---\n\n可见 <b>粗</b>", "可见 粗"},
      {"link text kept", "见 [文档](https://example.com)。", "见 文档 。"},
      {"blank", " \n\t ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(notification_excerpt(c.markdown), c.excerpt);
  }
}

class NotificationsTest : public testing::QuestionStoreTest {
 protected:
  // Reads the id back by kind and source, so queueing the same pair again gives the id of the row
  // that is already there.
  std::string queue(std::string_view kind, std::string_view source) {
    ok(queue_desktop_notification(db, kind, kRun, source));
    return testing::query_text(db, "SELECT id FROM desktop_notifications WHERE kind='" +
                                       std::string(kind) + "' AND source='" + std::string(source) + "'");
  }

  // Unwraps the composition, so a test that expects it to fail calls compose_notification
  // directly.
  std::optional<std::string> body(std::string_view id) {
    const auto composed = ok(notifications::compose_notification(store, id));
    if (!composed) return std::nullopt;
    return composed->body;
  }

  void final_answer(std::int64_t sequence, std::string_view content) {
    // ?1 fills both id and source_id, so the sequence number alone keeps the items apart.
    ok(db.execute(
        "INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,phase,content,status,"
        "revision) VALUES(?1,?2,?1,?3,'message','final_answer',?4,'completed',1)",
        "item-" + std::to_string(sequence), kRun, sequence, content));
  }

  // A question call whose record is `result`, as another writer left it.
  void question_call(std::string_view call_id, std::string_view result) {
    // Writes the record directly instead of going through ask, so that it can lack parts such as a
    // question's title.
    ok(db.execute("INSERT INTO tool_calls VALUES(?1,?2,'request_user_input_async','{}',?3,'null',"
                  "'completed')",
                  kRun, call_id, result));
  }
};

TEST_F(NotificationsTest, TurnBodiesByTheRunsEnd) {
  const std::string id = queue(kTurnNotification, kTurnFinishedSource);
  EXPECT_EQ(body(id), std::nullopt);  // still running

  final_answer(1, "第一");
  final_answer(2, "第二");
  end_run("succeeded");
  const auto composed = ok(notifications::compose_notification(store, id));
  ASSERT_TRUE(composed.has_value());
  // The creation time is not known beforehand, so it is taken from the result itself; the
  // comparison covers the other fields.
  EXPECT_EQ(*composed, (DesktopNotification{id, "turn", std::string(kThread), "workspace-default",
                                            std::nullopt, "新会话", "已完成 · 第一 第二",
                                            composed->created_at}));

  // Code and a table give an empty excerpt. Once the second answer is deleted too, no text is left
  // and the body falls back to its fixed sentence.
  ok(db.execute("UPDATE conversation_items SET content=?1 WHERE sequence=1",
                "```\ncode\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |"));
  ok(db.execute("DELETE FROM conversation_items WHERE sequence=2"));
  EXPECT_EQ(body(id), "已完成 · 本轮回复已完成，点击查看。");

  end_run("failed");
  EXPECT_EQ(body(id), "回复未完成 · 请打开对话查看详情。");
  // The run's error passes through the same excerpt as an answer: the bold marks go and a space
  // separates the two pieces.
  ok(db.execute("UPDATE runs SET error='**引擎**出错'"));
  EXPECT_EQ(body(id), "回复未完成 · 引擎 出错");
  for (const char* status : {"cancelled", "queued"}) {
    end_run(status);
    EXPECT_EQ(body(id), std::nullopt) << status;
  }
}

TEST_F(NotificationsTest, QuestionBodiesCountTheOpenQuestions) {
  question_call("untitled", R"({"questions":[{"id":"q-0"}]})");
  ok(ask("three", titled({"选哪个 **方案**？", "二", "三"})));
  const std::string untitled = queue(kQuestionNotification, "untitled");
  const std::string three = queue(kQuestionNotification, "three");

  // The single question has no title to quote, so the body uses the general wording.
  EXPECT_EQ(body(untitled), "需要你回答 · 请查看对话中的问题");
  const auto composed = ok(notifications::compose_notification(store, three));
  ASSERT_TRUE(composed.has_value());
  // Three questions are open, and the title of the first is quoted as an excerpt. The notification
  // also points to that question, index 0.
  EXPECT_EQ(composed->body, "有 3 个问题待回答 · 选哪个 方案 ？");
  EXPECT_EQ(composed->question_id, question_id("three", 0));
  EXPECT_EQ(ok(notification_target(store, three)).question_id, question_id("three", 0));

  for (std::size_t i = 0; i < 3; ++i) ok(answer(question_id("three", i), "好"));
  EXPECT_EQ(body(three), std::nullopt);
  // Once all three are answered there is nothing left to announce, but the notification still
  // leads to its conversation, now without a question id.
  EXPECT_EQ(ok(notification_target(store, three)),
            (NotificationTarget{std::string(kThread), "workspace-default", std::nullopt}));
}

TEST_F(NotificationsTest, ArchivedAndDeletedConversations) {
  const std::string id = queue(kTurnNotification, kTurnFinishedSource);
  end_run("succeeded");
  ok(db.execute("UPDATE threads SET archived=1"));
  // Archiving yields no body and no error, whereas asking for the target gives a message of its
  // own.
  EXPECT_EQ(body(id), std::nullopt);
  EXPECT_EQ(failure_text(notification_target(store, id)), "此对话已归档，请从归档记录查看。");
  EXPECT_EQ(failure_text(notification_target(store, "unknown")),
            "此通知对应的对话已不存在或不属于当前账号。");

  // A conversation that is gone never composes again: the notification
  // fails once and leaves the queue.
  ok(db.execute("UPDATE threads SET archived=0,deleted_at=5"));
  EXPECT_EQ(failure_text(notifications::compose_notification(store, id)), "会话不存在");
  EXPECT_EQ(testing::query_text(db, "SELECT delivery||'/'||error FROM desktop_notifications"),
            "failed/会话不存在");
  EXPECT_TRUE(ok(notifications::pending_ids(store)).empty());
}

TEST_F(NotificationsTest, AMissingQuestionCallFailsTheComposition) {
  // Queueing does not check that the question call exists, so the gap shows up when the
  // notification is composed.
  const std::string id = queue(kQuestionNotification, "gone");
  const auto composed = notifications::compose_notification(store, id);
  ASSERT_FALSE(composed.has_value());
  EXPECT_TRUE(composed.error().is_no_rows());
  EXPECT_EQ(testing::query_text(db, "SELECT delivery FROM desktop_notifications"), "failed");
  // An unknown notification id is an empty result and not an error, unlike the missing call above.
  EXPECT_EQ(ok(notifications::compose_notification(store, "no-such-row")), std::nullopt);
}

TEST_F(NotificationsTest, PendingOrderAndQueueing) {
  const std::string turn = queue(kTurnNotification, kTurnFinishedSource);
  EXPECT_EQ(queue(kTurnNotification, kTurnFinishedSource), turn);
  EXPECT_EQ(count("SELECT COUNT(*) FROM desktop_notifications"), 1);
  ok(db.execute("UPDATE desktop_notifications SET created_at=1"));
  // The turn gets the oldest time, 1, yet is expected last: questions come first. Among them c (3)
  // precedes a and b, which share time 5 and are ordered by id. Row d would lead with 2 but is
  // already submitted.
  ok(db.execute("INSERT INTO desktop_notifications(id,kind,run_id,source,created_at) VALUES"
                "('b','question',?1,'c2',5),('a','question',?1,'c3',5),('c','question',?1,'c1',3),"
                "('d','question',?1,'c4',2)",
                kRun));
  ok(db.execute("UPDATE desktop_notifications SET delivery='submitted' WHERE id='d'"));
  EXPECT_EQ(ok(notifications::pending_ids(store)), (std::vector<std::string>{"c", "a", "b", turn}));
}

TEST_F(NotificationsTest, DeliveryMarks) {
  const std::string id = queue(kTurnNotification, kTurnFinishedSource);
  const std::int64_t before = revision();
  // "pending" cannot be set by hand, and state names are case-sensitive, so "Failed" is refused as
  // well.
  EXPECT_EQ(failure_text(notifications::set_delivery(store, id, "pending", std::nullopt)),
            "通知投递状态无效");
  EXPECT_EQ(failure_text(notifications::set_delivery(store, id, "Failed", std::nullopt)),
            "通知投递状态无效");
  ok(notifications::set_delivery(store, id, "failed", "系统拒绝"));
  // Passing no error keeps the earlier text, so the row ends as submitted with the message of the
  // failed attempt.
  ok(notifications::set_delivery(store, id, "submitted", std::nullopt));
  // Marking an id that does not exist succeeds and changes nothing.
  ok(notifications::set_delivery(store, "unknown", "expired", std::nullopt));
  EXPECT_EQ(testing::query_text(db, "SELECT delivery||'/'||error FROM desktop_notifications"),
            "submitted/系统拒绝");
  EXPECT_EQ(revision(), before);
}

}  // namespace
}  // namespace kestrova::core
