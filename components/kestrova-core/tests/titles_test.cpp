/*
 * Follows the title of a conversation through its states: a claim moves a pending thread to
 * generating, and finishing moves it on to generated or failed. The tests set the state directly
 * in the database, call claim or finish, and read back title and state as one string. The metadata
 * revision is compared as well, because it rises when a finish changes the thread and not on a
 * claim or a refusal.
 */
#include <kestrova/core/titles.hpp>

#include "store_fixtures.hpp"
#include "test_database.hpp"

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

using testing::failure_text;
using testing::ok;
using testing::query_text;

class TitlesTest : public ::testing::Test {
 protected:
  testing::OpenedStore opened;
  Store& store = opened.store;
  Connection& db = store.connection();

  std::int64_t revision() { return ok(store.metadata_revision()); }
  // "title|title_state" of the thread.
  std::string title_of(std::string_view thread) {
    return query_text(db, "SELECT title||'|'||title_state FROM threads WHERE id='" +
                              std::string(thread) + "'");
  }
  void thread_in_state(std::string_view thread, std::string_view state) {
    testing::insert_thread(db, thread, state);
  }
};

// A lost claim is an ordinary `false`, not an error; an unknown run is an error. The winner is the
// call that finds the thread pending, so the second claim for r1 loses to the first.
TEST_F(TitlesTest, OnlyTheFirstClaimOfAPendingThreadWins) {
  thread_in_state("t", "pending");
  testing::insert_run(db, "done", "t", "succeeded", 1);
  testing::insert_run(db, "r1", "t", "running", 3);
  // Inserted without a title state. The claim through its queued run succeeds below, so the
  // column's default counts as pending.
  ok(db.execute("INSERT INTO threads(id,workspace_id,title,created_at,updated_at) "
                "VALUES('t2','workspace-default','x',1,1)"));
  testing::insert_run(db, "queued", "t2", "queued");
  const std::int64_t before = revision();

  EXPECT_FALSE(ok(claim_title_generation(store, "done")));  // the run has ended
  EXPECT_EQ(title_of("t"), "新会话|pending");
  EXPECT_TRUE(ok(claim_title_generation(store, "r1")));
  EXPECT_FALSE(ok(claim_title_generation(store, "r1")));
  EXPECT_EQ(title_of("t"), "新会话|generating");
  EXPECT_TRUE(ok(claim_title_generation(store, "queued")));
  EXPECT_EQ(failure_text(claim_title_generation(store, "missing")), "执行记录不存在");
  EXPECT_EQ(revision(), before);

  // The run is still active here, so the thread's state alone decides against the claim.
  for (const std::string_view state : {"manual", "generated", "failed"}) {
    ok(db.execute("UPDATE threads SET title_state=?1 WHERE id='t'", state));
    EXPECT_FALSE(ok(claim_title_generation(store, "r1"))) << state;
    EXPECT_EQ(title_of("t"), "新会话|" + std::string(state));
  }
}

TEST_F(TitlesTest, FinishingStoresACleanSummaryOrMarksTheFailure) {
  // Sixty characters, which take 180 bytes in UTF-8. This length is accepted and one character
  // more is refused, so the limit counts characters and not bytes.
  const std::string sixty =
      "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  thread_in_state("t", "generating");
  const std::int64_t before = revision();

  struct Case {
    std::string title, error;
  };
  // The length 7 in the third case is 3 + 1 + 3 bytes; without it the string would end at the zero
  // byte. Control characters at either end are refused too, not trimmed away.
  const Case refused[] = {
      {sixty + "一", "内容为空、过长或包含无效字符"},
      {"  ", "内容为空、过长或包含无效字符"},
      {std::string("标\0题", 7), "内容为空、过长或包含无效字符"},
      {"标题\n", "摘要标题包含无效字符"},
      {"\t标题", "摘要标题包含无效字符"},
      {"标\u0085题", "摘要标题包含无效字符"},
      {"标\x7f题", "摘要标题包含无效字符"},
      {"标\x1b[0m题", "摘要标题包含无效字符"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(failure_text(finish_title_generation(store, "t", c.title)), c.error) << c.title;
  }
  // A refused title leaves the thread generating, so a later finish can still succeed, as the next
  // one does.
  EXPECT_EQ(title_of("t"), "新会话|generating");
  EXPECT_EQ(revision(), before);

  ok(finish_title_generation(store, "t", sixty));
  EXPECT_EQ(title_of("t"), sixty + "|generated");
  EXPECT_EQ(revision(), before + 1);

  thread_in_state("t-none", "generating");
  // No title means that generation failed. The thread keeps its old title but changes state, which
  // raises the revision as well.
  ok(finish_title_generation(store, "t-none", std::nullopt));
  EXPECT_EQ(title_of("t-none"), "新会话|failed");
  EXPECT_EQ(revision(), before + 2);
}

TEST_F(TitlesTest, FinishingAThreadNoLongerGeneratingChangesNothing) {
  for (const std::string_view state : {"manual", "pending", "generated", "failed"}) {
    // The state's name doubles as the thread id, which gives each round a thread of its own.
    thread_in_state(state, state);
    const std::int64_t before = revision();
    // A result that arrives late, for instance after a rename by hand, is dropped without an error
    // and must not overwrite the title.
    ok(finish_title_generation(store, state, "摘要"));
    ok(finish_title_generation(store, state, std::nullopt));
    EXPECT_EQ(title_of(state), "新会话|" + std::string(state));
    EXPECT_EQ(revision(), before) << state;
  }
  // A thread that does not exist is passed over in the same way.
  ok(finish_title_generation(store, "missing", "摘要"));
}

}  // namespace
}  // namespace kestrova::core
