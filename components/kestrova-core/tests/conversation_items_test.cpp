/*
 * Pins down how the streamed pieces of a run's answer become ordered conversation items, and how
 * those items feed the assistant message. Most tests send items through upsert_conversation_item,
 * which answers true for a stored change, false for one that is ignored and an error for a
 * refusal. The item's own revision, the store's metadata revision and the raw rows are then
 * compared. Tool items, interruption and the read functions work on the same table, so several
 * tests mix them or insert rows directly to reach states that an upsert would not produce.
 */
#include <kestrova/core/conversation_items.hpp>
#include <kestrova/core/runs.hpp>

#include "store_fixtures.hpp"
#include "test_database.hpp"

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

using testing::ok;
using testing::query_int;
using testing::query_text;

StreamedItem streaming(std::string source, std::string kind, std::string content,
                       std::optional<std::string> phase = std::nullopt) {
  // The trailing false is the completed flag; completed() below turns it on.
  return {std::move(source), std::move(kind), std::move(content), std::move(phase), false};
}

// Takes its item by value, so a caller can pass the same item again and still have the streaming
// form of it.
StreamedItem completed(StreamedItem item) {
  item.completed = true;
  return item;
}

using testing::repeat;

// A running run "r1" of thread "t1", in the engine turn "turn-1".
class ConversationItemsTest : public ::testing::Test {
 protected:
  // Must stay the first member: store and db below are references that are bound through it.
  testing::OpenedStore opened;
  Store& store = opened.store;
  Connection& db = store.connection();

  void SetUp() override {
    testing::insert_thread(db, "t1");
    testing::insert_run(db, "r1", "t1", "running");
    testing::insert_turn(db, "t1", "r1", "turn-1");
  }

  // The defaults name the run and turn that SetUp seeds, so a test passes them only when it wants
  // a mismatch or another run.
  StoreResult<bool> upsert(const StreamedItem& item, std::string_view turn = "turn-1",
                           std::string_view run = "r1") {
    return upsert_conversation_item(store, run, turn, item);
  }

  // "<sequence>|<status>|<content>|<revision>" of the item `source`.
  std::string item_state(std::string_view source) {
    // quote() turns a null status into the word NULL; without it the concatenation would make the
    // whole result null.
    return query_text(db,
                      "SELECT sequence||'|'||quote(status)||'|'||content||'|'||revision "
                      "FROM conversation_items WHERE source_id='" +
                          std::string(source) + "'");
  }

  std::string assistant_text() {
    return query_text(db, "SELECT content FROM messages WHERE run_id='r1' AND role='assistant'");
  }

  std::int64_t revision() { return ok(store.metadata_revision()); }
};

TEST_F(ConversationItemsTest, TheStateTableOfAnItem) {
  // The items in before are upserted first, event is the call under test, and answer is what that
  // call must return.
  struct Case {
    std::string name;
    std::vector<StreamedItem> before;
    StreamedItem event;
    bool answer;
    std::string state;  // of item "turn-1/a" afterwards
  };
  const StreamedItem a = streaming("turn-1/a", "message", "你好");
  const std::vector<Case> cases = {
      {"new, streaming", {}, a, true, "1|'streaming'|你好|1"},
      {"new, completed", {}, completed(a), true, "1|'completed'|你好|1"},
      {"streaming, new content", {a}, streaming("turn-1/a", "message", "你好呀"), true,
       "1|'streaming'|你好呀|2"},
      {"streaming, new phase", {a}, streaming("turn-1/a", "message", "你好", "commentary"), true,
       "1|'streaming'|你好|2"},
      {"streaming, completes", {a}, completed(a), true, "1|'completed'|你好|2"},
      {"streaming, identical", {a}, a, false, "1|'streaming'|你好|1"},
      {"completed, late update", {completed(a)}, streaming("turn-1/a", "message", "迟到"), false,
       "1|'completed'|你好|1"},
      {"completed, identical", {completed(a)}, completed(a), false, "1|'completed'|你好|1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the table lets every case start again at sequence 1 and revision 1.
    ok(db.execute("DELETE FROM conversation_items"));
    // Each preparing item must itself be accepted, otherwise the case would start from a state
    // other than the one it names.
    for (const auto& item : c.before) ASSERT_TRUE(ok(upsert(item)));
    const auto before = revision();
    EXPECT_EQ(ok(upsert(c.event)), c.answer);
    EXPECT_EQ(item_state("turn-1/a"), c.state);
    // The store's revision moves exactly when the answer is true. For example, going from 你好 to
    // 你好呀 adds one, while repeating 你好 adds nothing.
    EXPECT_EQ(revision(), before + (c.answer ? 1 : 0));
  }
}

TEST_F(ConversationItemsTest, AnInterruptedItemIsFinalAndItsRunNoLongerTakesItems) {
  ASSERT_TRUE(ok(upsert(streaming("turn-1/a", "message", "写到一半"))));
  // The run has to end first, since interrupting skips the items of a run that is still running.
  ok(db.execute("UPDATE runs SET status='succeeded' WHERE id='r1'"));
  // The result is the number of items changed, and the change also raises the item's own revision
  // from 1 to 2.
  EXPECT_EQ(ok(interrupt_streaming_items(db, "r1")), 1);
  EXPECT_EQ(item_state("turn-1/a"), "1|'interrupted'|写到一半|2");

  const auto before = revision();
  EXPECT_FALSE(ok(upsert(streaming("turn-1/a", "message", "续写"))));
  // An ended run answers false before its turn is looked at.
  EXPECT_FALSE(ok(upsert(streaming("turn-1/b", "message", "新"), "another-turn")));
  EXPECT_EQ(item_state("turn-1/a"), "1|'interrupted'|写到一半|2");
  EXPECT_EQ(revision(), before);
}

TEST_F(ConversationItemsTest, NewItemsTakeTheNextSequenceAndKeepItOnUpdate) {
  ASSERT_TRUE(ok(upsert(streaming("turn-1/a", "summary", "想"))));
  ASSERT_TRUE(ok(upsert(streaming("turn-1/b", "message", "答"))));
  ASSERT_TRUE(ok(upsert(streaming("turn-1/a", "summary", "想好了"))));
  // The tool call row comes before its item, because ensure_tool_item fails without one.
  testing::insert_tool_call(db, "r1", "call-1", "running");
  ok(ensure_tool_item(db, ToolCall{"r1", "call-1", "shell", {}, {}, {}, "running"}));
  ASSERT_TRUE(ok(upsert(streaming("turn-1/c", "user", "补充", "commentary"))));
  // All kinds share one counter within the run: the tool item takes 3 between two upserted ones,
  // and the second write to turn-1/a leaves it at 1.
  EXPECT_EQ(testing::table_rows(db, "conversation_items", {"sequence", "source_id", "kind"}),
            (std::vector<std::string>{"1|'turn-1/a'|'summary'", "2|'turn-1/b'|'message'",
                                      "3|'tool/call-1'|'tool'", "4|'turn-1/c'|'user'"}));
}

TEST_F(ConversationItemsTest, RefusalsWriteNothing) {
  testing::insert_thread(db, "t2");
  // This run is running but gets no turn, so it reaches the turn check and fails there, not at the
  // check for ended runs.
  testing::insert_run(db, "no-turn", "t2", "running");
  // The last case needs this stored message: it sends the same source id as a summary, and a kind
  // cannot change.
  ASSERT_TRUE(ok(upsert(streaming("turn-1/a", "message", "原文"))));
  const std::string invalid_text = "内容为空、过长或包含无效字符";
  const std::string invalid_kind = "对话条目类型无效";
  const std::string other_turn = "对话条目不属于当前执行";
  struct Case {
    StreamedItem item;
    std::string turn, run, error;
  };
  // The explicit length 3 keeps the zero byte inside the source id; built from the literal alone,
  // the string would end after its first letter. Kinds are matched with their case, and a phase is
  // refused on a summary or when it is not a known one.
  const std::vector<Case> cases = {
      {streaming("", "message", "x"), "turn-1", "r1", invalid_text},
      {streaming("   ", "message", "x"), "turn-1", "r1", invalid_text},
      {streaming(repeat("键", 301), "message", "x"), "turn-1", "r1", invalid_text},
      {streaming(std::string("a\0b", 3), "message", "x"), "turn-1", "r1", invalid_text},
      {streaming("turn-1/t", "tool", "x"), "turn-1", "r1", invalid_kind},
      {streaming("turn-1/t", "Message", "x"), "turn-1", "r1", invalid_kind},
      {streaming("turn-1/t", "summary", "x", "commentary"), "turn-1", "r1", invalid_kind},
      {streaming("turn-1/t", "message", "x", "final"), "turn-1", "r1", invalid_kind},
      {streaming("turn-1/t", "message", "x"), "turn-1", "missing", "执行记录不存在"},
      {streaming("turn-1/t", "message", "x"), "turn-2", "r1", other_turn},
      {streaming("turn-1/t", "message", "x"), "turn-1", "no-turn", other_turn},
      {streaming("turn-1/a", "summary", "x"), "turn-1", "r1", "对话条目类型不能改变"},
  };
  // Taken after the seeding, so the comparison below covers whatever the refused calls might have
  // left in the database.
  const auto rows = testing::all_rows(db);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.source_id + " " + c.item.kind + " " + c.run);
    auto answer = upsert(c.item, c.turn, c.run);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), StoreError::message(c.error));
    // Being back in autocommit shows that a refusal leaves no transaction open, which would
    // otherwise swallow later writes.
    EXPECT_TRUE(db.is_autocommit());
  }
  EXPECT_EQ(testing::all_rows(db), rows);

  // Keys of up to 300 characters once trimmed, kept as received.
  ASSERT_TRUE(ok(upsert(streaming(repeat("键", 300), "message", "x"))));
  // Trimming serves only the length and emptiness check; the stored key keeps its spaces, so a
  // lookup has to use them too.
  ASSERT_TRUE(ok(upsert(streaming(" turn-1/spaced ", "message", "x"))));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM conversation_items WHERE source_id=' turn-1/spaced '"), 1);
}

TEST_F(ConversationItemsTest, AContinuationTurnReplacesTheRunsFirstTurn) {
  // The run's first turn row stays in place; the continuation row alone decides which turn is
  // accepted from now on.
  ok(db.execute("INSERT INTO run_continuations VALUES('r1','turn-2')"));
  auto old_turn = upsert(streaming("turn-1/a", "message", "x"), "turn-1");
  ASSERT_FALSE(old_turn.has_value());
  EXPECT_EQ(old_turn.error(), StoreError::message("对话条目不属于当前执行"));
  EXPECT_TRUE(ok(upsert(streaming("turn-2/a", "message", "x"), "turn-2")));
}

TEST_F(ConversationItemsTest, TheRunsContentIsBudgetedInUtf8Bytes) {
  // 174760 three-byte characters: 8 bytes short of the budget.
  ASSERT_TRUE(ok(upsert(completed(streaming("turn-1/big", "message", repeat("研", 174760))))));
  // The stored item takes 174760 * 3 = 524280 bytes. Three characters make 9 bytes and would reach
  // 524289, one over the budget; two characters and two letters make 8 and fill it exactly.
  const std::string nine = repeat("研", 3);
  const std::string eight = repeat("研", 2) + "ab";

  auto refused = upsert(streaming("turn-1/small", "summary", nine));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), StoreError::message("回复超出保存上限"));
  // Only the big item is there: the refused one left no row behind.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM conversation_items"), 1);
  EXPECT_TRUE(db.is_autocommit());

  // Reaching the budget exactly is allowed; only going beyond it is refused.
  EXPECT_TRUE(ok(upsert(streaming("turn-1/small", "summary", eight))));
  // Its own old content does not count against an update.
  EXPECT_TRUE(ok(upsert(streaming("turn-1/small", "summary", "ab" + repeat("研", 2)))));
  // An update is held to the same limit: even with its old 8 bytes set aside, the new 9 do not
  // fit.
  EXPECT_FALSE(upsert(streaming("turn-1/small", "summary", nine)).has_value());
  EXPECT_EQ(kRunContentBudget, 524288);
}

TEST_F(ConversationItemsTest, TheAssistantMessageJoinsEveryMessageItemInOrder) {
  ASSERT_TRUE(ok(upsert(streaming("turn-1/a", "message", "a", "commentary"))));
  ASSERT_TRUE(ok(upsert(streaming("turn-1/s", "summary", "想法"))));
  ASSERT_TRUE(ok(upsert(streaming("turn-1/b", "message", "b", "final_answer"))));
  // Message items are joined with a blank line whatever their phase, and the summary that stands
  // between them is left out.
  EXPECT_EQ(assistant_text(), "a\n\nb");
  // Changing an earlier item rebuilds the whole text in sequence order, so the new part replaces
  // the old one in its place and is not appended.
  ASSERT_TRUE(ok(upsert(streaming("turn-1/a", "message", "a2", "commentary"))));
  EXPECT_EQ(assistant_text(), "a2\n\nb");
  // Summaries and user items leave it alone.
  ok(db.execute("UPDATE messages SET content='手改' WHERE run_id='r1' AND role='assistant'"));
  ASSERT_TRUE(ok(upsert(streaming("turn-1/s", "summary", "新想法"))));
  // The hand-written text serves as a marker: a rebuild would have turned it back into the joined
  // items.
  EXPECT_EQ(assistant_text(), "手改");
}

// The rows a streamed answer leaves, byte for byte: what the items and the
// assistant message hold after a commentary, a summary and a long Chinese
// answer handed over as growing texts, with repeats and late updates.
TEST_F(ConversationItemsTest, AStreamedAnswerLeavesExactlyTheseRows) {
  const std::int64_t before = revision();
  ASSERT_TRUE(ok(upsert(streaming("turn-1/m1", "message", "我先看", "commentary"))));
  ASSERT_TRUE(ok(upsert(streaming("turn-1/s1", "summary", "比较因子"))));
  // Lists the two ids in sequence order as one string, so that a later run of the same query shows
  // whether either was replaced.
  const std::string ids_sql =
      "SELECT group_concat(id,',') FROM (SELECT id FROM conversation_items WHERE source_id IN "
      "('turn-1/m1','turn-1/s1') ORDER BY sequence)";
  const std::string first_ids = query_text(db, ids_sql);
  ASSERT_TRUE(ok(upsert(streaming("turn-1/m1", "message", "我先看数据。", "commentary"))));
  // An exact repeat is ignored, so it counts neither for the item's revision nor for the store's.
  EXPECT_FALSE(ok(upsert(streaming("turn-1/m1", "message", "我先看数据。", "commentary"))));
  // The text is the same, but completing the item is a change of its own and brings it to revision
  // 3.
  ASSERT_TRUE(ok(upsert(completed(streaming("turn-1/m1", "message", "我先看数据。", "commentary")))));
  std::string answer;
  for (int step = 1; step <= 20; ++step) {
    answer += "第" + std::to_string(step) + "段：年化收益 12.5%，回撤「可控」。\n";
    auto item = streaming("turn-1/m2", "message", answer, "final_answer");
    // The last step adds text and completes the item in one call, which counts as a single change.
    if (step == 20) item = completed(item);
    ASSERT_TRUE(ok(upsert(item)));
  }
  // The item is completed by now, so the late text is dropped without an error.
  EXPECT_FALSE(ok(upsert(streaming("turn-1/m1", "message", "迟到的改动", "commentary"))));

  // Rows come out by source id here, not by sequence, which is why m2 with 3 stands before s1 with
  // 2. Its revision of 20 comes from the twenty growing texts.
  EXPECT_EQ(testing::table_rows(db, "conversation_items",
                                {"run_id", "source_id", "sequence", "kind", "phase", "content", "status",
                                 "tool_call_id", "revision"}),
            (std::vector<std::string>{
                "'r1'|'turn-1/m1'|1|'message'|'commentary'|'我先看数据。'|'completed'|NULL|3",
                "'r1'|'turn-1/m2'|3|'message'|'final_answer'|'" + answer + "'|'completed'|NULL|20",
                "'r1'|'turn-1/s1'|2|'summary'|NULL|'比较因子'|'streaming'|NULL|1",
            }));
  // The stored answer keeps its final line break, and partial is still 1 although both message
  // items are completed.
  EXPECT_EQ(testing::table_rows(db, "messages", {"id", "run_id", "sequence", "role", "content", "partial"}),
            (std::vector<std::string>{
                "'r1-a'|'r1'|2|'assistant'|'我先看数据。\n\n" + answer + "'|1",
                "'r1-u'|'r1'|1|'user'|'问题'|0",
            }));
  // Three accepted writes for m1, one for s1 and twenty for m2 make 24; the repeat and the late
  // update add nothing.
  EXPECT_EQ(revision(), before + 24);
  // An item keeps the id it was given when it first came in.
  EXPECT_EQ(query_text(db, ids_sql), first_ids);
  EXPECT_EQ(query_int(db, "SELECT COUNT(DISTINCT id) FROM conversation_items"), 3);
}

TEST_F(ConversationItemsTest, EnsuringAToolItemKeepsOneRowAndRaisesItsRevision) {
  testing::insert_tool_call(db, "r1", "call-1", "running");
  const ToolCall call{"r1", "call-1", "shell", {}, {}, {}, "running"};
  const auto before = revision();
  // The first call creates the row and the next two only raise its revision, ending at 3.
  for (int i = 0; i < 3; ++i) ok(ensure_tool_item(db, call));
  EXPECT_EQ(testing::table_rows(db, "conversation_items",
                                {"source_id", "kind", "content", "status", "tool_call_id", "revision"}),
            (std::vector<std::string>{"'tool/call-1'|'tool'|''|NULL|'call-1'|3"}));
  // Unlike an upsert, ensuring a tool item leaves the store's metadata revision alone.
  EXPECT_EQ(revision(), before);

  // The item needs its tool call row.
  EXPECT_FALSE(ensure_tool_item(db, ToolCall{"r1", "no-call", "shell", {}, {}, {}, "running"}));
}

TEST_F(ConversationItemsTest, InterruptingReachesOnlyRunsThatEnded) {
  testing::insert_thread(db, "t2");
  testing::insert_run(db, "ended", "t2", "failed");
  // Inserted directly, because an upsert would answer false for a run that has already ended.
  testing::insert_item(db, "ended", "x/1", 1, "streaming");
  testing::insert_item(db, "ended", "x/2", 2, "completed");
  ASSERT_TRUE(ok(upsert(streaming("turn-1/a", "message", "进行中"))));

  // Naming a run does not force it: r1 is still running, so its streaming item stays as it is.
  EXPECT_EQ(ok(interrupt_streaming_items(db, "r1")), 0);
  // Without a run id all ended runs are covered. Only x/1 qualifies, since x/2 is completed and r1
  // has not ended.
  EXPECT_EQ(ok(interrupt_streaming_items(db, std::nullopt)), 1);
  EXPECT_EQ(testing::table_rows(db, "conversation_items", {"source_id", "status", "revision"}),
            (std::vector<std::string>{"'turn-1/a'|'streaming'|1", "'x/1'|'interrupted'|2",
                                      "'x/2'|'completed'|1"}));
  // A second pass finds nothing left to change, so repeating the call is harmless to the
  // revisions.
  EXPECT_EQ(ok(interrupt_streaming_items(db, std::nullopt)), 0);
}

TEST_F(ConversationItemsTest, ThreadItemsAreGroupedByTheTextOfTheRunId) {
  ok(db.execute("UPDATE runs SET status='succeeded' WHERE id='r1'"));
  testing::insert_run(db, "a-later", "t1", "running", 3);
  testing::insert_turn(db, "t1", "a-later", "turn-9");
  testing::insert_item(db, "r1", "turn-1/a", 1, "completed");
  testing::insert_tool_call(db, "a-later", "call-1", "completed");
  ok(ensure_tool_item(db, ToolCall{"a-later", "call-1", "shell", {}, {}, {}, "completed"}));
  ASSERT_TRUE(ok(upsert(streaming("turn-9/m", "message", "答", "final_answer"), "turn-9", "a-later")));

  // The later run comes first because "a-later" sorts before "r1" as text; within a run the items
  // follow their sequence. A caller that needs the runs in time order has to arrange them itself.
  const auto items = ok(thread_items(db, "t1"));
  ASSERT_EQ(items.size(), 3U);
  EXPECT_EQ(items[0].run_id, "a-later");
  EXPECT_EQ(items[0].kind, "tool");
  // A tool item carries no status of its own, so a reader has to expect an empty one.
  EXPECT_EQ(items[0].status, std::nullopt);
  EXPECT_EQ(items[0].tool_call_id, "call-1");
  EXPECT_EQ(items[0].content, "");
  EXPECT_EQ(items[1].sequence, 2);
  EXPECT_EQ(items[1].phase, "final_answer");
  EXPECT_EQ(items[1].status, "streaming");
  EXPECT_EQ(items[1].tool_call_id, std::nullopt);
  EXPECT_EQ(items[1].revision, 1);
  EXPECT_EQ(items[1].id.size(), 36U);
  EXPECT_EQ(items[2].run_id, "r1");
  // An unknown thread gives an empty list here, not an error.
  EXPECT_TRUE(ok(thread_items(db, "missing")).empty());
}

TEST_F(ConversationItemsTest, WhereTheAnswerBeginsAndWhatStandsBeforeIt) {
  // Writes rows directly so that the test picks each sequence itself, including 0. The single
  // number also serves as id and source id, so it must not repeat.
  auto add = [&](std::int64_t sequence, std::string_view kind, std::optional<std::string> phase,
                 std::string_view content) {
    ok(db.execute(
        "INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,phase,content,status,revision) "
        "VALUES(?1,'r1',?1,?1,?2,?3,?4,'completed',1)",
        std::to_string(sequence), kind, phase, content));
  };
  add(1, "message", std::nullopt, "\t\n");
  add(2, "message", std::nullopt, "没有阶段的回答");
  add(3, "message", "commentary", "旁白");
  // Only this copy's status is changed below; the stored run stays running, so the differing
  // answers come from the record passed in.
  core::Run run = ok(load_run_row(db, "r1"));

  run.status = RunStatus::failed;
  // With no final_answer item and a run that did not succeed, 0 stands for no answer found.
  EXPECT_EQ(ok(first_final_answer_sequence(store, run)), 0);
  run.status = RunStatus::succeeded;
  // A succeeded run falls back to a message without a phase. Item 1 is white space and item 3 is
  // commentary, which leaves 2.
  EXPECT_EQ(ok(first_final_answer_sequence(store, run)), 2);
  add(4, "message", "final_answer", "   ");
  add(5, "message", "final_answer", "最终回答");
  add(6, "message", "final_answer", "又一段");
  run.status = RunStatus::failed;
  // A final_answer item counts whatever the run's status. Item 4 is blank and is skipped, and 5
  // comes before 6.
  EXPECT_EQ(ok(first_final_answer_sequence(store, run)), 5);

  // A message of white space only is not visible work; a message with text is.
  EXPECT_FALSE(ok(has_earlier_tool_or_user_item(db, "r1", 2)));
  EXPECT_TRUE(ok(has_earlier_tool_or_user_item(db, "r1", 3)));
  ok(db.execute("UPDATE conversation_items SET content='   ' WHERE sequence=2"));
  EXPECT_FALSE(ok(has_earlier_tool_or_user_item(db, "r1", 3)));
  // A user item counts even when its content is empty, unlike a message.
  add(0, "user", std::nullopt, "");
  EXPECT_TRUE(ok(has_earlier_tool_or_user_item(db, "r1", 1)));
  // The bound is strict: the item at 0 lies before 1 but not before 0.
  EXPECT_FALSE(ok(has_earlier_tool_or_user_item(db, "r1", 0)));
}

TEST_F(ConversationItemsTest, AUserItemNamesTheFollowUpItDelivered) {
  // Three rows that differ in kind and source id, so that the prefix check and the kind check are
  // seen apart.
  ok(db.execute(
      "INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,content,status,revision) VALUES"
      "('u1','r1','followup/f-1',1,'user','补充','completed',1),"
      "('u2','r1','turn-1/u',2,'user','补充','completed',1),"
      "('m1','r1','followup/f-2',3,'message','答','completed',1)"));
  // The follow-up id is what comes after "followup/" in the source id.
  EXPECT_EQ(ok(user_item_followup(store, "r1", "u1")), "f-1");
  // A user item from the turn itself is a valid one that delivered no follow-up, so the answer is
  // empty and not an error.
  EXPECT_EQ(ok(user_item_followup(store, "r1", "u2")), std::nullopt);
  // The source id of m1 has the prefix too, but its kind is message, so it gets the same error as
  // an item that does not exist.
  for (const auto* item : {"m1", "missing"}) {
    auto answer = user_item_followup(store, "r1", item);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().display(), kUserItemMissingMessage);
  }
}

}  // namespace
}  // namespace kestrova::core
