/*
 * Reads conversations back from a store filled by the fixture and checks what a client receives. A
 * test adds runs, items and tool calls, sometimes alters rows by SQL, then reads through
 * read_reading_chunks for pages, read_reading_detail for one whole run, reading_outline for the
 * list of runs or tool_calls_for_reading for the tool rows. Pages depend on what the request says
 * the client already holds, and on a size budget. ok unwraps a result that must succeed, and
 * failure_text gives the message of one that must fail.
 */
#include <kestrova/base/json.hpp>
#include <kestrova/core/questions.hpp>
#include <kestrova/core/reading_queries.hpp>

#include "reading_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::core {
namespace {

using nlohmann::json;
using testing::failure_text;
using testing::ok;

// Keeps the order of the items, so comparing the ids checks both the selection and the sequence.
std::vector<std::string> ids_of(const std::vector<ConversationItem>& items) {
  std::vector<std::string> ids;
  for (const ConversationItem& item : items) ids.push_back(item.id);
  return ids;
}

std::vector<std::string> roles_of(const std::vector<Message>& messages) {
  std::vector<std::string> roles;
  for (const Message& message : messages) roles.push_back(message.role);
  return roles;
}

// Without a version the client holds nothing of the run; items lists the revisions it already has.
ReadingRequest request(std::string id, std::optional<std::int64_t> version = std::nullopt,
                       std::vector<ReadingItemVersion> items = {}) {
  return {std::move(id), version, std::move(items)};
}

// The store and the helpers that fill it come from ReadingWorld. page returns the result still
// wrapped, so tests can look at failures as well as pages.
class ReadingQueriesTest : public ::testing::Test, public testing::ReadingWorld {
 protected:
  StoreResult<ReadingPage> page(const std::vector<ReadingRequest>& requests) {
    return read_reading_chunks(store, kThread, requests);
  }
};

// A request can be an object or an array with the fields in order, and items inside it follow the
// same two forms. Unknown keys are ignored and null counts as absent, but a missing id, a
// fractional version or an item without a revision makes the whole read fail.
TEST(ReadingRecords, RequestsReadFromObjectsAndArrays) {
  struct Case {
    const char* text;
    std::optional<ReadingRequest> read;
  };
  const std::vector<ReadingItemVersion> held{{"i1", 2}};
  const std::vector<Case> cases = {
      {R"({"id":"r1"})", request("r1")},
      {R"({"id":"r1","version":null,"extra":1})", request("r1")},
      {R"({"id":"r1","version":3,"items":[{"id":"i1","revision":2}]})", request("r1", 3, held)},
      {R"(["r1"])", request("r1")},
      {R"(["r1",3])", request("r1", 3)},
      {R"(["r1",null,[["i1",2]]])", request("r1", std::nullopt, held)},
      {R"({"version":3})", std::nullopt},
      {R"({"id":"r1","version":1.5})", std::nullopt},
      {R"({"id":"r1","items":[{"id":"i1"}]})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = base::json::read<ReadingRequest>(c.text);
    // This has to stop the test on a mismatch, because *c.read below is valid only if the row
    // expects a value.
    ASSERT_EQ(read.has_value(), c.read.has_value());
    if (read) {
      EXPECT_EQ(*read, *c.read);
    }
  }
  EXPECT_EQ(base::json::to_string(ReadingPage{4, {}, {"r2"}}), R"({"revision":4,"chunks":[],"remaining":["r2"]})");
  // Only the first nine characters are compared, enough to show that state is written first.
  EXPECT_EQ(base::json::to_string(ReadingOutline{}).substr(0, 9), R"({"state":)");
}

TEST_F(ReadingQueriesTest, RequestLimitsAndRunsThatAreGone) {
  add_run("r1", "succeeded");
  // The same run twenty times: repeated ids are not merged, so they count toward the limit and
  // give twenty chunks.
  const std::vector<ReadingRequest> twenty(20, request("r1"));
  std::vector<ReadingRequest> twenty_one = twenty;
  twenty_one.push_back(request("r1"));

  EXPECT_EQ(ok(page(twenty)).chunks.size(), 20u);
  EXPECT_EQ(failure_text(page(twenty_one)), "每次最多读取 20 轮对话");
  // Both faults are present here, a missing thread and one request too many, and the missing
  // thread is the one reported.
  EXPECT_EQ(failure_text(read_reading_chunks(store, "missing", twenty_one)), "会话不存在");
  // One unknown run fails the whole page, although r1 alone could be read.
  EXPECT_EQ(failure_text(page({request("r1"), request("other")})), "目标轮次已不存在，请刷新对话");
  EXPECT_EQ(failure_text(read_reading_detail(store, kThread, "other")), "目标轮次已不存在，请刷新对话");
  EXPECT_EQ(failure_text(read_reading_detail(store, "missing", "r1")), "会话不存在");

  // A run replaced by an edit is gone from the outline.
  add_run("r2", "succeeded");
  // Records that r2 took the place of r1. The row for r1 is still in the store, yet asking for it
  // now fails like an unknown id.
  ok(db.execute("INSERT INTO thread_edits VALUES('e1',?1,'r1','r2','{}')", kThread));
  EXPECT_EQ(failure_text(page({request("r1")})), "目标轮次已不存在，请刷新对话");

  // Asking for nothing is no error: the page is empty but still carries the store's current
  // metadata revision.
  const ReadingPage empty = ok(page({}));
  EXPECT_TRUE(empty.chunks.empty() && empty.remaining.empty());
  EXPECT_EQ(empty.revision, ok(store.metadata_revision()));
}

TEST_F(ReadingQueriesTest, WhatTheClientHoldsIsNotSentAgain) {
  add_run("r1", "succeeded");
  add_item("r1", 1, "message", "final_answer", "答");
  add_item("r1", 2, "message", "final_answer", "再答");
  // Moves the second item to revision 3, while the client below claims to hold revision 2. The
  // version is read after this change, so it is the one a client that is up to date would send.
  ok(db.execute("UPDATE conversation_items SET revision=3 WHERE id='r1/2'"));
  const std::int64_t current = version("r1");

  // With the current version the run appears in neither list. remaining is for runs still to be
  // fetched, so naming it there would make the client ask again.
  EXPECT_TRUE(ok(page({request("r1", current)})).chunks.empty());
  EXPECT_TRUE(ok(page({request("r1", current)})).remaining.empty());

  const ReadingPage fresh = ok(page({request("r1")}));
  ASSERT_EQ(fresh.chunks.size(), 1u);
  EXPECT_EQ(roles_of(fresh.chunks[0].messages), (std::vector<std::string>{"user", "assistant"}));
  EXPECT_EQ(fresh.chunks[0].version, current);

  // One version behind, so a chunk is sent, but only with what differs. r1/1 is held at its stored
  // revision and left out, r1/2 is sent, and the user message is not repeated.
  const ReadingPage older = ok(page({request("r1", current - 1, {{"r1/1", 1}, {"r1/2", 2}})}));
  ASSERT_EQ(older.chunks.size(), 1u);
  const ReadingChunk& chunk = older.chunks[0];
  EXPECT_EQ(roles_of(chunk.messages), (std::vector<std::string>{"assistant"}));
  EXPECT_EQ(ids_of(chunk.items), (std::vector<std::string>{"r1/2"}));  // its revision changed
  // The order still names the items that were not sent, so the client can put the new r1/2 after
  // the r1/1 it holds.
  EXPECT_EQ(chunk.item_order, (std::vector<std::string>{"r1/1", "r1/2"}));
}

TEST_F(ReadingQueriesTest, APageStopsOnceItsBudgetIsPassed) {
  // Two of these answers come to 1200 KiB, which ends the page. r3 and r4 are then named in
  // remaining, in the order they were requested.
  const std::string answer(600 * 1024, 'a');
  for (const std::string_view id : {"r1", "r2", "r3", "r4"}) {
    add_run(id, "succeeded");
    add_item(id, 1, "message", "final_answer", answer);
  }
  const ReadingPage full = ok(page({request("r1"), request("r2"), request("r3"), request("r4")}));
  ASSERT_EQ(full.chunks.size(), 2u);
  EXPECT_EQ(full.chunks[0].run.id, "r1");
  EXPECT_EQ(full.chunks[1].run.id, "r2");
  EXPECT_EQ(full.remaining, (std::vector<std::string>{"r3", "r4"}));

  add_run("big", "succeeded");
  // A run larger than the budget is still sent whole when it comes first. If it were held back,
  // the client would ask for it again and never get further.
  add_item("big", 1, "message", "final_answer", std::string(3 * 1024 * 1024, 'b'));
  const ReadingPage big = ok(page({request("big"), request("r1")}));
  ASSERT_EQ(big.chunks.size(), 1u);
  EXPECT_EQ(big.chunks[0].items[0].content.size(), 3u * 1024 * 1024);
  EXPECT_EQ(big.remaining, (std::vector<std::string>{"r1"}));
}

TEST_F(ReadingQueriesTest, TheSummaryOfALiveRunStartsAtItsAnswer) {
  struct Case {
    const char* status;
    std::vector<std::string> kept;
    bool deferred;
  };
  // Fills positions 3 to 7. The blank commentary at 4 and the commentary at 6 must never be taken
  // for the answer, and the message without a phase at 5 is the fallback for a succeeded run. A
  // tool needs both its call and an item that refers to it by the call id.
  const auto fill = [&](std::string_view run, bool with_tool, bool final_answer) {
    if (with_tool) {
      add_tool(run, std::string(run) + "-c", "shell", {{"command", "ls"}});
      add_item(run, 3, "tool", std::nullopt, "", std::string(run) + "-c");
    } else {
      add_item(run, 3, "summary", std::nullopt, "想");
    }
    add_item(run, 4, "message", "commentary", " \n");
    add_item(run, 5, "message", std::nullopt, "中间结论");
    add_item(run, 6, "message", "commentary", "评");
    if (final_answer) add_item(run, 7, "message", "final_answer", "答");
  };
  struct Run {
    const char* id;
    const char* status;
    bool with_tool;
    bool final_answer;
    std::vector<std::string> kept;
    bool deferred;
  };
  // kept lists suffixes that are joined to the run id, so "/7" stands for "final-after-tool/7" in
  // the first row. In final-after-text no tool is dropped, but the text at 5 is, which is enough
  // for deferred. In succeeded-no-final the page starts at 5, because 6 is commentary, and the
  // dropped tool at 3 sets the flag.
  const std::vector<Run> runs = {
      {"final-after-tool", "succeeded", true, true, {"/7"}, true},
      {"final-after-text", "succeeded", false, true, {"/7"}, true},
      {"still-running", "running", true, true, {"/3", "/4", "/5", "/6", "/7"}, false},
      {"failed-no-final", "failed", true, false, {"/3", "/4", "/5", "/6"}, false},
      {"succeeded-no-final", "succeeded", true, false, {"/5", "/6"}, true},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.id);
    add_run(run.id, run.status);
    fill(run.id, run.with_tool, run.final_answer);
    const ReadingPage read = ok(page({request(run.id)}));
    ASSERT_EQ(read.chunks.size(), 1u);
    std::vector<std::string> kept;
    for (const std::string& suffix : run.kept) kept.push_back(run.id + suffix);
    EXPECT_EQ(ids_of(read.chunks[0].items), kept);
    EXPECT_EQ(read.chunks[0].item_order, kept);
    EXPECT_EQ(read.chunks[0].process_deferred, run.deferred);
    // True for final-after-text too, for which fill adds no tool call. page_chunk differs here: it
    // gives false for an empty tool list.
    EXPECT_TRUE(read.chunks[0].tools_deferred);
    // Ends the running run before the loop adds the next one, so the later runs are not added
    // beside a live one.
    if (std::string_view(run.status) == "running") {
      ok(db.execute("UPDATE runs SET status='succeeded' WHERE id=?1", run.id));
    }
  }
}

// Reads the same run twice, as a detail and as a page, so the two can be compared: the detail has
// the full reply, arguments, result and error, and both deferred flags are false.
TEST_F(ReadingQueriesTest, ADetailCarriesEverythingWhole) {
  add_run("r1", "succeeded", "完整回答");
  add_tool("r1", "c1", "shell", {{"command", std::string(400, 'x')}}, {{"out", "y"}}, "错误");
  add_item("r1", 1, "tool", std::nullopt, "", "c1");
  add_item("r1", 2, "message", "final_answer", "答");

  const ReadingChunk detail = ok(read_reading_detail(store, kThread, "r1"));
  EXPECT_EQ(ids_of(detail.items), (std::vector<std::string>{"r1/1", "r1/2"}));
  EXPECT_EQ(detail.messages[1].content, "完整回答");
  EXPECT_EQ(detail.tools[0].arguments["command"], std::string(400, 'x'));
  EXPECT_EQ(detail.tools[0].result, json({{"out", "y"}}));
  EXPECT_EQ(detail.tools[0].error, "错误");
  EXPECT_FALSE(detail.process_deferred || detail.tools_deferred);
  EXPECT_EQ(detail.version, version("r1"));

  const ReadingChunk summary = ok(page({request("r1")})).chunks.at(0);
  EXPECT_EQ(summary.messages[1].content, "");  // content schema 1
  // The command of 400 characters, whole in the detail above, is cut to 300 on the page, and the
  // result and error of the shell call are emptied.
  EXPECT_EQ(summary.tools[0].arguments["command"], std::string(300, 'x'));
  EXPECT_EQ(summary.tools[0].result, json::object());
  EXPECT_TRUE(summary.tools[0].error.is_null());

  // Runs stored before the content schema keep their reply in summaries.
  add_run("old", "succeeded", "旧回答", 0);
  EXPECT_EQ(ok(page({request("old")})).chunks.at(0).messages[1].content, "旧回答");
}

TEST_F(ReadingQueriesTest, TheOutlineLeavesOutContinuationPrompts) {
  std::string long_reply;
  for (int i = 0; i < 200; ++i) long_reply += "研";
  add_run("r1", "succeeded", long_reply);
  add_run("r2", "succeeded", "");
  add_run("r3", "succeeded", "继续");
  // The goal goes in first because the goal_runs row names it. That row marks r3 as a
  // continuation, which is what hides its prompt.
  ok(db.execute("INSERT INTO goals(id,thread_id,objective,status,source_run_id,created_at) "
                "VALUES('g1',?1,'目标','active','r1',1)",
                kThread));
  ok(db.execute("INSERT INTO goal_runs(run_id,goal_id,continuation,started_at) VALUES('r3','g1',1,1)"));

  const auto outline = ok(reading_outline(store, kThread));
  ASSERT_EQ(outline.size(), 3u);
  // 540 bytes are 180 characters of three bytes each, while bytes counts the full 600.
  EXPECT_EQ(outline[0].messages[1].preview, long_reply.substr(0, 540));
  EXPECT_EQ(outline[0].messages[1].bytes, 600u);
  // An empty reply keeps its entry, with an empty preview and 0 bytes, so r2 still has two
  // messages.
  EXPECT_EQ(outline[1].messages[1], (ReadingMessage{"r2-a", "r2", "assistant", "", 0}));
  ASSERT_EQ(outline[2].messages.size(), 1u);  // the continuation's prompt has no preview
  EXPECT_EQ(outline[2].messages[0].role, "assistant");
  EXPECT_EQ(outline[2].version, version("r3"));

  // The prompt is missing from the page and the detail as well, although the request has no
  // version and would otherwise bring the user message.
  const ReadingPage read = ok(page({request("r3")}));
  EXPECT_EQ(roles_of(read.chunks.at(0).messages), (std::vector<std::string>{"assistant"}));
  EXPECT_EQ(roles_of(ok(read_reading_detail(store, kThread, "r3")).messages),
            (std::vector<std::string>{"assistant"}));
}

TEST_F(ReadingQueriesTest, ToolCallsForReadingReduceAllButQuestionTools) {
  add_run("r1", "running");
  // The extra braces make questions an array holding one object. The stored question has neither
  // status nor answer; both are filled in when it is read.
  const json questions = {{"questions", {{{"id", "q1"}, {"title", "颜色？"}}}}};
  add_tool("r1", "c1", "request_user_input", {{"questions", {{{"title", "颜色？"}}}}, {"command", std::string(400, 'q')}},
           questions, "e");
  add_tool("r1", "c2", "shell", {{"command", std::string(400, 'x')}, {"target", "t"}}, {{"out", 1}}, "e");
  add_tool("r1", "c3", "open_content", json::object(),
           json::parse(R"({"structuredContent":{"target":{"title":"T","path":"/p","bytes":9}}})"));
  add_tool("r1", "c4", "request_user_input_async", {{"questions", {{{"title", "尺寸"}}}}},
           {{"questions", {{{"id", "q2"}, {"title", "尺寸"}}}}, {"resolved", true}});

  // With false as the last argument, calls are reduced. Both question tools are exempt: c1 keeps
  // its command of 400 characters and its error, and its question is read as open with a null
  // answer.
  const auto reduced = ok(tool_calls_for_reading(db, "r1", false));
  ASSERT_EQ(reduced.size(), 4u);
  EXPECT_EQ(reduced[0].arguments["command"], std::string(400, 'q'));
  EXPECT_EQ(reduced[0].error, "e");
  EXPECT_EQ(reduced[0].result["questions"][0]["status"], "open");
  EXPECT_TRUE(reduced[0].result["questions"][0]["answer"].is_null());
  // Missing changes come out as an empty list here, where page_chunk gives null.
  EXPECT_EQ(base::json::to_string(reduced[1].arguments),
            R"({"changes":[],"command":")" + std::string(300, 'x') + R"(","target":"t"})");
  EXPECT_EQ(reduced[1].result, json::object());
  EXPECT_TRUE(reduced[1].error.is_null());
  EXPECT_EQ(base::json::to_string(reduced[2].result),
            R"({"structuredContent":{"target":{"path":"/p","title":"T"}}})");
  EXPECT_EQ(reduced[3].result["questions"][0]["status"], "expired");  // resolved

  // With true, nothing is cut: the shell call has its full command, result and error, and the
  // target keeps bytes. The questions still get their status and answer, so c1 has the same result
  // in both forms.
  const auto full = ok(tool_calls_for_reading(db, "r1", true));
  EXPECT_EQ(full[1].arguments["command"], std::string(400, 'x'));
  EXPECT_EQ(full[1].result, json({{"out", 1}}));
  EXPECT_EQ(full[1].error, "e");
  EXPECT_EQ(full[2].result["structuredContent"]["target"]["bytes"], 9);
  EXPECT_EQ(full[0].result, reduced[0].result);
}

TEST_F(ReadingQueriesTest, OddToolArgumentsAreReducedWithoutFailing) {
  // How the reduction in SQL treats arguments of unexpected shapes; these
  // differ on purpose from the reading model's frozen page forms.
  struct Case {
    const char* name;
    const char* arguments;
    const char* reduced;
  };
  // Changes become a list with one entry per element: a plain text gives one entry, and an object
  // with two members gives two, all with null path and kind. A string that itself contains JSON is
  // not parsed, so its path "q" is not picked up. A numeric command becomes the text "12", where
  // page_chunk gives null.
  const std::vector<Case> cases = {
      {"changes of strings and numbers", R"({"changes":["a.txt",5,{"path":"p","kind":"k","x":1},"{\"path\":\"q\"}"]})",
       R"({"changes":[{"kind":null,"path":null},{"kind":null,"path":null},{"kind":"k","path":"p"},{"kind":null,"path":null}],"command":null,"target":null})"},
      {"changes that are a text", R"({"changes":"a.txt"})",
       R"({"changes":[{"kind":null,"path":null}],"command":null,"target":null})"},
      {"changes that are an object", R"({"changes":{"path":"a","kind":"b"}})",
       R"({"changes":[{"kind":null,"path":null},{"kind":null,"path":null}],"command":null,"target":null})"},
      {"a command that is a number", R"({"command":12,"target":{"k":[1]}})",
       R"({"changes":[],"command":"12","target":{"k":[1]}})"},
      {"arguments that are no object", R"([1,2])", R"({"changes":[],"command":null,"target":null})"},
  };
  add_run("r1", "succeeded");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The ids c0 to c4 have the same order by name and by insertion, so reduced[i] below belongs
    // to cases[i].
    add_tool("r1", "c" + std::to_string(i), "shell", json::parse(cases[i].arguments));
  }
  const auto reduced = ok(tool_calls_for_reading(db, "r1", false));
  ASSERT_EQ(reduced.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(base::json::to_string(reduced[i].arguments), cases[i].reduced);
  }
  // The page of the run reads too.
  EXPECT_EQ(ok(page({request("r1")})).chunks.at(0).tools.size(), cases.size());
}

}  // namespace
}  // namespace kestrova::core
