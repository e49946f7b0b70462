/*
 * Checks how a conversation is loaded and when a prediction may be made, against rows written
 * straight into a fresh store. Helpers and raw SQL write through the connection of the store under
 * test, so a test builds its thread and runs first and loads last. Expected ids follow one
 * pattern: run r1 has the messages r1-u and r1-a. The prediction test opens a new store for each
 * case instead of using the fixture's.
 */
#include <kestrova/core/conversation_loading.hpp>

#include <kestrova/core/thread_attention.hpp>

#include "conversation_fixtures.hpp"

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

using testing::ok;
using Strings = std::vector<std::string>;

class ConversationLoadingTest : public ::testing::Test {
 protected:
  testing::OpenedStore opened;
  Store& store = opened.store;
  Connection& db = store.connection();
  testing::ConversationRows rows{db};
};

// The last argument of goal_run marks a run as a continuation. r2 and r3 are marked, so their
// prompts r2-u and r3-u are left out while their answers and the runs themselves stay; r1 started
// the goal and keeps both messages.
TEST_F(ConversationLoadingTest, AGoalContinuedTwiceShowsItsAnswersWithoutTheirPrompts) {
  rows.thread("t", "研究");
  rows.run("r1", "t");
  rows.run("r2", "t");
  rows.run("r3", "t");
  rows.goal("g", "t", "r1", "complete");
  rows.goal_run("r1", "g", false);
  rows.goal_run("r2", "g", true);
  rows.goal_run("r3", "g", true);

  const Conversation c = ok(load_conversation(store, "t"));
  EXPECT_EQ(testing::message_ids(c), (Strings{"r1-u", "r1-a", "r2-a", "r3-a"}));
  EXPECT_EQ(testing::run_ids(c), (Strings{"r1", "r2", "r3"}));
  EXPECT_EQ(c.goal_sources, Strings{"r1"});
  ASSERT_EQ(c.goals.size(), 1u);
  EXPECT_FALSE(c.origin.has_value());
  // The load reports the revision it read and does not raise it, so the store still has the same
  // value afterwards.
  EXPECT_EQ(c.revision, ok(store.metadata_revision()));
}

TEST_F(ConversationLoadingTest, ListsOnlyUnfinishedFollowupsAndAnnotatesQuestionCalls) {
  rows.thread("t", "研究");
  rows.run("r1", "t", "running");
  rows.followup("f-wait", "t", "r1", "pending");
  rows.followup("f-done", "t", "r1", "delivered");
  // The values go in by column position. The stored question has an id but no status; the load has
  // to add one.
  ok(db.execute("INSERT INTO tool_calls VALUES('r1','c1','request_user_input_async','{}',"
                "'{\"questions\":[{\"id\":\"q1\"}]}','null','completed')"));
  ok(db.execute("INSERT INTO tool_calls VALUES('r1','c2','shell','{\"command\":\"ls\"}','{}',"
                "'null','completed')"));

  const Conversation c = ok(load_conversation(store, "t"));
  ASSERT_EQ(c.followups.size(), 1u);
  EXPECT_EQ(c.followups[0].id, "f-wait");
  ASSERT_EQ(c.tools.size(), 2u);
  EXPECT_EQ(c.tools[0].result["questions"][0]["status"], "open");
  EXPECT_EQ(c.tools[1].result, nlohmann::json::object());
}

TEST_F(ConversationLoadingTest, FailsWholeForAMissingThreadOrAnUnreadableRow) {
  rows.thread("gone", "研究");
  // A soft-deleted thread keeps its row, yet must be refused with the same text as an id that
  // never existed.
  ok(db.execute("UPDATE threads SET deleted_at=1 WHERE id='gone'"));
  EXPECT_EQ(testing::failure_text(load_conversation(store, "gone")), "会话不存在");
  EXPECT_EQ(testing::failure_text(load_conversation(store, "never")), "会话不存在");

  rows.thread("t", "研究");
  rows.run("r1", "t");
  // The fifth value is the call's result. Text that is not JSON there fails the whole load rather
  // than dropping the one call.
  ok(db.execute("INSERT INTO tool_calls VALUES('r1','c1','shell','{}','not json','null','completed')"));
  const auto broken = load_conversation(store, "t");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), StoreError::Kind::Sqlite);
}

TEST_F(ConversationLoadingTest, AnEditedRunIsHiddenAndAttentionFollowsTheReplacement) {
  rows.thread("t", "研究");
  rows.run("r1", "t");
  rows.run("old", "t");
  rows.run("new", "t");
  ok(db.execute("INSERT INTO tool_calls VALUES('old','c1','shell','{}','{}','null','completed')"));
  // The replaced run also gets a tool call and an item, to show that both disappear together with
  // its messages.
  testing::insert_item(db, "old", "turn/i1", 1, "completed");
  rows.edit("t", "old", "new");

  const Conversation c = ok(load_conversation(store, "t"));
  EXPECT_EQ(testing::run_ids(c), (Strings{"r1", "new"}));
  EXPECT_EQ(testing::message_ids(c), (Strings{"r1-u", "r1-a", "new-u", "new-a"}));
  EXPECT_TRUE(c.tools.empty());
  EXPECT_TRUE(c.items.empty());
  const auto attention = ok(thread_attention_states(db));
  ASSERT_EQ(attention.size(), 1u);
  EXPECT_EQ(attention[0].run_id, "new");
}

TEST_F(ConversationLoadingTest, APredictionNeedsTheNewestCleanlySucceededRunAndNothingWaiting) {
  struct Case {
    const char* name;
    const char* setup;  // SQL run on the thread "t" with runs r1, r2 (r2 newest)
    const char* run;
    bool expected;
  };
  const Case cases[] = {
      {"newest succeeded run", "", "r2", true},
      {"an earlier run", "", "r1", false},
      {"an unknown run", "", "nope", false},
      {"failed", "UPDATE runs SET status='failed' WHERE id='r2'", "r2", false},
      {"succeeded with an error", "UPDATE runs SET error='x' WHERE id='r2'", "r2", false},
      {"archived thread", "UPDATE threads SET archived=1", "r2", false},
      {"archived workspace",
       "INSERT INTO workspaces(id,name,archived,created_at) VALUES('w','旧',1,1);"
       "UPDATE threads SET workspace_id='w'",
       "r2", false},
      {"a queued follow-up", "followup:pending", "r2", false},
      {"a delivered follow-up", "followup:delivered", "r2", true},
      {"a paused goal", "goal:paused", "r2", false},
      {"a blocked goal", "goal:blocked", "r2", false},
      {"a complete goal", "goal:complete", "r2", true},
  };
  // A case changes its rows, so sharing a store would let one setup decide the next result. The
  // fixture's own store stays empty for the check after the loop.
  for (const Case& c : cases) {
    testing::OpenedStore fresh;
    Connection& fdb = fresh.store.connection();
    testing::ConversationRows fresh_rows(fdb);
    fresh_rows.thread("t", "研究");
    fresh_rows.run("r1", "t");
    fresh_rows.run("r2", "t");
    const std::string setup = c.setup;
    // The tags are tested before the SQL branch, which would otherwise run them as statements.
    // "followup:pending" loses its 9-character prefix and leaves the status "pending"; "goal:" has
    // 5 characters.
    if (setup.starts_with("followup:")) {
      fresh_rows.followup("f", "t", "r2", setup.substr(9));
    } else if (setup.starts_with("goal:")) {
      fresh_rows.goal("g", "t", "r1", setup.substr(5));
    } else if (!setup.empty()) {
      ok(fdb.execute_batch(setup));
    }
    EXPECT_EQ(ok(prediction_context(fresh.store, "t", c.run)), c.expected) << c.name;
  }
  // An unknown thread is an error, while an unknown run of an existing thread is a plain false.
  EXPECT_EQ(testing::failure_text(prediction_context(store, "nope", "r1")), "会话不存在");
}

}  // namespace
}  // namespace kestrova::core
