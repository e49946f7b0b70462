// The catalog records (workspaces, topics, threads, attention, the overview),
// conversation items, goals and the search cursor as JSON.

#include "records2_testing.hpp"

#include <kestrova/core/records/conversation_item.hpp>
#include <kestrova/core/records/goal.hpp>
#include <kestrova/core/records/search_cursor.hpp>
#include <kestrova/core/records/thread.hpp>

#include <string>

namespace kestrova::core {
namespace {

using base::json::to_string;
using testing::expect_round_trip;
using testing::read_failure;
using testing::read_ok;

// Covers the written key order, a thread with a topic, and the reader's view of a stored text with
// its keys in another order.
TEST(Records2Thread, TopicIsTheFirstKeyAndNullWhenNone) {
  // Filled by position: topic_id, id, workspace_id, title, archived, updated_at. Four neighbouring
  // members take text, so a changed member order could still compile and would show up only in the
  // expected JSON.
  Thread thread{std::nullopt, "t1", "w1", "新会话", false, 1700000000000};
  EXPECT_EQ(to_string(thread),
            R"({"topic_id":null,"id":"t1","workspace_id":"w1","title":"新会话","archived":false,"updated_at":1700000000000})");
  thread.topic_id = "k1";
  thread.archived = true;
  expect_round_trip(thread);

  // The keys come in reverse, topic_id is absent and tags is unknown. The result must equal a
  // thread without a topic, so a missing topic_id reads the same as null.
  const Thread stored = read_ok<Thread>(R"({"updated_at":5,"archived":false,"title":"x","workspace_id":"w","id":"t","tags":[]})");
  EXPECT_EQ(stored, (Thread{std::nullopt, "t", "w", "x", false, 5}));
  // A number is not taken for a boolean, even 0.
  EXPECT_EQ(read_failure<Thread>(R"({"topic_id":null,"id":"t","workspace_id":"w","title":"x","archived":0,"updated_at":1})"),
            "invalid type: integer `0`, expected a boolean");
  EXPECT_EQ(read_failure<Thread>(R"({"id":"t","workspace_id":"w","title":"x","archived":false})"),
            "missing field `updated_at`");
}

// The two samples mirror each other: the tool item has a tool_call_id and a null status, the
// message a status and a null tool_call_id. The nulls are written out, so the nine keys appear for
// both.
TEST(Records2ConversationItem, ToolItemsCarryACallAndNoStatus) {
  const ConversationItem tool{"i1", "r1", 1, "tool", std::nullopt, "", std::nullopt, "call-1", 1};
  EXPECT_EQ(to_string(tool),
            R"({"id":"i1","run_id":"r1","sequence":1,"kind":"tool","phase":null,"content":"",)"
            R"("status":null,"tool_call_id":"call-1","revision":1})");
  const ConversationItem message{"i2", "r1", 2, "message", std::nullopt, "答复", "streaming", std::nullopt, 3};
  EXPECT_EQ(to_string(message),
            R"({"id":"i2","run_id":"r1","sequence":2,"kind":"message","phase":null,"content":"答复",)"
            R"("status":"streaming","tool_call_id":null,"revision":3})");
  // Phase is none in the two items above, so this copy is what takes a set phase through writing
  // and reading.
  ConversationItem final_answer = message;
  final_answer.phase = "final_answer";
  expect_round_trip(final_answer);
}

// Kind is read as free text, so a value such as diagram passes. Phase, status and tool_call_id may
// be missing, but a phase that is present must still be a string, and sequence is required.
TEST(Records2ConversationItem, ReaderTakesAnyKindAndMissingOptionals) {
  const ConversationItem item =
      read_ok<ConversationItem>(R"({"id":"i","run_id":"r","sequence":4,"kind":"diagram","content":"c","revision":2})");
  EXPECT_EQ(item, (ConversationItem{"i", "r", 4, "diagram", std::nullopt, "c", std::nullopt, std::nullopt, 2}));
  EXPECT_EQ(read_failure<ConversationItem>(R"({"id":"i","run_id":"r","kind":"user","content":"c","revision":2})"),
            "missing field `sequence`");
  EXPECT_EQ(read_failure<ConversationItem>(R"({"id":"i","run_id":"r","sequence":1,"kind":"user","content":"c","revision":2,"phase":3})"),
            "invalid type: integer `3`, expected a string");
}

TEST(Records2Goal, NewGoalIsWrittenWithNullsAndZeros) {
  // By position, the three empty optionals are completed_run_id, reason and running_since; the two
  // zeros are elapsed_ms and idle_turns. None of them is left out of the text.
  const Goal goal{"g1", "t1", "写完报告", "active", "r1", std::nullopt, 1, 0, 0, std::nullopt, 1700000000000, std::nullopt};
  EXPECT_EQ(to_string(goal),
            R"({"id":"g1","thread_id":"t1","objective":"写完报告","status":"active","source_run_id":"r1",)"
            R"("completed_run_id":null,"revision":1,"elapsed_ms":0,"idle_turns":0,"reason":null,)"
            R"("created_at":1700000000000,"running_since":null})");
  // Sets the three optionals that the new goal leaves empty, so the round trip covers them with
  // values too.
  Goal blocked = goal;
  blocked.status = "blocked";
  blocked.completed_run_id = "r2";
  blocked.reason = "无法继续";
  blocked.running_since = 1700000001000;
  expect_round_trip(blocked);
}

TEST(Records2Goal, MissingOptionalsReadAsNullAndCreatedAtIsRequired) {
  // Left without its closing brace so that each check can add its own ending. It holds every
  // required key except created_at, and its status is a word the reader has no list for.
  const std::string head =
      R"({"id":"g","thread_id":"t","objective":"o","status":"someday","source_run_id":"r","revision":1,)"
      R"("elapsed_ms":0,"idle_turns":0)";
  const Goal goal = read_ok<Goal>(head + R"(,"created_at":9})");
  EXPECT_EQ(goal.status, "someday");
  // One condition covers the three optionals, as the whole is true if any of them holds a value.
  EXPECT_FALSE(goal.completed_run_id || goal.reason || goal.running_since);
  EXPECT_EQ(goal, read_ok<Goal>(head + R"(,"created_at":9,"completed_run_id":null,"reason":null,"running_since":null})"));
  EXPECT_EQ(read_failure<Goal>(head + "}"), "missing field `created_at`");
  EXPECT_EQ(base::json::read_list<Goal>("[]").value(), std::vector<Goal>{});
  EXPECT_EQ(read_failure<std::vector<Goal>>("null"), "invalid type: null, expected a sequence");
  // A fault inside a list element comes back with the element's own message, without saying which
  // element it was.
  EXPECT_EQ(read_failure<std::vector<Goal>>("[" + head + "}]"), "missing field `created_at`");
}

TEST(Records2SearchCursor, CursorIsUnsigned) {
  // The value is 2^64 - 1, the largest a 64-bit unsigned integer holds; a signed one could not
  // keep it.
  EXPECT_EQ(to_string(SearchCursor{"gen-2", 18446744073709551615u}),
            R"({"generation":"gen-2","cursor":18446744073709551615})");
  EXPECT_EQ(read_ok<SearchCursor>(R"({"cursor":0,"generation":"g","later":true})"), (SearchCursor{"g", 0}));
  // The two refusals differ in kind: -1 is an integer outside the range and gives an invalid
  // value, while 1.5 is not an integer at all and gives an invalid type.
  EXPECT_EQ(read_failure<SearchCursor>(R"({"generation":"g","cursor":-1})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_failure<SearchCursor>(R"({"generation":"g","cursor":1.5})"),
            "invalid type: floating point `1.5`, expected u64");
}

TEST(Records2ThreadOverview, EmptyAndFilledCatalogs) {
  EXPECT_EQ(to_string(ThreadOverview{}),
            R"({"thread_attention":[],"topics":[],"revision":0,"workspaces":[],"threads":[],"active_runs":[]})");

  ThreadOverview overview;
  // The flag pairs here and in the workspace are true then false, so two flags written under each
  // other's keys would change the text.
  overview.thread_attention = {{"t1", "r1", true, false}};
  overview.topics = {{"k1", "宏观"}};
  overview.revision = 42;
  overview.workspaces = {{"w1", "默认", true, false}};
  overview.threads = {{"k1", "t1", "w1", "新会话", false, 7}};
  // The qualified name is needed in a test body: a plain Run would find the member function of
  // that name in the GoogleTest base class first.
  core::Run run;
  run.id = "r1";
  run.thread_id = "t1";
  run.reconnecting = "正在重新连接";  // an overview writes what it is given
  overview.active_runs = {run};
  const std::string text = to_string(overview);
  // The text is cut at the active_runs key. The part before it is compared literally, and the rest
  // against the run's own written form, so this test need not change when Run gains a key. The
  // closing brackets in the second check also show that active_runs comes last.
  EXPECT_EQ(text.substr(0, text.find(R"("active_runs")")),
            R"({"thread_attention":[{"thread_id":"t1","run_id":"r1","needs_input":true,"unread":false}],)"
            R"("topics":[{"id":"k1","name":"宏观"}],"revision":42,)"
            R"("workspaces":[{"id":"w1","name":"默认","is_default":true,"archived":false}],)"
            R"("threads":[{"topic_id":"k1","id":"t1","workspace_id":"w1","title":"新会话","archived":false,"updated_at":7}],)");
  EXPECT_EQ(text.substr(text.find(R"("active_runs")")), R"("active_runs":[)" + to_string(run) + "]}");
}

}  // namespace
}  // namespace kestrova::core
