/*
 * Feeds assistant message and reasoning summary events into a turn and checks the conversation
 * items written for them. Each item has a buffer in `turn().public_items`, under a key such as
 * `message/m1` or `summary/r1/0`. The first event for a key writes its row at once, later deltas
 * only wait in the buffer, and a flush, a start or a completion writes them out. The buffer holds
 * the raw text, while the row holds the redacted one.
 */
#include "kestrova/runtime/turn/public_events.hpp"

#include <sqlite3.h>

#include <string>
#include <vector>

#include "turn_testing.hpp"

namespace kestrova::runtime {
namespace {

using turn_testing::json;
using turn_testing::kSecret;

class PublicEventsTest : public turn_testing::TurnTest {
 protected:
  // An absent text or phase is left out of the item, not sent as null, because the tests depend on
  // the difference between a missing member and a given one.
  json message(std::string id, std::optional<std::string> text = std::nullopt,
               std::optional<std::string> phase = std::nullopt) {
    json item = {{"id", id}, {"type", "agentMessage"}};
    if (text) item["text"] = *text;
    if (phase) item["phase"] = *phase;
    return own({{"item", item}});
  }
  json delta(std::string id, std::string text) { return own({{"itemId", id}, {"delta", text}}); }
};

TEST_F(PublicEventsTest, ADeltaBeforeTheItemIsWrittenAtOnceAndTheItemOnlySetsThePhase) {
  apply_ok("item/agentMessage/delta", delta("m1", "先到的"));
  ASSERT_TRUE(item("message/m1"));
  EXPECT_EQ(item("message/m1")->content, "先到的");
  EXPECT_EQ(item("message/m1")->status, "streaming");
  EXPECT_EQ(published(), 1);

  apply_ok("item/agentMessage/delta", delta("m1", "文本"));
  EXPECT_EQ(item("message/m1")->content, "先到的") << "a later delta waits for the flush";
  // The buffer already holds streamed text, so the text of the start event is ignored. The event
  // sets the phase and writes out the delta that was still waiting.
  apply_ok("item/started", message("m1", "引擎的开头", "final_answer"));
  EXPECT_EQ(item("message/m1")->content, "先到的文本");
  EXPECT_EQ(item("message/m1")->phase, "final_answer");
}

TEST_F(PublicEventsTest, CompletionReplacesTheTextOrKeepsItAndEndsTheBuffer) {
  apply_ok("item/started", message("m1", std::nullopt, "final_answer"));
  apply_ok("item/agentMessage/delta", delta("m1", "流式文本"));
  apply_ok("item/completed", message("m1", "完整文本"));
  EXPECT_EQ(item("message/m1")->content, "完整文本");
  EXPECT_EQ(item("message/m1")->status, "completed");
  EXPECT_EQ(item("message/m1")->phase, "final_answer") << "a completion without phase keeps it";

  // A completed buffer takes no more deltas, so the flush has nothing to write.
  apply_ok("item/agentMessage/delta", delta("m1", "迟到"));
  flush_ok();
  EXPECT_EQ(item("message/m1")->content, "完整文本");

  apply_ok("item/started", message("m2"));
  apply_ok("item/agentMessage/delta", delta("m2", "只有流式"));
  // The delta was not flushed before this point, so the completion itself has to write the
  // buffered text.
  apply_ok("item/completed", message("m2"));
  EXPECT_EQ(item("message/m2")->content, "只有流式");
  EXPECT_EQ(item("message/m2")->status, "completed");
  // The run's message joins its items in order with a blank line between them.
  EXPECT_EQ(assistant_message(), "完整文本\n\n只有流式");

  // Resets the count, so that the zero below concerns the second completion alone.
  published();
  apply_ok("item/completed", message("m2", "再次完成"));
  EXPECT_EQ(item("message/m2")->content, "只有流式");
  EXPECT_EQ(published(), 0) << "a completed buffer ignores its second completion";

  apply_ok("item/started", message("m3", "同样的开头"));
  EXPECT_EQ(published(), 1);
  apply_ok("item/started", message("m3", "同样的开头"));
  // Still the first revision: an identical write does not raise it.
  EXPECT_EQ(item("message/m3")->revision, 1);
  EXPECT_EQ(published(), 0) << "a write that changes nothing publishes nothing";
}

// The completion brings parts 0 and 1, while part 3 exists only from its delta. All three must end
// as completed, and part 3 keeps its streamed text.
TEST_F(PublicEventsTest, SummaryPartsCompleteInIndexOrderAndKeepStreamedParts) {
  const json part = own({{"itemId", "r1"}, {"summaryIndex", 3}, {"delta", "第三部分"}});
  apply_ok("item/reasoning/summaryTextDelta", part);
  // The order of the completion's writes, from the statements that name a part.
  std::vector<std::string> written;
  sqlite3* db = store([](core::Store& s) { return s.connection().handle(); });
  sqlite3_trace_v2(
      db, SQLITE_TRACE_STMT,
      [](unsigned, void* context, void* statement, void*) {
        auto& order = *static_cast<std::vector<std::string>*>(context);
        // The item's key is a bound value, so the text must be expanded to contain it. SQLite
        // allocates the result, which may be null and must go back through `sqlite3_free`.
        char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
        const std::string text = sql ? sql : "";
        sqlite3_free(sql);
        if (auto at = text.find("/summary/r1/"); at != std::string::npos) {
          // 12 is the length of "/summary/r1/", so this is the one digit of the part's index.
          const std::string part = text.substr(at + 12, 1);
          // Writing one part can run several statements in a row that name it; they count as one
          // entry.
          if (order.empty() || order.back() != part) order.push_back(part);
        }
        return 0;
      },
      &written);
  apply_ok("item/completed",
           own({{"item", {{"id", "r1"}, {"type", "reasoning"}, {"summary", {"第一部分", "第二部分"}}}}}));
  sqlite3_trace_v2(db, 0, nullptr, nullptr);
  EXPECT_EQ(written, (std::vector<std::string>{"0", "1", "3"}));
  const auto stored = items();
  ASSERT_EQ(stored.size(), 3u);
  // Part 3 was written first (its delta created it); 0 and 1 follow in index order.
  EXPECT_EQ(stored[0].source_id, turn().turn_id + "/summary/r1/3");
  EXPECT_EQ(stored[1].source_id, turn().turn_id + "/summary/r1/0");
  EXPECT_EQ(stored[2].source_id, turn().turn_id + "/summary/r1/1");
  EXPECT_EQ(stored[0].content, "第三部分");
  EXPECT_EQ(stored[1].content, "第一部分");
  EXPECT_EQ(stored[2].content, "第二部分");
  for (const auto& summary : stored) {
    EXPECT_EQ(summary.status, "completed");
    EXPECT_EQ(summary.kind, "summary");
    EXPECT_FALSE(summary.phase);
  }
}

TEST_F(PublicEventsTest, AReasoningItemWithoutSummaryWritesAnEmptyPartZero) {
  // The empty part gives the reader something to show as soon as the reasoning starts.
  apply_ok("item/started", own({{"item", {{"id", "r2"}, {"type", "reasoning"}}}}));
  ASSERT_TRUE(item("summary/r2/0"));
  EXPECT_EQ(item("summary/r2/0")->content, "");
  EXPECT_EQ(item("summary/r2/0")->status, "streaming");

  apply_ok("item/reasoning/summaryPartAdded", own({{"itemId", "r2"}, {"summaryIndex", 1}}));
  EXPECT_TRUE(item("summary/r2/1"));
  published();
  // Announcing a part that already exists must change neither the row nor its revision.
  apply_ok("item/reasoning/summaryPartAdded", own({{"itemId", "r2"}, {"summaryIndex", 1}}));
  flush_ok();
  EXPECT_EQ(published(), 0);
  EXPECT_EQ(item("summary/r2/1")->revision, 1);
}

TEST_F(PublicEventsTest, ABufferTakesExactlyTheLimitAndAByteMoreFails) {
  // Four bytes below the limit, so "bcde" fills the buffer exactly and is still accepted.
  const std::string full(public_events::kBufferLimit - 4, 'a');
  apply_ok("item/agentMessage/delta", delta("m1", full));
  apply_ok("item/agentMessage/delta", delta("m1", "bcde"));
  flush_ok();
  EXPECT_EQ(item("message/m1")->content.size(), public_events::kBufferLimit);

  // Unlike command output, a reply is not cut: the delta fails as a whole and the buffer stays as
  // it was.
  auto refused = apply("item/agentMessage/delta", delta("m1", "f"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "回复超出保存上限");
  EXPECT_EQ(turn().public_items.at("message/m1").text.size(), public_events::kBufferLimit);
}

TEST_F(PublicEventsTest, AKeySplitOverTwoDeltasIsNeverStored) {
  const std::string key(kSecret);
  apply_ok("item/started", message("m1"));
  // The row already exists, so this half of the key only waits in the buffer. By the flush both
  // halves are joined, and redaction, which matches the whole key, can find it.
  apply_ok("item/agentMessage/delta", delta("m1", "密钥是 " + key.substr(0, 20)));
  apply_ok("item/agentMessage/delta", delta("m1", key.substr(20) + " 请勿外传"));
  flush_ok();
  apply_ok("item/completed", message("m1"));
  const std::string content = item("message/m1")->content;
  EXPECT_EQ(content, "密钥是 [REDACTED] 请勿外传");
  EXPECT_EQ(assistant_message().find(key.substr(0, 20)), std::string::npos);
  EXPECT_EQ(turn().public_items.at("message/m1").text, "密钥是 " + key + " 请勿外传")
      << "the buffer keeps the text unredacted";
}

TEST_F(PublicEventsTest, AStoreRefusalKeepsTheBufferPending) {
  apply_ok("item/started", message("m1"));
  apply_ok("item/agentMessage/delta", delta("m1", "还没写"));
  // Another continuation turn takes over the run: this turn's items are refused.
  store([&](core::Store& s) {
    conversation_testing::ok(s.connection().execute("UPDATE run_turns SET engine_turn_id='other' WHERE run_id=?1", run.id));
  });
  auto flushed = native_events::flush_pending(turn(), *runtime);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error(), "对话条目不属于当前执行");
  // Text that was not stored stays marked as pending, so a later flush can try again.
  EXPECT_TRUE(turn().public_items.at("message/m1").pending);
}

// Of the six keys, `x` and the empty suffix are not numbers and `r2` is another item. The rest
// sort by number, 1, 2, 10; sorted as text, `+2` would come first. Each pair keeps the original
// key, so `+2` can still be looked up in the map.
TEST(SummaryParts, NumbersInAscendingOrderWithAnOptionalPlus) {
  public_events::PublicItems items;
  for (const char* key : {"summary/r/10", "summary/r/+2", "summary/r/x", "summary/r/1", "summary/r2/0", "summary/r/"}) {
    items[key];
  }
  const auto parts = public_events::summary_parts(items, "summary/r/");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], (std::pair<std::string, std::uint64_t>{"summary/r/1", 1}));
  EXPECT_EQ(parts[1], (std::pair<std::string, std::uint64_t>{"summary/r/+2", 2}));
  EXPECT_EQ(parts[2], (std::pair<std::string, std::uint64_t>{"summary/r/10", 10}));
}

}  // namespace
}  // namespace kestrova::runtime
