/*
 * Files conversations under topics and checks that every call takes effect as a whole or not at
 * all. The fixture provides four threads without a topic, and helpers list assignments and topics
 * in a fixed order so that whole states can be compared. The tests save, move and delete topics
 * directly on the connection, and read the metadata revision before and after: a successful call
 * raises it by one, a refused one leaves it alone. Some tests force a failure halfway, or wrap the
 * calls in a transaction of their own, to see which writes survive.
 */
#include <kestrova/core/lib.hpp>
#include <kestrova/core/topics.hpp>

#include "store_fixtures.hpp"
#include "test_database.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kestrova::core {
namespace {

using testing::failure_text;
using testing::ok;
using testing::query_int;

class TopicsTest : public ::testing::Test {
 protected:
  testing::OpenedStore opened;
  Store& store = opened.store;
  Connection& db = store.connection();

  // The threads t1 to t4 exist before each test, so an id that is refused as missing is one the
  // test made up or deleted.
  void SetUp() override {
    for (int i = 1; i <= 4; ++i) testing::insert_thread(db, "t" + std::to_string(i));
  }

  std::int64_t revision() { return ok(store.metadata_revision()); }
  // "thread=topic" for every assignment, by thread.
  std::vector<std::string> assignments() {
    return ok(db.query_all("SELECT thread_id||'='||topic_id FROM thread_topics ORDER BY thread_id",
                           [](const Row& row) { return row.text(0); }));
  }
  std::vector<std::string> topic_names() {
    return ok(db.query_all("SELECT id||':'||name FROM topics ORDER BY created_at,id",
                           [](const Row& row) { return row.text(0); }));
  }
  // Threads "many-1".."many-<count>".
  std::vector<std::string> many_threads(int count) {
    std::vector<std::string> ids;
    for (int i = 1; i <= count; ++i) {
      ids.push_back("many-" + std::to_string(i));
      testing::insert_thread(db, ids.back());
    }
    return ids;
  }
};

TEST_F(TopicsTest, AtMost500ThreadsAreFiledInOneCall) {
  std::vector<std::string> ids = many_threads(501);
  const std::int64_t before = revision();
  // 501 ids are one too many for both calls. The refused save does not leave an empty topic behind
  // either.
  EXPECT_EQ(failure_text(save_topic(db, "topic", "主题", ids)), "每次最多整理 500 条对话");
  EXPECT_EQ(failure_text(set_threads_topic(db, ids, std::nullopt)), "每次最多整理 500 条对话");
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(topic_names(), std::vector<std::string>{});

  ids.pop_back();
  ok(save_topic(db, "topic", "主题", ids));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM thread_topics WHERE topic_id='topic'"), 500);
  ok(set_threads_topic(db, ids, std::nullopt));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM thread_topics"), 0);
  // Two calls raise the revision by two, however many threads each of them files.
  EXPECT_EQ(revision(), before + 2);
}

TEST_F(TopicsTest, SavingATopicCreatesOrRenamesItAndFilesTheListedThreads) {
  ok(db.execute("UPDATE threads SET archived=1 WHERE id='t2'"));  // archived still counts
  // Spaces around the id and the name are trimmed, so the topic is found as "topic-b" from here
  // on.
  ok(save_topic(db, "  topic-b ", " 第二 ", {"t1", "t2"}));
  // Topics are listed by creation time in milliseconds, ties by id.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // A topic may be created without threads. Its id sorts before "topic-b", so the list below shows
  // that creation time comes first.
  ok(save_topic(db, "topic-a", "第一", {}));
  EXPECT_EQ(topic_names(), (std::vector<std::string>{"topic-b:第二", "topic-a:第一"}));

  // A rename keeps the topic's place; t1 stays in it although not listed.
  ok(save_topic(db, "topic-b", "改名", {"t3"}));
  EXPECT_EQ(topic_names(), (std::vector<std::string>{"topic-b:改名", "topic-a:第一"}));
  EXPECT_EQ(assignments(), (std::vector<std::string>{"t1=topic-b", "t2=topic-b", "t3=topic-b"}));

  ok(db.execute("UPDATE threads SET deleted_at=1 WHERE id='t4'"));
  const std::int64_t before = revision();
  struct Case {
    std::string id, name;
    std::vector<std::string> threads;
    std::string error;
  };
  // One deleted or unknown thread refuses the whole save, even next to the valid t1. The lengths
  // tried are one hundred and one characters for an id and sixty-one for a name, both too long.
  const Case refused[] = {
      {"topic-c", "新", {"t1", "t4"}, "选中的对话已不存在，请刷新后重试"},
      {"topic-c", "新", {"t-unknown"}, "选中的对话已不存在，请刷新后重试"},
      {std::string(101, 'x'), "新", {}, "内容为空、过长或包含无效字符"},
      {"topic-c", std::string(61, 'x'), {}, "内容为空、过长或包含无效字符"},
      {" ", "新", {}, "内容为空、过长或包含无效字符"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(failure_text(save_topic(db, c.id, c.name, c.threads)), c.error) << c.id;
  }
  // "topic-c" is missing from the list: a refused save creates no topic.
  EXPECT_EQ(topic_names(), (std::vector<std::string>{"topic-b:改名", "topic-a:第一"}));
  EXPECT_EQ(revision(), before);
}

TEST_F(TopicsTest, MovingThreadsTakesAllOfThemOrNone) {
  ok(save_topic(db, "topic-a", "甲", {"t1", "t2"}));
  ok(save_topic(db, "topic-b", "乙", {}));
  const std::int64_t before = revision();

  // An empty selection is refused whether the threads are to be filed or taken out of their topic.
  EXPECT_EQ(failure_text(set_threads_topic(db, {}, std::nullopt)), "请选择对话");
  EXPECT_EQ(failure_text(set_threads_topic(db, {}, "topic-b")), "请选择对话");
  EXPECT_EQ(failure_text(set_threads_topic(db, {"t1"}, "topic-missing")), "主题不存在，请重新选择");
  EXPECT_EQ(failure_text(set_threads_topic(db, {"t3", "t-gone"}, "topic-b")),
            "选中的对话已不存在，请刷新后重试");

  // A failure while the threads are being filed undoes those filed before it.
  ok(db.execute_batch(
      "CREATE TEMP TRIGGER refuse_t3 BEFORE INSERT ON thread_topics WHEN NEW.thread_id='t3' "
      "BEGIN SELECT RAISE(ABORT,'refused'); END;"));
  auto failed = set_threads_topic(db, {"t1", "t2", "t3"}, "topic-b");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::Sqlite);
  // t1 and t2 are back in topic-a. RAISE(ABORT) undoes just the failing insert, so their return is
  // the work of the call's own rollback.
  EXPECT_EQ(assignments(), (std::vector<std::string>{"t1=topic-a", "t2=topic-a"}));
  EXPECT_EQ(revision(), before);
  EXPECT_TRUE(db.is_autocommit());
  ok(db.execute_batch("DROP TRIGGER refuse_t3;"));

  // One call can mix a thread that moves, t1 from topic-a, with one that had no topic, t3.
  ok(set_threads_topic(db, {"t1", "t3"}, "topic-b"));
  EXPECT_EQ(assignments(), (std::vector<std::string>{"t1=topic-b", "t2=topic-a", "t3=topic-b"}));
  // t4 has no topic to leave, which is not an error.
  ok(set_threads_topic(db, {"t3", "t4"}, std::nullopt));
  EXPECT_EQ(assignments(), (std::vector<std::string>{"t1=topic-b", "t2=topic-a"}));
  EXPECT_EQ(revision(), before + 2);
}

TEST_F(TopicsTest, AFailedMoveInsideACallersTransactionKeepsTheCallersWork) {
  ok(save_topic(db, "topic-a", "甲", {}));
  // The caller's transaction stays open across both calls, so they have to work inside it and may
  // neither commit it nor roll it back.
  auto outer = ok(Transaction::begin(db));
  ok(set_threads_topic(db, {"t1"}, "topic-a"));
  // t2 exists but t-gone does not. The call fails as a whole, and t2 is not filed.
  EXPECT_FALSE(set_threads_topic(db, {"t2", "t-gone"}, "topic-a"));
  EXPECT_FALSE(db.is_autocommit());
  ok(outer.commit());
  // The first call's assignment survives the failure of the second and is kept by the outer
  // commit.
  EXPECT_EQ(assignments(), std::vector<std::string>{"t1=topic-a"});
}

TEST_F(TopicsTest, DeletingATopicFreesItsThreadsAndAlwaysRaisesTheRevision) {
  ok(save_topic(db, "topic-a", "甲", {"t1", "t2"}));
  const std::int64_t before = revision();
  // Deleting an unknown topic succeeds and still raises the revision, so the revision does not
  // prove that a row was removed.
  ok(delete_topic(db, "topic-missing"));
  EXPECT_EQ(revision(), before + 1);
  ok(delete_topic(db, "topic-a"));
  EXPECT_EQ(revision(), before + 2);
  EXPECT_EQ(topic_names(), std::vector<std::string>{});
  EXPECT_EQ(assignments(), std::vector<std::string>{});
  // The assignments go with the topic, but the four threads themselves stay.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM threads"), 4);
}

}  // namespace
}  // namespace kestrova::core
